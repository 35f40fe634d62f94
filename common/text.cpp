#include "text.h"

#include <cstdio>
#include <ctime>

namespace common {

std::string printable(std::string_view text, std::size_t limit) {
    const std::string_view shown = text.substr(0, limit);
    std::string out;
    out.reserve(shown.size() + 3);
    for (unsigned char c : shown) {
        if (c < 0x20 || c >= 0x7F || c == '\\') {
            char escaped[5];
            std::snprintf(escaped, sizeof escaped, "\\x%02X", c);
            out += escaped;
        } else {
            out += static_cast<char>(c);
        }
    }
    if (shown.size() < text.size())
        out += "...";
    return out;
}

std::string latin1ToUtf8(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (unsigned char c : text) {
        if (c < 0x80) {
            out += static_cast<char>(c);
        } else {
            out += static_cast<char>(0xC0 | (c >> 6));
            out += static_cast<char>(0x80 | (c & 0x3F));
        }
    }
    return out;
}

std::string shortened(std::string_view text, std::size_t limit) {
    constexpr std::string_view kGap = "...";
    if (text.size() <= limit)
        return std::string(text);
    if (limit <= kGap.size() + 2)
        return std::string(text.substr(0, limit));
    const std::size_t kept = limit - kGap.size();
    const std::size_t head = (kept + 1) / 2;
    const std::size_t tail = kept - head;
    std::string out(text.substr(0, head));
    out += kGap;
    out += text.substr(text.size() - tail);
    return out;
}

std::string isoTime(std::chrono::system_clock::time_point when) {
    const std::time_t seconds = std::chrono::system_clock::to_time_t(when);
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(when.time_since_epoch()).count() % 1000;
    std::tm local{};
    ::localtime_r(&seconds, &local);
    char date[32];
    std::strftime(date, sizeof date, "%Y-%m-%dT%H:%M:%S", &local);
    char zone[8];
    std::strftime(zone, sizeof zone, "%z", &local); // +hhmm
    char out[64];
    std::snprintf(out, sizeof out, "%s.%03d%.3s:%.2s", date, static_cast<int>(ms < 0 ? ms + 1000 : ms), zone,
                  zone + 3);
    return out;
}

} // namespace common
