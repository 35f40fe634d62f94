// The bridge in this process, with a recording publisher in place of the broker
// and tolvane-board for the board: what it publishes, in which order, and when
// the connection comes and goes in the middle.
#include "board_runner.h"
#include "bridge.h"
#include "config.h"
#include "frame.h"
#include "log.h"
#include "mqtt_fixture.h"
#include "scripted_peer.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <atomic>
#include <functional>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

#include <mutex>
#include <string>
#include <vector>

namespace {

using mqtt_support::waitUntil;
using posix_support::BoardRunner;
using namespace std::chrono_literals;

// Records what is sent; while "disconnected" it refuses, as the connection does.
class RecordingPublisher : public mqtt_bridge::Publisher {
public:
    struct Sent {
        std::string topic;
        std::string payload;
    };

    bool publish(const std::string& topic, std::string_view payload, bool) override {
        std::lock_guard lock(mutex_);
        ++attempts_;
        if (refuseNext_ > 0) {
            --refuseNext_;
            return false;
        }
        if (!connected_)
            return false;
        sent_.push_back({topic, std::string(payload)});
        return true;
    }

    void setConnected(bool connected) {
        std::lock_guard lock(mutex_);
        connected_ = connected;
    }
    // The next `count` publications fail although connected: the connection came
    // up (or went down) while a board's messages were being sent.
    void refuseNext(int count) {
        std::lock_guard lock(mutex_);
        refuseNext_ = count;
    }
    std::vector<Sent> sent() const {
        std::lock_guard lock(mutex_);
        return sent_;
    }
    int attempts() const {
        std::lock_guard lock(mutex_);
        return attempts_;
    }
    int indexOf(const std::string& topic, const std::string& payload) const {
        std::lock_guard lock(mutex_);
        for (std::size_t i = 0; i < sent_.size(); ++i)
            if (sent_[i].topic == topic && sent_[i].payload == payload)
                return static_cast<int>(i);
        return -1;
    }
    int count(const std::string& topic) const {
        std::lock_guard lock(mutex_);
        int n = 0;
        for (const auto& message : sent_)
            n += message.topic == topic;
        return n;
    }
    void clear() {
        std::lock_guard lock(mutex_);
        sent_.clear();
    }

private:
    mutable std::mutex mutex_;
    bool connected_ = true;
    int refuseNext_ = 0;
    int attempts_ = 0;
    std::vector<Sent> sent_;
};

// The bridge publishes its list of boards and this count after a board's own
// messages: tests that count what is sent wait for it first.
constexpr const char* kOnlineCount = "tolvane/bridge/t/boards_online";

mqtt_bridge::BridgeConfig configFor(std::uint16_t port) {
    return mqtt_bridge::parseConfig("retry_ms = 200\ndiscovery = false\n[broker]\nclient_id = \"t\"\n"
                                    "[[board]]\nname = \"b\"\nid = 3\nhost = \"127.0.0.1\"\nport = " +
                                        std::to_string(port) + "\npoll_ms = 50\n",
                                    "test.toml");
}

class BridgeInProcess : public testing::Test {
protected:
    void SetUp() override {
        mqtt_bridge::Log::init(false);
        ASSERT_TRUE(board_.ready()) << board_.failure();
        config_ = configFor(board_.tcpPort());
    }

