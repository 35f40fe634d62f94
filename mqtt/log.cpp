/*
 * Builds each line in full, then writes it to standard error under a mutex, so that lines from
 * several threads do not mix. The two flags set by init() are atomic, as they are read without
 * that mutex.
 */
#include "log.h"

#include "text.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <unistd.h>

namespace mqtt_bridge {

namespace {
std::atomic<bool> verboseLog{false};
std::atomic<bool> journalPrefixes{false};
std::mutex writeMutex;
} // namespace

void Log::init(bool verbose) {
    verboseLog = verbose;
    const char* stream = std::getenv("JOURNAL_STREAM");
    journalPrefixes = stream != nullptr && *stream != '\0';
}

bool Log::verbose() { return verboseLog; }

void Log::write(Priority priority, std::string_view line) {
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
        // Smaller values are more urgent, so this covers Warning (4) and Error (3) but not Notice
        // (5).
        if (priority <= Priority::Warning)
            text += priority == Priority::Error ? "error: " : "warning: ";
    }
    // One line per event, whatever the message holds.
    for (char c : line)
        text += (c == '\n' || c == '\r') ? ' ' : c;
    text += '\n';
    std::lock_guard lock(writeMutex);
    std::size_t written = 0;
    // write() may take only part of the text, so the rest is offered again; an error or a zero
    // result drops what remains.
    while (written < text.size()) {
        const ssize_t n = ::write(STDERR_FILENO, text.data() + written, text.size() - written);
        if (n <= 0)
            break;
        written += static_cast<std::size_t>(n);
    }
}

} // namespace mqtt_bridge
