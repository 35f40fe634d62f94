#include "mqtt_connection.h"

#include "log.h"

#include <mosquitto.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace mqtt_bridge {

namespace {

void initLibrary() {
    static const int initialised = [] { return mosquitto_lib_init(); }();
    (void)initialised;
}

std::string errorText(int code) {
    if (code == MOSQ_ERR_ERRNO)
        return std::strerror(errno);
    return mosquitto_strerror(code);
}

} // namespace

MqttConnection::MqttConnection(const BrokerConfig& broker, const std::string& password,
                               const std::string& willTopic, Handlers handlers)
    : broker_(broker), handlers_(std::move(handlers)) {
    initLibrary();
    // A clean session: subscriptions are made again on every connection, and
    // commands sent while the bridge was away are not run late.
    client_ = mosquitto_new(broker_.clientId.c_str(), true, this);
    if (!client_)
        throw std::runtime_error("cannot create the MQTT client: " + errorText(MOSQ_ERR_ERRNO));
    mosquitto_threaded_set(client_, true);
    mosquitto_int_option(client_, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V311);
    mosquitto_int_option(client_, MOSQ_OPT_TCP_NODELAY, 1);
    if (!broker_.username.empty()) {
        const int rc = mosquitto_username_pw_set(client_, broker_.username.c_str(),
                                                 broker_.password || !broker_.passwordFile.empty()
                                                     ? password.c_str()
                                                     : nullptr);
        if (rc != MOSQ_ERR_SUCCESS)
            throw std::runtime_error("broker user name refused: " + errorText(rc));
    }
    if (!broker_.caFile.empty()) {
        const int rc = mosquitto_tls_set(client_, broker_.caFile.c_str(), nullptr, nullptr, nullptr,
                                         nullptr);
        if (rc != MOSQ_ERR_SUCCESS)
            throw std::runtime_error("TLS with the CA file " + broker_.caFile +
                                     " refused: " + errorText(rc) + " (is the file readable?)");
    }
    const std::string offline = "offline";
    const int willResult = mosquitto_will_set(client_, willTopic.c_str(),
                                              static_cast<int>(offline.size()), offline.data(), 1, true);
    if (willResult != MOSQ_ERR_SUCCESS)
        throw std::runtime_error("last will refused: " + errorText(willResult));
    mosquitto_connect_callback_set(client_, &MqttConnection::onConnect);
    mosquitto_disconnect_callback_set(client_, &MqttConnection::onDisconnect);
    mosquitto_message_callback_set(client_, &MqttConnection::onMessage);
    mosquitto_publish_callback_set(client_, &MqttConnection::onPublish);
}

MqttConnection::~MqttConnection() {
    stop({}, std::chrono::milliseconds(0));
    if (client_)
        mosquitto_destroy(client_);
}

void MqttConnection::cleanupLibrary() { mosquitto_lib_cleanup(); }

void MqttConnection::start() {
    if (thread_.joinable())
        return;
    thread_ = std::thread([this] { run(); });
}

void MqttConnection::sleepInterruptibly(std::chrono::milliseconds delay) {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, delay, [this] { return stopping_.load(); });
}

void MqttConnection::run() {
    const std::string where = broker_.host + ":" + std::to_string(broker_.port);
    std::chrono::milliseconds backOff{1000};
    bool first = true;
    while (!stopping_) {
        int rc = first ? mosquitto_connect_async(client_, broker_.host.c_str(), broker_.port,
                                                 broker_.keepAliveSeconds)
                       : mosquitto_reconnect_async(client_);
        first = false;
        if (rc == MOSQ_ERR_SUCCESS) {
            // Runs until the connection breaks (or is refused, or we leave).
            while (!stopping_ && rc == MOSQ_ERR_SUCCESS)
                rc = mosquitto_loop(client_, 500, 1);
            if (stopping_)
                break;
        }
        const bool wasConnected = connected_.exchange(false);
        if (wasConnected || !lostLogged_) {
            Log::warning("broker " + where + ": " +
                         (everConnected_ ? "connection lost" : "cannot connect") + " (" +
                         errorText(rc) + "); trying again with back-off up to 30 s");
            lostLogged_ = true;
        }
        {
            std::lock_guard lock(mutex_);
            unacknowledged_.clear();
            earlyAcknowledged_.clear();
        }
        // A connection that was accepted starts the back-off over.
        if (wasConnected)
            backOff = std::chrono::milliseconds(1000);
        sleepInterruptibly(backOff);
        backOff = std::min(backOff * 2, std::chrono::milliseconds(30000));
    }
}

