// tolvane-mqtt end to end: a broker of the test's own, tolvane-board processes
// for the boards (several on one link too), and the bridge as its own process,
// watched and commanded through the broker.
#include "board_runner.h"
#include "log.h"
#include "mqtt_connection.h"
#include "mqtt_fixture.h"

#include <gtest/gtest.h>

#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <iterator>
#include <random>
#include <regex>
#include <string>
#include <thread>
#include <vector>

namespace {

using mqtt_support::Broker;
using mqtt_support::BridgeRunner;
using mqtt_support::kWait;
using mqtt_support::waitUntil;
using mqtt_support::Watcher;
using posix_support::BoardRunner;
using namespace std::chrono_literals;

std::string tcpBoard(const std::string& name, int id, std::uint16_t port, int pollMs = 100) {
    return "[[board]]\nname = \"" + name + "\"\nid = " + std::to_string(id) +
           "\nhost = \"127.0.0.1\"\nport = " + std::to_string(port) +
           "\npoll_ms = " + std::to_string(pollMs) + "\n";
}

std::string serialBoard(const std::string& name, int id, const std::string& device, int pollMs = 100) {
    return "[[board]]\nname = \"" + name + "\"\nid = " + std::to_string(id) + "\nserial = \"" +
           device + "\"\nbaud = 9600\npoll_ms = " + std::to_string(pollMs) + "\n";
}

class MqttBridgeE2E : public testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(mqtt_support::startWatched(broker_, watcher_), "");
    }

    // The bridge with the test broker and these boards (retry every 300 ms).
    void startBridge(const std::string& boards, const std::string& extra = "") {
        const std::string config = "retry_ms = 300\n" + extra + "\n" +
                                   mqtt_support::brokerTable(broker_, dir_) + "\n" + boards;
        bridge_ = std::make_unique<BridgeRunner>(config, true);
    }

    bool waitOnline(const std::string& board, std::chrono::milliseconds limit = kWait) {
        return watcher_->waitFor("tolvane/" + board + "/availability", "online", limit);
    }

    std::string bridgeLog() { return bridge_ ? bridge_->log() : std::string(); }

    mqtt_support::TempDir dir_;
    Broker broker_;
    std::unique_ptr<Watcher> watcher_;
    std::unique_ptr<BridgeRunner> bridge_;
};

// The board's "state" answer, one field: "relays" -> "0x2".
std::string stateField(BoardRunner& board, const std::string& name) {
    const std::string answer = board.command("state");
    const std::string key = " " + name + "=";
    const auto at = answer.find(key);
    if (at == std::string::npos)
        return {};
    const auto start = at + key.size();
    return answer.substr(start, answer.find(' ', start) - start);
}

TEST_F(MqttBridgeE2E, DiscoveryStateAndVersionAppear) {
    BoardRunner board({"--tcp", "127.0.0.1:0", "--id", "7", "--relays", "0101", "--inputs", "0010",
                       "--version-text", "PUMPS V2"});
    ASSERT_TRUE(board.ready()) << board.failure();
    startBridge(tcpBoard("pumps", 7, board.tcpPort()));
    ASSERT_TRUE(waitOnline("pumps")) << bridgeLog();

    EXPECT_EQ(watcher_->last("tolvane/pumps/relay/0"), "ON");
    EXPECT_EQ(watcher_->last("tolvane/pumps/relay/1"), "OFF");
    EXPECT_EQ(watcher_->last("tolvane/pumps/relay/2"), "ON");
    EXPECT_EQ(watcher_->last("tolvane/pumps/input/1"), "ON");
    EXPECT_EQ(watcher_->last("tolvane/pumps/input/3"), "OFF");
    EXPECT_EQ(watcher_->last("tolvane/pumps/version"), "PUMPS V2");
    EXPECT_EQ(watcher_->last("tolvane/bridge/bridge-under-test/availability"), "online");
    // State and version are out before the board is called online.
    const int online = watcher_->indexOf("tolvane/pumps/availability", "online");
    EXPECT_LT(watcher_->indexOf("tolvane/pumps/relay/3", "OFF"), online);
    EXPECT_LT(watcher_->indexOf("tolvane/pumps/version", "PUMPS V2"), online);

    ASSERT_TRUE(waitUntil([&] {
        return watcher_->last("homeassistant/binary_sensor/tolvane_pumps/input_3/config").has_value();
    })) << bridgeLog();
    for (int k = 0; k < 4; ++k) {
        const auto relay = watcher_->last("homeassistant/switch/tolvane_pumps/relay_" +
                                          std::to_string(k) + "/config");
        ASSERT_TRUE(relay) << k;
        EXPECT_NE(relay->find("\"command_topic\":\"tolvane/pumps/relay/" + std::to_string(k) + "/set\""),
                  std::string::npos)
            << *relay;
        EXPECT_NE(relay->find("\"sw_version\":\"PUMPS V2\""), std::string::npos) << *relay;
        const auto input = watcher_->last("homeassistant/binary_sensor/tolvane_pumps/input_" +
                                          std::to_string(k) + "/config");
        ASSERT_TRUE(input) << k;
        EXPECT_NE(input->find("\"identifiers\":[\"tolvane_pumps\"]"), std::string::npos) << *input;
    }
}

TEST_F(MqttBridgeE2E, DiscoveryCanBeSwitchedOff) {
    BoardRunner board({"--tcp", "127.0.0.1:0", "--id", "3"});
    ASSERT_TRUE(board.ready()) << board.failure();
    startBridge(tcpBoard("quiet", 3, board.tcpPort()), "discovery = false");
    ASSERT_TRUE(waitOnline("quiet")) << bridgeLog();
    std::this_thread::sleep_for(300ms);
    for (const auto& message : watcher_->messages())
        EXPECT_NE(message.topic.rfind("homeassistant/", 0), 0u) << message.topic;
}

TEST_F(MqttBridgeE2E, CommandSwitchesTheBoardsRelayAndInputChangesArePublished) {
    BoardRunner board({"--pty", dir_.file("line"), "--id", "12"});
    ASSERT_TRUE(board.ready()) << board.failure();
    startBridge(serialBoard("hall", 12, dir_.file("line")));
    ASSERT_TRUE(waitOnline("hall")) << bridgeLog();

    ASSERT_TRUE(watcher_->publish("tolvane/hall/relay/1/set", "ON"));
    ASSERT_TRUE(waitUntil([&] { return stateField(board, "relays") == "0x2"; })) << bridgeLog();
    EXPECT_TRUE(watcher_->waitFor("tolvane/hall/relay/1", "ON")) << bridgeLog();
    ASSERT_TRUE(watcher_->publish("tolvane/hall/relay/3/set", "ON"));
    ASSERT_TRUE(watcher_->publish("tolvane/hall/relay/1/set", "OFF"));
    ASSERT_TRUE(waitUntil([&] { return stateField(board, "relays") == "0x8"; })) << bridgeLog();
    EXPECT_TRUE(watcher_->waitFor("tolvane/hall/relay/1", "OFF")) << bridgeLog();
    EXPECT_TRUE(watcher_->waitFor("tolvane/hall/relay/3", "ON")) << bridgeLog();

    // Inputs are published on change only: input 0 stays as it was, unrepeated.
    const int input0Before = watcher_->count("tolvane/hall/input/0", "OFF");
    ASSERT_EQ(board.command("inputs 1010"), "ok");
    EXPECT_TRUE(watcher_->waitFor("tolvane/hall/input/1", "ON")) << bridgeLog();
    EXPECT_TRUE(watcher_->waitFor("tolvane/hall/input/3", "ON")) << bridgeLog();
    std::this_thread::sleep_for(400ms); // a few more polls
    EXPECT_EQ(watcher_->count("tolvane/hall/input/0", "OFF"), input0Before);
    EXPECT_EQ(watcher_->count("tolvane/hall/input/1", "ON"), 1);
    // A relay switched at the board itself is seen too.
    ASSERT_EQ(board.command("relays 0001"), "ok");
    EXPECT_TRUE(watcher_->waitFor("tolvane/hall/relay/0", "ON")) << bridgeLog();
    EXPECT_TRUE(watcher_->waitFor("tolvane/hall/relay/3", "OFF")) << bridgeLog();
}

