// The scan of one line at one rate: which ID to ask next and how long to wait, and
// what a reply that came late means.
//
// Boards and converters often answer 50-150 ms after the request, later than a
// scan can afford to wait for every ID. A reply carries its board's address, so a
// valid frame from an ID asked earlier, arriving while another ID is asked, is that
// board answering late: the ID is asked again once with a long wait, and found
// there. The try of each ID keeps the short wait, so one slow board costs one
// re-check, not a longer wait for every later ID.
//
// Pure: no I/O and no clock. The caller sends, waits and reads; it reports what it
// did and saw with the times it measured, and asks what to do next:
//
//   relay::LineScan scan(first, last, baud);       // baud 0: TCP
//   for (auto step = scan.next(); step.kind != relay::LineScan::Step::Kind::Done;
//        step = scan.next()) {
//       if (step.kind == relay::LineScan::Step::Kind::Ask)
//           scan.sent(step.id, now());              // state request to step.id
//       ...wait up to step.wait (for step.id's reply; a Listen step sends nothing
//       and waits it all); every valid frame read meanwhile, the answer too:
//       scan.frame(address, arrival time)...
//       scan.waitEnded(now());
//   }
//   // frame() returned Heard::Answer for each board found; found() lists them.
//
// After the last ID the scan listens until a board asked last could have answered
// late (kLateReplyMargin), so a slow board at the end of the range is found too.
//
// Frames read between tries (a version request to a board just found) go to
// frame() too. The caller must keep bytes that arrive between tries: a reply that
// straddles the end of one try must reach the next one whole (client::BoardClient::
// setKeepStream; Exchange::others gives the frames with their arrival times).
#pragma once

#include "scan_timing.h"

#include <bitset>
#include <chrono>
#include <cstdint>
#include <deque>
#include <optional>
#include <vector>

namespace relay {

// The least margin of a re-check and of the listening after the last ID: a board
// answering up to 200 ms late, and the adapter's hold-up, fit in it.
inline constexpr std::chrono::microseconds kLateReplyMargin{300'000};
// A re-check waits twice the lateness seen, but never longer than this.
inline constexpr std::chrono::microseconds kLateReplyMarginMax{2'000'000};

class LineScan {
public:
    using TimePoint = std::chrono::steady_clock::time_point;

    struct Step {
        enum class Kind { Ask, Listen, Done };
        Kind kind = Kind::Done;
        std::uint8_t id = 0;
        std::chrono::milliseconds wait{0};
        bool recheck = false; // asked again after a late reply
    };

    enum class Heard {
        Answer,  // from the ID asked now, or the re-check's: a board found
        Recheck, // from an ID asked before that gave no answer: it is asked again
        Known,   // from a board found already (a second reply, the version's reply)
        Ignored, // outside the range, not asked yet (its try will wait long), or
                 // re-checked once already without an answer
    };

    // IDs `firstId`..`lastId` (clamped to the device IDs). `baud` 0: TCP. A timeout
    // given by the user replaces the short wait; a re-check waits at least as long.
    LineScan(int firstId, int lastId, int baud, std::optional<std::chrono::milliseconds> given = std::nullopt);

    // What to do now: a re-check that is due, else the next ID in order, else
    // listening for late replies to the last IDs, else done.
    Step next() const;

    // For a caller that picks its own IDs (skipping some, taking more while the scan
    // runs): before each ID of its own, the re-check due if any; that ID's wait
    // (tryWaitFor); and once it has no ID left, what remains (finishing: re-checks,
    // listening, then done). sent() takes IDs in any order.
    std::optional<Step> recheck() const;
    std::chrono::milliseconds tryWaitFor(std::uint8_t id) const;
    Step finishing() const;

    // The state request to `id` went out at `at`.
    void sent(std::uint8_t id, TimePoint at);
    // A valid frame from `id` arrived at `at` (the answer of the try included).
    Heard frame(std::uint8_t id, TimePoint at);
    // The wait of the last request ended (its answer came, or its wait ran out).
    void waitEnded(TimePoint at);

    // The boards found, in the order found.
    const std::vector<std::uint8_t>& found() const { return found_; }
    bool isFound(std::uint8_t id) const { return foundSet_.test(id); }
    // The short wait of a try, and the long wait of a re-check for a board seen
    // `lateness` after its request.
    std::chrono::milliseconds tryWait() const;
    std::chrono::milliseconds recheckWait(std::chrono::microseconds lateness) const;
    std::chrono::microseconds wireTime() const { return wireTime_; }

private:
    bool inRange(int id) const { return id >= first_ && id <= last_; }

    int first_;
    int last_;
    int nextId_;
    std::chrono::microseconds wireTime_;
    std::chrono::microseconds firstTryMargin_;
    std::optional<std::chrono::milliseconds> given_;

    struct Recheck {
        std::uint8_t id;
        std::chrono::milliseconds wait;
    };
    std::deque<Recheck> rechecks_;
    std::optional<std::uint8_t> current_; // asked, wait not ended
    std::optional<TimePoint> lastSilentSent_; // the latest request that got no answer
    std::optional<TimePoint> lastWaitEnd_;
    std::bitset<256> asked_;
    std::bitset<256> rechecked_;
    std::bitset<256> heardEarly_;
    std::bitset<256> foundSet_;
    std::vector<TimePoint> sentAt_ = std::vector<TimePoint>(256);
    std::vector<std::uint8_t> found_;
};

} // namespace relay
