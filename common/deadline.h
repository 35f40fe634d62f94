// The moment by which a wait has to end, on the steady clock, and what poll() makes of it.
//
// Every question takes the current time as a parameter (the clock's now by default), so
// that tests ask on time points of their own instead of sleeping.
#pragma once

#include <chrono>
#include <limits>

namespace common {

class Deadline {
public:
    using Clock = std::chrono::steady_clock;

    // Never: a wait without end.
    constexpr Deadline() = default;
    // Implicit, so that a time point can be handed where a deadline is asked for.
    constexpr Deadline(Clock::time_point at) : at_(at) {}

    // `wait` from `now`; a wait too long for the clock is a wait without end.
    static Deadline after(Clock::duration wait, Clock::time_point now = Clock::now()) {
        if (wait > Clock::time_point::max() - now)
            return Deadline();
        return Deadline(now + wait);
    }
    static constexpr Deadline never() { return Deadline(); }

    constexpr Clock::time_point at() const { return at_; }
    constexpr bool isNever() const { return at_ == Clock::time_point::max(); }

    bool passed(Clock::time_point now = Clock::now()) const { return now >= at_; }

    // Time left, zero once passed.
    Clock::duration remaining(Clock::time_point now = Clock::now()) const {
        return passed(now) ? Clock::duration::zero() : at_ - now;
    }

    // The timeout for poll(): -1 (no end) for never, 0 once passed, otherwise the time
    // left rounded up to whole milliseconds, so that a wait never ends a fraction of a
    // millisecond early and spins, and at most the largest int.
    int pollMs(Clock::time_point now = Clock::now()) const {
        if (isNever())
            return -1;
        const auto ms = std::chrono::ceil<std::chrono::milliseconds>(remaining(now)).count();
        constexpr auto kMax = std::numeric_limits<int>::max();
        return ms > kMax ? kMax : static_cast<int>(ms);
    }

    // The earlier of the two.
    constexpr Deadline earlier(Deadline other) const { return other.at_ < at_ ? other : *this; }

    constexpr auto operator<=>(const Deadline&) const = default;

private:
    Clock::time_point at_ = Clock::time_point::max();
};

} // namespace common
