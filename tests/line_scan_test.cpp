// The scan's rule for replies that come late, on given time points: no clock, no
// line. A virtual line plays the boards: each answers every request to its ID a
// fixed time late.
#include "line_scan.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <vector>

using namespace std::chrono_literals;
using relay::LineScan;
using Kind = LineScan::Step::Kind;
using Heard = LineScan::Heard;

namespace {

const LineScan::TimePoint t0{std::chrono::seconds(1000)};

// Boards by ID, each answering `lateness` after the request has crossed the wire
// (the reply lands wire time + lateness after the request went out), independently
// of each other as boards on one RS-485 line do. The scan is driven as tolvanectl
// does: an answer ends the try at once, and a board found is asked for its version
// (one more exchange at its lateness).
struct VirtualLine {
    std::map<int, std::chrono::microseconds> boards;

    struct Result {
        std::vector<std::uint8_t> found;
        std::chrono::microseconds took{0};
        int rechecks = 0;
    };

    Result run(LineScan& scan) const {
        Result result;
        LineScan::TimePoint now = t0;
        std::multimap<LineScan::TimePoint, std::uint8_t> inFlight;
        auto request = [&](std::uint8_t id) {
            if (const auto board = boards.find(id); board != boards.end())
                inFlight.emplace(now + scan.wireTime() + board->second, id);
        };
        for (int guard = 0; guard < 2000; ++guard) {
            const LineScan::Step step = scan.next();
            if (step.kind == Kind::Done)
                break;
            if (step.kind == Kind::Ask) {
                scan.sent(step.id, now);
                request(step.id);
                result.rechecks += step.recheck ? 1 : 0;
            }
            LineScan::TimePoint end = now + step.wait;
            bool answered = false;
            while (!inFlight.empty() && inFlight.begin()->first <= end) {
                const auto [at, id] = *inFlight.begin();
                inFlight.erase(inFlight.begin());
                const Heard heard = scan.frame(id, at);
                if (step.kind == Kind::Ask && id == step.id && heard == Heard::Answer) {
                    end = at;
                    answered = true;
                    break;
                }
            }
            now = end;
            scan.waitEnded(now);
            if (answered) { // the version request, answered as late as the state
                const LineScan::TimePoint versionAt = now + scan.wireTime() + boards.at(step.id);
                while (!inFlight.empty() && inFlight.begin()->first <= versionAt) {
                    scan.frame(inFlight.begin()->second, inFlight.begin()->first);
                    inFlight.erase(inFlight.begin());
                }
                now = versionAt;
            }
        }
        result.found = scan.found();
        std::sort(result.found.begin(), result.found.end());
        result.took = std::chrono::duration_cast<std::chrono::microseconds>(now - t0);
        return result;
    }
};

std::vector<std::uint8_t> idsOf(const VirtualLine& line) {
    std::vector<std::uint8_t> ids;
    for (const auto& [id, lateness] : line.boards)
        ids.push_back(static_cast<std::uint8_t>(id));
    return ids;
}

} // namespace

// Step by step: board 1 answers 60 ms late, during the wait for ID 2; the reply is
// told apart by its address, ID 1 is asked again with the long wait and found.
TEST(LineScan, ALateReplyDuringTheNextIdsWaitIsRecheckedAndFound) {
    LineScan scan(1, 10, 9600);
    EXPECT_EQ(scan.tryWait(), 46ms); // the short wait holds for every ID in order
    LineScan::Step step = scan.next();
    ASSERT_EQ(step.kind, Kind::Ask);
    EXPECT_EQ(step.id, 1);
    EXPECT_EQ(step.wait, 46ms);
    EXPECT_FALSE(step.recheck);
    scan.sent(1, t0);
    scan.waitEnded(t0 + 46ms);

    step = scan.next();
    EXPECT_EQ(step.id, 2);
    EXPECT_EQ(step.wait, 46ms);
    scan.sent(2, t0 + 46ms);
    EXPECT_EQ(scan.frame(1, t0 + 15625us + 60ms), Heard::Recheck);
    scan.waitEnded(t0 + 92ms);

    step = scan.next();
    ASSERT_EQ(step.kind, Kind::Ask);
    EXPECT_EQ(step.id, 1);
    EXPECT_TRUE(step.recheck);
    EXPECT_EQ(step.wait, 316ms); // wire time + 300 ms: well past 2 x 60 ms
    scan.sent(1, t0 + 92ms);
    EXPECT_EQ(scan.frame(1, t0 + 92ms + 15625us + 60ms), Heard::Answer);
    scan.waitEnded(t0 + 92ms + 15625us + 60ms);
    EXPECT_EQ(scan.found(), std::vector<std::uint8_t>{1});

    // The scan goes on in order where it left off, at the short wait.
    step = scan.next();
    EXPECT_EQ(step.id, 3);
    EXPECT_EQ(step.wait, 46ms);
    EXPECT_FALSE(step.recheck);
    // A second reply from the board found is no news.
    EXPECT_EQ(scan.frame(1, t0 + 400ms), Heard::Known);
}

