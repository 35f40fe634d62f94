// Pulses and names in tolvane-mqtt end to end: a broker of the test's own, a
// tolvane-board that logs every frame it gets (--log), and the bridge as its own
// process: PULSE on a set topic and Home Assistant's button, a pulse across the
// board going offline, a bridge killed mid-pulse, and the names in discovery.
#include "board_runner.h"
#include "json.h"
#include "mqtt_fixture.h"

#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <fstream>
#include <iterator>
#include <regex>
#include <string>
#include <thread>
#include <vector>

namespace {

using common::Json;
using mqtt_support::Broker;
using mqtt_support::BridgeRunner;
using mqtt_support::waitUntil;
using mqtt_support::Watcher;
using posix_support::BoardRunner;
using namespace std::chrono_literals;

constexpr const char* kEvents = "tolvane/bridge/bridge-under-test/event";

// One request the board got, from its log: the command code, the relays' mask
// (on and off) and when ("HH:MM:SS.uuuuuu" in seconds of the day).
struct Request {
    int code = 0;
    int mask = 0;
    double seconds = 0;
};

class MqttPulseE2E : public testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(mqtt_support::startWatched(broker_, watcher_), "");
        board_ = std::make_unique<BoardRunner>(
            std::vector<std::string>{"--tcp", "127.0.0.1:0", "--id", "5", "--log", dir_.file("board.log"),
                                     "--log-usec"},
            false);
        ASSERT_TRUE(board_->ready()) << board_->failure();
    }

    // "gate" at ID 5: relay 3 a momentary door opener (300 ms), relay 2 with a pulse of
    // 2 s beside its switch; the state in the test's directory.
    std::string config(const std::string& more = "") const {
        return "retry_ms = 300\nstate_directory = \"" + dir_.file("state") + "\"\n" + more + "\n" +
               mqtt_support::brokerTable(broker_, dir_) +
               "\n[[board]]\nname = \"gate\"\nid = 5\nhost = \"127.0.0.1\"\nport = " +
               std::to_string(board_->tcpPort()) +
               "\npoll_ms = 100\nrelays = [\"pump\", \"\", \"valve\", \"door\"]\n"
               "inputs = [\"float\", \"\", \"\", \"\"]\npulse_ms = [0, 0, 2000, 300]\nmomentary = [3]\n";
    }
    void startBridge() { bridge_ = std::make_unique<BridgeRunner>(config(), true); }
    bool waitOnline() { return watcher_->waitFor("tolvane/gate/availability", "online"); }
    std::string bridgeLog() { return bridge_ ? bridge_->log() : std::string(); }

    std::string boardLog() const {
        std::ifstream in(dir_.file("board.log"));
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
    // The requests the board got since the log was `from` long.
    std::vector<Request> requests(std::size_t from = 0) const {
        static const std::regex line(
            R"((\d\d):(\d\d):(\d\d\.\d+)[^\n]*tcp < 68 [0-9A-F]{2} ([0-9A-F]{2}) ([0-9A-F]{2}) ?([0-9A-F]{2})?)");
        const std::string text = boardLog().substr(std::min(from, boardLog().size()));
        std::vector<Request> found;
        for (auto it = std::sregex_iterator(text.begin(), text.end(), line); it != std::sregex_iterator(); ++it) {
            const auto& m = *it;
            Request request;
            request.seconds = std::stoi(m[1]) * 3600.0 + std::stoi(m[2]) * 60.0 + std::stod(m[3]);
            request.code = std::stoi(m[4], nullptr, 16);
            const bool switching = request.code == 0xA2 || request.code == 0xA3;
            request.mask = switching && m[6].matched ? std::stoi(m[6], nullptr, 16) : 0;
            found.push_back(request);
        }
        return found;
    }
    std::vector<Request> switches(std::size_t from = 0) const {
        std::vector<Request> found;
        for (const Request& request : requests(from))
            if (request.code == 0xA2 || request.code == 0xA3)
                found.push_back(request);
        return found;
    }
    std::string relays() {
        const std::string line = board_->command("state");
        const auto at = line.find(" relays=");
        return at == std::string::npos ? line : line.substr(at + 8, line.find(' ', at + 1) - at - 8);
    }
    bool waitRelays(const std::string& wanted) {
        return waitUntil([&] { return relays() == wanted; });
    }
    std::string boardAndBridge() { return "board log:\n" + boardLog() + "\nbridge log:\n" + bridgeLog(); }

    mqtt_support::TempDir dir_;
    Broker broker_;
    std::unique_ptr<Watcher> watcher_;
    std::unique_ptr<BoardRunner> board_;
    std::unique_ptr<BridgeRunner> bridge_;
};