    BoardRunner board_{{"--tcp", "127.0.0.1:0", "--id", "3", "--relays", "0100"}};
    mqtt_bridge::BridgeConfig config_;
    RecordingPublisher publisher_;
};

// Failed publications cut a board's batch short: "online" never goes out ahead
// of the state, and the next connection's full publication puts everything right.
TEST_F(BridgeInProcess, OnlineNeverGetsThroughWithoutTheStateBeforeIt) {
    publisher_.refuseNext(1); // the batch's first message fails, the rest would pass
    mqtt_bridge::Bridge bridge(config_, publisher_);
    bridge.start();
    ASSERT_TRUE(waitUntil([&] { return publisher_.attempts() >= 1; }));
    std::this_thread::sleep_for(300ms); // polls, none of which changes anything
    EXPECT_EQ(publisher_.count("tolvane/b/availability"), 0) << "cut short, nothing after the failure";
    EXPECT_EQ(publisher_.count("tolvane/b/relay/3"), 0);

    const std::size_t before = publisher_.sent().size(); // the list of boards may be out
    bridge.publishAll(); // as on the next connection
    const int online = publisher_.indexOf("tolvane/b/availability", "online");
    ASSERT_GE(online, 0);
    for (int k = 0; k < 4; ++k) {
        const int relay = publisher_.indexOf("tolvane/b/relay/" + std::to_string(k), k == 2 ? "ON" : "OFF");
        EXPECT_GE(relay, 0) << k;
        EXPECT_LT(relay, online) << k;
    }
    EXPECT_LT(publisher_.indexOf("tolvane/b/version", "TOLVANE-B V1.0"), online);
    ASSERT_GT(publisher_.sent().size(), before);
    EXPECT_EQ(publisher_.sent()[before].topic, "tolvane/bridge/t/availability");
    bridge.stop();
}

// A command for a board that is away is answered at once with the relay's last
// known state and is not run when the board is back.
TEST_F(BridgeInProcess, CommandForAnAbsentBoardIsAnsweredNotKept) {
    mqtt_bridge::Bridge bridge(config_, publisher_);
    bridge.start();
    ASSERT_TRUE(waitUntil([&] { return publisher_.indexOf("tolvane/b/availability", "online") >= 0; }));
    ASSERT_EQ(board_.command("id 9"), "ok"); // no longer answers at 3
    ASSERT_TRUE(waitUntil([&] { return publisher_.indexOf("tolvane/b/availability", "offline") >= 0; }));
    ASSERT_TRUE(waitUntil([&] { return publisher_.indexOf(kOnlineCount, "0") >= 0; })); // the list follows
    publisher_.clear();

    bridge.handleMessage("tolvane/b/relay/2/set", "OFF", false);
    const auto sent = publisher_.sent();
    ASSERT_EQ(sent.size(), 1u) << "answered before handleMessage returned";
    EXPECT_EQ(sent[0].topic, "tolvane/b/relay/2");
    EXPECT_EQ(sent[0].payload, "ON");

    ASSERT_EQ(board_.command("id 3"), "ok");
    ASSERT_TRUE(waitUntil([&] { return publisher_.indexOf("tolvane/b/availability", "online") >= 0; }));
    std::this_thread::sleep_for(200ms);
    const std::string state = board_.command("state");
    EXPECT_NE(state.find("relays=0x4 "), std::string::npos) << state;
    bridge.stop();
}

// What is not a command changes nothing; a payload that is no command for a
// relay is answered with the relay's unchanged state, the rest send nothing.
TEST_F(BridgeInProcess, MalformedAndRetainedCommandsChangeNothing) {
    mqtt_bridge::Bridge bridge(config_, publisher_);
    bridge.start();
    ASSERT_TRUE(waitUntil([&] { return publisher_.indexOf("tolvane/b/availability", "online") >= 0; }));
    ASSERT_TRUE(waitUntil([&] { return publisher_.indexOf(kOnlineCount, "1") >= 0; })); // the list follows
    publisher_.clear();
    const std::string longPayload(17, 'N');
    struct Case {
        const char* topic;
        std::string payload;
        bool retain;
    } cases[] = {
        {"tolvane/b/relay/0/set", "ON", true},      {"tolvane/b/relay/0/set", "maybe", false},
        {"tolvane/b/relay/0/set", longPayload, false}, {"tolvane/b/relay/7/set", "ON", false},
        {"tolvane/other/relay/0/set", "ON", false}, {"tolvane/b/relay/0", "ON", false},
        {"elsewhere/b/relay/0/set", "ON", false},
    };
    for (const Case& c : cases)
        bridge.handleMessage(c.topic, c.payload, c.retain);
    // A good command after them: once it is answered, all before it were handled.
    bridge.handleMessage("tolvane/b/relay/1/set", " on\n", false);
    ASSERT_TRUE(waitUntil([&] { return publisher_.indexOf("tolvane/b/relay/1", "ON") >= 0; }));
    const auto sent = publisher_.sent();
    ASSERT_EQ(sent.size(), 2u) << sent.back().topic;
    EXPECT_EQ(sent[0].topic, "tolvane/b/relay/0") << "\"maybe\" answered with the unchanged state";
    EXPECT_EQ(sent[0].payload, "OFF");
    const std::string state = board_.command("state");
    EXPECT_NE(state.find("relays=0x6 "), std::string::npos) << state;
    bridge.stop();
}

// A full queue drops its oldest command and answers it with the relay's state;
// the newest commands run, so the relay ends as last asked. Dropping the newest
// instead would end with relay 1 on: while the first command waits for its late
// answer no second one is taken, so only the first four, all ON, could run.
TEST_F(BridgeInProcess, FullQueueDropsTheOldestAndAnswersIt) {
    config_ = mqtt_bridge::parseConfig(
        "queue_length = 2\nreply_timeout_ms = 3000\ndiscovery = false\n[broker]\nclient_id = \"t\"\n"
        "[[board]]\nname = \"b\"\nid = 3\nhost = \"127.0.0.1\"\npoll_ms = 60000\nport = " +
            std::to_string(board_.tcpPort()) + "\n",
        "test.toml");
    mqtt_bridge::Bridge bridge(config_, publisher_);
    bridge.start();
    ASSERT_TRUE(waitUntil([&] { return publisher_.indexOf("tolvane/b/availability", "online") >= 0; }));
    ASSERT_TRUE(waitUntil([&] { return publisher_.indexOf(kOnlineCount, "1") >= 0; })); // the list follows
    publisher_.clear(); // from here on, each relay/1 message answers one of the commands
    // Every answer of the board comes late, but well inside the reply timeout even on a
    // loaded machine: commands pile up behind the first.
    ASSERT_EQ(board_.command("fault delay:150"), "ok");
    const char* const payloads[] = {"ON", "ON", "ON", "ON", "TOGGLE", "ON", "OFF"};
    for (const char* payload : payloads)
        bridge.handleMessage("tolvane/b/relay/1/set", payload, false);
    // Every command is answered once: run, or dropped with the state of the time.
    ASSERT_TRUE(waitUntil([&] { return publisher_.count("tolvane/b/relay/1") == 7; }))
        << publisher_.count("tolvane/b/relay/1");
    // The last answer goes out once the last command has run: the board is in its end state.
    const std::string state = board_.command("state");
    EXPECT_NE(state.find("relays=0x4 "), std::string::npos) << state;
    const auto sent = publisher_.sent();
    EXPECT_EQ(sent.back().topic, "tolvane/b/relay/1");
    EXPECT_EQ(sent.back().payload, "OFF") << "the last command ran last";
    ASSERT_EQ(board_.command("fault clear"), "ok");
    bridge.stop();
}

using posix_support::ScriptedPeer;

// A board on loopback that answers board 3's state reads with relay 2 on and, once
// told to, puts a version reply (16 data bytes) before each state reply: a late
// answer to an earlier request, as a slow board on a busy line gives.
class VersionBeforeStatePeer {
public:
    std::uint16_t port() const { return peer_.port(); }
    void putVersionFirst() { versionFirst_ = true; }
    int stateReads() const { return stateReads_; }

private:
    static std::vector<std::uint8_t> reply(const std::vector<std::uint8_t>& data) {
        return relay::buildReply(3, relay::status::Ok, data);
    }
    static std::vector<std::uint8_t> version() {
        const std::string text = "TOLVANE-B V1.0";
        std::vector<std::uint8_t> bytes(text.begin(), text.end());
        bytes.resize(16);
        return bytes;
    }
    std::vector<std::uint8_t> answer(const std::vector<std::uint8_t>& request) {
        const std::uint8_t command = request[2];
        if (command != 0xA7)
            return reply(command == 0xA6 ? version() : std::vector<std::uint8_t>{0});
        std::vector<std::uint8_t> out;
        if (versionFirst_)
            out = reply(version());
        const auto state = reply({0xFF, 0xFB}); // relay 2 on (active low)
        out.insert(out.end(), state.begin(), state.end());
        ++stateReads_;
        return out;
    }