TEST_F(MqttBridgeE2E, MalformedCommandsAreIgnoredAndLogged) {
    BoardRunner board({"--tcp", "127.0.0.1:0", "--id", "4"});
    ASSERT_TRUE(board.ready()) << board.failure();
    // A command left retained on the broker comes to the bridge flagged as
    // retained when it subscribes: stale, it must not switch the relay.
    ASSERT_TRUE(watcher_->publish("tolvane/lab/relay/2/set", "ON", true));
    ASSERT_TRUE(watcher_->waitFor("tolvane/lab/relay/2/set", "ON"));
    startBridge(tcpBoard("lab", 4, board.tcpPort()));
    ASSERT_TRUE(waitOnline("lab")) << bridgeLog();

    struct Bad {
        std::string topic;
        std::string payload;
        std::string logged; // "" when the kind's first line said it already
    };
    const std::string huge(4096, 'O');
    const Bad cases[] = {
        {"tolvane/lab/relay/0/set", std::string("\x1b[31mO\0N", 8),
         "ignored the payload \"\\x1B[31mO\\x00N\""},
        {"tolvane/lab/relay/0/set", "ON OFF", ""},
        {"tolvane/lab/relay/0/set", "", ""},
        {"tolvane/lab/relay/0/set", "maybe", ""},
        {"tolvane/lab/relay/0/set", "ONONONONONONONONO", "dropped a message of 17 bytes"},
        {"tolvane/lab/relay/0/set", huge, ""},
        {"tolvane/lab/relay/x/set", "ON", "relay \"x\""},
        {"tolvane/lab/relay/4/set", "ON", ""},
    };
    for (const Bad& bad : cases)
        ASSERT_TRUE(watcher_->publish(bad.topic, bad.payload));
    // Then a good one: once it is through, every bad one before it was handled.
    ASSERT_TRUE(watcher_->publish("tolvane/lab/relay/3/set", "ON"));
    ASSERT_TRUE(watcher_->waitFor("tolvane/lab/relay/3", "ON")) << bridgeLog();
    EXPECT_EQ(stateField(board, "relays"), "0x8") << "only relay 3 switched";
    EXPECT_TRUE(bridge_->running());
    const std::string log = bridgeLog();
    // One line per kind of fault, with its first example; the rest are counted.
    for (const Bad& bad : cases) {
        if (!bad.logged.empty()) {
            EXPECT_NE(log.find(bad.logged), std::string::npos) << bad.logged << "\n" << log;
        }
    }
    for (const char* counted : {"\"ON OFF\"", "4096 bytes", "relay \"4\""})
        EXPECT_EQ(log.find(counted), std::string::npos) << counted << "\n" << log;
    EXPECT_NE(log.find("ignored a retained command on tolvane/lab/relay/2/set"), std::string::npos)
        << log;
    EXPECT_EQ(log.find(huge.substr(0, 100)), std::string::npos) << "a big payload is not logged";
    watcher_->publish("tolvane/lab/relay/2/set", "", true); // clears the retained command
}

// A careless or hostile client: 20,000 varied bad messages for two boards and the
// bridge's requests write a few dozen lines at most, and a good command is still answered (the times before
// and after are printed). Commands are logged at the debug level only.
TEST_F(MqttBridgeE2E, FloodOfBadMessagesKeepsTheLogShort) {
    BoardRunner lab({"--tcp", "127.0.0.1:0", "--id", "4"});
    BoardRunner shed({"--tcp", "127.0.0.1:0", "--id", "5"});
    ASSERT_TRUE(lab.ready()) << lab.failure();
    ASSERT_TRUE(shed.ready()) << shed.failure();
    bridge_ = std::make_unique<BridgeRunner>("retry_ms = 300\n" + mqtt_support::brokerTable(broker_, dir_) +
                                             "\n" + tcpBoard("lab", 4, lab.tcpPort()) +
                                             tcpBoard("shed", 5, shed.tcpPort()));
    ASSERT_TRUE(waitOnline("lab")) << bridgeLog();
    ASSERT_TRUE(waitOnline("shed")) << bridgeLog();
    Watcher client(broker_.port(), Broker::kWatcher, Broker::kWatcherPassword, "careless-client");
    ASSERT_TRUE(client.waitConnected());

    // The time from a command to its answer.
    auto commandTime = [&](const std::string& payload, int qos) {
        const std::string expected = payload == "ON" ? "ON" : "OFF";
        watcher_->clear();
        const auto sent = std::chrono::steady_clock::now();
        EXPECT_TRUE(client.publish("tolvane/lab/relay/1/set", payload, false, qos));
        EXPECT_TRUE(watcher_->waitFor("tolvane/lab/relay/1", expected)) << bridgeLog();
        return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - sent);
    };
    const auto before = commandTime("ON", 1);
    const std::string logBefore = bridgeLog();
    const std::size_t linesBefore = std::count(logBefore.begin(), logBefore.end(), '\n');

    std::mt19937 random(28);
    const char* const boards[] = {"lab", "shed", "attic"};
    const char* const levels[] = {"0", "3", "4", "-1", "x", "01", ""};
    const std::string words[] = {"ON", "OFF", "TOGGLE", "{\"state\":\"ON\"}", "[1,2]", "null", "maybe"};
    auto bytes = [&](std::size_t count) {
        std::string text;
        for (std::size_t i = 0; i < count; ++i)
            text += static_cast<char>(random() & 0xFF);
        return text;
    };
    const char* const requests[] = {"scan", "rename", "remove", "reboot", "x.y"};
    for (int i = 0; i < 20'000; ++i) {
        // Every tenth a request: a bad one, or one that cannot be done here.
        const std::string topic =
            i % 10 == 5 ? std::string("tolvane/bridge/bridge-under-test/request/") + requests[random() % 5]
                        : std::string("tolvane/") + boards[random() % 3] + "/relay/" +
                              levels[random() % 7] + "/set";
        std::string payload = words[random() % 7];
        switch (random() % 4) {
        case 0: // a word with binary bytes in it: no command
            payload.insert(random() % (payload.size() + 1), bytes(1 + random() % 3));
            payload += '\x01';
            break;
        case 1:
            payload = i % 40 == 1 ? bytes(5000) : bytes(17 + random() % 40);
            break;
        case 2:
            payload = "{\"relay\": " + std::to_string(random() % 9) + ", \"on\": \"" + payload + "\"}";
            break;
        default:
            payload = bytes(1 + random() % 12) + "\x02";
            break;
        }
        ASSERT_TRUE(client.publish(topic, payload, i % 97 == 0, 0));
    }
    // One client's messages of one QoS come in order: once this one is answered,
    // the flood is through.
    const auto through = commandTime("OFF", 0);
    const auto after = commandTime("ON", 1);
    std::printf("command answered in %lld ms before the flood, %lld ms after it (%lld ms for the "
                "flood to be handled)\n",
                static_cast<long long>(before.count()), static_cast<long long>(after.count()),
                static_cast<long long>(through.count()));

    // What the bound left out is summed up once a line may be written again.
    EXPECT_TRUE(waitUntil([&] { return bridgeLog().find("left out ") != std::string::npos; }, 5s))
        << bridgeLog();
    const std::string log = bridgeLog();
    const std::size_t written = std::count(log.begin(), log.end(), '\n') - linesBefore;
    EXPECT_LE(written, 40u) << log;
    std::printf("%zu lines written for 20,000 bad messages\n", written);
    EXPECT_NE(log.find("warning: board lab: "), std::string::npos) << log;
    EXPECT_NE(log.find("warning: board shed: "), std::string::npos) << log;
    EXPECT_EQ(log.find("relay 1 ON"), std::string::npos) << "commands are debug lines\n" << log;
    EXPECT_TRUE(bridge_->running());
    EXPECT_EQ(stateField(lab, "relays"), "0x2");
}