// The log's frames: "HH:MM:SS.uuuuuu ... tcp < 68 ID CODE LEN MASK ...", as the board
// writes them; checked here so that a change of its format fails loudly.
TEST_F(MqttPulseE2E, HomeAssistantsButtonAndPulseOnTheSetTopic) {
    startBridge();
    ASSERT_TRUE(waitOnline()) << bridgeLog();
    ASSERT_FALSE(requests().empty()) << "the board log's frames are read: " << boardLog();

    // Discovery: the door is a button only, the valve a switch and a button.
    const std::string prefix = "homeassistant/";
    ASSERT_TRUE(waitUntil([&] {
        return watcher_->last(prefix + "button/tolvane_gate/relay_3_pulse/config").has_value();
    })) << bridgeLog();
    const Json door = Json::parse(*watcher_->last(prefix + "button/tolvane_gate/relay_3_pulse/config"));
    EXPECT_EQ(door["name"], "door");
    EXPECT_EQ(door["unique_id"], "tolvane_gate_relay_3_pulse");
    EXPECT_EQ(door["command_topic"], "tolvane/gate/relay/3/set");
    EXPECT_EQ(watcher_->last(prefix + "switch/tolvane_gate/relay_3/config").value_or("(none)"), "")
        << "a momentary relay has no switch";
    const Json valve = Json::parse(*watcher_->last(prefix + "switch/tolvane_gate/relay_2/config"));
    EXPECT_EQ(valve["name"], "valve");
    EXPECT_EQ(valve["unique_id"], "tolvane_gate_relay_2") << "names change no ID";
    EXPECT_EQ(Json::parse(*watcher_->last(prefix + "button/tolvane_gate/relay_2_pulse/config"))["name"],
              "valve pulse");
    EXPECT_EQ(Json::parse(*watcher_->last(prefix + "binary_sensor/tolvane_gate/input_0/config"))["name"], "float");
    EXPECT_EQ(Json::parse(*watcher_->last(prefix + "switch/tolvane_gate/relay_1/config"))["name"], "Relay 1");
    EXPECT_EQ(watcher_->last(prefix + "button/tolvane_gate/relay_1_pulse/config").value_or(""), "");

    // The button pressed, as Home Assistant does it: on, then off after 300 ms.
    std::size_t mark = boardLog().size();
    ASSERT_TRUE(watcher_->publish(door["command_topic"], door["payload_press"]));
    ASSERT_TRUE(waitUntil([&] { return switches(mark).size() >= 2; })) << boardAndBridge();
    auto seen = switches(mark);
    EXPECT_EQ(seen[0].code, 0xA2);
    EXPECT_EQ(seen[0].mask, 0x08);
    EXPECT_EQ(seen[1].code, 0xA3);
    EXPECT_EQ(seen[1].mask, 0x08);
    EXPECT_GE(seen[1].seconds - seen[0].seconds, 0.29) << "held for its pulse_ms";
    EXPECT_TRUE(watcher_->waitFor("tolvane/gate/relay/3", "OFF"));
    EXPECT_EQ(relays(), "0x0");

    // A length of its own on a relay without pulse_ms.
    mark = boardLog().size();
    ASSERT_TRUE(watcher_->publish("tolvane/gate/relay/1/set", "pulse:150"));
    ASSERT_TRUE(waitUntil([&] { return switches(mark).size() >= 2; })) << boardAndBridge();
    seen = switches(mark);
    EXPECT_EQ(seen[0].code, 0xA2);
    EXPECT_EQ(seen[1].code, 0xA3);
    EXPECT_EQ(seen[1].mask, 0x02);
    EXPECT_GE(seen[1].seconds - seen[0].seconds, 0.14);

    // Refused, each with a line in the log and nothing sent.
    mark = boardLog().size();
    ASSERT_TRUE(watcher_->publish("tolvane/gate/relay/0/set", "PULSE"));
    ASSERT_TRUE(watcher_->publish("tolvane/gate/relay/0/set", "PULSE:5"));
    ASSERT_TRUE(waitUntil([&] {
        const std::string log = bridgeLog();
        return log.find("relay 0 of board gate has no pulse_ms") != std::string::npos &&
               log.find("(expected PULSE or PULSE:MS with MS from 10 to 3600000)") != std::string::npos;
    })) << bridgeLog();
    EXPECT_TRUE(switches(mark).empty()) << boardLog();
}

