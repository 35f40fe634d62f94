#include "board_client.h"

#include "frame.h"
#include "frame_cutter.h"
#include "posix_serial_calls.h"
#include "unique_fd.h"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>

namespace client {
namespace {

using Clock = std::chrono::steady_clock;

// Milliseconds left until `deadline` for poll(): 0 once it has passed, rounded up
// so that a wait never ends a fraction of a millisecond early and spins.
int msUntil(Clock::time_point deadline) {
    const auto left = deadline - Clock::now();
    if (left <= Clock::duration::zero())
        return 0;
    const auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
    return static_cast<int>(std::min<long long>(ms, 1 << 30));
}

// When a wait that started now ends: at `deadline`, or sooner when a check has to be
// asked every kInterruptCheckPeriod.
Clock::time_point wakeTime(Clock::time_point deadline, const InterruptCheck& interrupted) {
    return interrupted ? std::min(deadline, Clock::now() + kInterruptCheckPeriod) : deadline;
}

void throwIfInterrupted(const InterruptCheck& interrupted) {
    if (interrupted && interrupted())
        throw Interrupted();
}

struct AddrinfoFree {
    void operator()(addrinfo* list) const { ::freeaddrinfo(list); }
};

// How long a write may wait for room (a stalled peer, flow control) before the
// link is given up as broken.
constexpr std::chrono::milliseconds kSendWait{2000};

bool validHostText(const std::string& host) {
    return std::all_of(host.begin(), host.end(), [](unsigned char c) {
        return std::isalnum(c) || c == '.' || c == '-' || c == '_' || c == ':' || c == '%';
    });
}

std::uint16_t parsePort(const std::string& text, const std::string& whole) {
    if (text.empty() || text.size() > 5 ||
        !std::all_of(text.begin(), text.end(), [](unsigned char c) { return std::isdigit(c); }))
        throw std::invalid_argument("bad port in '" + whole + "': expected a number from 1 to 65535");
    const long value = std::stol(text);
    if (value < 1 || value > 65535)
        throw std::invalid_argument("bad port in '" + whole + "': expected a number from 1 to 65535");
    return static_cast<std::uint16_t>(value);
}

class TcpLink final : public ByteLink {
public:
    TcpLink(const LinkAddress& address, std::chrono::milliseconds connectTimeout,
            const InterruptCheck& interrupted)
        : where_(address.describe()) {
        addrinfo hints{};
        hints.ai_family = AF_UNSPEC;
        hints.ai_socktype = SOCK_STREAM;
        addrinfo* found = nullptr;
        const std::string port = std::to_string(address.port);
        // A numeric address needs no name service (and none of its start-up cost).
        hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV;
        int rc = ::getaddrinfo(address.host.c_str(), port.c_str(), &hints, &found);
        if (rc == EAI_NONAME) {
            hints.ai_flags = AI_ADDRCONFIG | AI_NUMERICSERV;
            rc = ::getaddrinfo(address.host.c_str(), port.c_str(), &hints, &found);
            if (rc != 0 && rc != EAI_SYSTEM && rc != EAI_MEMORY) {
                // No configured address at all (a bare namespace): look it up anyway.
                hints.ai_flags = AI_NUMERICSERV;
                rc = ::getaddrinfo(address.host.c_str(), port.c_str(), &hints, &found);
            }
        }
        if (rc != 0)
            throw LinkError("cannot resolve host '" + address.host + "': " + ::gai_strerror(rc),
                            rc == EAI_SYSTEM ? errno : 0);
        const std::unique_ptr<addrinfo, AddrinfoFree> addresses(found);

        const auto deadline = Clock::now() + connectTimeout;
        int lastError = ETIMEDOUT;
        for (addrinfo* a = addresses.get(); a && !fd_; a = a->ai_next) {
            common::UniqueFd socket(::socket(a->ai_family, a->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC,
                                             a->ai_protocol));
            const int fd = socket.get();
            if (fd < 0) {
                lastError = errno;
                continue;
            }
            int error = 0;
            if (::connect(fd, a->ai_addr, a->ai_addrlen) != 0) {
                error = errno;
                if (error == EINPROGRESS) {
                    pollfd p{fd, POLLOUT, 0};
                    int ready;
                    for (;;) {
                        ready = ::poll(&p, 1, msUntil(wakeTime(deadline, interrupted)));
                        if (ready > 0 || (ready < 0 && errno != EINTR))
                            break;
                        if (interrupted && interrupted())
                            throw Interrupted();
                        if (ready == 0 && Clock::now() >= deadline)
                            break;
                    }
                    socklen_t length = sizeof error;
                    if (ready == 0)
                        error = ETIMEDOUT;
                    else if (ready < 0)
                        error = errno;
                    else if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0)
                        error = errno;
                }
            }
            if (error == 0) {
                fd_ = std::move(socket);
                break;
            }
            lastError = error;
            if (error == ETIMEDOUT)
                break; // the time is spent for every address
        }
        if (!fd_)
            throw LinkError("cannot connect to " + address.host + ":" + port + ": " +
                                std::strerror(lastError),
                            lastError);
        int one = 1;
        ::setsockopt(fd_.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one); // 7-byte requests, now
    }


