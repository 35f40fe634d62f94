// Measures tolvane-mqtt with 16 simulated boards on 4 links (three
// pseudo-terminals at 9600 baud, one TCP converter, four boards each) and a
// local broker, and prints the figures as a Markdown table.
//
//   tolvane_mqtt_bench [ROUNDS]     (default 200 set->state rounds per link kind)
//
// Exit status 0, 2 when a command was lost or a relay differs, 1 when the set-up
// failed. $TOLVANE_BOARD and $TOLVANE_MQTT name the programs.
//
// set->state   a relay command published to the broker, until the bridge's
//              retained relay state with the new value comes back; one at a time.
// input        the board's inputs changed on its standard input, until the
//              bridge publishes the change (poll interval 500 ms).
// burst        1000 commands over the 16 boards published at once, until every
//              one is answered; then every relay is compared with what the
//              commands asked (the bridge's polls publish any difference).
// idle CPU     the bridge's user + system time over 10 s with all 16 boards
//              polled, as a share of one core.
// silent       two bridges at once, each with a live board on a TCP converter of
//              its own; one has 4 configured IDs beside it that never answer
//              (default retry settings, reply timeout 300 ms). set->state to the
//              two in turn: right after the start, when the dead boards are
//              tried every few seconds, and once their retries have grown to the
//              longest interval (after 100 s).
#include "board_runner.h"
#include "mqtt_fixture.h"

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using mqtt_support::Broker;
using mqtt_support::Watcher;
using posix_support::BoardRunner;

