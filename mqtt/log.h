// Event log of the bridge: one line per event on standard error.
//
// Under systemd (JOURNAL_STREAM set) each line starts with a "<N>" priority that
// journald takes as the message's level; in a terminal a time stamp comes first
// instead. Never any colours or multi-line messages.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace mqtt_bridge {

enum class Priority { Error = 3, Warning = 4, Notice = 5, Info = 6, Debug = 7 };

class Log {
public:
    // Decides the line format from the environment; call once at start.
    // `verbose`: the debug level (else info).
    static void init(bool verbose);
    // Lines of a lower priority than `level` are left out (log_level).
    static void setLevel(Priority level);
    // Whether debug lines are written (the frames are observed only then).
    static bool verbose();

    static void write(Priority priority, std::string_view line);
    static void error(std::string_view line) { write(Priority::Error, line); }
    static void warning(std::string_view line) { write(Priority::Warning, line); }
    static void notice(std::string_view line) { write(Priority::Notice, line); }
    static void info(std::string_view line) { write(Priority::Info, line); }
    // Commands and frames: only at the debug level (--verbose, log_level = "debug").
    static void debug(std::string_view line) {
        if (verbose())
            write(Priority::Debug, line);
    }
};

// "error", "warning", "notice", "info", "debug" -> the level; nullopt for others.
std::optional<Priority> parseLogLevel(std::string_view name);

// How much of a text from outside (payload, relay or board name) a log line
// shows; topics get more room.
inline constexpr std::size_t kLogTextLimit = 64;

} // namespace mqtt_bridge
