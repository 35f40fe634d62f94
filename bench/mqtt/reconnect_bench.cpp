// A fleet of bridges after a broker restart, on the bridge's own reconnect policy
// and publish pacing (simulated time, the system's random draws): how many
// reconnect, and how many retained messages they hand the broker, per 100 ms
// after the broker is back. Beside it the same fleet without jitter (every wait
// its whole step), as the bridge once was.
//
//   tolvane_reconnect_bench [BRIDGES] [DOWN_MS] [MESSAGES]
//                           (default 300 bridges, broker away 7300 ms, 77 messages each)
#include "backoff.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

using namespace std::chrono_literals;
using mqtt_bridge::PublishPacer;
using mqtt_bridge::ReconnectPolicy;
using mqtt_bridge::SteadyClock;
using Failure = ReconnectPolicy::Failure;

namespace {

struct Figures {
    std::vector<int> reconnects;  // per 100 ms after the broker's return
    std::vector<long> published;  // per 100 ms
    double lastMs = 0;            // the last bridge's first reconnect
};

Figures run(int bridges, std::chrono::milliseconds down, std::size_t messages, bool jitter) {
    const auto gone = SteadyClock::time_point{} + 10000s;
    const auto back = gone + down;
    Figures figures;
    figures.reconnects.assign(30, 0);
    figures.published.assign(30, 0);
    for (int i = 0; i < bridges; ++i) {
        ReconnectPolicy policy = jitter ? ReconnectPolicy(ReconnectPolicy::Settings{})
                                        : ReconnectPolicy(ReconnectPolicy::Settings{}, [] { return 1.0; });
        policy.connected(gone - 3600s);
        auto now = gone + policy.failed(Failure::Lost, gone).wait;
        while (now < back)
            now += std::max<std::chrono::milliseconds>(policy.failed(Failure::Unreachable, now).wait, 1ms);
        const auto after = now - back;
        figures.lastMs = std::max(figures.lastMs, std::chrono::duration<double, std::milli>(after).count());
        const auto slot = static_cast<std::size_t>(after / 100ms);
        if (slot < figures.reconnects.size())
            ++figures.reconnects[slot];
        PublishPacer pacer;
        pacer.start(messages, now);
        // Published as soon as the pacer lets them (without jitter: the old at-once).
        for (auto at = now; pacer.waiting();) {
            const std::size_t going = jitter ? pacer.take(at) : messages;
            const auto where = static_cast<std::size_t>((at - back) / 100ms);
            if (where < figures.published.size())
                figures.published[where] += static_cast<long>(going);
            if (!jitter)
                break;
            if (const auto next = pacer.nextAt())
                at = *next;
        }
    }
    return figures;
}

void print(const char* title, const Figures& figures) {
    std::printf("%s\n  after return  reconnects  messages\n", title);
    std::size_t last = 0;
    for (std::size_t i = 0; i < figures.reconnects.size(); ++i)
        if (figures.reconnects[i] || figures.published[i])
            last = i;
    for (std::size_t i = 0; i <= last; ++i)
        std::printf("  %4zu-%4zu ms  %10d  %8ld\n", i * 100, i * 100 + 100, figures.reconnects[i],
                    figures.published[i]);
    const int busiest = *std::max_element(figures.reconnects.begin(), figures.reconnects.end());
    std::printf("  busiest 100 ms: %d reconnects; last first reconnect %.0f ms after the return\n\n", busiest,
                figures.lastMs);
}

} // namespace

int main(int argc, char** argv) {
    const int bridges = argc > 1 ? std::atoi(argv[1]) : 300;
    const auto down = std::chrono::milliseconds(argc > 2 ? std::atol(argv[2]) : 7300);
    const auto messages = static_cast<std::size_t>(argc > 3 ? std::atol(argv[3]) : 77);
    if (bridges <= 0 || down.count() < 0) {
        std::fprintf(stderr, "usage: tolvane_reconnect_bench [BRIDGES] [DOWN_MS] [MESSAGES]\n");
        return 2;
    }
    std::printf("%d bridges, broker away %lld ms, %zu messages each after a connection\n\n", bridges,
                static_cast<long long>(down.count()), messages);
    print("with jitter and paced publishing:", run(bridges, down, messages, true));
    print("without jitter, all at once:", run(bridges, down, messages, false));
    return 0;
}
