/*
 * Sends requests to a relay board over TCP or a serial device and searches the incoming bytes for
 * the reply. openLink() makes the ByteLink; BoardClient::request() sends on it and lets
 * readFrames() pass each chunk through a FrameCutter into an AnswerSink, which keeps the first
 * fitting frame and notes the rejected ones in the Exchange. Silence and error replies come back
 * as an Outcome, while a broken link, an unknown baud rate or an interrupt is thrown. With
 * setKeepStream() on, the cutter's held bytes carry over from one request to the next instead of
 * being dropped.
 */
#include "board_client.h"

#include "frame.h"
#include "frame_cutter.h"
#include "host_port.h"
#include "serial_port.h"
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
using common::Deadline;

// When a wait that started now ends: at `deadline`, or sooner when a check has to be
// asked every kInterruptCheckPeriod.
Deadline wakeTime(Deadline deadline, const InterruptCheck& interrupted) {
    // With a check set, a wait may end long before `deadline`. Callers therefore test the deadline
    // themselves and do not take an ended wait for a timeout.
    return interrupted ? deadline.earlier(Deadline::after(kInterruptCheckPeriod)) : deadline;
}

void throwIfInterrupted(const InterruptCheck& interrupted) {
    // An empty std::function must not be called, so an unset check counts as no interrupt.
    if (interrupted && interrupted())
        throw Interrupted();
}

// Lets a unique_ptr own the getaddrinfo() list, so that it is freed on the throwing paths as well.
struct AddrinfoFree {
    void operator()(addrinfo* list) const { ::freeaddrinfo(list); }
};

// How long a write may wait for room (a stalled peer, flow control) before the
// link is given up as broken.
constexpr std::chrono::milliseconds kSendWait{2000};

// A failure on this link is final: broken() stores the reason, and each later send() or receive()
// throws it again through checkOpen().
class TcpLink final : public ByteLink {
public:
    // Resolves the host, then tries its addresses in order until one connects. The name lookup
    // blocks: neither the timeout nor the interrupt check covers it.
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
        // Only this result means that the text is no numeric address and needs a lookup by name;
        // other errors go straight to the throw below.
        if (rc == EAI_NONAME) {
            hints.ai_flags = AI_ADDRCONFIG | AI_NUMERICSERV;
            rc = ::getaddrinfo(address.host.c_str(), port.c_str(), &hints, &found);
            // A lack of memory or a system error does not come from the flags, so a third lookup
            // is not tried for these two.
            if (rc != 0 && rc != EAI_SYSTEM && rc != EAI_MEMORY) {
                // No configured address at all (a bare namespace): look it up anyway.
                hints.ai_flags = AI_NUMERICSERV;
                rc = ::getaddrinfo(address.host.c_str(), port.c_str(), &hints, &found);
            }
        }
        // errno has a meaning here only for EAI_SYSTEM; other resolver errors are reported with
        // code 0.
        if (rc != 0)
            throw LinkError("cannot resolve host '" + address.host + "': " + ::gai_strerror(rc),
                            rc == EAI_SYSTEM ? errno : 0);
        const std::unique_ptr<addrinfo, AddrinfoFree> addresses(found);

        // One deadline for all addresses together: with a timeout of 3000 ms, a first address that
        // refuses after 2000 ms leaves 1000 ms for the rest.
        const auto deadline = Deadline::after(connectTimeout);
        int lastError = ETIMEDOUT;
        for (addrinfo* a = addresses.get(); a && !fd_; a = a->ai_next) {
            // The socket is non-blocking so that connect() returns at once with EINPROGRESS and
            // the wait can be cut into steps. It moves into fd_ only once connected.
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
                    // A poll that times out may only be the end of one check period, so the loop
                    // goes on until the deadline itself has passed. A signal (EINTR) also leads to
                    // the check and then to another round.
                    for (;;) {
                        ready = ::poll(&p, 1, wakeTime(deadline, interrupted).pollMs());
                        if (ready > 0 || (ready < 0 && errno != EINTR))
                            break;
                        if (interrupted && interrupted())
                            throw Interrupted();
                        if (ready == 0 && deadline.passed())
                            break;
                    }
                    // A socket becomes writable when the connection fails too. SO_ERROR tells the
                    // two apart: it replaces the EINPROGRESS in `error` with 0 on success or with
                    // the real cause.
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
            throw LinkError("cannot connect to " + common::hostPortText(address.host, address.port) + ": " +
                                std::strerror(lastError),
                            lastError);
        // Without this option the kernel may hold a small write back until earlier data is
        // acknowledged. The result is not looked at, because the link works without it, only
        // slower.
        int one = 1;
        ::setsockopt(fd_.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one); // 7-byte requests, now
    }


