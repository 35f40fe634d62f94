// The full publication after a connection goes out paced, through a broker of
// the test's: what is published meanwhile is not held up behind it, and a topic
// published meanwhile keeps its newer value.
#include "log.h"
#include "mqtt_connection.h"
#include "mqtt_fixture.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>

using namespace std::chrono_literals;
using mqtt_support::BridgeRunner;
using mqtt_support::Broker;
using mqtt_support::waitUntil;
using mqtt_support::Watcher;
using posix_support::BoardRunner;

namespace {

constexpr int kTopics = 200;

std::string pacedTopic(int i) {
    return "paced/" + std::to_string(i);
}

mqtt_bridge::BrokerConfig brokerSettings(const Broker& broker) {
    mqtt_bridge::BrokerConfig settings = mqtt_support::brokerSettings(broker, "pacing-test");
    settings.reconnectFirst = 300ms;
    return settings;
}

// On every connection the handler hands over kTopics retained "old" messages.
struct PacedConnection {
    explicit PacedConnection(const Broker& broker) {
        mqtt_bridge::Log::init(false);
        mqtt_bridge::MqttConnection::Handlers handlers;
        handlers.connected = [this] {
            for (int i = 0; i < kTopics; ++i)
                EXPECT_TRUE(connection->republish(pacedTopic(i), "old"));
            ++connections;
        };
        connection = std::make_unique<mqtt_bridge::MqttConnection>(
            brokerSettings(broker), Broker::kPassword, "paced/bridge", handlers,
            mqtt_bridge::PublishPacer::Settings{.burst = 20, .perSecond = 200});
        connection->start();
    }
    ~PacedConnection() { connection->stop({}, 0ms); }

    std::atomic<int> connections{0};
    std::unique_ptr<mqtt_bridge::MqttConnection> connection;
};

bool allArrived(const Watcher& watcher) {
    for (int i = 0; i < kTopics; ++i)
        if (!watcher.last(pacedTopic(i)))
            return false;
    return true;
}

} // namespace

TEST(MqttConnectionPacing, PacedWhileWhatChangesMeanwhileGoesAtOnceAndWins) {
    Broker broker;
    ASSERT_TRUE(broker.start()) << broker.failure();
    Watcher watcher(broker.port(), Broker::kWatcher, Broker::kWatcherPassword);
    ASSERT_TRUE(watcher.waitConnected());
    watcher.subscribe("paced/#");
    watcher.subscribe("live/#");
    ASSERT_TRUE(waitUntil([&] { return watcher.connected(); }));
    std::this_thread::sleep_for(200ms); // the subscriptions hold

    PacedConnection paced(broker);
    ASSERT_TRUE(waitUntil([&] { return paced.connections.load() == 1; }));
    // Right after the connection, while the full publication has 0.9 s to go: a
    // state change of a topic still waiting, one of the last topic, and an event.
    ASSERT_TRUE(paced.connection->publish(pacedTopic(150), "new", true));
    ASSERT_TRUE(paced.connection->publish(pacedTopic(kTopics - 1), "new", true));
    ASSERT_TRUE(paced.connection->publish("live/event", "now", false));
    EXPECT_GT(paced.connection->republishWaiting(), 0u) << "the publication was not paced";

    ASSERT_TRUE(waitUntil(
        [&] { return allArrived(watcher) && paced.connection->republishWaiting() == 0; }));
    std::this_thread::sleep_for(200ms); // anything late would come now
    EXPECT_EQ(watcher.last(pacedTopic(150)), "new");
    EXPECT_EQ(watcher.last(pacedTopic(kTopics - 1)), "new");
    EXPECT_EQ(watcher.count(pacedTopic(150), "old"), 0)
        << "an older value came after the newer one";
    EXPECT_EQ(watcher.count(pacedTopic(kTopics - 1), "old"), 0);
    for (int i = 0; i < kTopics - 1; ++i) {
        if (i != 150) {
            EXPECT_EQ(watcher.count(pacedTopic(i), "old"), 1) << pacedTopic(i);
        }
    }

    // The event did not wait behind the publication; the publication took its
    // time (20 at once, then 200 a second: 0.9 s; under load only longer).
    const int event = watcher.indexOf("live/event", "now");
    const int first = watcher.indexOf(pacedTopic(0), "old");
    const int late = watcher.indexOf(pacedTopic(kTopics - 2), "old");
    ASSERT_GE(event, 0);
    ASSERT_GE(first, 0);
    ASSERT_GE(late, 0);
    EXPECT_LT(event, late) << "the event waited behind the full publication";
    const auto messages = watcher.messages();
    EXPECT_GE(messages[static_cast<std::size_t>(late)].when -
                  messages[static_cast<std::size_t>(first)].when,
              500ms);
    // In order: the full publication keeps the order it was handed over in.
    int previous = -1;
    for (int i = 0; i < kTopics - 1; ++i) {
        if (i == 150)
            continue;
        const int at = watcher.indexOf(pacedTopic(i), "old");
        EXPECT_GT(at, previous) << pacedTopic(i);
        previous = at;
    }
}

