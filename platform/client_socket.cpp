#include "client_socket.h"

#include "exception_handler.h"

#include <QHostAddress>
#include <QHostInfo>
#include <QObject>
#include <QSocketNotifier>
#include <QTimer>

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace platform {
namespace {

std::string errorText(int errorCode, const char* api, const QString& reason) {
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

} // namespace

TClientSocket::TClientSocket()
    : context_(std::make_unique<QObject>()),
      connectNotifier_(std::make_unique<QSocketNotifier>(QSocketNotifier::Write)),
      arrivalNotifier_(std::make_unique<QSocketNotifier>(QSocketNotifier::Read)),
      lookTimer_(std::make_unique<QTimer>()), life_(std::make_shared<char>()) {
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
    lookTimer_->setInterval(0);
    QObject::connect(lookTimer_.get(), &QTimer::timeout, context_.get(),
                     [this] { guarded([this] { lookAtSocket(); }); });
}

TClientSocket::~TClientSocket() {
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
    if (QHostAddress numeric; numeric.setAddress(host_))
        connectTo(host_);
    else
        startLookup();
}

void TClientSocket::startLookup() {
    const unsigned generation = generation_;
    state_ = State::LookingUp;
    lookupId_ =
        QHostInfo::lookupHost(host_, context_.get(), [this, generation](const QHostInfo& info) {
            guarded([&] {
                QString address;
                for (const QHostAddress& candidate : info.addresses()) {
                    if (address.isEmpty() ||
                        candidate.protocol() == QAbstractSocket::IPv4Protocol) {
                        address = candidate.toString();
                        if (candidate.protocol() == QAbstractSocket::IPv4Protocol)
                            break;
                    }
                }
                const int code = info.error() == QHostInfo::HostNotFound ? lookupHostNotFound
                                                                         : lookupOtherFailure;
                lookedUp(generation, address.isEmpty() ? code : 0, info.errorString(), address);
            });
        });
}

void TClientSocket::lookedUp(unsigned generation, int errorCode, const QString& errorText,
                             const QString& address) {
    if (generation != generation_ || state_ != State::LookingUp)
        return; // an abandoned lookup
    lookupId_ = -1;
    state_ = State::Closed;
    if (errorCode != 0) {
        reportError(TErrorEvent::eeLookup, errorCode, "lookup", errorText);
        return;
    }
    connectTo(address);
}

void TClientSocket::connectTo(const QString& address) {
    const QHostAddress host(address);
    const auto port = static_cast<quint16>(port_ & 0xFFFF);
    sockaddr_storage target{};
    socklen_t targetLength = 0;
    if (host.protocol() == QAbstractSocket::IPv6Protocol) {
        auto* in6 = reinterpret_cast<sockaddr_in6*>(&target);
        in6->sin6_family = AF_INET6;
        in6->sin6_port = htons(port);
        const Q_IPV6ADDR bytes = host.toIPv6Address();
        std::memcpy(&in6->sin6_addr, bytes.c, sizeof bytes.c);
        in6->sin6_scope_id = host.scopeId().toUInt();
        targetLength = sizeof *in6;
    } else {
        auto* in4 = reinterpret_cast<sockaddr_in*>(&target);
        in4->sin_family = AF_INET;
        in4->sin_port = htons(port);
        in4->sin_addr.s_addr = htonl(host.toIPv4Address());
        targetLength = sizeof *in4;
    }

    const int fd = ::socket(target.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0)
        throwSystemError(errno, "socket");
    const int edges = ::epoll_create1(EPOLL_CLOEXEC);
    if (edges < 0) {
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
    socket_ = fd;
    edges_ = edges;
    state_ = State::Connecting;
    connectNotifier_->setSocket(socket_);
    connectNotifier_->setEnabled(true);
}

void TClientSocket::connectFinished() {
    connectNotifier_->setEnabled(false);
    if (state_ != State::Connecting)
        return;
    int error = 0;
    socklen_t length = sizeof error;
    if (::getsockopt(socket_, SOL_SOCKET, SO_ERROR, &error, &length) != 0)
        error = errno;
    if (error == 0) {
        epoll_event watch{};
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
    receiveFailed_ = false;
    arrivalNotifier_->setSocket(edges_);
    arrivalNotifier_->setEnabled(true);
    wake(); // bytes may be waiting already; looked at after OnConnect
    if (OnConnect)
        dispatch([this] { OnConnect(this); });
}

void TClientSocket::wake() {
    if (state_ == State::Connected && !receiveFailed_)
        lookTimer_->start();
}

void TClientSocket::drainEdges() {
    if (edges_ < 0)
        return;
    epoll_event events[4];
    while (::epoll_wait(edges_, events, 4, 0) > 0) {
    }
}

void TClientSocket::lookAtSocket() {
    if (state_ != State::Connected || receiveFailed_)
        return;
    if (dispatchDepth_ > 0) {
        lookDeferred_ = true;
        return;
    }
    drainEdges(); // what arrived until now is covered by this look
    char probe = 0;
    const ssize_t peeked = ::recv(socket_, &probe, 1, MSG_PEEK);
    if (peeked > 0) {
        if (OnRead)
            dispatch([this] { OnRead(this); });
    } else if (peeked == 0) {
        closeAndReport(); // orderly close by the peer
    } else if (errno == EINTR) {
        wake();
    } else if (errno != EAGAIN && errno != EWOULDBLOCK) {
        receiveFailed(errno);
    }
}

void TClientSocket::receiveFailed(int errorCode) {
    // The socket stays open until a send fails, but there is nothing more to read from it.
    receiveFailed_ = true;
    arrivalNotifier_->setEnabled(false);
    lookTimer_->stop();
    reportError(TErrorEvent::eeReceive, errorCode, "recv");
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
    if (state_ != State::Connected || receiveFailed_ || buf == nullptr || count <= 0)
        return 0;
    const ssize_t received = ::recv(socket_, buf, static_cast<size_t>(count), 0);
    if (received >= 0) {
        // Something taken (or the end of the stream seen): look again, which raises the
        // next read event or notices the close.
        wake();
        return static_cast<int>(received);
    }
    if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)
        receiveFailed(errno);
    return 0;
}

int TClientSocket::SendBuf(const void* buf, int count) {
    if (state_ != State::Connected || buf == nullptr || count <= 0)
        return 0;
    const ssize_t sent = ::send(socket_, buf, static_cast<size_t>(count), MSG_NOSIGNAL);
    if (sent >= 0)
        return static_cast<int>(sent);
    const int error = errno;
    if (error == EAGAIN || error == EWOULDBLOCK || error == EINTR)
        return 0;
    closeQuietly();
    int code = error;
    if (OnError && !dispatch([&] { OnError(this, TErrorEvent::eeSend, code); }))
        return 0;
    if (OnDisconnect && !dispatch([this] { OnDisconnect(this); }))
        return 0;
    if (code != 0)
        throw ESocketError(errorText(code, "send", {}), code);
    return 0;
}

void TClientSocket::closeQuietly() {
    ++generation_;
    connectNotifier_->setEnabled(false);
    arrivalNotifier_->setEnabled(false);
    lookTimer_->stop();
    lookDeferred_ = false;
    receiveFailed_ = false;
    if (lookupId_ >= 0) {
        QHostInfo::abortHostLookup(lookupId_);
        lookupId_ = -1;
    }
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
            if (--self->dispatchDepth_ == 0 && self->lookDeferred_) {
                self->lookDeferred_ = false;
                self->wake();
            }
        }
    };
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
    int code = errorCode;
    if (OnError)
        dispatch([&] { OnError(this, event, code); });
    if (code != 0)
        throw ESocketError(errorText(code, api, code == errorCode ? reason : QString()), code);
}

} // namespace platform
