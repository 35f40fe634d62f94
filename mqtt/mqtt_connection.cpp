/*
 * Keeps one client connection to the MQTT broker alive on a thread of its own: run() connects,
 * drives libmosquitto's loop and, after a failure, asks the ReconnectPolicy how long to wait
 * before the next try. The connection callbacks run inside that loop and leave their findings in
 * members that run() reads when the loop returns. What the connected handler republishes is queued
 * and sent in portions by sendPaced(), while publish() hands its message straight to the library.
 * mutex_ and changed_ serve stopping and the goodbye's acknowledgements; pacedMutex_ guards the
 * queue, its topic index and the pacer. start() follows construction, and stop() says goodbye
 * before it joins the thread.
 */
#include "mqtt_connection.h"

#include "host_port.h"
#include "log.h"

#include "tls_check.h"

#include <mosquitto.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <poll.h>
#include <stdexcept>
#include <sys/socket.h>

namespace mqtt_bridge {

namespace {

void initLibrary() {
    // A function-local static is initialised once, even if several threads arrive together, so a
    // second connection object does not initialise the library again.
    static const int initialised = [] { return mosquitto_lib_init(); }();
    (void)initialised;
}

std::string errorText(int code) {
    // This code means that the reason is in errno, so the text has to be fetched before another
    // call changes errno.
    if (code == MOSQ_ERR_ERRNO)
        return std::strerror(errno);
    return mosquitto_strerror(code);
}

std::string secondsText(std::chrono::milliseconds interval) {
    char text[32];
    // %g drops trailing zeros: 1500 ms gives "1.5 s" and 30000 ms gives "30 s".
    std::snprintf(text, sizeof text, "%g s", static_cast<double>(interval.count()) / 1000.0);
    return text;
}

// "1 to 30 s": the steps of the back-off, each wait drawn within its step.
std::string backOffText(const ReconnectPolicy::Settings& settings) {
    std::string first = secondsText(settings.first);
    first.resize(first.size() - 2); // " s" once, after the second figure
    return first + " to " + secondsText(settings.cap);
}

// The error of a connection under way that failed ("Connection refused"), or "".
std::string pendingSocketError(int socket) {
    // The library reports -1 when it has no socket; there is nothing to ask then.
    if (socket < 0)
        return {};
    int error = 0;
    socklen_t length = sizeof error;
    // Reading SO_ERROR also clears it, so a second look at the same socket no longer finds the
    // error here.
    if (::getsockopt(socket, SOL_SOCKET, SO_ERROR, &error, &length) == 0 && error != 0)
        return std::strerror(error);
    // The error may have been read already (by a failed read): a socket whose
    // connection failed stays hung up.
    pollfd state{socket, POLLOUT, 0};
    // The zero timeout makes this a look without waiting. An attempt still under way shows neither
    // bit and ends in the empty text, which tells run() to go on waiting.
    if (::poll(&state, 1, 0) == 1 && (state.revents & (POLLERR | POLLHUP)))
        return "the connection was refused or closed";
    return {};
}

} // namespace

// Prepares the client without connecting. A setting the library refuses is thrown as
// std::runtime_error, which main reports as a configuration fault before any thread runs.
MqttConnection::MqttConnection(const BrokerConfig& broker, const std::string& password,
                               const std::string& willTopic, Handlers handlers,
                               PublishPacer::Settings pacing)
    : broker_(broker), handlers_(std::move(handlers)),
      policy_(ReconnectPolicy::Settings{.first = broker.reconnectFirst,
                                        .cap = broker.reconnectCap,
                                        .unreachableRetry = broker.reconnectFirst}),
      pacer_(pacing) {
    initLibrary();
    // A clean session: subscriptions are made again on every connection, and
    // commands sent while the bridge was away are not run late.
    client_ = mosquitto_new(broker_.clientId.c_str(), true, this);
    // mosquitto_new() leaves its reason in errno, hence MOSQ_ERR_ERRNO for errorText().
    if (!client_)
        throw std::runtime_error("cannot create the MQTT client: " + errorText(MOSQ_ERR_ERRNO));
    // The loop is driven by our own thread, not by mosquitto_loop_start(), so the library has to
    // be told that other threads call publish and subscribe meanwhile.
    mosquitto_threaded_set(client_, true);
    mosquitto_int_option(client_, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V311);
    // Messages here are small; without this the system may hold one back to join it with the next.
    mosquitto_int_option(client_, MOSQ_OPT_TCP_NODELAY, 1);
    if (!broker_.username.empty()) {
        // With no password configured a null pointer is passed, so the user name goes alone; a
        // password configured as empty text is still handed over.
        const int rc = mosquitto_username_pw_set(
            client_, broker_.username.c_str(),
            broker_.password || !broker_.passwordFile.empty() ? password.c_str() : nullptr);
        if (rc != MOSQ_ERR_SUCCESS)
            throw std::runtime_error("broker user name refused: " + errorText(rc));
    }
    if (!broker_.caFile.empty()) {
        // The null arguments leave out a CA directory and a client certificate with its key: the
        // broker proves itself by certificate, the bridge does not.
        const int rc =
            mosquitto_tls_set(client_, broker_.caFile.c_str(), nullptr, nullptr, nullptr, nullptr);
        if (rc != MOSQ_ERR_SUCCESS)
            throw std::runtime_error("TLS with the CA file " + broker_.caFile +
                                     " refused: " + errorText(rc) + " (is the file readable?)");
    }
    const std::string offline = "offline";
    // The will travels in the connect request, so it must be set before the first attempt. It is
    // retained, so that a client subscribing later also learns that the bridge is gone.
    const int willResult = mosquitto_will_set(
        client_, willTopic.c_str(), static_cast<int>(offline.size()), offline.data(), 1, true);
    if (willResult != MOSQ_ERR_SUCCESS)
        throw std::runtime_error("last will refused: " + errorText(willResult));
    mosquitto_connect_callback_set(client_, &MqttConnection::onConnect);
    mosquitto_disconnect_callback_set(client_, &MqttConnection::onDisconnect);
    mosquitto_message_callback_set(client_, &MqttConnection::onMessage);
    mosquitto_publish_callback_set(client_, &MqttConnection::onPublish);
    mosquitto_log_callback_set(client_, &MqttConnection::onLog);
}

MqttConnection::~MqttConnection() {
    // The thread uses client_, so it must be joined before the client is destroyed. After an
    // explicit stop() this call returns at once, as the thread is no longer joinable.
    stop({}, std::chrono::milliseconds(0));
    if (client_)
        mosquitto_destroy(client_);
}

// Ends the library for the whole process. As initLibrary() does its work once, every connection
// must be destroyed before this and none made afterwards.
void MqttConnection::cleanupLibrary() {
    mosquitto_lib_cleanup();
}

void MqttConnection::start() {
    // A second call is ignored, also when run() has ended by itself, since the thread stays
    // joinable until stop(). stopping_ is not reset here, so a thread started after stop() would
    // leave run() at once.
    if (thread_.joinable())
        return;
    thread_ = std::thread([this] { run(); });
}

// Called on each turn of the loops in run() and sleepInterruptibly(); main holds back the
// watchdog's sign of life when the last one is too old.
void MqttConnection::alive() {
    signOfLife_ = SteadyClock::now().time_since_epoch().count();
}

// Sleeps in slices of at most 500 ms, so that a long back-off still shows signs of life: 1200 ms
// becomes 500, 500 and 200. stop() ends it early through changed_; other notifications are ignored
// by the predicate. A zero delay returns at once.
void MqttConnection::sleepInterruptibly(std::chrono::milliseconds delay) {
    const auto until = SteadyClock::now() + delay;
    std::unique_lock lock(mutex_);
    while (!stopping_ && SteadyClock::now() < until) {
        changed_.wait_until(lock,
                            std::min(until, SteadyClock::now() + std::chrono::milliseconds(500)),
                            [this] { return stopping_.load(); });
        alive();
    }
}

void MqttConnection::onLog(mosquitto* client, void* self, int level, const char* text) {
    if (level != MOSQ_LOG_ERR || !text)
        return;
    auto* connection = static_cast<MqttConnection*>(self);
    // Connection attempts are the network thread's; what the library says from
    // a publishing thread is not about them.
    if (std::this_thread::get_id() != connection->networkThread_)
        return;
    // Each further error line of a try replaces the one before; run() clears the text before the
    // next try.
    connection->libraryError_ = text;
    // The handshake is still there while the library reports its failure: the
    // certificate check's own reason (unknown CA, expired, host name) is in it.
    if (auto* ssl = static_cast<SSL*>(mosquitto_ssl_get(client))) {
        // X509_V_OK leaves verifyError_ empty, and run() then falls back to the library's own text
        // for the reason.
        const long result = SSL_get_verify_result(ssl);
        // The library adds one check of its own to OpenSSL's, the broker's host
        // name, and reports its failure without a reason of its own.
        if (result == X509_V_ERR_UNSPECIFIED || result == X509_V_ERR_APPLICATION_VERIFICATION)
            connection->verifyError_ =
                "hostname mismatch (it is not made out for " + connection->broker_.host + ")";
        else if (result != X509_V_OK)
            connection->verifyError_ = X509_verify_cert_error_string(result);
    }
}

// Each turn of the outer loop is one try: connect, loop until it breaks, sort the failure, log it,
// wait. It ends on stop() or on a CA file that cannot be used.
void MqttConnection::run() {
    // Set before the first library call, because onLog() and republish() compare their caller with
    // it.
    networkThread_ = std::this_thread::get_id();
    const std::string where = common::hostPortText(broker_.host, static_cast<std::uint16_t>(broker_.port));
    bool first = true;
    while (!stopping_) {
        alive();
        // The callbacks set these during the try; a value left from the try before would make this
        // one's failure look like another kind.
        acceptedThisTry_ = false;
        refusedByBroker_ = false;
        libraryError_.clear();
        verifyError_.clear();
        // The asynchronous calls leave the connection to be completed in mosquitto_loop(), where
        // it can be timed and stopped. The first call gives host, port and keep-alive, which the
        // library keeps for the reconnects.
        int rc = first ? mosquitto_connect_async(client_, broker_.host.c_str(), broker_.port,
                                                 broker_.keepAliveSeconds)
                       : mosquitto_reconnect_async(client_);
        first = false;
        std::string attemptFailure; // why a connection under way was given up
        if (rc == MOSQ_ERR_SUCCESS) {
            // Runs until the connection breaks (or is refused, or we leave).
            const auto attemptStart = SteadyClock::now();
            while (!stopping_ && rc == MOSQ_ERR_SUCCESS) {
                const std::chrono::milliseconds idle(500);
                // Once accepted, the loop waits no longer than until the next queued message is
                // due. The 500 ms limit also bounds how late stopping_ is seen.
                const auto wait = acceptedThisTry_ ? sendPaced(SteadyClock::now(), idle) : idle;
                rc = mosquitto_loop(client_, static_cast<int>(wait.count()), 1);
                alive();
                // After the broker's answer, yes or no, the time limit below no longer applies;
                // the loop condition then decides whether to go on.
                if (rc != MOSQ_ERR_SUCCESS || acceptedThisTry_ || refusedByBroker_)
                    continue;
                // With TLS the library does not notice a refused TCP connection and
                // would wait on it for ever: look at the socket's error, and give
                // up on an answer that does not come.
                attemptFailure = pendingSocketError(mosquitto_socket(client_));
                // The limit covers the TCP connection, the TLS handshake and the broker's answer
                // together, since acceptedThisTry_ is set in onConnect() alone.
                if (attemptFailure.empty() &&
                    SteadyClock::now() - attemptStart > broker_.connectTimeout)
                    attemptFailure = "no answer within " + secondsText(broker_.connectTimeout);
                // A code other than success leaves the inner loop; the reason for the log is kept
                // in attemptFailure.
                if (!attemptFailure.empty())
                    rc = MOSQ_ERR_NO_CONN;
            }
            // Leaving on request is no failure: it is neither counted by the policy nor logged.
            if (stopping_)
                break;
            // The failure was found by looking at the socket, not by the library, so the library
            // is told to give the attempt up.
            if (!attemptFailure.empty())
                mosquitto_disconnect(client_);
        }
        // From here publish() and republish() turn messages away instead of handing them to a dead
        // connection.
        connected_ = false;
        dropPaced();
        // onDisconnect may have cleared connected_ already: the try's own flag.
        const bool wasConnected = acceptedThisTry_;
        // The loop may return a general code for a TLS fault, so the certificate check's result
        // and the wording of the library's last error count as well.
        const bool tlsFailed =
            !broker_.caFile.empty() && (rc == MOSQ_ERR_TLS || !verifyError_.empty() ||
                                        libraryError_.find("SSL") != std::string::npos ||
                                        libraryError_.find("TLS") != std::string::npos);
        if (!wasConnected && tlsFailed) {
            // Retrying cannot mend a CA file that is gone or broken.
            if (const std::string problem = caFileProblem(broker_.caFile); !problem.empty()) {
                // main's handler notes the text and wakes the main thread with SIGTERM. This
                // thread then ends by itself and is joined in stop().
                if (handlers_.fatal)
                    handlers_.fatal("broker.ca_file " + broker_.caFile + " " + problem);
                break;
            }
        }
        using Failure = ReconnectPolicy::Failure;
        // The order matters: a try that was accepted counts as Lost whatever broke it, even a TLS
        // error.
        const Failure failure = wasConnected                    ? Failure::Lost
                                : refusedByBroker_ || tlsFailed ? Failure::Refused
                                                                : Failure::Unreachable;
        const ReconnectPolicy::Decision decision = policy_.failed(failure, SteadyClock::now());
        const std::string retry = decision.wait.count() == 0
                                      ? "trying again now"
                                      : "trying again in " + secondsText(decision.wait);
        std::string reason = attemptFailure.empty() ? errorText(rc) : attemptFailure;
        if (tlsFailed) {
            reason = "TLS: " + (verifyError_.empty() ? libraryError_
                                                     : "the broker's certificate: " + verifyError_);
            if (verifyError_.empty() && libraryError_.empty())
                reason = "TLS: " + errorText(rc);
        }
        // Keeps the long explanation rare: it is logged at the 3rd short connection in a row, then
        // at the 20th, 40th and so on. The 4th to 19th get the ordinary warning below.
        const bool sayClash = decision.clashSuspected && (decision.shortConnections == 3 ||
                                                           decision.shortConnections % 20 == 0);
        if (wasConnected && sayClash) {
            // Two clients with one ID: each connection throws the other out.
            Log::error("broker " + where + ": connection lost " +
                       std::to_string(decision.lastedFor.count() / 1000) +
                       " s after it was made, " + std::to_string(decision.shortConnections) +
                       " times in a row: another client probably uses the client ID " +
                       broker_.clientId +
                       " (the broker drops the older of two); give each bridge its own "
                       "client_id; " +
                       retry);
        } else if (wasConnected) {
            // Every loss is said; a run of them backs off, so they stay few.
            std::string held;
            // A single loss needs no count. The seconds are cut, not rounded: 2700 ms reads "2 s".
            if (decision.shortConnections > 1)
                held = ", " + std::to_string(decision.lastedFor.count() / 1000) +
                       " s after it was made, " + std::to_string(decision.shortConnections) +
                       " times in a row";
            Log::warning("broker " + where + ": connection lost (" + reason + ")" + held + "; " +
                         retry);
        } else if (refusedByBroker_) {
            // onConnect logged the broker's reason.
        } else {
            const std::string text =
                std::string(everConnected_ ? "connection lost" : "cannot connect") + " (" + reason +
                ")";
            // The same failure is logged once, until its text changes or a connection succeeds and
            // clears lastFailure_. An unreachable broker thus does not fill the log, and the line
            // names the pace of the tries instead of this one wait.
            if (text != lastFailure_)
                Log::warning("broker " + where + ": " + text + "; trying again within every " +
                             (failure == Failure::Refused ? backOffText(policy_.settings())
                                                          : secondsText(policy_.settings().unreachableRetry)));
            lastFailure_ = text;
        }
        // A wait of zero goes straight to the next try, and stop() cuts a longer one short.
        sleepInterruptibly(decision.wait);
    }
}

// Called from mosquitto_loop() with the broker's answer; any result but 0 is a refusal, after
// which run() waits for the loop to fail.
void MqttConnection::onConnect(mosquitto*, void* self, int result) {
    auto* connection = static_cast<MqttConnection*>(self);
    const std::string where =
        common::hostPortText(connection->broker_.host, static_cast<std::uint16_t>(connection->broker_.port));
    if (result != 0) {
        // Makes run() count the failure as Refused and leave the logging to this function.
        connection->refusedByBroker_ = true;
        const std::string text =
            std::string("refused the connection: ") + mosquitto_connack_string(result);
        // Shares lastFailure_ with run(), so a refusal repeated on each try is logged once.
        if (text != connection->lastFailure_)
            Log::error("broker " + where + " " + text + "; trying again within " +
                       backOffText(connection->policy_.settings()));
        connection->lastFailure_ = text;
        return;
    }
    Log::notice("broker " + where + ": connected as " + connection->broker_.clientId);
    connection->everConnected_ = true;
    connection->lastFailure_.clear();
    connection->policy_.connected(SteadyClock::now());
    connection->acceptedThisTry_ = true;
    connection->dropPaced();
    // Must precede the handler, whose publish() and republish() calls would otherwise return
    // false, and follow dropPaced(), so that nothing from an earlier connection is sent.
    connection->connected_ = true;
    // While this is set, republish() on this thread queues instead of sending.
    connection->inConnectedHandler_ = true;
    if (connection->handlers_.connected)
        connection->handlers_.connected();
    connection->inConnectedHandler_ = false;
    std::lock_guard lock(connection->pacedMutex_);
    // The pacer starts when the handler has queued everything, with the number that waits.
    // sendPaced() runs on this same thread, so none of them can have gone out before.
    connection->pacer_.start(connection->paced_.size(), SteadyClock::now());
}

void MqttConnection::onDisconnect(mosquitto*, void* self, int) {
    auto* connection = static_cast<MqttConnection*>(self);
    {
        // Changed under the lock so that stop() cannot test connected_, miss this notification and
        // then sleep out its whole wait.
        std::lock_guard lock(connection->mutex_);
        connection->connected_ = false;
    }
    connection->changed_.notify_all();
}

// Runs on the network thread, so a slow handler holds up the loop and its signs of life. The
// library frees the message after the callback, hence the copy; the payload has a length and no
// closing zero byte.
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
        // The acknowledgement may come before publish() has returned the ID, so
        // every ID is noted while the goodbye is under way.
        if (!connection->collectingAcks_)
            return;
        connection->acknowledged_.insert(mid);
    }
    connection->changed_.notify_all();
}

