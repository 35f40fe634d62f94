// The protocol core: command table, baud table, version text, reply builder, and the
// streaming frame cutter fed on given time points.
#include "frame.h"
#include "frame_cutter.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<std::uint8_t>;
using relay::Cut;
using namespace std::chrono_literals;
using TimePoint = relay::FrameCutter::TimePoint;

// Tests neither read a clock nor sleep. They make waits by adding to this point, so the 499 ms and
// 500 ms cases give the same result on a slow machine.
const TimePoint t0{std::chrono::seconds(1000)};

struct Found {
    Cut::Kind kind;
    Cut::Reason reason;
    Bytes bytes;
    std::size_t count;
};

// Keeps each cut in the order it was reported. The bytes are copied into a vector, so a record
// stays readable after the callback returns, whatever c.bytes points into.
struct Recorder : relay::CutSink {
    std::vector<Found> found;
    void cut(const Cut& c) override {
        found.push_back({c.kind, c.reason, Bytes(c.bytes.begin(), c.bytes.end()), c.count});
    }
    std::vector<Found> of(Cut::Kind kind) const {
        std::vector<Found> out;
        for (const Found& f : found)
            if (f.kind == kind)
                out.push_back(f);
        return out;
    }
    // Adds up the bytes reported under the kinds other than Damaged. Tests compare the sum with
    // the stream length, so a byte that is lost or counted twice shows up as a mismatch.
    std::size_t covered() const {
        std::size_t total = 0;
        for (const Found& f : found)
            if (f.kind != Cut::Kind::Damaged)
                total += f.count;
        return total;
    }
};

Bytes reply(std::uint8_t address, std::uint8_t status, Bytes data) {
    return relay::buildReply(address, status, data);
}

Bytes join(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& p : parts)
        out.insert(out.end(), p.begin(), p.end());
    return out;
}

// Turns a request array into the vector type, so it can be joined into a stream or compared with
// recorded bytes.
Bytes asBytes(const std::array<std::uint8_t, relay::kRequestLength>& request) {
    return Bytes(request.begin(), request.end());
}

