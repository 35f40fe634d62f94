// tolvane-mqtt: relay boards on serial lines and TCP converters, published to an
// MQTT broker. See --help.
#include "board_service.h"
#include "cli.h"
#include "text.h"
#include "config.h"
#include "host_port.h"
#include "log.h"
#include "mqtt_connection.h"
#include "mqtt_front_door.h"
#include "state_file.h"
#include "tls_check.h"
#include "web_boards.h"
#include "web_setup.h"

#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <optional>
#include <pthread.h>
#include <mutex>
#include <string>
#include <sys/stat.h>
#include <systemd/sd-daemon.h>
#include <unistd.h>

namespace {

// "1 board", "2 lines"
std::string counted(std::size_t n, const char* one, const char* many) {
    return std::to_string(n) + " " + (n == 1 ? one : many);
}

const char* const kHelp = R"(Usage: tolvane-mqtt [-c|--config FILE] [--check] [-v|--verbose]
Publishes relay boards (on serial lines and TCP converters) to an MQTT broker and
switches their relays on the broker's commands. With a [web] table it also
serves a page and an HTTP API for the boards (without [broker]: only those).

  -c, --config FILE  the configuration (default /etc/tolvane/mqtt.toml)
      --check        read the configuration, report faults and stop
  -v, --verbose      log at the debug level: also every command and every frame
                     sent to and received from the boards (log_level = "debug")
  -h, --help         this text
  -V, --version      the program's version

Topics, under the base topic (default "tolvane"), for each board NAME:
  NAME/relay/K          ON or OFF (retained), K = 0..3
  NAME/relay/K/set      publish ON, OFF or TOGGLE here to switch relay K
  NAME/input/K          ON or OFF (retained)
  NAME/version          the board's version text (retained)
  NAME/availability     online or offline (retained)
  bridge/CLIENT_ID/availability
                        online or offline (retained), also the connection's
                        last will
  bridge/CLIENT_ID/boards, .../boards_online
                        every board, JSON, and how many answer (retained)
  bridge/CLIENT_ID/event
                        a board found by a scan, or lost (JSON)
  bridge/CLIENT_ID/request/scan, .../rename, .../remove, .../set-id
                        requests (JSON), answered on .../response/NAME
Boards on a [[line]] are found by a scan and named LINE-ID; the state file in
state_directory keeps them and their names.
Home Assistant discovery messages go to homeassistant/switch/... and
homeassistant/binary_sensor/... unless discovery = false.

Events are logged to standard error, one line each (with journald priorities
under systemd). More in tolvane-mqtt(1) and tolvane-mqtt.toml(5).
)";

// "${CREDENTIALS_DIRECTORY}/..." names a credential that systemd hands over.
bool expandCredentials(std::string& path, std::string& error) {
    constexpr std::string_view variable = "${CREDENTIALS_DIRECTORY}";
    if (!path.starts_with(variable))
        return true;
    const char* directory = std::getenv("CREDENTIALS_DIRECTORY");
    // Unset and empty are treated alike: with an empty directory, "${CREDENTIALS_DIRECTORY}/mqtt"
    // would turn into "/mqtt" in the root directory.
    if (!directory || !*directory) {
        error = path + ": CREDENTIALS_DIRECTORY is set only when systemd starts the bridge with "
                       "LoadCredential=; run by hand, name the file itself";
        return false;
    }
    // The slash after the variable stays in the rest: with the directory /run/credentials/bridge,
    // "${CREDENTIALS_DIRECTORY}/mqtt" becomes "/run/credentials/bridge/mqtt".
    path = directory + path.substr(variable.size());
    return true;
}

