/*
 * Builds request and reply frames, checks received ones, and converts their fields to and from
 * device IDs, baud rates, relay states and version text. The functions keep no state between calls
 * and share just the constant kCommands table, which parameterValid, replyDataFits and
 * replyDataNeeded reach through findCommand. Building and checking both rest on xorOf, so the two
 * sides must go on covering the same bytes. Bad input is reported through return values, not
 * exceptions.
 */
#include "frame.h"

namespace relay {

// Gives 0 for no bytes. A run followed by its own XOR also gives 0, which is what checkFrame tests
// for.
std::uint8_t xorOf(const std::uint8_t* bytes, std::size_t count) {
    std::uint8_t sum = 0;
    for (std::size_t i = 0; i < count; ++i)
        sum ^= bytes[i];
    return sum;
}

std::array<std::uint8_t, kRequestLength> buildRequest(std::uint8_t address, std::uint8_t code,
                                                      std::uint8_t parameter) {
    std::array<std::uint8_t, kRequestLength> frame{};
    frame[kOffAddress] = address;
    frame[kOffCode] = code;
    frame[kOffLength] = 1;
    frame[kOffData] = parameter;
    // Runs after the four fields are set, since it covers address, code, length and parameter: 01
    // A6 01 00 gives A6.
    frame[5] = xorOf(frame.data() + 1, 4);
    frame[6] = kFrameEnd;
    frame[0] = kFrameStart;
    return frame;
}

FrameCheck checkFrame(const std::uint8_t* bytes, std::size_t count) {
    // The empty test comes first, because the other two read bytes[0] and bytes[count - 1].
    if (count == 0 || bytes[0] != kFrameStart || bytes[count - 1] != kFrameEnd)
        return FrameCheck::BadStartOrEnd;
    // A piece such as 68 16 passes the test above; stopping it here keeps the read of the length
    // byte below inside the buffer.
    if (count < kFrameOverhead)
        return FrameCheck::TooShort;
    if (xorOf(bytes + 1, count - 2) != 0)
        return FrameCheck::BadCheck;
    if (static_cast<std::size_t>(bytes[kOffLength]) + kFrameOverhead != count)
        return FrameCheck::BadLength;
    return FrameCheck::Ok;
}

// status::Ok has no text either and lands in the default, so callers must test for nullptr before
// using the result.
const char* statusText(std::uint8_t code) {
    switch (code) {
    case status::ResetFailed:
        return "Reset Device Error!";
    case status::BadLength:
        return "Length Error!";
    case status::BadCheck:
        return "XOR Error!";
    case status::UnknownCommand:
        return "Invalid Command!";
    case status::BadParameter:
        return "Parameter Error!";
    default:
        return nullptr;
    }
}

// The last pair of each row is the least and most data bytes of a status-0 reply. The row count is
// also fixed in the header's declaration, so a new command changes both.
const std::array<CommandInfo, 7> kCommands = {{
    {cmd::SetId, "Set ID", ParameterRule::DeviceId, {1, 1}},
    {cmd::SetBaud, "Set Baudrate", ParameterRule::BaudIndex, {1, 1}},
    {cmd::RelayOn, "Relay On", ParameterRule::RelayMask, {1, 1}},
    {cmd::RelayOff, "Relay Off", ParameterRule::RelayMask, {1, 1}},
    {cmd::ReadVersion, "Read Version", ParameterRule::Zero, {0, kVersionTextMax}},
    {cmd::ReadState, "Read State", ParameterRule::Zero, {2, 2}},
    {cmd::Reset, "Reset", ParameterRule::Zero, {1, 1}},
}};

const CommandInfo* findCommand(std::uint8_t code) {
    for (const CommandInfo& info : kCommands)
        if (info.code == code)
            return &info;
    return nullptr;
}

bool parameterValid(std::uint8_t command, std::uint8_t parameter) {
    const CommandInfo* info = findCommand(command);
    if (!info)
        return false;
    switch (info->parameter) {
    case ParameterRule::DeviceId:
        return isDeviceId(parameter);
    case ParameterRule::BaudIndex:
        return parameter < kBaudRates.size();
    case ParameterRule::RelayMask:
        // Any bit above 3 refuses the mask: 0x13 leaves 0x10. A mask of 0 passes.
        return (parameter & ~kRelayMask) == 0;
    case ParameterRule::Zero:
        return true;
    }
    return false;
}

bool replyDataFits(std::uint8_t command, std::size_t count) {
    const CommandInfo* info = findCommand(command);
    return !info || info->replyData.fits(count);
}

std::size_t replyDataNeeded(std::uint8_t command) {
    // The lookup result is used untested, so this relies on kCommands keeping its Read State row.
    return command == cmd::ReadState ? findCommand(command)->replyData.min : 0;
}

int baudRateForIndex(int index) {
    // The sign is tested before the cast, which would turn -1 into a huge index.
    if (index < 0 || index >= static_cast<int>(kBaudRates.size()))
        return -1;
    return kBaudRates[static_cast<std::size_t>(index)];
}

int baudIndexForRate(int rate) {
    for (std::size_t i = 0; i < kBaudRates.size(); ++i)
        if (kBaudRates[i] == rate)
            return static_cast<int>(i);
    return -1;
}

std::string deviceIdRangeText() {
    return std::to_string(kMinDeviceId) + "-" + std::to_string(kMaxDeviceId);
}

namespace {

// Decimal digits only (at most nine, so that the number fits): false for anything else.
bool parseIdDigits(std::string_view digits, int& id) {
    if (digits.empty() || digits.size() > 9)
        return false;
    // On failure id may hold a partial number: "12x" leaves 12. Leading zeros are accepted, so
    // "007" gives 7.
    id = 0;
    for (char c : digits) {
        if (c < '0' || c > '9')
            return false;
        id = id * 10 + (c - '0');
    }
    return true;
}

} // namespace

IdRangeProblem parseDeviceIdRange(std::string_view text, DeviceIdRange& range) {
    const std::size_t dash = text.find('-');
    int first = 0;
    int last = 0;
    // The comma expression yields true whatever the ID, so "0" counts as well formed and fails the
    // range test instead. Only the first dash splits: "1-2-3" leaves "2-3" as the second part,
    // which is not all digits, and "-5" has an empty first part.
    const bool form = dash == std::string_view::npos
                          ? parseIdDigits(text, first) && (last = first, true)
                          : parseIdDigits(text.substr(0, dash), first) && parseIdDigits(text.substr(dash + 1), last);
    if (!form)
        return IdRangeProblem::Form;
    // Tested before the order, so "300-2" is OutOfRange, not Reversed. The caller's range is
    // written only on success.
    if (!isDeviceId(first) || !isDeviceId(last))
        return IdRangeProblem::OutOfRange;
    if (first > last)
        return IdRangeProblem::Reversed;
    range = {first, last};
    return IdRangeProblem::Ok;
}

std::string relayNumberRangeText() {
    static_assert(kRelayCount == kInputCount, "one range text serves relays and inputs");
    return "0-" + std::to_string(kRelayCount - 1);
}

std::string baudRateList(const char* separator) {
    std::string text;
    for (int rate : kBaudRates) {
        if (!text.empty())
            text += separator;
        text += std::to_string(rate);
    }
    return text;
}

// The limit is tested before each read, so text that fills the field needs no closing zero byte.
std::size_t versionTextLength(const std::uint8_t* data, std::size_t count) {
    const std::size_t limit = count < kVersionTextMax ? count : kVersionTextMax;
    std::size_t length = 0;
    while (length < limit && data[length] != 0)
        ++length;
    return length;
}

std::string versionText(const std::uint8_t* data, std::size_t count) {
    return std::string(reinterpret_cast<const char*>(data), versionTextLength(data, count));
}

bool isVersionReplyData(std::span<const std::uint8_t> data) {
    return data.size() == kVersionTextMax;
}

std::string versionShown(std::string_view text) {
    static constexpr char kDigits[] = "0123456789ABCDEF";
    std::string shown;
    for (std::size_t i = 0; i < text.size() && i < kVersionTextMax && text[i] != '\0'; ++i) {
        // Plain char may be signed; without the cast, a byte from 0x80 up could give a negative
        // index into kDigits.
        const auto byte = static_cast<unsigned char>(text[i]);
        // Escaping the backslash too keeps the result unambiguous: a \x in it always starts an
        // escape, and a real backslash shows as \x5C.
        if (byte >= 0x20 && byte < 0x7F && byte != '\\' && byte != '"') {
            shown.push_back(static_cast<char>(byte));
        } else {
            shown += "\\x";
            shown.push_back(kDigits[byte >> 4]);
            shown.push_back(kDigits[byte & 0x0F]);
        }
    }
    return shown;
}

// The mask goes on after the flip, which sets unused bits that were clear: 0x0E flips to 0xF1 and
// is cut to 0x01, number 0 on.
IoState decodeState(std::uint8_t inputByte, std::uint8_t relayByte) {
    return {static_cast<std::uint8_t>(flipActiveLow(inputByte) & kInputMask),
            static_cast<std::uint8_t>(flipActiveLow(relayByte) & kRelayMask)};
}

// No mask here, so the unused upper bits go out set: 0x01 becomes 0xFE. decodeState drops them
// again.
std::array<std::uint8_t, 2> encodeState(const IoState& state) {
    std::array<std::uint8_t, 2> data{};
    data[kStateInputByte] = flipActiveLow(state.inputs);
    data[kStateRelayByte] = flipActiveLow(state.relays);
    return data;
}

std::size_t writeReply(std::span<std::uint8_t, kMaxFrameLength> out, std::uint8_t address,
                       std::uint8_t status, std::span<const std::uint8_t> data) {
    // The cap keeps the count within the one-byte length field, where 256 would wrap to 0, and
    // within the fixed size of out.
    const std::size_t count = data.size() < kMaxDataLength ? data.size() : kMaxDataLength;
    out[0] = kFrameStart;
    out[kOffAddress] = address;
    out[kOffCode] = status;
    out[kOffLength] = static_cast<std::uint8_t>(count);
    for (std::size_t i = 0; i < count; ++i)
        out[kOffData + i] = data[i];
    // The 3 stands for address, status and length. With two data bytes the XOR covers offsets 1 to
    // 5, the check lands at 6, the end byte at 7, and the length is 8.
    out[kOffData + count] = xorOf(out.data() + 1, count + 3);
    out[kOffData + count + 1] = kFrameEnd;
    return count + kFrameOverhead;
}

std::vector<std::uint8_t> buildReply(std::uint8_t address, std::uint8_t status,
                                     std::span<const std::uint8_t> data) {
    // Left uninitialised on purpose: writeReply fills the first `length` bytes, and only those are
    // copied out.
    std::array<std::uint8_t, kMaxFrameLength> frame;
    const std::size_t length = writeReply(frame, address, status, data);
    return std::vector<std::uint8_t>(frame.begin(), frame.begin() + static_cast<std::ptrdiff_t>(length));
}

std::string frame_text(const std::uint8_t* bytes, std::size_t count) {
    static constexpr char kDigits[] = "0123456789ABCDEF";
    std::string text;
    // Two digits and a space per byte, one more than needed as no space leads: 7 bytes give 20
    // characters.
    text.reserve(count * 3);
    for (std::size_t i = 0; i < count; ++i) {
        if (i > 0)
            text.push_back(' ');
        text.push_back(kDigits[bytes[i] >> 4]);
        text.push_back(kDigits[bytes[i] & 0x0F]);
    }
    return text;
}

} // namespace relay
