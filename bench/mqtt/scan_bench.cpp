// The bridge's whole-line scan (IDs 1-254 at 9600 baud) with and without a board
// that answers 150 ms late, as the bridge's log tells its time: a slow board must
// cost the scan little (target: at most 1.5 times the time without it).
//
//   tolvane_scan_bench [ROUNDS]     (default 3; each round scans both lines at once)
//
// Line "plain": boards 3 and 200. Line "slow": the same and board 20, 150 ms late.
// Exit status 0 (also on a missed target: figures only), 1 when the set-up failed
// or a board was not found. $TOLVANE_BOARD and $TOLVANE_MQTT name the programs.
#include "board_runner.h"
#include "mqtt_fixture.h"

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <vector>

using namespace std::chrono_literals;
using mqtt_support::Broker;
using posix_support::BoardRunner;

namespace {

// "line slow: scan done in 12.3 s, ..." -> 12.3 for each line.
std::map<std::string, double> scanTimes(const std::string& log) {
    std::map<std::string, double> times;
    const std::string done = ": scan done in ";
    for (auto at = log.find(done); at != std::string::npos; at = log.find(done, at + 1)) {
        const auto start = log.rfind("line ", at);
        if (start == std::string::npos)
            continue;
        times[log.substr(start + 5, at - start - 5)] = std::atof(log.c_str() + at + done.size());
    }
    return times;
}

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values.empty() ? -1 : values[values.size() / 2];
}

} // namespace

int main(int argc, char** argv) {
    const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 3;
    Broker broker;
    if (!broker.start()) {
        std::fprintf(stderr, "broker: %s\n", broker.failure().c_str());
        return 1;
    }
    mqtt_support::TempDir dir;
    BoardRunner plain({"--pty", dir.file("plain"), "--boards", "3,200"});
    BoardRunner slow({"--pty", dir.file("slow"), "--boards", "3,20,200", "--board-fault", "20=delay:150"});
    for (const BoardRunner* board : {&plain, &slow})
        if (!board->ready()) {
            std::fprintf(stderr, "board: %s\n", board->failure().c_str());
            return 1;
        }
    std::map<std::string, std::vector<double>> times;
    for (int round = 0; round < rounds; ++round) {
        const std::string state = dir.file("state" + std::to_string(round));
        std::string config = "state_directory = \"" + state + "\"\n" + mqtt_support::brokerTable(broker, dir);
        for (const char* line : {"plain", "slow"})
            config += "\n[[line]]\nname = \"" + std::string(line) + "\"\nserial = \"" + dir.file(line) +
                      "\"\nbaud = 9600\nscan = true\n";
        mqtt_support::BridgeRunner bridge(config, true);
        std::map<std::string, double> roundTimes;
        if (!mqtt_support::waitUntil(
                [&] {
                    roundTimes = scanTimes(bridge.log());
                    return roundTimes.size() == 2;
                },
                120s)) {
            std::fprintf(stderr, "the scans did not end; bridge log:\n%s\n", bridge.log().c_str());
            return 1;
        }
        const std::string log = bridge.log();
        if (log.find("3 new boards found") == std::string::npos) {
            std::fprintf(stderr, "the slow line's boards were not all found; bridge log:\n%s\n", log.c_str());
            return 1;
        }
        for (const auto& [line, seconds] : roundTimes)
            times[line].push_back(seconds);
        bridge.stop(SIGTERM);
    }
    const double without = median(times["plain"]);
    const double with = median(times["slow"]);
    std::printf("| scan of IDs 1-254 at 9600 baud (median of %d) | time |\n|---|---|\n", rounds);
    std::printf("| boards 3, 200 | %.1f s |\n", without);
    std::printf("| boards 3, 20 (150 ms late), 200 | %.1f s |\n", with);
    std::printf("| ratio (target at most 1.5) | %.2f%s |\n", with / without, with / without <= 1.5 ? "" : " (missed)");
    return 0;
}
