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
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <thread>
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
                   const std::string& willTopic, Handlers handlers);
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
};

} // namespace mqtt_bridge