    // Returns once the kernel has taken all bytes, which does not mean that the board has read
    // them. The deadline covers the whole frame, not each write.
    void send(std::span<const std::uint8_t> bytes, const InterruptCheck& interrupted) override {
        checkOpen();
        const auto deadline = Deadline::after(kSendWait);
        std::size_t done = 0;
        while (done < bytes.size()) {
            // With MSG_NOSIGNAL a connection closed by the peer shows up as EPIPE; otherwise
            // SIGPIPE would by default end the process.
            const ssize_t n = ::send(fd_.get(), bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
            if (n > 0) {
                done += static_cast<std::size_t>(n);
                continue;
            }
            if (n < 0 && errno == EINTR)
                continue;
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
                pollfd p{fd_.get(), POLLOUT, 0};
                const int ready = ::poll(&p, 1, wakeTime(deadline, interrupted).pollMs());
                if (ready < 0 && errno != EINTR)
                    broken(std::strerror(errno), errno);
                // No room yet, or a signal: ask the check first, then give up if the time is
                // spent. When poll reports room, the write is simply tried again.
                if (ready <= 0) {
                    throwIfInterrupted(interrupted);
                    if (deadline.passed())
                        broken("the board takes no data", ETIMEDOUT);
                }
                continue;
            }
            broken(std::strerror(errno), errno);
        }
    }

    // Appends to `out` and returns true as soon as some bytes came, without waiting for a whole
    // frame. False means that the deadline passed or a signal came, so the caller has to decide
    // whether to go on; a closed connection throws.
    bool receive(std::vector<std::uint8_t>& out, Deadline deadline) override {
        checkOpen();
        for (;;) {
            pollfd p{fd_.get(), POLLIN, 0};
            const int ready = ::poll(&p, 1, deadline.pollMs());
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
            // Reading 0 bytes is the peer's orderly close and sets no errno, hence the code 0.
            if (n == 0)
                broken("connection closed by the board", 0);
            // Poll may report data that recv() then does not find. Waiting again is bounded by the
            // same deadline.
            if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)
                continue;
            broken(std::strerror(errno), errno);
        }
    }

    // Drops what has already arrived without waiting for more. A close or an error found here is
    // only stored, not thrown; the next send() or receive() reports it.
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

    // A socket has no line rate, so the call does nothing and callers need not tell the link types
    // apart.
    void setBaud(int) override {}
    bool isSerial() const override { return false; }
    int pollDescriptor() const override { return fd_.get(); }

private:
    void checkOpen() {
        if (closed_)
            broken(closedReason_, closedCode_);
    }

    // Stores the failure before throwing so that later calls repeat it. checkOpen() passes
    // closedReason_ itself, and assigning a std::string to itself leaves it unchanged.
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

// The text is appended directly to the system's message, so it brings its own leading space; an
// error without advice adds nothing.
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

// Unlike TcpLink this keeps no closed state: each call goes to the port again and reports the
// error it gets there.
class SerialLink final : public ByteLink {
public:
    explicit SerialLink(const LinkAddress& address) : where_(address.describe()) {
        // Checked before the device is opened, so a wrong rate leaves the port untouched. It is
        // thrown as invalid_argument, apart from the LinkError of a failing device.
        if (!isBoardBaud(address.baud))
            throw std::invalid_argument("unknown baud rate " + std::to_string(address.baud) +
                                        " (expected " + relay::baudRateList() + ")");
        if (const std::error_code error = port_.open(address.device))
            throw LinkError("cannot open " + address.device + ": " + error.message() +
                                serialAdvice(error.value(), address.device),
                            error.value());
        // If this throws, the constructor has not finished, but port_ is already built and is
        // destroyed, which closes the device.
        if (const std::error_code error = port_.setRate(address.baud))
            throw LinkError("cannot set up " + address.device + ": " + error.message(), error.value());
    }

