#include "backoff.h"

#include <vector>

namespace mqtt_bridge {

ReconnectPolicy::Decision ReconnectPolicy::failed(Failure failure, SteadyClock::time_point now) {
    Decision decision;
    switch (failure) {
    case Failure::Unreachable:
        // The broker is away: a connection lost just before went with it, and was
        // not taken over by another client. Back to trying every second.
        shortConnections_ = 0;
        backOff_.succeeded();
        decision.wait = settings_.unreachableRetry;
        break;
    case Failure::Refused:
        shortConnections_ = 0;
        decision.wait = backOff_.failed();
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
            // The broker has just gone: try again at once, and then every
            // unreachableRetry while it cannot be reached.
            decision.wait = milliseconds(0);
        } else {
            ++shortConnections_;
            decision.wait = backOff_.failed();
        }
        break;
    }
    }
    decision.shortConnections = shortConnections_;
    decision.clashSuspected = failure == Failure::Lost && shortConnections_ >= settings_.clashAfter;
    return decision;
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
