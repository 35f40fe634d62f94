// A small HTTP/1.1 client over POSIX sockets for the web tests: raw requests, so
// that a test can send what no well-behaved client would.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <string>

namespace web_support {

struct HttpAnswer {
    int status = 0; // 0: no answer (closed, timed out)
    std::map<std::string, std::string> headers; // names in lower case
    std::string body;
    std::string raw;
};

// A connected socket to 127.0.0.1:port; -1 on failure.
int connectLoopback(std::uint16_t port);
// Sends all of `bytes`; false when the peer has gone.
bool sendAll(int fd, const std::string& bytes);
// Reads until `needle` has come, the peer closed or `wait` passed; what came.
std::string readUntil(int fd, const std::string& needle, std::chrono::milliseconds wait);
// True when the peer closes the connection within `wait` (bytes before the end are ignored).
bool closedWithin(int fd, std::chrono::milliseconds wait);

// One request on a fresh connection ("Connection: close"), the answer read to its end.
// `headers` are raw lines ("Origin: http://x\r\n"); a Host header is added unless given.
HttpAnswer request(std::uint16_t port, const std::string& method, const std::string& path,
                   const std::string& headers = "", const std::string& body = "",
                   std::chrono::milliseconds wait = std::chrono::milliseconds(10000));
// The same for a request already written out.
HttpAnswer exchangeRaw(std::uint16_t port, const std::string& raw,
                       std::chrono::milliseconds wait = std::chrono::milliseconds(10000));
HttpAnswer parseAnswer(const std::string& raw);

// "Authorization: Basic ...\r\n" for user:password.
std::string basicAuth(const std::string& user, const std::string& password);

} // namespace web_support
