// How long each try of a scan waits for a reply.
#pragma once

#include <algorithm>
#include <chrono>
#include <optional>

namespace ctl {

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

} // namespace ctl
