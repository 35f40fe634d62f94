// What the bridge publishes about its boards stays true, end to end: a broker of
// the test's own, simulated boards on a pseudo-terminal line, the bridge as its own
// process. Chained renames in one burst, a state directory that cannot be written,
// a crash amid a rename, a clean stop, a second bridge on the same state, faulty
// requests, a change of ID and a blocked ID. What the broker keeps is read by a
// client that connects afterwards (its retained messages only).
#include "board_runner.h"
#include "json.h"
#include "mqtt_fixture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <set>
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

constexpr const char* kBridgeTopic = "tolvane/bridge/bridge-under-test/";

class MqttBookkeepingE2E : public testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(mqtt_support::startWatched(broker_, watcher_), "");
    }

    std::string config(const std::string& stateDirectory, const std::string& boards = "") const {
        return "retry_ms = 300\nstate_directory = \"" + stateDirectory + "\"\n" +
               mqtt_support::brokerTable(broker_, dir_) + "\n[[line]]\nname = \"bus1\"\nserial = \"" + line() +
               "\"\nbaud = 9600\nscan = false\n" + boards;
    }
    // Returns once the bridge is subscribed: its list of boards, published after
    // its subscriptions on the same connection, has come.
    void startBridge(const std::string& boards = "") {
        const auto lists = [&] {
            std::size_t n = 0;
            for (const auto& message : watcher_->messages())
                n += message.topic == std::string(kBridgeTopic) + "boards" && !message.retain;
            return n;
        };
        const std::size_t before = lists();
        bridge_ = std::make_unique<BridgeRunner>(config(stateDirectory(), boards), true);
        EXPECT_TRUE(waitUntil([&] { return lists() > before; })) << bridgeLog();
    }

    std::string line() const { return dir_.file("line"); }
    std::string stateDirectory() const { return dir_.file("state"); }
    std::string stateFile() const { return stateDirectory() + "/state.json"; }
    std::string bridgeLog() { return bridge_ ? bridge_->log() : std::string(); }
    std::string readStateFile() const {
        std::ifstream in(stateFile());
        return std::string(std::istreambuf_iterator<char>(in), {});
    }

    bool waitOnline(const std::string& board, std::chrono::milliseconds limit = mqtt_support::kWait) {
        return watcher_->waitFor("tolvane/" + board + "/availability", "online", limit);
    }

    bool send(const std::string& name, Json body, const Json& transaction) {
        body["transaction"] = transaction;
        return watcher_->publish(std::string(kBridgeTopic) + "request/" + name, body.dump());
    }
    // Every answer on response/<name>, in the order they came.
    std::vector<Json> answers(const std::string& name) const {
        std::vector<Json> list;
        for (const auto& message : watcher_->messages())
            if (message.topic == std::string(kBridgeTopic) + "response/" + name)
                list.push_back(Json::parse(message.payload, nullptr, false));
        return list;
    }
    std::optional<Json> request(const std::string& name, Json body, const Json& transaction,
                                std::chrono::milliseconds limit = mqtt_support::kWait) {
        if (!send(name, std::move(body), transaction))
            return std::nullopt;
        std::optional<Json> answer;
        waitUntil(
            [&] {
                for (const Json& each : answers(name))
                    if (each.is_object() && each.contains("transaction") && each["transaction"] == transaction)
                        answer = each;
                return answer.has_value();
            },
            limit);
        return answer;
    }
    // The board at `id` found by a scan of that ID alone.
    void find(std::uint8_t id) {
        const auto scan = request("scan", {{"line", "bus1"}, {"ids", std::to_string(id)}}, "find " + std::to_string(id));
        ASSERT_TRUE(scan) << bridgeLog();
        ASSERT_EQ((*scan)["status"], "ok") << scan->dump();
        ASSERT_EQ((*scan)["data"]["found"].size(), 1u) << scan->dump() << "\n" << bridgeLog();
    }

    // The retained messages the broker holds now, as a new client gets them.
    std::map<std::string, std::string> retained() {
        Watcher fresh(broker_.port(), Broker::kWatcher, Broker::kWatcherPassword, "test-retained");
        EXPECT_TRUE(fresh.waitConnected());
        fresh.subscribe("tolvane/#");
        fresh.subscribe("homeassistant/#");
        // The broker sends what it keeps at once; a quiet spell ends it.
        std::size_t seen = 0;
        for (int quiet = 0; quiet < 5;) {
            std::this_thread::sleep_for(100ms);
            const std::size_t now = fresh.messages().size();
            quiet = now == seen ? quiet + 1 : 0;
            seen = now;
        }
        std::map<std::string, std::string> kept;
        for (const auto& message : fresh.messages())
            if (message.retain)
                kept[message.topic] = message.payload;
        return kept;
    }
    // The board names that retained topics under tolvane/ are kept for.
    static std::set<std::string> namesKept(const std::map<std::string, std::string>& kept) {
        std::set<std::string> names;
        for (const auto& [topic, payload] : kept) {
            const std::string rest = topic.substr(std::string("tolvane/").size());
            if (topic.starts_with("tolvane/") && !rest.starts_with("bridge/"))
                names.insert(rest.substr(0, rest.find('/')));
        }
        return names;
    }
    static std::set<std::string> namesListed(const std::map<std::string, std::string>& kept) {
        std::set<std::string> names;
        const auto list = kept.find(std::string(kBridgeTopic) + "boards");
        if (list == kept.end())
            return names;
        for (const Json& board : Json::parse(list->second, nullptr, false))
            names.insert(board["name"].get<std::string>());
        return names;
    }

    mqtt_support::TempDir dir_;
    Broker broker_;
    std::unique_ptr<Watcher> watcher_;
    std::unique_ptr<BridgeRunner> bridge_;
};