TEST(ProtocolCore, CommandTableRules) {
    using namespace relay;
    struct Case {
        std::uint8_t command;
        // The pairs sit on both sides of a limit where there is one: SetBaud takes 5 and refuses
        // 6, matching the six baud indexes 0 to 5, and RelayOn takes 0x0F but refuses 0x10.
        std::uint8_t goodParameter, badParameter;
        std::size_t dataFits, dataDoesNot;
    } cases[] = {
        {cmd::SetId, 254, 0, 1, 0},       {cmd::SetBaud, 5, 6, 1, 2},
        {cmd::RelayOn, 0x0F, 0x10, 1, 0}, {cmd::RelayOff, 0x09, 0x80, 1, 16},
        {cmd::ReadState, 0, 0, 2, 16},    {cmd::ReadVersion, 0, 0, 16, 17},
        {cmd::Reset, 0, 0, 1, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(findCommand(c.command)->name);
        EXPECT_TRUE(parameterValid(c.command, c.goodParameter));
        // Commands with the Zero rule carry 0 in both parameter columns, so their second column is
        // only a filler and must not be expected to fail.
        if (findCommand(c.command)->parameter != ParameterRule::Zero) {
            EXPECT_FALSE(parameterValid(c.command, c.badParameter));
        }
        EXPECT_TRUE(replyDataFits(c.command, c.dataFits));
        EXPECT_FALSE(replyDataFits(c.command, c.dataDoesNot));
    }
    EXPECT_TRUE(replyDataFits(cmd::ReadVersion, 0)); // an empty version text is a version
    // A command without a table entry gives a null pointer, and parameterValid must then answer
    // false. Parameter 0 is accepted for ReadState, so the refusal here comes from the command and
    // not from the parameter.
    EXPECT_EQ(findCommand(0xA4), nullptr);
    EXPECT_FALSE(parameterValid(0xA4, 0));
    // The window's own rule: only the state read needs data before it acts.
    EXPECT_EQ(replyDataNeeded(cmd::ReadState), 2u);
    // Data needed and data that fits are separate rules. A SetId reply without data does not fit,
    // as the table above shows, yet the amount needed before acting is 0.
    EXPECT_EQ(replyDataNeeded(cmd::ReadVersion), 0u);
    EXPECT_EQ(replyDataNeeded(cmd::SetId), 0u);
}

TEST(ProtocolCore, BaudTableBothWaysAndVersionText) {
    // A round trip through both lookups catches a duplicate or misplaced rate without repeating
    // the table here.
    for (int index = 0; index < 6; ++index)
        EXPECT_EQ(relay::baudIndexForRate(relay::baudRateForIndex(index)), index);
    EXPECT_EQ(relay::baudRateForIndex(1), 9600);
    // Both neighbours of the valid range 0 to 5 must give -1 instead of reading outside the table.
    EXPECT_EQ(relay::baudRateForIndex(6), -1);
    EXPECT_EQ(relay::baudRateForIndex(-1), -1);
    EXPECT_EQ(relay::baudIndexForRate(2400), -1);
    EXPECT_EQ(relay::baudRateList(", "), "4800, 9600, 19200, 38400, 57600, 115200");

    // The text ends at the first zero byte, so the X behind it is dropped and four bytes give
    // "V1".
    const Bytes padded = {'V', '1', 0, 'X'};
    EXPECT_EQ(relay::versionText(padded.data(), padded.size()), "V1");
    // Without a zero byte the text stops at 16 characters, so the seventeenth is cut off.
    const std::string seventeen(17, 'a');
    EXPECT_EQ(relay::versionText(reinterpret_cast<const std::uint8_t*>(seventeen.data()), 17),
              std::string(16, 'a'));
    EXPECT_EQ(relay::versionText(nullptr, 0), "");
}

TEST(ProtocolCore, BuiltRepliesPassTheCheck) {
    // The length travels in one byte, so 300 data bytes are cut to 255 and the frame is 261 bytes
    // long. Filling the data with 0x68, the start byte, shows that such values inside a frame do
    // not upset the check.
    for (std::size_t n : {0, 1, 2, 16, 255, 300}) {
        const Bytes frame = reply(0x07, 0x00, Bytes(n, 0x68));
        const std::size_t kept = std::min<std::size_t>(n, 255);
        ASSERT_EQ(frame.size(), kept + relay::kFrameOverhead);
        EXPECT_EQ(relay::checkFrame(frame.data(), frame.size()), relay::FrameCheck::Ok) << n;
    }
}

// Every frame fed at every split point, behind noise, comes out once and byte for byte.
TEST(FrameCutter, SplitAtEveryOffsetBehindNoise) {
    const Bytes frames[] = {reply(1, 0, {0xFE, 0xF0}), reply(1, 0, Bytes(16, 'v')),
                            reply(1, 0x83, {0}), reply(1, 0, {})};
    // The noise holds starts of its own. The one at index 1 reads 68 01 FF 16, so it announces
    // 0x16 = 22 data bytes, 28 in all. Even the longest stream here has only 27 bytes from that
    // point, so the cutter must find the real frame without waiting for the false one to fill up.
    const Bytes noise = {0x00, 0x68, 0x01, 0xFF, 0x16, 0x68};
    for (const Bytes& frame : frames) {
        const Bytes stream = join({noise, frame});
        // The range includes both ends, so one of the two feeds is empty at split 0 and at the
        // full size. An empty feed must do no harm.
        for (std::size_t split = 0; split <= stream.size(); ++split) {
            relay::FrameCutter cutter;
            Recorder sink;
            cutter.feed({stream.data(), split}, t0, sink);
            cutter.feed({stream.data() + split, stream.size() - split}, t0 + 1ms, sink);
            const auto taken = sink.of(Cut::Kind::Frame);
            ASSERT_EQ(taken.size(), 1u)
                << relay::frame_text(frame.data(), frame.size()) << " split " << split;
            EXPECT_EQ(taken[0].bytes, frame);
            EXPECT_EQ(sink.covered(), stream.size());
            // Once the frame is out, the false starts before it must not stay behind as a held
            // beginning.
            EXPECT_FALSE(cutter.holding());
        }
    }
}

// What a client waiting for one answer sees: a table of streams and the frame taken.
TEST(FrameCutter, RulesOfAWaitingClient) {
    const auto stateRead = relay::buildRequest(5, relay::cmd::ReadState, 0);
    const auto setId = relay::buildRequest(5, relay::cmd::SetId, 9);
    const Bytes state5 = reply(5, 0, {0xFE, 0xF0});
    struct Case {
        const char* what;
        std::array<std::uint8_t, relay::kRequestLength> request;
        Bytes stream;
        // No value means that nothing in the stream may be taken as the answer.
        std::optional<Bytes> taken;
        std::vector<Cut::Reason> turnedDown;
    } cases[] = {
        {"echo, then the reply",
         stateRead,
         join({asBytes(stateRead), state5}),
         state5,
         {Cut::Reason::Echo}},
        {"another board first",
         stateRead,
         join({reply(6, 0, {0xFF, 0xFF}), state5}),
         state5,
         {Cut::Reason::OtherAddress}},
        {"a version-sized reply is no state",
         stateRead,
         join({reply(5, 0, Bytes(16, 'V')), state5}),
         state5,
         {Cut::Reason::DataLength}},
        {"one data byte is no state",
         stateRead,
         reply(5, 0, {0}),
         std::nullopt,
         {Cut::Reason::DataLength}},
        {"an error status needs no data", stateRead, reply(5, 0x81, {0}), reply(5, 0x81, {0}), {}},
        {"Set ID from the old address", setId, reply(5, 0, {0}), reply(5, 0, {0}), {}},
        {"Set ID from the new address", setId, reply(9, 0, {0}), reply(9, 0, {0}), {}},
        {"Set ID: a third address is not it",
         setId,
         reply(8, 0, {0}),
         std::nullopt,
         {Cut::Reason::OtherAddress}},
        {"false start with a long length before the reply",
         stateRead,
         join({{0x68, 0x05, 0x00, 0xFF, 0x01}, state5}),
         state5,
         {}},
        {"damaged frame, then the reply",
         stateRead,
         join({{0x68, 0x05, 0x00, 0x02, 0xFE, 0xF0, 0x00, 0x16}, state5}),
         state5,
         {}},
    };
    for (const Case& c : cases) {
        relay::FrameCutter cutter(relay::CutRules::forRequest(c.request));
        Recorder sink;
        cutter.feed(c.stream, t0, sink);
        const auto taken = sink.of(Cut::Kind::Frame);
        if (c.taken) {
            ASSERT_EQ(taken.size(), 1u) << c.what;
            EXPECT_EQ(taken[0].bytes, *c.taken) << c.what;
        } else {
            EXPECT_TRUE(taken.empty()) << c.what;
        }
        // The whole list is compared, in order. An empty expectation therefore also proves that
        // nothing was turned down; the false start and the damaged frame must not appear as
        // NotTaken.
        std::vector<Cut::Reason> reasons;
        for (const Found& f : sink.of(Cut::Kind::NotTaken))
            reasons.push_back(f.reason);
        EXPECT_EQ(reasons, c.turnedDown) << c.what;
    }
}

// A torn frame waits for the rest only as long as the rules say; time is given.
TEST(FrameCutter, TornFrameIsDroppedAfterTheWait) {
    const Bytes frame = reply(1, 0, {0xFE, 0xF0});
    relay::CutRules rules;
    rules.tornFrameWait = 500ms;
    // The two gaps pin the limit: 499 ms still completes the frame, while at exactly 500 ms it is
    // already torn.
    for (auto gap : {499ms, 500ms}) {
        relay::FrameCutter cutter(rules);
        Recorder sink;
        // Three bytes stop just before the length byte, so the cutter has to hold a beginning
        // whose full size it cannot know yet.
        cutter.feed({frame.data(), 3}, t0, sink);
        ASSERT_EQ(cutter.tornDeadline(), t0 + 500ms);
        // No expire() call comes before this, so feed itself has to drop the overdue beginning
        // before it looks at the new bytes. Otherwise the late rest would complete the frame.
        cutter.feed({frame.data() + 3, frame.size() - 3}, t0 + gap, sink);
        const bool late = gap >= 500ms;
        EXPECT_EQ(sink.of(Cut::Kind::Frame).size(), late ? 0u : 1u) << gap.count();
        EXPECT_EQ(sink.of(Cut::Kind::Torn).size(), late ? 1u : 0u) << gap.count();
        if (late) {
            EXPECT_EQ(sink.of(Cut::Kind::Torn)[0].bytes, Bytes(frame.begin(), frame.begin() + 3));
            // The same request again, whole, is taken.
            cutter.feed(frame, t0 + 2s, sink);
            EXPECT_EQ(sink.of(Cut::Kind::Frame).size(), 1u);
        }
    }
    // expire() alone, at the deadline, drops it too.
    relay::FrameCutter cutter(rules);
    Recorder sink;
    // Five bytes include the length this time, so a beginning of known size is dropped by the same
    // deadline.
    cutter.feed({frame.data(), 5}, t0, sink);
    cutter.expire(t0 + 499ms, sink);
    EXPECT_TRUE(cutter.holding());
    cutter.expire(t0 + 500ms, sink);
    EXPECT_FALSE(cutter.holding());
    EXPECT_EQ(sink.of(Cut::Kind::Torn).size(), 1u);
}

// 1 MiB of false starts that announce the longest frame, then a valid reply: the
// reply is taken at once and every byte before it is accounted for as noise.
TEST(FrameCutter, FloodOfFalseStartsThenAReply) {
    Bytes stream;
    // Each 68 FF 68 FF announces 255 data bytes, a frame of 261. Half a million such starts
    // overlap, so work repeated for every held start would make this test very slow.
    for (std::size_t i = 0; i < (1u << 20) / 2; ++i) {
        stream.push_back(0x68);
        stream.push_back(0xFF);
    }
    const Bytes frame = reply(1, 0, {0xFE, 0xF0});
    stream.insert(stream.end(), frame.begin(), frame.end());
    relay::FrameCutter cutter(
        relay::CutRules::forRequest(relay::buildRequest(1, relay::cmd::ReadState, 0)));
    Recorder sink;
    // The noise fills exactly 256 chunks of 4096, which leaves the 8-byte reply alone in the last
    // feed. Time stays at t0 throughout, so no deadline can clear the false starts; the reply must
    // be found while they are still incomplete.
    for (std::size_t at = 0; at < stream.size(); at += 4096)
        cutter.feed({stream.data() + at, std::min<std::size_t>(4096, stream.size() - at)}, t0,
                    sink);
    const auto taken = sink.of(Cut::Kind::Frame);
    ASSERT_EQ(taken.size(), 1u);
    EXPECT_EQ(taken[0].bytes, frame);
    EXPECT_EQ(sink.covered(), stream.size());
}

// A board's requests: at most 16 data bytes, damaged requests handed out (and their
// bytes taken), a request hidden behind a false start found.
TEST(FrameCutter, BoardSideRules) {
    relay::CutRules rules;
    // The limit lets the first false start below be refused by its length byte alone: 0x20 is 32,
    // above 16.
    rules.maxDataLength = 16;
    rules.damagedFrameIsConsumed = true;
    const Bytes request = asBytes(relay::buildRequest(1, relay::cmd::ReadState, 0));
    Bytes damaged = request;
    // Byte 5 of the seven is the checksum. Start, length and end byte stay intact, so the request
    // is recognisable but damaged.
    damaged[5] ^= 0x01;
    relay::FrameCutter cutter(rules);
    Recorder sink;
    // The last start (68 01 A6 05) would end on the request's own end byte.
    cutter.feed(
        join({{0x68, 0x01, 0xA7, 0x20}, damaged, {0x68, 0x00}, {0x68, 0x01, 0xA6, 0x05}, request}),
        t0, sink);
    // The last false start announces 5 data bytes, 11 in all: its own 4 and the 7 of the request.
    // It ends on a proper end byte, yet it must not be reported as a second damaged frame, because
    // consuming it would swallow the valid request.
    ASSERT_EQ(sink.of(Cut::Kind::Damaged).size(), 1u);
    EXPECT_EQ(sink.of(Cut::Kind::Damaged)[0].bytes, damaged);
    ASSERT_EQ(sink.of(Cut::Kind::Frame).size(), 1u);
    EXPECT_EQ(sink.of(Cut::Kind::Frame)[0].bytes, request);
}

} // namespace

