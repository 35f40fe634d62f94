/*
 * Checks the board's protocol helpers without a port or a window: building and validating frames,
 * showing bytes as text, decoding states, parsing IDs and versions, and splitting a relay change
 * into an off and an on part. Cases sit mostly in local tables that a loop feeds to the function
 * under test, and the text streamed after an expectation tells which row failed. Where two helpers
 * belong together, the result of one goes into the other: a built request must pass the reply
 * check, an encoded state must decode to itself, and a toggled state goes on to the relay switch.
 * The tests share no state, so they can run in any order.
 */
#include "frame.h"
#include "relay_switch.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<std::uint8_t>;

// Taking a vector lets a test write the bytes as a braced list. For an empty list data() may be
// null, so frame_text has to go by the size alone.
std::string text(const Bytes& bytes) {
    return relay::frame_text(bytes.data(), bytes.size());
}

TEST(Frame, BuildsRequestWithCheckByte) {
    // The sixth byte is the XOR of the four bytes between the start byte and itself. In the first
    // row FE ^ A2 ^ 01 ^ 09 = 54; the start byte 68 is not part of it.
    const struct {
        std::uint8_t address, code, parameter;
        const char* frame;
    } cases[] = {
        {0xFE, relay::cmd::RelayOn, 0x09, "68 FE A2 01 09 54 16"},
        {0x01, relay::cmd::ReadVersion, 0x00, "68 01 A6 01 00 A6 16"},
        {0x01, relay::cmd::ReadState, 0x00, "68 01 A7 01 00 A7 16"},
        {0x05, relay::cmd::SetId, 0x06, "68 05 A0 01 06 A2 16"},
        {0x01, relay::cmd::SetBaud, 0xFF, "68 01 A1 01 FF 5E 16"}, // no rate selected
    };
    for (const auto& c : cases) {
        const auto frame = relay::buildRequest(c.address, c.code, c.parameter);
        EXPECT_EQ(relay::frame_text(frame.data(), frame.size()), c.frame);
        // Requests and replies have the same layout, so the reply check doubles as a second test
        // of the builder's length field and check byte.
        EXPECT_EQ(relay::checkFrame(frame.data(), frame.size()), relay::FrameCheck::Ok) << c.frame;
    }
}

// One case per validation step, in the order the steps are made: a frame that
// fails two steps reports the earlier one.
TEST(Frame, ChecksAReplyStepByStep) {
    using relay::FrameCheck;
    // The length rows carry a check byte that matches their wrong length, so that only the length
    // can fail: 01 ^ 00 ^ 02 ^ 00 = 03 with one data byte present. In the row with the start byte
    // alone, that byte is also the last one and is no 16, so the ends are reported before the
    // size.
    const struct {
        const char* what;
        Bytes frame;
        FrameCheck expected;
    } cases[] = {
        {"reset reply", {0x68, 0x01, 0x00, 0x01, 0x00, 0x00, 0x16}, FrameCheck::Ok},
        {"no data", {0x68, 0x01, 0x00, 0x00, 0x01, 0x16}, FrameCheck::Ok},
        {"empty", {}, FrameCheck::BadStartOrEnd},
        {"wrong start", {0x69, 0x01, 0x00, 0x01, 0x00, 0x00, 0x16}, FrameCheck::BadStartOrEnd},
        {"wrong end", {0x68, 0x01, 0x00, 0x01, 0x00, 0x00, 0x17}, FrameCheck::BadStartOrEnd},
        {"start byte alone", {0x68}, FrameCheck::BadStartOrEnd},
        {"start and end only", {0x68, 0x16}, FrameCheck::TooShort},
        {"five bytes", {0x68, 0x01, 0x00, 0x01, 0x16}, FrameCheck::TooShort},
        {"bad check byte", {0x68, 0x01, 0x00, 0x01, 0x00, 0x01, 0x16}, FrameCheck::BadCheck},
        {"bad check and length", {0x68, 0x01, 0x00, 0x05, 0x00, 0x00, 0x16}, FrameCheck::BadCheck},
        {"length field too big", {0x68, 0x01, 0x00, 0x02, 0x00, 0x03, 0x16}, FrameCheck::BadLength},
        {"length field too small",
         {0x68, 0x01, 0x00, 0x00, 0x00, 0x01, 0x16},
         FrameCheck::BadLength},
    };
    // The empty row may pass a null pointer with size 0, so checkFrame must look at the size
    // before it reads a byte.
    for (const auto& c : cases)
        EXPECT_EQ(relay::checkFrame(c.frame.data(), c.frame.size()), c.expected) << c.what;
}