namespace {

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

double percentile(std::vector<double> values, double p) {
    if (values.empty())
        return -1;
    std::sort(values.begin(), values.end());
    const std::size_t index = std::min(values.size() - 1, static_cast<std::size_t>(p * values.size()));
    return values[index];
}

// utime + stime of the process, in seconds.
double cpuSeconds(pid_t pid) {
    std::ifstream file("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    const auto close = text.rfind(')');
    if (close == std::string::npos)
        return -1;
    std::istringstream fields(text.substr(close + 2));
    std::string field;
    unsigned long long utime = 0, stime = 0;
    for (int i = 3; i <= 15 && fields >> field; ++i) {
        if (i == 14)
            utime = std::stoull(field);
        if (i == 15)
            stime = std::stoull(field);
    }
    return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// When the first message on `topic` with `payload` came at or after `since`
// (the watcher's own time stamp, not the 10 ms poll of waitUntil).
Clock::time_point arrival(const Watcher& watcher, const std::string& topic, const std::string& payload,
                          Clock::time_point since) {
    for (const auto& message : watcher.messages())
        if (message.when >= since && message.topic == topic && message.payload == payload)
            return message.when;
    return Clock::now();
}

struct BoardRef {
    std::string name;
    bool tcp;
    BoardRunner* process;
    bool first; // the one the process's standard input speaks to
};

} // namespace

int main(int argc, char** argv) {
    const int rounds = argc > 1 ? std::max(10, std::atoi(argv[1])) : 200;
    Broker broker;
    if (!broker.start()) {
        std::fprintf(stderr, "broker: %s\n", broker.failure().c_str());
        return 1;
    }
    mqtt_support::TempDir dir;
    std::vector<std::unique_ptr<BoardRunner>> processes;
    std::vector<BoardRef> boards;
    std::string config = "retry_ms = 3000\n" + mqtt_support::brokerTable(broker, dir) + "\n";
    for (int link = 0; link < 4; ++link) {
        const bool tcp = link == 3;
        std::vector<std::string> arguments{"--boards", "1,2,3,4"};
        if (tcp) {
            arguments.insert(arguments.end(), {"--tcp", "127.0.0.1:0"});
        } else {
            arguments.insert(arguments.end(), {"--pty", dir.file("line" + std::to_string(link)), "--baud", "1"});
        }
        processes.push_back(std::make_unique<BoardRunner>(arguments));
        BoardRunner& process = *processes.back();
        if (!process.ready()) {
            std::fprintf(stderr, "board: %s\n", process.failure().c_str());
            return 1;
        }
        for (int id = 1; id <= 4; ++id) {
            const std::string name = (tcp ? "tcp" : "line" + std::to_string(link)) + "-b" + std::to_string(id);
            boards.push_back({name, tcp, &process, id == 1});
            config += "[[board]]\nname = \"" + name + "\"\nid = " + std::to_string(id) + "\n";
            if (tcp)
                config += "host = \"127.0.0.1\"\nport = " + std::to_string(process.tcpPort()) + "\n";
            else
                config += "serial = \"" + dir.file("line" + std::to_string(link)) + "\"\nbaud = 9600\n";
            config += "poll_ms = 500\n";
        }
    }
    Watcher watcher(broker.port(), Broker::kWatcher, Broker::kWatcherPassword, "bench-watcher");
    if (!watcher.waitConnected()) {
        std::fprintf(stderr, "watcher: no connection\n");
        return 1;
    }
    // The state topics only, as a hub subscribes: with tolvane/# the broker would
    // also echo every command back to this client, and its Nagle wait for that
    // echo's acknowledgement (40 ms of delayed ack) would be measured as well.
    watcher.subscribe("tolvane/+/relay/+");
    watcher.subscribe("tolvane/+/input/+");
    watcher.subscribe("tolvane/+/availability");
    mqtt_support::BridgeRunner bridge(config);
    for (const BoardRef& board : boards) {
        if (!watcher.waitFor("tolvane/" + board.name + "/availability", "online", 30s)) {
            std::fprintf(stderr, "%s not online; bridge log:\n%s\n", board.name.c_str(), bridge.log().c_str());
            return 1;
        }
    }
    std::this_thread::sleep_for(1s);

    // set -> retained state, one command at a time, boards and relays in turn.
    std::vector<double> tcpLatency, serialLatency;
    std::vector<int> relayState(boards.size() * 4, 0);
    for (int round = 0; round < rounds; ++round) {
        for (bool tcp : {true, false}) {
            std::vector<std::size_t> kind;
            for (std::size_t b = 0; b < boards.size(); ++b)
                if (boards[b].tcp == tcp)
                    kind.push_back(b);
            const std::size_t b = kind[static_cast<std::size_t>(round) % kind.size()];
            const int relay = (round / static_cast<int>(kind.size())) % 4;
            int& state = relayState[b * 4 + static_cast<std::size_t>(relay)];
            state = !state;
            const std::string topic = "tolvane/" + boards[b].name + "/relay/" + std::to_string(relay);
            const std::string want = state ? "ON" : "OFF";
            const auto start = Clock::now();
            // QoS 0, as hubs and mosquitto_pub send commands by default.
            watcher.publish(topic + "/set", want, false, 0);
            if (!mqtt_support::waitUntil([&] { return watcher.last(topic) == want; }, 5s)) {
                std::fprintf(stderr, "no answer on %s\n", topic.c_str());
                return 1;
            }
            (tcp ? tcpLatency : serialLatency).push_back(ms(arrival(watcher, topic, want, start) - start));
        }
        // Commands spread over time, so that they meet the polls at every phase.
        std::this_thread::sleep_for(std::chrono::milliseconds(7 + round % 23));
    }

    // Input changes seen by the board, to the bridge's publication.
    std::vector<double> inputTcp, inputSerial;
    for (int round = 0; round < 20; ++round) {
        for (const BoardRef& board : boards) {
            if (!board.first)
                continue;
            const std::string mask = round % 2 == 0 ? "0001" : "0000";
            const std::string topic = "tolvane/" + board.name + "/input/0";
            const std::string want = round % 2 == 0 ? "ON" : "OFF";
            const auto start = Clock::now();
            board.process->command("inputs " + mask);
            if (!mqtt_support::waitUntil([&] { return watcher.last(topic) == want; }, 5s)) {
                std::fprintf(stderr, "input not published on %s\n", topic.c_str());
                return 1;
            }
            (board.tcp ? inputTcp : inputSerial).push_back(ms(arrival(watcher, topic, want, start) - start));
            std::this_thread::sleep_for(std::chrono::milliseconds(37 * (round % 7)));
        }
    }

    // 1000 commands at once over the 16 boards.
    auto countRelayMessages = [&] {
        int n = 0;
        for (const auto& message : watcher.messages())
            if (message.topic.find("/relay/") != std::string::npos &&
                message.topic.find("/set") == std::string::npos)
                ++n;
        return n;
    };
    const int before = countRelayMessages();
    const auto burstStart = Clock::now();
    for (int i = 0; i < 1000; ++i) {
        const std::size_t b = static_cast<std::size_t>(i) % boards.size();
        const int relay = (i / static_cast<int>(boards.size())) % 4;
        int& state = relayState[b * 4 + static_cast<std::size_t>(relay)];
        state = !state;
        watcher.publish("tolvane/" + boards[b].name + "/relay/" + std::to_string(relay) + "/set",
                        state ? "ON" : "OFF");
    }
    const bool allAnswered =
        mqtt_support::waitUntil([&] { return countRelayMessages() - before >= 1000; }, 60s);
    const double burstMs = ms(Clock::now() - burstStart);
    const int answered = countRelayMessages() - before;
    std::this_thread::sleep_for(1500ms); // polls publish any relay that differs
    int wrong = 0;
    for (std::size_t b = 0; b < boards.size(); ++b)
        for (int relay = 0; relay < 4; ++relay) {
            const std::string want = relayState[b * 4 + static_cast<std::size_t>(relay)] ? "ON" : "OFF";
            if (watcher.last("tolvane/" + boards[b].name + "/relay/" + std::to_string(relay)) != want)
                ++wrong;
        }
    // The boards themselves (those their processes' standard input reaches).
    int wrongOnBoard = 0;
    for (std::size_t b = 0; b < boards.size(); ++b) {
        if (!boards[b].first)
            continue;
        int mask = 0;
        for (int relay = 0; relay < 4; ++relay)
            mask |= relayState[b * 4 + static_cast<std::size_t>(relay)] << relay;
        char expected[16];
        std::snprintf(expected, sizeof expected, "relays=0x%X ", mask);
        if (boards[b].process->command("state").find(expected) == std::string::npos)
            ++wrongOnBoard;
    }

    // CPU at rest: 16 boards polled every 500 ms.
    const double cpuStart = cpuSeconds(bridge.pid());
    const auto idleStart = Clock::now();
    std::this_thread::sleep_for(10s);
    const double idleCpu = (cpuSeconds(bridge.pid()) - cpuStart) / (ms(Clock::now() - idleStart) / 1000.0);

    // A live board alone on its line, and another with 4 silent IDs beside it:
    // two bridges at once, commands to the two in turn, so that both see the
    // same load of the machine.
    BoardRunner busAlone({"--tcp", "127.0.0.1:0", "--boards", "1", "--quiet"});
    BoardRunner busShared({"--tcp", "127.0.0.1:0", "--boards", "1", "--quiet"});
    if (!busAlone.ready() || !busShared.ready()) {
        std::fprintf(stderr, "board: %s%s\n", busAlone.failure().c_str(), busShared.failure().c_str());
        return 1;
    }
    const auto boardTable = [](const std::string& name, int id, std::uint16_t port) {
        return "[[board]]\nname = \"" + name + "\"\nid = " + std::to_string(id) +
               "\nhost = \"127.0.0.1\"\nport = " + std::to_string(port) + "\npoll_ms = 500\n";
    };
    const auto bridgeConfig = [&](const std::string& base) {
        std::string table = mqtt_support::brokerTable(broker, dir);
        table.replace(table.find("bridge-under-test"), 17, "bench-" + base);
        return "base_topic = \"" + base + "\"\n" + table;
    };
    std::string aloneConfig = bridgeConfig("alone") + boardTable("live", 1, busAlone.tcpPort());
    std::string sharedConfig = bridgeConfig("shared") + boardTable("live", 1, busShared.tcpPort());
    for (int id = 2; id <= 5; ++id)
        sharedConfig += boardTable("dead" + std::to_string(id), id, busShared.tcpPort());
    bridge.stop(SIGTERM);
    watcher.subscribe("alone/+/relay/+");
    watcher.subscribe("alone/+/availability");
    watcher.subscribe("shared/+/relay/+");
    watcher.subscribe("shared/+/availability");
    mqtt_support::BridgeRunner aloneBridge(aloneConfig);
    mqtt_support::BridgeRunner sharedBridge(sharedConfig);
    if (!watcher.waitFor("alone/live/availability", "online", 30s) ||
        !watcher.waitFor("shared/live/availability", "online", 30s)) {
        std::fprintf(stderr, "live boards not online\n%s\n%s\n", aloneBridge.log().c_str(),
                     sharedBridge.log().c_str());
        return 1;
    }
    int liveState = 0;
    // One round: a command to each live board, one after the other.
    const auto liveRounds = [&](int count, std::vector<double>& alone, std::vector<double>& shared) {
        for (int round = 0; round < count; ++round) {
            liveState = !liveState;
            const std::string want = liveState ? "ON" : "OFF";
            for (const char* base : {"alone", "shared"}) {
                const std::string topic = std::string(base) + "/live/relay/1";
                const auto start = Clock::now();
                watcher.publish(topic + "/set", want, false, 0);
                if (!mqtt_support::waitUntil([&] { return watcher.last(topic) == want; }, 5s))
                    return false;
                (base[0] == 'a' ? alone : shared).push_back(ms(arrival(watcher, topic, want, start) - start));
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(7 + round % 23));
        }
        return true;
    };
    std::vector<double> aloneEarly, besideEarly, aloneSettled, besideSettled;
    if (!liveRounds(rounds, aloneEarly, besideEarly)) {
        std::fprintf(stderr, "live boards: no answer\n%s\n", sharedBridge.log().c_str());
        return 1;
    }
    // The dead boards' retries grow: 3, 6, 12, 24, 48, then 60 s.
    std::this_thread::sleep_for(100s);
    if (!liveRounds(rounds, aloneSettled, besideSettled)) {
        std::fprintf(stderr, "live boards: no answer\n%s\n", sharedBridge.log().c_str());
        return 1;
    }

    std::printf("| figure | measured | target |\n|---|---|---|\n");
    std::printf("| set -> retained state, TCP (median / p95 of %zu) | %.1f / %.1f ms | median <= 30 ms |\n",
                tcpLatency.size(), percentile(tcpLatency, 0.5), percentile(tcpLatency, 0.95));
    std::printf("| set -> retained state, pty at 9600 (median / p95 of %zu) | %.1f / %.1f ms | median <= 60 ms |\n",
                serialLatency.size(), percentile(serialLatency, 0.5), percentile(serialLatency, 0.95));
    std::printf("| input change -> published, TCP (median / max of %zu) | %.0f / %.0f ms | <= 500 + 30 ms |\n",
                inputTcp.size(), percentile(inputTcp, 0.5), percentile(inputTcp, 1.0));
    std::printf("| input change -> published, pty (median / max of %zu) | %.0f / %.0f ms | <= 500 + 30 ms |\n",
                inputSerial.size(), percentile(inputSerial, 0.5), percentile(inputSerial, 1.0));
    std::printf("| 1000 commands over 16 boards | %d answered in %.0f ms; %d of 64 relays wrong on the broker, %d of 4 boards checked wrong | all applied and reported |\n",
                answered, burstMs, wrong, wrongOnBoard);
    std::printf("| bridge CPU at rest (16 boards, 500 ms polls) | %.2f %% of a core | < 1 %% |\n", idleCpu * 100.0);
    std::printf("| live board alone on a TCP line, set -> state, first seconds (median / p95 of %zu) | %.1f / %.1f ms | median <= 5 ms |\n",
                aloneEarly.size(), percentile(aloneEarly, 0.5), percentile(aloneEarly, 0.95));
    std::printf("| the same beside 4 silent IDs, first seconds (median / p95 / max) | %.1f / %.1f / %.0f ms | max <= one reply timeout (300 ms) more |\n",
                percentile(besideEarly, 0.5), percentile(besideEarly, 0.95), percentile(besideEarly, 1.0));
    std::printf("| live board alone, after 100 s (median / p95) | %.1f / %.1f ms | |\n",
                percentile(aloneSettled, 0.5), percentile(aloneSettled, 0.95));
    std::printf("| the same beside 4 silent IDs, retries grown (median / p95 / max) | %.1f / %.1f / %.0f ms | p95 <= 2 x p95 alone |\n",
                percentile(besideSettled, 0.5), percentile(besideSettled, 0.95), percentile(besideSettled, 1.0));
    return allAnswered && wrong == 0 && wrongOnBoard == 0 ? 0 : 2;
}