    void send(std::span<const std::uint8_t> bytes, const InterruptCheck& interrupted) override {
        // One deadline for the whole frame, as for a TCP send. A request goes out in one
        // write; a line held by flow control takes the rest in steps, so that the check
        // is asked between them.
        const auto deadline = Deadline::after(kSendWait);
        std::size_t done = 0;
        for (;;) {
            std::size_t written = 0;
            const std::error_code error =
                port_.write(bytes.subspan(done), wakeTime(deadline, interrupted), written);
            // Bytes written before a timeout count as sent. If 3 of 7 go out in the first step,
            // the next one starts at the fourth byte; starting over would garble the frame on the
            // line.
            done += written;
            if (!error)
                return;
            // A timeout may only be the end of one check period. It becomes an error below, once
            // the deadline for the whole frame has passed.
            if (error.value() != ETIMEDOUT)
                broken(error.value());
            throwIfInterrupted(interrupted);
            if (deadline.passed())
                broken(ETIMEDOUT);
        }
    }

    bool receive(std::vector<std::uint8_t>& out, Deadline deadline) override {
        bool ready = false;
        if (const std::error_code error = port_.waitReadable(deadline, ready))
            broken(error.value());
        if (!ready)
            return false;
        const std::size_t before = out.size();
        if (const std::error_code error = port_.read(out))
            broken(error.value());
        // A port that was readable but gave no bytes counts as nothing received, and the caller
        // waits again.
        return out.size() > before;
    }

    void discardInput() override { port_.discardInput(); }

    void setBaud(int baud) override {
        if (!isBoardBaud(baud))
            throw std::invalid_argument("unknown baud rate " + std::to_string(baud));
        if (const std::error_code error = port_.setRate(baud))
            broken(error.value());
    }

    bool isSerial() const override { return true; }
    int pollDescriptor() const override { return port_.descriptor(); }

private:
    [[noreturn]] void broken(int error) {
        throw LinkError(where_ + ": " + std::strerror(error) +
                            (error == EIO ? " (device gone: adapter unplugged?)" : ""),
                        error);
    }

    std::string where_;
    port::SerialPort port_; // closes the device when the link goes
};

} // namespace

// Both links put this text at the front of their errors. A serial address reads like
// serial:/dev/ttyUSB0@9600.
std::string LinkAddress::describe() const {
    if (kind == Kind::Tcp)
        return "tcp:" + common::hostPortText(host, port);
    return "serial:" + device + "@" + std::to_string(baud);
}

// Sets only kind, host and port; the serial fields keep their defaults and are not used for TCP.
LinkAddress parseTcpAddress(const std::string& text) {
    common::HostPortRules board;
    board.defaultPort = kDefaultTcpPort;
    const common::HostPort where = common::parseHostPort(text, board);
    LinkAddress address;
    address.kind = LinkAddress::Kind::Tcp;
    address.host = where.host;
    address.port = where.port;
    return address;
}

bool isBoardBaud(int baud) {
    return relay::isBoardBaud(baud);
}

// BoardClient::setBaud() takes a result below 0 as an unknown rate.
int boardBaudIndex(int baud) {
    return relay::baudIndexForRate(baud);
}

// The constructors do the connecting or opening, so a link that is returned is ready for use and a
// failure is thrown. The timeout and the check matter only for TCP; the check is not kept, and
// send() is given its own.
std::unique_ptr<ByteLink> openLink(const LinkAddress& address,
                                   std::chrono::milliseconds connectTimeout,
                                   const InterruptCheck& interrupted) {
    if (address.kind == LinkAddress::Kind::Tcp)
        return std::make_unique<TcpLink>(address, connectTimeout, interrupted);
    return std::make_unique<SerialLink>(address);
}

// Adds up frames, not reasons: two with a wrong check byte and one cut short make 3.
std::size_t Exchange::repliesNotTaken() const {
    std::size_t frames = 0;
    for (const NotTaken& reason : notTaken)
        frames += reason.count;
    return frames;
}

