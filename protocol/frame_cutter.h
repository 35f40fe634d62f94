// Cuts frames out of a byte stream that may carry noise, false starts, an echo of the
// request and other boards' frames.
//
// Length-driven: every 0x68 is a possible frame start; its length byte says where the
// 0x16 end byte must stand, and once the bytes up to there are in, the candidate is
// decided at once (end byte, then the check byte from a running XOR). Several starts
// may wait at the same time, so a valid frame behind a false start that announced a
// long length is taken as soon as it is complete. Each byte is looked at a fixed
// number of times, and only the last kMaxFrameLength bytes are kept: the work is
// linear in the bytes fed and the memory is fixed.
//
// The caller's rules are data (CutRules): which addresses may answer, the request
// whose echo is skipped, the command whose reply data rule a status-0 frame must
// meet, how long a torn frame may wait. Time is passed in; the cutter has no clock.
#pragma once

#include "frame.h"

#include <array>
#include <bitset>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

namespace relay {

struct CutRules {
    // Frames from these addresses may be the answer; all addresses when none is set.
    std::bitset<256> addresses;
    // A frame equal to this request is its echo (a half-duplex adapter), never an answer.
    std::optional<std::array<std::uint8_t, kRequestLength>> echoOf;
    // A status-0 frame must meet this command's reply data rule (replyDataFits).
    std::optional<std::uint8_t> command;
    // Longest data field taken; a start announcing more is a false start.
    std::size_t maxDataLength = kMaxDataLength;
    // A started frame that gets no new byte for this long is dropped as torn.
    std::chrono::nanoseconds tornFrameWait = std::chrono::milliseconds(500);
    // A damaged frame (check byte wrong) takes its bytes with it, as a board that answers
    // it does; otherwise the starts inside it still count.
    bool damagedFrameIsConsumed = false;

    // Only `address` (and, for Set ID, also the new one) may answer `request`.
    static CutRules forRequest(const std::array<std::uint8_t, kRequestLength>& request);
};

// Something the cutter found. `bytes` is valid only during the sink call.
struct Cut {
    enum class Kind {
        Frame,    // a valid frame that the rules take
        NotTaken, // a valid frame that the rules turn down (see `reason`)
        Damaged,  // start, length and end byte right, check byte wrong
        Torn,     // a started frame that waited too long for its remaining bytes
        Noise,    // bytes that start no frame (`count`; `bytes` when short enough)
    };
    enum class Reason { None, Echo, OtherAddress, DataLength };
    Kind kind = Kind::Noise;
    Reason reason = Reason::None;
    std::span<const std::uint8_t> bytes;
    std::size_t count = 0; // bytes covered
};

// "echo of the request", "from another address", "data length does not fit the command".
const char* reasonText(Cut::Reason reason);

class CutSink {
public:
    virtual ~CutSink() = default;
    virtual void cut(const Cut& found) = 0;
};

class FrameCutter {
public:
    using TimePoint = std::chrono::steady_clock::time_point;

    explicit FrameCutter(CutRules rules = {});

    // New rules, and everything held dropped.
    void reset(CutRules rules);
    void reset();
    // New rules for what comes next; a frame begun under the old ones is kept, and
    // decided by the new (a reply that straddles two requests reaches the second
    // whole). The longest data field stays.
    void setRules(const CutRules& rules);

    // Takes bytes that arrived at `now`; what they complete goes to `sink` in stream
    // order. A torn frame older than the wait is dropped first.
    void feed(std::span<const std::uint8_t> bytes, TimePoint now, CutSink& sink);

    // Drops a started frame that has waited past the torn-frame wait at `now`.
    void expire(TimePoint now, CutSink& sink);

    // When the started frame held now turns torn; nothing when none is held.
    std::optional<TimePoint> tornDeadline() const;

    // Whether a started frame is held.
    bool holding() const { return earliestPending().has_value(); }

    const CutRules& rules() const { return rules_; }

private:
    static constexpr std::size_t kRing = 512; // a power of two above kMaxFrameLength + 3
    static constexpr std::size_t kMask = kRing - 1;
    static constexpr std::uint32_t kNone = 0xFFFFFFFF;

    void push(std::uint8_t byte, CutSink& sink);
    void settle(std::uint64_t at, CutSink& sink); // the frames ending at `at`
    void decide(std::uint64_t start, std::uint64_t end, bool innerEndsHere, CutSink& sink);
    void reportNoise(std::uint64_t upTo, CutSink& sink);
    std::span<const std::uint8_t> copyOut(std::uint64_t from, std::uint64_t to);
    std::optional<std::uint64_t> earliestPending() const;
    void dropDeadStarts();
    bool pending(std::uint64_t start) const;

    CutRules rules_;
    std::uint64_t fed_ = 0;      // bytes fed so far; the next byte's stream position
    std::uint64_t floor_ = 0;    // starts before this are gone (taken, torn or reset)
    std::uint64_t reported_ = 0; // bytes before this were reported (or belong to a frame)
    std::uint8_t runningXor_ = 0;
    TimePoint lastByte_{};
    std::array<std::uint8_t, kRing> bytes_{};
    std::array<std::uint8_t, kRing>
        xorUpTo_{}; // XOR of every byte fed up to and including this one
    // Starts waiting for their end: per ring slot, the start's stream position (or
    // kNone) and the next start due at the same end position.
    std::array<std::uint64_t, kRing> startAt_{};
    std::array<std::uint8_t, kRing> startAlive_{}; // 1: a start, still waiting for its end
    std::array<std::uint32_t, kRing> dueHead_{};   // by end position: first start due there
    std::array<std::uint32_t, kRing> dueTail_{};   // by end position: last start due there
    std::array<std::uint32_t, kRing> dueNext_{};   // by start slot: next start due at the same end
    // Starts in stream order, oldest first; those no longer pending are dropped lazily
    // from the front. Positions in [queueFront_, queueBack_), modulo kRing.
    std::array<std::uint64_t, kRing> startQueue_{};
    std::uint64_t queueFront_ = 0;
    std::uint64_t queueBack_ = 0;
    std::array<std::uint8_t, kMaxFrameLength> scratch_{};
};

} // namespace relay
