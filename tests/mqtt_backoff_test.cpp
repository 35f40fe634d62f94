// The bridge's time-based decisions on given time points: retries of boards
// that do not answer, reconnecting to the broker (a client-ID clash among it),
// and repeated warnings logged once with a count.
#include "backoff.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

using mqtt_bridge::GrowingInterval;
using mqtt_bridge::ReconnectPolicy;
using mqtt_bridge::RepeatFilter;
using mqtt_bridge::SteadyClock;
using namespace std::chrono_literals;
using Failure = ReconnectPolicy::Failure;

TEST(GrowingInterval, DoublesUpToTheCapAndStartsOverOnSuccess) {
    GrowingInterval retry(3s, 60s);
    std::vector<long> waits;
    for (int i = 0; i < 7; ++i)
        waits.push_back(std::chrono::duration_cast<std::chrono::seconds>(retry.failed()).count());
    EXPECT_EQ(waits, (std::vector<long>{3, 6, 12, 24, 48, 60, 60}));
    retry.succeeded();
    EXPECT_EQ(retry.next(), 3s);
    EXPECT_EQ(retry.failed(), 3s);
    EXPECT_EQ(retry.next(), 6s);
}

TEST(ReconnectPolicy, AnUnreachableBrokerIsTriedEverySecond) {
    ReconnectPolicy policy;
    const auto start = SteadyClock::time_point{} + 1000s;
    policy.connected(start);
    // Lost after a good while: at once, then every second while it is away.
    EXPECT_EQ(policy.failed(Failure::Lost, start + 3600s).wait, 0ms);
    for (int i = 1; i <= 40; ++i)
        EXPECT_EQ(policy.failed(Failure::Unreachable, start + 3600s + i * 1s).wait, 1s) << i;
}

TEST(ReconnectPolicy, RefusalsBackOffAndAGoodConnectionStartsOver) {
    ReconnectPolicy policy;
    auto now = SteadyClock::time_point{} + 1000s;
    std::vector<long> waits;
    for (int i = 0; i < 7; ++i) {
        const auto wait = policy.failed(Failure::Refused, now).wait;
        waits.push_back(std::chrono::duration_cast<std::chrono::seconds>(wait).count());
        now += wait;
    }
    EXPECT_EQ(waits, (std::vector<long>{1, 2, 4, 8, 16, 30, 30}));
    policy.connected(now);
    now += 10s; // held long enough to count as good
    EXPECT_EQ(policy.failed(Failure::Lost, now).wait, 0ms);
    EXPECT_EQ(policy.failed(Failure::Refused, now).wait, 1s) << "the back-off started over";
}

TEST(ReconnectPolicy, ConnectionsLostAtOnceLookLikeAClientIdClash) {
    ReconnectPolicy policy;
    auto now = SteadyClock::time_point{} + 1000s;
    std::vector<long> waits;
    std::vector<bool> clash;
    for (int i = 0; i < 6; ++i) {
        policy.connected(now);
        now += 300ms; // thrown out by the other client with the same ID
        const auto decision = policy.failed(Failure::Lost, now);
        waits.push_back(
            std::chrono::duration_cast<std::chrono::milliseconds>(decision.wait).count());
        clash.push_back(decision.clashSuspected);
        EXPECT_EQ(decision.shortConnections, i + 1);
        EXPECT_EQ(decision.lastedFor, 300ms);
        now += decision.wait;
    }
    EXPECT_EQ(waits, (std::vector<long>{1000, 2000, 4000, 8000, 16000, 30000}));
    EXPECT_EQ(clash, (std::vector<bool>{false, false, true, true, true, true}));
    // A connection that holds ends the suspicion.
    policy.connected(now);
    const auto decision = policy.failed(Failure::Lost, now + 60s);
    EXPECT_FALSE(decision.clashSuspected);
    EXPECT_EQ(decision.shortConnections, 0);
}

// A broker restarted again and again soon after each connection (down 2 s, up 3 s):
// each loss is followed by refused connections, so it is no client-ID clash, and the
// bridge is back within a second of each return.
TEST(ReconnectPolicy, BrokerRestartsInARowAreNoClash) {
    ReconnectPolicy policy;
    auto now = SteadyClock::time_point{} + 1000s;
    for (int restart = 1; restart <= 10; ++restart) {
        policy.connected(now);
        now += 3s;
        const auto lost = policy.failed(Failure::Lost, now);
        EXPECT_FALSE(lost.clashSuspected) << restart;
        EXPECT_LE(lost.wait, 1s) << restart;
        now += lost.wait;
        const auto brokerBack = now + 2s;
        while (now < brokerBack) {
            const auto refused = policy.failed(Failure::Unreachable, now);
            EXPECT_EQ(refused.wait, 1s) << restart;
            now += refused.wait;
        }
        EXPECT_LE(now - brokerBack, 1s) << "tried again within a second of its return";
    }
}

TEST(RepeatFilter, RepeatsAreCountedAndReportedOnce) {
    RepeatFilter filter(10min);
    const auto t0 = SteadyClock::time_point{} + 1000s;
    using Lines = std::vector<std::string>;
    EXPECT_EQ(filter.admit("pump", "refused", t0), Lines{"refused"});
    for (int i = 1; i <= 11; ++i)
        EXPECT_EQ(filter.admit("pump", "refused", t0 + i * 500ms), Lines{}) << i;
    // Another key is on its own.
    EXPECT_EQ(filter.admit("fan", "refused", t0 + 6s), Lines{"refused"});
    // A different line for the key: the count of the old one first.
    EXPECT_EQ(filter.admit("pump", "no answer", t0 + 7s),
              (Lines{"refused (11 more times)", "no answer"}));
    // After a quiet period the same line is said again with its count.
    EXPECT_EQ(filter.admit("pump", "no answer", t0 + 8s), Lines{});
    EXPECT_EQ(filter.admit("pump", "no answer", t0 + 7s + 10min),
              Lines{"no answer (2 more times)"});
    EXPECT_EQ(filter.clear("pump"), std::nullopt);
    EXPECT_EQ(filter.admit("fan", "refused", t0 + 7s), Lines{});
    EXPECT_EQ(filter.clear("fan"), std::optional<std::string>("refused (1 more time)"));
    EXPECT_EQ(filter.admit("fan", "refused", t0 + 8s), Lines{"refused"});
}

} // namespace