// Returns false when disconnected or when the library refuses the message; true means that the
// library took it, not that the broker has it.
bool MqttConnection::publish(const std::string& topic, std::string_view payload, bool retain,
                             int qos, int* messageId) {
    if (!connected_)
        return false;
    // Held across removal and sending, so that sendPaced() cannot put the older value out after
    // the newer one. With OFF waiting for a topic and ON published now, OFF is removed; sent
    // later, it would replace ON as the retained value.
    std::lock_guard lock(pacedMutex_);
    if (retain && !paced_.empty()) {
        // This one is newer than the full publication's message still waiting.
        if (const auto waiting = pacedTopics_.find(topic); waiting != pacedTopics_.end()) {
            paced_.erase(waiting->second);
            pacedTopics_.erase(waiting);
        }
    }
    return publishLocked(topic, payload, retain, qos, messageId);
}

// Queues a retained message for sendPaced() when called from the connected handler; any other call
// becomes an ordinary publish(). That call comes before the lock, since publish() takes
// pacedMutex_ itself.
bool MqttConnection::republish(const std::string& topic, std::string_view payload) {
    if (std::this_thread::get_id() != networkThread_ || !inConnectedHandler_)
        return publish(topic, payload, true);
    if (!connected_)
        return false;
    std::lock_guard lock(pacedMutex_);
    // A topic waits at most once: a second message replaces the first and goes to the end of the
    // queue.
    if (const auto waiting = pacedTopics_.find(topic); waiting != pacedTopics_.end()) {
        paced_.erase(waiting->second);
        pacedTopics_.erase(waiting);
    }
    paced_.push_back(Message{topic, std::string(payload), true});
    // The index holds iterators into paced_, so the container must keep them valid while other
    // elements are added and erased. Both are changed together under pacedMutex_.
    pacedTopics_[topic] = std::prev(paced_.end());
    return true;
}

