// Faults the board can put into its replies, for tests and demonstrations.
//
// A fault set applies to a request the board answers (one addressed to its ID). The
// steps for such a request, in order:
//   1. build the normal reply; `status:HH` replaces its status byte (check byte
//      recomputed), then `bad-check` inverts its check byte;
//   2. wait `delay:MS`;
//   3. send `garbage:N` bytes;
//   4. `close` closes the TCP connection, `reset` resets it (RST), `no-reply` sends
//      nothing more; otherwise the reply goes out, as two chunks `split:MS` apart
//      when asked;
//   5. the request's change of state (new ID, baud rate, relays) takes effect.
// Faults change only what goes on the wire, never what the request does to the board.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace board {

struct FaultSet {
    std::optional<int> splitGapMs;
    std::optional<std::size_t> splitAt; // bytes in the first chunk; half the reply if unset
    bool badCheck = false;
    std::optional<std::uint8_t> forcedStatus;
    bool noReply = false;
    std::size_t garbageBytes = 0;
    bool closeConnection = false;
    bool resetConnection = false;
    int delayMs = 0;

    bool empty() const;
    // Adds the faults of `other`; where both give a value, `other`'s wins.
    void merge(const FaultSet& other);
    // "split:200,bad-check", or "none".
    std::string describe() const;
};

// Parses fault words separated by spaces or commas, e.g. "split:200,bad-check".
// Returns false with a message for an unknown word or a bad number.
bool parseFaults(std::string_view text, FaultSet& faults, std::string& error);

inline constexpr const char* kFaultWords =
    "  split:MS[:N]  reply in two chunks MS ms apart; the first holds N bytes (at most\n"
    "                all but the last one), half the reply by default\n"
    "  bad-check     check byte of the reply inverted\n"
    "  status:HH     status byte of the reply forced to hex HH (check byte kept right)\n"
    "  no-reply      no reply at all\n"
    "  garbage:N     N garbage bytes sent before the reply (never 68 or 16 hex);\n"
    "                with no-reply they come instead of it\n"
    "  close         TCP connection closed instead of the reply\n"
    "  reset         TCP connection reset (RST) instead of the reply\n"
    "                (on the pseudo-terminal these two only swallow the reply)\n"
    "  delay:MS      everything above starts MS ms late\n";

// N garbage bytes: a fixed pseudo-random run that never holds 0x68 or 0x16.
std::string garbageBytes(std::size_t count);

} // namespace board
