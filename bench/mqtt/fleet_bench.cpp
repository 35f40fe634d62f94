// A fleet of real bridges on one broker, and the broker killed and started again
// on the same port: how many bridges reconnect, and how many messages the broker
// passes on, per 100 ms after it is back.
//
//   tolvane_fleet_bench [BRIDGES] [DOWN_MS] [BOARDS]
//                       (default 100 bridges, broker away 3000 ms, 4 boards each)
//
// Each bridge is a tolvane-mqtt process with a tolvane-board process of its own
// behind TCP (BOARDS boards on its one line, polled every second); one mosquitto
// on a free loopback port. A client of the benchmark's subscribes to everything
// with QoS 0 (the broker drops none of those) and notes when each message came;
// a bridge counts as reconnected when its availability "online" comes, the first
// message it publishes on a connection. The broker is killed (SIGKILL), started
// again after DOWN_MS on the same port, and the figures are taken until every
// bridge is back and nothing more has come for a second, 30 s at most.
//
// Exit status 0, 2 when a bridge did not come back or its messages are not all
// there, 1 when the set-up failed. $TOLVANE_BOARD and $TOLVANE_MQTT name the
// programs.
#include "board_runner.h"
#include "mqtt_fixture.h"

#include <mosquitto.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using mqtt_support::BridgeRunner;
using mqtt_support::Broker;
using mqtt_support::TempDir;
using posix_support::BoardRunner;

namespace {

double ms(Clock::duration d) {
    return std::chrono::duration<double, std::milli>(d).count();
}

std::string bridgeId(int n) {
    char text[16];
    std::snprintf(text, sizeof text, "fleet-%03d", n);
    return text;
}

// Everything the broker passes on, with the time it came.
class Counter {
public:
    struct Arrival {
        Clock::time_point when;
        std::string topic;
        std::string payload;
    };

    explicit Counter(std::uint16_t port) {
        client_ = mosquitto_new("fleet-bench-counter", true, this);
        mosquitto_username_pw_set(client_, Broker::kWatcher, Broker::kWatcherPassword);
        mosquitto_connect_callback_set(client_, [](mosquitto* client, void*, int rc) {
            if (rc == 0)
                mosquitto_subscribe(client, nullptr, "#", 0);
        });
        mosquitto_message_callback_set(
            client_, [](mosquitto*, void* self, const mosquitto_message* message) {
                auto* counter = static_cast<Counter*>(self);
                Arrival arrival{Clock::now(), message->topic ? message->topic : "",
                                message->payload
                                    ? std::string(static_cast<const char*>(message->payload),
                                                  static_cast<std::size_t>(message->payloadlen))
                                    : std::string()};
                std::lock_guard lock(counter->mutex_);
                counter->arrivals_.push_back(std::move(arrival));
            });
        ok_ = mosquitto_connect(client_, "127.0.0.1", port, 30) == MOSQ_ERR_SUCCESS &&
              mosquitto_loop_start(client_) == MOSQ_ERR_SUCCESS;
    }
    ~Counter() {
        mosquitto_disconnect(client_);
        mosquitto_loop_stop(client_, false);
        mosquitto_destroy(client_);
    }
    bool ok() const { return ok_; }
    std::vector<Arrival> arrivals() const {
        std::lock_guard lock(mutex_);
        return arrivals_;
    }
    std::size_t size() const {
        std::lock_guard lock(mutex_);
        return arrivals_.size();
    }

private:
    mosquitto* client_ = nullptr;
    bool ok_ = false;
    mutable std::mutex mutex_;
    std::vector<Arrival> arrivals_;
};

// The last payload of every topic.
std::map<std::string, std::string> lastPayloads(const std::vector<Counter::Arrival>& arrivals) {
    std::map<std::string, std::string> last;
    for (const auto& arrival : arrivals)
        last[arrival.topic] = arrival.payload;
    return last;
}

// The bridges whose availability "online" came, each with the first time.
std::map<std::string, Clock::time_point>
onlineBridges(const std::vector<Counter::Arrival>& arrivals) {
    std::map<std::string, Clock::time_point> online;
    const std::string prefix = "tolvane/bridge/";
    const std::string suffix = "/availability";
    for (const auto& arrival : arrivals) {
        const std::string& topic = arrival.topic;
        if (arrival.payload != "online" || !topic.starts_with(prefix) || !topic.ends_with(suffix))
            continue;
        online.emplace(topic.substr(prefix.size(), topic.size() - prefix.size() - suffix.size()),
                       arrival.when);
    }
    return online;
}

// Waits until every bridge is online and nothing has come for `quiet`, or `limit`.
bool settle(const Counter& counter, int bridges, Clock::duration quiet, Clock::time_point limit) {
    std::size_t seen = 0;
    auto lastChange = Clock::now();
    while (Clock::now() < limit) {
        std::this_thread::sleep_for(50ms);
        const std::size_t now = counter.size();
        if (now != seen) {
            seen = now;
            lastChange = Clock::now();
            continue;
        }
        if (Clock::now() - lastChange >= quiet &&
            onlineBridges(counter.arrivals()).size() == static_cast<std::size_t>(bridges))
            return true;
    }
    return false;
}

} // namespace