TEST_F(MqttBridgeE2E, BrokerKilledAndStartedAgain) {
    BoardRunner board({"--tcp", "127.0.0.1:0", "--id", "9"});
    ASSERT_TRUE(board.ready()) << board.failure();
    startBridge(tcpBoard("yard", 9, board.tcpPort()));
    ASSERT_TRUE(waitOnline("yard")) << bridgeLog();

    broker_.kill();
    // The board changes while the broker is away.
    ASSERT_EQ(board.command("inputs 0100"), "ok");
    std::this_thread::sleep_for(500ms);
    watcher_->clear();
    ASSERT_TRUE(broker_.start()) << broker_.failure();
    ASSERT_TRUE(watcher_->waitConnected());
    // The broker kept nothing; the bridge publishes everything again, the
    // change included, and takes commands again.
    ASSERT_TRUE(waitOnline("yard", 40s)) << bridgeLog();
    EXPECT_TRUE(watcher_->waitFor("tolvane/yard/input/2", "ON")) << bridgeLog();
    EXPECT_TRUE(watcher_->waitFor("tolvane/yard/relay/0", "OFF")) << bridgeLog();
    EXPECT_TRUE(watcher_->waitFor("tolvane/bridge/bridge-under-test/availability", "online"));
    ASSERT_TRUE(waitUntil([&] {
        watcher_->publish("tolvane/yard/relay/0/set", "ON");
        return watcher_->waitFor("tolvane/yard/relay/0", "ON", 1s);
    })) << "subscriptions restored\n" << bridgeLog();
    EXPECT_EQ(stateField(board, "relays"), "0x1");
    EXPECT_NE(bridgeLog().find("connection lost"), std::string::npos) << bridgeLog();
}

TEST_F(MqttBridgeE2E, OneLinkLostWhileTheOthersGoOn) {
    BoardRunner steady({"--tcp", "127.0.0.1:0", "--id", "1"});
    ASSERT_TRUE(steady.ready()) << steady.failure();
    const std::string line = dir_.file("line");
    auto unplugged = std::make_unique<BoardRunner>(
        std::vector<std::string>{"--pty", line, "--id", "2", "--relays", "0001"});
    ASSERT_TRUE(unplugged->ready()) << unplugged->failure();
    startBridge(tcpBoard("steady", 1, steady.tcpPort()) + serialBoard("loose", 2, line));
    ASSERT_TRUE(waitOnline("steady")) << bridgeLog();
    ASSERT_TRUE(waitOnline("loose")) << bridgeLog();
    ASSERT_TRUE(watcher_->waitFor("tolvane/loose/relay/0", "ON"));

    unplugged->kill(); // the adapter is pulled out
    // Its device name goes with it (killed, the board cannot remove its link, and
    // the pseudo-terminal's number may soon be another program's).
    ::unlink(line.c_str());
    ASSERT_TRUE(watcher_->waitFor("tolvane/loose/availability", "offline")) << bridgeLog();
    // A command for it is answered with its unchanged state, not kept for later.
    const int answersBefore = watcher_->count("tolvane/loose/relay/0", "ON");
    ASSERT_TRUE(watcher_->publish("tolvane/loose/relay/0/set", "OFF"));
    EXPECT_TRUE(waitUntil([&] {
        return watcher_->count("tolvane/loose/relay/0", "ON") == answersBefore + 1;
    })) << bridgeLog();
    // The other board goes on.
    ASSERT_TRUE(watcher_->publish("tolvane/steady/relay/2/set", "ON"));
    EXPECT_TRUE(watcher_->waitFor("tolvane/steady/relay/2", "ON")) << bridgeLog();
    EXPECT_EQ(stateField(steady, "relays"), "0x4");
    EXPECT_EQ(watcher_->last("tolvane/steady/availability"), "online");
    // Why the line cannot be opened again is said, once while it stays so.
    const std::string cannotOpen = "link serial:" + line + "@9600 cannot be opened: ";
    ASSERT_TRUE(waitUntil([&] { return bridgeLog().find(cannotOpen) != std::string::npos; })) << bridgeLog();

    // Plugged in again, with relays changed meanwhile: the state comes before "online".
    watcher_->clear();
    BoardRunner back({"--pty", line, "--id", "2", "--relays", "0110"});
    ASSERT_TRUE(back.ready()) << back.failure();
    ASSERT_TRUE(waitOnline("loose")) << bridgeLog();
    const int online = watcher_->indexOf("tolvane/loose/availability", "online");
    const int relay0 = watcher_->indexOf("tolvane/loose/relay/0", "OFF");
    const int relay2 = watcher_->indexOf("tolvane/loose/relay/2", "ON");
    EXPECT_GE(relay0, 0);
    EXPECT_LT(relay0, online);
    EXPECT_GE(relay2, 0);
    EXPECT_LT(relay2, online);
    EXPECT_EQ(stateField(back, "relays"), "0x6") << "the command sent while away was not run late";
    const std::string log = bridgeLog();
    EXPECT_EQ(log.find(cannotOpen), log.rfind(cannotOpen)) << log;
}

