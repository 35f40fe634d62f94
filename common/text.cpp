/*
 * Turns bytes into text fit for terminals, logs and JSON, and time points into ISO 8601 stamps.
 * Shortening cuts first and escapes afterwards; the escaping walks the text one UTF-8 sequence at
 * a time and leaves valid sequences whole. The local-time stamp looks up the zone's offset for the
 * given instant and hands over to the variant that formats. Nothing here keeps state between
 * calls.
 */
#include "text.h"

#include <cstdio>
#include <ctime>

namespace common {

// The limit counts input bytes, so the result can be longer: "a", newline, "b" with limit 2 gives
// a\x0A followed by the three dots.
std::string printable(std::string_view text, std::size_t limit) {
    const std::string_view shown = text.substr(0, limit);
    std::string out;
    out.reserve(shown.size() + 3);
    // Unsigned on purpose: a negative char would be widened with leading ones and print as more
    // than two hex digits.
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
            // The top two bits go into the lead byte and the low six into the continuation: 0xE9
            // becomes C3 A9.
            out += static_cast<char>(0xC0 | (c >> 6));
            out += static_cast<char>(0x80 | (c & 0x3F));
        }
    }
    return out;
}

namespace {

// The length of the UTF-8 sequence at the start of `text` (2 to 4), or 0 when it is
// none: a bad lead or continuation byte, an overlong form, a surrogate, past U+10FFFF.
std::size_t utf8SequenceLength(std::string_view text) {
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    // Read unchecked, so `text` must not be empty. An ASCII lead ends in 0 as well, which is why
    // terminalSafe deals with ASCII before it calls this.
    const unsigned char lead = byte(0);
    std::size_t length = 0;
    unsigned char low = 0x80, high = 0xBF; // the second byte's range
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        // E0 followed by less than A0 would be an overlong form of a character below U+0800; ED
        // followed by A0 or more would be a surrogate.
        low = lead == 0xE0 ? 0xA0 : 0x80;
        high = lead == 0xED ? 0x9F : 0xBF;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        // F0 90 starts at U+10000, and F4 8F ends at U+10FFFF.
        low = lead == 0xF0 ? 0x90 : 0x80;
        high = lead == 0xF4 ? 0x8F : 0xBF;
    } else {
        return 0;
    }
    // The size test comes first, so a sequence cut off at the end of the text is refused before
    // its missing bytes are read.
    if (text.size() < length || byte(1) < low || byte(1) > high)
        return 0;
    for (std::size_t i = 2; i < length; ++i)
        if (byte(i) < 0x80 || byte(i) > 0xBF)
            return 0;
    return length;
}

void appendEscape(std::string& out, unsigned char c) {
    char escaped[5];
    std::snprintf(escaped, sizeof escaped, "\\x%02X", c);
    out += escaped;
}

std::string cutWithGap(std::string_view text, std::size_t limit) {
    constexpr std::string_view kGap = "...";
    if (text.size() <= limit)
        return std::string(text);
    // Up to a limit of 5 there is no room for the gap with a useful piece on both sides, so only
    // the start is kept.
    if (limit <= kGap.size() + 2)
        return std::string(text.substr(0, limit));
    const std::size_t kept = limit - kGap.size();
    // The head gets the odd byte: limit 60 keeps 57 bytes, 29 from the start and 28 from the end.
    const std::size_t head = (kept + 1) / 2;
    const std::size_t tail = kept - head;
    std::string out(text.substr(0, head));
    out += kGap;
    out += text.substr(text.size() - tail);
    return out;
}

} // namespace

// Cutting before escaping means that no escape is cut in half. A UTF-8 character split by the cut
// comes out as \xHH bytes.
std::string shortened(std::string_view text, std::size_t limit) {
    return terminalSafe(cutWithGap(text, limit));
}