// A pulse of 2 s while the board stops answering: its off is told once when it
// cannot be sent, and sent as soon as the board answers again.
TEST_F(MqttPulseE2E, APulseAcrossTheBoardGoingOffline) {
    startBridge();
    ASSERT_TRUE(waitOnline()) << bridgeLog();
    ASSERT_TRUE(watcher_->publish("tolvane/gate/relay/2/set", "PULSE"));
    ASSERT_TRUE(waitRelays("0x4")) << boardAndBridge();
    ASSERT_EQ(board_->command("fault no-reply"), "ok");
    ASSERT_TRUE(watcher_->waitFor("tolvane/gate/availability", "offline")) << bridgeLog();
    ASSERT_TRUE(waitUntil([&] { return watcher_->last(kEvents).value_or("").find("pulse_off_late") !=
                                       std::string::npos; }))
        << bridgeLog();
    const Json late = Json::parse(*watcher_->last(kEvents));
    EXPECT_EQ(late["board"], "gate");
    EXPECT_EQ(late["relay"], 2);
    std::this_thread::sleep_for(1500ms); // several retries
    int told = 0;
    for (const auto& message : watcher_->messages())
        told += message.topic == kEvents && message.payload.find("pulse_off_late") != std::string::npos;
    EXPECT_EQ(told, 1) << "told once";
    EXPECT_EQ(relays(), "0x4");

    const std::size_t mark = boardLog().size();
    ASSERT_EQ(board_->command("fault clear"), "ok");
    ASSERT_TRUE(waitRelays("0x0")) << boardAndBridge();
    const auto seen = switches(mark);
    ASSERT_EQ(seen.size(), 1u) << boardLog();
    EXPECT_EQ(seen[0].code, 0xA3);
    EXPECT_EQ(seen[0].mask, 0x04);
    EXPECT_TRUE(watcher_->waitFor("tolvane/gate/relay/2", "OFF"));
}

// A bridge killed while a relay is on for a pulse: started again, the off is the
// first thing the board gets.
TEST_F(MqttPulseE2E, KilledMidPulseAndStartedAgainTheRelayGoesOffFirst) {
    startBridge();
    ASSERT_TRUE(waitOnline()) << bridgeLog();
    ASSERT_TRUE(watcher_->publish("tolvane/gate/relay/1/set", "PULSE:600000"));
    ASSERT_TRUE(waitRelays("0x2")) << boardAndBridge();
    ASSERT_TRUE(waitUntil([&] {
        std::ifstream in(dir_.file("state/state.json"));
        return std::string(std::istreambuf_iterator<char>(in), {}).find("pending_offs") != std::string::npos;
    }));
    EXPECT_EQ(bridge_->stop(SIGKILL), 128 + SIGKILL);
    EXPECT_EQ(relays(), "0x2") << "left on by the killed bridge";

    const std::size_t mark = boardLog().size();
    startBridge();
    ASSERT_TRUE(waitRelays("0x0")) << boardAndBridge();
    const auto seen = requests(mark);
    ASSERT_FALSE(seen.empty());
    EXPECT_EQ(seen[0].code, 0xA3) << "the off before the first state read:\n" << boardLog().substr(mark);
    EXPECT_EQ(seen[0].mask, 0x02);
    ASSERT_TRUE(waitOnline()) << bridgeLog();
    EXPECT_TRUE(watcher_->waitFor("tolvane/gate/relay/1", "OFF"));
    EXPECT_NE(bridgeLog().find("were on for a pulse when the bridge stopped"), std::string::npos) << bridgeLog();
}

