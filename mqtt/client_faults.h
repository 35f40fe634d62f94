// Warnings about what MQTT clients send, bounded whatever they send.
//
// Anyone who may publish under the base topic can send a new bad payload every
// millisecond; a warning per message, or per different text, would push
// everything that matters out of a small journal. So:
//
// - each kind of fault (per board: a payload that is no command, a relay that does
//   not exist, a retained command, an oversized message; a command for an unknown
//   board; a topic of another shape) is written once, with the first example,
//   whatever the payload; later ones of the same kind are counted, and the count is
//   written once `quiet` has passed since the kind's last line;
// - all these lines together are held to `burst` at once and one per `interval`
//   after that; what the bound leaves out is counted, and one line says how many
//   warnings were left out once a line may be written again.
//
// The number of kinds is fixed by the configuration (a few per board, two more),
// so the memory is too. Faults of the boards and links are not logged here.
// Pure bookkeeping: time is passed in, the caller writes the lines.
#pragma once

#include "backoff.h"

#include <cstddef>
#include <map>
#include <string>
#include <vector>

namespace mqtt_bridge {

class ClientFaultLog {
public:
    struct Settings {
        milliseconds interval{1000};  // one line per interval on average
        std::size_t burst = 5;        // lines that may come at once
        milliseconds quiet{600'000};  // a kind's count is written at most this often
    };

    ClientFaultLog() : ClientFaultLog(Settings{}) {}
    explicit ClientFaultLog(Settings settings);

    // One more fault of the kind `kind`, described by `line`. The lines to write now.
    std::vector<std::string> admit(const std::string& kind, const std::string& line,
                                   SteadyClock::time_point now);
    // The lines that have become due without a new fault (counts after `quiet`,
    // the summary of what was left out); call it now and then.
    std::vector<std::string> flush(SteadyClock::time_point now);

    // The kinds seen so far (bounded by the configuration).
    std::size_t kinds() const { return kinds_.size(); }

private:
    struct Kind {
        std::string line;         // the first example, as written
        bool written = false;     // its line is out
        std::size_t repeats = 0;  // since its line (or its last count) was written
        SteadyClock::time_point lastWritten;
    };

    bool takeSlot(SteadyClock::time_point now);
    void writeSummary(std::vector<std::string>& out, SteadyClock::time_point now);
    // False when the bound held the kind's count back.
    bool writeCount(std::vector<std::string>& out, Kind& kind, SteadyClock::time_point now);

    Settings settings_;
    std::map<std::string, Kind> kinds_;
    // The rate bound: slots to write a line, refilled one per interval up to burst.
    double slots_;
    SteadyClock::time_point refilled_{};
    bool started_ = false;
    std::size_t leftOut_ = 0;   // lines the bound held back since the last summary
    std::size_t uncounted_ = 0; // repeats of all kinds whose count is not written yet
    SteadyClock::time_point leftOutSince_{};
};

} // namespace mqtt_bridge