std::size_t MqttConnection::republishWaiting() const {
    std::lock_guard lock(pacedMutex_);
    return paced_.size();
}

// Takes pacedMutex_ itself, so it must not be called with that lock held.
void MqttConnection::dropPaced() {
    std::lock_guard lock(pacedMutex_);
    paced_.clear();
    pacedTopics_.clear();
    pacer_.start(0, SteadyClock::now());
}

// Sends as many waiting messages as the pacer allows at `now`, and returns how long
// mosquitto_loop() may wait before the next call; `idle` if nothing waits.
std::chrono::milliseconds MqttConnection::sendPaced(SteadyClock::time_point now,
                                                    std::chrono::milliseconds idle) {
    std::lock_guard lock(pacedMutex_);
    if (paced_.empty())
        return idle;
    // Messages dropped for a newer one leave the pacer counting a few that no
    // longer wait: the list, not the pacer, says when all are sent.
    for (std::size_t going = pacer_.take(now); going > 0 && !paced_.empty(); --going) {
        Message& message = paced_.front();
        if (!publishLocked(message.topic, message.payload, true, 0, nullptr))
            break; // the connection is going; the next one publishes everything again
        // The index entry goes first: `message` refers to the front element and is gone after
        // pop_front().
        pacedTopics_.erase(message.topic);
        paced_.pop_front();
    }
    if (paced_.empty())
        return idle;
    const auto next = pacer_.nextAt();
    if (!next)
        return idle;
    // A few milliseconds at least, so that a steady rate goes out a few at a time.
    const auto until = std::chrono::ceil<std::chrono::milliseconds>(*next - now);
    // With idle at 500 ms, a message due in 2 ms gives 5, one due in 40 gives 40, and one due in 3
    // s gives 500. A time already past also gives 5.
    return std::clamp(until, std::chrono::milliseconds(5), idle);
}

