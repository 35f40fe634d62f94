// A board on 127.0.0.1 that answers each request of its one client with what the
// test's `answer` makes of it (nothing, when it returns no bytes).
#pragma once

#include "board_runner.h"
#include "frame.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <thread>
#include <utility>
#include <vector>

namespace posix_support {

// `answer` is called on thread_, not on the test's thread, so what it captures must outlive this
// object and be guarded if the test uses it meanwhile.
class ScriptedPeer {
public:
    using Answer = std::function<std::vector<std::uint8_t>(const std::vector<std::uint8_t>&)>;
    explicit ScriptedPeer(Answer answer) : answer_(std::move(answer)) {
        listen_ = listenOnLoopback(1, port_);
        // Started last, because serve() reads listen_ at once.
        thread_ = std::thread([this] { serve(); });
    }
    ~ScriptedPeer() {
        // The flag ends a serve() that is polling its client, the shutdown one still blocked in
        // accept(). Both must precede the join, and the close follows it so that serve() is done
        // with the descriptor.
        stop_ = true;
        ::shutdown(listen_, SHUT_RDWR);
        thread_.join();
        ::close(listen_);
    }
    ScriptedPeer(const ScriptedPeer&) = delete;
    ScriptedPeer& operator=(const ScriptedPeer&) = delete;

    // 0 when no listener could be set up.
    std::uint16_t port() const { return port_; }

private:
    void serve() {
        const int fd = ::accept(listen_, nullptr, nullptr);
        if (fd < 0)
            return;
        std::vector<std::uint8_t> request;
        while (!stop_) {
            pollfd p{fd, POLLIN, 0};
            // The 50 ms limit lets the loop notice stop_ while the client is silent.
            if (::poll(&p, 1, 50) <= 0)
                continue;
            std::uint8_t buffer[64];
            const ssize_t n = ::read(fd, buffer, sizeof buffer);
            if (n <= 0)
                break;
            request.insert(request.end(), buffer, buffer + n);
            // TCP keeps no message boundaries: one read may bring part of a request or several. A
            // remainder stays for the next read.
            while (request.size() >= relay::kRequestLength) {
                const std::vector<std::uint8_t> one(request.begin(), request.begin() + relay::kRequestLength);
                request.erase(request.begin(), request.begin() + relay::kRequestLength);
                const auto out = answer_(one);
                if (!out.empty())
                    (void)!::write(fd, out.data(), out.size());
            }
        }
        ::close(fd);
    }

    Answer answer_;
    int listen_ = -1;
    std::uint16_t port_ = 0;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

} // namespace posix_support