TEST_F(MqttBridgeE2E, BoardsSharingOneLine) {
    const std::string line = dir_.file("bus");
    BoardRunner bus({"--pty", line, "--boards", "5,137", "--relays", "0000"});
    ASSERT_TRUE(bus.ready()) << bus.failure();
    BoardRunner converter({"--tcp", "127.0.0.1:0", "--boards", "1,2"});
    ASSERT_TRUE(converter.ready()) << converter.failure();
    startBridge(serialBoard("east", 5, line) + serialBoard("west", 137, line) +
                tcpBoard("north", 1, converter.tcpPort()) + tcpBoard("south", 2, converter.tcpPort()));
    for (const char* name : {"east", "west", "north", "south"})
        ASSERT_TRUE(waitOnline(name)) << name << "\n" << bridgeLog();

    // Commands for all four, interleaved; each lands on its own board only.
    for (int k = 0; k < 4; ++k)
        for (const char* name : {"east", "west", "north", "south"}) {
            if ((k + name[0]) % 2 == 0) {
                ASSERT_TRUE(watcher_->publish("tolvane/" + std::string(name) + "/relay/" +
                                                  std::to_string(k) + "/set",
                                              "ON"));
            }
        }
    for (int k = 0; k < 4; ++k)
        for (const char* name : {"east", "west", "north", "south"}) {
            const bool on = (k + name[0]) % 2 == 0;
            EXPECT_TRUE(watcher_->waitFor("tolvane/" + std::string(name) + "/relay/" + std::to_string(k),
                                          on ? "ON" : "OFF"))
                << name << " relay " << k << "\n"
                << bridgeLog();
        }
    // The first board of each process is the one its standard input speaks to.
    EXPECT_EQ(stateField(bus, "relays"), "0xA") << "east: relays 1 and 3 ('e' is odd)";
    EXPECT_EQ(stateField(converter, "relays"), "0x5") << "north: relays 0 and 2";

    // One board on the line stops answering (it moved to another address: the
    // simulator's faults would silence the whole line); the other goes on.
    ASSERT_EQ(bus.command("id 99"), "ok");
    ASSERT_TRUE(watcher_->waitFor("tolvane/east/availability", "offline")) << bridgeLog();
    ASSERT_TRUE(watcher_->publish("tolvane/west/relay/0/set", "ON"));
    EXPECT_TRUE(watcher_->waitFor("tolvane/west/relay/0", "ON")) << bridgeLog();
    EXPECT_EQ(watcher_->last("tolvane/west/availability"), "online");
    EXPECT_EQ(watcher_->last("tolvane/west/availability"), "online");
    ASSERT_EQ(bus.command("id 5"), "ok");
    EXPECT_TRUE(waitOnline("east")) << bridgeLog();
}

// A board that refuses its state reads goes offline (what was published last is
// no longer its state), says why once, and is back when a read succeeds.
TEST_F(MqttBridgeE2E, RefusingBoardGoesOfflineAndBack) {
    BoardRunner board({"--tcp", "127.0.0.1:0", "--id", "6"});
    ASSERT_TRUE(board.ready()) << board.failure();
    startBridge(tcpBoard("picky", 6, board.tcpPort(), 50), "retry_max_ms = 300");
    ASSERT_TRUE(waitOnline("picky")) << bridgeLog();
    watcher_->clear();
    ASSERT_EQ(board.command("fault status:83"), "ok");
    ASSERT_TRUE(watcher_->waitFor("tolvane/picky/availability", "offline")) << bridgeLog();
    // A command meanwhile: answered with the unchanged state, not sent.
    ASSERT_TRUE(watcher_->publish("tolvane/picky/relay/1/set", "ON"));
    EXPECT_TRUE(watcher_->waitFor("tolvane/picky/relay/1", "OFF")) << bridgeLog();
    // Several refused retries (300 ms apart at most), then the board answers again.
    const std::string refused = "picky: offline: it refuses state reads: Parameter Error!";
    ASSERT_TRUE(waitUntil([&] {
        const std::string log = bridgeLog();
        std::size_t reads = 0;
        for (std::size_t at = log.find("board picky: > "); at != std::string::npos;
             at = log.find("board picky: > ", at + 1))
            ++reads;
        return reads >= 6;
    })) << bridgeLog();
    ASSERT_EQ(board.command("fault clear"), "ok");
    ASSERT_TRUE(waitOnline("picky")) << bridgeLog();
    const std::string log = bridgeLog();
    std::size_t mentions = 0;
    for (std::size_t at = log.find("refuses state reads"); at != std::string::npos;
         at = log.find("refuses state reads", at + 1))
        ++mentions;
    EXPECT_EQ(mentions, 1u) << "logged once\n" << log;
    EXPECT_NE(log.find(refused), std::string::npos) << log;
    EXPECT_EQ(stateField(board, "relays"), "0x0");
}

// Payloads as other bridges' users write them: any case, white space around,
// TOGGLE; anything else is answered with the unchanged state and logged once.
TEST_F(MqttBridgeE2E, PayloadVariantsAndToggle) {
    BoardRunner board({"--tcp", "127.0.0.1:0", "--id", "4"});
    ASSERT_TRUE(board.ready()) << board.failure();
    startBridge(tcpBoard("lab", 4, board.tcpPort(), 1000));
    ASSERT_TRUE(waitOnline("lab")) << bridgeLog();
    // Once a command on another relay is answered, the publications of the start
    // (which may come twice: at the connection and when the board came online)
    // are through.
    ASSERT_TRUE(watcher_->publish("tolvane/lab/relay/3/set", "ON"));
    ASSERT_TRUE(watcher_->waitFor("tolvane/lab/relay/3", "ON")) << bridgeLog();
    watcher_->clear();
    struct Step {
        const char* payload;
        const char* relays; // the board's relays after it (relay 3 is on)
    } steps[] = {{"on", "0x9"}, {" Off\n", "0x8"}, {"TOGGLE", "0x9"}, {"toggle", "0x8"},
                 {"ON\r\n", "0x9"}, {"bogus", "0x9"}, {"bogus", "0x9"}, {"bogus", "0x9"}};
    int answers = 0;
    for (const Step& step : steps) {
        ASSERT_TRUE(watcher_->publish("tolvane/lab/relay/0/set", step.payload));
        ++answers;
        ASSERT_TRUE(waitUntil([&] {
            int seen = 0;
            for (const auto& message : watcher_->messages())
                seen += message.topic == "tolvane/lab/relay/0";
            return seen >= answers;
        })) << step.payload << "\n" << bridgeLog();
        EXPECT_EQ(stateField(board, "relays"), step.relays) << step.payload;
    }
    EXPECT_EQ(watcher_->last("tolvane/lab/relay/0"), "ON");
    const std::string log = bridgeLog();
    EXPECT_EQ(log.find("ignored the payload \"bogus\""), log.rfind("ignored the payload \"bogus\""))
        << "logged once\n" << log;
    EXPECT_NE(log.find("ignored the payload \"bogus\""), std::string::npos) << log;
}

