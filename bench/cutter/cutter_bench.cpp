// How long the frame cutter takes over 1 MiB of false starts (68 FF ...) followed by a
// valid reply, fed in 4 KiB chunks as a TCP peer would deliver them. Prints the median
// of the runs in milliseconds of wall time, then of this thread's CPU time (on a busy
// machine the first includes waiting for a core), and fails when the reply is not found.
//
//   tolvane_cutter_bench [RUNS]   (default 31)
#include "frame.h"
#include "frame_cutter.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <vector>

namespace {

double cpuMs() {
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) * 1e3 + static_cast<double>(now.tv_nsec) / 1e6;
}

struct Counter final : relay::CutSink {
    int frames = 0;
    void cut(const relay::Cut& found) override { frames += found.kind == relay::Cut::Kind::Frame; }
};

} // namespace

int main(int argc, char** argv) {
    const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 31;
    std::vector<std::uint8_t> stream;
    stream.reserve((1u << 20) + 16);
    while (stream.size() < (1u << 20)) {
        stream.push_back(relay::kFrameStart);
        stream.push_back(0xFF);
    }
    const std::vector<std::uint8_t> reply =
        relay::buildReply(1, relay::status::Ok, std::vector<std::uint8_t>{0xFE, 0xF0});
    stream.insert(stream.end(), reply.begin(), reply.end());

    const auto rules =
        relay::CutRules::forRequest(relay::buildRequest(1, relay::cmd::ReadState, 0));
    std::vector<double> times;
    std::vector<double> cpuTimes;
    for (int run = 0; run < runs; ++run) {
        relay::FrameCutter cutter(rules);
        Counter counter;
        const auto now = std::chrono::steady_clock::now();
        const double cpuStarted = cpuMs();
        const auto started = std::chrono::steady_clock::now();
        for (std::size_t at = 0; at < stream.size(); at += 4096)
            cutter.feed({stream.data() + at, std::min<std::size_t>(4096, stream.size() - at)}, now,
                        counter);
        const auto took = std::chrono::steady_clock::now() - started;
        cpuTimes.push_back(cpuMs() - cpuStarted);
        if (counter.frames != 1) {
            std::fprintf(stderr, "the reply was not found (%d frames)\n", counter.frames);
            return 1;
        }
        times.push_back(std::chrono::duration<double, std::milli>(took).count());
    }
    std::sort(times.begin(), times.end());
    std::sort(cpuTimes.begin(), cpuTimes.end());
    std::printf("%.2f %.2f\n", times[times.size() / 2], cpuTimes[cpuTimes.size() / 2]);
    return 0;
}
