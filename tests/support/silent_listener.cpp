/*
 * Fills a loopback listener's accept queue while constructing, so that later connects get no
 * answer. If a step fails, the constructor just returns and ready_ stays false, so check ready()
 * before using port().
 */
#include "silent_listener.h"

#include <arpa/inet.h>
#include <cerrno>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace testing_support {

SilentListener::SilentListener() {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    // The port is left at 0: the kernel picks a free one at bind, and getsockname reads it back.
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
        ::listen(listener_, 0) != 0 ||
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0)
        return;
    port_ = ntohs(address.sin_port);
    // Connect (and never accept) until one connect goes unanswered: from then on the
    // queue is full and SYNs to the port are dropped.
    for (int attempt = 0; attempt < 16 && !ready_; ++attempt) {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        if (fd < 0)
            return;
        // Stored before the connect, so the destructor closes it however the attempt ends.
        fillers_.push_back(fd);
        if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0)
            continue;
        if (errno != EINPROGRESS)
            return;
        pollfd watch{fd, POLLOUT, 0};
        // A result of 0 means 300 ms passed with the connect still pending; an event means it was
        // settled, and the loop tries another.
        ready_ = ::poll(&watch, 1, 300) == 0;
    }
}

SilentListener::~SilentListener() {
    for (const int fd : fillers_)
        ::close(fd);
    if (listener_ >= 0)
        ::close(listener_);
}

} // namespace testing_support