// What is not a board: a valid frame from an ID that is not there (line noise that
// happens to check out, another master's traffic) is looked at once and dropped;
// frames from outside the range are never taken; an ID heard before its turn gets
// the long wait when its turn comes.
TEST(LineScan, FramesThatAreNoBoardAreNotTakenForOne) {
    LineScan scan(1, 10, 9600);
    for (std::uint8_t id = 1; id <= 5; ++id) {
        scan.sent(id, t0 + (id - 1) * 46ms);
        scan.waitEnded(t0 + id * 46ms);
    }
    scan.sent(6, t0 + 230ms);
    EXPECT_EQ(scan.frame(3, t0 + 240ms), Heard::Recheck);
    EXPECT_EQ(scan.frame(0, t0 + 241ms), Heard::Ignored);   // broadcast address
    EXPECT_EQ(scan.frame(255, t0 + 242ms), Heard::Ignored); // no device ID
    EXPECT_EQ(scan.frame(11, t0 + 243ms), Heard::Ignored);  // outside the range asked
    EXPECT_EQ(scan.frame(9, t0 + 244ms), Heard::Ignored);   // not asked yet
    scan.waitEnded(t0 + 276ms);

    LineScan::Step step = scan.next();
    EXPECT_EQ(step.id, 3);
    EXPECT_TRUE(step.recheck);
    scan.sent(3, t0 + 276ms);
    scan.waitEnded(t0 + 276ms + step.wait); // nothing: ID 3 is no board
    EXPECT_TRUE(scan.found().empty());
    EXPECT_EQ(scan.frame(3, t0 + 700ms), Heard::Ignored); // asked again only once

    for (std::uint8_t id = 7; id <= 8; ++id) {
        step = scan.next();
        EXPECT_EQ(step.id, id);
        scan.sent(id, t0 + 1s);
        scan.waitEnded(t0 + 1s + step.wait);
    }
    step = scan.next();
    EXPECT_EQ(step.id, 9);
    EXPECT_EQ(step.wait, 316ms); // heard from before it was asked
    EXPECT_FALSE(step.recheck);
}

// Slow boards up to 200 ms late (and a TCP converter's 250 ms), alone on a line, at
// the start, in the middle and at the end of the range (found by the listening after
// the last ID), after fast boards, before fast boards, two slow boards side by side.
TEST(LineScan, EverySlowBoardIsFoundAloneOrBesideOthers) {
    struct Case {
        const char* what;
        int baud;
        int first, last;
        VirtualLine line;
    };
    const std::vector<Case> cases = {
        {"60 ms alone at ID 2", 9600, 1, 254, {{{2, 60ms}}}},
        {"100 ms alone at ID 120", 9600, 1, 254, {{{120, 100ms}}}},
        {"200 ms alone at ID 254, the last", 9600, 1, 254, {{{254, 200ms}}}},
        {"200 ms alone, a range of one ID", 9600, 7, 7, {{{7, 200ms}}}},
        {"150 ms at 115200", 115200, 1, 254, {{{40, 150ms}}}},
        {"after fast ones", 9600, 1, 254, {{{1, 1ms}, {2, 0ms}, {3, 200ms}}}},
        {"before fast ones", 9600, 1, 254, {{{3, 100ms}, {4, 1ms}, {5, 2ms}}}},
        {"two slow side by side", 9600, 1, 254, {{{10, 100ms}, {11, 200ms}}}},
        {"slow ones at both ends, a fast one last", 9600, 1, 254, {{{1, 60ms}, {253, 200ms}, {254, 0ms}}}},
        {"over TCP, 250 ms", 0, 1, 254, {{{5, 250ms}, {6, 10ms}}}},
    };
    for (const Case& c : cases) {
        LineScan scan(c.first, c.last, c.baud);
        const VirtualLine::Result result = c.line.run(scan);
        EXPECT_EQ(result.found, idsOf(c.line)) << c.what;
    }
}

