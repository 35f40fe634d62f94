// Command line of tolvane-board and the value syntax it shares with the commands
// read from standard input.
#pragma once

#include "board_state.h"
#include "cli.h"
#include "faults.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace board {

inline constexpr const char* kDefaultTcp = "127.0.0.1:20108";

struct Options {
    std::optional<std::string> tcp; // HOST:PORT
    bool pty = false;
    std::string ptyLink; // empty: serve the pseudo-terminal without a link
    BoardState state;
    std::vector<std::uint8_t> boardIds; // --boards: several boards sharing the links
    FaultSet faults;     // on every answered request
    FaultSet faultsOnce; // on the next answered request only
    // --board-fault ID=F: faults added for the answers of one board of --boards.
    std::vector<std::pair<std::uint8_t, FaultSet>> boardFaults;
    SetIdReply setIdReply = SetIdReply::FromNewId;
    bool boardsOverlap = false; // --boards-overlap
    bool boardsSameId = false;  // --boards-same-id: an ID of --boards may be given twice
    int frameTimeoutMs = 500;
    bool quiet = false;
    bool logMicroseconds = false; // frame log times to the microsecond
    std::string logFile;          // the log to this file instead of standard error
};

using ParseOutcome = common::ParseOutcome;

// Parses argv; with neither --tcp nor --pty, fills in kDefaultTcp.
ParseOutcome parseOptions(int argc, char** argv, Options& options, std::string& error);

std::string helpText();

// MASK: four binary digits written IN3..IN0 ("1010" = 1 and 3 on), 0bBBBB, or hex
// 0xH / $H. Bits 4-7 must be clear.
bool parseMask(std::string_view text, std::uint8_t& mask, std::string& error);
// Device ID 1-254, decimal or 0x/$ hex.
bool parseId(std::string_view text, std::uint8_t& id, std::string& error);
// Baud index 0-5.
bool parseBaudIndex(std::string_view text, std::uint8_t& index, std::string& error);
// Up to 16 bytes, padded with zero bytes.
bool parseVersionText(std::string_view text, std::array<std::uint8_t, kVersionLength>& version,
                      std::string& error);
// HOST:PORT, [V6HOST]:PORT, or PORT alone (on 127.0.0.1); port 0 picks a free port
// (common::parseHostPort).
bool splitHostPort(std::string_view text, std::string& host, std::string& port, std::string& error);

} // namespace board
