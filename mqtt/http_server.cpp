/*
 * Runs an HTTP or HTTPS server on libmicrohttpd whose answers may come later and from other
 * threads. The library's single thread collects a request, hands it to the handler with an
 * exchange, and suspends the connection until the exchange has a response or becomes an event
 * stream. Answering resumes the connection, and the library then calls back to fetch the response
 * or the stream's data. A watchdog thread enforces the deadlines, sends keep-alives and runs the
 * tick. Where locks nest, the exchange's mutex is taken before the server's, so exchanges and
 * streams are never called with the server's mutex held.
 */
#include "http_server.h"

#include "json.h"

#include <microhttpd.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <condition_variable>
#include <cstring>
#include <list>
#include <mutex>
#include <set>
#include <thread>

namespace mqtt_bridge {

using Clock = std::chrono::steady_clock;

// The message goes through the JSON writer, so quotes in it are escaped; the body ends with a
// newline.
HttpResponse jsonError(int status, const std::string& message) {
    HttpResponse response;
    response.status = status;
    response.body = common::jsonCompact(common::Json{{"error", message}}) + "\n";
    return response;
}

namespace {

// What the server knows of one connection, for the request deadline.
struct ConnectionInfo {
    MHD_Connection* connection = nullptr;
    // Stays -1 when the library does not tell the descriptor; the request deadline then passes
    // over this connection.
    int fd = -1;
    bool receiving = true; // a request is being read (or the next one awaited)
    // Start of the present phase, set anew whenever `receiving` is set.
    Clock::time_point since = Clock::now();
};

} // namespace

struct StreamImpl;

// The handler's side of one request. The first respond() or openStream() that succeeds decides the
// answer, and later calls do nothing. The mutex guards the response, the stream and the two flags,
// as the handler may answer from another thread while the library works on the connection.
struct ExchangeImpl : HttpExchange, std::enable_shared_from_this<ExchangeImpl> {
    HttpServer::Impl* server = nullptr;
    MHD_Connection* connection = nullptr;
    std::mutex mutex;
    std::optional<HttpResponse> response;
    std::shared_ptr<StreamImpl> stream;
    // True from the suspension until the one resume that belongs to it.
    bool suspended = false;
    bool finished = false; // the library is done with the connection
    Clock::time_point dispatched = Clock::now();

    void respond(HttpResponse answer) override;
    std::shared_ptr<EventStream> openStream(HttpResponse head) override;
};

// An open event stream: send() fills the buffer from any thread and read() empties it on the
// library's thread. The connection is suspended while there is nothing to send.
struct StreamImpl : EventStream {
    HttpServer::Impl* server = nullptr;
    MHD_Connection* connection = nullptr;
    std::mutex mutex;
    std::string buffer;
    bool closed = false;
    // False until read() first finds the buffer empty, so what is sent before the response head is
    // out just collects in the buffer.
    bool suspended = false;
    bool gone = false; // the library has freed its side
    std::function<void()> closedCallback;
    bool callbackDone = false;

    // A client that reads nothing gets this much queued, then is dropped.
    static constexpr std::size_t kBufferLimit = 1024 * 1024;

    bool send(const std::string& chunk) override {
        std::lock_guard lock(mutex);
        if (closed || gone)
            return false;
        // With 1,048,000 bytes waiting, a chunk of 1,000 passes the limit of 1,048,576: the stream
        // is closed and the waiting data discarded. Reaching the limit exactly still fits.
        if (buffer.size() + chunk.size() > kBufferLimit) {
            closed = true;
            buffer.clear();
        } else {
            buffer += chunk;
        }
        wake();
        return !closed;
    }

    // What is already buffered is still delivered, because read() looks at the buffer before it
    // looks at `closed`.
    void close() override {
        std::lock_guard lock(mutex);
        closed = true;
        wake();
    }

    // The callback runs once, when the library lets go of the stream, or at once in the caller's
    // thread if that has already happened. It is called without the mutex, so it may use the
    // stream. A second registration replaces the first.
    void onClosed(std::function<void()> callback) override {
        std::unique_lock lock(mutex);
        if (gone) {
            lock.unlock();
            callback();
            return;
        }
        closedCallback = std::move(callback);
    }

    // Under the mutex.
    void wake() {
        // The flag is cleared with the resume, so several sends in a row resume the connection
        // once. After `gone` the connection pointer may be stale and must not be touched.
        if (suspended && !gone) {
            suspended = false;
            MHD_resume_connection(connection);
        }
    }

