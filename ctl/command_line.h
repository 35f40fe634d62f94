// tolvanectl's command line: what to do, over which link, and the exit codes.
#pragma once

#include "board_client.h"
#include "cli.h"

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace ctl {

// Exit codes a script can rely on.
namespace exit_code {
inline constexpr int Done = 0;
inline constexpr int BoardError = 1;  // the board answered with an error status
inline constexpr int Usage = 2;       // bad command line (or a device name that names no device)
inline constexpr int NoReply = 3;     // no valid reply in time; scan: no board found
inline constexpr int LinkFailed = 4;  // the link cannot be opened, or broke; or output cannot be written
inline constexpr int Interrupted = 130; // SIGINT (Ctrl+C) during a command
inline constexpr int Terminated = 143;  // SIGTERM during a command
inline constexpr int HungUp = 129;      // SIGHUP during a pulse (other commands end by it)
// A reader of standard output that goes away ends the program by SIGPIPE: 141 in a shell.
} // namespace exit_code

enum class Command { On, Off, Toggle, Set, Pulse, State, Version, SetId, SetBaud, Reset, Scan, Watch };

struct Options {
    client::LinkAddress link;
    bool haveLink = false;
    bool baudGiven = false;
    std::uint8_t id = 1;
    std::optional<std::chrono::milliseconds> timeout; // unset: the command's default
    int retries = 0;
    bool json = false;
    bool verbose = false; // frames on standard error
    bool quiet = false;   // no results on standard output
    std::string serialName; // --serial as given ("COM3" or a path); link.device is the path

    Command command = Command::State;
    std::string commandName;
    std::uint8_t relayMask = 0;  // on, off, toggle, set (the relays wanted on), pulse
    std::chrono::milliseconds pulse{0}; // pulse: how long the relays stay on
    std::uint8_t newId = 0;      // set-id
    bool force = false;          // set-id: even when a board answers at the new ID
    int newBaud = 0;             // set-baud
    // scan
    int firstId = relay::kMinDeviceId;
    int lastId = relay::kMaxDeviceId;
    std::vector<int> bauds;      // empty: every rate, most likely first
    bool baudsGiven = false;
    bool all = false;
    // watch
    std::chrono::milliseconds interval{500};
    long count = 0; // watch: stop after this many lines (0: no limit)
};

using Parse = common::ParseOutcome;

// Parses argv. On Error, `error` holds a one-line message (without the program name).
Parse parseCommandLine(int argc, char** argv, Options& options, std::string& error);

// "HOST", "HOST:PORT", "[V6ADDR]:PORT", "V6ADDR". Throws common::UsageError; text
// with more than one colon outside brackets must be an IPv6 address as a whole
// ("127.0.0.1:80:1" is no address and no IPv6 host).
client::LinkAddress parseTcpLink(const std::string& text);

// "0,2", "0-3", "1,2-3", "all": relays 0-3. Throws common::UsageError.
std::uint8_t parseRelays(const std::string& text);

// A pulse may last from kMinPulse to kMaxPulse.
inline constexpr std::chrono::milliseconds kMinPulse{10};
inline constexpr std::chrono::milliseconds kMaxPulse{3600000};

std::string helpText();

} // namespace ctl
