// Soak run of tolvane-mqtt: a broker of its own on loopback, 16 simulated boards
// (four tolvane-board processes on TCP, four boards each) and the bridge; many
// commands through the broker, a few always under way. Prints the bridge's
// resident memory at 10 k, 100 k and the last command, the commands lost (not
// answered, or a relay not as last commanded), and whether every availability
// is "offline" after a SIGTERM.
//
//   tolvane_mqtt_soak [COMMANDS]      (default 1000000)
//
// Exit status 0 when nothing was lost and every availability is offline, 2
// when not, 1 when the set-up failed. $TOLVANE_BOARD and $TOLVANE_MQTT name
// the programs.
#include "board_runner.h"
#include "mqtt_fixture.h"

#include <mosquitto.h>

#include <atomic>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using mqtt_support::Broker;
using posix_support::BoardRunner;

namespace {

// Reads the kernel's own figure for another process, so nothing in the bridge has to report it.
// strtol skips the padding after "VmRSS:" and stops before " kB". A process that has ended and
// been reaped has no status file, which gives -1.
long residentKiB(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmRSS:", 0) == 0)
            return std::strtol(line.c_str() + 6, nullptr, 10);
    return -1;
}

// A client that counts the relay answers and keeps the last payload per topic,
// without keeping every message (a million of them would weigh on this side).
class Counter {
public:
    Counter(std::uint16_t port, const std::string& clientId) {
        // The callbacks are captureless lambdas, as the C interface needs, and get the object back
        // through this user pointer. The Counter must therefore stay at its address while the
        // client lives.
        client_ = mosquitto_new(clientId.c_str(), true, this);
        mosquitto_username_pw_set(client_, Broker::kWatcher, Broker::kWatcherPassword);
        mosquitto_int_option(client_, MOSQ_OPT_TCP_NODELAY, 1);
        mosquitto_connect_callback_set(client_, [](mosquitto* client, void*, int rc) {
            if (rc == 0) {
                // A "+" stands for exactly one topic level, so the ".../relay/N/set" commands
                // published here do not come back and count as answers. For the same reason the
                // bridge's own availability, one level deeper, needs a third subscription.
                mosquitto_subscribe(client, nullptr, "tolvane/+/relay/+", 0);
                mosquitto_subscribe(client, nullptr, "tolvane/+/availability", 1);
                mosquitto_subscribe(client, nullptr, "tolvane/bridge/+/availability", 1);
            }
        });
        mosquitto_subscribe_callback_set(client_, [](mosquitto*, void* self, int, int, const int*) {
            ++static_cast<Counter*>(self)->subscribed_;
        });
        mosquitto_message_callback_set(
            client_, [](mosquitto*, void* self, const mosquitto_message* m) {
                auto* counter = static_cast<Counter*>(self);
                const std::string topic = m->topic;
                const std::string payload(static_cast<const char*>(m->payload),
                                          static_cast<std::size_t>(m->payloadlen));
                // The network thread writes here while the main thread reads. The payload is
                // stored before the answer is counted, so whoever sees the new count also finds
                // that payload, or a later one, in last().
                std::lock_guard lock(counter->mutex_);
                counter->last_[topic] = payload;
                // Retained copies, which the broker sends on subscribing, tell an old state and
                // answer no command.
                if (topic.find("/relay/") != std::string::npos && !m->retain)
                    ++counter->answers_;
            });
        mosquitto_connect_async(client_, "127.0.0.1", port, 30);
        // The callbacks are all set by now. The connection is made and served on the thread
        // started here, so the constructor returns before anything is connected; ready() tells
        // when it is.
        mosquitto_loop_start(client_);
    }
    ~Counter() {
        mosquitto_disconnect(client_);
        // The network thread must have ended before the client and the members its callbacks use
        // go away.
        mosquitto_loop_stop(client_, true);
        mosquitto_destroy(client_);
    }
    // One acknowledgement for each of the three subscriptions made on connecting.
    bool ready() const { return subscribed_ >= 3; }
    void publish(const std::string& topic, const std::string& payload) {
        // Not retained, so the broker does not replay an old command to a bridge that subscribes
        // later.
        mosquitto_publish(client_, nullptr, topic.c_str(), static_cast<int>(payload.size()),
                          payload.data(), 1, false);
    }
    long answers() const { return answers_; }
    // A topic not heard of yet gives an empty text, which equals neither "ON" nor "online".
    std::string last(const std::string& topic) const {
        std::lock_guard lock(mutex_);
        const auto found = last_.find(topic);
        return found == last_.end() ? std::string() : found->second;
    }
    // Returns a copy, so the caller can walk through it while messages go on arriving.
    std::map<std::string, std::string> all() const {
        std::lock_guard lock(mutex_);
        return last_;
    }

private:
    mosquitto* client_;
    std::atomic<int> subscribed_{0};
    std::atomic<long> answers_{0};
    mutable std::mutex mutex_;
    std::map<std::string, std::string> last_;
};

} // namespace

