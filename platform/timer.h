// A repeating timer that restarts its countdown only when its interval or its
// enabled state really changes: setting the same interval, or enabling a timer
// that already runs, leaves the countdown alone. An interval of 0 or less gives
// no ticks. Exceptions thrown by OnTimer go to the default exception handler.
#pragma once

#include "clock.h"

#include <functional>
#include <memory>

namespace platform {

class Timer {
public:
    explicit Timer(Clock& clock = Clock::system(), int intervalMs = 1000);
    Timer(const Timer&) = delete;
    Timer& operator=(const Timer&) = delete;

    int Interval() const { return interval_; }
    void SetInterval(int ms);
    bool Enabled() const { return enabled_; }
    void SetEnabled(bool enabled);

    std::function<void()> OnTimer;

private:
    void rearm();

    int interval_;
    bool enabled_ = false;
    std::unique_ptr<TimerEngine> engine_;
};

} // namespace platform