// One slow board costs one re-check, not a longer wait for every later ID: the
// whole line at 9600 with a board 150 ms late takes at most 1.5 times what the empty
// line takes (computed on the virtual line, not timed).
TEST(LineScan, OneSlowBoardDoesNotStretchTheScan) {
    for (int at : {1, 5, 128, 254}) {
        LineScan empty(1, 254, 9600);
        const auto base = VirtualLine{}.run(empty).took;
        LineScan slow(1, 254, 9600);
        const VirtualLine::Result result = VirtualLine{{{at, 150ms}}}.run(slow);
        EXPECT_EQ(result.found, std::vector<std::uint8_t>{static_cast<std::uint8_t>(at)});
        EXPECT_EQ(result.rechecks, 1) << "board at " << at;
        EXPECT_LE(result.took.count(), base.count() * 3 / 2)
            << "board at " << at << ": " << result.took.count() << " us against " << base.count();
    }
    // A given timeout replaces the short wait; the re-check still waits long enough.
    LineScan given(1, 20, 9600, 20ms);
    EXPECT_EQ(given.tryWait(), 20ms);
    EXPECT_EQ(given.recheckWait(150ms), 316ms);
    const VirtualLine slowAt4{{{4, 150ms}}};
    EXPECT_EQ(slowAt4.run(given).found, std::vector<std::uint8_t>{4});
    EXPECT_EQ(LineScan(1, 20, 9600, 900ms).recheckWait(150ms), 900ms);
    EXPECT_EQ(LineScan(1, 20, 0).recheckWait(400ms), 800ms); // twice the lateness seen
    EXPECT_EQ(LineScan(1, 20, 0).recheckWait(5s), 2000ms);   // up to a bound
}

// A caller that picks its own IDs (the bridge skips boards it knows, and takes IDs
// that scan requests add): re-checks come first, and once it has no ID left the
// scan listens for late replies, then is done.
TEST(LineScan, ACallerInItsOwnOrderGetsTheReChecksAndTheListening) {
    LineScan scan(1, 254, 9600);
    LineScan::TimePoint now = t0;
    for (std::uint8_t id : {40, 9, 200}) {
        EXPECT_FALSE(scan.recheck()) << int(id);
        EXPECT_EQ(scan.tryWaitFor(id), 46ms);
        scan.sent(id, now);
        if (id == 200) {
            EXPECT_EQ(scan.frame(9, now + 30ms), Heard::Recheck); // 9 answered 76 ms late
        }
        now += 46ms;
        scan.waitEnded(now);
    }
    ASSERT_TRUE(scan.recheck());
    EXPECT_EQ(scan.recheck()->id, 9);
    EXPECT_EQ(scan.finishing().id, 9); // the re-check before anything else
    scan.sent(9, now);
    EXPECT_EQ(scan.frame(9, now + 90ms), Heard::Answer);
    now += 90ms;
    scan.waitEnded(now);
    // 200 was asked last without an answer: listen until 300 ms past its wire time.
    LineScan::Step step = scan.finishing();
    ASSERT_EQ(step.kind, Kind::Listen);
    EXPECT_EQ(step.wait, std::chrono::ceil<std::chrono::milliseconds>(15625us + 300ms - 136ms));
    now += step.wait;
    scan.waitEnded(now);
    EXPECT_EQ(scan.finishing().kind, Kind::Done);
    EXPECT_EQ(scan.found(), std::vector<std::uint8_t>{9});
}