int main(int argc, char** argv) {
    // At least 1000 commands, also when the argument is no number (atol gives 0). With 64 relays,
    // each is then switched 15 times or more.
    const long total = argc > 1 ? std::max(1000L, std::atol(argv[1])) : 1'000'000L;
    constexpr long kUnderWay = 32; // commands sent and not yet answered, at most
    mosquitto_lib_init();
    // Locals go in reverse order at every return: the bridge first, then the counter and the
    // boards, and the broker last.
    Broker broker;
    if (!broker.start()) {
        std::fprintf(stderr, "broker: %s\n", broker.failure().c_str());
        return 1;
    }
    mqtt_support::TempDir dir;
    std::vector<std::unique_ptr<BoardRunner>> processes;
    std::vector<std::string> boards;
    std::string config = mqtt_support::brokerTable(broker, dir) + "\n";
    for (int link = 0; link < 4; ++link) {
        // Port 0 lets the system pick a free port for each process; tcpPort() tells which one goes
        // into the configuration.
        processes.push_back(std::make_unique<BoardRunner>(
            std::vector<std::string>{"--tcp", "127.0.0.1:0", "--boards", "1,2,3,4", "--quiet"}));
        if (!processes.back()->ready()) {
            std::fprintf(stderr, "board: %s\n", processes.back()->failure().c_str());
            return 1;
        }
        for (int id = 1; id <= 4; ++id) {
            // Built by appending: GCC 12 warns falsely about "l" + std::string.
            std::string name = "l";
            // The IDs 1 to 4 repeat on every link, so the link number makes the name, and with it
            // the topics, unique: "l2-b3" is ID 3 on the third process.
            name += std::to_string(link);
            name += "-b";
            name += std::to_string(id);
            boards.push_back(name);
            config +=
                "[[board]]\nname = \"" + boards.back() + "\"\nid = " + std::to_string(id) +
                "\nhost = \"127.0.0.1\"\nport = " + std::to_string(processes.back()->tcpPort()) +
                "\npoll_ms = 500\n";
        }
    }
    Counter counter(broker.port(), "soak-counter");
    // Subscribed before the bridge starts, so that none of its messages go by unseen.
    if (!mqtt_support::waitUntil([&] { return counter.ready(); })) {
        std::fprintf(stderr, "counter: no subscription\n");
        return 1;
    }
    mqtt_support::BridgeRunner bridge(config);
    for (const std::string& board : boards)
        if (!mqtt_support::waitUntil(
                [&] { return counter.last("tolvane/" + board + "/availability") == "online"; },
                30s)) {
            std::fprintf(stderr, "%s not online:\n%s\n", board.c_str(), bridge.log().c_str());
            return 1;
        }

    std::printf("soak: %ld commands to %zu boards, bridge pid %d, resident at start %ld KiB\n",
                total, boards.size(), static_cast<int>(bridge.pid()), residentKiB(bridge.pid()));
    std::fflush(stdout);
    // The state last commanded, at index board * 4 + relay. All start as off, so the first command
    // to each relay is "ON".
    std::vector<int> relays(boards.size() * 4, 0);
    // Relay messages that came before the first command are no answers to it and are taken off
    // every later count.
    const long base = counter.answers();
    const auto start = Clock::now();
    long stalled = 0;
    for (long sent = 0; sent < total; ++sent) {
        auto lastProgress = Clock::now();
        long answered = counter.answers() - base;
        // With 40 sent and 8 answered, 32 are under way and the loop waits; a ninth answer lets
        // the next command go. Any new answer restarts the five seconds.
        while (sent - answered >= kUnderWay) {
            std::this_thread::sleep_for(100us);
            const long now = counter.answers() - base;
            if (now != answered) {
                answered = now;
                lastProgress = Clock::now();
            } else if (Clock::now() - lastProgress > 5s) {
                ++stalled; // an answer did not come: go on, it is counted as lost at the end
                break;
            }
        }
        // Goes through the boards first and then the relays: command 21 is board 5, relay 1 (21 %
        // 16, 21 / 16 % 4). The same relay comes round 64 commands later, at 85, twice the number
        // under way, so its earlier answer has normally arrived.
        const std::size_t board = static_cast<std::size_t>(sent) % boards.size();
        const int relay = static_cast<int>((sent / static_cast<long>(boards.size())) % 4);
        int& state = relays[board * 4 + static_cast<std::size_t>(relay)];
        // Every command changes its relay, so a command that had no effect leaves a state that
        // differs from the one noted here.
        state = !state;
        counter.publish("tolvane/" + boards[board] + "/relay/" + std::to_string(relay) + "/set",
                        state ? "ON" : "OFF");
        const long done = sent + 1;
        // A run of a million prints eleven lines: at 10,000 and at each 100,000, the last of which
        // is also the end.
        if (done == 10'000 || done == 100'000 || done == total || done % 100'000 == 0) {
            std::printf("after %7ld commands: bridge resident %ld KiB (%.0f s)\n", done,
                        residentKiB(bridge.pid()),
                        std::chrono::duration<double>(Clock::now() - start).count());
            std::fflush(stdout);
        }
    }
    // The last commands may still be under way. A time-out needs no handling here, as the counts
    // below show what is absent.
    mqtt_support::waitUntil([&] { return counter.answers() - base >= total; }, 30s);
    const long answered = counter.answers() - base;
    int wrong = 0;
    // Counting alone would not notice a wrong answer, so the last payload of each relay is
    // compared too. A relay never heard from counts as wrong.
    for (std::size_t b = 0; b < boards.size(); ++b)
        for (int relay = 0; relay < 4; ++relay)
            if (counter.last("tolvane/" + boards[b] + "/relay/" + std::to_string(relay)) !=
                (relays[b * 4 + static_cast<std::size_t>(relay)] ? "ON" : "OFF"))
                ++wrong;
    std::printf("answered %ld of %ld commands (%ld lost), %d of %zu relays not as last commanded, "
                "%ld waits for a late answer\n",
                answered, total, std::max(0L, total - answered), wrong, relays.size(), stalled);

    const int status = bridge.stop(SIGTERM);
    // What the broker keeps, as a client arriving now sees it.
    Counter after(broker.port(), "soak-after");
    mqtt_support::waitUntil([&] { return after.ready(); });
    // One for each board and one for the bridge itself: 17.
    std::size_t expected = boards.size() + 1;
    mqtt_support::waitUntil(
        [&] {
            // An acknowledged subscription does not mean that the retained messages are in, so
            // they are counted until enough have come. Relay topics can be among them and are
            // passed over.
            std::size_t seen = 0;
            for (const auto& [topic, payload] : after.all())
                seen += topic.ends_with("/availability");
            return seen >= expected;
        },
        5s);
    std::size_t offline = 0, availabilities = 0;
    for (const auto& [topic, payload] : after.all()) {
        if (!topic.ends_with("/availability"))
            continue;
        ++availabilities;
        offline += payload == "offline";
        if (payload != "offline")
            std::printf("  still %s: %s\n", payload.c_str(), topic.c_str());
    }
    std::printf(
        "after SIGTERM (exit status %d): %zu of %zu availabilities offline (%zu expected)\n",
        status, offline, availabilities, expected);
    // Both counts must match: a missing availability fails the run, and so does one too many, even
    // if it says "offline".
    const bool good =
        answered >= total && wrong == 0 && offline == expected && availabilities == expected;
    std::printf("%s\n", good ? "soak: OK" : "soak: FAILED");
    return good ? 0 : 2;
}
