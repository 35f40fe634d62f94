/*
 * Floods one loopback client from a background thread until a send fails or stop_ is seen between
 * two sends. The thread uses listener_, so the destructor joins it before closing that descriptor.
 */
#include "streaming_peer.h"

#include "board_runner.h"

#include <sys/socket.h>
#include <unistd.h>

#include <vector>

namespace testing_support {

StreamingPeer::StreamingPeer() {
    listener_ = posix_support::listenOnLoopback(1, port_);
    if (listener_ < 0) {
        port_ = 0;
        return;
    }
    thread_ = std::thread([this] {
        const int client = ::accept(listener_, nullptr, nullptr);
        if (client < 0)
            return;
        std::vector<std::uint8_t> noise(8192);
        for (std::size_t i = 0; i < noise.size(); ++i)
            noise[i] = i % 2 ? 0xFF : 0x68;
        // MSG_NOSIGNAL makes a closed client end the loop with an error instead of raising
        // SIGPIPE.
        while (!stop_ && ::send(client, noise.data(), noise.size(), MSG_NOSIGNAL) > 0) {
        }
        ::close(client);
    });
}

StreamingPeer::~StreamingPeer() {
    stop_ = true;
    // Wakes a thread still waiting in accept(), which does not look at stop_; without this the
    // join would hang when no client ever came.
    if (listener_ >= 0)
        ::shutdown(listener_, SHUT_RDWR);
    if (thread_.joinable())
        thread_.join();
    if (listener_ >= 0)
        ::close(listener_);
}

} // namespace testing_support
