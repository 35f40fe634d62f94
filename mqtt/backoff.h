// Time-based decisions of the bridge, kept apart from threads and sockets so
// that they are tested on given time points.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace mqtt_bridge {

using SteadyClock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// An interval that doubles on every failure up to a cap, and starts over on
// success: a board that stops answering is tried after 3, 6, 12 ... 60 s.
class GrowingInterval {
public:
    GrowingInterval(milliseconds first, milliseconds cap) : first_(first), cap_(cap) {}
    // The wait before the next try after one more failure.
    milliseconds failed() {
        const milliseconds wait = current_ ? *current_ : first_;
        current_ = std::min(wait * 2, cap_);
        return std::min(wait, cap_);
    }
    void succeeded() { current_.reset(); }
    // The wait the next failure will give.
    milliseconds next() const { return std::min(current_ ? *current_ : first_, cap_); }

private:
    milliseconds first_;
    milliseconds cap_;
    std::optional<milliseconds> current_;
};

// A source of uniform fractions in [0, 1): the reconnect jitter. Tests give fixed draws.
using RandomFraction = std::function<double()>;
// Fractions from a generator seeded by the system, one per policy: daemons started
// together draw apart.
RandomFraction systemRandomFraction();

// When to connect to the broker again.
//
// Every wait is drawn at random between 0 and its step ("full jitter"): bridges
// that lost one broker at the same moment spread their tries over the step
// instead of coming back in lock-step, and a single bridge is never later than
// the step. The steps:
//
// - A broker that cannot be reached (connection refused, no answer) is tried
//   within `unreachableRetry` of the last try: a refused TCP connection costs
//   nothing, and the bridge is back within that time of the broker's return.
//   Whatever came before (a broker restarted soon after the bridge connected)
//   starts over.
// - A connection that lasted `stable` was good: the back-off starts over, and the
//   first try comes within `unreachableRetry` (a broker that dropped every client
//   at once gets them back spread out).
// - A broker that answers but refuses (wrong password, TLS) and a connection
//   lost soon after it was made are tried again after steps of 1, 2, 4 ... 30 s.
// - Connections lost within `stable` of being made, `clashAfter` times in a
//   row with each next connection accepted at once, look like another client
//   with the same client ID: the broker throws out the older of two, and the
//   two keep throwing each other out. A broker that went away in between (the
//   next try unreachable or refused) is no such clash.
class ReconnectPolicy {
public:
    struct Settings {
        milliseconds first{1000};
        milliseconds cap{30000};
        milliseconds unreachableRetry{1000};
        milliseconds stable{10000};
        int clashAfter = 3;
    };
    enum class Failure { Unreachable, Refused, Lost };
    struct Decision {
        milliseconds wait{0};      // drawn between 0 and step
        milliseconds step{0};      // the longest this wait could have been
        bool clashSuspected = false;
        int shortConnections = 0;  // lost soon after connecting, in a row
        milliseconds lastedFor{0}; // for Lost: how long the connection held
    };

    ReconnectPolicy() : ReconnectPolicy(Settings{}) {}
    explicit ReconnectPolicy(Settings settings, RandomFraction random = systemRandomFraction())
        : settings_(settings), backOff_(settings.first, settings.cap), random_(std::move(random)) {}

    void connected(SteadyClock::time_point now) { connectedAt_ = now; }
    Decision failed(Failure failure, SteadyClock::time_point now);
    const Settings& settings() const { return settings_; }

private:
    milliseconds drawn(milliseconds step) const;

    Settings settings_;
    GrowingInterval backOff_;
    RandomFraction random_;
    std::optional<SteadyClock::time_point> connectedAt_;
    int shortConnections_ = 0;
};

// Paces what the bridge publishes again after each accepted connection (the
// retained state, discovery and availability of every board): `burst` messages at
// once, then `perSecond`. A fleet that reconnected within a short while then does
// not hand the broker all of its retained messages in the same instant.
//
// The front door: on connection, start(count, now) with the number of messages
// waiting; then, from its loop, take(now) messages go out, and it sleeps until
// nextAt() (never, once none waits). A new connection starts over.
class PublishPacer {
public:
    struct Settings {
        std::size_t burst = 20;
        std::size_t perSecond = 200;
    };
    PublishPacer() : PublishPacer(Settings{}) {}
    explicit PublishPacer(Settings settings) : settings_(settings) {}

    void start(std::size_t count, SteadyClock::time_point now);
    // How many of the waiting messages may go at `now`; they count as sent.
    std::size_t take(SteadyClock::time_point now);
    // When the next waiting message may go; none when nothing waits.
    std::optional<SteadyClock::time_point> nextAt() const;
    std::size_t waiting() const { return waiting_; }

private:
    Settings settings_;
    SteadyClock::time_point started_{};
    std::size_t waiting_ = 0;
    std::size_t sent_ = 0; // since start
};

// Repeated identical warnings logged once with a count. A line is written the
// first time; the same line again under the same key is counted, not written,
// until `quiet` has passed since it was last written (then it is written with
// the count since) or a different line comes for the key (then the count of
// the old one is written first). `flush` gives the pending counts.
class RepeatFilter {
public:
    explicit RepeatFilter(milliseconds quiet = milliseconds(600'000)) : quiet_(quiet) {}

    // The lines to log now (none, one or two).
    std::vector<std::string> admit(const std::string& key, const std::string& line,
                                   SteadyClock::time_point now);
    // Forgets the key, giving the line that tells how often it repeated, if it
    // did (for example when the condition ends).
    std::optional<std::string> clear(const std::string& key);

private:
    struct Entry {
        std::string line;
        std::size_t repeats = 0; // not written since lastWritten
        SteadyClock::time_point lastWritten;
    };
    static std::string repeatedLine(const Entry& entry);

    milliseconds quiet_;
    std::map<std::string, Entry> entries_;
};

} // namespace mqtt_bridge