// A board found on a line gets its names through request/describe: the entities'
// names change, their IDs stay, and the names outlive a restart.
TEST_F(MqttPulseE2E, AFoundBoardIsDescribedThroughTheRequestApi) {
    const std::string line = "[[line]]\nname = \"bus1\"\nhost = \"127.0.0.1\"\nport = " +
                             std::to_string(board_->tcpPort()) + "\n";
    const std::string text = "retry_ms = 300\nstate_directory = \"" + dir_.file("state") + "\"\n" +
                             mqtt_support::brokerTable(broker_, dir_) + "\n" + line;
    bridge_ = std::make_unique<BridgeRunner>(text, true);
    const std::string requests = "tolvane/bridge/bridge-under-test/request/";
    const std::string responses = "tolvane/bridge/bridge-under-test/response/";
    ASSERT_TRUE(watcher_->waitFor("tolvane/bridge/bridge-under-test/availability", "online")) << bridgeLog();
    ASSERT_TRUE(watcher_->publish(requests + "scan", R"({"ids": "5"})"));
    ASSERT_TRUE(watcher_->waitFor("tolvane/bus1-5/availability", "online")) << bridgeLog();
    const std::string relay0 = "homeassistant/switch/tolvane_bus1-5/relay_0/config";
    ASSERT_TRUE(waitUntil([&] { return watcher_->last(relay0).has_value(); }));
    const Json before = Json::parse(*watcher_->last(relay0));
    EXPECT_EQ(before["name"], "Relay 0");

    watcher_->clear();
    ASSERT_TRUE(watcher_->publish(requests + "describe",
                                  R"({"board": "bus1-5", "relays": ["pump", "", "", "door"],)"
                                  R"( "pulse_ms": [0, 0, 0, 400], "momentary": [3], "transaction": 7})"));
    ASSERT_TRUE(waitUntil([&] { return watcher_->last(responses + "describe").has_value(); })) << bridgeLog();
    const Json answer = Json::parse(*watcher_->last(responses + "describe"));
    EXPECT_EQ(answer["status"], "ok") << answer.dump();
    EXPECT_EQ(answer["transaction"], 7);
    EXPECT_EQ(answer["data"]["relays"][0], "pump");
    ASSERT_TRUE(waitUntil([&] { return watcher_->last(relay0).has_value(); }));
    const Json after = Json::parse(*watcher_->last(relay0));
    EXPECT_EQ(after["name"], "pump");
    EXPECT_EQ(after["unique_id"], before["unique_id"]);
    EXPECT_EQ(watcher_->last("homeassistant/switch/tolvane_bus1-5/relay_3/config").value_or("(none)"), "");
    ASSERT_TRUE(watcher_->last("homeassistant/button/tolvane_bus1-5/relay_3_pulse/config"));

    ASSERT_TRUE(watcher_->publish(requests + "describe", R"({"board": "bus1-5", "momentary": [0]})"));
    ASSERT_TRUE(waitUntil([&] {
        const Json refused = Json::parse(watcher_->last(responses + "describe").value_or("{}"));
        return refused.value("error", "") == "momentary relay 0 needs a pulse_ms (how long a press holds it on)";
    })) << watcher_->last(responses + "describe").value_or("");

    // Started again: the names are kept with the board in the state file.
    bridge_.reset();
    watcher_->clear();
    bridge_ = std::make_unique<BridgeRunner>(text, true);
    ASSERT_TRUE(waitUntil([&] { return watcher_->last(relay0).has_value(); })) << bridgeLog();
    EXPECT_EQ(Json::parse(*watcher_->last(relay0))["name"], "pump");
}

} // namespace
