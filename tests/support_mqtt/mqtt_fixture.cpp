/*
 * Runs a real mosquitto broker and the bridge as child processes and watches the MQTT traffic
 * between them from the test process. The broker object writes its password file and configuration
 * first and is started later; the watcher and the bridge are then pointed at its port. Child
 * output goes to log files in temporary directories, which are read back to explain failures. The
 * MQTT client's callbacks run on the library's own thread, so what they record is guarded by a
 * mutex and handed out as copies. Tests wait by polling a condition against a deadline, and
 * destructors stop the processes before their directories are removed.
 */
#include "mqtt_fixture.h"

#include <mosquitto.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <thread>

namespace mqtt_support {

using posix_support::programDir;

namespace {

using Clock = std::chrono::steady_clock;


// A file that cannot be opened reads as an empty string, so a log can be asked for before its
// process has written one.
std::string readFile(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    std::ostringstream text;
    text << file.rdbuf();
    return text.str();
}

// A bare TCP connect, closed at once without any MQTT exchange: it shows that something listens on
// the port, not which program it is.
bool canConnect(std::uint16_t port) {
    const int probe = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (probe < 0)
        return false;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    const bool ok = ::connect(probe, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
    ::close(probe);
    return ok;
}

// The static local makes the library's set-up run once per process, however many watchers are
// built and from whichever thread.
void initLibrary() {
    static const int done = mosquitto_lib_init();
    (void)done;
}

} // namespace

// A variable that is set but empty counts as unset.
std::string bridgeProgram() {
    const char* value = std::getenv("TOLVANE_MQTT");
    return value && *value ? value : programDir() + "/../mqtt/tolvane-mqtt";
}


// `done` runs at least once, even with a zero limit, and once more after the deadline, so a
// condition that came true during the last sleep still counts. The limit does not interrupt `done`
// itself, which should therefore return quickly.
bool waitUntil(const std::function<bool()>& done, std::chrono::milliseconds limit) {
    const auto deadline = Clock::now() + limit;
    while (!done()) {
        if (Clock::now() >= deadline)
            return done();
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

TempDir::TempDir() {
    const char* base = std::getenv("TMPDIR");
    std::string pattern = std::string(base && *base ? base : "/tmp") + "/tolvane-mqtt-test-XXXXXX";
    // mkdtemp replaces the XXXXXX in place, so `pattern` holds the real name afterwards. On
    // failure path_ stays empty, which tells the destructor that there is nothing to remove.
    if (::mkdtemp(pattern.data()))
        path_ = pattern;
}

TempDir::~TempDir() {
    if (!path_.empty()) {
        std::error_code ignored;
        // The error_code overload reports failures without throwing, which a destructor must not
        // do.
        std::filesystem::remove_all(path_, ignored);
    }
}

std::string TempDir::write(const std::string& name, const std::string& text) const {
    const std::string path = file(name);
    // The temporary stream is closed at the end of this statement, so the text is in the file
    // before the path is returned to a caller who may hand it to another process.
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
    ::chmod(path.c_str(), 0600);
    return path;
}

// Redirects descriptor 2 itself, so the capture covers the whole process, not just one stream
// object. If the file cannot be opened, saved_ stays -1 and standard error is left as it was.
StderrCapture::StderrCapture() {
    const int file = ::open(dir_.file("stderr").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (file < 0)
        return;
    // The original must be duplicated before dup2 replaces it, or the destructor would have
    // nothing to restore.
    saved_ = ::dup(STDERR_FILENO);
    ::dup2(file, STDERR_FILENO);
    ::close(file);
}

StderrCapture::~StderrCapture() {
    if (saved_ >= 0) {
        ::dup2(saved_, STDERR_FILENO);
        ::close(saved_);
    }
}

// Opens the file anew for each call, so reading does not move the offset that standard error
// writes at.
std::string StderrCapture::text() const {
    std::ifstream in(dir_.file("stderr"), std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

Child::~Child() {
    if (pid_ > 0)
        stop(SIGKILL);
}

// True means that spawn gave a pid; nothing here waits for the program to be ready. Call it only
// when no earlier child is running, because pid_ is overwritten.
bool Child::start(const std::string& program, const std::vector<std::string>& arguments,
                  const std::string& logPath) {
    // O_APPEND keeps the output of earlier runs, so a restarted process adds to the same log.
    const int log = ::open(logPath.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (log < 0)
        return false;
    const pid_t pid = posix_support::spawn(program, arguments, -1, log, log);
    ::close(log);
    if (pid < 0)
        return false;
    pid_ = pid;
    status_ = -1;
    return true;
}

// Also reaps the child: the first call after its end stores the status and resets pid_, so that no
// later signal can reach an unrelated process that was given the same pid.
bool Child::running() {
    if (pid_ <= 0)
        return false;
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        // An exit code of 2 is kept as 2; an end by SIGTERM (15) becomes 128 + 15 = 143.
        status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        pid_ = -1;
        return false;
    }
    return true;
}

// A child that has already ended gets no signal and its stored status is returned, or -1 if none
// was ever started.
int Child::stop(int signal, std::chrono::milliseconds limit) {
    if (!running())
        return status_;
    ::kill(pid_, signal);
    // The polled running() does the reaping, so a normal end has filled in status_ by the time the
    // wait returns.
    waitUntil([this] { return !running(); }, limit);
    if (running()) {
        ::kill(pid_, SIGKILL);
        int status = 0;
        ::waitpid(pid_, &status, 0);
        status_ = 128 + SIGKILL;
        pid_ = -1;
    }
    return status_;
}

namespace {

// A CA, a server certificate for 127.0.0.1 signed by it, and a second CA that
// signed nothing, in `dir`. The paths are the test's own temporary files.
bool makeCertificates(const TempDir& dir) {
    // -nodes leaves the private keys unencrypted; otherwise openssl would ask for a passphrase and
    // the broker would need one to load its key.
    const std::string ec = " -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes";
    // Clients that verify a server reached by IP address look for it in subjectAltName; the
    // signing command adds it through -extfile.
    dir.write("server.ext", "subjectAltName=IP:127.0.0.1\n");
    const std::string commands =
        "cd " + dir.path() + " && " +
        "openssl req -x509" + ec + " -keyout ca.key -out ca.crt -subj /CN=tolvane-test-ca -days 2 && " +
        "openssl req" + ec + " -keyout server.key -out server.csr -subj /CN=127.0.0.1 && " +
        "openssl x509 -req -in server.csr -CA ca.crt -CAkey ca.key -CAcreateserial -out server.crt "
        "-days 2 -extfile server.ext && " +
        "openssl req -x509" + ec + " -keyout stranger-ca.key -out stranger-ca.crt "
        "-subj /CN=tolvane-test-stranger -days 2";
    // The parentheses gather the output of the whole chain in one log, and the && links make the
    // first failing command fail it all.
    return std::system(("(" + commands + ") >" + dir.file("openssl.log") + " 2>&1").c_str()) == 0;
}

} // namespace

// Only prepares files and picks ports; the broker is not running until start(). Problems found
// here are kept in failure_, and start() then refuses. The port is written into the configuration
// once, so a restart listens where clients already look.
Broker::Broker(bool tls, const std::string& acl) : acl_(acl) {
    port_ = freeTcpPort();
    const std::string passwords = dir_.file("passwords");
    // The first call creates the file (-c), the second adds to it. The values are
    // the constants above, nothing from outside.
    const std::string first = std::string("mosquitto_passwd -c -b ") + passwords + " " + kUser +
                              " " + kPassword + " >/dev/null 2>&1";
    const std::string second = std::string("mosquitto_passwd -b ") + passwords + " " + kWatcher +
                               " " + kWatcherPassword + " >/dev/null 2>&1";
    if (std::system(first.c_str()) != 0 || std::system(second.c_str()) != 0)
        failure_ = "mosquitto_passwd failed (is the mosquitto package installed?)";
    ::chmod(passwords.c_str(), 0600);
    // Run as root, mosquitto changes to the user named here; the test's own user
    // keeps the files readable.
    const passwd* self = ::getpwuid(::geteuid());
    std::ostringstream config;
    config << "allow_anonymous false\n"
           << "password_file " << passwords << "\n"
           << "persistence false\n"
           << "listener " << port_ << " 127.0.0.1\n";
    if (!acl_.empty())
        config << "acl_file " << dir_.write("acl", acl_) << "\n";
    if (tls) {
        tlsPort_ = freeTcpPort();
        if (!makeCertificates(dir_))
            failure_ = "openssl could not make the test certificates: " + readFile(dir_.file("openssl.log"));
        // mosquitto applies certificate options to the listener line above them, so these must
        // follow the second listener. Placed earlier they would turn the plain port into a TLS
        // one.
        config << "listener " << tlsPort_ << " 127.0.0.1\n"
               << "cafile " << dir_.file("ca.crt") << "\n"
               << "certfile " << dir_.file("server.crt") << "\n"
               << "keyfile " << dir_.file("server.key") << "\n";
    }
    config << "log_dest stderr\n"
           << "log_type error\nlog_type warning\nlog_type notice\n";
    if (self)
        config << "user " << self->pw_name << "\n";
    dir_.write("mosquitto.conf", config.str());
}

// The process is stopped in the destructor's body, before the members and with them its directory
// go away.
Broker::~Broker() { process_.stop(SIGTERM); }

bool Broker::start() {
    if (!failure_.empty())
        return false;
    ++starts_;
    if (!process_.start("/usr/sbin/mosquitto", {"-c", dir_.file("mosquitto.conf")},
                        dir_.file("broker.log"))) {
        failure_ = "/usr/sbin/mosquitto did not start";
        return false;
    }
    // The wait also ends when the process dies, so a rejected configuration fails at once instead
    // of after the full limit. The second running() check catches a port answered by another
    // program while this broker has exited.
    if (!waitUntil([this] { return canConnect(port_) || !process_.running(); }) ||
        !process_.running()) {
        failure_ = "the broker does not listen on 127.0.0.1:" + std::to_string(port_) + "; its log:\n" +
                   log();
        return false;
    }
    return true;
}

void Broker::kill() { process_.stop(SIGKILL); }

std::string Broker::log() const { return readFile(dir_.file("broker.log")); }

// Returns before the connection exists: the network thread makes it, and waitConnected() tells
// when it is up. Options and callbacks are set before that thread starts, so no event can arrive
// without its handler.
Watcher::Watcher(std::uint16_t port, const std::string& user, const std::string& password,
                 const std::string& clientId) {
    initLibrary();
    // `this` comes back as `self` in the static callbacks. The `true` asks for a clean session, so
    // the broker forgets the subscriptions when the connection ends.
    client_ = mosquitto_new(clientId.c_str(), true, this);
    mosquitto_username_pw_set(client_, user.c_str(), password.c_str());
    // Small messages go out at once (no 40 ms wait for the broker's delayed ack).
    mosquitto_int_option(client_, MOSQ_OPT_TCP_NODELAY, 1);
    mosquitto_connect_callback_set(client_, &Watcher::onConnect);
    mosquitto_message_callback_set(client_, &Watcher::onMessage);
    // Retries at a constant one second, without growing delays, so a test that restarts its broker
    // is not kept waiting.
    mosquitto_reconnect_delay_set(client_, 1, 1, false);
    mosquitto_connect_async(client_, "127.0.0.1", port, 30);
    mosquitto_loop_start(client_);
}

// The order matters: disconnecting first keeps the loop from reconnecting, and the thread must
// have ended before the client and the members its callbacks use are destroyed.
Watcher::~Watcher() {
    mosquitto_disconnect(client_);
    mosquitto_loop_stop(client_, true);
    mosquitto_destroy(client_);
}

// Runs on the network thread after each connection attempt the broker answers. A refusal, such as
// a wrong password, leaves connected_ untouched.
void Watcher::onConnect(mosquitto* client, void* self, int rc) {
    auto* watcher = static_cast<Watcher*>(self);
    if (rc != 0)
        return;
    std::vector<std::string> patterns;
    {
        std::lock_guard lock(watcher->mutex_);
        watcher->connected_ = true;
        // Copied so that the mutex is not held during the calls into the library.
        patterns = watcher->patterns_;
    }
    for (const auto& pattern : patterns)
        mosquitto_subscribe(client, nullptr, pattern.c_str(), 1);
}

// The library frees the message after this callback, so topic and payload are copied. An empty
// payload, as used to delete a retained message, is recorded as an empty string.
void Watcher::onMessage(mosquitto*, void* self, const mosquitto_message* message) {
    auto* watcher = static_cast<Watcher*>(self);
    Message copy;
    copy.topic = message->topic;
    if (message->payloadlen > 0)
        copy.payload.assign(static_cast<const char*>(message->payload),
                            static_cast<std::size_t>(message->payloadlen));
    copy.retain = message->retain;
    copy.when = Clock::now();
    std::lock_guard lock(watcher->mutex_);
    // Must come before the push_back, which moves `copy` away.
    watcher->last_[copy.topic] = copy.payload;
    watcher->messages_.push_back(std::move(copy));
}

bool Watcher::connected() const {
    std::lock_guard lock(mutex_);
    return connected_;
}

bool Watcher::waitConnected(std::chrono::milliseconds limit) {
    return waitUntil([this] { return connected(); }, limit);
}

// The pattern is stored before the request is sent. If the connection comes up in between, it may
// be subscribed twice but cannot be missed; without a connection the request here fails and
// onConnect makes it later.
void Watcher::subscribe(const std::string& pattern) {
    {
        std::lock_guard lock(mutex_);
        patterns_.push_back(pattern);
    }
    mosquitto_subscribe(client_, nullptr, pattern.c_str(), 1);
}

// True means that the library accepted the message, not that the broker has received it.
bool Watcher::publish(const std::string& topic, const std::string& payload, bool retain, int qos) {
    return mosquitto_publish(client_, nullptr, topic.c_str(), static_cast<int>(payload.size()),
                             payload.data(), qos, retain) == MOSQ_ERR_SUCCESS;
}

// nullopt means that nothing came on the topic since the last clear(); an empty string means that
// an empty payload came.
std::optional<std::string> Watcher::last(const std::string& topic) const {
    std::lock_guard lock(mutex_);
    const auto found = last_.find(topic);
    if (found == last_.end())
        return std::nullopt;
    return found->second;
}

// Looks only at the newest payload, so a value replaced within one polling step can be missed. For
// passing values, poll count() or indexOf() instead.
bool Watcher::waitFor(const std::string& topic, const std::string& payload,
                      std::chrono::milliseconds limit) const {
    return waitUntil([&] { return last(topic) == payload; }, limit);
}

int Watcher::count(const std::string& topic, const std::string& payload) const {
    std::lock_guard lock(mutex_);
    int n = 0;
    for (const auto& message : messages_)
        if (message.topic == topic && message.payload == payload)
            ++n;
    return n;
}

std::vector<Watcher::Message> Watcher::messages() const {
    std::lock_guard lock(mutex_);
    return messages_;
}

// Passing an earlier result plus one checks the order of events. With payloads on, off, on for one
// topic, "on" is found at 0 from 0 and at 2 from 1. A `from` past the end gives -1.
int Watcher::indexOf(const std::string& topic, const std::string& payload, std::size_t from) const {
    std::lock_guard lock(mutex_);
    for (std::size_t i = from; i < messages_.size(); ++i)
        if (messages_[i].topic == topic && messages_[i].payload == payload)
            return static_cast<int>(i);
    return -1;
}

// Subscriptions stay in place, but indexes start again at 0, so those obtained earlier no longer
// apply.
void Watcher::clear() {
    std::lock_guard lock(mutex_);
    messages_.clear();
    last_.clear();
}

BridgeRunner::BridgeRunner(const std::string& configText, bool verbose) {
    // A state directory of its own unless the test gives one: never the system's,
    // which two bridges could not share either.
    const bool ownState = configText.find("state_directory") == std::string::npos;
    // The added line goes in front because a top-level TOML key must precede the first table
    // header; after [broker] it would belong to that table.
    configPath_ = dir_.write("mqtt.toml", (ownState ? "state_directory = \"" + dir_.file("state") + "\"\n" : "") +
                                              configText);
    std::vector<std::string> arguments{"--config", configPath_};
    if (verbose)
        arguments.push_back("--verbose");
    // If the start fails, running() is false and stop() returns -1.
    process_.start(bridgeProgram(), arguments, dir_.file("bridge.log"));
}

BridgeRunner::~BridgeRunner() { process_.stop(SIGTERM); }

int BridgeRunner::stop(int signal) { return process_.stop(signal); }

std::string BridgeRunner::log() const { return readFile(dir_.file("bridge.log")); }

// The table names a file inside `dir`, so `dir` must outlive the bridge that reads it. Top-level
// keys have to be put before this text.
std::string brokerTable(const Broker& broker, const TempDir& dir) {
    const std::string passwordFile = dir.write("bridge.password", std::string(Broker::kPassword) + "\n");
    return "[broker]\nhost = \"127.0.0.1\"\nport = " + std::to_string(broker.port()) +
           "\nusername = \"" + Broker::kUser + "\"\npassword_file = \"" + passwordFile +
           "\"\nclient_id = \"bridge-under-test\"\n";
}

mqtt_bridge::BrokerConfig brokerSettings(const Broker& broker, const std::string& clientId) {
    mqtt_bridge::BrokerConfig settings;
    settings.host = "127.0.0.1";
    settings.port = broker.port();
    settings.clientId = clientId;
    settings.username = Broker::kUser;
    settings.password = Broker::kPassword;
    return settings;
}

// The watcher is created only once the broker listens. On a connection failure it is still set,
// though not connected.
std::string startWatched(Broker& broker, std::unique_ptr<Watcher>& watcher) {
    if (!broker.start())
        return broker.failure();
    watcher = std::make_unique<Watcher>(broker.port(), Broker::kWatcher, Broker::kWatcherPassword);
    if (!watcher->waitConnected())
        return "the watcher did not connect: " + broker.log();
    watcher->subscribe("tolvane/#");
    watcher->subscribe("homeassistant/#");
    return {};
}

// If the socket cannot be made or bound, for instance because the path already exists, bound_
// stays false and a wait for a message that has not come fails at once.
NotifySocket::NotifySocket(std::string path) : path_(std::move(path)) {
    fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0)
        return;
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path_.c_str());
    bound_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
}

NotifySocket::~NotifySocket() {
    if (fd_ >= 0)
        ::close(fd_);
}

// Counts over everything received so far, earlier calls included: to wait for a second "READY=1"
// after one was seen, pass 2 for `times`. The whole datagram must equal `wanted`.
bool NotifySocket::waitFor(const std::string& wanted, std::size_t times, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (static_cast<std::size_t>(std::count(received_.begin(), received_.end(), wanted)) < times) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        pollfd ready{fd_, POLLIN, 0};
        // The cast rounds down, so one millisecond is added: with 7.6 ms left, 7 becomes 8 and
        // poll does not give up before the deadline.
        if (!bound_ || left.count() <= 0 || ::poll(&ready, 1, static_cast<int>(left.count()) + 1) <= 0)
            return false;
        char buffer[512];
        // One recv takes one datagram, cut at 512 bytes. Messages other than the wanted one are
        // kept too, so that text() can show them.
        const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
        if (n > 0)
            received_.emplace_back(buffer, static_cast<std::size_t>(n));
    }
    return true;
}

std::string NotifySocket::text() const {
    std::string all;
    for (const std::string& message : received_)
        all += message + "\n";
    return all;
}

} // namespace mqtt_support
