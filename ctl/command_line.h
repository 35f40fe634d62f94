// tolvanectl's command line: what to do, over which link, and the exit codes.
#pragma once

#include "board_client.h"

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
inline constexpr int LinkFailed = 4;  // the link cannot be opened, or broke
inline constexpr int Interrupted = 130; // Ctrl+C during a scan
} // namespace exit_code

enum class Command { On, Off, State, Version, SetId, SetBaud, Reset, Scan, Watch };

struct Options {
    client::LinkAddress link;
    bool haveLink = false;
    bool baudGiven = false;
    std::uint8_t id = 1;
    std::optional<std::chrono::milliseconds> timeout; // unset: the command's default
    int retries = 0;
    bool json = false;

    Command command = Command::State;
    std::string commandName;
    std::uint8_t relayMask = 0;  // on, off
    std::uint8_t newId = 0;      // set-id
    int newBaud = 0;             // set-baud
    // scan
    int firstId = 1;
    int lastId = 254;
    std::vector<int> bauds;      // empty: every rate, most likely first
    bool baudsGiven = false;
    bool all = false;
    // watch
    std::chrono::milliseconds interval{500};
};

enum class Parse { Run, Help, Version, Error };

// Parses argv. On Error, `error` holds a one-line message (without the program name).
Parse parseCommandLine(int argc, char** argv, Options& options, std::string& error);

// "0,2", "0-3", "1,2-3", "all": relays 0-3. Throws std::invalid_argument.
std::uint8_t parseRelays(const std::string& text);

// The scan's rates, most likely first.
inline const std::vector<int> kScanOrder = {9600, 19200, 38400, 115200, 57600, 4800};

std::string helpText();

} // namespace ctl