    void send(std::span<const std::uint8_t> bytes, const InterruptCheck& interrupted) override {
        checkOpen();
        const auto deadline = Clock::now() + kSendWait;
        std::size_t done = 0;
        while (done < bytes.size()) {
            const ssize_t n = ::send(fd_.get(), bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
            if (n > 0) {
                done += static_cast<std::size_t>(n);
                continue;
            }
            if (n < 0 && errno == EINTR)
                continue;
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
                pollfd p{fd_.get(), POLLOUT, 0};
                const int ready = ::poll(&p, 1, msUntil(wakeTime(deadline, interrupted)));
                if (ready < 0 && errno != EINTR)
                    broken(std::strerror(errno), errno);
                if (ready <= 0) {
                    throwIfInterrupted(interrupted);
                    if (Clock::now() >= deadline)
                        broken("the board takes no data", ETIMEDOUT);
                }
                continue;
            }
            broken(std::strerror(errno), errno);
        }
    }

    bool receive(std::vector<std::uint8_t>& out, Clock::time_point deadline) override {
        checkOpen();
        for (;;) {
            pollfd p{fd_.get(), POLLIN, 0};
            const int ready = ::poll(&p, 1, msUntil(deadline));
            if (ready < 0) {
                if (errno == EINTR)
                    return false; // let the caller look at its signals
                broken(std::strerror(errno), errno);
            }
            if (ready == 0)
                return false;
            std::uint8_t buffer[512];
            const ssize_t n = ::recv(fd_.get(), buffer, sizeof buffer, 0);
            if (n > 0) {
                out.insert(out.end(), buffer, buffer + n);
                return true;
            }
            if (n == 0)
                broken("connection closed by the board", 0);
            if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)
                continue;
            broken(std::strerror(errno), errno);
        }
    }

    void discardInput() override {
        if (closed_)
            return;
        std::uint8_t buffer[4096];
        // A peer that streams without end must not keep the drain going: what is
        // left is cut by the reply search, which ends at its deadline.
        for (std::size_t drained = 0; drained < kMaxDrain;) {
            const ssize_t n = ::recv(fd_.get(), buffer, sizeof buffer, MSG_DONTWAIT);
            if (n > 0) {
                drained += static_cast<std::size_t>(n);
                continue;
            }
            if (n == 0) {
                closedReason_ = "connection closed by the board";
                closed_ = true;
            } else if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
                closedReason_ = std::strerror(errno);
                closedCode_ = errno;
                closed_ = true;
            }
            return;
        }
    }

    static constexpr std::size_t kMaxDrain = 64 * 1024;

    void setBaud(int) override {}
    bool isSerial() const override { return false; }
    int pollDescriptor() const override { return fd_.get(); }

private:
    void checkOpen() {
        if (closed_)
            broken(closedReason_, closedCode_);
    }

    [[noreturn]] void broken(const std::string& reason, int code) {
        closed_ = true;
        closedReason_ = reason;
        closedCode_ = code;
        throw LinkError(where_ + ": " + reason, code);
    }

    std::string where_;
    common::UniqueFd fd_;
    bool closed_ = false;
    std::string closedReason_;
    int closedCode_ = 0;
};

std::string serialAdvice(int error, const std::string& device) {
    switch (error) {
    case EACCES:
    case EPERM:
        return " (serial devices belong to the group dialout: sudo usermod -aG dialout $USER, "
               "then log in again)";
    case EBUSY:
        return " (another program holds the port: close it; fuser -v " + device +
               " shows which)";
    case ENOENT:
    case ENODEV:
    case ENXIO:
        return " (no such device: is the adapter plugged in?)";
    case ENOTTY:
        return " (not a serial device)";
    default:
        return "";
    }
}