    std::atomic<bool> versionFirst_{false};
    std::atomic<int> stateReads_{0};
    // Last: its thread stops before the counters above go.
    ScriptedPeer peer_{[this](const std::vector<std::uint8_t>& request) { return answer(request); }};
};

// A version-sized reply to a state read is not the state: nothing is published
// (before, its text bytes were read as the relay byte: a false "relay/2 OFF").
TEST(BridgeReplies, VersionSizedReplyToAStateReadPublishesNothing) {
    mqtt_bridge::Log::init(false);
    VersionBeforeStatePeer peer;
    RecordingPublisher publisher;
    const mqtt_bridge::BridgeConfig config = configFor(peer.port()); // the bridge keeps a reference
    mqtt_bridge::Bridge bridge(config, publisher);
    bridge.start();
    ASSERT_TRUE(waitUntil([&] { return publisher.indexOf("tolvane/b/availability", "online") >= 0; }));
    ASSERT_GE(publisher.indexOf("tolvane/b/relay/2", "ON"), 0);
    ASSERT_TRUE(waitUntil([&] { return publisher.indexOf(kOnlineCount, "1") >= 0; })); // the list follows
    publisher.clear();
    peer.putVersionFirst();
    const int before = peer.stateReads();
    ASSERT_TRUE(waitUntil([&] { return peer.stateReads() >= before + 5; }));
    bridge.stop();
    const auto sent = publisher.sent();
    EXPECT_TRUE(sent.empty()) << sent.front().topic << " " << sent.front().payload;
}


// A board that answers, but with what is no answer, is logged with what came
// instead of as silent.
TEST(BridgeReplies, WhatCameInsteadOfAnAnswerIsSaid) {
    std::vector<std::uint8_t> garbage;
    for (int i = 0; i < 400; ++i)
        garbage.push_back(static_cast<std::uint8_t>((i * 37) & 0xFF) == relay::kFrameStart
                              ? 0
                              : static_cast<std::uint8_t>((i * 37) & 0xFF));
    const auto otherAddress = relay::buildReply(4, relay::status::Ok, std::vector<std::uint8_t>{0xFF, 0xFB});
    const auto tooShort = relay::buildReply(3, relay::status::Ok, std::vector<std::uint8_t>{0xFF});
    struct Case {
        const char* name;
        std::vector<std::uint8_t> answer;
        std::string said;
    } cases[] = {
        {"garbage", garbage, "400 bytes came, no valid frame among them"},
        {"another address", otherAddress,
         "8 bytes came, among them " + relay::frame_text(otherAddress.data(), otherAddress.size()) +
             ": from another address"},
        {"too short", tooShort,
         "7 bytes came, among them " + relay::frame_text(tooShort.data(), tooShort.size()) +
             ": data length does not fit the command"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        mqtt_support::StderrCapture log;
        mqtt_bridge::Log::init(false);
        ScriptedPeer peer([&](const std::vector<std::uint8_t>&) { return c.answer; });
        RecordingPublisher publisher;
        const mqtt_bridge::BridgeConfig config = configFor(peer.port());
        mqtt_bridge::Bridge bridge(config, publisher);
        bridge.start();
        const std::string expected = "board b: not reachable: no valid answer from ID 3 on tcp:127.0.0.1:" +
                                     std::to_string(peer.port()) + ": " + c.said;
        EXPECT_TRUE(waitUntil([&] { return log.text().find(expected) != std::string::npos; }, 5s))
            << expected << "\n" << log.text();
        bridge.stop();
    }
}

} // namespace