// Dead boards beside a live one on one line: they are tried once at a time,
// at growing intervals, and a command for the live board waits behind at most
// one such try.
TEST_F(MqttBridgeE2E, SilentBoardsBesideALiveOne) {
    BoardRunner bus({"--tcp", "127.0.0.1:0", "--boards", "1"});
    ASSERT_TRUE(bus.ready()) << bus.failure();
    std::string boards = tcpBoard("live", 1, bus.tcpPort(), 200);
    for (int id = 2; id <= 5; ++id)
        boards += tcpBoard("dead" + std::to_string(id), id, bus.tcpPort(), 200);
    startBridge(boards, "reply_timeout_ms = 100\nretry_max_ms = 1200");
    ASSERT_TRUE(waitOnline("live")) << bridgeLog();
    // The publications of the start are through once a first command is answered.
    ASSERT_TRUE(watcher_->publish("tolvane/live/relay/3/set", "ON"));
    ASSERT_TRUE(watcher_->waitFor("tolvane/live/relay/3", "ON")) << bridgeLog();
    watcher_->clear();
    for (int i = 0; i < 40; ++i) {
        const std::string payload = i % 2 ? "OFF" : "ON";
        ASSERT_TRUE(watcher_->publish("tolvane/live/relay/2/set", payload));
        ASSERT_TRUE(waitUntil([&] {
            return watcher_->count("tolvane/live/relay/2", "ON") +
                       watcher_->count("tolvane/live/relay/2", "OFF") >= i + 1;
        })) << i << "\n" << bridgeLog();
    }
    EXPECT_EQ(watcher_->count("tolvane/live/availability", "offline"), 0) << bridgeLog();
    // From the frame log: between a command's arrival and its own request, no
    // more than one request to a dead board.
    const std::string log = bridgeLog();
    std::size_t commands = 0;
    std::size_t worst = 0;
    for (std::size_t at = log.find("board live: command relay 2"); at != std::string::npos;
         at = log.find("board live: command relay 2", at + 1)) {
        const std::size_t sent = log.find("board live: > ", at);
        ASSERT_NE(sent, std::string::npos) << log.substr(at);
        std::size_t deadTries = 0;
        for (std::size_t dead = log.find("board dead", at); dead != std::string::npos && dead < sent;
             dead = log.find("board dead", dead + 1))
            deadTries += log.compare(dead + 11, 4, ": > ") == 0;
        worst = std::max(worst, deadTries);
        ++commands;
    }
    EXPECT_EQ(commands, 40u);
    EXPECT_LE(worst, 1u) << log;
    // Each dead board is tried at growing intervals: 300 ms, then 600 ms ... (the
    // scheduled wait is a lower bound, whatever the machine's load).
    const auto triesOf = [&](const std::string& log, int id) {
        std::vector<long> times; // milliseconds of the day, from the log's time stamps
        const std::string marker = "board dead" + std::to_string(id) + ": > ";
        for (std::size_t at = log.find(marker); at != std::string::npos; at = log.find(marker, at + 1)) {
            const std::size_t lineStart = log.rfind('\n', at) + 1;
            const std::string stamp = log.substr(lineStart + 11, 12); // HH:MM:SS.mmm
            times.push_back(((std::stol(stamp.substr(0, 2)) * 60 + std::stol(stamp.substr(3, 2))) * 60 +
                             std::stol(stamp.substr(6, 2))) * 1000 + std::stol(stamp.substr(9, 3)));
        }
        return times;
    };
    ASSERT_TRUE(waitUntil([&] {
        const std::string now = bridgeLog();
        for (int id = 2; id <= 5; ++id)
            if (triesOf(now, id).size() < 4)
                return false;
        return true;
    })) << bridgeLog();
    const std::string later = bridgeLog();
    for (int id = 2; id <= 5; ++id) {
        const auto times = triesOf(later, id);
        EXPECT_GE(times[2] - times[1], 550) << "dead" << id << ": the second wait is twice the first";
        EXPECT_GE(times[3] - times[2], 1150) << "dead" << id << ": then the longest (1200 ms)";
    }
    // Each dead board was said to be gone once, not at every try.
    for (int id = 2; id <= 5; ++id) {
        const std::string said = "board dead" + std::to_string(id) + ": not reachable";
        EXPECT_EQ(log.find(said), log.rfind(said)) << log;
    }
}

// Two bridges with one client ID throw each other off the broker: recognised,
// said, and tried again with back-off. The back-off's steps are the test's (0.2 s
// to 1.6 s instead of 1 s to 30 s): the default's 1 + 2 + 4 + 8 s is not what is tested.
TEST_F(MqttBridgeE2E, ClientIdClashIsRecognised) {
    BoardRunner board({"--tcp", "127.0.0.1:0", "--boards", "1,2"});
    ASSERT_TRUE(board.ready()) << board.failure();
    // Keys of [broker], which brokerTable leaves open.
    const std::string quickBackOff = "reconnect_ms = 200\nreconnect_max_ms = 1600\n";
    startBridge(quickBackOff + tcpBoard("first", 1, board.tcpPort(), 1000));
    ASSERT_TRUE(waitOnline("first")) << bridgeLog();
    BridgeRunner twin("retry_ms = 300\n" + mqtt_support::brokerTable(broker_, dir_) + quickBackOff +
                      tcpBoard("second", 2, board.tcpPort(), 1000));
    const std::string clash = "another client probably uses the client ID bridge-under-test";
    EXPECT_TRUE(waitUntil([&] {
        return bridgeLog().find(clash) != std::string::npos || twin.log().find(clash) != std::string::npos;
    }, 40s)) << bridgeLog() << "\n----\n" << twin.log();
    // The losses after the one that was explained are logged too.
    EXPECT_TRUE(waitUntil([&] {
        for (const std::string& log : {bridgeLog(), twin.log()}) {
            const auto said = log.find(clash);
            if (said != std::string::npos && log.find("times in a row; trying again", said) != std::string::npos)
                return true;
        }
        return false;
    }, 40s)) << bridgeLog() << "\n----\n" << twin.log();
    EXPECT_TRUE(bridge_->running());
    EXPECT_TRUE(twin.running());
}

TEST_F(MqttBridgeE2E, LastWillAndCleanStop) {
    BoardRunner board({"--tcp", "127.0.0.1:0", "--id", "8"});
    ASSERT_TRUE(board.ready()) << board.failure();
    startBridge(tcpBoard("gate", 8, board.tcpPort()));
    ASSERT_TRUE(waitOnline("gate")) << bridgeLog();
    const std::string bridgeTopic = "tolvane/bridge/bridge-under-test/availability";

    // A clean stop says goodbye for the bridge and every board.
    EXPECT_EQ(bridge_->stop(SIGTERM), 0) << bridgeLog();
    EXPECT_TRUE(watcher_->waitFor("tolvane/gate/availability", "offline"));
    EXPECT_TRUE(watcher_->waitFor(bridgeTopic, "offline"));

    // A bridge that dies leaves its last will.
    startBridge(tcpBoard("gate", 8, board.tcpPort()));
    ASSERT_TRUE(waitOnline("gate")) << bridgeLog();
    ASSERT_TRUE(watcher_->waitFor(bridgeTopic, "online"));
    bridge_->stop(SIGKILL);
    EXPECT_TRUE(watcher_->waitFor(bridgeTopic, "offline", 20s)) << "the broker sends the will";
}

// Started with SIGINT ignored (nohup, a background job of a script), the bridge leaves
// it ignored and goes on serving; SIGTERM still stops it cleanly.
TEST_F(MqttBridgeE2E, SigintIgnoredAtTheStartStaysIgnored) {
    BoardRunner board({"--tcp", "127.0.0.1:0", "--id", "8"});
    ASSERT_TRUE(board.ready()) << board.failure();
    struct sigaction ignore {}, before {};
    ignore.sa_handler = SIG_IGN;
    ASSERT_EQ(::sigaction(SIGINT, &ignore, &before), 0);
    startBridge(tcpBoard("gate", 8, board.tcpPort())); // the child inherits the ignored SIGINT
    ::sigaction(SIGINT, &before, nullptr);
    ASSERT_TRUE(waitOnline("gate")) << bridgeLog();

    ASSERT_EQ(::kill(bridge_->pid(), SIGINT), 0);
    // A command answered after the signal: taken, the signal would have stopped the bridge.
    ASSERT_TRUE(watcher_->publish("tolvane/gate/relay/2/set", "ON"));
    EXPECT_TRUE(watcher_->waitFor("tolvane/gate/relay/2", "ON")) << bridgeLog();
    EXPECT_TRUE(bridge_->running()) << bridgeLog();
    EXPECT_EQ(bridgeLog().find("stopping (SIGINT)"), std::string::npos) << bridgeLog();
    EXPECT_EQ(bridge_->stop(SIGTERM), 0) << bridgeLog();
    EXPECT_NE(bridgeLog().find("stopping (SIGTERM)"), std::string::npos) << bridgeLog();
}