// The broker goes away half-way through: what still waited is dropped, and the
// next connection's full publication goes out whole (the broker kept nothing).
TEST(MqttConnectionPacing, ABrokerLostHalfWayGetsEverythingOnTheNextConnection) {
    Broker broker;
    ASSERT_TRUE(broker.start()) << broker.failure();
    PacedConnection paced(broker);
    ASSERT_TRUE(waitUntil([&] { return paced.connections.load() == 1; }));
    std::this_thread::sleep_for(300ms);
    ASSERT_GT(paced.connection->republishWaiting(), 0u);
    broker.kill();
    ASSERT_TRUE(waitUntil([&] { return !paced.connection->connected(); }));
    EXPECT_EQ(paced.connection->republishWaiting(), 0u)
        << "the rest is kept for a connection that is gone";

    ASSERT_TRUE(broker.start()) << broker.failure();
    Watcher watcher(broker.port(), Broker::kWatcher, Broker::kWatcherPassword);
    ASSERT_TRUE(watcher.waitConnected());
    watcher.subscribe("paced/#");
    ASSERT_TRUE(waitUntil([&] { return paced.connections.load() == 2; }));
    // Retained: a watcher that subscribed late gets them all the same.
    EXPECT_TRUE(waitUntil([&] { return allArrived(watcher); })) << broker.log();
}

// The bridge itself after a broker restart: a command for the last board, sent as
// soon as the bridge is back, is answered at once, and the older state of that
// relay, still waiting in the full publication, does not come after the answer.
TEST(MqttBridgePacing, ACommandDuringTheFullPublicationIsNotUndoneByIt) {
    constexpr int kBoards = 24; // about 460 messages: 2 s at 200 a second
    Broker broker;
    ASSERT_TRUE(broker.start()) << broker.failure();
    std::string ids;
    for (int b = 1; b <= kBoards; ++b)
        ids += (b > 1 ? "," : "") + std::to_string(b);
    BoardRunner line({"--tcp", "127.0.0.1:0", "--boards", ids});
    ASSERT_TRUE(line.ready()) << line.failure();
    mqtt_support::TempDir dir;
    std::string config =
        "state_directory = \"" + dir.path() + "\"\n" + mqtt_support::brokerTable(broker, dir);
    for (int b = 1; b <= kBoards; ++b)
        config += "[[board]]\nname = \"b" + std::to_string(b) + "\"\nid = " + std::to_string(b) +
                  "\nhost = \"127.0.0.1\"\nport = " + std::to_string(line.tcpPort()) +
                  "\npoll_ms = 1000\n";
    BridgeRunner bridge(config);
    const std::string last = "tolvane/b" + std::to_string(kBoards);
    const std::string bridgeOnline = "tolvane/bridge/bridge-under-test/availability";
    const std::string boardsOnline = "tolvane/bridge/bridge-under-test/boards_online";
    {
        Watcher watcher(broker.port(), Broker::kWatcher, Broker::kWatcherPassword);
        ASSERT_TRUE(watcher.waitConnected());
        watcher.subscribe("tolvane/#");
        ASSERT_TRUE(watcher.waitFor(last + "/availability", "online", 30s)) << bridge.log();
        ASSERT_TRUE(watcher.waitFor(last + "/relay/0", "OFF")) << bridge.log();
    }

    broker.kill();
    ASSERT_TRUE(waitUntil([&] {
        return bridge.log().find("connection lost") != std::string::npos;
    })) << bridge.log();
    ASSERT_TRUE(broker.start()) << broker.failure();
    Watcher watcher(broker.port(), Broker::kWatcher, Broker::kWatcherPassword, "test-watcher-2");
    ASSERT_TRUE(watcher.waitConnected());
    watcher.subscribe("tolvane/#");
    // The bridge's "online" is the first message of its full publication.
    ASSERT_TRUE(watcher.waitFor(bridgeOnline, "online", 30s)) << bridge.log();
    ASSERT_TRUE(watcher.publish(last + "/relay/0/set", "ON"));
    ASSERT_TRUE(watcher.waitFor(last + "/relay/0", "ON")) << bridge.log();
    ASSERT_TRUE(watcher.waitFor(boardsOnline, std::to_string(kBoards), 30s)) << bridge.log();
    std::this_thread::sleep_for(300ms); // anything late would come now
    const int answer = watcher.indexOf(last + "/relay/0", "ON");
    EXPECT_EQ(watcher.indexOf(last + "/relay/0", "OFF", static_cast<std::size_t>(answer)), -1)
        << "the full publication's older state came after the command's answer";
    EXPECT_EQ(watcher.last(last + "/relay/0"), "ON");
    // The answer came before the full publication was through, and the rest of
    // it still came: the last board online, all boards counted.
    EXPECT_LT(answer, watcher.indexOf(boardsOnline, std::to_string(kBoards)));
    EXPECT_EQ(watcher.last(last + "/availability"), "online");
    EXPECT_EQ(watcher.last(last + "/relay/1"), "OFF");
}
