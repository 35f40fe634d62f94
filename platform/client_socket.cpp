/*
 * Runs one TCP connection without blocking, as a state machine stepped by the event loop.
 * SetActive turns a numeric host into an address at once or sends a name to a lookup thread; both
 * ways meet in connectTo, and connectFinished settles the outcome. From then on arrivals, reads
 * and deferred looks all go through wake to lookAtSocket, which peeks at the socket and picks the
 * event to fire. Handlers run through dispatch, which counts nesting and notices when the client
 * is gone. closeQuietly is the common way back to Closed, and callers use it before they report,
 * so handlers find the client already closed.
 */
#include "client_socket.h"

#include "exception_handler.h"

#include <QObject>
#include <QSocketNotifier>
#include <QThread>
#include <QTimer>

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace platform {
namespace {

std::string errorText(int errorCode, const char* api, const QString& reason) {
    // Lookup codes 1 and 2 are not errno values, so strerror would describe something unrelated;
    // such callers pass their own reason.
    const QString why =
        reason.isEmpty() ? QString::fromLocal8Bit(std::strerror(errorCode)) : reason;
    return QStringLiteral("Socket error: %1 (%2), on API '%3'")
        .arg(why)
        .arg(errorCode)
        .arg(QLatin1String(api))
        .toStdString();
}

[[noreturn]] void throwSystemError(int errorCode, const char* api) {
    throw ESocketError(errorText(errorCode, api, {}), errorCode);
}

// Numbers passed with eeLookup.
constexpr int lookupHostNotFound = 1;
constexpr int lookupOtherFailure = 2;

// A host name may hold only letters, digits, '-', '_' and '.'; anything else cannot be
// found, and is refused before any resolver is asked.
bool plausibleHostName(const std::string& name) {
    if (name.empty() || name.size() > 253)
        return false;
    for (const char c : name) {
        // The host arrives as UTF-8, so the bytes of a non-ASCII letter fall outside these ranges
        // and the name is refused.
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                        (c >= '0' && c <= '9') || c == '-' || c == '_' || c == '.';
        if (!ok)
            return false;
    }
    return true;
}

// getaddrinfo for `host`: the first IPv4 address, else the first other one.
// Returns 0 or a getaddrinfo error code; `reason` gets its text.
int resolve(const std::string& host, int flags, sockaddr_storage& address, socklen_t& length,
            QString& reason) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    // Naming one socket type keeps getaddrinfo from listing the same address once per type.
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = flags;
    addrinfo* results = nullptr;
    const int rc = ::getaddrinfo(host.c_str(), nullptr, &hints, &results);
    if (rc != 0) {
        // EAI_SYSTEM only says that the cause is in errno, so errno is read before anything else
        // can change it.
        reason = rc == EAI_SYSTEM ? QString::fromLocal8Bit(std::strerror(errno))
                                  : QString::fromLocal8Bit(::gai_strerror(rc));
        return rc;
    }
    const addrinfo* chosen = nullptr;
    for (const addrinfo* r = results; r != nullptr; r = r->ai_next) {
        if (r->ai_family != AF_INET && r->ai_family != AF_INET6)
            continue;
        // An IPv4 entry replaces an IPv6 choice but not an earlier IPv4 one: for the list v6 A, v4
        // B, v4 C the result is B.
        if (chosen == nullptr || (r->ai_family == AF_INET && chosen->ai_family != AF_INET))
            chosen = r;
    }
    int outcome = EAI_NONAME;
    if (chosen != nullptr && chosen->ai_addrlen <= sizeof address) {
        // Copied out because freeaddrinfo releases the list. No service was asked for, so the port
        // is still zero and connectTo fills it in.
        std::memcpy(&address, chosen->ai_addr, chosen->ai_addrlen);
        length = chosen->ai_addrlen;
        outcome = 0;
    } else {
        reason = QString::fromLocal8Bit(::gai_strerror(EAI_NONAME));
    }
    ::freeaddrinfo(results);
    return outcome;
}

// What a lookup thread hands back to the event loop.
struct LookupResult {
    int error = 0; // getaddrinfo code, 0 when found
    QString reason;
    sockaddr_storage address{};
    socklen_t length = 0;
};

} // namespace