TEST_F(MqttBridgeE2E, WrongPasswordIsReportedAndRetried) {
    BoardRunner board({"--tcp", "127.0.0.1:0", "--id", "8"});
    ASSERT_TRUE(board.ready()) << board.failure();
    const std::string config = "[broker]\nhost = \"127.0.0.1\"\nport = " +
                               std::to_string(broker_.port()) +
                               "\nusername = \"bridge\"\npassword_file = \"" +
                               dir_.write("wrong", "not-the-password\n") + "\"\n" +
                               tcpBoard("gate", 8, board.tcpPort());
    bridge_ = std::make_unique<BridgeRunner>(config);
    EXPECT_TRUE(waitUntil([&] { return bridgeLog().find("refused the connection") != std::string::npos; }))
        << bridgeLog();
    EXPECT_TRUE(bridge_->running());
    EXPECT_EQ(bridgeLog().find("not-the-password"), std::string::npos) << "never logged";
}

TEST(MqttBridgeTls, ConnectsOnlyToABrokerItsCaVouchesFor) {
    Broker broker(true);
    ASSERT_TRUE(broker.start()) << broker.failure();
    Watcher watcher(broker.port(), Broker::kWatcher, Broker::kWatcherPassword);
    ASSERT_TRUE(watcher.waitConnected());
    watcher.subscribe("tolvane/#");
    BoardRunner board({"--tcp", "127.0.0.1:0", "--boards", "1,2"});
    ASSERT_TRUE(board.ready()) << board.failure();
    mqtt_support::TempDir dir;
    const std::string passwordFile = dir.write("password", std::string(Broker::kPassword) + "\n");
    auto config = [&](const std::string& clientId, const std::string& caFile, const std::string& name,
                      int id) {
        return "[broker]\nhost = \"127.0.0.1\"\nport = " + std::to_string(broker.tlsPort()) +
               "\nusername = \"bridge\"\npassword_file = \"" + passwordFile + "\"\nclient_id = \"" +
               clientId + "\"\nca_file = \"" + caFile + "\"\n" + tcpBoard(name, id, board.tcpPort());
    };
    BridgeRunner trusting(config("trusting", broker.caFile(), "inside", 1));
    EXPECT_TRUE(watcher.waitFor("tolvane/inside/availability", "online")) << trusting.log();

    // A broker whose certificate the configured CA did not sign is not spoken to.
    BridgeRunner wary(config("wary", broker.strangerCaFile(), "outside", 2));
    EXPECT_TRUE(waitUntil([&] { return wary.log().find("cannot connect") != std::string::npos; }))
        << wary.log();
    std::this_thread::sleep_for(1s);
    EXPECT_FALSE(watcher.last("tolvane/outside/availability")) << wary.log();
    EXPECT_TRUE(wary.running());
}

// The broker's certificate refused: the reason from the certificate check
// (unknown CA, host name) is in the log, and the bridge keeps trying.
TEST(MqttBridgeTls, RefusalsSayWhy) {
    Broker broker(true);
    ASSERT_TRUE(broker.start()) << broker.failure();
    BoardRunner board({"--tcp", "127.0.0.1:0", "--id", "1"});
    ASSERT_TRUE(board.ready()) << board.failure();
    mqtt_support::TempDir dir;
    const std::string passwordFile = dir.write("password", std::string(Broker::kPassword) + "\n");
    auto config = [&](const std::string& host, const std::string& caFile) {
        return "[broker]\nhost = \"" + host + "\"\nport = " + std::to_string(broker.tlsPort()) +
               "\nusername = \"bridge\"\npassword_file = \"" + passwordFile + "\"\nca_file = \"" +
               caFile + "\"\n" + tcpBoard("b", 1, board.tcpPort());
    };
    BridgeRunner stranger(config("127.0.0.1", broker.strangerCaFile()));
    EXPECT_TRUE(waitUntil([&] {
        // The chain ends in a CA the configured one is not: OpenSSL's words.
        const std::string log = stranger.log();
        return log.find("the broker's certificate: self-signed certificate in certificate chain") !=
                   std::string::npos ||
               log.find("the broker's certificate: unable to get local issuer certificate") !=
                   std::string::npos;
    })) << stranger.log();
    // The certificate is for 127.0.0.1 only.
    BridgeRunner misnamed(config("localhost", broker.caFile()));
    EXPECT_TRUE(waitUntil([&] {
        return misnamed.log().find("the broker's certificate: hostname mismatch (it is not made out for "
                                   "localhost)") != std::string::npos;
    })) << misnamed.log();
    EXPECT_TRUE(stranger.running());
    EXPECT_TRUE(misnamed.running());
}

// A CA file that cannot be used: --check says why, and the bridge stops at its
// start with exit status 1 and one line.
TEST(MqttBridgeProgram, UnusableCaFileStopsItWithOneLine) {
    mqtt_support::TempDir dir;
    const struct {
        const char* what;
        std::string caFile;
        const char* reason;
    } cases[] = {
        {"missing", dir.file("absent.crt"), "does not exist"},
        {"garbage", dir.write("garbage.crt", "not a certificate\n"), "holds no PEM certificate"},
        {"directory", dir.path(), "is a directory"},
    };
    for (const auto& c : cases) {
        const std::string path = dir.write(
            "mqtt.toml", "[broker]\nhost = \"127.0.0.1\"\nport = " + std::to_string(mqtt_support::freeTcpPort()) +
                             "\nca_file = \"" + c.caFile + "\"\n" +
                             tcpBoard("b", 1, mqtt_support::freeTcpPort()));
        for (const bool check : {true, false}) {
            std::vector<std::string> arguments = {"--config", path};
            if (check)
                arguments.push_back("--check");
            const auto result = posix_support::run(mqtt_support::bridgeProgram(), arguments, 20s);
            EXPECT_EQ(result.exitCode, 1) << c.what << (check ? " --check" : "");
            EXPECT_NE(result.err.find("broker.ca_file " + c.caFile + " " + c.reason), std::string::npos)
                << c.what << ": " << result.err;
            EXPECT_EQ(std::count(result.err.begin(), result.err.end(), '\n'), 1) << result.err;
        }
    }
}

// Over TLS a broker that went away is found again when it returns (the library
// alone would wait on the refused connection for ever).
TEST(MqttBridgeTls, BrokerRestartedIsFoundAgain) {
    Broker broker(true);
    ASSERT_TRUE(broker.start()) << broker.failure();
    Watcher watcher(broker.port(), Broker::kWatcher, Broker::kWatcherPassword);
    ASSERT_TRUE(watcher.waitConnected());
    watcher.subscribe("tolvane/#");
    BoardRunner board({"--tcp", "127.0.0.1:0", "--id", "1"});
    ASSERT_TRUE(board.ready()) << board.failure();
    mqtt_support::TempDir dir;
    const std::string passwordFile = dir.write("password", std::string(Broker::kPassword) + "\n");
    BridgeRunner bridge("[broker]\nhost = \"127.0.0.1\"\nport = " + std::to_string(broker.tlsPort()) +
                        "\nusername = \"bridge\"\npassword_file = \"" + passwordFile +
                        "\"\nca_file = \"" + broker.caFile() + "\"\n" +
                        tcpBoard("b", 1, board.tcpPort()));
    ASSERT_TRUE(watcher.waitFor("tolvane/b/availability", "online")) << bridge.log();
    broker.kill();
    ASSERT_TRUE(waitUntil([&] { return bridge.log().find("connection lost") != std::string::npos; }))
        << bridge.log();
    ASSERT_TRUE(waitUntil([&] {
        return bridge.log().find("cannot connect") != std::string::npos ||
               bridge.log().find("connection lost (the connection was refused") != std::string::npos;
    })) << bridge.log();
    watcher.clear();
    ASSERT_TRUE(broker.start()) << broker.failure();
    EXPECT_TRUE(watcher.waitFor("tolvane/b/availability", "online")) << bridge.log();
}