void MqttConnection::onConnect(mosquitto*, void* self, int result) {
    auto* connection = static_cast<MqttConnection*>(self);
    const std::string where = connection->broker_.host + ":" + std::to_string(connection->broker_.port);
    if (result != 0) {
        Log::error("broker " + where + " refused the connection: " +
                   mosquitto_connack_string(result));
        return;
    }
    Log::notice("broker " + where + ": connected as " + connection->broker_.clientId);
    connection->everConnected_ = true;
    connection->lostLogged_ = false;
    connection->connected_ = true;
    if (connection->handlers_.connected)
        connection->handlers_.connected();
}

void MqttConnection::onDisconnect(mosquitto*, void* self, int) {
    auto* connection = static_cast<MqttConnection*>(self);
    connection->connected_ = false;
}

void MqttConnection::onMessage(mosquitto*, void* self, const mosquitto_message* message) {
    auto* connection = static_cast<MqttConnection*>(self);
    if (!connection->handlers_.message || !message || !message->topic)
        return;
    Message copy;
    copy.topic = message->topic;
    if (message->payload && message->payloadlen > 0)
        copy.payload.assign(static_cast<const char*>(message->payload),
                            static_cast<std::size_t>(message->payloadlen));
    copy.retain = message->retain;
    connection->handlers_.message(copy);
}

void MqttConnection::onPublish(mosquitto*, void* self, int mid) {
    auto* connection = static_cast<MqttConnection*>(self);
    {
        std::lock_guard lock(connection->mutex_);
        // The acknowledgement may come before publish() has noted the ID.
        if (connection->unacknowledged_.erase(mid) == 0)
            connection->earlyAcknowledged_.insert(mid);
    }
    connection->changed_.notify_all();
}

bool MqttConnection::publish(const std::string& topic, std::string_view payload, bool retain,
                             int qos) {
    if (!connected_)
        return false;
    int mid = 0;
    // Not under mutex_: the network thread takes it in onPublish.
    const int rc = mosquitto_publish(client_, &mid, topic.c_str(), static_cast<int>(payload.size()),
                                     payload.data(), qos, retain);
    if (rc != MOSQ_ERR_SUCCESS) {
        Log::debug("publish to " + topic + " failed: " + errorText(rc));
        return false;
    }
    if (qos == 0)
        return true;
    std::lock_guard lock(mutex_);
    if (earlyAcknowledged_.erase(mid) == 0)
        unacknowledged_.insert(mid);
    return true;
}

bool MqttConnection::subscribe(const std::string& pattern) {
    const int rc = mosquitto_subscribe(client_, nullptr, pattern.c_str(), 1);
    if (rc != MOSQ_ERR_SUCCESS) {
        Log::warning("subscribing to " + pattern + " failed: " + errorText(rc));
        return false;
    }
    return true;
}

void MqttConnection::stop(const std::vector<std::pair<std::string, std::string>>& farewell,
                          std::chrono::milliseconds wait) {
    if (!thread_.joinable())
        return;
    if (connected_) {
        for (const auto& [topic, payload] : farewell)
            publish(topic, payload, true, 1);
        std::unique_lock lock(mutex_);
        changed_.wait_for(lock, wait, [this] { return unacknowledged_.empty() || !connected_; });
    }
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    changed_.notify_all();
    mosquitto_disconnect(client_);
    thread_.join();
    connected_ = false;
}

} // namespace mqtt_bridge