// The caller must hold pacedMutex_. messageId is written on success alone and may be null.
bool MqttConnection::publishLocked(const std::string& topic, std::string_view payload, bool retain,
                                   int qos, int* messageId) {
    int mid = 0;
    // Not under mutex_: the network thread takes it in onPublish.
    const int rc = mosquitto_publish(client_, &mid, topic.c_str(), static_cast<int>(payload.size()),
                                     payload.data(), qos, retain);
    if (rc != MOSQ_ERR_SUCCESS) {
        Log::debug("publish to " + topic + " failed: " + errorText(rc));
        return false;
    }
    if (messageId)
        *messageId = mid;
    return true;
}

// True means that the request was handed to the library, not that the broker granted it. With a
// clean session it has to be repeated on each connection, as main's connected handler does.
bool MqttConnection::subscribe(const std::string& pattern) {
    const int rc = mosquitto_subscribe(client_, nullptr, pattern.c_str(), 1);
    if (rc != MOSQ_ERR_SUCCESS) {
        Log::warning("subscribing to " + pattern + " failed: " + errorText(rc));
        return false;
    }
    return true;
}

bool MqttConnection::unsubscribe(const std::string& pattern) {
    return mosquitto_unsubscribe(client_, nullptr, pattern.c_str()) == MOSQ_ERR_SUCCESS;
}

