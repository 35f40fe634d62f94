// The bridge's time-based decisions on given time points: retries of boards
// that do not answer, reconnecting to the broker (its jitter with injected draws, a
// client-ID clash), pacing what is published after a connection, and repeated
// warnings logged once with a count.
#include "backoff.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <random>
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

// Draws given in turn (the last one again when they run out).
mqtt_bridge::RandomFraction draws(std::vector<double> values) {
    auto next = std::make_shared<std::size_t>(0);
    return [values, next] { return values[std::min((*next)++, values.size() - 1)]; };
}

// Draws of a generator with a fixed seed: a fleet of different, repeatable bridges.
mqtt_bridge::RandomFraction seeded(unsigned seed) {
    auto generator = std::make_shared<std::mt19937>(seed);
    return [generator] { return std::uniform_real_distribution<double>(0.0, 1.0)(*generator); };
}

std::vector<long> stepsInSeconds(ReconnectPolicy& policy, Failure failure, int count,
                                 SteadyClock::time_point& now) {
    std::vector<long> steps;
    for (int i = 0; i < count; ++i) {
        const auto decision = policy.failed(failure, now);
        steps.push_back(std::chrono::duration_cast<std::chrono::seconds>(decision.step).count());
        now += decision.wait;
    }
    return steps;
}

TEST(ReconnectPolicy, EachWaitIsDrawnOverItsWholeStep) {
    // Refusals back off 1, 2, 4 s; each wait is the step times the draw.
    ReconnectPolicy policy({}, draws({0.0, 0.5, 0.9999}));
    const auto now = SteadyClock::time_point{} + 1000s;
    const auto a = policy.failed(Failure::Refused, now);
    const auto b = policy.failed(Failure::Refused, now);
    const auto c = policy.failed(Failure::Refused, now);
    EXPECT_EQ(std::vector({a.step, b.step, c.step}), std::vector<std::chrono::milliseconds>({1s, 2s, 4s}));
    EXPECT_EQ(std::vector({a.wait, b.wait, c.wait}), std::vector<std::chrono::milliseconds>({0ms, 1000ms, 3999ms}));
    // A source that strays outside [0, 1) still keeps the wait within its step.
    ReconnectPolicy stray({}, draws({-3.0, 7.0}));
    EXPECT_EQ(stray.failed(Failure::Unreachable, now).wait, 0ms);
    EXPECT_EQ(stray.failed(Failure::Unreachable, now).wait, 1s);
}

TEST(ReconnectPolicy, AnUnreachableBrokerIsTriedWithinEverySecond) {
    ReconnectPolicy policy({}, seeded(1));
    auto now = SteadyClock::time_point{} + 1000s;
    policy.connected(now);
    now += 3600s;
    // Lost after a good while: within a second, then within a second of each try.
    const auto lost = policy.failed(Failure::Lost, now);
    EXPECT_EQ(lost.step, 1s);
    EXPECT_LT(lost.wait, 1s);
    for (int i = 1; i <= 40; ++i) {
        const auto decision = policy.failed(Failure::Unreachable, now);
        EXPECT_EQ(decision.step, 1s) << i;
        EXPECT_LT(decision.wait, 1s) << i;
    }
}

TEST(ReconnectPolicy, RefusalsBackOffAndAGoodConnectionStartsOver) {
    ReconnectPolicy policy({}, seeded(2));
    auto now = SteadyClock::time_point{} + 1000s;
    EXPECT_EQ(stepsInSeconds(policy, Failure::Refused, 7, now), (std::vector<long>{1, 2, 4, 8, 16, 30, 30}));
    policy.connected(now);
    now += 10s; // held long enough to count as good
    EXPECT_EQ(policy.failed(Failure::Lost, now).step, 1s);
    EXPECT_EQ(policy.failed(Failure::Refused, now).step, 1s) << "the back-off started over";
}

TEST(ReconnectPolicy, SettingsComeFromTheCaller) {
    ReconnectPolicy::Settings quick;
    quick.first = 100ms;
    quick.cap = 400ms;
    quick.unreachableRetry = 50ms;
    ReconnectPolicy policy(quick, draws({1.0}));
    auto now = SteadyClock::time_point{} + 1000s;
    std::vector<long> steps;
    for (int i = 0; i < 5; ++i)
        steps.push_back(policy.failed(Failure::Refused, now).step.count());
    EXPECT_EQ(steps, (std::vector<long>{100, 200, 400, 400, 400}));
    EXPECT_EQ(policy.failed(Failure::Unreachable, now).step, 50ms);
}

TEST(ReconnectPolicy, ConnectionsLostAtOnceLookLikeAClientIdClash) {
    ReconnectPolicy policy({}, seeded(3));
    auto now = SteadyClock::time_point{} + 1000s;
    std::vector<long> steps;
    std::vector<bool> clash;
    for (int i = 0; i < 6; ++i) {
        policy.connected(now);
        now += 300ms; // thrown out by the other client with the same ID
        const auto decision = policy.failed(Failure::Lost, now);
        steps.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(decision.step).count());
        clash.push_back(decision.clashSuspected);
        EXPECT_EQ(decision.shortConnections, i + 1);
        EXPECT_EQ(decision.lastedFor, 300ms);
        EXPECT_LT(decision.wait, decision.step);
        now += decision.wait;
    }
    EXPECT_EQ(steps, (std::vector<long>{1000, 2000, 4000, 8000, 16000, 30000}));
    EXPECT_EQ(clash, (std::vector<bool>{false, false, true, true, true, true}));
    // A connection that holds ends the suspicion.
    policy.connected(now);
    const auto decision = policy.failed(Failure::Lost, now + 60s);
    EXPECT_FALSE(decision.clashSuspected);
    EXPECT_EQ(decision.shortConnections, 0);
}

