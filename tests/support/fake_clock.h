// A clock that moves only when the test says so.
#pragma once

#include "clock.h"

#include <cstdint>
#include <vector>

namespace testing_support {

class FakeClock final : public platform::Clock {
public:
    std::unique_ptr<platform::TimerEngine> createEngine(std::function<void()> tick) override;

    // Moves time forward by `ms`, firing every tick that falls due, in time order.
    void advance(std::int64_t ms);
    std::int64_t now() const { return now_; }

private:
    class Engine;
    friend class Engine;
    std::int64_t now_ = 0;
    std::vector<Engine*> engines_;
};

} // namespace testing_support