// A CA file that breaks while the bridge runs (found when it connects): one
// line, exit status 1; retrying could not mend it.
TEST(MqttBridgeProgram, CaFileBrokenWhileRunningStopsIt) {
    Broker broker(true); // not started yet: the bridge waits for it
    BoardRunner board({"--tcp", "127.0.0.1:0", "--id", "1"});
    ASSERT_TRUE(board.ready()) << board.failure();
    mqtt_support::TempDir dir;
    std::ifstream good(broker.caFile());
    const std::string caText((std::istreambuf_iterator<char>(good)), std::istreambuf_iterator<char>());
    const std::string caFile = dir.write("ca.crt", caText);
    const std::string passwordFile = dir.write("password", std::string(Broker::kPassword) + "\n");
    BridgeRunner bridge("[broker]\nhost = \"127.0.0.1\"\nport = " + std::to_string(broker.tlsPort()) +
                        "\nusername = \"bridge\"\npassword_file = \"" + passwordFile +
                        "\"\nca_file = \"" + caFile + "\"\n" + tcpBoard("b", 1, board.tcpPort()));
    ASSERT_TRUE(waitUntil([&] { return bridge.log().find("cannot connect") != std::string::npos; }))
        << bridge.log();
    dir.write("ca.crt", "overwritten by mistake\n");
    ASSERT_TRUE(broker.start()) << broker.failure();
    ASSERT_TRUE(waitUntil([&] { return !bridge.running(); }, 20s)) << bridge.log();
    EXPECT_EQ(bridge.stop(SIGTERM), 1) << bridge.log();
    const std::string log = bridge.log();
    EXPECT_NE(log.find("error: stopping: broker.ca_file " + caFile + " holds no PEM certificate"),
              std::string::npos)
        << log;
}

// Under systemd (Type=notify): READY=1 once it runs, WATCHDOG=1 again and again
// while it does, STOPPING=1 at a stop, on the socket systemd names.
TEST(MqttBridgeProgram, TellsSystemdReadyAliveAndStopping) {
    Broker broker;
    ASSERT_TRUE(broker.start()) << broker.failure();
    BoardRunner board({"--tcp", "127.0.0.1:0", "--id", "1"});
    ASSERT_TRUE(board.ready()) << board.failure();
    mqtt_support::TempDir dir;
    mqtt_support::NotifySocket notify(dir.file("notify"));
    ASSERT_TRUE(notify.bound());
    ::setenv("NOTIFY_SOCKET", notify.path().c_str(), 1);
    ::setenv("WATCHDOG_USEC", "1000000", 1);
    BridgeRunner bridge(mqtt_support::brokerTable(broker, dir) + tcpBoard("b", 1, board.tcpPort()));
    ::unsetenv("NOTIFY_SOCKET");
    ::unsetenv("WATCHDOG_USEC");
    EXPECT_TRUE(notify.waitFor("READY=1")) << bridge.log();
    EXPECT_TRUE(notify.waitFor("WATCHDOG=1", 3)) << bridge.log();
    EXPECT_EQ(bridge.stop(SIGTERM), 0);
    EXPECT_TRUE(notify.waitFor("STOPPING=1")) << bridge.log();
    ASSERT_FALSE(notify.received().empty());
    EXPECT_EQ(notify.received().front(), "READY=1");
}

// More than 65,536 publications (every message ID used and used again), then
// a clean stop: the goodbye is confirmed by the broker and every availability
// ends "offline".
TEST(MqttConnectionGoodbye, ConfirmedAfterTheMessageIdsWrap) {
    Broker broker;
    ASSERT_TRUE(broker.start()) << broker.failure();
    Watcher watcher(broker.port(), Broker::kWatcher, Broker::kWatcherPassword);
    ASSERT_TRUE(watcher.waitConnected());
    watcher.subscribe("tolvane/+/availability");
    mqtt_bridge::Log::init(false);
    const mqtt_bridge::BrokerConfig settings = mqtt_support::brokerSettings(broker, "goodbye-test");
    std::atomic<bool> connected{false};
    mqtt_bridge::MqttConnection::Handlers handlers;
    handlers.connected = [&connected] { connected = true; };
    mqtt_bridge::MqttConnection connection(settings, Broker::kPassword, "tolvane/bridge/availability",
                                           handlers);
    connection.start();
    ASSERT_TRUE(waitUntil([&] { return connected.load(); }));
    std::vector<std::pair<std::string, std::string>> farewell;
    for (int board = 0; board < 16; ++board) {
        const std::string topic = "tolvane/b" + std::to_string(board) + "/availability";
        ASSERT_TRUE(connection.publish(topic, "online", true));
        farewell.emplace_back(topic, "offline");
    }
    farewell.emplace_back("tolvane/bridge/availability", "offline");
    // The state messages of a long run (QoS 0), 70,000 of them.
    for (int i = 0; i < 70'000; ++i) {
        while (!connection.publish("load/relay", i % 2 ? "ON" : "OFF", false))
            ASSERT_TRUE(connection.connected());
    }
    ASSERT_TRUE(watcher.waitFor("tolvane/b15/availability", "online"));
    EXPECT_TRUE(connection.stop(farewell, 5s)) << "confirmed by the broker";
    for (const auto& [topic, payload] : farewell)
        EXPECT_TRUE(watcher.waitFor(topic, "offline")) << topic;
}

TEST(MqttBridgeProgram, MalformedConfigurationStopsItWithOneLine) {
    mqtt_support::TempDir dir;
    const std::string path = dir.write("mqtt.toml", "[[board]]\nname = \"a b\"\nid = 1\nserial = \"COM1\"\n");
    const auto result = posix_support::run(mqtt_support::bridgeProgram(), {"--config", path}, 20s);
    EXPECT_EQ(result.exitCode, 1);
    EXPECT_NE(result.err.find(path + ":2: board[0].name: board name \"a b\" contains a space"),
              std::string::npos)
        << result.err;
    EXPECT_EQ(std::count(result.err.begin(), result.err.end(), '\n'), 1) << result.err;

    const auto missing = posix_support::run(mqtt_support::bridgeProgram(),
                                            {"--config", dir.file("absent.toml")}, 20s);
    EXPECT_EQ(missing.exitCode, 1);
    EXPECT_NE(missing.err.find("absent.toml: cannot be read"), std::string::npos) << missing.err;
}

// The command line before any configuration is read: a shortened option is a usage
// error that names the option meant, and the version is one line.
TEST(MqttBridgeProgram, CommandLineIsCheckedFirst) {
    const struct {
        std::vector<std::string> arguments;
        int exitCode;
        const char* said; // on standard error
        const char* printed; // pattern of the whole standard output
    } cases[] = {
        {{"--conf", "X"}, 2, "options are written in full (--config)", ""},
        {{"--vers"}, 2, "options are written in full (--version)", ""},
        {{"-V"}, 0, "", R"(tolvane-mqtt \d+\.\d+\.\d+\n)"},
        {{"--version"}, 0, "", R"(tolvane-mqtt \d+\.\d+\.\d+\n)"},
    };
    for (const auto& c : cases) {
        const std::string name = c.arguments[0];
        const auto result = posix_support::run(mqtt_support::bridgeProgram(), c.arguments, 20s);
        EXPECT_EQ(result.exitCode, c.exitCode) << name << ": " << result.err;
        EXPECT_NE(result.err.find(c.said), std::string::npos) << name << ": " << result.err;
        EXPECT_TRUE(std::regex_match(result.out, std::regex(c.printed))) << name << ": " << result.out;
    }
}