// Ten renames, each of the name the one before gives, published at once on one
// connection: answered in the order they came, every one applied.
TEST_F(MqttBookkeepingE2E, ABurstOfChainedRenamesIsAnsweredInOrderAndAllApplied) {
    BoardRunner bus({"--pty", line(), "--boards", "3"});
    ASSERT_TRUE(bus.ready()) << bus.failure();
    startBridge();
    find(3);
    ASSERT_TRUE(waitOnline("bus1-3")) << bridgeLog();
    std::string from = "bus1-3";
    for (int k = 1; k <= 10; ++k) {
        const std::string to = "chain" + std::to_string(k);
        ASSERT_TRUE(send("rename", {{"from", from}, {"to", to}}, k));
        from = to;
    }
    ASSERT_TRUE(waitUntil([&] { return answers("rename").size() == 10; })) << bridgeLog();
    const std::vector<Json> told = answers("rename");
    for (int k = 1; k <= 10; ++k) {
        EXPECT_EQ(told[k - 1]["transaction"], k) << told[k - 1].dump();
        EXPECT_EQ(told[k - 1]["status"], "ok") << told[k - 1].dump();
        EXPECT_EQ(told[k - 1]["data"]["to"], "chain" + std::to_string(k)) << told[k - 1].dump();
    }
    ASSERT_TRUE(waitOnline("chain10")) << bridgeLog();
    EXPECT_NE(readStateFile().find("\"chain10\""), std::string::npos) << readStateFile();
    const auto kept = retained();
    EXPECT_EQ(namesKept(kept), std::set<std::string>{"chain10"});
    EXPECT_EQ(namesListed(kept), std::set<std::string>{"chain10"});
}

// Where the state file should be, a file stands in the way of its directory: a
// rename or a removal is answered as an error, and nothing changes.
TEST_F(MqttBookkeepingE2E, AStateDirectoryThatCannotBeWrittenRefusesChanges) {
    BoardRunner bus({"--pty", line(), "--boards", "3"});
    ASSERT_TRUE(bus.ready()) << bus.failure();
    std::ofstream(stateDirectory()) << "not a directory\n";
    startBridge();
    find(3);
    ASSERT_TRUE(waitOnline("bus1-3")) << bridgeLog();
    const auto renamed = request("rename", {{"from", "bus1-3"}, {"to", "pumps"}}, "r");
    ASSERT_TRUE(renamed) << bridgeLog();
    EXPECT_EQ((*renamed)["status"], "error") << renamed->dump();
    EXPECT_EQ((*renamed)["data"], Json::object()) << renamed->dump();
    const std::string error = (*renamed)["error"].get<std::string>();
    EXPECT_TRUE(error.starts_with("the state file cannot be written (")) << error;
    EXPECT_TRUE(error.ends_with("): nothing changed")) << error;
    const auto removed = request("remove", {{"board", "bus1-3"}}, "x");
    ASSERT_TRUE(removed) << bridgeLog();
    EXPECT_EQ((*removed)["status"], "error") << removed->dump();

    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(watcher_->last("tolvane/bus1-3/availability"), "online");
    EXPECT_FALSE(watcher_->last("tolvane/pumps/availability"));
    const Json list = Json::parse(watcher_->last(std::string(kBridgeTopic) + "boards").value_or("[]"));
    ASSERT_EQ(list.size(), 1u) << list.dump();
    EXPECT_EQ(list[0]["name"], "bus1-3");
    // The log says what happens: not the old promise of a scan at the next start.
    const std::string log = bridgeLog();
    EXPECT_NE(log.find("the rename of bus1-3 to pumps is not made; bus1-3 keeps its name"), std::string::npos) << log;
    EXPECT_NE(log.find("the removal of bus1-3 is not made; it stays"), std::string::npos) << log;
    EXPECT_NE(log.find("the next start knows only those it holds"), std::string::npos) << log;
    EXPECT_EQ(log.find("scanned for again at the next start"), std::string::npos) << log;
}

