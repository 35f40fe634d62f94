/*
 * Builds the bridge's topic names and turns arriving topics and payloads back into values. The
 * name and prefix checks give an empty string when the text may be used, else a reason worded to
 * follow a subject. Board and bridge topics go through join, which fixes the layout in one place;
 * parseSet and parseRequest take that layout apart again and give nullopt for anything else. The
 * payload parsers strip white space and ignore case before they compare. Beyond the base and
 * client ID a Topics object is built with, no state is kept, so calls may come in any order.
 */
#include "topics.h"

#include <cctype>
#include "text.h"

namespace mqtt_bridge {

// to_string takes the ID as a number: "bus1" and 3 give "bus1-3", where appending the uint8_t
// itself would add the character with code 3.
std::string foundBoardName(std::string_view line, std::uint8_t id) {
    return std::string(line) + "-" + std::to_string(id);
}

std::string unsafeNameReason(std::string_view name) {
    if (name.empty())
        return "is empty";
    if (name.size() > kMaxNameLength)
        return "is longer than " + std::to_string(kMaxNameLength) + " characters";
    if (name == "." || name == "..")
        return "is only dots";
    // The first character that is not allowed decides the reason: "a b/c" is reported for its
    // space, not its slash. The tests after `allowed` only pick the wording, as the name is
    // refused by then.
    for (std::size_t i = 0; i < name.size(); ++i) {
        const char c = name[i];
        const bool allowed = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                             (c >= '0' && c <= '9') || c == '-' || c == '_' || c == '.';
        if (allowed)
            continue;
        const auto byte = static_cast<unsigned char>(c);
        // The lead byte tells the length: 0xC3 starts two bytes, 0xE2 three, 0xF0 four. A stray
        // continuation byte counts as one, and substr stops at the end of the name when the
        // character is cut short.
        if (byte >= 0x80) {
            // The whole character, not its first byte (alone no UTF-8 at all).
            const std::size_t length = byte >= 0xF0 ? 4 : byte >= 0xE0 ? 3 : byte >= 0xC0 ? 2 : 1;
            return "contains '" + common::terminalSafe(name.substr(i, length)) +
                   "' (allowed: letters A-Z a-z, digits, '-', '_', '.')";
        }
        if (c == '/')
            return "contains '/', which would split it into several topic levels";
        if (c == '+' || c == '#')
            return std::string("contains the MQTT wildcard '") + c + "'";
        if (byte < 0x20 || byte == 0x7F)
            return "contains a control character";
        if (c == ' ')
            return "contains a space";
        return "contains '" + std::string(1, c) +
               "' (allowed: letters A-Z a-z, digits, '-', '_', '.')";
    }
    return {};
}

std::string unsafePrefixReason(std::string_view prefix) {
    if (prefix.empty())
        return "is empty";
    if (prefix.size() > 200)
        return "is longer than 200 characters";
    if (prefix.front() == '$')
        return "starts with '$' (reserved for the broker's own topics)";
    // Takes one level per round. At the last one slash is npos, and substr clamps the huge count
    // to the end. For "a/" the second round starts at 2, the size of the prefix, which substr
    // still accepts; it gives an empty level, so the trailing slash is refused.
    std::size_t start = 0;
    while (true) {
        const std::size_t slash = prefix.find('/', start);
        const std::string_view level = prefix.substr(start, slash - start);
        if (level.empty())
            return "has an empty topic level (a leading, trailing or doubled '/')";
        if (slash == std::string_view::npos)
            break;
        start = slash + 1;
    }
    for (char c : prefix) {
        const auto byte = static_cast<unsigned char>(c);
        if (c == '+' || c == '#')
            return std::string("contains the MQTT wildcard '") + c + "'";
        if (byte < 0x20 || byte == 0x7F)
            return "contains a control character";
    }
    return {};
}

std::string_view onOff(bool on) {
    return on ? kOn : kOff;
}

Topics::Topics(std::string base, std::string clientId)
    : base_(std::move(base)), clientId_(std::move(clientId)) {}

namespace {
// The 2 in the reserve is for the two slashes, so the text is appended without growing the string
// again.
std::string join(std::string_view base, std::string_view board, std::string_view rest) {
    std::string topic;
    topic.reserve(base.size() + board.size() + rest.size() + 2);
    topic.append(base).append("/").append(board).append("/").append(rest);
    return topic;
}
} // namespace

std::string Topics::relay(std::string_view board, int k) const {
    return join(base_, board, "relay/" + std::to_string(k));
}

std::string Topics::relaySet(std::string_view board, int k) const {
    return relay(board, k) + "/set";
}

std::string Topics::relaySetPattern(std::string_view board) const {
    return join(base_, board, "relay/+/set");
}

std::string Topics::input(std::string_view board, int k) const {
    return join(base_, board, "input/" + std::to_string(k));
}

std::string Topics::version(std::string_view board) const {
    return join(base_, board, "version");
}

std::string Topics::availability(std::string_view board) const {
    return join(base_, board, "availability");
}

// The word "bridge" stands at the board level and the client ID below it, so bridges with
// different client IDs can share one base.
std::string Topics::bridgeAvailability() const {
    return join(base_, "bridge", clientId_ + "/availability");
}

std::string Topics::bridgeTopic(std::string_view rest) const {
    return join(base_, "bridge", clientId_ + "/" + std::string(rest));
}

std::string Topics::requestPattern() const {
    return bridgeTopic("request/+");
}

std::optional<std::string> Topics::parseRequest(std::string_view topic) const {
    // The prefix ends with a slash, so equal sizes mean an empty name. A further slash in what
    // follows is a deeper topic, not a request.
    const std::string prefix = bridgeTopic("request/");
    if (!topic.starts_with(prefix) || topic.size() == prefix.size())
        return std::nullopt;
    const std::string_view name = topic.substr(prefix.size());
    if (name.find('/') != std::string_view::npos)
        return std::nullopt;
    return std::string(name);
}

std::optional<Topics::SetTopic> Topics::parseSet(std::string_view topic) const {
    // The size test has to come first: it makes topic[base_.size()] a valid index. The slash test
    // keeps a base "home" from matching "home2/door/relay/1/set".
    if (topic.size() <= base_.size() + 1 || !topic.starts_with(base_) || topic[base_.size()] != '/')
        return std::nullopt;
    std::string_view rest = topic.substr(base_.size() + 1);
    // With base "home", "door/relay/1/set" is left here: the board is "door" and rest becomes
    // "relay/1/set".
    const std::size_t slash = rest.find('/');
    if (slash == std::string_view::npos || slash == 0)
        return std::nullopt;
    SetTopic parsed;
    parsed.board = std::string(rest.substr(0, slash));
    rest = rest.substr(slash + 1);
    constexpr std::string_view relayLevel = "relay/";
    constexpr std::string_view setLevel = "/set";
    // The two literals can share a slash: "relay/set" starts with one and ends with the other, yet
    // has 9 characters, fewer than 6 + 4. Without the size test the length computed below would
    // wrap around. "relay//set", with exactly 10, is refused for its empty relay level.
    if (!rest.starts_with(relayLevel) || !rest.ends_with(setLevel) ||
        rest.size() <= relayLevel.size() + setLevel.size())
        return std::nullopt;
    parsed.relay = std::string(
        rest.substr(relayLevel.size(), rest.size() - relayLevel.size() - setLevel.size()));
    if (parsed.relay.find('/') != std::string::npos)
        return std::nullopt;
    return parsed;
}

std::optional<SwitchAction> parseSwitchPayload(std::string_view payload) {
    const auto space = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
    while (!payload.empty() && space(payload.front()))
        payload.remove_prefix(1);
    while (!payload.empty() && space(payload.back()))
        payload.remove_suffix(1);
    // Copies payload when it is made, so it must stay below the trimming. Only the payload's
    // letters are raised, so the words compared with must be in upper case.
    const auto is = [payload](std::string_view word) {
        if (payload.size() != word.size())
            return false;
        for (std::size_t i = 0; i < word.size(); ++i) {
            const char c = payload[i];
            if ((c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c) != word[i])
                return false;
        }
        return true;
    };
    if (is(kOn))
        return SwitchAction::On;
    if (is(kOff))
        return SwitchAction::Off;
    if (is("TOGGLE"))
        return SwitchAction::Toggle;
    return std::nullopt;
}

std::optional<PulsePayload> parsePulsePayload(std::string_view payload) {
    const auto space = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
    while (!payload.empty() && space(payload.front()))
        payload.remove_prefix(1);
    while (!payload.empty() && space(payload.back()))
        payload.remove_suffix(1);
    constexpr std::string_view word = "PULSE";
    if (payload.size() < word.size())
        return std::nullopt;
    // The cast is needed because toupper is undefined for a negative char, which a byte from 0x80
    // up may be.
    for (std::size_t i = 0; i < word.size(); ++i)
        if (std::toupper(static_cast<unsigned char>(payload[i])) != word[i])
            return std::nullopt;
    payload.remove_prefix(word.size());
    PulsePayload pulse;
    if (payload.empty())
        return pulse;
    if (payload.front() != ':')
        return std::nullopt; // "PULSED": no pulse at all
    payload.remove_prefix(1);
    std::uint64_t ms = 0;
    // Seven digits are just enough for 3600000. White space after the colon is not trimmed, so
    // "PULSE: 250" is an error, as is "PULSE:" with nothing after it.
    const bool digits = !payload.empty() && payload.size() <= 7 &&
                        payload.find_first_not_of("0123456789") == std::string_view::npos;
    // Runs even when digits is false: the arithmetic is unsigned, so other characters or a long
    // text can only wrap, and the value is then not used. "PULSE:250" goes through 2 and 25 to
    // 250.
    for (char c : payload)
        ms = ms * 10 + static_cast<std::uint64_t>(c - '0');
    if (!digits || ms < 10 || ms > 3'600'000) {
        pulse.error = "expected PULSE or PULSE:MS with MS from 10 to 3600000";
        return pulse;
    }
    pulse.ms = static_cast<std::uint32_t>(ms);
    return pulse;
}

std::string entitySlug(std::string_view name) {
    std::string slug;
    // Remembers that other characters were passed; the '_' is written only once a kept character
    // follows. "--Pump  2!" gives "pump_2": the leading gap finds slug empty and the trailing one
    // is never written. A name without ASCII letters or digits gives an empty slug.
    bool gap = false;
    for (char c : name) {
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
        if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) {
            if (gap && !slug.empty())
                slug += '_';
            gap = false;
            slug += c;
        } else {
            gap = true;
        }
    }
    return slug;
}

std::optional<int> parseRelayIndex(std::string_view level) {
    // One character only, so "01" and "10" are refused. This form works while kRelayCount is at
    // most 10.
    if (level.size() == 1 && level[0] >= '0' && level[0] < '0' + kRelayCount)
        return level[0] - '0';
    return std::nullopt;
}

} // namespace mqtt_bridge