TEST(Frame, StatusTexts) {
    const struct {
        std::uint8_t status;
        const char* text;
    } cases[] = {
        {0x01, "Reset Device Error!"}, {0x80, "Length Error!"},    {0x81, "XOR Error!"},
        {0x82, "Invalid Command!"},    {0x83, "Parameter Error!"},
    };
    for (const auto& c : cases) {
        const char* shown = relay::statusText(c.status);
        // The cast to int makes the message show a number; a std::uint8_t would be streamed as a
        // character.
        ASSERT_NE(shown, nullptr) << int(c.status);
        EXPECT_STREQ(shown, c.text);
    }
    // These values lie beside the known codes 01 and 80 to 83, plus the highest byte. A caller
    // must be ready for a null pointer, as a code without a text gets no substitute.
    for (int status : {0x00, 0x02, 0x7F, 0x84, 0xFF})
        EXPECT_EQ(relay::statusText(static_cast<std::uint8_t>(status)), nullptr) << status;
}

TEST(Frame, TextIsTwoUpperCaseDigitsPerByteSeparatedBySingleSpaces) {
    EXPECT_EQ(text({0x0A}), "0A");
    EXPECT_EQ(text({}), "");
    EXPECT_EQ(text({0x00, 0xFF, 0xab, 0x10}), "00 FF AB 10");
    const std::string full = text({0x68, 0x01, 0xA6, 0x01, 0x00, 0xA6, 0x16});
    EXPECT_EQ(full, "68 01 A6 01 00 A6 16");
    EXPECT_NE(full.front(), ' ');
    EXPECT_NE(full.back(), ' ');
    EXPECT_EQ(full.find("  "), std::string::npos);
}

TEST(Board, StateBytesAreActiveLowAndOnlyFourBitsCount) {
    // A cleared bit means on. Relay byte F5 ends in 0101, which inverted is 1010, so relays 1 and
    // 3 are on and the state is A.
    const struct {
        std::uint8_t inputByte, relayByte;
        relay::IoState state;
    } cases[] = {
        {0xFF, 0xFF, {0x0, 0x0}}, // all off
        {0xF0, 0xF0, {0xF, 0xF}}, // all on
        {0xFE, 0xF5, {0x1, 0xA}}, // input 0; relays 1 and 3
        {0x0E, 0x05, {0x1, 0xA}}, // the high bits tell nothing
    };
    for (const auto& c : cases)
        EXPECT_EQ(relay::decodeState(c.inputByte, c.relayByte), c.state)
            << int(c.inputByte) << " " << int(c.relayByte);
    // The board's two data bytes, input byte first, decode to the state they were made of.
    for (std::uint8_t inputs = 0; inputs <= relay::kInputMask; ++inputs) {
        // The relays are the complement of the inputs, so the two halves always differ and swapped
        // data bytes would be noticed. The mask cuts the int that ~ yields back to the relay bits
        // before the cast.
        const relay::IoState state{inputs, static_cast<std::uint8_t>(relay::kRelayMask & ~inputs)};
        const auto data = relay::encodeState(state);
        EXPECT_EQ(relay::decodeState(data[relay::kStateInputByte], data[relay::kStateRelayByte]), state);
    }
    // The high digit 5 has to come back too, so flipping must not itself cut the byte to four
    // bits; ignoring the high bits is left to decoding.
    EXPECT_EQ(relay::flipActiveLow(relay::flipActiveLow(0x5A)), 0x5A);
}

TEST(Board, DeviceIdsRunFrom1To254) {
    for (long id : {1L, 137L, 254L})
        EXPECT_TRUE(relay::isDeviceId(id)) << id;
    for (long id : {0L, 255L, -1L, 256L})
        EXPECT_FALSE(relay::isDeviceId(id)) << id;
    // What is valid depends on the command: 0 is refused as a new ID, and a relay parameter may
    // not have a bit above the four relays.
    EXPECT_TRUE(relay::parameterValid(relay::cmd::SetId, 254));
    EXPECT_FALSE(relay::parameterValid(relay::cmd::SetId, 0));
    EXPECT_FALSE(relay::parameterValid(relay::cmd::SetId, 255));
    EXPECT_TRUE(relay::parameterValid(relay::cmd::RelayOn, relay::kRelayMask));
    EXPECT_FALSE(relay::parameterValid(relay::cmd::RelayOn, 0x10));
}

TEST(Board, DeviceIdRangesAreAToBOrOneId) {
    using Problem = relay::IdRangeProblem;
    const struct {
        const char* text;
        Problem problem;
        // Rows that are refused hold 0 here as filler, which is not compared.
        int first, last;
    } cases[] = {
        {"1-254", Problem::Ok, 1, 254},  {"7", Problem::Ok, 7, 7},          {"100-100", Problem::Ok, 100, 100},
        {"0-3", Problem::OutOfRange, 0, 0}, {"1-255", Problem::OutOfRange, 0, 0}, {"99999999999", Problem::Form, 0, 0},
        {"9-3", Problem::Reversed, 0, 0},   {"a-b", Problem::Form, 0, 0},         {"1-", Problem::Form, 0, 0},
        {"-5", Problem::Form, 0, 0},        {"", Problem::Form, 0, 0},            {"1 - 5", Problem::Form, 0, 0},
        {"3-4-5", Problem::Form, 0, 0},     {"+3", Problem::Form, 0, 0},
    };
    for (const auto& c : cases) {
        // A fresh range for each row keeps numbers parsed earlier from passing as this row's
        // result.
        relay::DeviceIdRange range;
        EXPECT_EQ(relay::parseDeviceIdRange(c.text, range), c.problem) << c.text;
        if (c.problem == Problem::Ok) {
            EXPECT_EQ(range.first, c.first) << c.text;
            EXPECT_EQ(range.last, c.last) << c.text;
        }
    }
    EXPECT_EQ(relay::deviceIdRangeText(), "1-254");
    EXPECT_EQ(relay::relayNumberRangeText(), "0-3");
}