// When a single bridge connects again after the broker went away at `gone` and came
// back at `back`: its tries follow the policy, the first one at or after `back` wins.
SteadyClock::time_point firstTryAfter(ReconnectPolicy& policy, SteadyClock::time_point gone,
                                      SteadyClock::time_point back) {
    auto now = gone + policy.failed(Failure::Lost, gone).wait;
    while (now < back)
        now += policy.failed(Failure::Unreachable, now).wait;
    return now;
}

// A broker restarted again and again soon after each connection (down 2 s, up 3 s):
// each loss is followed by refused connections, so it is no client-ID clash, and the
// bridge is back within a second of each return, whatever it draws.
TEST(ReconnectPolicy, BrokerRestartsInARowAreNoClash) {
    for (const double draw : {0.0, 0.37, 0.9999}) {
        ReconnectPolicy policy({}, draws({draw}));
        auto now = SteadyClock::time_point{} + 1000s;
        for (int restart = 1; restart <= 10; ++restart) {
            policy.connected(now);
            now += 3s;
            const auto brokerBack = now + 2s;
            const auto lost = policy.failed(Failure::Lost, now);
            EXPECT_FALSE(lost.clashSuspected) << restart;
            now += lost.wait;
            while (now < brokerBack) {
                const auto refused = policy.failed(Failure::Unreachable, now);
                EXPECT_FALSE(refused.clashSuspected);
                // A draw of 0 tries again at once: the next try's time moves on anyway.
                now += std::max<std::chrono::milliseconds>(refused.wait, 1ms);
            }
            EXPECT_LT(now - brokerBack, 1s) << "draw " << draw << ", restart " << restart;
        }
    }
}

// 300 bridges lose the broker at the same moment; it is back 7.3 s later. Without
// jitter all of them came back inside one 100 ms (lock-step); drawn over each step,
// they spread over the second after its return, and each is back within it.
TEST(ReconnectPolicy, AFleetComesBackSpreadOut) {
    const auto gone = SteadyClock::time_point{} + 1000s;
    const auto back = gone + 7300ms;
    constexpr int kBridges = 300;
    std::vector<int> per100ms(10, 0);
    for (int bridge = 0; bridge < kBridges; ++bridge) {
        ReconnectPolicy policy({}, seeded(1000 + static_cast<unsigned>(bridge)));
        policy.connected(gone - 3600s);
        const auto after = firstTryAfter(policy, gone, back) - back;
        ASSERT_LT(after, 1s) << "bridge " << bridge;
        ++per100ms[static_cast<std::size_t>(after / 100ms)];
    }
    const int busiest = *std::max_element(per100ms.begin(), per100ms.end());
    EXPECT_LE(busiest, kBridges / 4) << "the busiest 100 ms took " << busiest;
    EXPECT_GE(std::count_if(per100ms.begin(), per100ms.end(), [](int n) { return n > 0; }), 8)
        << "tries in most tenths of the second";

    // The same fleet with every draw the whole step: the lock-step of old.
    std::vector<SteadyClock::time_point> lockStep;
    for (int bridge = 0; bridge < kBridges; ++bridge) {
        ReconnectPolicy policy({}, draws({1.0}));
        policy.connected(gone - 3600s);
        lockStep.push_back(firstTryAfter(policy, gone, back));
    }
    EXPECT_EQ(std::count(lockStep.begin(), lockStep.end(), lockStep.front()), kBridges);
}

TEST(PublishPacer, ABurstThenTheRate) {
    using mqtt_bridge::PublishPacer;
    PublishPacer pacer({.burst = 20, .perSecond = 200}); // one every 5 ms after the burst
    const auto t0 = SteadyClock::time_point{} + 1000s;
    pacer.start(77, t0);
    EXPECT_EQ(pacer.nextAt(), t0);
    EXPECT_EQ(pacer.take(t0), 20u);
    EXPECT_EQ(pacer.take(t0 + 4ms), 0u);
    EXPECT_EQ(pacer.nextAt(), t0 + 5ms);
    EXPECT_EQ(pacer.take(t0 + 5ms), 1u);
    EXPECT_EQ(pacer.take(t0 + 100ms), 19u) << "what was earned while none was taken";
    EXPECT_EQ(pacer.waiting(), 37u);
    EXPECT_EQ(pacer.nextAt(), t0 + 105ms);
    EXPECT_EQ(pacer.take(t0 + 10s), 37u) << "never more than waits";
    EXPECT_EQ(pacer.waiting(), 0u);
    EXPECT_EQ(pacer.nextAt(), std::nullopt);
    // A new connection starts over with a burst of its own.
    pacer.start(30, t0 + 20s);
    EXPECT_EQ(pacer.take(t0 + 20s), 20u);
    EXPECT_EQ(pacer.take(t0 + 20s + 50ms), 10u);
    // A clock that seems to go back gives nothing beyond the burst.
    pacer.start(25, t0 + 30s);
    EXPECT_EQ(pacer.take(t0 + 29s), 20u);
    EXPECT_EQ(pacer.take(t0 + 29s), 0u);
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
