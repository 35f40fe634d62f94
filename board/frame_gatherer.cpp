#include "frame_gatherer.h"

#include "frame.h"

#include <algorithm>

namespace board {

void FrameGatherer::feed(const std::uint8_t* bytes, std::size_t count, Clock::time_point now) {
    if (count == 0)
        return;
    buffer_.insert(buffer_.end(), bytes, bytes + count);
    lastByte_ = now;
}

FrameGatherer::Item FrameGatherer::skipStartByte() {
    auto nextStart = std::find(buffer_.begin() + 1, buffer_.end(), relay::kFrameStart);
    Item skipped{Item::Kind::Skipped, {buffer_.begin(), nextStart}};
    buffer_.erase(buffer_.begin(), nextStart);
    return skipped;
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
    Item frame{Item::Kind::Frame, {buffer_.begin(), buffer_.begin() + frameLength}};
    buffer_.erase(buffer_.begin(), buffer_.begin() + frameLength);
    return frame;
}

std::optional<FrameGatherer::Item> FrameGatherer::dropStale(Clock::time_point now) {
    auto deadline = staleDeadline();
    if (!deadline || now < *deadline)
        return std::nullopt;
    return skipStartByte();
}

std::optional<FrameGatherer::Clock::time_point> FrameGatherer::staleDeadline() const {
    if (buffer_.empty())
        return std::nullopt;
    return lastByte_ + staleAfter_;
}

} // namespace board
