// The daemon's HTTP listener: libmicrohttpd does the protocol (parsing, limits,
// TLS, keep-alive); this class adds what it leaves to the application: a body
// bound, a deadline for a whole request (a client that sends a byte a second
// keeps the library's idle timeout from ever firing), answers given later from
// another thread, and event streams that wait without spinning.
//
// The handler runs on the server's own thread and must not block: it answers at
// once or keeps the exchange and answers when the board has.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace mqtt_bridge {

struct HttpRequest {
    std::string method;
    std::string path;                          // without the query, %-escapes decoded
    std::map<std::string, std::string> headers; // names in lower case
    std::string body;
    std::optional<std::string> password;       // from a Basic Authorization header
    bool tls = false;

    // The header's value, "" when it was not sent.
    std::string header(const std::string& lowerName) const {
        const auto found = headers.find(lowerName);
        return found == headers.end() ? std::string() : found->second;
    }
    bool has(const std::string& lowerName) const { return headers.count(lowerName) != 0; }
};

struct HttpResponse {
    int status = 200;
    std::string contentType = "application/json";
    std::string body;
    std::vector<std::pair<std::string, std::string>> headers;
};

// An open event stream: what is sent goes to the client as it comes. Thread-safe.
class EventStream {
public:
    virtual ~EventStream() = default;
    // False once the client has gone (or the stream was closed).
    virtual bool send(const std::string& chunk) = 0;
    virtual void close() = 0;
    // Called once, on any thread, when the client has gone or the stream is closed.
    virtual void onClosed(std::function<void()> callback) = 0;
};

// One request waiting for its answer. respond() may be called from any thread,
// once; later calls are ignored.
class HttpExchange {
public:
    virtual ~HttpExchange() = default;
    virtual void respond(HttpResponse response) = 0;
    // Answers with `head` (status, type, headers; no body) and keeps the connection
    // open for an event stream. nullptr when the server holds as many streams as
    // it allows (the exchange is unanswered then).
    virtual std::shared_ptr<EventStream> openStream(HttpResponse head) = 0;
};

using HttpHandler = std::function<void(const HttpRequest&, std::shared_ptr<HttpExchange>)>;

struct HttpSettings {
    std::string address = "127.0.0.1"; // numeric IPv4 or IPv6 address
    std::uint16_t port = 8080;          // 0: one the system picks (see HttpServer::port)
    std::string certificatePem;         // both set: HTTPS
    std::string keyPem;
    // All connections; event streams have a lower cap so that the page and the API
    // still get a connection when the streams are many.
    unsigned connectionLimit = 1000;
    unsigned streamLimit = 200;
    std::chrono::seconds idleTimeout{30};            // no byte in either direction
    std::chrono::milliseconds requestDeadline{10000}; // request line, headers and body
    std::chrono::milliseconds answerDeadline{30000};  // a handler's late answer
    std::chrono::milliseconds keepAliveInterval{15000}; // a comment on idle streams
    std::size_t bodyLimit = 16 * 1024;
    std::size_t headerLimit = 16 * 1024; // request line and headers (the library's memory per connection)
    // Called about once a second on the server's own thread (the warning filter's due lines).
    std::function<void()> tick;
};

// A response of `status` with {"error": message}.
HttpResponse jsonError(int status, const std::string& message);

class HttpServer {
public:
    HttpServer(HttpSettings settings, HttpHandler handler);
    ~HttpServer();
    HttpServer(const HttpServer&) = delete;
    HttpServer& operator=(const HttpServer&) = delete;

    // Binds and starts serving. False with the reason in `error`.
    bool start(std::string& error);
    // Answers what still waits, closes the streams, stops. Idempotent.
    void stop();
    // The bound port (the system's pick when the settings gave 0).
    std::uint16_t port() const;
    bool tls() const;

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

} // namespace mqtt_bridge
