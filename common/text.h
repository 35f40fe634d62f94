// Board text and bytes shown to people and scripts.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

namespace common {

// Text from outside made safe for one line of a terminal or log: control
// characters, bytes >= 0x7F and the backslash itself as \xHH (so the escapes stay
// unambiguous). Past `limit` bytes the rest is left off and "..." follows.
std::string printable(std::string_view text, std::size_t limit = std::string_view::npos);

// Single-byte board text (each byte one character, as the board means it) as
// UTF-8, so that it fits in a JSON string.
std::string latin1ToUtf8(std::string_view text);

// A user's argument for a message: as it is when short, else its start, "...",
// and its end, at most `limit` bytes in all before control bytes are escaped
// (terminalSafe, newlines included).
std::string shortened(std::string_view text, std::size_t limit = 60);

// Text for a terminal line that takes no control sequence from it: control
// characters (C0, DEL, and C1 written in UTF-8) and bytes that are no UTF-8 become
// \xHH, one escape a byte; other UTF-8 stays as it is. With `keepNewlines` a '\n'
// stays, for messages of several lines.
std::string terminalSafe(std::string_view text, bool keepNewlines = false);
// Every `placeholder` in `text` replaced by `value` (help texts built from facts of the board).
void replaceAll(std::string& text, std::string_view placeholder, std::string_view value);

// The parts of an ISO 8601 time stamp besides the time of day.
struct IsoTimeForm {
    bool date = true;       // "2026-12-15T" before the time
    int fractionDigits = 3; // of the second: 3 (milliseconds) or 6 (microseconds)
    bool zone = true;       // "+01:00" after it
    // The basic format, fit for a file name: no separators and whole seconds
    // (20261215T223000, zone +0100); fractionDigits does not apply.
    bool basic = false;
};

// ISO 8601 local time: 2026-12-15T15:57:30.123+01:00, or the parts `form` asks for
// (15:57:30.123456 for a log of one run).
std::string isoTime(std::chrono::system_clock::time_point when, IsoTimeForm form = {});
// The same at `utcOffsetSeconds` east of UTC instead of the local zone.
std::string isoTime(std::chrono::system_clock::time_point when, int utcOffsetSeconds,
                    IsoTimeForm form = {});

} // namespace common