TEST(Board, VersionTextIsShownUpToItsZeroByteWithTheUnprintableEscaped) {
    // Raw texts with a zero byte need the explicit length, as a plain literal would end there. The
    // limit of 16 counts raw bytes, not shown characters: the 12 bytes of the quote row become 21
    // characters. Escaping the backslash itself keeps a genuine one apart from the start of an
    // escape.
    const struct {
        std::string raw;
        std::string shown;
    } cases[] = {
        {"TOLVANE-B V1.0", "TOLVANE-B V1.0"},
        {std::string("V1\0junk", 7), "V1"},
        {std::string("a\x1B[2J\n\xE9", 7), "a\\x1B[2J\\x0A\\xE9"}, // escape sequence, newline, high byte
        {"say \"hi\" \\o/", "say \\x22hi\\x22 \\x5Co/"},        // quote and backslash
        {std::string(20, 'x'), std::string(16, 'x')},                 // at most 16 bytes
        {"", ""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(relay::versionShown(c.raw), c.shown) << c.shown;
}

// A Read Version reply may carry 0 to 16 data bytes, but only the whole version field is
// taken as the version by the tools: a 2-byte reply is a late state reply.
TEST(Board, OnlyAWholeVersionFieldIsTakenAsTheVersion) {
    const std::size_t counts[] = {0, 1, 2, 15, 16};
    for (const std::size_t count : counts) {
        const std::vector<std::uint8_t> data(count, 'V');
        // The two checks differ on purpose: replyDataFits accepts each of these counts, while
        // isVersionReplyData accepts the full field only.
        EXPECT_TRUE(relay::replyDataFits(relay::cmd::ReadVersion, count)) << count;
        EXPECT_EQ(relay::isVersionReplyData(data), count == relay::kVersionTextMax) << count;
    }
}

// The frames behind toggle and an exact set: never an off for a relay that stays on,
// no frame at all for a board already as wanted, bits beyond the four relays ignored.
TEST(RelaySwitch, OffForThoseGoingOffOnForThoseGoingOn) {
    // Off holds the relays on now but not wanted, on those wanted but not on now. From 3 (0011) to
    // 5 (0101) that gives off 2 and on 4.
    const struct {
        std::uint8_t current, wanted, off, on;
    } cases[] = {
        {0x0, 0x0, 0x0, 0x0}, {0xF, 0xF, 0x0, 0x0}, {0x0, 0xF, 0x0, 0xF}, {0xF, 0x0, 0xF, 0x0},
        {0x3, 0x5, 0x2, 0x4}, // 0 stays on: in neither frame
        {0x5, 0x1, 0x4, 0x0}, {0x1, 0x5, 0x0, 0x4}, {0x9, 0x6, 0x9, 0x6},
        {0xF3, 0x15, 0x2, 0x4}, // high bits are no relays
    };
    for (const auto& c : cases) {
        const relay::RelaySwitch frames = relay::relaySwitch(c.current, c.wanted);
        EXPECT_EQ(frames.off, c.off) << int(c.current) << " -> " << int(c.wanted);
        EXPECT_EQ(frames.on, c.on) << int(c.current) << " -> " << int(c.wanted);
        // A relay that is on before and after must not be in the off frame, or it would drop out
        // briefly.
        EXPECT_EQ(frames.off & c.current & c.wanted, 0);
    }
}

TEST(RelaySwitch, ToggleTurnsTheGivenRelaysOnly) {
    // Toggling is an XOR limited to the four relays: 3 ^ 6 = 5, while F0 names no relay and leaves
    // 1 as it was.
    const struct {
        std::uint8_t current, relays, result;
    } cases[] = {{0x0, 0x5, 0x5}, {0x5, 0x5, 0x0}, {0x3, 0x6, 0x5}, {0x9, 0xF, 0x6}, {0x2, 0x0, 0x2}, {0x1, 0xF0, 0x1}};
    for (const auto& c : cases) {
        EXPECT_EQ(relay::toggled(c.current, c.relays), c.result) << int(c.current) << " ^ " << int(c.relays);
        // At most one off and one on, and only for the toggled relays.
        const relay::RelaySwitch frames = relay::relaySwitch(c.current, relay::toggled(c.current, c.relays));
        // For 3 toggled by 6 the frames are off 2 and on 4, together exactly 6; a bit outside the
        // given relays would switch one nobody asked for.
        EXPECT_EQ((frames.off | frames.on) & ~c.relays, 0);
    }
}

} // namespace