int main(int argc, char** argv) {
    const int bridges = argc > 1 ? std::atoi(argv[1]) : 100;
    const auto down = std::chrono::milliseconds(argc > 2 ? std::atol(argv[2]) : 3000);
    const int boards = argc > 3 ? std::atoi(argv[3]) : 4;
    if (bridges < 1 || bridges > 300 || down.count() < 0 || down > 60s || boards < 1 ||
        boards > 16) {
        std::fprintf(
            stderr, "usage: tolvane_fleet_bench [BRIDGES 1-300] [DOWN_MS 0-60000] [BOARDS 1-16]\n");
        return 1;
    }
    std::signal(SIGPIPE, SIG_IGN);
    mosquitto_lib_init();
    int status = 0;
    {
        TempDir dir;
        const std::string passwordFile =
            dir.write("bridge.password", std::string(Broker::kPassword) + "\n");
        Broker broker;
        if (!broker.start()) {
            std::fprintf(stderr, "the broker did not start: %s\n", broker.failure().c_str());
            return 1;
        }
        auto counter = std::make_unique<Counter>(broker.port());
        if (!counter->ok()) {
            std::fprintf(stderr, "the benchmark's client could not connect\n");
            return 1;
        }

        std::string ids;
        for (int b = 1; b <= boards; ++b)
            ids += (b > 1 ? "," : "") + std::to_string(b);
        std::vector<std::unique_ptr<BoardRunner>> lines;
        for (int n = 0; n < bridges; ++n) {
            lines.push_back(std::make_unique<BoardRunner>(
                std::vector<std::string>{"--tcp", "127.0.0.1:0", "--boards", ids}));
            if (!lines.back()->ready()) {
                std::fprintf(stderr, "board %d did not start: %s\n", n,
                             lines.back()->failure().c_str());
                return 1;
            }
        }
        const auto started = Clock::now();
        std::vector<std::unique_ptr<BridgeRunner>> fleet;
        for (int n = 0; n < bridges; ++n) {
            const std::string stateDirectory = dir.file("state-" + std::to_string(n));
            std::string config =
                "state_directory = \"" + stateDirectory +
                "\"\n[broker]\nhost = \"127.0.0.1\"\nport = " + std::to_string(broker.port()) +
                "\nusername = \"" + Broker::kUser + "\"\npassword_file = \"" + passwordFile +
                "\"\nclient_id = \"" + bridgeId(n) + "\"\n";
            for (int b = 1; b <= boards; ++b)
                config += "[[board]]\nname = \"f" + std::to_string(n) + "-b" + std::to_string(b) +
                          "\"\nid = " + std::to_string(b) +
                          "\nhost = \"127.0.0.1\"\nport = " + std::to_string(lines[n]->tcpPort()) +
                          "\npoll_ms = 1000\n";
            fleet.push_back(std::make_unique<BridgeRunner>(config));
        }
        if (!settle(*counter, bridges, 1s, Clock::now() + 60s)) {
            std::fprintf(stderr, "the fleet did not come online (%zu of %d bridges)\n",
                         onlineBridges(counter->arrivals()).size(), bridges);
            for (auto& bridge : fleet)
                if (!bridge->running()) {
                    std::fprintf(stderr, "a bridge ended:\n%s\n", bridge->log().c_str());
                    break;
                }
            return 1;
        }
        const auto firstRound = counter->arrivals();
        Clock::time_point lastOnline = started;
        for (const auto& [id, when] : onlineBridges(firstRound))
            lastOnline = std::max(lastOnline, when);
        const auto picture = lastPayloads(firstRound);
        const std::size_t perBridge = picture.size() / static_cast<std::size_t>(bridges);
        std::printf("%d bridges with %d boards each, %d cores, load %.2f\n", bridges, boards,
                    static_cast<int>(std::thread::hardware_concurrency()), [] {
                        double load[1] = {0};
                        return getloadavg(load, 1) == 1 ? load[0] : -1.0;
                    }());
        std::printf("started together: all connected %.0f ms after the start, the last message "
                    "after %.0f ms; "
                    "%zu messages on %zu topics (%zu a bridge)\n",
                    ms(lastOnline - started), ms(firstRound.back().when - started),
                    firstRound.size(), picture.size(), perBridge);

        counter.reset();
        broker.kill();
        std::this_thread::sleep_for(down);
        if (!broker.start()) {
            std::fprintf(stderr, "the broker did not start again: %s\n", broker.failure().c_str());
            return 1;
        }
        const auto back = Clock::now();
        counter = std::make_unique<Counter>(broker.port());
        if (!counter->ok()) {
            std::fprintf(stderr, "the benchmark's client could not connect again\n");
            return 1;
        }
        const bool settled = settle(*counter, bridges, 1s, back + 30s);
        const auto arrivals = counter->arrivals();
        const auto online = onlineBridges(arrivals);

        std::vector<int> reconnects;
        std::vector<long> messages;
        const auto slot = [&](Clock::time_point when) {
            const auto index =
                static_cast<std::size_t>(std::max<Clock::duration>(when - back, 0s) / 100ms);
            if (reconnects.size() <= index) {
                reconnects.resize(index + 1, 0);
                messages.resize(index + 1, 0);
            }
            return index;
        };
        Clock::time_point lastReconnect = back, lastMessage = back;
        for (const auto& [id, when] : online) {
            ++reconnects[slot(when)];
            lastReconnect = std::max(lastReconnect, when);
        }
        for (const auto& arrival : arrivals) {
            ++messages[slot(arrival.when)];
            lastMessage = std::max(lastMessage, arrival.when);
        }
        std::printf("broker killed, away %lld ms, started again on the same port\n\n",
                    static_cast<long long>(down.count()));
        std::printf("  after return  reconnects  messages\n");
        for (std::size_t i = 0; i < reconnects.size(); ++i)
            std::printf("  %4zu-%4zu ms  %10d  %8ld\n", i * 100, i * 100 + 100, reconnects[i],
                        messages[i]);
        const int busiestReconnects =
            reconnects.empty() ? 0 : *std::max_element(reconnects.begin(), reconnects.end());
        const long busiestMessages =
            messages.empty() ? 0 : *std::max_element(messages.begin(), messages.end());
        std::printf("\n%zu of %d bridges back, the last %.0f ms after the return; busiest 100 ms: "
                    "%d reconnects, "
                    "%ld messages\n",
                    online.size(), bridges, ms(lastReconnect - back), busiestReconnects,
                    busiestMessages);
        // The broker kept nothing: every topic of before must come again, with its value.
        const auto again = lastPayloads(arrivals);
        std::size_t missing = 0;
        for (const auto& [topic, payload] : picture) {
            const auto found = again.find(topic);
            missing += found == again.end() || found->second != payload ? 1 : 0;
        }
        std::printf("%zu messages, the last %.0f ms after the return; %zu of %zu topics back with "
                    "their values\n",
                    arrivals.size(), ms(lastMessage - back), picture.size() - missing,
                    picture.size());
        if (!settled || online.size() != static_cast<std::size_t>(bridges) || missing > 0) {
            std::printf("NOT ALL BACK: a bridge did not reconnect or a topic did not come again\n");
            status = 2;
        }

        // A clean stop of every bridge at once, then of the boards.
        for (auto& bridge : fleet)
            ::kill(bridge->pid(), SIGTERM);
        fleet.clear();
        lines.clear();
        counter.reset();
    }
    mosquitto_lib_cleanup();
    return status;
}
