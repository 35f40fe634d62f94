#include "frame_cutter.h"

#include <algorithm>
#include <cstring>

namespace relay {

CutRules CutRules::forRequest(const std::array<std::uint8_t, kRequestLength>& request) {
    CutRules rules;
    rules.addresses.set(request[kOffAddress]);
    // A board may answer Set ID from its new address as well as from the old one.
    if (request[kOffCode] == cmd::SetId)
        rules.addresses.set(request[kOffData]);
    rules.echoOf = request;
    rules.command = request[kOffCode];
    return rules;
}

const char* reasonText(Cut::Reason reason) {
    switch (reason) {
    case Cut::Reason::None:
        return "taken";
    case Cut::Reason::Echo:
        return "echo of the request";
    case Cut::Reason::OtherAddress:
        return "from another address";
    case Cut::Reason::DataLength:
        return "data length does not fit the command";
    }
    return "?";
}

FrameCutter::FrameCutter(CutRules rules) {
    reset(std::move(rules));
}

void FrameCutter::reset(CutRules rules) {
    rules_ = std::move(rules);
    rules_.maxDataLength = std::min(rules_.maxDataLength, kMaxDataLength);
    reset();
}

void FrameCutter::setRules(const CutRules& rules) {
    const std::size_t maxDataLength = rules_.maxDataLength;
    rules_ = rules;
    rules_.maxDataLength = maxDataLength;
}

void FrameCutter::reset() {
    fed_ = floor_ = reported_ = 0;
    runningXor_ = 0;
    lastByte_ = {};
    startAlive_.fill(0);
    // kNone is all ones in every byte.
    std::memset(dueHead_.data(), 0xFF, sizeof dueHead_);
    queueFront_ = queueBack_ = 0;
}

bool FrameCutter::pending(std::uint64_t start) const {
    const std::size_t slot = start & kMask;
    return startAlive_[slot] != 0 && startAt_[slot] == start && start >= floor_;
}

void FrameCutter::dropDeadStarts() {
    while (queueFront_ < queueBack_ && !pending(startQueue_[queueFront_ & kMask]))
        ++queueFront_;
}

std::optional<std::uint64_t> FrameCutter::earliestPending() const {
    // The queue's front is kept pending by dropDeadStarts() after every change.
    for (std::uint64_t at = queueFront_; at < queueBack_; ++at)
        if (pending(startQueue_[at & kMask]))
            return startQueue_[at & kMask];
    return std::nullopt;
}

std::optional<FrameCutter::TimePoint> FrameCutter::tornDeadline() const {
    if (!holding())
        return std::nullopt;
    return lastByte_ + std::chrono::duration_cast<TimePoint::duration>(rules_.tornFrameWait);
}

std::span<const std::uint8_t> FrameCutter::copyOut(std::uint64_t from, std::uint64_t to) {
    const std::size_t count = static_cast<std::size_t>(to - from);
    for (std::size_t i = 0; i < count; ++i)
        scratch_[i] = bytes_[(from + i) & kMask];
    return {scratch_.data(), count};
}

void FrameCutter::reportNoise(std::uint64_t upTo, CutSink& sink) {
    if (upTo <= reported_)
        return;
    Cut noise;
    noise.kind = Cut::Kind::Noise;
    noise.count = static_cast<std::size_t>(upTo - reported_);
    // The bytes themselves only while they are short and still held.
    if (noise.count <= scratch_.size() && reported_ + kRing > fed_)
        noise.bytes = copyOut(reported_, upTo);
    reported_ = upTo;
    sink.cut(noise);
}

void FrameCutter::decide(std::uint64_t start, std::uint64_t end, bool innerEndsHere,
                         CutSink& sink) {
    startAlive_[start & kMask] = 0;
    if (bytes_[end & kMask] != kFrameEnd)
        return; // a false start: the bytes stay for the starts after it
    // XOR over offsets 1 .. L-2, the check byte included, from the running XOR.
    const std::uint8_t check = xorUpTo_[(end - 1) & kMask] ^ xorUpTo_[start & kMask];
    const std::size_t length = static_cast<std::size_t>(end - start + 1);
    if (check != 0) {
        // A false start that swallowed a whole frame ending at the same byte: the frame
        // inside is decided next and is the one that counts.
        if (innerEndsHere)
            return;
        Cut damaged;
        damaged.kind = Cut::Kind::Damaged;
        damaged.count = length;
        if (rules_.damagedFrameIsConsumed) {
            reportNoise(start, sink);
            floor_ = reported_ = end + 1;
        }
        damaged.bytes = copyOut(start, end + 1);
        sink.cut(damaged);
        return;
    }

    reportNoise(start, sink);
    floor_ = reported_ = end + 1; // the starts inside the frame and before it are gone
    Cut found;
    found.kind = Cut::Kind::Frame;
    found.count = length;
    found.bytes = copyOut(start, end + 1);
    const std::uint8_t* frame = found.bytes.data();
    if (rules_.echoOf && length == kRequestLength &&
        std::equal(rules_.echoOf->begin(), rules_.echoOf->end(), frame))
        found.reason = Cut::Reason::Echo;
    else if (rules_.addresses.any() && !rules_.addresses.test(frame[kOffAddress]))
        found.reason = Cut::Reason::OtherAddress;
    else if (rules_.command && frame[kOffCode] == status::Ok &&
             !replyDataFits(*rules_.command, frame[kOffLength]))
        found.reason = Cut::Reason::DataLength;
    if (found.reason != Cut::Reason::None)
        found.kind = Cut::Kind::NotTaken;
    sink.cut(found);
}

inline void FrameCutter::push(std::uint8_t byte, CutSink& sink) {
    const std::uint64_t at = fed_++;
    const std::size_t slot = at & kMask;
    bytes_[slot] = byte;
    runningXor_ ^= byte;
    xorUpTo_[slot] = runningXor_;
    const bool start = byte == kFrameStart;
    startAlive_[slot] = start;
    if (start) {
        startAt_[slot] = at;
        // At most one start per position in the window, so the queue never overruns.
        startQueue_[queueBack_++ & kMask] = at;
    }
    // The length byte of the start three bytes back fixes where that frame ends.
    if (at >= kOffLength && pending(at - kOffLength)) {
        const std::size_t startSlot = (at - kOffLength) & kMask;
        if (byte > rules_.maxDataLength) {
            startAlive_[startSlot] = 0;
            dropDeadStarts();
        } else {
            const std::uint64_t end = at - kOffLength + byte + kFrameOverhead - 1;
            const std::size_t endSlot = end & kMask;
            // Appended, so that the starts due at one end are decided in stream order.
            dueNext_[startSlot] = kNone;
            if (dueHead_[endSlot] == kNone)
                dueHead_[endSlot] = static_cast<std::uint32_t>(startSlot);
            else
                dueNext_[dueTail_[endSlot]] = static_cast<std::uint32_t>(startSlot);
            dueTail_[endSlot] = static_cast<std::uint32_t>(startSlot);
        }
    }
    if (dueHead_[slot] != kNone)
        settle(at, sink);
}

// Decides the starts whose frames end at `at`.
void FrameCutter::settle(std::uint64_t at, CutSink& sink) {
    const std::size_t slot = at & kMask;
    const std::uint8_t byte = bytes_[slot];
    // The starts whose frames end here, in stream order.
    std::uint32_t entry = dueHead_[slot];
    dueHead_[slot] = kNone;
    for (; entry != kNone; entry = dueNext_[entry]) {
        const std::uint64_t start = startAt_[entry];
        if (!pending(start))
            continue;
        if (byte != kFrameEnd) {
            startAlive_[entry] = 0; // a false start: the bytes stay for the starts after it
            continue;
        }
        bool innerEndsHere = false;
        for (std::uint32_t later = dueNext_[entry]; later != kNone && !innerEndsHere;
             later = dueNext_[later])
            innerEndsHere = pending(startAt_[later]);
        decide(start, at, innerEndsHere, sink);
    }
    dropDeadStarts();
}

void FrameCutter::expire(TimePoint now, CutSink& sink) {
    const std::optional<TimePoint> deadline = tornDeadline();
    if (!deadline || now < *deadline)
        return;
    const std::uint64_t start = *earliestPending();
    reportNoise(start, sink);
    Cut torn;
    torn.kind = Cut::Kind::Torn;
    torn.count = static_cast<std::size_t>(fed_ - start);
    torn.bytes = copyOut(start, fed_);
    floor_ = reported_ = fed_;
    dropDeadStarts();
    sink.cut(torn);
}

void FrameCutter::feed(std::span<const std::uint8_t> bytes, TimePoint now, CutSink& sink) {
    expire(now, sink);
    if (bytes.empty())
        return;
    for (std::uint8_t byte : bytes)
        push(byte, sink);
    lastByte_ = now;
    const std::optional<std::uint64_t> held = earliestPending();
    reportNoise(held ? *held : fed_, sink);
}

} // namespace relay
