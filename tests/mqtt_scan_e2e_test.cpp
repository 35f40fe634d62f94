// tolvane-mqtt finding boards on a [[line]] end to end: a broker of the test's
// own, several simulated boards on one pseudo-terminal line at IDs nobody
// configured (one answering 25 ms late: inside the scan's first-try margin of 30 ms, with
// room for a busy machine; others 60 to 200 ms late, found by their late replies), and
// the bridge as its own process, asked over the request API.
#include "board_runner.h"
#include "json.h"
#include "mqtt_fixture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

namespace {

using common::Json;
using mqtt_support::Broker;
using mqtt_support::BridgeRunner;
using mqtt_support::kWait;
using mqtt_support::waitUntil;
using mqtt_support::Watcher;
using posix_support::BoardRunner;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr const char* kBridgeTopic = "tolvane/bridge/bridge-under-test/";

class MqttScanE2E : public testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(mqtt_support::startWatched(broker_, watcher_), "");
    }

    // The line at 9600 baud as a [[line]] table, the state in the test's directory.
    // `settings`: more top-level lines of the configuration.
    void startBridge(bool scan, const std::string& boards = "", const std::string& settings = "") {
        const std::string config = settings + "retry_ms = 300\nstate_directory = \"" + stateDirectory() + "\"\n" +
                                   mqtt_support::brokerTable(broker_, dir_) +
                                   "\n[[line]]\nname = \"bus1\"\nserial = \"" + line() +
                                   "\"\nbaud = 9600\nscan = " + (scan ? "true" : "false") + "\n" + boards;
        bridge_ = std::make_unique<BridgeRunner>(config, true);
    }
    // One [[line]] at 9600 baud per entry of `lines` (its name, its pseudo-terminal link).
    void startBridgeOnLines(bool scan, const std::vector<std::pair<std::string, std::string>>& lines) {
        std::string config = "retry_ms = 300\nstate_directory = \"" + stateDirectory() + "\"\n" +
                             mqtt_support::brokerTable(broker_, dir_);
        for (const auto& [name, path] : lines)
            config += "\n[[line]]\nname = \"" + name + "\"\nserial = \"" + path +
                      "\"\nbaud = 9600\nscan = " + (scan ? "true" : "false") + "\n";
        bridge_ = std::make_unique<BridgeRunner>(config, true);
    }
    int countInLog(const std::string& text) {
        const std::string log = bridgeLog();
        int count = 0;
        for (auto at = log.find(text); at != std::string::npos; at = log.find(text, at + 1))
            ++count;
        return count;
    }
    // The bridge's resident memory, "12345 kB".
    std::string bridgeRss() {
        std::ifstream status("/proc/" + std::to_string(bridge_->pid()) + "/status");
        for (std::string text; std::getline(status, text);)
            if (text.starts_with("VmRSS:"))
                return text.substr(text.find_first_not_of(" \t", 6));
        return "?";
    }
    // The bridge (started after `clear()`) has published its list of boards: it is
    // subscribed to its requests.
    bool waitBridgeReady() {
        return waitUntil([&] { return watcher_->last(std::string(kBridgeTopic) + "boards").has_value(); });
    }
    void stopBridge() {
        if (bridge_) {
            EXPECT_EQ(bridge_->stop(SIGTERM), 0) << bridgeLog();
        }
        bridge_.reset();
    }

    std::string line() const { return dir_.file("line"); }
    std::string stateDirectory() const { return dir_.file("state"); }
    std::string stateFile() const { return stateDirectory() + "/state.json"; }
    std::string bridgeLog() { return bridge_ ? bridge_->log() : std::string(); }

    bool waitOnline(const std::string& board, std::chrono::milliseconds limit = kWait) {
        return watcher_->waitFor("tolvane/" + board + "/availability", "online", limit);
    }

    // Publishes the request and waits for the answer that echoes `transaction`.
    std::optional<Json> request(const std::string& name, Json body, const Json& transaction,
                                std::chrono::milliseconds limit = kWait) {
        body["transaction"] = transaction;
        const std::string topic = std::string(kBridgeTopic) + "response/" + name;
        if (!watcher_->publish(std::string(kBridgeTopic) + "request/" + name, body.dump()))
            return std::nullopt;
        std::optional<Json> answer;
        waitUntil(
            [&] {
                for (const auto& message : watcher_->messages()) {
                    if (message.topic != topic)
                        continue;
                    const Json parsed = Json::parse(message.payload, nullptr, false);
                    if (!parsed.is_discarded() && parsed.contains("transaction") &&
                        parsed["transaction"] == transaction)
                        answer = parsed;
                }
                return answer.has_value();
            },
            limit);
        return answer;
    }

    Json boardsList() {
        const auto text = watcher_->last(std::string(kBridgeTopic) + "boards");
        return text ? Json::parse(*text, nullptr, false) : Json();
    }

    std::string readStateFile() {
        std::ifstream in(stateFile());
        return std::string(std::istreambuf_iterator<char>(in), {});
    }

    mqtt_support::TempDir dir_;
    Broker broker_;
    std::unique_ptr<Watcher> watcher_;
    std::unique_ptr<BridgeRunner> bridge_;
};