// Sends the farewell as retained messages, waits up to `wait` for the broker's confirmation, then
// ends the thread. It must not be called from a handler on the network thread, which would then
// join itself.
bool MqttConnection::stop(const std::vector<std::pair<std::string, std::string>>& farewell,
                          std::chrono::milliseconds wait) {
    if (!thread_.joinable())
        return false;
    bool confirmed = false;
    if (connected_ && !farewell.empty()) {
        {
            // Collecting starts before the first message goes out, as its acknowledgement can
            // arrive at once; IDs left from before would confirm the wrong messages.
            std::lock_guard lock(mutex_);
            collectingAcks_ = true;
            acknowledged_.clear();
        }
        std::vector<int> sent;
        for (const auto& [topic, payload] : farewell) {
            int mid = 0;
            // Sent with QoS 1, because the broker acknowledges these; with QoS 0 there would be no
            // confirmation to wait for.
            if (publish(topic, payload, true, 1, &mid))
                sent.push_back(mid);
        }
        std::unique_lock lock(mutex_);
        // A lost connection ends the wait early, since no acknowledgement can come any more.
        confirmed = changed_.wait_for(lock, wait, [&] {
            return !connected_ || std::all_of(sent.begin(), sent.end(), [this](int mid) {
                return acknowledged_.count(mid) > 0;
            });
        });
        // The wait also succeeds on a lost connection or when some messages were not taken: with 2
        // of 3 sent and both acknowledged, the goodbye is still unconfirmed.
        confirmed = confirmed && sent.size() == farewell.size() && connected_;
        if (!confirmed)
            Log::warning("broker: the goodbye (availability offline) was not confirmed; the "
                         "broker will publish the bridge's last will");
        collectingAcks_ = false;
        acknowledged_.clear();
    }
    {
        // Set under the lock, so that sleepInterruptibly() cannot miss the wake-up between its
        // test and its sleep.
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    changed_.notify_all();
    mosquitto_disconnect(client_);
    thread_.join();
    connected_ = false;
    return confirmed;
}

} // namespace mqtt_bridge
