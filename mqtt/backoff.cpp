#include "backoff.h"

#include <cmath>
#include <cstdint>
#include <memory>
#include <mutex>
#include <random>
#include <vector>

namespace mqtt_bridge {

RandomFraction systemRandomFraction() {
    auto generator = std::make_shared<std::mt19937_64>(std::random_device{}());
    auto mutex = std::make_shared<std::mutex>();
    return [generator, mutex] {
        std::lock_guard lock(*mutex);
        return std::uniform_real_distribution<double>(0.0, 1.0)(*generator);
    };
}

milliseconds ReconnectPolicy::drawn(milliseconds step) const {
    if (!random_ || step.count() <= 0)
        return step;
    // A source that strays outside [0, 1) still gives a wait within the step.
    const double fraction = std::clamp(random_(), 0.0, 1.0);
    return milliseconds(static_cast<milliseconds::rep>(std::floor(static_cast<double>(step.count()) * fraction)));
}

ReconnectPolicy::Decision ReconnectPolicy::failed(Failure failure, SteadyClock::time_point now) {
    Decision decision;
    switch (failure) {
    case Failure::Unreachable:
        // The broker is away: a connection lost just before went with it, and was
        // not taken over by another client. Back to trying within every second.
        shortConnections_ = 0;
        backOff_.succeeded();
        decision.step = settings_.unreachableRetry;
        break;
    case Failure::Refused:
        shortConnections_ = 0;
        decision.step = backOff_.failed();
        break;
    case Failure::Lost: {
        const auto lasted = connectedAt_
                                ? std::chrono::duration_cast<milliseconds>(now - *connectedAt_)
                                : milliseconds(0);
        connectedAt_.reset();
        decision.lastedFor = lasted;
        if (lasted >= settings_.stable) {
            backOff_.succeeded();
            shortConnections_ = 0;
            // The broker has just gone, or dropped its clients: soon, and then
            // within unreachableRetry of each try while it cannot be reached.
            decision.step = settings_.unreachableRetry;
        } else {
            ++shortConnections_;
            decision.step = backOff_.failed();
        }
        break;
    }
    }
    decision.wait = drawn(decision.step);
    decision.shortConnections = shortConnections_;
    decision.clashSuspected = failure == Failure::Lost && shortConnections_ >= settings_.clashAfter;
    return decision;
}

void PublishPacer::start(std::size_t count, SteadyClock::time_point now) {
    started_ = now;
    waiting_ = count;
    sent_ = 0;
}

std::size_t PublishPacer::take(SteadyClock::time_point now) {
    const auto since = std::chrono::duration_cast<std::chrono::microseconds>(
        std::max(now - started_, SteadyClock::duration::zero()));
    const auto earned = static_cast<std::size_t>(static_cast<std::uint64_t>(since.count()) *
                                                 settings_.perSecond / 1'000'000);
    const std::size_t allowed = settings_.burst + earned;
    const std::size_t going = allowed > sent_ ? std::min(allowed - sent_, waiting_) : 0;
    sent_ += going;
    waiting_ -= going;
    return going;
}

std::optional<SteadyClock::time_point> PublishPacer::nextAt() const {
    if (waiting_ == 0)
        return std::nullopt;
    if (sent_ < settings_.burst)
        return started_;
    if (settings_.perSecond == 0)
        return std::nullopt; // nothing beyond the burst is ever let through
    // The (sent_ - burst + 1)-th message earned after the burst, rounded up to a microsecond.
    const std::uint64_t need = sent_ - settings_.burst + 1;
    const std::uint64_t micros = (need * 1'000'000 + settings_.perSecond - 1) / settings_.perSecond;
    return started_ + std::chrono::microseconds(static_cast<std::int64_t>(micros));
}

std::string RepeatFilter::repeatedLine(const Entry& entry) {
    return entry.line + " (" + std::to_string(entry.repeats) + " more time" +
           (entry.repeats == 1 ? "" : "s") + ")";
}

std::vector<std::string> RepeatFilter::admit(const std::string& key, const std::string& line,
                                             SteadyClock::time_point now) {
    std::vector<std::string> out;
    auto found = entries_.find(key);
    if (found != entries_.end() && found->second.line == line) {
        Entry& entry = found->second;
        if (now - entry.lastWritten < quiet_) {
            ++entry.repeats;
            return out;
        }
        // Quiet for long enough: say it again, with how often it came meanwhile.
        ++entry.repeats;
        out.push_back(repeatedLine(entry));
        entry.repeats = 0;
        entry.lastWritten = now;
        return out;
    }
    if (found != entries_.end() && found->second.repeats > 0)
        out.push_back(repeatedLine(found->second));
    out.push_back(line);
    entries_[key] = Entry{line, 0, now};
    return out;
}

std::optional<std::string> RepeatFilter::clear(const std::string& key) {
    auto found = entries_.find(key);
    if (found == entries_.end())
        return std::nullopt;
    std::optional<std::string> pending;
    if (found->second.repeats > 0)
        pending = repeatedLine(found->second);
    entries_.erase(found);
    return pending;
}

} // namespace mqtt_bridge