// Three boards nobody configured, one answering 25 ms late after a fast one: the
// scan at the start finds, announces and lets switch every one.
// Each ID gets one try of 46 ms, so a machine that stalls the board for longer at the
// wrong moment loses a board now and then (seen: a fast board's answer 358 ms late under
// a loaded test run). Should the scan at the start miss one, though it found others, one
// scan on request must find the rest. A scan that waits only the wire time (16 ms) misses
// the slow board both times, and one that never runs at the start finds nothing there:
// both are still caught.
TEST_F(MqttScanE2E, ALineAloneIsEnoughEveryBoardIsFoundAnnouncedAndSwitched) {
    BoardRunner bus({"--pty", line(), "--boards", "3,100,200", "--board-fault", "100=delay:25",
                     "--version-text", "BUS V3"});
    ASSERT_TRUE(bus.ready()) << bus.failure();
    const auto started = Clock::now();
    startBridge(true);
    ASSERT_TRUE(waitUntil([&] { return bridgeLog().find("scan done") != std::string::npos; }, 40s))
        << bridgeLog();
    std::vector<std::string> missed;
    for (const char* name : {"bus1-3", "bus1-100", "bus1-200"})
        if (!waitOnline(name, 5s))
            missed.push_back(name);
    if (!missed.empty()) {
        ASSERT_LT(missed.size(), 3u) << "the scan at the start found no board\n" << bridgeLog();
        std::string names;
        for (const std::string& name : missed)
            names += (names.empty() ? "" : ", ") + name;
        std::printf("the scan at the start missed %s; scanning again on request\n", names.c_str());
        const auto answer = request("scan", Json{{"line", "bus1"}}, "again", 40s);
        ASSERT_TRUE(answer) << bridgeLog();
        EXPECT_EQ((*answer)["status"], "ok") << answer->dump();
        for (const std::string& name : missed)
            EXPECT_TRUE(waitOnline(name, 5s)) << name << "\n" << bridgeLog();
    }
    const auto found = Clock::now() - started;
    const std::string log = bridgeLog();
    const auto done = log.find("scan done in ");
    std::printf("scan of IDs 1-254 at 9600 baud, three boards on the line: %s; bridge start to all "
                "found %.1f s\n",
                log.substr(done, log.find('\n', done) - done).c_str(),
                std::chrono::duration<double>(found).count());

    // Announced: discovery, the list of boards, the count online, an event each.
    for (const char* name : {"bus1-3", "bus1-100", "bus1-200"}) {
        const auto relay = watcher_->last("homeassistant/switch/tolvane_" + std::string(name) + "/relay_1/config");
        ASSERT_TRUE(relay) << name;
        EXPECT_NE(relay->find("\"command_topic\":\"tolvane/" + std::string(name) + "/relay/1/set\""),
                  std::string::npos) << *relay;
        EXPECT_EQ(watcher_->last("tolvane/" + std::string(name) + "/version"), "BUS V3");
    }
    ASSERT_TRUE(watcher_->waitFor(std::string(kBridgeTopic) + "boards_online", "3")) << bridgeLog();
    const Json list = boardsList();
    ASSERT_TRUE(list.is_array()) << list.dump();
    ASSERT_EQ(list.size(), 3u) << list.dump();
    for (const Json& board : list) {
        EXPECT_EQ(board["line"], "bus1");
        EXPECT_EQ(board["rate"], 9600);
        EXPECT_EQ(board["online"], true);
        EXPECT_EQ(board["origin"], "found");
    }
    int events = 0;
    for (const auto& message : watcher_->messages())
        events += message.topic == std::string(kBridgeTopic) + "event" &&
                  message.payload.find("\"event\":\"found\"") != std::string::npos;
    EXPECT_EQ(events, 3);
    // The bridge as a device of its own with a scan button.
    const auto button = watcher_->last("homeassistant/button/tolvane_bridge_bridge-under-test/scan/config");
    ASSERT_TRUE(button);
    EXPECT_NE(button->find("\"name\":\"Scan for boards\""), std::string::npos) << *button;
    EXPECT_NE(button->find("\"command_topic\":\"tolvane/bridge/bridge-under-test/request/scan\""),
              std::string::npos) << *button;
    EXPECT_TRUE(watcher_->last("homeassistant/sensor/tolvane_bridge_bridge-under-test/boards_online/config"));

    // Switched, each: the first board's own state says so too.
    for (const char* name : {"bus1-3", "bus1-100", "bus1-200"})
        ASSERT_TRUE(watcher_->publish("tolvane/" + std::string(name) + "/relay/2/set", "ON"));
    for (const char* name : {"bus1-3", "bus1-100", "bus1-200"})
        EXPECT_TRUE(watcher_->waitFor("tolvane/" + std::string(name) + "/relay/2", "ON")) << name << bridgeLog();
    EXPECT_TRUE(waitUntil([&] { return bus.command("state").find("relays=0x4") != std::string::npos; }))
        << bus.command("state");
    // The state file holds them for the next start.
    const std::string state = readStateFile();
    for (const char* name : {"bus1-3", "bus1-100", "bus1-200"})
        EXPECT_NE(state.find(name), std::string::npos) << state;

    // The line goes away: each board is announced lost, with the reason. (A slow board may
    // have been lost and found again already on a busy machine: only what follows counts.)
    const std::size_t before = watcher_->messages().size();
    bus.kill();
    EXPECT_TRUE(waitUntil([&] {
        const auto messages = watcher_->messages();
        int lost = 0;
        for (std::size_t i = before; i < messages.size(); ++i)
            lost += messages[i].topic == std::string(kBridgeTopic) + "event" &&
                    messages[i].payload.find("\"event\":\"lost\"") != std::string::npos &&
                    messages[i].payload.find("\"reason\":\"") != std::string::npos;
        return lost == 3;
    })) << bridgeLog();
    EXPECT_EQ(watcher_->last("tolvane/bus1-3/availability"), "offline");
}