class SerialLink final : public ByteLink {
public:
    explicit SerialLink(const LinkAddress& address) : where_(address.describe()) {
        if (!isBoardBaud(address.baud))
            throw std::invalid_argument("unknown baud rate " + std::to_string(address.baud) +
                                        " (expected " + relay::baudRateList() + ")");
        handle_ = calls_.open(address.device);
        if (handle_ == serial::InvalidHandle) {
            const int error = calls_.lastError();
            std::string shown = address.device;
            throw LinkError("cannot open " + shown + ": " + std::strerror(error) +
                                serialAdvice(error, shown),
                            error);
        }
        calls_.purge(handle_, serial::PURGE_TXABORT | serial::PURGE_RXABORT |
                                  serial::PURGE_TXCLEAR | serial::PURGE_RXCLEAR);
        serial::DeviceControlBlock dcb;
        calls_.getState(handle_, dcb);
        dcb.BaudRate = static_cast<std::uint32_t>(address.baud);
        dcb.Flags = serial::dcb::fBinary; // no parity check, no handshaking, DTR and RTS off
        dcb.ByteSize = 8;
        dcb.Parity = serial::NOPARITY;
        dcb.StopBits = serial::ONESTOPBIT;
        if (!calls_.setState(handle_, dcb)) {
            const int error = calls_.lastError();
            throw LinkError("cannot set up " + address.device + ": " + std::strerror(error), error);
        }
    }

    void send(std::span<const std::uint8_t> bytes, const InterruptCheck& interrupted) override {
        // One deadline for the whole frame, as for a TCP send.
        const serial::Deadline deadline = Clock::now() + kSendWait;
        for (std::uint8_t byte : bytes) {
            // A line held by flow control: the write waits for room in steps, so that the
            // check is asked between them.
            while (!calls_.writeByte(handle_, byte, wakeTime(deadline, interrupted))) {
                const int error = calls_.lastError();
                if (error != ETIMEDOUT && error != EINTR)
                    broken(error);
                throwIfInterrupted(interrupted);
                if (Clock::now() >= deadline)
                    broken(ETIMEDOUT);
            }
        }
    }

    bool receive(std::vector<std::uint8_t>& out, Clock::time_point deadline) override {
        pollfd p{static_cast<int>(handle_), POLLIN, 0};
        const int ready = ::poll(&p, 1, msUntil(deadline));
        if (ready < 0) {
            if (errno == EINTR)
                return false;
            broken(errno);
        }
        if (ready == 0)
            return false;
        if (p.revents & (POLLHUP | POLLERR | POLLNVAL))
            broken(p.revents & POLLNVAL ? EBADF : EIO);
        std::uint8_t buffer[512];
        std::uint32_t got = 0;
        if (!calls_.read(handle_, buffer, sizeof buffer, got)) {
            const int error = calls_.lastError();
            if (error == EAGAIN || error == EINTR)
                return false;
            broken(error);
        }
        out.insert(out.end(), buffer, buffer + got);
        return got > 0;
    }

    void discardInput() override { calls_.purge(handle_, serial::PURGE_RXCLEAR); }

    void setBaud(int baud) override {
        if (!isBoardBaud(baud))
            throw std::invalid_argument("unknown baud rate " + std::to_string(baud));
        serial::DeviceControlBlock dcb;
        if (!calls_.getState(handle_, dcb))
            broken(calls_.lastError());
        dcb.BaudRate = static_cast<std::uint32_t>(baud);
        if (!calls_.setState(handle_, dcb))
            broken(calls_.lastError());
    }

    bool isSerial() const override { return true; }
    int pollDescriptor() const override { return static_cast<int>(handle_); }

private:
    [[noreturn]] void broken(int error) {
        throw LinkError(where_ + ": " + std::strerror(error) +
                            (error == EIO ? " (device gone: adapter unplugged?)" : ""),
                        error);
    }

    std::string where_;
    serial::PosixSerialCalls calls_; // closes the device when the link goes
    serial::Handle handle_ = serial::InvalidHandle;
};

} // namespace

std::string LinkAddress::describe() const {
    if (kind == Kind::Tcp) {
        const bool v6 = host.find(':') != std::string::npos;
        return "tcp:" + (v6 ? "[" + host + "]" : host) + ":" + std::to_string(port);
    }
    return "serial:" + device + "@" + std::to_string(baud);
}

