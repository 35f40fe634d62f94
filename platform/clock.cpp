#include "clock.h"

#include <QTimer>

namespace platform {
namespace {

// Each tick runs from a call posted by the timer, not inside the timer's own event.
// Qt does not deliver a timer's event again while that event is still being
// handled, so a tick that opens a modal box (a nested event loop) would hold its
// own timer until the box closed; run outside the event, the next ticks come
// behind the box as they fall due. Like a repeating timer's messages, ticks that
// fall due while one is still waiting to run are merged into it, and stopping or
// restarting the timer drops one that has not run yet.
class QtTimerEngine final : public TimerEngine {
public:
    explicit QtTimerEngine(std::function<void()> tick) : tick_(std::move(tick)) {
        timer_.setTimerType(Qt::PreciseTimer);
        QObject::connect(&timer_, &QTimer::timeout, &timer_, [this] { postTick(); });
    }
    void start(int periodMs) override {
        ++generation_;
        pending_ = false;
        timer_.start(periodMs);
    }
    void stop() override {
        ++generation_;
        pending_ = false;
        timer_.stop();
    }

private:
    void postTick() {
        if (pending_)
            return;
        pending_ = true;
        // Queued on the timer object: destroying the engine discards a waiting tick.
        QMetaObject::invokeMethod(
            &timer_,
            [this, generation = generation_] {
                if (generation != generation_)
                    return;
                pending_ = false;
                tick_();
            },
            Qt::QueuedConnection);
    }

    std::function<void()> tick_;
    QTimer timer_;
    unsigned generation_ = 0;
    bool pending_ = false;
};

class SystemClock final : public Clock {
public:
    std::unique_ptr<TimerEngine> createEngine(std::function<void()> tick) override {
        return std::make_unique<QtTimerEngine>(std::move(tick));
    }
};

} // namespace

Clock& Clock::system() {
    static SystemClock clock;
    return clock;
}

} // namespace platform
