// How long each try of a scan waits for a reply: the wire time and margins every
// scan starts from. The rule for late replies (line_scan.h) keeps this short wait
// for every try.
//
// Pure: the caller measures the times and hands them in.
#pragma once

#include "frame.h"

#include <algorithm>
#include <chrono>
#include <optional>

namespace relay {

// Time on the wire for a state request and its full reply at `baud`, 10 bits a
// byte (8N1).
inline std::chrono::microseconds stateExchangeWireTime(int baud) {
    const long long bytes = static_cast<long long>(
        kRequestLength + kFrameOverhead + findCommand(cmd::ReadState)->replyData.max);
    return std::chrono::microseconds(bytes * 10 * 1'000'000 / baud);
}

// Until a board answers, the margin covers the board and the adapter (a USB
// serial adapter may hold bytes for 16 ms); over TCP the converter's round trip.
inline constexpr std::chrono::microseconds kScanFirstTryMarginSerial{30'000};
inline constexpr std::chrono::microseconds kScanFirstTryMarginTcp{100'000};

// The wait of one scan try: the reply's time on the wire plus a margin for the
// board and the adapter. The margin never falls below the first-try margin, and
// grows with the slowest board seen so far (twice its turnaround), so that a slow
// board found after a fast one is not cut short. A timeout given by the user
// replaces the rule.
inline std::chrono::milliseconds scanTryWait(std::chrono::microseconds wireTime,
                                             std::chrono::microseconds firstTryMargin,
                                             std::optional<std::chrono::microseconds> longestTurnaround,
                                             std::optional<std::chrono::milliseconds> given = std::nullopt) {
    if (given)
        return *given;
    const std::chrono::microseconds margin =
        longestTurnaround ? std::max(firstTryMargin, 2 * *longestTurnaround) : firstTryMargin;
    return std::chrono::ceil<std::chrono::milliseconds>(wireTime + margin);
}

} // namespace relay