// A crash amid a rename, and a state file lost after one: the next start clears
// every retained topic of a board it does not serve, Home Assistant's too.
TEST_F(MqttBookkeepingE2E, AStartAfterACrashLeavesNoPhantomBoard) {
    BoardRunner bus({"--pty", line(), "--boards", "3"});
    ASSERT_TRUE(bus.ready()) << bus.failure();
    startBridge();
    find(3);
    ASSERT_TRUE(waitOnline("bus1-3")) << bridgeLog();
    const std::string entity = "homeassistant/switch/tolvane_bus1-3/relay_0/config";

    // kill -9 at several moments of a rename (before, amid, after its answer).
    std::string name = "bus1-3";
    for (int round = 0; round < 4; ++round) {
        const std::string to = "pump" + std::to_string(round);
        ASSERT_TRUE(send("rename", {{"from", name}, {"to", to}}, round));
        std::this_thread::sleep_for(std::chrono::milliseconds(round * 15));
        bridge_->stop(SIGKILL);
        startBridge();
        const auto kept = [&] {
            std::map<std::string, std::string> now;
            waitUntil([&] {
                now = retained();
                return namesListed(now).size() == 1 && now[std::string(kBridgeTopic) + "boards_online"] == "1" &&
                       namesKept(now) == namesListed(now);
            });
            return now;
        }();
        ASSERT_EQ(namesListed(kept).size(), 1u) << bridgeLog();
        name = *namesListed(kept).begin();
        EXPECT_TRUE(name == to || name == (round == 0 ? "bus1-3" : "pump" + std::to_string(round - 1))) << name;
        EXPECT_EQ(namesKept(kept), std::set<std::string>{name}) << "round " << round << "\n" << bridgeLog();
        EXPECT_EQ(kept.at("tolvane/" + name + "/availability"), "online");
        ASSERT_TRUE(kept.count(entity)) << "the entity follows the board's key through renames";
        EXPECT_NE(kept.at(entity).find("tolvane/" + name + "/relay/0"), std::string::npos) << kept.at(entity);
    }

    // The state file lost: the board is not served, and nothing of it stays.
    bridge_->stop(SIGKILL);
    std::filesystem::remove(stateFile());
    startBridge();
    ASSERT_TRUE(waitUntil([&] { return bridgeLog().find("are cleared") != std::string::npos; })) << bridgeLog();
    const auto kept = retained();
    EXPECT_EQ(namesKept(kept), std::set<std::string>{}) << bridgeLog();
    EXPECT_EQ(namesListed(kept), std::set<std::string>{});
    EXPECT_FALSE(kept.count(entity));
    EXPECT_NE(bridgeLog().find("board " + name + " was published before and is not served now: its retained topics "
                               "and Home Assistant entities are cleared"),
              std::string::npos)
        << bridgeLog();
}

