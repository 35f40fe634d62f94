// Relay board frames: 0x68, address, command/status, length n, n data bytes,
// XOR check over address..last data byte, 0x16; the commands, their parameters and
// the data their replies carry; the board's ID range, relays, inputs and state bytes;
// the baud table and the version text.
//
// Pure code: no Qt, no I/O, no clock, so that every program shares it.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace relay {

inline constexpr std::uint8_t kFrameStart = 0x68;
inline constexpr std::uint8_t kFrameEnd = 0x16;
inline constexpr std::size_t kFrameOverhead = 6; // start, address, code, length, check, end
inline constexpr std::size_t kRequestLength = 7; // every request carries one data byte

// Offsets of the fields.
inline constexpr std::size_t kOffAddress = 1;
inline constexpr std::size_t kOffCode = 2; // command in a request, status in a reply
inline constexpr std::size_t kOffLength = 3;
inline constexpr std::size_t kOffData = 4;

// The board: device IDs 1 to 254; relays 0-3 and inputs 0-3, bit k of a mask for
// relay (input) k.
inline constexpr int kMinDeviceId = 1;
inline constexpr int kMaxDeviceId = 254;
constexpr bool isDeviceId(long id) {
    return id >= kMinDeviceId && id <= kMaxDeviceId;
}
inline constexpr int kRelayCount = 4;
inline constexpr int kInputCount = 4;
inline constexpr std::uint8_t kRelayMask = 0x0F; // every relay
inline constexpr std::uint8_t kInputMask = 0x0F; // every input
// "1-254" and "0-3" (relay or input numbers), for messages and help texts.
std::string deviceIdRangeText();
std::string relayNumberRangeText();

// A range of device IDs written "A-B" or as one ID "A": decimal digits only.
struct DeviceIdRange {
    int first = kMinDeviceId;
    int last = kMaxDeviceId;
};
enum class IdRangeProblem {
    Ok,
    Form,       // not "A-B" nor "A"
    OutOfRange, // an ID outside kMinDeviceId..kMaxDeviceId
    Reversed,   // A larger than B
};
IdRangeProblem parseDeviceIdRange(std::string_view text, DeviceIdRange& range);

namespace cmd {
inline constexpr std::uint8_t SetId = 0xA0;
inline constexpr std::uint8_t SetBaud = 0xA1;
inline constexpr std::uint8_t RelayOn = 0xA2;
inline constexpr std::uint8_t RelayOff = 0xA3;
inline constexpr std::uint8_t ReadVersion = 0xA6;
inline constexpr std::uint8_t ReadState = 0xA7;
inline constexpr std::uint8_t Reset = 0xA8;
} // namespace cmd

namespace status {
inline constexpr std::uint8_t Ok = 0x00;
inline constexpr std::uint8_t ResetFailed = 0x01;
inline constexpr std::uint8_t BadLength = 0x80;
inline constexpr std::uint8_t BadCheck = 0x81;
inline constexpr std::uint8_t UnknownCommand = 0x82;
inline constexpr std::uint8_t BadParameter = 0x83;
} // namespace status

// Baud rate indices carried by cmd::SetBaud (0 = 4800 ... 5 = 115200).
inline constexpr std::array<int, 6> kBaudRates = {4800, 9600, 19200, 38400, 57600, 115200};
// The rate a board leaves the factory with, and a link's rate when none is given.
inline constexpr int kDefaultBaud = kBaudRates[1];
// The rates to try when looking for a board, most likely first: every rate of kBaudRates once.
inline constexpr std::array<int, kBaudRates.size()> kScanBaudOrder = {9600, 19200, 38400, 115200, 57600, 4800};
constexpr bool isBaudPermutation(const std::array<int, kBaudRates.size()>& order) {
    for (int rate : kBaudRates) {
        int seen = 0;
        for (int tried : order)
            seen += tried == rate ? 1 : 0;
        if (seen != 1)
            return false;
    }
    return true;
}
static_assert(isBaudPermutation(kScanBaudOrder), "the scan order tries every board rate once");
static_assert(kScanBaudOrder[0] == kDefaultBaud, "the scan tries the factory rate first");

// The rate of a set-baud index, or -1 for an index the board does not know.
int baudRateForIndex(int index);
// The set-baud index of a rate, or -1 for a rate the board cannot be set to.
int baudIndexForRate(int rate);
inline bool isBoardBaud(int rate) { return baudIndexForRate(rate) >= 0; }
// "4800 9600 19200 38400 57600 115200" with the given separator, for messages.
std::string baudRateList(const char* separator = " ");

// XOR of `count` bytes.
std::uint8_t xorOf(const std::uint8_t* bytes, std::size_t count);

// The 7-byte request 68, address, code, 01, parameter, check, 16.
std::array<std::uint8_t, kRequestLength> buildRequest(std::uint8_t address, std::uint8_t code,
                                                      std::uint8_t parameter);

// Longest data field a frame can announce, and so the longest frame.
inline constexpr std::size_t kMaxDataLength = 255;
inline constexpr std::size_t kMaxFrameLength = kMaxDataLength + kFrameOverhead;

