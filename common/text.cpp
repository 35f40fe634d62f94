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

std::string isoTime(std::chrono::system_clock::time_point when, int utcOffsetSeconds,
                    IsoTimeForm form) {
    using namespace std::chrono;
    const int digits = form.fractionDigits == 6 ? 6 : 3;
    // Whole seconds rounded down, so that a time before 1970 keeps a positive fraction.
    const auto micros = floor<microseconds>(when.time_since_epoch());
    const auto seconds = floor<std::chrono::seconds>(micros);
    long fraction = static_cast<long>((micros - seconds).count());
    if (digits == 3)
        fraction /= 1000;
    const std::time_t shifted = static_cast<std::time_t>(seconds.count()) + utcOffsetSeconds;
    std::tm parts{};
    ::gmtime_r(&shifted, &parts);

    char out[64];
    int length = 0;
    if (form.date)
        length += std::snprintf(out + length, sizeof out - length, "%04d-%02d-%02dT",
                                parts.tm_year + 1900, parts.tm_mon + 1, parts.tm_mday);
    length += std::snprintf(out + length, sizeof out - length, "%02d:%02d:%02d.%0*ld",
                            parts.tm_hour, parts.tm_min, parts.tm_sec, digits, fraction);
    if (form.zone) {
        const int minutes = (utcOffsetSeconds < 0 ? -utcOffsetSeconds : utcOffsetSeconds) / 60;
        std::snprintf(out + length, sizeof out - length, "%c%02d:%02d",
                      utcOffsetSeconds < 0 ? '-' : '+', minutes / 60, minutes % 60);
    }
    return out;
}

std::string isoTime(std::chrono::system_clock::time_point when, IsoTimeForm form) {
    const std::time_t seconds =
        std::chrono::floor<std::chrono::seconds>(when.time_since_epoch()).count();
    std::tm local{};
    ::localtime_r(&seconds, &local);
    return isoTime(when, static_cast<int>(local.tm_gmtoff), form);
}

} // namespace common