// A clean stop: every board offline in the retained list, none counted online.
TEST_F(MqttBookkeepingE2E, SigtermLeavesTheBoardsListOffline) {
    BoardRunner bus({"--pty", line(), "--boards", "3,5"});
    ASSERT_TRUE(bus.ready()) << bus.failure();
    startBridge("[[board]]\nname = \"hall\"\nid = 5\nline = \"bus1\"\n");
    find(3);
    ASSERT_TRUE(watcher_->waitFor(std::string(kBridgeTopic) + "boards_online", "2")) << bridgeLog();
    EXPECT_EQ(bridge_->stop(SIGTERM), 0) << bridgeLog();
    const auto kept = retained();
    EXPECT_EQ(kept.at(std::string(kBridgeTopic) + "boards_online"), "0");
    EXPECT_EQ(kept.at(std::string(kBridgeTopic) + "availability"), "offline");
    const Json list = Json::parse(kept.at(std::string(kBridgeTopic) + "boards"));
    ASSERT_EQ(list.size(), 2u) << list.dump();
    for (const Json& board : list)
        EXPECT_EQ(board["online"], false) << list.dump();
    for (const char* name : {"hall", "bus1-3"})
        EXPECT_EQ(kept.at("tolvane/" + std::string(name) + "/availability"), "offline") << name;
}

// A second bridge on the same state directory is refused in one line.
TEST_F(MqttBookkeepingE2E, ASecondBridgeOnTheSameStateDirectoryIsRefused) {
    BoardRunner bus({"--pty", line(), "--boards", "5"});
    ASSERT_TRUE(bus.ready()) << bus.failure();
    startBridge("[[board]]\nname = \"hall\"\nid = 5\nline = \"bus1\"\n");
    ASSERT_TRUE(waitOnline("hall")) << bridgeLog();
    BridgeRunner twin(config(stateDirectory(), "[[board]]\nname = \"hall\"\nid = 5\nline = \"bus1\"\n"));
    ASSERT_TRUE(waitUntil([&] { return !twin.running(); })) << twin.log();
    EXPECT_EQ(twin.stop(SIGTERM), 1);
    const std::string said = twin.log();
    EXPECT_TRUE(said.ends_with(" error: another tolvane-mqtt uses the state directory " + stateDirectory() +
                               " (it holds " + stateDirectory() + "/lock); give each bridge a state_directory of its own\n"))
        << said;
    EXPECT_EQ(std::count(said.begin(), said.end(), '\n'), 1) << said;
    EXPECT_TRUE(bridge_->running());
}

// Faulty requests are answered with an error that says what is wrong, and do
// nothing: an unknown key names the known ones, a name is shown as written, a
// rename to another ID's name is refused as the configuration refuses it.
TEST_F(MqttBookkeepingE2E, FaultyRequestsSayWhatIsWrongAndDoNothing) {
    BoardRunner bus({"--pty", line(), "--boards", "3"});
    ASSERT_TRUE(bus.ready()) << bus.failure();
    startBridge();
    find(3);
    const struct {
        const char* request;
        Json body;
        std::string error;
    } refused[] = {
        {"scan", {{"bogus", 1}}, "unknown key \"bogus\" in a scan request (known: \"line\", \"ids\", \"transaction\")"},
        {"rename", {{"from", "bus1-3"}, {"to", "x"}, {"too", "y"}}, "unknown key \"too\""},
        {"remove", {{"board", "bus1-3"}, {"block", "yes"}}, "\"block\" expects true or false"},
        {"set-id", {{"board", "bus1-3"}}, "a change of ID needs {\"board\": \"NAME\", \"id\": N}"},
        {"rename", {{"from", "bus1-3"}, {"to", "k\u00e4lte"}}, "the name \"k\u00e4lte\" contains '\u00e4' (allowed:"},
        {"rename", {{"from", "bus1-3"}, {"to", "bus1-5"}}, "the name \"bus1-5\" is what a board found at ID 5 on line bus1 is named"},
        {"rename", {{"from", "bus1-3"}, {"to", "bus1-254"}}, "found at ID 254 on line bus1"},
    };
    int transaction = 0;
    for (const auto& bad : refused) {
        const auto answer = request(bad.request, bad.body, ++transaction);
        ASSERT_TRUE(answer) << bad.body.dump() << "\n" << bridgeLog();
        EXPECT_EQ((*answer)["status"], "error") << answer->dump();
        EXPECT_EQ((*answer)["data"], Json::object()) << answer->dump();
        EXPECT_NE((*answer)["error"].get<std::string>().find(bad.error), std::string::npos) << answer->dump();
        EXPECT_EQ(answer->dump().find("\\ufffd"), std::string::npos) << answer->dump();
    }
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(bridgeLog().find("scanning IDs 1-254"), std::string::npos) << "no scan for a faulty request";
    EXPECT_TRUE(waitOnline("bus1-3"));
    EXPECT_NE(readStateFile().find("\"bus1-3\""), std::string::npos);
}

