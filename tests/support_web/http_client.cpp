/*
 * A small blocking HTTP client for the loopback interface. request() composes the text of a
 * request and exchangeRaw() sends it on a new connection, reads until the server closes or time
 * runs out, and has parseAnswer() split the reply. Tests that hold a connection open use
 * connectLoopback(), sendAll(), readUntil() and closedWithin() directly and close the descriptor
 * themselves. Waiting is measured against one deadline for the whole exchange, not per read.
 */
#include "http_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>

namespace web_support {

using Clock = std::chrono::steady_clock;

int connectLoopback(std::uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

bool sendAll(int fd, const std::string& bytes) {
    std::size_t sent = 0;
    while (sent < bytes.size()) {
        // send() may take only part of the bytes, hence the loop. MSG_NOSIGNAL turns a connection
        // closed by the peer into an error here instead of a SIGPIPE that would end the test
        // program.
        const ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        sent += static_cast<std::size_t>(n);
    }
    return true;
}

namespace {

enum class Read { Data, Ended, TimedOut };

// One read of what is there within `until`: bytes appended (Data), the peer's end
// or an error (Ended), or nothing in time (TimedOut).
Read readSome(int fd, std::string& out, Clock::time_point until) {
    // Rounded down to whole milliseconds, so with less than one left the read counts as timed out.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
    if (left <= 0)
        return Read::TimedOut;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left)) <= 0)
        return Read::TimedOut;
    char buffer[8192];
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0)
        return Read::Ended;
    out.append(buffer, static_cast<std::size_t>(n));
    return Read::Data;
}

} // namespace

// Searches all the text so far, so a needle split over two reads is found. The result may run on
// past the needle, or lack it after a timeout or a close; the caller has to check.
std::string readUntil(int fd, const std::string& needle, std::chrono::milliseconds wait) {
    std::string out;
    const auto until = Clock::now() + wait;
    while (out.find(needle) == std::string::npos && readSome(fd, out, until) == Read::Data) {
    }
    return out;
}

// Data still arriving is thrown away; only the peer's end or a receive error within `wait` counts
// as closed.
bool closedWithin(int fd, std::chrono::milliseconds wait) {
    const auto until = Clock::now() + wait;
    std::string ignored;
    Read read;
    while ((read = readSome(fd, ignored, until)) == Read::Data)
        ignored.clear();
    return read == Read::Ended;
}

HttpAnswer parseAnswer(const std::string& raw) {
    HttpAnswer answer;
    answer.raw = raw;
    const std::size_t headEnd = raw.find("\r\n\r\n");
    if (raw.rfind("HTTP/1.", 0) != 0 || headEnd == std::string::npos)
        return answer;
    // "HTTP/1.1 " is 9 characters long, so the number starts at offset 9: "HTTP/1.1 200 OK" gives
    // 200.
    answer.status = std::atoi(raw.c_str() + 9);
    std::size_t at = raw.find("\r\n") + 2;
    while (at < headEnd) {
        const std::size_t end = raw.find("\r\n", at);
        const std::string line = raw.substr(at, end - at);
        const std::size_t colon = line.find(':');
        if (colon != std::string::npos) {
            std::string name = line.substr(0, colon);
            // Names are stored in lower case, so look them up that way. When a header is repeated,
            // the last value stays.
            for (char& c : name)
                c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            std::string value = line.substr(colon + 1);
            while (!value.empty() && value.front() == ' ')
                value.erase(0, 1);
            answer.headers[name] = value;
        }
        at = end + 2;
    }
    std::string body = raw.substr(headEnd + 4);
    if (answer.headers["transfer-encoding"] == "chunked") {
        std::string decoded;
        std::size_t pos = 0;
        for (;;) {
            const std::size_t lineEnd = body.find("\r\n", pos);
            if (lineEnd == std::string::npos)
                break;
            // The size line is hexadecimal. For "4\r\nabcd\r\n0\r\n\r\n" the line ends at 1, the
            // data starts at 3 and the next size line at 1 + 2 + 4 + 2 = 9, where the 0 ends the
            // body. If the text breaks off early, what was decoded so far is kept.
            const std::size_t size = std::stoul(body.substr(pos, lineEnd - pos), nullptr, 16);
            if (size == 0)
                break;
            decoded += body.substr(lineEnd + 2, size);
            pos = lineEnd + 2 + size + 2;
        }
        body = decoded;
    }
    answer.body = body;
    return answer;
}

// The server has to close the connection for this to return before `wait` is over. A failed
// connection or send yields an answer with nothing parsed.
HttpAnswer exchangeRaw(std::uint16_t port, const std::string& raw, std::chrono::milliseconds wait) {
    const int fd = connectLoopback(port);
    if (fd < 0)
        return {};
    std::string out;
    if (sendAll(fd, raw)) {
        const auto until = Clock::now() + wait;
        while (readSome(fd, out, until) == Read::Data) {
        }
    }
    ::close(fd);
    return parseAnswer(out);
}

// `headers` is pasted in as it is, so each line in it must end with "\r\n". The Host line is left
// out when the caller brings one, and "Connection: close" is what lets exchangeRaw() finish early.
HttpAnswer request(std::uint16_t port, const std::string& method, const std::string& path,
                   const std::string& headers, const std::string& body, std::chrono::milliseconds wait) {
    std::string raw = method + " " + path + " HTTP/1.1\r\n";
    std::string lowered = headers;
    for (char& c : lowered)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (lowered.find("host:") == std::string::npos)
        raw += "Host: 127.0.0.1:" + std::to_string(port) + "\r\n";
    raw += headers;
    raw += "Connection: close\r\n";
    // A POST without a body still states a length of 0.
    if (!body.empty() || method == "POST")
        raw += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    raw += "\r\n" + body;
    return exchangeRaw(port, raw, wait);
}

std::string basicAuth(const std::string& user, const std::string& password) {
    static const char* table = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    const std::string in = user + ":" + password;
    std::string out;
    std::size_t i = 0;
    for (; i + 2 < in.size(); i += 3) {
        // Three bytes make 24 bits, written as four characters of 6 bits each: "a:b" gives the
        // indexes 24, 19, 41 and 34, so "YTpi".
        const unsigned v = (static_cast<unsigned char>(in[i]) << 16) | (static_cast<unsigned char>(in[i + 1]) << 8) |
                           static_cast<unsigned char>(in[i + 2]);
        out += table[(v >> 18) & 63];
        out += table[(v >> 12) & 63];
        out += table[(v >> 6) & 63];
        out += table[v & 63];
    }
    // One byte left over fills two characters and two left over fill three; "=" pads to four. The
    // "c" at the end of "a:bc" becomes "Yw==".
    if (i + 1 == in.size()) {
        const unsigned v = static_cast<unsigned char>(in[i]) << 16;
        out += table[(v >> 18) & 63];
        out += table[(v >> 12) & 63];
        out += "==";
    } else if (i + 2 == in.size()) {
        const unsigned v = (static_cast<unsigned char>(in[i]) << 16) | (static_cast<unsigned char>(in[i + 1]) << 8);
        out += table[(v >> 18) & 63];
        out += table[(v >> 12) & 63];
        out += table[(v >> 6) & 63];
        out += '=';
    }
    // Ends with "\r\n", ready to be passed in the `headers` of request().
    return "Authorization: Basic " + out + "\r\n";
}

} // namespace web_support
