#include "clock.h"

#include <QTimer>

namespace platform {
namespace {

class QtTimerEngine final : public TimerEngine {
public:
    explicit QtTimerEngine(std::function<void()> tick) {
        timer_.setTimerType(Qt::PreciseTimer);
        QObject::connect(&timer_, &QTimer::timeout, [tick = std::move(tick)] { tick(); });
    }
    void start(int periodMs) override { timer_.start(periodMs); }
    void stop() override { timer_.stop(); }

private:
    QTimer timer_;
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
