// The bridge's one connection to the broker, over libmosquitto, with a network
// thread of its own that reconnects for as long as the bridge runs (when, is
// ReconnectPolicy's decision).
#pragma once

#include "backoff.h"
#include "config.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <list>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

struct mosquitto;
struct mosquitto_message;

namespace mqtt_bridge {

class MqttConnection {
public:
    struct Message {
        std::string topic;
        std::string payload;
        bool retain = false;
    };
    struct Handlers {
        // On the network thread, after every accepted connection: subscribe and
        // publish the state here.
        std::function<void()> connected;
        std::function<void(const Message&)> message;
        // On the network thread, once, for a fault that connecting again cannot
        // mend (the CA file became unusable); the thread ends after it.
        std::function<void(const std::string&)> fatal;
    };

    // `willTopic` gets a retained "offline" if the connection breaks without a
    // goodbye. Throws std::runtime_error for settings libmosquitto refuses (an
    // unreadable CA file ...).
    MqttConnection(const BrokerConfig& broker, const std::string& password,
                   const std::string& willTopic, Handlers handlers,
                   PublishPacer::Settings pacing = PublishPacer::Settings{});
    ~MqttConnection();
    MqttConnection(const MqttConnection&) = delete;
    MqttConnection& operator=(const MqttConnection&) = delete;

    void start();

    // Releases the library's global state; after the last connection is gone.
    static void cleanupLibrary();

    // False when not connected: the state is published again in full on the
    // next connection, so nothing is kept for later here. QoS 0 by default: over
    // one TCP connection nothing is lost while it lasts, and a lost connection
    // is made good by that full publication. QoS 1 would add acknowledgements
    // both ways, and with a broker that leaves Nagle's algorithm on (mosquitto's
    // default) a state would then often wait for a delayed ack: 10-40 ms more.
    bool publish(const std::string& topic, std::string_view payload, bool retain, int qos = 0,
                 int* messageId = nullptr);
    // A retained message of the full publication after a connection, called from
    // the `connected` handler: sent at the pacer's rate from the network thread
    // (a burst at once, then steadily), so that bridges that come back together
    // do not hand the broker everything in the same instant. A publish() of the
    // same topic meanwhile goes out at once and drops the one waiting here, which
    // is older. What still waits when the connection breaks is dropped (the next
    // connection publishes everything again). Outside the handler it is publish().
    bool republish(const std::string& topic, std::string_view payload);
    // Messages of the full publication not sent yet.
    std::size_t republishWaiting() const;
    bool subscribe(const std::string& pattern);
    bool unsubscribe(const std::string& pattern);
    bool connected() const { return connected_; }
    // When the network thread last showed it is running (it does so at least
    // every second, connected or waiting to connect again).
    SteadyClock::time_point lastSignOfLife() const {
        return SteadyClock::time_point(SteadyClock::duration(signOfLife_.load()));
    }

    // Publishes the last messages (retained, QoS 1), waits up to `wait` for the
    // broker to acknowledge them, says goodbye and ends the network thread.
    // True when the broker confirmed every one of them.
    bool stop(const std::vector<std::pair<std::string, std::string>>& farewell,
              std::chrono::milliseconds wait);

private:
    static void onConnect(mosquitto*, void* self, int result);
    static void onDisconnect(mosquitto*, void* self, int result);
    static void onMessage(mosquitto*, void* self, const mosquitto_message* message);
    static void onPublish(mosquitto*, void* self, int mid);
    static void onLog(mosquitto*, void* self, int level, const char* text);
    void alive();
    void run();
    void sleepInterruptibly(std::chrono::milliseconds delay);
    // On the network thread: sends what the pacer lets go now; the time until
    // the next may go, at most `idle`.
    std::chrono::milliseconds sendPaced(SteadyClock::time_point now,
                                        std::chrono::milliseconds idle);
    void dropPaced();
    // Under pacedMutex_.
    bool publishLocked(const std::string& topic, std::string_view payload, bool retain, int qos,
                       int* messageId);

    BrokerConfig broker_;
    Handlers handlers_;
    mosquitto* client_ = nullptr;
    std::thread thread_;
    std::atomic<std::thread::id> networkThread_{};
    std::atomic<bool> connected_{false};
    std::atomic<bool> stopping_{false};
    std::mutex mutex_;
    std::condition_variable changed_;
    // Only the goodbye (a bounded set of QoS 1 messages) is followed up: while
    // collectingAcks_, onPublish notes every acknowledged ID, and stop() waits
    // until the goodbye's IDs are all among them. Nothing is noted otherwise, so
    // a QoS 0 publication (whose "published" callback also comes) leaves no trace.
    bool collectingAcks_ = false;
    std::set<int> acknowledged_;
    std::atomic<SteadyClock::rep> signOfLife_{0};
    bool everConnected_ = false;
    std::string lastFailure_; // logged once until it changes or a connection is made
    // Set on the network thread while a connection is tried.
    bool acceptedThisTry_ = false;
    bool refusedByBroker_ = false;
    std::string libraryError_; // the library's last error line (TLS reasons)
    std::string verifyError_;  // why the broker's certificate was not accepted
    ReconnectPolicy policy_; // set before the network thread starts, read on it only
    // The full publication's messages still to go, in order. pacedMutex_ is held
    // around every mosquitto_publish, so that a message sent at once and an older
    // one of the same topic taken from here cannot pass each other; it is never
    // taken in a library callback.
    mutable std::mutex pacedMutex_;
    std::list<Message> paced_;
    std::unordered_map<std::string, std::list<Message>::iterator> pacedTopics_;
    PublishPacer pacer_;
    bool inConnectedHandler_ = false; // network thread only
};

} // namespace mqtt_bridge