// Scan on request (the answer echoes the transaction), rename, a restart
// without a scan, removal; a configured board is not renamed over MQTT.
TEST_F(MqttScanE2E, RequestsScanRenameRestartAndRemove) {
    BoardRunner bus({"--pty", line(), "--boards", "3,100,200", "--board-fault", "100=delay:25"});
    ASSERT_TRUE(bus.ready()) << bus.failure();
    const std::string configured = "[[board]]\nname = \"hall\"\nid = 200\nline = \"bus1\"\npoll_ms = 100\n";
    startBridge(false, configured);
    ASSERT_TRUE(waitOnline("hall")) << bridgeLog();
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(bridgeLog().find("scanning"), std::string::npos) << "scan = false: no scan at the start";

    // A scan of part of the line, the slow board after the fast one.
    const auto scan = request("scan", {{"line", "bus1"}, {"ids", "1-120"}}, Json{{"n", 7}}, 30s);
    ASSERT_TRUE(scan) << bridgeLog();
    EXPECT_EQ((*scan)["status"], "ok") << scan->dump();
    EXPECT_EQ((*scan)["data"]["ids"], "1-120") << scan->dump();
    const Json& found = (*scan)["data"]["found"];
    ASSERT_EQ(found.size(), 2u) << scan->dump();
    EXPECT_EQ(found[0]["name"], "bus1-3");
    EXPECT_EQ(found[1]["name"], "bus1-100");
    ASSERT_TRUE(waitOnline("bus1-3")) << bridgeLog();
    ASSERT_TRUE(waitOnline("bus1-100")) << bridgeLog();
    const auto discoveryTopic = "homeassistant/switch/tolvane_bus1-3/relay_0/config";
    ASSERT_TRUE(watcher_->last(discoveryTopic));
    const Json before = Json::parse(*watcher_->last(discoveryTopic));

    // Faulty requests: one answer each, with the reason.
    struct Refused {
        const char* request;
        Json body;
        const char* error;
    } refused[] = {
        {"rename", {{"from", "hall"}, {"to", "lobby"}}, "configured board"},
        {"remove", {{"board", "hall"}}, "configuration file"},
        {"rename", {{"from", "nobody"}, {"to", "x"}}, "no board is named"},
        {"rename", {{"from", "bus1-3"}, {"to", "a/b"}}, "'/'"},
        {"rename", {{"from", "bus1-3"}, {"to", "hall"}}, "already a board's"},
        {"scan", {{"line", "bus9"}}, "no line is named \"bus9\""},
        {"scan", {{"ids", "0-300"}}, "within 1-254"},
        {"reboot", Json::object(), "unknown request"},
    };
    int transaction = 100;
    for (const Refused& bad : refused) {
        const auto answer = request(bad.request, bad.body, ++transaction);
        ASSERT_TRUE(answer) << bad.request << " " << bad.body.dump() << "\n" << bridgeLog();
        EXPECT_EQ((*answer)["status"], "error") << answer->dump();
        EXPECT_NE((*answer)["error"].get<std::string>().find(bad.error), std::string::npos) << answer->dump();
    }

    // Rename: the old retained topics are cleared, the new ones published, the
    // entities keep their unique IDs.
    const auto renamed = request("rename", {{"from", "bus1-3"}, {"to", "pumps"}}, "r1");
    ASSERT_TRUE(renamed) << bridgeLog();
    EXPECT_EQ((*renamed)["status"], "ok") << renamed->dump();
    ASSERT_TRUE(waitOnline("pumps")) << bridgeLog();
    for (const char* topic : {"relay/0", "relay/3", "input/2", "version", "availability"})
        EXPECT_TRUE(watcher_->waitFor("tolvane/bus1-3/" + std::string(topic), "")) << topic;
    EXPECT_EQ(watcher_->last("tolvane/pumps/relay/0"), "OFF");
    ASSERT_TRUE(waitUntil([&] {
        return watcher_->last(discoveryTopic)->find("tolvane/pumps/relay/0") != std::string::npos;
    }));
    const Json after = Json::parse(*watcher_->last(discoveryTopic));
    EXPECT_EQ(after["unique_id"], before["unique_id"]);
    EXPECT_EQ(after["command_topic"], "tolvane/pumps/relay/0/set");
    EXPECT_EQ(after["device"]["name"], "pumps");
    ASSERT_TRUE(watcher_->publish("tolvane/pumps/relay/0/set", "ON"));
    EXPECT_TRUE(watcher_->waitFor("tolvane/pumps/relay/0", "ON")) << bridgeLog();
    EXPECT_TRUE(waitUntil([&] { return bus.command("state").find("relays=0x1") != std::string::npos; }));

    // A restart without a scan brings both back under their names.
    stopBridge();
    watcher_->clear();
    startBridge(true, configured); // scan = true, but boards were found here before
    EXPECT_TRUE(waitOnline("pumps")) << bridgeLog();
    EXPECT_TRUE(waitOnline("bus1-100")) << bridgeLog();
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(bridgeLog().find("scanning"), std::string::npos) << bridgeLog();
    EXPECT_EQ(watcher_->last("tolvane/pumps/relay/0"), "ON");

    // Remove: forgotten, its topics and entities cleared, gone from the state file.
    const auto removed = request("remove", {{"board", "bus1-100"}}, "x");
    ASSERT_TRUE(removed) << bridgeLog();
    EXPECT_EQ((*removed)["status"], "ok") << removed->dump();
    EXPECT_TRUE(watcher_->waitFor("tolvane/bus1-100/availability", "")) << bridgeLog();
    EXPECT_TRUE(watcher_->waitFor("homeassistant/switch/tolvane_bus1-100/relay_2/config", ""));
    ASSERT_TRUE(waitUntil([&] { return boardsList().size() == 2; })) << boardsList().dump();
    EXPECT_TRUE(waitUntil([&] { return readStateFile().find("bus1-100") == std::string::npos; }))
        << readStateFile();
    EXPECT_NE(readStateFile().find("pumps"), std::string::npos);
    std::this_thread::sleep_for(400ms);
    EXPECT_FALSE(watcher_->last("tolvane/bus1-100/availability").value_or("").size())
        << "no longer polled or published";
}