// A new ID over MQTT: the board answers there, keeps its name and Home Assistant
// entity; an ID another board answers at is refused before anything is sent.
// Then the board is removed for good: later scans leave its ID alone until a scan
// of that ID alone asks for it, or the block is lifted by name.
TEST_F(MqttBookkeepingE2E, SetIdAndBlockRoundTrips) {
    BoardRunner bus({"--pty", line(), "--boards", "3,7"});
    ASSERT_TRUE(bus.ready()) << bus.failure();
    startBridge();
    find(3);
    ASSERT_TRUE(waitOnline("bus1-3")) << bridgeLog();
    const std::string entity = "homeassistant/switch/tolvane_bus1-3/relay_0/config";
    ASSERT_TRUE(watcher_->last(entity));
    const Json before = Json::parse(*watcher_->last(entity));

    const auto taken = request("set-id", {{"board", "bus1-3"}, {"id", 7}}, "taken");
    ASSERT_TRUE(taken) << bridgeLog();
    EXPECT_EQ((*taken)["status"], "error") << taken->dump();
    EXPECT_NE((*taken)["error"].get<std::string>().find("ID 7 on line bus1 is taken"), std::string::npos)
        << taken->dump();

    const auto moved = request("set-id", {{"board", "bus1-3"}, {"id", 40}}, "moved");
    ASSERT_TRUE(moved) << bridgeLog();
    ASSERT_EQ((*moved)["status"], "ok") << moved->dump() << "\n" << bridgeLog();
    EXPECT_EQ((*moved)["data"], Json({{"board", "bus1-3"}, {"id", 40}}));
    ASSERT_TRUE(waitUntil([&] {
        const Json list = Json::parse(watcher_->last(std::string(kBridgeTopic) + "boards").value_or("[]"));
        return list.size() == 1 && list[0]["id"] == 40 && list[0]["name"] == "bus1-3" && list[0]["online"] == true;
    })) << bridgeLog();
    ASSERT_TRUE(watcher_->publish("tolvane/bus1-3/relay/0/set", "ON"));
    EXPECT_TRUE(watcher_->waitFor("tolvane/bus1-3/relay/0", "ON")) << bridgeLog();
    EXPECT_EQ(Json::parse(*watcher_->last(entity))["unique_id"], before["unique_id"]);
    EXPECT_NE(readStateFile().find("\"id\": 40"), std::string::npos) << readStateFile();

    // Removed for good: a scan of the IDs around it does not find it.
    const auto blocked = request("remove", {{"board", "bus1-3"}, {"block", true}}, "block");
    ASSERT_TRUE(blocked) << bridgeLog();
    EXPECT_EQ((*blocked)["status"], "ok") << blocked->dump();
    EXPECT_TRUE(watcher_->waitFor("tolvane/bus1-3/availability", ""));
    const auto around = request("scan", {{"line", "bus1"}, {"ids", "38-42"}}, "around");
    ASSERT_TRUE(around) << bridgeLog();
    EXPECT_EQ((*around)["data"]["found"], Json::array()) << around->dump();
    // The block lifted by name: found again.
    const auto lifted = request("remove", {{"board", "bus1-3"}, {"block", false}}, "lift");
    ASSERT_TRUE(lifted) << bridgeLog();
    EXPECT_EQ((*lifted)["status"], "ok") << lifted->dump();
    const auto again = request("scan", {{"line", "bus1"}, {"ids", "38-42"}}, "again");
    ASSERT_TRUE(again) << bridgeLog();
    ASSERT_EQ((*again)["data"]["found"].size(), 1u) << again->dump();
    EXPECT_EQ((*again)["data"]["found"][0]["name"], "bus1-40");
    // Blocked once more; a scan of that ID alone lifts it.
    ASSERT_EQ((*request("remove", {{"board", "bus1-40"}, {"block", true}}, "block2"))["status"], "ok");
    const auto named = request("scan", {{"line", "bus1"}, {"ids", "40"}}, "named");
    ASSERT_TRUE(named) << bridgeLog();
    EXPECT_EQ((*named)["data"]["found"].size(), 1u) << named->dump();
    EXPECT_EQ(readStateFile().find("\"blocked\""), std::string::npos) << readStateFile();
}

} // namespace