    ssize_t read(char* out, std::size_t max) {
        std::lock_guard lock(mutex);
        if (!buffer.empty()) {
            // 10,000 waiting bytes with room for 4,096 go out as 4,096, 4,096 and 1,808 in three
            // calls.
            const std::size_t n = std::min(max, buffer.size());
            std::memcpy(out, buffer.data(), n);
            buffer.erase(0, n);
            return static_cast<ssize_t>(n);
        }
        if (closed)
            return MHD_CONTENT_READER_END_OF_STREAM;
        // Still under the mutex: a send() cannot slip in between the empty check and the
        // suspension, which would leave its data lying until the next wake. Returning 0 without
        // suspending would make the library call again in a busy loop.
        suspended = true;
        MHD_suspend_connection(connection);
        return 0;
    }

    void freed() {
        std::function<void()> callback;
        {
            std::lock_guard lock(mutex);
            gone = true;
            closed = true;
            // Taken out under the lock and called after it, so that the callback can call send()
            // or close() without a deadlock.
            callback = std::move(closedCallback);
        }
        if (callback)
            callback();
    }
};

// One request as it is read.
struct RequestState {
    // Made at the first access() call for a request, kept in the library's request context and
    // deleted in completed().
    HttpRequest request;
    std::shared_ptr<ExchangeImpl> exchange;
    bool tooLarge = false;
    // A response was handed to the library; a second one must not be queued.
    bool queued = false;
};

// The server's state, passed to the library as the closure of its callbacks. It must stay at its
// address while the daemon runs.
struct HttpServer::Impl {
    HttpSettings settings;
    HttpHandler handler;
    MHD_Daemon* daemon = nullptr;
    std::uint16_t boundPort = 0;
    bool useTls = false;

    std::mutex mutex; // the lists below
    std::map<MHD_Connection*, ConnectionInfo> connections;
    // Weak, so the lists keep no finished exchange or stream alive; the watchdog drops expired
    // entries.
    std::list<std::weak_ptr<ExchangeImpl>> waiting;
    std::list<std::weak_ptr<StreamImpl>> streams;
    // Counts from openStream() until the library frees the stream. Atomic, because it changes
    // without the server's mutex.
    std::atomic<unsigned> openStreams{0};
    bool stopping = false;

    std::thread watchdog;
    std::condition_variable wakeWatchdog;

    // --- the library's callbacks
    static void notifyConnection(void* cls, MHD_Connection* connection, void** socketContext,
                                 MHD_ConnectionNotificationCode code) {
        auto* self = static_cast<Impl*>(cls);
        (void)socketContext;
        std::lock_guard lock(self->mutex);
        if (code == MHD_CONNECTION_NOTIFY_STARTED) {
            ConnectionInfo info;
            info.connection = connection;
            if (const MHD_ConnectionInfo* fd =
                    MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CONNECTION_FD))
                info.fd = fd->connect_fd;
            // A new connection starts in the receiving state, so the deadline also covers a client
            // that connects and sends nothing.
            self->connections[connection] = info;
        } else {
            self->connections.erase(connection);
        }
    }

    void setReceiving(MHD_Connection* connection, bool receiving) {
        std::lock_guard lock(mutex);
        const auto found = connections.find(connection);
        if (found != connections.end()) {
            found->second.receiving = receiving;
            found->second.since = Clock::now();
        }
    }

    // The library calls this when a request is over, whether it was answered or broken off.
    static void completed(void* cls, MHD_Connection* connection, void** requestContext,
                          MHD_RequestTerminationCode) {
        auto* self = static_cast<Impl*>(cls);
        auto* state = static_cast<RequestState*>(*requestContext);
        *requestContext = nullptr;
        if (state && state->exchange) {
            std::lock_guard lock(state->exchange->mutex);
            // Handlers may still hold the exchange. From here on their respond() returns early
            // instead of resuming a connection that is no longer theirs.
            state->exchange->finished = true;
        }
        delete state;
        // On a connection that is kept open, the wait for the next request counts against the same
        // deadline.
        self->setReceiving(connection, true);
    }