// Tells whether anything points to a board at `asked`, even without a usable reply. A rejected
// frame counts as a sign whatever address it carries, unless it was rejected for its address.
bool Exchange::answeredAt(std::uint8_t asked) const {
    if (reply)
        return true;
    if (std::any_of(others.begin(), others.end(), [&](const HeardFrame& frame) { return frame.address == asked; }))
        return true;
    // Compared as text, so it has to be the same wording AnswerSink stores for this reason; both
    // take it from relay::reasonText().
    const std::string fromAnother = relay::reasonText(relay::Cut::Reason::OtherAddress);
    return std::any_of(notTaken.begin(), notTaken.end(),
                       [&](const NotTaken& reason) { return reason.why != fromAnother && reason.count > 0; });
}

// Empty when nothing came. Three stray bytes give "3 bytes came, none of them a reply". Three
// rejected frames may give "3 replies came, none valid: 2 wrong check byte, 1 cut short (the rest
// never came)". The request's own echo is taken off receivedBytes by AnswerSink, so hearing only
// that reads as silence.
std::string Exchange::whatCame() const {
    const std::size_t frames = repliesNotTaken();
    if (frames == 0)
        return receivedBytes == 0 ? "" : std::to_string(receivedBytes) + " byte" + (receivedBytes == 1 ? "" : "s") +
                                             " came, none of them a reply";
    std::string text = std::to_string(frames) +
                       (frames == 1 ? " reply came, not valid: " : " replies came, none valid: ");
    for (std::size_t i = 0; i < notTaken.size(); ++i) {
        text += i ? ", " : "";
        // With a single reason its count equals the total already written, so it is left out.
        if (notTaken.size() > 1)
            text += std::to_string(notTaken[i].count) + " ";
        text += notTaken[i].why;
    }
    // Bytes of no frame beside them go unsaid: a damaged frame's own bytes are looked
    // at again for starts, and would be counted twice.
    return text;
}

std::string Exchange::statusText() const {
    if (outcome != Outcome::BoardError || !reply)
        return "";
    // A status without a known text gives a null pointer, which must not reach the std::string.
    const char* text = relay::statusText(reply->status);
    return text ? text : "";
}

// Negative retries become 0, so that request() makes at least one try; its loop would otherwise
// send nothing and report no reply. The link is held by reference and must outlive the client.
BoardClient::BoardClient(ByteLink& link, std::chrono::milliseconds timeout, int retries)
    : link_(link), timeout_(timeout), retries_(std::max(0, retries)) {}

// The time counts for each try, not for the whole request.
void BoardClient::setTimeout(std::chrono::milliseconds timeout) {
    timeout_ = timeout;
}

void BoardClient::setRetries(int retries) {
    retries_ = std::max(0, retries);
}

// Called with true after a request was sent, and with false for each chunk received, before that
// chunk is cut into frames.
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
    // No request: every valid frame is only heard.
    static constexpr int kListening = -1;

    // Made anew for each try, so it starts without an answer, while the Exchange it writes to
    // gathers notes over all tries.
    AnswerSink(Exchange& exchange, int command) : exchange_(exchange), command_(command) {}

    // The bytes fed next arrived at `at`.
    void arrivedAt(Clock::time_point at) { at_ = at; }

    void cut(const relay::Cut& found) override {
        // Heard besides the answer: frames from another address, and good frames that come after
        // the answer or while only listening. They are recorded before the return below, which
        // ends the work for those last two cases.
        const bool other = (found.kind == relay::Cut::Kind::NotTaken &&
                            found.reason == relay::Cut::Reason::OtherAddress) ||
                           (found.kind == relay::Cut::Kind::Frame && (command_ == kListening || answer_));
        if (other)
            exchange_.others.push_back({found.bytes[relay::kOffAddress], found.bytes[relay::kOffCode], at_});
        if (answer_ || command_ == kListening)
            return; // what follows the answer belongs to nothing asked
        const std::span<const std::uint8_t> bytes(found.bytes.data(), found.bytes.size());
        switch (found.kind) {
        case relay::Cut::Kind::Damaged:
            note(bytes, "wrong check byte");
            return;
        case relay::Cut::Kind::Torn:
            note(bytes, "cut short (the rest never came)");
            return;
        default:
            break;
        }
        if (found.kind == relay::Cut::Kind::Frame) {
            const std::span<const std::uint8_t> frame(found.bytes.data(), found.bytes.size());
            // The data lies between the header and the last two bytes of the frame.
            const auto data = frame.subspan(relay::kOffData, frame.size() - relay::kOffData - 2);
            // A good frame that carries no version text is noted and the search goes on, so the
            // real reply may still follow. A reply with an error status passes, as it has no
            // version to check.
            if (command_ == relay::cmd::ReadVersion && frame[relay::kOffCode] == relay::status::Ok &&
                !relay::isVersionReplyData(data)) {
                note(frame, "not a version (" + std::to_string(data.size()) + " data bytes, a version has " +
                                std::to_string(relay::kVersionTextMax) + ")");
                return;
            }
            answer_.emplace(found.bytes.begin(), found.bytes.end());
        } else if (found.kind == relay::Cut::Kind::NotTaken &&
                   found.reason == relay::Cut::Reason::Echo) {
            // A half-duplex line hears its own request: expected, and no answer.
            exchange_.receivedBytes -= std::min(exchange_.receivedBytes, found.count);
        } else if (found.kind == relay::Cut::Kind::NotTaken) {
            note(std::span<const std::uint8_t>(found.bytes.data(), found.bytes.size()), relay::reasonText(found.reason));
        }
    }

    const std::optional<std::vector<std::uint8_t>>& answer() const { return answer_; }