// A damaged state file is reported in one line and moved aside; the configured
// boards start as usual.
TEST_F(MqttScanE2E, DamagedStateFileIsMovedAsideAndConfiguredBoardsStart) {
    BoardRunner bus({"--pty", line(), "--boards", "5"});
    ASSERT_TRUE(bus.ready()) << bus.failure();
    std::filesystem::create_directories(stateDirectory());
    std::ofstream(stateFile()) << "{\"format\": 1, \"boards\": [{\"line\": \"bus1\", \"id\": 3";
    startBridge(false, "[[board]]\nname = \"gate\"\nid = 5\nline = \"bus1\"\n");
    ASSERT_TRUE(waitOnline("gate")) << bridgeLog();
    const std::string log = bridgeLog();
    const auto at = log.find("state file " + stateFile() + " is damaged (not JSON); moved aside to " +
                             stateFile() + ".damaged-");
    EXPECT_NE(at, std::string::npos) << log;
    EXPECT_NE(log.find("the configured boards start as usual", at), std::string::npos) << log;
    EXPECT_FALSE(std::filesystem::exists(stateFile()));
    int aside = 0;
    for (const auto& entry : std::filesystem::directory_iterator(stateDirectory()))
        aside += entry.path().filename().string().starts_with("state.json.damaged-");
    EXPECT_EQ(aside, 1);
}