// A reply frame 68, address, status, n, data..., check, 16. At most kMaxDataLength data
// bytes are taken; the rest are left out.
std::vector<std::uint8_t> buildReply(std::uint8_t address, std::uint8_t status,
                                     std::span<const std::uint8_t> data);
// The same into `out`, without allocating; returns the frame's length.
std::size_t writeReply(std::span<std::uint8_t, kMaxFrameLength> out, std::uint8_t address,
                       std::uint8_t status, std::span<const std::uint8_t> data);

// Outcome of checking a received frame, in the order the checks are made.
enum class FrameCheck {
    Ok,
    BadStartOrEnd, // empty, first byte not 0x68 or last byte not 0x16
    TooShort,      // fewer than 6 bytes
    BadCheck,      // XOR over offsets 1 .. L-2 (check byte included) is not zero
    BadLength,     // length field + 6 differs from the frame length
};

FrameCheck checkFrame(const std::uint8_t* bytes, std::size_t count);

// Status-line text of a non-zero reply status, or nullptr when the status has none.
const char* statusText(std::uint8_t status);

// What a request's parameter byte may be.
enum class ParameterRule {
    DeviceId,  // 1 to 254
    BaudIndex, // an index of kBaudRates
    RelayMask, // bits 0-3 only
    Zero,      // the commands that take nothing send 0 (a board ignores it)
};

// How many data bytes a status-0 reply to the command carries: at least `min`, at most `max`.
struct DataRule {
    std::size_t min;
    std::size_t max;
    bool fits(std::size_t count) const { return count >= min && count <= max; }
};

struct CommandInfo {
    std::uint8_t code;
    const char* name;
    ParameterRule parameter;
    DataRule replyData;
};

// Every command a board knows, in code order.
extern const std::array<CommandInfo, 7> kCommands;

// The table entry of a code, or nullptr for a code no board knows.
const CommandInfo* findCommand(std::uint8_t code);

// Whether `parameter` is a valid parameter of `command` (false for an unknown command).
// The Zero rule accepts any byte: the board does not look at it.
bool parameterValid(std::uint8_t command, std::uint8_t parameter);

// Whether a status-0 reply with `count` data bytes answers `command` (any count for an
// unknown command). Read State: exactly 2; Read Version: 0 to 16, what the frame may
// carry (the programs without a window take only a whole version field as the version:
// isVersionReplyData); the others: exactly 1.
bool replyDataFits(std::uint8_t command, std::size_t count);

// The window's own, looser rule: data bytes a status-0 reply must carry before the
// window acts on it (it reads both state bytes; the version text is taken from whatever
// data the reply has, and the other replies carry nothing read).
std::size_t replyDataNeeded(std::uint8_t command);

// The Read State reply's two data bytes: the input byte, then the relay byte, both
// active low: a clear bit is an input or relay that is on.
inline constexpr std::size_t kStateInputByte = 0;
inline constexpr std::size_t kStateRelayByte = 1;
// Turns a state byte from the wire into a mask of what is on, and back.
constexpr std::uint8_t flipActiveLow(std::uint8_t byte) {
    return static_cast<std::uint8_t>(~byte);
}

// What a Read State reply tells: bit k set = input / relay k on.
struct IoState {
    std::uint8_t inputs = 0;
    std::uint8_t relays = 0;
    bool operator==(const IoState&) const = default;
};
// The state of a reply's two data bytes; bits beyond the four inputs and relays are dropped.
IoState decodeState(std::uint8_t inputByte, std::uint8_t relayByte);
// The two data bytes that tell `state`.
std::array<std::uint8_t, 2> encodeState(const IoState& state);

// The version reply's text is at most this many data bytes long.
inline constexpr std::size_t kVersionTextMax = 16;

// Length of the version text in a reply's data: at most kVersionTextMax bytes, ended by
// the first zero byte.
std::size_t versionTextLength(const std::uint8_t* data, std::size_t count);
// The version text's bytes, one character each.
std::string versionText(const std::uint8_t* data, std::size_t count);
// Whether the data of a status-0 reply to Read Version is taken as the version by the
// programs without a window: a board sends its whole version field, kVersionTextMax
// bytes padded with zero bytes (the window reads those too). Shorter data is some other
// reply (a state reply carries 2 bytes), so a late answer is not printed as a version.
bool isVersionReplyData(std::span<const std::uint8_t> data);
// A version text as the programs without a window show it (terminal, log, MQTT): up to its
// first zero byte and at most kVersionTextMax bytes; printable ASCII as it is, every other
// byte, the backslash and the double quote as \xHH, so that nothing a board sends acts on
// a terminal, breaks a line or ends a quoted text.
std::string versionShown(std::string_view text);

// "68 01 A6 01 00 A6 16": two upper-case hex digits per byte, single spaces between.
std::string frame_text(const std::uint8_t* bytes, std::size_t count);
inline std::string frame_text(std::span<const std::uint8_t> bytes) {
    return frame_text(bytes.data(), bytes.size());
}

} // namespace relay