private:
    // Groups rejected frames by the text of the reason, in the order first seen. The counters go
    // on without limit, but only the first kMaxIgnoredNotes frames are kept as text, so a noisy
    // line cannot fill the memory.
    void note(std::span<const std::uint8_t> frame, const std::string& why) {
        auto reason = std::find_if(exchange_.notTaken.begin(), exchange_.notTaken.end(),
                                   [&](const Exchange::NotTaken& seen) { return seen.why == why; });
        if (reason == exchange_.notTaken.end())
            reason = exchange_.notTaken.insert(exchange_.notTaken.end(), Exchange::NotTaken{why, 0});
        ++reason->count;
        ++exchange_.ignoredCount;
        if (exchange_.ignored.size() < kMaxIgnoredNotes)
            exchange_.ignored.push_back(relay::frame_text(frame) + ": " + why);
    }

    Exchange& exchange_;
    int command_;
    Clock::time_point at_{};
    std::optional<std::vector<std::uint8_t>> answer_;
};

// Reads until `deadline` (or the answer, when `untilAnswer`), cutting what comes.
void readFrames(ByteLink& link, const BoardClient::FrameObserver& observer, const InterruptCheck& interrupted,
                relay::FrameCutter& cutter, AnswerSink& sink, Exchange& exchange, Deadline deadline,
                bool untilAnswer) {
    std::vector<std::uint8_t> chunk;
    // An answer ends the loop before the deadline is looked at, so a reply in the last chunk still
    // counts.
    while (!(untilAnswer && sink.answer())) {
        if (deadline.passed())
            break;
        // Woken at least every check period, so that a signal ends the wait soon.
        chunk.clear();
        const bool got = link.receive(chunk, wakeTime(deadline, interrupted));
        // Asked after each wait, whether bytes came or not; on an interrupt the chunk just read is
        // dropped with the exchange.
        if (interrupted && interrupted())
            throw Interrupted();
        if (!got || chunk.empty())
            continue;
        // Has to come before the feed: on an echo the sink subtracts the echoed bytes from this
        // count.
        exchange.receivedBytes += chunk.size();
        if (observer)
            observer(false, chunk);
        // One time serves the whole chunk, so frames cut from it carry the same arrival time.
        const auto now = Clock::now();
        sink.arrivedAt(now);
        cutter.feed(chunk, now, sink);
    }
}

} // namespace

