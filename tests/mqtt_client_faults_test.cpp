// Warnings about what MQTT clients send, on given time points: one line per kind
// of fault whatever the payload, then a count; all of them together held to a
// line a second, with a summary of what was left out.
#include "client_faults.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using mqtt_bridge::ClientFaultLog;
using mqtt_bridge::SteadyClock;
using namespace std::chrono_literals;
using Lines = std::vector<std::string>;

const SteadyClock::time_point t0 = SteadyClock::time_point{} + 1000s;

std::string payloadLine(const std::string& payload) {
    return "board b: ignored the payload \"" + payload + "\" on relay 0/set";
}

// Payloads of every sort, each different: one line, then one count.
TEST(ClientFaultLog, VariedPayloadsOfOneKindGiveOneLineAndACount) {
    ClientFaultLog log;
    const std::string payloads[] = {"maybe",      "ON OFF",  "",          "O\\x00N", "\\x1B[31mON",
                                    "{\"on\":1}", "1",       "true",      "offen",   "ONONONONONONONO",
                                    "-1",         "TOGGLEX", "\\xFF\\xFE", "null",   " "};
    Lines written;
    auto now = t0;
    for (int round = 0; round < 40; ++round)
        for (const std::string& payload : payloads) {
            for (const std::string& line : log.admit("b payload", payloadLine(payload + std::to_string(round)), now))
                written.push_back(line);
            now += 7ms;
        }
    EXPECT_EQ(written, Lines{payloadLine("maybe0")});
    EXPECT_EQ(log.flush(now), Lines{}) << "no count before the quiet time";
    EXPECT_EQ(log.flush(t0 + 10min), Lines{payloadLine("maybe0") +
                                          " (599 more of this kind in the last 10 min)"});
    EXPECT_EQ(log.flush(t0 + 30min), Lines{}) << "nothing new, nothing said";
    // One after the quiet time is said at once, the next ones counted again.
    EXPECT_EQ(log.admit("b payload", payloadLine("x"), t0 + 31min),
              Lines{payloadLine("maybe0") + " (1 more of this kind in the last 21 min)"});
    EXPECT_EQ(log.admit("b payload", payloadLine("y"), t0 + 33min), Lines{});
    EXPECT_EQ(log.admit("b payload", payloadLine("z"), t0 + 35min), Lines{});
    EXPECT_EQ(log.flush(t0 + 41min),
              Lines{payloadLine("maybe0") + " (2 more of this kind in the last 10 min)"});
    // Other kinds and other boards have lines of their own.
    EXPECT_EQ(log.admit("b relay", "board b: relay \"7\"", t0 + 42min), Lines{"board b: relay \"7\""});
    EXPECT_EQ(log.admit("c payload", payloadLine("z"), t0 + 42min), Lines{payloadLine("z")});
    EXPECT_EQ(log.kinds(), 3u);
}

// A new kind every millisecond for 20 s: the burst, then a line a second at most,
// and the summaries account for every warning left out.
TEST(ClientFaultLog, AllKindsTogetherAreHeldToALineASecond) {
    ClientFaultLog log; // a line a second, five at once
    std::size_t lines = 0, summaries = 0, leftOutSaid = 0, firstLines = 0;
    const int faults = 20'000;
    SteadyClock::time_point now = t0;
    for (int i = 0; i < faults; ++i) {
        now = t0 + i * 1ms;
        const std::string kind = "kind " + std::to_string(i % 2000);
        for (const std::string& line : log.admit(kind, "fault in " + kind, now)) {
            ++lines;
            if (line.starts_with("left out ")) {
                ++summaries;
                leftOutSaid += std::stoul(line.substr(9));
                EXPECT_NE(line.find(" warnings about MQTT clients' messages in the last "), std::string::npos) << line;
            } else {
                ++firstLines;
            }
        }
    }
    EXPECT_LE(lines, 5u + 20u) << "burst plus a line a second";
    EXPECT_GE(summaries, 1u);
    // The last summary comes with the next free line.
    for (const std::string& line : log.flush(now + 1s)) {
        ASSERT_TRUE(line.starts_with("left out ")) << line;
        leftOutSaid += std::stoul(line.substr(9));
    }
    // A fault is a first line, a repeat of a kind written (counted with it) or
    // left out: the written kinds (at most 25 of the 2000) repeat 9 times each.
    EXPECT_GE(leftOutSaid, faults - firstLines * 10);
    EXPECT_LE(leftOutSaid, faults - firstLines);
    EXPECT_LE(log.kinds(), 2000u);
}

// A kind held back by the bound gets its own line when it comes again later.
TEST(ClientFaultLog, AKindHeldBackIsWrittenWhenItComesAgain) {
    ClientFaultLog log(ClientFaultLog::Settings{1000ms, 2, 10min});
    EXPECT_EQ(log.admit("a", "A", t0), Lines{"A"});
    EXPECT_EQ(log.admit("b", "B", t0), Lines{"B"});
    EXPECT_EQ(log.admit("c", "C1", t0), Lines{});
    EXPECT_EQ(log.admit("c", "C2", t0 + 500ms), Lines{});
    // A second later: one slot, for the kind; the summary waits for the next.
    EXPECT_EQ(log.admit("c", "C3", t0 + 1s), Lines{"C3"});
    EXPECT_EQ(log.admit("c", "C4", t0 + 1500ms), Lines{});
    EXPECT_EQ(log.admit("c", "C5", t0 + 2s),
              Lines{"left out 2 warnings about MQTT clients' messages in the last 2 s (such "
                    "warnings are held to one line a second)"});
    EXPECT_EQ(log.admit("c", "C6", t0 + 3s), Lines{}) << "counted";
    EXPECT_EQ(log.flush(t0 + 10min + 1s), Lines{"C3 (3 more of this kind in the last 10 min)"});
}

} // namespace
