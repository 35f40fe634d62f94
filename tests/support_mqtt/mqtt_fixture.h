// Test helpers for the MQTT bridge: a broker of the test's own (mosquitto on a
// free loopback port, passwords on, anonymous clients refused), an MQTT client
// that watches and publishes, and tolvane-mqtt as a child process.
#pragma once

#include "board_runner.h"
#include "config.h"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

struct mosquitto;
struct mosquitto_message;

namespace mqtt_support {

inline constexpr std::chrono::milliseconds kWait{15000};

// $TOLVANE_MQTT, or ../mqtt/tolvane-mqtt beside the test program's directory.
std::string bridgeProgram();

using posix_support::freeTcpPort;

// Polls `done` every 10 ms until it holds or `limit` passes.
bool waitUntil(const std::function<bool()>& done, std::chrono::milliseconds limit = kWait);

// A directory of the test's own, removed with everything in it at the end.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::string& path() const { return path_; }
    std::string file(const std::string& name) const { return path_ + "/" + name; }
    // Writes `text` to the named file (mode 0600) and returns its path.
    std::string write(const std::string& name, const std::string& text) const;

private:
    std::string path_;
};

// The bridge's log lines written in this process (standard error, where Log
// writes), kept in a file while the capture lasts.
class StderrCapture {
public:
    StderrCapture();
    ~StderrCapture();
    StderrCapture(const StderrCapture&) = delete;
    StderrCapture& operator=(const StderrCapture&) = delete;
    std::string text() const;

private:
    TempDir dir_;
    int saved_ = -1;
};

// A child process with its standard error (and output) in a file.
class Child {
public:
    Child() = default;
    ~Child();
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    bool start(const std::string& program, const std::vector<std::string>& arguments,
               const std::string& logPath);
    bool running();
    // Sends the signal and waits for the end (SIGKILL after `limit`). The exit
    // status, or 128 + signal.
    int stop(int signal, std::chrono::milliseconds limit = kWait);
    pid_t pid() const { return pid_; }

private:
    pid_t pid_ = -1;
    int status_ = -1;
};

// mosquitto with a configuration of its own in its own directory.
class Broker {
public:
    static constexpr const char* kUser = "bridge";
    static constexpr const char* kPassword = "board-secret-7";
    static constexpr const char* kWatcher = "watcher";
    static constexpr const char* kWatcherPassword = "watch-secret-3";

    // With `tls`, a second listener speaks TLS with a server certificate for
    // 127.0.0.1 signed by a CA made for the test (openssl).
    // With `acl`, that access control list (mosquitto's acl_file).
    explicit Broker(bool tls = false, const std::string& acl = {});
    ~Broker();
    std::uint16_t tlsPort() const { return tlsPort_; }
    // The CA that signed the broker's certificate, and one that did not.
    std::string caFile() const { return dir_.file("ca.crt"); }
    std::string strangerCaFile() const { return dir_.file("stranger-ca.crt"); }
    // Starts (or starts again, on the same port) and waits until it listens.
    bool start();
    // SIGKILL: gone at once, retained messages with it (no persistence).
    void kill();
    std::uint16_t port() const { return port_; }
    const std::string& failure() const { return failure_; }
    std::string log() const;

private:
    TempDir dir_;
    std::string acl_;
    std::uint16_t port_ = 0;
    std::uint16_t tlsPort_ = 0;
    Child process_;
    std::string failure_;
    int starts_ = 0;
};

// An MQTT client of the test's: subscribes to everything and keeps what came.
class Watcher {
public:
    struct Message {
        std::string topic;
        std::string payload;
        bool retain = false;
        std::chrono::steady_clock::time_point when;
    };

    Watcher(std::uint16_t port, const std::string& user, const std::string& password,
            const std::string& clientId = "test-watcher");
    ~Watcher();
    Watcher(const Watcher&) = delete;
    Watcher& operator=(const Watcher&) = delete;

    bool connected() const;
    bool waitConnected(std::chrono::milliseconds limit = kWait);
    // Subscribed again after every reconnection.
    void subscribe(const std::string& pattern);
    bool publish(const std::string& topic, const std::string& payload, bool retain = false,
                 int qos = 1);

    // The last payload seen on the topic.
    std::optional<std::string> last(const std::string& topic) const;
    bool waitFor(const std::string& topic, const std::string& payload,
                 std::chrono::milliseconds limit = kWait) const;
    // How many messages with this payload came on the topic.
    int count(const std::string& topic, const std::string& payload) const;
    std::vector<Message> messages() const;
    // Index of the first message on `topic` with `payload` at or after `from`, or -1.
    int indexOf(const std::string& topic, const std::string& payload, std::size_t from = 0) const;
    void clear();

private:
    static void onConnect(mosquitto*, void* self, int rc);
    static void onMessage(mosquitto*, void* self, const mosquitto_message* message);

    mosquitto* client_ = nullptr;
    mutable std::mutex mutex_;
    std::vector<std::string> patterns_;
    std::vector<Message> messages_;
    std::map<std::string, std::string> last_;
    bool connected_ = false;
};

// tolvane-mqtt with the given configuration (and a state directory of its own
// when the configuration names none).
class BridgeRunner {
public:
    explicit BridgeRunner(const std::string& configText, bool verbose = false);
    ~BridgeRunner();
    bool running() { return process_.running(); }
    // SIGTERM (a clean stop) or SIGKILL; the exit status.
    int stop(int signal);
    std::string log() const;
    const std::string& configPath() const { return configPath_; }
    pid_t pid() const { return process_.pid(); }

private:
    TempDir dir_;
    std::string configPath_;
    Child process_;
};

// The [broker] table for a broker of the test's, the password in a file.
std::string brokerTable(const Broker& broker, const TempDir& dir);
// The bridge's settings for a broker of the test's, under `clientId`.
mqtt_bridge::BrokerConfig brokerSettings(const Broker& broker, const std::string& clientId);

// Starts `broker` and connects `watcher` to it, subscribed to all the bridge
// publishes (tolvane/# and homeassistant/#): "" when that went well, else why not.
std::string startWatched(Broker& broker, std::unique_ptr<Watcher>& watcher);

// The socket a program under systemd (Type=notify) tells its state to: a datagram
// socket bound at `path`, and what came on it, a message an entry.
class NotifySocket {
public:
    explicit NotifySocket(std::string path);
    ~NotifySocket();
    NotifySocket(const NotifySocket&) = delete;
    NotifySocket& operator=(const NotifySocket&) = delete;

    bool bound() const { return bound_; }
    const std::string& path() const { return path_; }
    // Receives until `wanted` came `times` times in all or `limit` passes; whether it did.
    bool waitFor(const std::string& wanted, std::size_t times = 1, std::chrono::milliseconds limit = kWait);
    const std::vector<std::string>& received() const { return received_; }
    // What came, a line a message, for failure messages.
    std::string text() const;

private:
    std::string path_;
    int fd_ = -1;
    bool bound_ = false;
    std::vector<std::string> received_;
};

} // namespace mqtt_support