// Tries again only after silence: an error status from the board is a reply and ends the request,
// and a broken link throws at once. With 2 retries and a timeout of 500 ms, a silent board costs
// three sends and about 1500 ms. The tries, sentAt and elapsed fields describe the last try; bytes
// and rejected frames add up over all of them.
Exchange BoardClient::request(std::uint8_t id, std::uint8_t command, std::uint8_t parameter) {
    Exchange exchange;
    const auto request = relay::buildRequest(id, command, parameter);
    exchange.request.assign(request.begin(), request.end());
    relay::CutRules rules = relay::CutRules::forRequest(request);
    // Within one try a torn frame waits as long as the try does.
    rules.tornFrameWait = timeout_;
    relay::FrameCutter ownCutter;
    // The kept cutter may still hold the start of a frame from the request before; the local one
    // begins empty.
    relay::FrameCutter& cutter = keepStream_ ? keptCutter_ : ownCutter;
    auto checkInterrupt = [this] {
        if (interrupted_ && interrupted_())
            throw Interrupted();
    };

    for (int attempt = 0; attempt <= retries_; ++attempt) {
        checkInterrupt();
        exchange.tries = attempt + 1;
        // Keeping the stream changes only the rules. Input already waiting is not discarded but
        // cut, so a late reply to an earlier request is still heard.
        if (keepStream_) {
            cutter.setRules(rules);
        } else {
            link_.discardInput(); // a late reply to an earlier try must not pass for this one
            cutter.reset(rules);
        }
        // Taken before the send, so both the deadline and the elapsed time include the time the
        // write needs.
        const auto sent = Clock::now();
        exchange.sentAt = sent;
        link_.send(request, interrupted_);
        if (observer_)
            observer_(true, request);
        const Deadline deadline(sent + timeout_);

        AnswerSink sink(exchange, command);
        readFrames(link_, observer_, interrupted_, cutter, sink, exchange, deadline, true);
        // A frame still held at the end of the try was cut short, unless the stream is
        // kept (a scan): its rest may come during the next try.
        if (!sink.answer() && !keepStream_)
            cutter.expire(Clock::now() + rules.tornFrameWait + std::chrono::seconds(1), sink);
        exchange.elapsed = std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - sent);
        if (const auto& frame = sink.answer()) {
            Reply reply;
            reply.address = (*frame)[relay::kOffAddress];
            reply.status = (*frame)[relay::kOffCode];
            // Leaves off the two closing bytes, as the sink does for its version check; the whole
            // frame is kept beside it.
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

// Drops held bytes on every call, also when the setting does not change, so a new scan does not
// begin with the tail of an old one. The default rules stay only until the next request() or
// listen() sets its own.
void BoardClient::setKeepStream(bool keep) {
    keptCutter_.reset(relay::CutRules{});
    keepStream_ = keep;
}

// Runs for the whole of `wait`, since no frame counts as an answer here. Valid frames end up in
// `others`; the reply stays empty, and rejected frames are not noted.
Exchange BoardClient::listen(std::chrono::milliseconds wait) {
    Exchange exchange;
    exchange.sentAt = Clock::now();
    relay::CutRules rules; // every address: nothing is asked
    // A frame begun early in the wait may take until its end to be completed.
    rules.tornFrameWait = wait;
    relay::FrameCutter ownCutter(rules);
    relay::FrameCutter& cutter = keepStream_ ? keptCutter_ : ownCutter;
    if (keepStream_)
        cutter.setRules(rules);
    AnswerSink sink(exchange, AnswerSink::kListening);
    readFrames(link_, observer_, interrupted_, cutter, sink, exchange, Deadline(exchange.sentAt + wait), false);
    exchange.elapsed = std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - exchange.sentAt);
    return exchange;
}

Exchange BoardClient::relaysOn(std::uint8_t id, std::uint8_t mask) {
    return request(id, relay::cmd::RelayOn, mask);
}

Exchange BoardClient::relaysOff(std::uint8_t id, std::uint8_t mask) {
    return request(id, relay::cmd::RelayOff, mask);
}

// `state` is written only when the outcome is Ok; otherwise it keeps its old value, so look at the
// outcome first.
Exchange BoardClient::readState(std::uint8_t id, BoardState& state) {
    Exchange exchange = request(id, relay::cmd::ReadState, 0);
    if (exchange.outcome == Outcome::Ok) {
        const std::vector<std::uint8_t>& data = exchange.reply->data;
        state = relay::decodeState(data[relay::kStateInputByte], data[relay::kStateRelayByte]);
    }
    return exchange;
}

// `version` is left alone unless the outcome is Ok. The shape of the data was already checked by
// AnswerSink, which does not accept anything else as the answer.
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

// The board is sent the index of the rate, not the rate itself, and an unknown rate throws before
// anything is sent. Only the board is told: the link keeps its own rate until ByteLink::setBaud()
// is called on it.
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