LinkAddress parseTcpAddress(const std::string& text) {
    LinkAddress address;
    address.kind = LinkAddress::Kind::Tcp;
    std::string host = text;
    std::string port;
    if (!text.empty() && text.front() == '[') {
        const std::size_t close = text.find(']');
        if (close == std::string::npos)
            throw std::invalid_argument("bad host '" + text + "': missing ']'");
        host = text.substr(1, close - 1);
        const std::string rest = text.substr(close + 1);
        if (!rest.empty()) {
            if (rest.front() != ':')
                throw std::invalid_argument("bad host '" + text + "': expected ':PORT' after ']'");
            port = rest.substr(1);
            if (port.empty())
                throw std::invalid_argument("bad port in '" + text +
                                            "': expected a number from 1 to 65535");
        }
    } else {
        const std::size_t colon = text.find(':');
        // More than one colon without brackets: an IPv6 address with no port.
        if (colon != std::string::npos && text.find(':', colon + 1) == std::string::npos) {
            host = text.substr(0, colon);
            port = text.substr(colon + 1);
            if (port.empty())
                throw std::invalid_argument("bad port in '" + text +
                                            "': expected a number from 1 to 65535");
        }
    }
    if (host.empty())
        throw std::invalid_argument("bad host '" + text + "': no host name or address");
    if (!validHostText(host))
        throw std::invalid_argument("bad host '" + text + "': not a host name or address");
    address.host = host;
    if (!port.empty())
        address.port = parsePort(port, text);
    return address;
}

bool isBoardBaud(int baud) {
    return relay::isBoardBaud(baud);
}

int boardBaudIndex(int baud) {
    return relay::baudIndexForRate(baud);
}

std::unique_ptr<ByteLink> openLink(const LinkAddress& address,
                                   std::chrono::milliseconds connectTimeout,
                                   const InterruptCheck& interrupted) {
    if (address.kind == LinkAddress::Kind::Tcp)
        return std::make_unique<TcpLink>(address, connectTimeout, interrupted);
    return std::make_unique<SerialLink>(address);
}

std::string Exchange::statusText() const {
    if (outcome != Outcome::BoardError || !reply)
        return "";
    const char* text = relay::statusText(reply->status);
    return text ? text : "";
}

BoardClient::BoardClient(ByteLink& link, std::chrono::milliseconds timeout, int retries)
    : link_(link), timeout_(timeout), retries_(std::max(0, retries)) {}

void BoardClient::setTimeout(std::chrono::milliseconds timeout) {
    timeout_ = timeout;
}

void BoardClient::setRetries(int retries) {
    retries_ = std::max(0, retries);
}

void BoardClient::setObserver(FrameObserver observer) {
    observer_ = std::move(observer);
}

void BoardClient::setInterruptCheck(InterruptCheck interrupted) {
    interrupted_ = std::move(interrupted);
}

namespace {

// Keeps the first frame the rules take, and notes the others for the logs.
class AnswerSink final : public relay::CutSink {
public:
    AnswerSink(Exchange& exchange, std::uint8_t command) : exchange_(exchange), command_(command) {}

    void cut(const relay::Cut& found) override {
        if (answer_)
            return; // what follows the answer belongs to nothing asked
        if (found.kind == relay::Cut::Kind::Frame) {
            const std::span<const std::uint8_t> frame(found.bytes.data(), found.bytes.size());
            const auto data = frame.subspan(relay::kOffData, frame.size() - relay::kOffData - 2);
            if (command_ == relay::cmd::ReadVersion && frame[relay::kOffCode] == relay::status::Ok &&
                !isVersionData(data)) {
                note(frame, "not a version (" + std::to_string(data.size()) + " data bytes, the version has " +
                                std::to_string(relay::kVersionTextMax) + ")");
                return;
            }
            answer_.emplace(found.bytes.begin(), found.bytes.end());
        } else if (found.kind == relay::Cut::Kind::NotTaken) {
            note(std::span<const std::uint8_t>(found.bytes.data(), found.bytes.size()), relay::reasonText(found.reason));
        }
    }

    const std::optional<std::vector<std::uint8_t>>& answer() const { return answer_; }

private:
    void note(std::span<const std::uint8_t> frame, const std::string& why) {
        ++exchange_.ignoredCount;
        if (exchange_.ignored.size() < kMaxIgnoredNotes)
            exchange_.ignored.push_back(relay::frame_text(frame) + ": " + why);
    }

