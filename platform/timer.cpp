/*
 * Passes the ticks of an engine made by the clock to OnTimer, run guarded.
 */
#include "timer.h"

#include "exception_handler.h"

namespace platform {

Timer::Timer(Clock& clock, int intervalMs) : interval_(intervalMs) {
    engine_ = clock.createEngine([this] {
        // Looked up at each tick, so OnTimer may be assigned after construction, or left empty.
        if (OnTimer)
            guarded(OnTimer);
    });
}

void Timer::SetInterval(int ms) {
    if (ms == interval_)
        return;
    interval_ = ms;
    rearm();
}

void Timer::SetEnabled(bool enabled) {
    if (enabled == enabled_)
        return;
    enabled_ = enabled;
    rearm();
}

void Timer::rearm() {
    engine_->stop();
    if (enabled_ && interval_ > 0)
        engine_->start(interval_);
}

} // namespace platform
