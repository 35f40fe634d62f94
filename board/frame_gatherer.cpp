/*
 * Buffers incoming bytes and hands them back as whole frames or skipped runs, one item per next()
 * call. Each item is removed from the front of the buffer, so the caller repeats next() until it
 * returns nothing, and turns to dropStale() once the deadline counted from the last feed() has
 * passed.
 */
#include "frame_gatherer.h"

#include "frame.h"

#include <algorithm>

namespace board {

void FrameGatherer::feed(const std::uint8_t* bytes, std::size_t count, Clock::time_point now) {
    // An empty read must not renew the stale time.
    if (count == 0)
        return;
    buffer_.insert(buffer_.end(), bytes, bytes + count);
    lastByte_ = now;
}

FrameGatherer::Item FrameGatherer::skipStartByte() {
    auto nextStart = std::find(buffer_.begin() + 1, buffer_.end(), relay::kFrameStart);
    // The bytes are copied out before erase() invalidates the iterators.
    Item skipped{Item::Kind::Skipped, {buffer_.begin(), nextStart}};
    buffer_.erase(buffer_.begin(), nextStart);
    return skipped;
}

bool FrameGatherer::completeGoodFrameAt(std::size_t at) const {
    const std::size_t available = buffer_.size() - at;
    if (available <= relay::kOffLength || buffer_[at + relay::kOffLength] > kMaxRequestData)
        return false;
    const std::size_t length = buffer_[at + relay::kOffLength] + relay::kFrameOverhead;
    // The length test comes first because it keeps the end-byte index inside the buffer. The XOR
    // from the ID through the check byte is zero when the check byte fits.
    return length <= available && buffer_[at + length - 1] == relay::kFrameEnd &&
           relay::xorOf(buffer_.data() + at + 1, length - 2) == 0;
}

std::optional<FrameGatherer::Item> FrameGatherer::next() {
    if (buffer_.empty())
        return std::nullopt;
    if (buffer_[0] != relay::kFrameStart) {
        auto start = std::find(buffer_.begin(), buffer_.end(), relay::kFrameStart);
        Item skipped{Item::Kind::Skipped, {buffer_.begin(), start}};
        buffer_.erase(buffer_.begin(), start);
        return skipped;
    }
    if (buffer_.size() <= relay::kOffLength)
        return std::nullopt;
    const std::size_t dataLength = buffer_[relay::kOffLength];
    if (dataLength > kMaxRequestData)
        return skipStartByte();
    const std::size_t frameLength = dataLength + relay::kFrameOverhead;
    if (buffer_.size() < frameLength)
        return std::nullopt;
    if (buffer_[frameLength - 1] != relay::kFrameEnd)
        return skipStartByte();
    // A false start can swallow a real request that follows it in the same burst; the
    // real one is recognised by its own good check byte.
    if (relay::xorOf(buffer_.data() + 1, frameLength - 2) != 0) {
        // In 68 00 00 05 68 01 A7 01 00 A7 16 the first length byte asks for 11 bytes, which do
        // end in 16, but their XOR is 6D. The good frame at offset 4 makes the first four bytes a
        // skipped run.
        for (std::size_t at = 1; at < frameLength; ++at) {
            if (buffer_[at] == relay::kFrameStart && completeGoodFrameAt(at)) {
                Item skipped{Item::Kind::Skipped, {buffer_.begin(), buffer_.begin() + at}};
                buffer_.erase(buffer_.begin(), buffer_.begin() + at);
                return skipped;
            }
        }
    }
    Item frame{Item::Kind::Frame, {buffer_.begin(), buffer_.begin() + frameLength}};
    buffer_.erase(buffer_.begin(), buffer_.begin() + frameLength);
    return frame;
}

std::optional<FrameGatherer::Item> FrameGatherer::dropStale(Clock::time_point now) {
    auto deadline = staleDeadline();
    if (!deadline || now < *deadline)
        return std::nullopt;
    // lastByte_ stays as it is, so a partial frame left behind is already stale too.
    return skipStartByte();
}

std::optional<FrameGatherer::Clock::time_point> FrameGatherer::staleDeadline() const {
    if (buffer_.empty())
        return std::nullopt;
    return lastByte_ + staleAfter_;
}

} // namespace board