// A live board's commands during a scan of the whole line: each waits behind at
// most one try of the scan. The figures are printed; every command is run.
// The live board's replies get 2 s (the scan's tries keep their own wait): a loaded
// machine once stalled one over the default 300 ms, and the board went offline for the
// rest of the scan.
TEST_F(MqttScanE2E, LiveBoardsCommandsDuringAScan) {
    BoardRunner bus({"--pty", line(), "--boards", "7,60"});
    ASSERT_TRUE(bus.ready()) << bus.failure();
    startBridge(false, "[[board]]\nname = \"hall\"\nid = 7\nline = \"bus1\"\n", "reply_timeout_ms = 2000\n");
    ASSERT_TRUE(waitOnline("hall")) << bridgeLog();
    std::vector<double> idle;
    std::vector<double> scanning;
    const auto switchOnce = [&](int k, bool on) {
        const std::string topic = "tolvane/hall/relay/" + std::to_string(k % 4);
        const std::string payload = on ? "ON" : "OFF";
        const int seen = watcher_->count(topic, payload);
        const auto sent = Clock::now();
        EXPECT_TRUE(watcher_->publish(topic + "/set", payload));
        EXPECT_TRUE(waitUntil([&] { return watcher_->count(topic, payload) > seen; })) << bridgeLog();
        return std::chrono::duration<double, std::milli>(Clock::now() - sent).count();
    };
    for (int k = 0; k < 8; ++k)
        idle.push_back(switchOnce(k, k / 4 % 2 == 0));
    ASSERT_TRUE(watcher_->publish(std::string(kBridgeTopic) + "request/scan", "{\"transaction\": 1}"));
    ASSERT_TRUE(waitUntil([&] { return bridgeLog().find("scanning IDs") != std::string::npos; }));
    for (int k = 0; k < 40 && bridgeLog().find("scan done") == std::string::npos; ++k)
        scanning.push_back(switchOnce(k, k / 4 % 2 != 0));
    ASSERT_TRUE(waitUntil([&] { return bridgeLog().find("scan done") != std::string::npos; }, 40s));
    EXPECT_TRUE(waitOnline("bus1-60")) << bridgeLog();
    ASSERT_GE(scanning.size(), 10u);
    const auto figures = [](std::vector<double> values) {
        std::sort(values.begin(), values.end());
        char text[96];
        std::snprintf(text, sizeof text, "median %.0f ms, max %.0f ms over %zu", values[values.size() / 2],
                      values.back(), values.size());
        return std::string(text);
    };
    const std::string log = bridgeLog();
    const auto done = log.find("scan done in ");
    std::printf("command to a live board at 9600 baud (publish to state seen): idle %s; during a scan %s\n"
                "scan of IDs 1-254 with a live board commanded: %s\n",
                figures(idle).c_str(), figures(scanning).c_str(),
                log.substr(done, log.find('\n', done) - done).c_str());
}