// A reply begun while one request was asked and finished under the next one's rules
// is decided by the new rules, whole: board 3's late reply reaches the request to 4
// as a frame from another address; reset() instead loses it to noise.
TEST(FrameCutter, NewRulesKeepAFrameBegunUnderTheOld) {
    const Bytes late = reply(3, relay::status::Ok, {0xFF, 0xFF});
    // The held part already contains address 3, which the first rules accept. Only a decision made
    // on the complete frame under the new rules can turn it down.
    const Bytes first(late.begin(), late.begin() + 3);
    const Bytes rest(late.begin() + 3, late.end());
    for (bool keep : {true, false}) {
        relay::FrameCutter cutter(relay::CutRules::forRequest(relay::buildRequest(3, relay::cmd::ReadState, 0)));
        Recorder sink;
        cutter.feed(first, t0, sink);
        const auto next = relay::CutRules::forRequest(relay::buildRequest(4, relay::cmd::ReadState, 0));
        // setRules keeps the held bytes and reset drops them. After a reset the remaining five
        // bytes arrive without their start, so there is no frame to turn down.
        if (keep)
            cutter.setRules(next);
        else
            cutter.reset(next);
        cutter.feed(rest, t0 + 10ms, sink);
        const auto taken = sink.of(Cut::Kind::NotTaken);
        ASSERT_EQ(taken.size(), keep ? 1u : 0u) << keep;
        if (keep) {
            EXPECT_EQ(taken.front().reason, Cut::Reason::OtherAddress);
            EXPECT_EQ(taken.front().bytes, late);
        }
        // Either way, board 3's state must not pass as the answer to the request sent to board 4.
        EXPECT_TRUE(sink.of(Cut::Kind::Frame).empty()) << keep;
    }
}