// The notifiers start without a descriptor and stay idle until connectTo and connectFinished give
// them one. life_ carries no data; dispatch watches it through a weak_ptr to learn whether the
// client still exists.
TClientSocket::TClientSocket(Clock& clock)
    : context_(std::make_unique<QObject>()),
      connectNotifier_(std::make_unique<QSocketNotifier>(QSocketNotifier::Write)),
      arrivalNotifier_(std::make_unique<QSocketNotifier>(QSocketNotifier::Read)),
      lookTimer_(std::make_unique<QTimer>()), connectDeadline_(clock, kConnectTimeoutMs),
      life_(std::make_shared<char>()) {
    QObject::connect(connectNotifier_.get(), &QSocketNotifier::activated, context_.get(),
                     [this] { guarded([this] { connectFinished(); }); });
    QObject::connect(arrivalNotifier_.get(), &QSocketNotifier::activated, context_.get(), [this] {
        // Take the edge now so the notifier stays quiet, even while a
        // handler runs; the look itself comes from the timer.
        guarded([this] {
            drainEdges();
            wake();
        });
    });
    lookTimer_->setSingleShot(true);
    // With a zero interval the look comes on a later pass of the event loop, outside the code that
    // asked for it.
    lookTimer_->setInterval(0);
    QObject::connect(lookTimer_.get(), &QTimer::timeout, context_.get(),
                     [this] { guarded([this] { lookAtSocket(); }); });
    connectDeadline_.OnTimer = [this] { connectTimedOut(); };
}

TClientSocket::~TClientSocket() {
    // Expires the weak_ptr held by any dispatch still on the stack, so that it leaves the members
    // alone. A running lookup is not waited for: its result is delivered through context_, which
    // goes away with the client.
    life_.reset();
    closeQuietly();
}

void TClientSocket::SetActive(bool active) {
    if (!active) {
        if (state_ == State::Connected)
            closeAndReport();
        return;
    }
    if (state_ == State::Connected)
        return;
    closeQuietly(); // an attempt under way is dropped without events
    if (host_.isEmpty())
        throw ESocketError(errorText(EINVAL, "lookup", QStringLiteral("No host name given")),
                           EINVAL);
    sockaddr_storage numeric{};
    socklen_t numericLength = 0;
    QString ignored;
    // AI_NUMERICHOST keeps getaddrinfo from asking a name server, so this cannot block; a failure
    // just means the host is a name.
    if (resolve(host_.toStdString(), AI_NUMERICHOST, numeric, numericLength, ignored) == 0)
        connectTo(numeric, numericLength);
    else
        startLookup();
}

void TClientSocket::startLookup() {
    const unsigned generation = generation_;
    state_ = State::LookingUp;
    // The resolver blocks, so it runs on a thread of its own; the outcome comes back through
    // the event loop. An attempt dropped meanwhile is told apart by its generation.
    auto result = std::make_shared<LookupResult>();
    const std::string host = host_.toStdString();
    // The thread gets copies and not `this`, so the client may change Host or be destroyed
    // meanwhile. The result needs no lock: the thread writes it before finished is emitted, and it
    // is read after that.
    QThread* lookup = QThread::create([result, host] {
        if (!plausibleHostName(host)) {
            result->error = EAI_NONAME;
            result->reason = QStringLiteral("Invalid hostname");
            return;
        }
        result->error = resolve(host, 0, result->address, result->length,
                                result->reason);
    });
    QObject::connect(lookup, &QThread::finished, lookup, &QObject::deleteLater);
    QObject::connect(lookup, &QThread::finished, context_.get(), [this, generation, result] {
        guarded([&] {
            // Folds resolver codes into the two numbers OnError documents; a temporary failure
            // such as EAI_AGAIN becomes 2.
            const int code = result->error == 0 ? 0
                             : result->error == EAI_NONAME || result->error == EAI_NODATA
                                 ? lookupHostNotFound
                                 : lookupOtherFailure;
            lookedUp(generation, code, result->reason, result->address, result->length);
        });
    });
    lookup->start();
}

void TClientSocket::lookedUp(unsigned generation, int errorCode, const QString& errorText,
                             const sockaddr_storage& address, socklen_t length) {
    if (generation != generation_ || state_ != State::LookingUp)
        return; // an abandoned lookup
    // Set before going on, so that a throw from connectTo leaves the client closed and an OnError
    // handler may start a new attempt.
    state_ = State::Closed;
    if (errorCode != 0) {
        reportError(TErrorEvent::eeLookup, errorCode, "lookup", errorText);
        return;
    }
    connectTo(address, length);
}