// The first line of the file, without its line end. Faults name the
// configuration's file, line and key (`source`) before the password file.
bool readPasswordFile(std::string path, const std::string& source, std::string& password,
                      std::string& error) {
    if (!expandCredentials(path, error)) {
        error = source + ": " + error;
        return false;
    }
    // Zeroed, so that after a failed stat() the mode has no bits set: the open below then reports
    // the fault, and the permission test at the end does not read garbage.
    struct stat status {};
    // Looked at before opening, because opening a FIFO would block until something writes to it,
    // and a directory could pass for an empty file.
    if (::stat(path.c_str(), &status) == 0 && !S_ISREG(status.st_mode)) {
        error = source + ": " + path +
                (S_ISDIR(status.st_mode) ? " is a directory" : " is not a regular file") +
                " (the password is the first line of a file)";
        return false;
    }
    std::ifstream file(path, std::ios::binary);
    if (!file) {
        error = source + ": " + path + " cannot be read: " + std::strerror(errno);
        return false;
    }
    // std::getline drops the newline but keeps a carriage return before it: "secret\r\n" arrives
    // as "secret\r" and is cut to "secret". Spaces stay part of the password.
    std::getline(file, password);
    if (!password.empty() && password.back() == '\r')
        password.pop_back();
    if (password.empty()) {
        error = source + ": " + path + " is empty (the password is its first line)";
        return false;
    }
    // A warning and not a fault: the password is used all the same. Mode 0644 triggers it, 0640
    // does not, as the group's bit is not looked at.
    if (status.st_mode & S_IROTH)
        mqtt_bridge::Log::warning(source + ": " + path +
                                  " can be read by every user; chmod 600 or 640 it");
    return true;
}

class ConnectionPublisher : public mqtt_bridge::Publisher {
public:
    void attach(mqtt_bridge::MqttConnection* connection) { connection_ = connection; }
    bool publish(const std::string& topic, std::string_view payload, bool retain) override {
        return connection_ && connection_->publish(topic, payload, retain);
    }
    bool republish(const std::string& topic, std::string_view payload) override {
        return connection_ && connection_->republish(topic, payload);
    }
    // While disconnected the next connection subscribes to them all.
    void subscribe(const std::string& pattern) override {
        if (connection_ && connection_->connected())
            connection_->subscribe(pattern);
    }
    void unsubscribe(const std::string& pattern) override {
        if (connection_ && connection_->connected())
            connection_->unsubscribe(pattern);
    }

private:
    mqtt_bridge::MqttConnection* connection_ = nullptr;
};

} // namespace