// Boards that answer 60, 100 and 200 ms late (later than a try waits), each alone
// on a line (the last one at the last ID: heard while the scan listens after it)
// and after fast ones, with replies in the order of the requests and, on another
// line, each board on its own time: all found by the scan at the start, and again
// by a scan on request.
TEST_F(MqttScanE2E, SlowBoardsAreFoundAloneAndAfterFastOnes) {
    const std::vector<std::string> shared = {"--boards", "2,3,90,150,200", "--board-fault", "90=delay:60",
                                             "--board-fault", "150=delay:100", "--board-fault", "200=delay:200"};
    struct Line {
        std::string name;
        std::vector<std::string> arguments;
        std::vector<std::string> found;
    };
    std::vector<Line> lines = {
        {"late60", {"--boards", "40", "--board-fault", "40=delay:60"}, {"late60-40"}},
        {"late100", {"--boards", "120", "--board-fault", "120=delay:100"}, {"late100-120"}},
        {"late200", {"--boards", "254", "--board-fault", "254=delay:200"}, {"late200-254"}},
        {"mixed", shared, {"mixed-2", "mixed-3", "mixed-90", "mixed-150", "mixed-200"}},
        {"overlap", shared, {"overlap-2", "overlap-3", "overlap-90", "overlap-150", "overlap-200"}},
    };
    lines.back().arguments.push_back("--boards-overlap");
    std::vector<std::unique_ptr<BoardRunner>> boards;
    std::vector<std::pair<std::string, std::string>> links;
    for (const Line& each : lines) {
        std::vector<std::string> arguments = {"--pty", dir_.file(each.name)};
        arguments.insert(arguments.end(), each.arguments.begin(), each.arguments.end());
        boards.push_back(std::make_unique<BoardRunner>(arguments));
        ASSERT_TRUE(boards.back()->ready()) << each.name << ": " << boards.back()->failure();
        links.emplace_back(each.name, dir_.file(each.name));
    }

    startBridgeOnLines(true, links);
    ASSERT_TRUE(waitUntil([&] { return countInLog("scan done") == static_cast<int>(lines.size()); }, 90s))
        << bridgeLog();
    for (const Line& each : lines)
        for (const std::string& name : each.found)
            EXPECT_TRUE(waitOnline(name, 5s)) << name << " by the scan at the start\n" << bridgeLog();
    const std::string log = bridgeLog();
    for (auto at = log.find("scan done in "); at != std::string::npos; at = log.find("scan done in ", at + 1))
        std::printf("%s\n", log.substr(log.rfind("line ", at), log.find('\n', at) - log.rfind("line ", at)).c_str());

    // Again on request, with nothing known.
    stopBridge();
    std::filesystem::remove_all(stateDirectory());
    watcher_->clear();
    startBridgeOnLines(false, links);
    ASSERT_TRUE(waitBridgeReady()) << bridgeLog();
    const auto answer = request("scan", Json::object(), "all", 90s);
    ASSERT_TRUE(answer) << bridgeLog();
    EXPECT_EQ((*answer)["status"], "ok") << answer->dump();
    std::vector<std::string> found;
    for (const Json& board : (*answer)["data"]["found"])
        found.push_back(board["name"]);
    for (const Line& each : lines)
        for (const std::string& name : each.found)
            EXPECT_NE(std::find(found.begin(), found.end(), name), found.end())
                << name << " by a scan on request\n" << answer->dump() << "\n" << bridgeLog();
}

