/*
 * Turns fault words such as "split:200,bad-check" into a FaultSet, prints a set back in those
 * words, and makes the bytes for the garbage fault. A text is cut into words and read into a fresh
 * set, which is merged into the caller's only when the whole text is good. Faults therefore add up
 * over several calls, and a bad word leaves the caller's set as it was.
 */
#include "faults.h"

#include "cli.h"
#include "frame.h"
#include "text.h"

#include <charconv>
#include <vector>

namespace board {

namespace {

// Leaves value alone when the text is refused. The maximum must not be negative, since the cast
// would make it a huge limit.
bool parseNumber(std::string_view text, long long maximum, int base, long long& value) {
    const auto read = common::readNumber(text, base, static_cast<unsigned long long>(maximum));
    if (read)
        value = static_cast<long long>(*read);
    return read.has_value();
}

// The words are views into the text, which must outlive them. A run of separators yields no empty
// word.
std::vector<std::string_view> words(std::string_view text) {
    std::vector<std::string_view> result;
    std::size_t pos = 0;
    while (pos < text.size()) {
        std::size_t end = text.find_first_of(" ,\t", pos);
        if (end == std::string_view::npos)
            end = text.size();
        if (end > pos)
            result.push_back(text.substr(pos, end - pos));
        pos = end + 1;
    }
    return result;
}

} // namespace

bool FaultSet::empty() const {
    return !splitGapMs && !badCheck && !forcedStatus && !noReply && garbageBytes == 0 &&
           !closeConnection && !resetConnection && delayMs == 0;
}

void FaultSet::merge(const FaultSet& other) {
    // Gap and first-chunk size move as a pair: merging split:50 over split:200:3 leaves splitAt
    // unset, so the old 3 does not linger.
    if (other.splitGapMs) {
        splitGapMs = other.splitGapMs;
        splitAt = other.splitAt;
    }
    badCheck = badCheck || other.badCheck;
    if (other.forcedStatus)
        forcedStatus = other.forcedStatus;
    noReply = noReply || other.noReply;
    // Zero means "not given" here and for the delay below, so a merged delay:0 cannot cancel an
    // earlier delay:40. A forced status of 00 is different: the optional holds it, and it does
    // replace an earlier one.
    if (other.garbageBytes)
        garbageBytes = other.garbageBytes;
    closeConnection = closeConnection || other.closeConnection;
    resetConnection = resetConnection || other.resetConnection;
    if (other.delayMs)
        delayMs = other.delayMs;
}

// The order is fixed, not the one in which the faults were given. parseFaults() can read the
// result back, except for "none", which it refuses as unknown.
std::string FaultSet::describe() const {
    std::string text;
    auto add = [&](const std::string& word) { text += (text.empty() ? "" : ",") + word; };
    if (splitGapMs)
        add(std::string("split:") + std::to_string(*splitGapMs) +
            (splitAt ? std::string(":") + std::to_string(*splitAt) : std::string()));
    if (badCheck)
        add("bad-check");
    if (forcedStatus) {
        static constexpr char kDigits[] = "0123456789ABCDEF";
        add(std::string("status:") + kDigits[*forcedStatus >> 4] + kDigits[*forcedStatus & 15]);
    }
    if (noReply)
        add("no-reply");
    if (garbageBytes)
        add("garbage:" + std::to_string(garbageBytes));
    if (closeConnection)
        add("close");
    if (resetConnection)
        add("reset");
    if (delayMs)
        add("delay:" + std::to_string(delayMs));
    return text.empty() ? "none" : text;
}

bool parseFaults(std::string_view text, FaultSet& faults, std::string& error) {
    constexpr long long kMaxMs = 600000;       // ten minutes
    constexpr long long kMaxGarbage = 1 << 20; // one MiB
    // Inside one text the last use of a word with a number wins, even with zero:
    // "delay:40,delay:0" ends with no delay.
    FaultSet parsed;
    for (std::string_view word : words(text)) {
        const std::size_t colon = word.find(':');
        const std::string_view name = word.substr(0, colon);
        const std::string_view arg =
            colon == std::string_view::npos ? std::string_view() : word.substr(colon + 1);
        long long value = 0;
        auto bad = [&](const char* expected) {
            error = "bad fault '" + common::shortened(word) + "': " + expected;
            return false;
        };
        // A flag word with a colon, even a bare "close:", matches no branch and ends as an unknown
        // fault.
        auto noArgument = [&] { return colon == std::string_view::npos; };

        if (name == "split") {
            const std::size_t second = arg.find(':');
            if (!parseNumber(arg.substr(0, second), kMaxMs, 10, value))
                return bad("expected split:MS or split:MS:N");
            parsed.splitGapMs = static_cast<int>(value);
            parsed.splitAt.reset();
            if (second != std::string_view::npos) {
                if (!parseNumber(arg.substr(second + 1), 255, 10, value) || value == 0)
                    return bad("the first chunk must hold 1 to 255 bytes");
                parsed.splitAt = static_cast<std::size_t>(value);
            }
        } else if (name == "bad-check" && noArgument()) {
            parsed.badCheck = true;
        } else if (name == "status") {
            std::string_view hex = arg;
            if (hex.starts_with("0x") || hex.starts_with("0X"))
                hex.remove_prefix(2);
            if (!parseNumber(hex, 0xFF, 16, value))
                return bad("expected status:HH with a hex byte");
            parsed.forcedStatus = static_cast<std::uint8_t>(value);
        } else if (name == "no-reply" && noArgument()) {
            parsed.noReply = true;
        } else if (name == "garbage") {
            if (!parseNumber(arg, kMaxGarbage, 10, value) || value == 0)
                return bad("expected garbage:N with N from 1 to 1048576");
            parsed.garbageBytes = static_cast<std::size_t>(value);
        } else if (name == "close" && noArgument()) {
            parsed.closeConnection = true;
        } else if (name == "reset" && noArgument()) {
            parsed.resetConnection = true;
        } else if (name == "delay") {
            if (!parseNumber(arg, kMaxMs, 10, value))
                return bad("expected delay:MS");
            parsed.delayMs = static_cast<int>(value);
        } else {
            return bad("unknown fault (see --help)");
        }
    }
    faults.merge(parsed);
    return true;
}

std::string garbageBytes(std::size_t count) {
    std::string bytes;
    bytes.reserve(count);
    // Xorshift steps from a fixed seed give the same run on each call, and a shorter run is the
    // beginning of a longer one. The seed must not be zero, or it would stay zero for ever.
    std::uint32_t seed = 0x2545F491;
    while (bytes.size() < count) {
        seed ^= seed << 13;
        seed ^= seed >> 17;
        seed ^= seed << 5;
        const auto byte = static_cast<std::uint8_t>(seed >> 24);
        // Leaving out the two frame markers means the loop may take more steps than count.
        if (byte != relay::kFrameStart && byte != relay::kFrameEnd)
            bytes.push_back(static_cast<char>(byte));
    }
    return bytes;
}

} // namespace board