int main(int argc, char** argv) {
    common::setProgramName("tolvane-mqtt");
    common::guardStandardDescriptors();

    std::string configPath = mqtt_bridge::kDefaultConfigPath;
    bool verbose = false;
    bool checkOnly = false;
    enum Key { Config, Check, Verbose, Help, Version };
    common::ParseOutcome parsed = common::ParseOutcome::Run;
    std::string usageError;
    try {
        const std::vector<std::string> operands = common::parseOptions(
            argc, argv,
            {{"config", 'c', true, Config},
             {"check", 0, false, Check},
             {"verbose", 'v', false, Verbose},
             {"help", 'h', false, Help},
             {"version", 'V', false, Version}},
            [&](int key, const std::string& value, const std::string&) {
                switch (key) {
                case Config:
                    configPath = value;
                    break;
                case Check:
                    checkOnly = true;
                    break;
                case Verbose:
                    verbose = true;
                    break;
                case Help:
                    parsed = common::ParseOutcome::Help;
                    break;
                case Version:
                    if (parsed != common::ParseOutcome::Help)
                        parsed = common::ParseOutcome::Version;
                    break;
                }
            });
        if (parsed == common::ParseOutcome::Run && !operands.empty())
            throw common::UsageError("unexpected argument '" + common::shortened(operands.front()) + "'");
    } catch (const common::UsageError& error) {
        parsed = common::ParseOutcome::Error;
        usageError = error.what();
    }
    if (const auto code = common::answerCommandLine(parsed, kHelp, usageError))
        return *code;
    mqtt_bridge::Log::init(verbose);

    mqtt_bridge::BridgeConfig config;
    try {
        config = mqtt_bridge::loadConfig(configPath);
    } catch (const mqtt_bridge::ConfigError& error) {
        mqtt_bridge::Log::error(std::string("configuration: ") + error.what());
        return 1;
    }
    if (!verbose)
        mqtt_bridge::Log::setLevel(config.logLevel);
    std::string password = config.broker.password.value_or("");
    // A check by hand cannot see the credential systemd will hand over.
    const bool credentialLater = checkOnly && config.broker.passwordFile.starts_with("${") &&
                                 !std::getenv("CREDENTIALS_DIRECTORY");
    if (config.mqtt && !config.broker.passwordFile.empty() && !credentialLater) {
        std::string error;
        if (!readPasswordFile(config.broker.passwordFile, config.broker.passwordFileSource, password,
                              error)) {
            mqtt_bridge::Log::error("configuration: " + error);
            return 1;
        }
    }
    // A CA file that cannot be used will not get better by connecting again.
    if (config.mqtt && !config.broker.caFile.empty()) {
        if (const std::string problem = mqtt_bridge::caFileProblem(config.broker.caFile);
            !problem.empty()) {
            mqtt_bridge::Log::error("configuration: broker.ca_file " + config.broker.caFile + " " +
                                    problem);
            return 1;
        }
    }
    // The web side's secrets: read now, so that a fault stops the start at once.
    mqtt_bridge::WebSecrets webSecrets;
    const char* credentials = std::getenv("CREDENTIALS_DIRECTORY");
    const bool webCredentialLater = checkOnly && config.web && config.web->passwordFile.starts_with("${") &&
                                    (!credentials || !*credentials);
    if (config.web) {
        std::string error;
        if (!mqtt_bridge::loadWebSecrets(*config.web, webSecrets, error, webCredentialLater)) {
            mqtt_bridge::Log::error("configuration: " + error);
            return 1;
        }
    }
    if (checkOnly) {
        std::string doors;
        if (config.mqtt)
            doors = ", broker " + config.broker.host + ":" + std::to_string(config.broker.port) +
                    (credentialLater ? " (password file: read when systemd starts the bridge)" : "");
        if (config.web)
            doors += ", web " + std::string(config.web->certFile.empty() ? "http://" : "https://") +
                     config.web->listenText() + "/" +
                     (webCredentialLater ? " (password file: read when systemd starts the bridge)" : "");
        std::printf("%s: %s and %s on %s%s\n", configPath.c_str(),
                    counted(config.boards.size(), "board", "boards").c_str(),
                    counted(config.lines.size(), "line", "lines").c_str(),
                    counted(config.links.size(), "link", "links").c_str(), doors.c_str());
        if (config.web)
            if (const std::string warning = mqtt_bridge::webCleartextWarning(*config.web); !warning.empty())
                mqtt_bridge::Log::warning(warning);
        return 0;
    }

    // Two bridges on one state directory would write one file over the other.
    mqtt_bridge::StateDirectoryLock stateLock;
    std::string lockMessage;
    switch (stateLock.take(config.stateDirectory, lockMessage)) {
    case mqtt_bridge::StateDirectoryLock::Outcome::Held:
        break;
    case mqtt_bridge::StateDirectoryLock::Outcome::Taken:
        mqtt_bridge::Log::error(lockMessage);
        return 1;
    case mqtt_bridge::StateDirectoryLock::Outcome::Unknown:
        mqtt_bridge::Log::warning(lockMessage + "; not guarded against a second bridge on it");
        break;
    }

    // SIGINT and SIGTERM are waited for by this thread; every other thread
    // inherits the blocked set. A broken connection must not end the process.
    // A SIGINT ignored at the start (nohup, a background job) stays ignored: a
    // blocked signal would be taken by sigwait() although ignored. SIGTERM is
    // always waited for: systemd stops the bridge with it, and a fatal fault
    // wakes this thread with it.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    if (!common::ignoredAtStart(SIGINT))
        sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
    std::signal(SIGPIPE, SIG_IGN);

    // A fault the network thread cannot mend ends the bridge with exit status 1.
    static std::atomic<bool> fatal{false};
    static std::string fatalText;
    static std::mutex fatalMutex;

    // The device side, and the front doors on it: MQTT unless only [web] is given,
    // the web page with [web]. Both listen to the service before it starts.
    ConnectionPublisher publisher;
    mqtt_bridge::BoardService service(config);
    std::optional<mqtt_bridge::MqttFrontDoor> mqttDoor;
    if (config.mqtt)
        mqttDoor.emplace(service, publisher);
    std::optional<mqtt_bridge::ServiceWebBoards> webBoards;
    std::unique_ptr<mqtt_bridge::WebService> web;
    if (config.web) {
        webBoards.emplace(service);
        web = std::make_unique<mqtt_bridge::WebService>(*webBoards, *config.web, webSecrets);
        webSecrets.password.assign(webSecrets.password.size(), '\0');
    }
    std::unique_ptr<mqtt_bridge::MqttConnection> connection;
    if (config.mqtt) {
        try {
            mqtt_bridge::MqttFrontDoor& frontDoor = *mqttDoor;
            mqtt_bridge::MqttConnection::Handlers handlers;
            handlers.connected = [&frontDoor, &connection] {
                for (const std::string& pattern : frontDoor.subscriptions())
                    connection->subscribe(pattern);
                frontDoor.publishAll();
            };
            handlers.message = [&frontDoor](const mqtt_bridge::MqttConnection::Message& message) {
                frontDoor.handleMessage(message.topic, message.payload, message.retain);
            };
            handlers.fatal = [](const std::string& text) {
                {
                    std::lock_guard lock(fatalMutex);
                    fatalText = text;
                }
                fatal = true;
                ::kill(::getpid(), SIGTERM);
            };
            connection = std::make_unique<mqtt_bridge::MqttConnection>(
                config.broker, password, frontDoor.topics().bridgeAvailability(), std::move(handlers));
        } catch (const std::exception& error) {
            mqtt_bridge::Log::error(std::string("configuration: ") + error.what());
            return 1;
        }
    }
    password.assign(password.size(), '\0');
    publisher.attach(connection.get());

    mqtt_bridge::Log::notice("starting: " + counted(config.boards.size(), "configured board", "configured boards") +
                             " and " + counted(config.lines.size(), "line", "lines") + " on " +
                             counted(config.links.size(), "link", "links") + ", " +
                             (config.mqtt ? "broker " +
                                                common::hostPortText(config.broker.host,
                                                                     static_cast<std::uint16_t>(config.broker.port)) +
                                                ", base topic " + config.baseTopic
                                          : std::string("no broker (the web page only)")));
    // The listener first: a port in use ends the start before any board is spoken to.
    if (web) {
        std::string error;
        if (!web->start(error)) {
            mqtt_bridge::Log::error(error);
            return 1;
        }
    }
    service.start();
    if (connection)
        connection->start();

    // Under systemd (Type=notify): ready once the links, the connection and the
    // web listener run; with WatchdogSec= a sign of life at half the interval, as
    // long as the broker connection's thread and the web server's thread still run.
    sd_notify(0, "READY=1");
    std::uint64_t watchdogMicroseconds = 0;
    const bool watchdog = sd_watchdog_enabled(0, &watchdogMicroseconds) > 0;
    const auto watchdogInterval = std::chrono::microseconds(watchdogMicroseconds);
    int signal = 0;
    while (true) {
        if (!watchdog) {
            sigwait(&stopSignals, &signal);
            break;
        }
        const auto half = std::chrono::duration_cast<std::chrono::nanoseconds>(watchdogInterval / 2);
        const timespec wait{static_cast<time_t>(half.count() / 1'000'000'000),
                            static_cast<long>(half.count() % 1'000'000'000)};
        signal = sigtimedwait(&stopSignals, nullptr, &wait);
        if (signal > 0)
            break;
        // The broker's and the web server's threads show they run at least every second.
        const auto allowed = std::max<std::chrono::microseconds>(watchdogInterval / 2, std::chrono::seconds(2));
        const auto now = mqtt_bridge::SteadyClock::now();
        if ((!connection || now - connection->lastSignOfLife() < allowed) &&
            (!web || now - web->lastSignOfLife() < allowed))
            sd_notify(0, "WATCHDOG=1");
    }
    sd_notify(0, "STOPPING=1");
    if (fatal) {
        std::lock_guard lock(fatalMutex);
        mqtt_bridge::Log::error("stopping: " + fatalText);
    } else {
        mqtt_bridge::Log::notice(std::string("stopping (") +
                                 (signal == SIGTERM ? "SIGTERM" : "SIGINT") + ")");
    }
    // The web side first: what waits is answered, the event streams are closed.
    if (web)
        web->stop();
    service.stop();
    // The goodbye waits for the broker's confirmation, a few seconds at most.
    if (connection) {
        connection->stop(mqttDoor->farewell(), std::chrono::milliseconds(3000));
        connection.reset();
    }
    mqtt_bridge::MqttConnection::cleanupLibrary();
    return fatal ? 1 : 0;
}