    static MHD_Result collectHeader(void* cls, MHD_ValueKind, const char* key, const char* value) {
        auto* request = static_cast<HttpRequest*>(cls);
        if (key) {
            std::string name(key);
            // Header names are case-insensitive in HTTP; they are stored in lower case, which is
            // how access() looks up "content-length".
            std::transform(name.begin(), name.end(), name.begin(),
                           [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
            // A repeated header: the first counts (Host, Origin and Content-Type are single).
            request->headers.emplace(std::move(name), value ? value : "");
        }
        return MHD_YES;
    }

    // The body is copied by the library, so the answer may go away after the call. Destroying the
    // response drops this function's reference; a queued response lives on until it is sent.
    static MHD_Result queue(MHD_Connection* connection, const HttpResponse& answer) {
        MHD_Response* response = MHD_create_response_from_buffer(
            answer.body.size(), const_cast<char*>(answer.body.data()), MHD_RESPMEM_MUST_COPY);
        if (!response)
            return MHD_NO;
        if (!answer.contentType.empty())
            MHD_add_response_header(response, "Content-Type", answer.contentType.c_str());
        for (const auto& [name, value] : answer.headers)
            MHD_add_response_header(response, name.c_str(), value.c_str());
        const MHD_Result result =
            MHD_queue_response(connection, static_cast<unsigned>(answer.status), response);
        MHD_destroy_response(response);
        return result;
    }

    static ssize_t streamRead(void* cls, std::uint64_t, char* buffer, std::size_t max) {
        return (*static_cast<std::shared_ptr<StreamImpl>*>(cls))->read(buffer, max);
    }

    // Called when the library drops the response. The holder is the library's own shared reference
    // to the stream, so the stream outlives the handler's copy if need be.
    static void streamFree(void* cls) {
        auto* holder = static_cast<std::shared_ptr<StreamImpl>*>(cls);
        // Read first, as the holder and perhaps the stream are gone at the end.
        Impl* server = (*holder)->server;
        (*holder)->freed();
        server->openStreams.fetch_sub(1);
        delete holder;
    }

    // Uses the exchange without its lock: once the response is set, nothing changes it or the
    // stream any more.
    MHD_Result queueStream(MHD_Connection* connection, ExchangeImpl& exchange) {
        auto* holder = new std::shared_ptr<StreamImpl>(exchange.stream);
        MHD_Response* response = MHD_create_response_from_callback(MHD_SIZE_UNKNOWN, 4096, &streamRead,
                                                                   holder, &streamFree);
        // No response means the library will never call streamFree(), so its three steps are done
        // here. Otherwise the stream's place would stay taken.
        if (!response) {
            (*holder)->freed();
            openStreams.fetch_sub(1);
            delete holder;
            return MHD_NO;
        }
        const HttpResponse& head = *exchange.response;
        if (!head.contentType.empty())
            MHD_add_response_header(response, "Content-Type", head.contentType.c_str());
        for (const auto& [name, value] : head.headers)
            MHD_add_response_header(response, name.c_str(), value.c_str());
        // Streams are suspended between events; the idle timeout must not cut them.
        MHD_set_connection_option(connection, MHD_CONNECTION_OPTION_TIMEOUT, 0u);
        setReceiving(connection, false);
        const MHD_Result result = MHD_queue_response(connection, static_cast<unsigned>(head.status), response);
        MHD_destroy_response(response);
        return result;
    }

    // Called several times per request: once after the headers, once for each piece of the body,
    // then with an upload size of 0 at the end, and again after a resume. The request context
    // carries the state between the calls.
    static MHD_Result access(void* cls, MHD_Connection* connection, const char* url, const char* method,
                             const char*, const char* uploadData, std::size_t* uploadSize,
                             void** requestContext) {
        auto* self = static_cast<Impl*>(cls);
        auto* state = static_cast<RequestState*>(*requestContext);
        if (!state) {
            // The request line and headers are in: the body (if any) follows.
            state = new RequestState;
            *requestContext = state;
            state->request.method = method ? method : "";
            state->request.path = url ? url : "";
            state->request.tls = self->useTls;
            MHD_get_connection_values(connection, MHD_HEADER_KIND, &collectHeader, &state->request);
            const std::string length = state->request.header("content-length");
            if (!length.empty()) {
                errno = 0;
                char* end = nullptr;
                const unsigned long long value = std::strtoull(length.c_str(), &end, 10);
                // Overflow or trailing characters ("12abc") count as too large, so the request is
                // refused before its body is read.
                if (errno != 0 || *end != '\0' || value > self->settings.bodyLimit)
                    state->tooLarge = true;
            }
            char* password = nullptr;
            if (char* user = MHD_basic_auth_get_username_password(connection, &password)) {
                // Just the password is passed on; the user name is not looked at.
                state->request.password = password ? password : "";
                MHD_free(user);
            }
            if (password) {
                std::memset(password, 0, std::strlen(password));
                MHD_free(password);
            }
            if (state->tooLarge) {
                state->queued = true;
                return queue(connection, jsonError(413, "the body is larger than " +
                                                            std::to_string(self->settings.bodyLimit) +
                                                            " bytes"));
            }
            return MHD_YES;
        }
        if (*uploadSize != 0) {
            if (!state->tooLarge) {
                // A chunked body announces no length, so the sum is checked as well. With a limit
                // of 1,000, pieces of 600 and 500 set the flag; the rest is then taken and thrown
                // away until the 413 can be queued at the end.
                if (state->request.body.size() + *uploadSize > self->settings.bodyLimit) {
                    state->tooLarge = true;
                    state->request.body.clear();
                } else {
                    state->request.body.append(uploadData, *uploadSize);
                }
            }
            *uploadSize = 0;
            return MHD_YES;
        }
        if (state->queued)
            return MHD_YES;
        if (state->tooLarge) {
            state->queued = true;
            return queue(connection, jsonError(413, "the body is larger than " +
                                                        std::to_string(self->settings.bodyLimit) + " bytes"));
        }
        if (!state->exchange) {
            // The request is in: its deadline ends here, and the answer deadline starts with the
            // exchange.
            self->setReceiving(connection, false);
            auto exchange = std::make_shared<ExchangeImpl>();
            exchange->server = self;
            exchange->connection = connection;
            state->exchange = exchange;
            {
                std::lock_guard lock(self->mutex);
                if (self->stopping) {
                    state->queued = true;
                    return queue(connection, jsonError(503, "the daemon is stopping"));
                }
            }
            // Called without a lock, so the handler may answer before it returns. It runs on the
            // thread that serves all connections and must not block for long.
            self->handler(state->request, exchange);
        }
        ExchangeImpl& exchange = *state->exchange;
        // Held from the check to the suspension. An answer from another thread comes either
        // before, and is seen here, or after, and finds `suspended` set and resumes.
        std::unique_lock lock(exchange.mutex);
        if (exchange.response) {
            state->queued = true;
            lock.unlock();
            if (exchange.stream)
                return self->queueStream(connection, exchange);
            return queue(connection, *exchange.response);
        }
        {
            std::lock_guard listLock(self->mutex);
            self->waiting.push_back(state->exchange);
        }
        exchange.suspended = true;
        MHD_suspend_connection(connection);
        return MHD_YES;
    }

    // The watchdog's loop. It collects its work under the server's mutex and does it without.
    void watch() {
        std::unique_lock lock(mutex);
        Clock::time_point lastKeepAlive = Clock::now();
        Clock::time_point lastTick = Clock::now();
        while (!stopping) {
            // The wait gives up the mutex. Deadlines are checked about every 100 ms, so they may
            // be noticed that much late.
            wakeWatchdog.wait_for(lock, std::chrono::milliseconds(100));
            if (stopping)
                break;
            const Clock::time_point now = Clock::now();
            // A request that takes too long to arrive: the socket is shut, the library
            // sees the end and cleans up (the descriptor stays its own to close).
            for (auto& [connection, info] : connections)
                if (info.receiving && info.fd >= 0 && now - info.since > settings.requestDeadline) {
                    ::shutdown(info.fd, SHUT_RDWR);
                    // Starts the time again, or the socket would be shut down at every round until
                    // the library removes the connection.
                    info.since = now;
                }
            std::vector<std::shared_ptr<ExchangeImpl>> late;
            for (auto it = waiting.begin(); it != waiting.end();) {
                auto exchange = it->lock();
                if (!exchange) {
                    it = waiting.erase(it);
                    continue;
                }
                // An answered exchange that somebody still holds can turn up here too; respond()
                // ignores the second answer.
                if (now - exchange->dispatched > settings.answerDeadline)
                    late.push_back(exchange);
                ++it;
            }
            std::vector<std::shared_ptr<StreamImpl>> live;
            // The strong references keep the streams alive until the keep-alives are sent, after
            // the mutex is released.
            if (now - lastKeepAlive >= settings.keepAliveInterval) {
                lastKeepAlive = now;
                for (auto it = streams.begin(); it != streams.end();) {
                    if (auto stream = it->lock()) {
                        live.push_back(stream);
                        ++it;
                    } else {
                        it = streams.erase(it);
                    }
                }
            }
            const bool tick = settings.tick && now - lastTick >= std::chrono::seconds(1);
            if (tick)
                lastTick = now;
            // respond() takes the exchange's mutex, and access() takes the server's while holding
            // that one. Calling it under the server's mutex could deadlock, and tick() could block
            // the library's thread.
            lock.unlock();
            if (tick)
                settings.tick();
            for (auto& exchange : late)
                exchange->respond(jsonError(503, "no answer in time"));
            // A comment line: it finds clients that went away while nothing happened.
            for (auto& stream : live)
                stream->send(": keep-alive\n\n");
            lock.lock();
        }
    }
};

void ExchangeImpl::respond(HttpResponse answer) {
    std::lock_guard lock(mutex);
    // A late answer, after the watchdog's 503 or a lost connection, is dropped without a sign to
    // the caller.
    if (response || finished)
        return;
    response = std::move(answer);
    if (suspended) {
        suspended = false;
        MHD_resume_connection(connection);
    }
}

// Returns null when the exchange is already answered or over, or when the stream limit is reached;
// in the latter case the handler can still respond().
std::shared_ptr<EventStream> ExchangeImpl::openStream(HttpResponse head) {
    std::lock_guard lock(mutex);
    if (response || finished)
        return nullptr;
    // fetch_add gives the count before the addition: with a limit of 8, the eighth stream sees 7
    // and passes, the ninth sees 8 and gives its place back.
    if (server->openStreams.fetch_add(1) >= server->settings.streamLimit) {
        server->openStreams.fetch_sub(1);
        return nullptr;
    }
    auto made = std::make_shared<StreamImpl>();
    made->server = server;
    made->connection = connection;
    stream = made;
    {
        std::lock_guard listLock(server->mutex);
        server->streams.push_back(made);
    }
    head.body.clear();
    // Setting the response is what makes access() go on; it then sees the stream and queues that
    // instead of a plain answer.
    response = std::move(head);
    if (suspended) {
        suspended = false;
        MHD_resume_connection(connection);
    }
    return made;
}

HttpServer::HttpServer(HttpSettings settings, HttpHandler handler) : impl_(std::make_unique<Impl>()) {
    impl_->settings = std::move(settings);
    impl_->handler = std::move(handler);
}

HttpServer::~HttpServer() { stop(); }

// Takes numeric addresses, without name lookup. On failure `error` holds the reason and no thread
// is left running.
bool HttpServer::start(std::string& error) {
    Impl& s = *impl_;
    sockaddr_in v4{};
    sockaddr_in6 v6{};
    const sockaddr* address = nullptr;
    unsigned flags = MHD_USE_AUTO_INTERNAL_THREAD | MHD_ALLOW_SUSPEND_RESUME;
    if (::inet_pton(AF_INET, s.settings.address.c_str(), &v4.sin_addr) == 1) {
        v4.sin_family = AF_INET;
        v4.sin_port = htons(s.settings.port);
        address = reinterpret_cast<const sockaddr*>(&v4);
    } else if (::inet_pton(AF_INET6, s.settings.address.c_str(), &v6.sin6_addr) == 1) {
        v6.sin6_family = AF_INET6;
        v6.sin6_port = htons(s.settings.port);
        address = reinterpret_cast<const sockaddr*>(&v6);
        flags |= MHD_USE_IPv6;
    } else {
        error = "\"" + s.settings.address + "\" is no IPv4 or IPv6 address";
        return false;
    }
    // A certificate without its key, or the reverse, gives plain HTTP.
    s.useTls = !s.settings.certificatePem.empty() && !s.settings.keyPem.empty();
    if (s.useTls) {
        if (MHD_is_feature_supported(MHD_FEATURE_TLS) != MHD_YES) {
            error = "this build of libmicrohttpd has no TLS";
            return false;
        }
        flags |= MHD_USE_TLS;
    }
    // Each connection is a descriptor: room for the cap, or the cap is a promise the
    // process cannot keep.
    rlimit files{};
    // A connection limit of 1,000 asks for 1,256 descriptors, the rest being for the process's
    // other files; under a hard limit of 1,024 it becomes 1,024.
    if (::getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < s.settings.connectionLimit + 256 &&
        files.rlim_cur < files.rlim_max) {
        files.rlim_cur = std::min<rlim_t>(files.rlim_max, s.settings.connectionLimit + 256);
        ::setrlimit(RLIMIT_NOFILE, &files);
    }
    std::vector<MHD_OptionItem> options = {
        {MHD_OPTION_SOCK_ADDR, 0, const_cast<sockaddr*>(address)},
        {MHD_OPTION_CONNECTION_LIMIT, static_cast<intptr_t>(s.settings.connectionLimit), nullptr},
        {MHD_OPTION_CONNECTION_TIMEOUT, static_cast<intptr_t>(s.settings.idleTimeout.count()), nullptr},
        {MHD_OPTION_CONNECTION_MEMORY_LIMIT, static_cast<intptr_t>(s.settings.headerLimit), nullptr},
        {MHD_OPTION_NOTIFY_COMPLETED, reinterpret_cast<intptr_t>(&Impl::completed), &s},
        {MHD_OPTION_NOTIFY_CONNECTION, reinterpret_cast<intptr_t>(&Impl::notifyConnection), &s},
    };
    if (s.useTls) {
        // The pointers lead into the settings, which outlive the daemon.
        options.push_back({MHD_OPTION_HTTPS_MEM_CERT, 0, const_cast<char*>(s.settings.certificatePem.c_str())});
        options.push_back({MHD_OPTION_HTTPS_MEM_KEY, 0, const_cast<char*>(s.settings.keyPem.c_str())});
    }
    options.push_back({MHD_OPTION_END, 0, nullptr});
    // Cleared so that a failure which sets no errno does not report an older, unrelated one.
    errno = 0;
    s.daemon = MHD_start_daemon(flags, 0, nullptr, nullptr, &Impl::access, &s, MHD_OPTION_ARRAY,
                                options.data(), MHD_OPTION_END);
    if (!s.daemon) {
        error = "cannot listen on " +
                (address->sa_family == AF_INET6 ? "[" + s.settings.address + "]" : s.settings.address) + ":" +
                std::to_string(s.settings.port) +
                (errno != 0 ? ": " + std::string(std::strerror(errno)) : std::string());
        if (s.useTls)
            error += " (or the certificate or key is not PEM the library accepts)";
        return false;
    }
    // With port 0 the system picks the port, and this is where it becomes known.
    if (const MHD_DaemonInfo* info = MHD_get_daemon_info(s.daemon, MHD_DAEMON_INFO_BIND_PORT))
        s.boundPort = info->port;
    s.stopping = false;
    s.watchdog = std::thread([&s] { s.watch(); });
    return true;
}

// Does nothing when the server is not running, so the destructor may call it again. It must not be
// called from tick(), which runs on the watchdog's thread, as it joins that thread.
void HttpServer::stop() {
    Impl& s = *impl_;
    if (!s.daemon)
        return;
    std::vector<std::shared_ptr<ExchangeImpl>> waiting;
    std::vector<std::shared_ptr<StreamImpl>> streams;
    {
        std::lock_guard lock(s.mutex);
        // From now on access() answers new requests with 503, and the watchdog leaves its loop.
        s.stopping = true;
        for (auto& weak : s.waiting)
            if (auto exchange = weak.lock())
                waiting.push_back(exchange);
        for (auto& weak : s.streams)
            if (auto stream = weak.lock())
                streams.push_back(stream);
    }
    s.wakeWatchdog.notify_all();
    if (s.watchdog.joinable())
        s.watchdog.join();
    // Nothing may stay suspended when the library stops.
    for (auto& exchange : waiting)
        exchange->respond(jsonError(503, "the daemon is stopping"));
    for (auto& stream : streams)
        stream->close();
    // Stops taking new connections while those already open can still be served.
    MHD_quiesce_daemon(s.daemon);
    // Give the library's thread a moment to send what was resumed.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    MHD_stop_daemon(s.daemon);
    s.daemon = nullptr;
    for (auto& exchange : waiting) {
        std::lock_guard lock(exchange->mutex);
        // A handler that still holds an exchange may call it after the stop; the flag keeps it
        // from the connection, which no longer exists.
        exchange->finished = true;
    }
}

// 0 until start() has succeeded.
std::uint16_t HttpServer::port() const { return impl_->boundPort; }
bool HttpServer::tls() const { return impl_->useTls; }

} // namespace mqtt_bridge
