// Cuts request frames out of a byte stream that may carry garbage.
//
// A frame starts with 0x68; its length byte (offset 3) says where the 0x16 end byte
// must stand. Anything that cannot be the start of a frame is skipped up to the next
// 0x68:
//  - bytes before a 0x68;
//  - a 0x68 whose length byte asks for more than kMaxRequestData data bytes;
//  - a 0x68 whose would-be end byte is not 0x16 (the search resumes right after it,
//    so a real request hidden behind a false start is still found);
//  - a 0x68 whose frame fails the check byte while a complete frame with a good check
//    byte starts at a later 0x68 inside it (a false start that swallowed a request).
// A frame that fails the check byte with no good frame inside is handed out as it is
// (the board answers it with "bad check byte").
// A partial frame that gets no new byte for the stale time is dropped the same way,
// so a torn request never blocks the ones that follow.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

namespace board {

inline constexpr std::size_t kMaxRequestData = 16;

class FrameGatherer {
public:
    using Clock = std::chrono::steady_clock;

    struct Item {
        enum class Kind { Frame, Skipped };
        Kind kind;
        std::vector<std::uint8_t> bytes;
    };

    explicit FrameGatherer(std::chrono::milliseconds staleAfter) : staleAfter_(staleAfter) {}

    void feed(const std::uint8_t* bytes, std::size_t count, Clock::time_point now);

    // The next complete frame or run of skipped bytes, or nothing while a frame is
    // still incomplete.
    std::optional<Item> next();

    // When a partial frame has waited past the stale time: skips its start byte (the
    // caller then goes on with next()).
    std::optional<Item> dropStale(Clock::time_point now);

    // When the partial frame held now turns stale; nothing when none is held.
    std::optional<Clock::time_point> staleDeadline() const;

    void clear() { buffer_.clear(); }
    bool empty() const { return buffer_.empty(); }

private:
    Item skipStartByte();
    bool completeGoodFrameAt(std::size_t at) const;

    std::chrono::milliseconds staleAfter_;
    std::vector<std::uint8_t> buffer_;
    Clock::time_point lastByte_{};
};

} // namespace board
