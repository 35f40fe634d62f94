// A listener on 127.0.0.1 that never answers a connect: its accept queue is kept
// full, so the kernel drops every further SYN to it and a connect waits as it
// would for an address where nothing answers, without leaving this machine.
#pragma once

#include <vector>

namespace testing_support {

class SilentListener {
public:
    SilentListener();
    ~SilentListener();
    SilentListener(const SilentListener&) = delete;
    SilentListener& operator=(const SilentListener&) = delete;

    // True once a connect to it was seen to get no answer.
    bool ready() const { return ready_; }
    int port() const { return port_; }

private:
    int listener_ = -1;
    int port_ = 0;
    bool ready_ = false;
    std::vector<int> fillers_; // connections filling the queue, and the one left hanging
};

} // namespace testing_support