// --check counts what it read, one of a kind in the singular.
TEST(MqttBridgeProgram, CheckCountsBoardsLinesAndLinks) {
    mqtt_support::TempDir dir;
    const std::string config = dir.write("mqtt.toml", "[[board]]\nname = \"a\"\nid = 1\nserial = \"/dev/ttyUSB7\"\n"
                                                      "[[line]]\nname = \"bus\"\nhost = \"192.0.2.7\"\n"
                                                      "[[line]]\nname = \"bus2\"\nhost = \"192.0.2.8\"\n");
    const auto result = posix_support::run(mqtt_support::bridgeProgram(), {"--check", "--config", config}, 20s);
    EXPECT_EQ(result.exitCode, 0) << result.err;
    EXPECT_EQ(result.out, config + ": 1 board and 2 lines on 3 links, broker localhost:1883\n") << result.err;
}

// A broker that takes the TCP connection but never answers is given up after the
// connection timeout, and the line says how long that was.
TEST(MqttConnectionTimeout, SilentBrokerIsGivenUpAfterTheTimeout) {
    std::uint16_t port = 0;
    const int listening = posix_support::listenOnLoopback(4, port); // never accepts, never answers
    ASSERT_GE(listening, 0);
    mqtt_support::StderrCapture log;
    mqtt_bridge::Log::init(false);
    mqtt_bridge::BrokerConfig settings;
    settings.host = "127.0.0.1";
    settings.port = port;
    settings.clientId = "timeout-test";
    settings.connectTimeout = 1500ms;
    {
        mqtt_bridge::MqttConnection connection(settings, "", "tolvane/bridge/availability", {});
        connection.start();
        EXPECT_TRUE(waitUntil([&] {
            return log.text().find("cannot connect (no answer within 1.5 s)") != std::string::npos;
        }, 10s)) << log.text();
        connection.stop({}, 0ms);
    }
    ::close(listening);
}

// Faults of the password file name the configuration's file, line and key.
TEST(MqttBridgeProgram, PasswordFileFaultsNameTheConfigurationLine) {
    mqtt_support::TempDir dir;
    const std::string directory = dir.file("secrets");
    ASSERT_EQ(::mkdir(directory.c_str(), 0700), 0);
    struct Case {
        std::string file;
        std::string said;
    } cases[] = {
        {directory, directory + " is a directory"},
        {dir.write("empty", ""), dir.file("empty") + " is empty"},
        {dir.file("absent"), dir.file("absent") + " cannot be read: No such file or directory"},
    };
    for (const Case& c : cases) {
        const std::string config = dir.write(
            "mqtt.toml", "[broker]\nusername = \"bridge\"\npassword_file = \"" + c.file +
                             "\"\n[[board]]\nname = \"a\"\nid = 1\nserial = \"COM1\"\n");
        const auto result =
            posix_support::run(mqtt_support::bridgeProgram(), {"--check", "--config", config}, 20s);
        EXPECT_EQ(result.exitCode, 1) << c.file;
        EXPECT_NE(result.err.find("configuration: " + config + ":3: broker.password_file: " + c.said),
                  std::string::npos)
            << result.err;
        EXPECT_EQ(std::count(result.err.begin(), result.err.end(), '\n'), 1) << result.err;
    }
}

// The access control list of the bridge guide's broker step, its users named as the
// test broker's: the bridge's user "tolvane" as "bridge", the second user
// "homeassistant" as "watcher". Empty when the guide holds no such list.
std::string guideAcl() {
    std::ifstream guide(TOLVANE_BRIDGE_GUIDE);
    std::string line;
    std::string acl;
    bool inside = false;
    while (std::getline(guide, line)) {
        const auto start = line.find_first_not_of(' ');
        std::string text = start == std::string::npos ? std::string() : line.substr(start);
        if (!inside) {
            inside = text.find("/etc/mosquitto/tolvane.acl <<'END'") != std::string::npos;
            continue;
        }
        if (text == "END")
            return acl;
        if (text == "user tolvane")
            text = std::string("user ") + Broker::kUser;
        else if (text == "user homeassistant")
            text = std::string("user ") + Broker::kWatcher;
        acl += text + "\n";
    }
    return {};
}

// The guide's access control list: the bridge works under it, the second user
// (Home Assistant or a person) switches relays, sends requests, reads everything and
// writes Home Assistant's status, and cannot publish a state, an availability or a
// discovery message.
TEST(MqttBridgeAcl, OthersSendCommandsButCannotFakeStates) {
    const std::string acl = guideAcl();
    ASSERT_NE(acl.find(std::string("user ") + Broker::kUser + "\n"), std::string::npos) << acl;
    ASSERT_NE(acl.find(std::string("user ") + Broker::kWatcher + "\n"), std::string::npos) << acl;
    Broker broker(false, acl);
    ASSERT_TRUE(broker.start()) << broker.failure();
    BoardRunner board({"--tcp", "127.0.0.1:0", "--id", "6"});
    ASSERT_TRUE(board.ready()) << board.failure();
    Watcher watcher(broker.port(), Broker::kWatcher, Broker::kWatcherPassword);
    ASSERT_TRUE(watcher.waitConnected()) << broker.log();
    watcher.subscribe("tolvane/#");
    watcher.subscribe("homeassistant/#");
    mqtt_support::TempDir dir;
    BridgeRunner bridge(mqtt_support::brokerTable(broker, dir) + tcpBoard("mill", 6, board.tcpPort()));
    ASSERT_TRUE(watcher.waitFor("tolvane/mill/availability", "online")) << bridge.log();
    EXPECT_TRUE(watcher.waitFor("tolvane/bridge/bridge-under-test/availability", "online"));
    EXPECT_TRUE(watcher.last("homeassistant/switch/tolvane_mill/relay_0/config")) << "discovery";

    // Fakes first, then a command: once its answer is in, the fakes had their chance.
    for (const char* topic : {"tolvane/mill/relay/0", "tolvane/mill/input/1", "tolvane/mill/availability",
                              "tolvane/bridge/bridge-under-test/availability",
                              "homeassistant/switch/tolvane_mill/relay_0/config"})
        ASSERT_TRUE(watcher.publish(topic, "FAKE", true));
    ASSERT_TRUE(watcher.publish("homeassistant/status", "online")); // Home Assistant's birth message
    ASSERT_TRUE(watcher.publish("tolvane/mill/relay/3/set", "ON"));
    EXPECT_TRUE(watcher.waitFor("tolvane/mill/relay/3", "ON")) << bridge.log();
    EXPECT_EQ(stateField(board, "relays"), "0x8");
    for (const auto& message : watcher.messages())
        EXPECT_NE(message.payload, "FAKE") << message.topic;
    EXPECT_EQ(watcher.last("tolvane/mill/relay/0"), "OFF");
    EXPECT_TRUE(watcher.waitFor("homeassistant/status", "online"));
    // Requests too (the answer comes on the bridge's response topic).
    ASSERT_TRUE(watcher.publish("tolvane/bridge/bridge-under-test/request/remove", "{\"board\": \"mill\"}"));
    EXPECT_TRUE(waitUntil([&] {
        return watcher.last("tolvane/bridge/bridge-under-test/response/remove").has_value();
    })) << bridge.log();
}

} // namespace