// A scan request every 200 ms for 10 s: each joins the scan under way (no ID tried
// again, no restart) and is answered when it ends. The bridge's memory is printed.
TEST_F(MqttScanE2E, ScanRequestsDuringAScanJoinIt) {
    BoardRunner bus({"--pty", line(), "--boards", "3,100", "--board-fault", "100=delay:100"});
    ASSERT_TRUE(bus.ready()) << bus.failure();
    startBridge(false);
    ASSERT_TRUE(waitBridgeReady()) << bridgeLog();
    const std::string rssBefore = bridgeRss();
    constexpr int kRequests = 50;
    const std::string topic = std::string(kBridgeTopic) + "request/scan";
    for (int k = 1; k <= kRequests; ++k) {
        ASSERT_TRUE(watcher_->publish(topic, "{\"line\": \"bus1\", \"transaction\": " + std::to_string(k) + "}"));
        std::this_thread::sleep_for(200ms);
    }
    const std::string rssAfter = bridgeRss();
    std::vector<Json> answers;
    ASSERT_TRUE(waitUntil(
        [&] {
            answers.clear();
            for (const auto& message : watcher_->messages())
                if (message.topic == std::string(kBridgeTopic) + "response/scan")
                    answers.push_back(Json::parse(message.payload, nullptr, false));
            return answers.size() >= kRequests;
        },
        60s))
        << answers.size() << " answered\n" << bridgeLog();
    EXPECT_EQ(answers.size(), static_cast<std::size_t>(kRequests));
    // A request may come just after the one scan ended: it starts the next one.
    const int scans = countInLog("scanning IDs");
    EXPECT_LE(scans, 2) << bridgeLog();
    EXPECT_EQ(countInLog("scan done"), scans) << bridgeLog();
    std::vector<int> transactions;
    for (const Json& answer : answers) {
        EXPECT_EQ(answer["status"], "ok") << answer.dump();
        transactions.push_back(answer["transaction"].get<int>());
    }
    std::sort(transactions.begin(), transactions.end());
    for (int k = 1; k <= kRequests; ++k)
        EXPECT_EQ(transactions[k - 1], k) << "each answered once";
    EXPECT_EQ(answers.front()["data"]["found"].size(), 2u) << answers.front().dump();
    EXPECT_TRUE(waitOnline("bus1-100")) << bridgeLog();
    std::printf("%d scan requests in 10 s, %d scan(s) run; bridge memory %s before, %s after\n", kRequests, scans,
                rssBefore.c_str(), rssAfter.c_str());
}

// A line whose adapter shows up 2 s after the start (its link path missing until
// then), with a configured board on it too: tried again every retry interval, and
// its scan runs once it opens.
TEST_F(MqttScanE2E, ALineThatAppearsLateIsScanned) {
    startBridge(true, "[[board]]\nname = \"hall\"\nid = 7\nline = \"bus1\"\n");
    ASSERT_TRUE(waitUntil([&] { return bridgeLog().find("cannot be opened") != std::string::npos; })) << bridgeLog();
    std::this_thread::sleep_for(2s);
    BoardRunner bus({"--pty", line(), "--boards", "3,7"});
    ASSERT_TRUE(bus.ready()) << bus.failure();
    EXPECT_TRUE(waitOnline("hall")) << bridgeLog();
    ASSERT_TRUE(waitUntil([&] { return bridgeLog().find("scan done") != std::string::npos; }, 40s)) << bridgeLog();
    EXPECT_TRUE(waitOnline("bus1-3", 5s)) << bridgeLog();
    EXPECT_EQ(countInLog("the scan goes on once it opens"), 1) << "said once\n" << bridgeLog();
}

// Two boards set to one ID on a shared line: told once as a warning and an event,
// and shown in the list of boards.
TEST_F(MqttScanE2E, TwoBoardsAtOneIdAreToldOnce) {
    BoardRunner bus({"--pty", line(), "--boards", "3,5,5", "--boards-same-id"});
    ASSERT_TRUE(bus.ready()) << bus.failure();
    startBridge(true);
    ASSERT_TRUE(waitUntil([&] { return bridgeLog().find("scan done") != std::string::npos; }, 40s)) << bridgeLog();
    ASSERT_TRUE(waitOnline("bus1-5")) << bridgeLog();
    const auto events = [&] {
        int count = 0;
        for (const auto& message : watcher_->messages())
            if (message.topic == std::string(kBridgeTopic) + "event") {
                const Json event = Json::parse(message.payload, nullptr, false);
                count += event.value("event", "") == "duplicate_id" && event.value("board", "") == "bus1-5" &&
                         event.value("id", 0) == 5;
            }
        return count;
    };
    ASSERT_TRUE(waitUntil([&] { return events() >= 1; })) << bridgeLog();
    ASSERT_TRUE(waitUntil([&] {
        for (const Json& board : boardsList())
            if (board["name"] == "bus1-5")
                return board.value("duplicate_id", false);
        return false;
    })) << boardsList().dump();
    for (const Json& board : boardsList()) {
        if (board["name"] != "bus1-5") {
            EXPECT_FALSE(board.contains("duplicate_id")) << board.dump();
        }
    }
    std::this_thread::sleep_for(2s); // polls go on: still told once
    EXPECT_EQ(events(), 1);
    EXPECT_EQ(countInLog("more than one board answers ID 5"), 1) << bridgeLog();
}

} // namespace
