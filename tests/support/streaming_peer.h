// A peer on 127.0.0.1 that, once a client connects, sends without end: a false start
// (0x68) followed by noise, over and over, and never a reply. A wait for a reply
// against it must end at its deadline, draining included.
#pragma once

#include <atomic>
#include <cstdint>
#include <thread>

namespace testing_support {

class StreamingPeer {
public:
    StreamingPeer();
    ~StreamingPeer();
    StreamingPeer(const StreamingPeer&) = delete;
    StreamingPeer& operator=(const StreamingPeer&) = delete;

    // 0 when no listener could be set up.
    std::uint16_t port() const { return port_; }

private:
    int listener_ = -1;
    std::uint16_t port_ = 0;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

} // namespace testing_support