void TClientSocket::connectTo(const sockaddr_storage& address, socklen_t length) {
    sockaddr_storage target = address;
    const socklen_t targetLength = length;
    // Port is read here, after any lookup, so a change made during the lookup still counts. Only
    // the low 16 bits are used: 65616 becomes 80.
    const auto port = htons(static_cast<std::uint16_t>(port_ & 0xFFFF));
    if (target.ss_family == AF_INET6)
        reinterpret_cast<sockaddr_in6*>(&target)->sin6_port = port;
    else
        reinterpret_cast<sockaddr_in*>(&target)->sin_port = port;

    const int fd = ::socket(target.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0)
        throwSystemError(errno, "socket");
    const int edges = ::epoll_create1(EPOLL_CLOEXEC);
    if (edges < 0) {
        // Saved first, because close may overwrite errno.
        const int error = errno;
        ::close(fd);
        throwSystemError(error, "epoll_create1");
    }
    // EINTR leaves a non-blocking connect going on, like EINPROGRESS.
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&target), targetLength) != 0 &&
        errno != EINPROGRESS && errno != EINTR) {
        const int error = errno;
        ::close(edges);
        ::close(fd);
        throwSystemError(error, "connect");
    }
    // The members take over the descriptors only now that nothing above can throw; until then each
    // failure path closes what it opened.
    socket_ = fd;
    edges_ = edges;
    state_ = State::Connecting;
    connectNotifier_->setSocket(socket_);
    connectNotifier_->setEnabled(true);
    connectDeadline_.SetEnabled(false); // a fresh countdown
    connectDeadline_.SetInterval(kConnectTimeoutMs);
    connectDeadline_.SetEnabled(true);
}

void TClientSocket::connectTimedOut() {
    connectDeadline_.SetEnabled(false);
    if (state_ != State::Connecting)
        return;
    closeQuietly();
    reportError(TErrorEvent::eeConnect, ETIMEDOUT, "connect");
}

void TClientSocket::connectFinished() {
    // A connected socket stays writable, so an enabled notifier would keep firing.
    connectNotifier_->setEnabled(false);
    connectDeadline_.SetEnabled(false);
    if (state_ != State::Connecting)
        return;
    int error = 0;
    socklen_t length = sizeof error;
    // The connect call returned before the outcome was known; SO_ERROR holds it now, with 0 for
    // success.
    if (::getsockopt(socket_, SOL_SOCKET, SO_ERROR, &error, &length) != 0)
        error = errno;
    if (error == 0) {
        epoll_event watch{};
        // Edge-triggered, so bytes a handler leaves unread do not keep edges_ readable and the
        // notifier does not spin; new bytes or the peer's close make it readable again.
        watch.events = EPOLLIN | EPOLLRDHUP | EPOLLET;
        if (::epoll_ctl(edges_, EPOLL_CTL_ADD, socket_, &watch) != 0)
            error = errno;
    }
    if (error != 0) {
        closeQuietly();
        reportError(TErrorEvent::eeConnect, error, "connect");
        return;
    }
    state_ = State::Connected;
    arrivalNotifier_->setSocket(edges_);
    arrivalNotifier_->setEnabled(true);
    wake(); // bytes may be waiting already; looked at after OnConnect
    if (OnConnect)
        dispatch([this] { OnConnect(this); });
}

void TClientSocket::wake() {
    // Restarting a timer that is already pending merges several requests into one look.
    if (state_ == State::Connected)
        lookTimer_->start();
}

void TClientSocket::drainEdges() {
    if (edges_ < 0)
        return;
    epoll_event events[4];
    // The zero timeout makes this a poll. Each edge is handed out once, so the loop ends even
    // while bytes stay unread in the socket.
    while (::epoll_wait(edges_, events, 4, 0) > 0) {
    }
}

void TClientSocket::lookAtSocket() {
    if (state_ != State::Connected)
        return;
    // Reached when a handler runs its own event loop, for example behind a modal box. The look is
    // noted, and dispatch asks for it again once the outermost handler returns.
    if (dispatchDepth_ > 0) {
        lookDeferred_ = true;
        return;
    }
    // Must come before the peek: bytes arriving after the drain raise a new edge, while draining
    // after the peek could swallow the edge of bytes the peek missed.
    drainEdges(); // what arrived until now is covered by this look
    char probe = 0;
    // MSG_PEEK leaves the byte for ReceiveBuf, yet still tells waiting data, end of stream and
    // failure apart.
    const ssize_t peeked = ::recv(socket_, &probe, 1, MSG_PEEK);
    if (peeked > 0) {
        if (OnRead)
            dispatch([this] { OnRead(this); });
    } else if (peeked == 0) {
        closeAndReport(); // orderly close by the peer
    } else if (errno == EINTR) {
        // The edge is already drained, so without this nothing would bring the look back.
        wake();
    } else if (errno != EAGAIN && errno != EWOULDBLOCK) {
        receiveFailed(errno);
    }
}

