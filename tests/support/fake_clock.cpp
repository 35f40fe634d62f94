/*
 * Runs timers on simulated time. Engines register with the clock that created them, and advance()
 * moves now_ from one due time to the next, running the ticks on the caller's thread. An engine
 * keeps a reference to its clock and unregisters when destroyed, so the clock must outlive it.
 */
#include "fake_clock.h"

#include <algorithm>
#include <limits>

namespace testing_support {

class FakeClock::Engine final : public platform::TimerEngine {
public:
    Engine(FakeClock& clock, std::function<void()> tick) : clock_(clock), tick_(std::move(tick)) {
        clock_.engines_.push_back(this);
    }
    ~Engine() override { std::erase(clock_.engines_, this); }
    void start(int periodMs) override {
        period_ = periodMs;
        due_ = clock_.now_ + periodMs;
        armed_ = true;
    }
    void stop() override { armed_ = false; }

    FakeClock& clock_;
    std::function<void()> tick_;
    int period_ = 0;
    std::int64_t due_ = 0;
    bool armed_ = false;
};

std::unique_ptr<platform::TimerEngine> FakeClock::createEngine(std::function<void()> tick) {
    return std::make_unique<Engine>(*this, std::move(tick));
}

void FakeClock::advance(std::int64_t ms) {
    const std::int64_t target = now_ + ms;
    for (;;) {
        // Searched afresh after each tick, since a tick may start or stop engines. On a tie the
        // engine created first wins. With periods 100 and 250 started at 0, advance(300) ticks at
        // 100, 200, 250 and 300.
        Engine* next = nullptr;
        for (Engine* e : engines_)
            if (e->armed_ && e->period_ > 0 && e->due_ <= target && (!next || e->due_ < next->due_))
                next = e;
        if (!next)
            break;
        // A tick may advance the clock itself (a box open behind it): never go back.
        now_ = std::max(now_, next->due_);
        next->due_ += next->period_; // re-armed before the tick, as a repeating timer is
        next->tick_();
    }
    now_ = std::max(now_, target);
}

} // namespace testing_support