    Exchange& exchange_;
    std::uint8_t command_;
    std::optional<std::vector<std::uint8_t>> answer_;
};

} // namespace

Exchange BoardClient::request(std::uint8_t id, std::uint8_t command, std::uint8_t parameter) {
    Exchange exchange;
    const auto request = relay::buildRequest(id, command, parameter);
    exchange.request.assign(request.begin(), request.end());
    relay::CutRules rules = relay::CutRules::forRequest(request);
    // Within one try a torn frame waits as long as the try does.
    rules.tornFrameWait = timeout_;
    relay::FrameCutter cutter(rules);
    auto checkInterrupt = [this] {
        if (interrupted_ && interrupted_())
            throw Interrupted();
    };

    for (int attempt = 0; attempt <= retries_; ++attempt) {
        checkInterrupt();
        exchange.tries = attempt + 1;
        link_.discardInput(); // a late reply to an earlier try must not pass for this one
        cutter.reset();
        const auto sent = Clock::now();
        link_.send(request, interrupted_);
        if (observer_)
            observer_(true, request);
        const auto deadline = sent + timeout_;

        AnswerSink sink(exchange, command);
        std::vector<std::uint8_t> chunk;
        while (!sink.answer()) {
            const auto now = Clock::now();
            if (now >= deadline)
                break;
            // Woken at least every check period, so that a signal ends the wait soon.
            chunk.clear();
            const bool got = link_.receive(chunk, wakeTime(deadline, interrupted_));
            checkInterrupt();
            if (!got || chunk.empty())
                continue;
            if (observer_)
                observer_(false, chunk);
            cutter.feed(chunk, Clock::now(), sink);
        }
        exchange.elapsed = std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - sent);
        if (const auto& frame = sink.answer()) {
            Reply reply;
            reply.address = (*frame)[relay::kOffAddress];
            reply.status = (*frame)[relay::kOffCode];
            reply.data.assign(frame->begin() + relay::kOffData, frame->end() - 2);
            reply.frame = *frame;
            exchange.outcome = reply.status == relay::status::Ok ? Outcome::Ok : Outcome::BoardError;
            exchange.reply = std::move(reply);
            return exchange;
        }
    }
    exchange.outcome = Outcome::NoReply;
    return exchange;
}

Exchange BoardClient::relaysOn(std::uint8_t id, std::uint8_t mask) {
    return request(id, relay::cmd::RelayOn, mask);
}

Exchange BoardClient::relaysOff(std::uint8_t id, std::uint8_t mask) {
    return request(id, relay::cmd::RelayOff, mask);
}

Exchange BoardClient::readState(std::uint8_t id, BoardState& state) {
    Exchange exchange = request(id, relay::cmd::ReadState, 0);
    if (exchange.outcome == Outcome::Ok) {
        // Active low on the wire: a clear bit is an input or relay that is on.
        state.inputs = static_cast<std::uint8_t>(~exchange.reply->data[0] & 0x0F);
        state.relays = static_cast<std::uint8_t>(~exchange.reply->data[1] & 0x0F);
    }
    return exchange;
}

bool isVersionData(std::span<const std::uint8_t> data) {
    return data.size() == relay::kVersionTextMax;
}

Exchange BoardClient::readVersion(std::uint8_t id, std::string& version) {
    Exchange exchange = request(id, relay::cmd::ReadVersion, 0);
    if (exchange.outcome == Outcome::Ok) {
        const std::vector<std::uint8_t>& data = exchange.reply->data;
        version = relay::versionText(data.data(), data.size());
    }
    return exchange;
}

Exchange BoardClient::setId(std::uint8_t id, std::uint8_t newId) {
    return request(id, relay::cmd::SetId, newId);
}

Exchange BoardClient::setBaud(std::uint8_t id, int baud) {
    const int index = boardBaudIndex(baud);
    if (index < 0)
        throw std::invalid_argument("unknown baud rate " + std::to_string(baud) + " (expected " +
                                    relay::baudRateList() + ")");
    return request(id, relay::cmd::SetBaud, static_cast<std::uint8_t>(index));
}

Exchange BoardClient::reset(std::uint8_t id) {
    return request(id, relay::cmd::Reset, 0);
}

} // namespace client
