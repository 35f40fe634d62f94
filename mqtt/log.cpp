#include "log.h"

#include "text.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <utility>
#include <unistd.h>

namespace mqtt_bridge {

namespace {
std::atomic<int> logLevel{static_cast<int>(Priority::Info)};
std::atomic<bool> journalPrefixes{false};
std::mutex writeMutex;
} // namespace

void Log::init(bool verbose) {
    setLevel(verbose ? Priority::Debug : Priority::Info);
    const char* stream = std::getenv("JOURNAL_STREAM");
    journalPrefixes = stream != nullptr && *stream != '\0';
}

void Log::setLevel(Priority level) {
    logLevel = static_cast<int>(level);
}

bool Log::verbose() { return logLevel >= static_cast<int>(Priority::Debug); }

std::optional<Priority> parseLogLevel(std::string_view name) {
    static constexpr std::pair<std::string_view, Priority> levels[] = {
        {"error", Priority::Error}, {"warning", Priority::Warning}, {"notice", Priority::Notice},
        {"info", Priority::Info},   {"debug", Priority::Debug}};
    for (const auto& [text, level] : levels)
        if (name == text)
            return level;
    return std::nullopt;
}

void Log::write(Priority priority, std::string_view line) {
    if (static_cast<int>(priority) > logLevel)
        return;
    std::string text;
    text.reserve(line.size() + 40);
    if (journalPrefixes) {
        text += '<';
        text += static_cast<char>('0' + static_cast<int>(priority));
        text += '>';
    } else {
        common::IsoTimeForm form;
        form.zone = false;
        text += common::isoTime(std::chrono::system_clock::now(), form);
        text += ' ';
        if (priority <= Priority::Warning)
            text += priority == Priority::Error ? "error: " : "warning: ";
    }
    // One line per event, whatever the message holds.
    for (char c : line)
        text += (c == '\n' || c == '\r') ? ' ' : c;
    text += '\n';
    std::lock_guard lock(writeMutex);
    std::size_t written = 0;
    while (written < text.size()) {
        const ssize_t n = ::write(STDERR_FILENO, text.data() + written, text.size() - written);
        if (n <= 0)
            break;
        written += static_cast<std::size_t>(n);
    }
}

} // namespace mqtt_bridge
