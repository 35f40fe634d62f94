/*
 * Works out which ID a scan asks next and how long it waits, purely from the times the caller
 * reports. next() changes nothing; sent() is what uses up a queued re-check or moves nextId_ on.
 * sent() also sets current_ and waitEnded() clears it, so an answer must reach frame() before
 * waitEnded(), or it counts as late.
 */
#include "line_scan.h"

#include <algorithm>

namespace relay {

LineScan::LineScan(int firstId, int lastId, int baud, std::optional<std::chrono::milliseconds> given)
    : first_(std::max(firstId, kMinDeviceId)), last_(std::min(lastId, kMaxDeviceId)), nextId_(first_),
      wireTime_(baud > 0 ? stateExchangeWireTime(baud) : std::chrono::microseconds{0}),
      firstTryMargin_(baud > 0 ? kScanFirstTryMarginSerial : kScanFirstTryMarginTcp), given_(given) {}

std::chrono::milliseconds LineScan::tryWait() const {
    return scanTryWait(wireTime_, firstTryMargin_, std::nullopt, given_);
}

std::chrono::milliseconds LineScan::recheckWait(std::chrono::microseconds lateness) const {
    // Lateness of 100 ms doubles to 200 and is raised to 300 ms; 400 ms gives 800; 1.5 s is cut to
    // 2 s.
    const std::chrono::microseconds margin =
        std::clamp(2 * lateness, kLateReplyMargin, kLateReplyMarginMax);
    const auto wait = std::chrono::ceil<std::chrono::milliseconds>(wireTime_ + margin);
    return given_ ? std::max(*given_, wait) : wait;
}

std::chrono::milliseconds LineScan::tryWaitFor(std::uint8_t id) const {
    // Heard from before its turn: a board that is slow to answer.
    return heardEarly_.test(id) ? recheckWait({}) : tryWait();
}

std::optional<LineScan::Step> LineScan::recheck() const {
    if (rechecks_.empty())
        return std::nullopt;
    return Step{Step::Kind::Ask, rechecks_.front().id, rechecks_.front().wait, true};
}

LineScan::Step LineScan::next() const {
    if (auto due = recheck())
        return *due;
    if (nextId_ <= last_) {
        const auto id = static_cast<std::uint8_t>(nextId_);
        return {Step::Kind::Ask, id, tryWaitFor(id), false};
    }
    return finishing();
}

LineScan::Step LineScan::finishing() const {
    if (auto due = recheck())
        return *due;
    if (lastSilentSent_) {
        const TimePoint until = *lastSilentSent_ + wireTime_ + kLateReplyMargin;
        if (!lastWaitEnd_ || *lastWaitEnd_ < until) {
            // Time already waited since the last silent request is taken off, so a Listen that
            // ends early is followed by one for the remainder.
            const TimePoint from = lastWaitEnd_ ? std::max(*lastWaitEnd_, *lastSilentSent_) : *lastSilentSent_;
            return {Step::Kind::Listen, 0, std::chrono::ceil<std::chrono::milliseconds>(until - from), false};
        }
    }
    return {};
}

void LineScan::sent(std::uint8_t id, TimePoint at) {
    // A re-check must not move nextId_, and an ID below nextId_ leaves it alone, so the scan never
    // steps back.
    if (!rechecks_.empty() && rechecks_.front().id == id)
        rechecks_.pop_front();
    else if (id >= nextId_)
        nextId_ = id + 1;
    asked_.set(id);
    sentAt_[id] = at;
    current_ = id;
}

LineScan::Heard LineScan::frame(std::uint8_t id, TimePoint at) {
    if (!inRange(id))
        return Heard::Ignored;
    if (foundSet_.test(id))
        return Heard::Known;
    if (current_ == id) {
        foundSet_.set(id);
        found_.push_back(id);
        return Heard::Answer;
    }
    if (!asked_.test(id)) {
        heardEarly_.set(id);
        return Heard::Ignored;
    }
    // Asked before and silent in its wait: nobody asks it now, so this is its late reply.
    if (rechecked_.test(id))
        return Heard::Ignored;
    // Marking the ID limits it to one re-check, so a board that keeps replying late cannot keep
    // the scan from ending.
    rechecked_.set(id);
    // Wire time is not lateness: with 20 ms on the wire, a frame 170 ms after its request is 150
    // ms late.
    const auto lateness = std::max(std::chrono::microseconds{0},
                                   std::chrono::duration_cast<std::chrono::microseconds>(at - sentAt_[id]) - wireTime_);
    rechecks_.push_back({id, recheckWait(lateness)});
    return Heard::Recheck;
}

void LineScan::waitEnded(TimePoint at) {
    if (current_ && !foundSet_.test(*current_))
        lastSilentSent_ = sentAt_[*current_];
    current_.reset();
    lastWaitEnd_ = at;
}

} // namespace relay