std::string terminalSafe(std::string_view text, bool keepNewlines) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        if (c < 0x80) {
            if ((c < 0x20 && !(keepNewlines && c == '\n')) || c == 0x7F)
                appendEscape(out, c);
            else
                out += static_cast<char>(c);
            ++i;
            continue;
        }
        const std::size_t length = utf8SequenceLength(text.substr(i));
        // U+0080..U+009F (C2 80..C2 9F) are the C1 controls, CSI among them.
        const bool c1 = length == 2 && c == 0xC2 && static_cast<unsigned char>(text[i + 1]) <= 0x9F;
        // A bad byte moves on by one, so a valid character right after it is still recognised. A
        // C1 control is two bytes long and gives two escapes, such as \xC2\x9B.
        if (length == 0 || c1) {
            const std::size_t count = c1 ? 2 : 1;
            for (std::size_t k = 0; k < count; ++k)
                appendEscape(out, static_cast<unsigned char>(text[i + k]));
            i += count;
            continue;
        }
        out += text.substr(i, length);
        i += length;
    }
    return out;
}

void replaceAll(std::string& text, std::string_view placeholder, std::string_view value) {
    // An empty placeholder would be found at every position and the loop would not end.
    if (placeholder.empty())
        return;
    // The search goes on behind the inserted value, so a value that contains the placeholder is
    // not replaced again.
    for (std::size_t at = text.find(placeholder); at != std::string::npos;
         at = text.find(placeholder, at + value.size()))
        text.replace(at, placeholder.size(), value);
}

std::string isoTime(std::chrono::system_clock::time_point when, int utcOffsetSeconds,
                    IsoTimeForm form) {
    using namespace std::chrono;
    const int digits = form.fractionDigits == 6 ? 6 : 3;
    // Whole seconds rounded down, so that a time before 1970 keeps a positive fraction.
    const auto micros = floor<microseconds>(when.time_since_epoch());
    const auto seconds = floor<std::chrono::seconds>(micros);
    // A quarter second before 1970 is second -1 with fraction 750000. Milliseconds are cut, not
    // rounded, so 999999 gives 999 and no carry into the seconds.
    long fraction = static_cast<long>((micros - seconds).count());
    if (digits == 3)
        fraction /= 1000;
    // With the offset added first, gmtime_r yields the clock time of that zone without consulting
    // the process's own zone.
    const std::time_t shifted = static_cast<std::time_t>(seconds.count()) + utcOffsetSeconds;
    std::tm parts{};
    ::gmtime_r(&shifted, &parts);

    char out[64];
    int length = 0;
    const char* dateSeparator = form.basic ? "" : "-";
    const char* timeSeparator = form.basic ? "" : ":";
    if (form.date)
        length += std::snprintf(out + length, sizeof out - length, "%04d%s%02d%s%02dT", parts.tm_year + 1900,
                                dateSeparator, parts.tm_mon + 1, dateSeparator, parts.tm_mday);
    length += std::snprintf(out + length, sizeof out - length, "%02d%s%02d%s%02d", parts.tm_hour, timeSeparator,
                            parts.tm_min, timeSeparator, parts.tm_sec);
    if (!form.basic)
        length += std::snprintf(out + length, sizeof out - length, ".%0*ld", digits, fraction);
    if (form.zone) {
        // The sign is printed apart from the digits, so -1800 seconds gives -00:30 and keeps its
        // minus although the hours are 0.
        const int minutes = (utcOffsetSeconds < 0 ? -utcOffsetSeconds : utcOffsetSeconds) / 60;
        std::snprintf(out + length, sizeof out - length, "%c%02d%s%02d", utcOffsetSeconds < 0 ? '-' : '+',
                      minutes / 60, timeSeparator, minutes % 60);
    }
    return out;
}

std::string isoTime(std::chrono::system_clock::time_point when, IsoTimeForm form) {
    const std::time_t seconds =
        std::chrono::floor<std::chrono::seconds>(when.time_since_epoch()).count();
    std::tm local{};
    ::localtime_r(&seconds, &local);
    // The offset is the one in force at `when`, not now, so a summer time stamped in winter keeps
    // its summer offset.
    return isoTime(when, static_cast<int>(local.tm_gmtoff), form);
}

} // namespace common