void TClientSocket::receiveFailed(int errorCode) {
    // Nothing more can come from a reset connection: it is over.
    failAndClose(TErrorEvent::eeReceive, errorCode, "recv");
}

void TClientSocket::failAndClose(TErrorEvent event, int errorCode, const char* api) {
    closeQuietly();
    // The handler gets this copy by reference and may set it to 0, which suppresses the throw
    // below. That throw waits until OnDisconnect has run.
    int code = errorCode;
    if (OnError && !dispatch([&] { OnError(this, event, code); }))
        return;
    if (OnDisconnect && !dispatch([this] { OnDisconnect(this); }))
        return;
    if (code != 0)
        throw ESocketError(errorText(code, api, {}), code);
}

int TClientSocket::ReceiveLength() const {
    if (state_ != State::Connected)
        return 0;
    int waiting = 0;
    if (::ioctl(socket_, FIONREAD, &waiting) != 0)
        return 0;
    return waiting;
}

int TClientSocket::ReceiveBuf(void* buf, int count) {
    if (state_ != State::Connected || buf == nullptr || count <= 0)
        return 0;
    const ssize_t received = ::recv(socket_, buf, static_cast<size_t>(count), 0);
    if (received >= 0) {
        // Something taken (or the end of the stream seen): look again, which raises the
        // next read event or notices the close.
        wake();
        return static_cast<int>(received);
    }
    // receiveFailed closes the connection and may throw to the caller; the other errors mean
    // nothing could be taken just now.
    if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)
        receiveFailed(errno);
    return 0;
}

int TClientSocket::SendBuf(const void* buf, int count) {
    if (state_ != State::Connected || buf == nullptr || count <= 0)
        return 0;
    // MSG_NOSIGNAL turns the SIGPIPE of a broken connection, which by default ends the process,
    // into an EPIPE error. The system may take fewer than `count` bytes; sending the rest is up to
    // the caller.
    const ssize_t sent = ::send(socket_, buf, static_cast<size_t>(count), MSG_NOSIGNAL);
    if (sent >= 0)
        return static_cast<int>(sent);
    const int error = errno;
    if (error == EAGAIN || error == EWOULDBLOCK || error == EINTR)
        return 0;
    failAndClose(TErrorEvent::eeSend, error, "send");
    return 0;
}

void TClientSocket::closeQuietly() {
    // Makes the result of a lookup still running stale, so lookedUp ignores it.
    ++generation_;
    connectNotifier_->setEnabled(false);
    arrivalNotifier_->setEnabled(false);
    lookTimer_->stop();
    connectDeadline_.SetEnabled(false);
    lookDeferred_ = false;
    // The notifiers are off by now, so none is left watching a closed descriptor whose number the
    // system may reuse. The checks make repeated calls harmless.
    if (edges_ >= 0)
        ::close(edges_);
    if (socket_ >= 0)
        ::close(socket_);
    edges_ = -1;
    socket_ = -1;
    state_ = State::Closed;
}

void TClientSocket::closeAndReport() {
    closeQuietly();
    if (OnDisconnect)
        dispatch([this] { OnDisconnect(this); });
}

bool TClientSocket::dispatch(const std::function<void()>& handler) {
    // Leaves the depth and runs a deferred look on the way out, also when the handler throws.
    struct Leave {
        TClientSocket* self;
        std::weak_ptr<char> alive;
        ~Leave() {
            if (alive.expired())
                return;
            // Only the outermost handler releases the look. If ReceiveBuf fails inside OnRead,
            // OnError runs at depth 2, and its return to 1 leaves the flag set.
            if (--self->dispatchDepth_ == 0 && self->lookDeferred_) {
                self->lookDeferred_ = false;
                self->wake();
            }
        }
    };
    // Taken before the handler runs, since members may not be touched afterwards if it destroyed
    // the client.
    const std::weak_ptr<char> alive = life_;
    ++dispatchDepth_;
    {
        Leave leave{this, alive};
        handler();
    }
    return !alive.expired();
}

void TClientSocket::reportError(TErrorEvent event, int errorCode, const char* api,
                                const QString& reason) {
    // Used for attempts that never connected, so no OnDisconnect follows. The result of dispatch
    // can be ignored because only locals and arguments are used after it.
    int code = errorCode;
    if (OnError)
        dispatch([&] { OnError(this, event, code); });
    // The reason describes the original code, so a handler that puts in another number gets the
    // system's text for that one.
    if (code != 0)
        throw ESocketError(errorText(code, api, code == errorCode ? reason : QString()), code);
}

} // namespace platform
