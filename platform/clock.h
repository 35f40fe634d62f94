// Time source behind the timers: the real event loop, or a fake clock in tests.
#pragma once

#include <functional>
#include <memory>

namespace platform {

// One repeating countdown. start() (re)arms it with a period; stop() disarms it.
class TimerEngine {
public:
    virtual ~TimerEngine() = default;
    virtual void start(int periodMs) = 0;
    virtual void stop() = 0;
};

class Clock {
public:
    virtual ~Clock() = default;
    // The engine calls `tick` every period while armed.
    virtual std::unique_ptr<TimerEngine> createEngine(std::function<void()> tick) = 0;

    // Event-loop time (QTimer). Needs a QCoreApplication when an engine starts.
    static Clock& system();
};

} // namespace platform
