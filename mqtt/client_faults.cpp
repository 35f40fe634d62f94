#include "client_faults.h"

#include <algorithm>

namespace mqtt_bridge {

namespace {

// "12 s", "10 min": how long ago a kind's line was written.
std::string sinceText(SteadyClock::duration elapsed) {
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(elapsed).count();
    if (seconds >= 120)
        return std::to_string(seconds / 60) + " min";
    return std::to_string(seconds) + " s";
}

} // namespace

ClientFaultLog::ClientFaultLog(Settings settings)
    : settings_(settings), slots_(static_cast<double>(settings.burst)) {}

bool ClientFaultLog::takeSlot(SteadyClock::time_point now) {
    const double burst = static_cast<double>(settings_.burst);
    if (!started_) {
        started_ = true;
        refilled_ = now;
    }
    if (now > refilled_) {
        const double gained = std::chrono::duration<double>(now - refilled_) /
                              std::chrono::duration<double>(settings_.interval);
        slots_ = std::min(burst, slots_ + gained);
        refilled_ = now;
    }
    if (slots_ < 1.0)
        return false;
    slots_ -= 1.0;
    return true;
}

void ClientFaultLog::writeSummary(std::vector<std::string>& out, SteadyClock::time_point now) {
    if (leftOut_ == 0 || !takeSlot(now))
        return;
    out.push_back("left out " + std::to_string(leftOut_) + " warning" +
                  (leftOut_ == 1 ? "" : "s") + " about MQTT clients' messages in the last " +
                  sinceText(now - leftOutSince_) +
                  " (such warnings are held to one line a second)");
    leftOut_ = 0;
}

bool ClientFaultLog::writeCount(std::vector<std::string>& out, Kind& kind,
                                SteadyClock::time_point now) {
    if (!kind.written || kind.repeats == 0 || now - kind.lastWritten < settings_.quiet)
        return true;
    if (!takeSlot(now))
        return false;
    out.push_back(kind.line + " (" + std::to_string(kind.repeats) +
                  " more of this kind in the last " + sinceText(now - kind.lastWritten) + ")");
    uncounted_ -= kind.repeats;
    kind.repeats = 0;
    kind.lastWritten = now;
    return true;
}

std::vector<std::string> ClientFaultLog::admit(const std::string& name, const std::string& line,
                                               SteadyClock::time_point now) {
    std::vector<std::string> out;
    Kind& kind = kinds_[name];
    if (!kind.written) {
        // A kind's first line goes before the summary: there are only so many
        // kinds, so the summary's turn comes, and a kind that keeps coming cannot
        // keep the summary for ever ahead of itself.
        if (takeSlot(now)) {
            // The first example of the kind that gets through is the one shown.
            out.push_back(line);
            kind.line = line;
            kind.written = true;
            kind.lastWritten = now;
        } else {
            if (leftOut_ == 0)
                leftOutSince_ = now;
            ++leftOut_;
        }
    } else {
        ++kind.repeats;
        ++uncounted_;
        writeCount(out, kind, now);
    }
    writeSummary(out, now);
    return out;
}

std::vector<std::string> ClientFaultLog::flush(SteadyClock::time_point now) {
    std::vector<std::string> out;
    writeSummary(out, now);
    if (uncounted_ == 0)
        return out; // the usual case: called often, it need not look at every kind
    for (auto& entry : kinds_)
        if (!writeCount(out, entry.second, now))
            break;
    return out;
}

} // namespace mqtt_bridge
