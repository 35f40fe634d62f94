// Request sending, the response timeout, and reply gathering, checking and
// dispatch, against a widget-less window on a fake clock.
#include "fake_relay_window.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

using testing_support::Bytes;
using testing_support::hex;
using testing_support::RelayRig;

namespace {

// Drives the relay protocol as a user and a device would: send_command issues a request, fake
// links record its bytes, and the clock is moved by hand to fire the response and gather timers.
// Replies enter through the rig's two deliver calls, gather for 100 ms, and are then checked,
// shown and logged; the code of a matching operation goes to OnSuccessReply. Outcomes are read
// back from the rig's links, state, window, boxes and timers. Frames are compared as hex text; in
// this one the check byte is the XOR of the bytes between start and check, 01 ^ A8 ^ 01 ^ 00 = A8.
constexpr const char* kResetRequest = "68 01 A8 01 00 A8 16";

class RelayProtocolTest : public ::testing::Test {
protected:
    // The callback writes into this fixture's list, so it covers replies to the member rig alone;
    // a test that builds its own RelayRig has to install its own callback to see dispatches.
    RelayProtocolTest() {
        rig.protocol.OnSuccessReply = [this](std::uint8_t code) { handled.push_back(code); };
    }

    RelayRig rig;
    // Codes in the order they were dispatched. It stays empty while a reply is still gathering,
    // which is how the gather delay is measured.
    std::vector<std::uint8_t> handled;
};

// ---- sending ---------------------------------------------------------------

TEST_F(RelayProtocolTest, RequestGoesOutOnTheOpenLinkSerialFirst) {
    struct Case {
        const char* name;
        bool serialOpen;
        bool tcpConnected;
        bool expectSerial;
    };
    const Case cases[] = {
        {"serial only", true, false, true},
        {"tcp only", false, true, false},
        {"both open: serial wins", true, true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A rig per case, because the log, the selected line and the running timer would otherwise
        // carry over and upset the exact counts below.
        RelayRig r;
        r.links.serialOpen = c.serialOpen;
        r.state.tcp_connected = c.tcpConnected;
        // The status text and a period other than the usual 500 ms are planted first, so that the
        // clearing of the one and the use of the other by send_command become visible.
        r.window.statusText = QStringLiteral("Read ok!");
        r.window.outTime = 700;

        r.protocol.send_command(relay::cmd::Reset, 0);

        // The case picks which recorder must hold the frame; the other must stay empty, so with
        // both links open a frame sent twice would be caught.
        const auto& used = c.expectSerial ? r.links.serialWrites : r.links.tcpSends;
        const auto& unused = c.expectSerial ? r.links.tcpSends : r.links.serialWrites;
        ASSERT_EQ(used.size(), 1u); // all seven bytes in one WriteBytes call (high = 6)
        EXPECT_EQ(hex(used[0]), kResetRequest);
        EXPECT_TRUE(unused.empty());
        EXPECT_TRUE(r.boxes.texts.empty());
        // The frame also stays in the shared state after sending, complete with its check and end
        // bytes.
        EXPECT_EQ(hex(r.state.tx_frame), kResetRequest);
        EXPECT_EQ(r.window.sendText, kResetRequest);
        EXPECT_EQ(r.window.log, QStringList{kResetRequest});
        EXPECT_EQ(r.window.logIndex, 0);
        EXPECT_EQ(r.window.statusText, "");
        EXPECT_TRUE(r.Timer1.Enabled());
        EXPECT_EQ(r.Timer1.Interval(), 700);
    }
}

TEST_F(RelayProtocolTest, RequestUsesTheDeviceIdOfTheView) {
    rig.state.tcp_connected = true;
    rig.window.deviceId = 254;
    // The id is part of the check: FE ^ A2 ^ 01 ^ 09 = 54. An id replaced after the check was
    // computed would give a different sixth byte.
    rig.protocol.send_command(relay::cmd::RelayOn, 0x09);
    ASSERT_EQ(rig.links.tcpSends.size(), 1u);
    EXPECT_EQ(hex(rig.links.tcpSends[0]), "68 FE A2 01 09 54 16");
}

TEST_F(RelayProtocolTest, LogSelectionMovesDownByOneFromWhereTheUserLeftIt) {
    rig.state.tcp_connected = true;
    rig.protocol.send_command(relay::cmd::Reset, 0);
    rig.protocol.send_command(relay::cmd::Reset, 0);
    // The selection starts at -1 on an empty log, so two requests step it to 0 and then to 1.
    EXPECT_EQ(rig.window.logIndex, 1); // newest line selected

    rig.window.logIndex = 0; // the user clicks the first line
    // The step is relative to the current selection: from 0 it goes to 1, although the new line
    // was added at index 2.
    rig.protocol.send_command(relay::cmd::Reset, 0);
    EXPECT_EQ(rig.window.log.size(), 3);
    EXPECT_EQ(rig.window.logIndex, 1);
}

TEST_F(RelayProtocolTest, NoLinkShowsTheBoxAndSendsNothing) {
    // All three texts hold leftovers of an earlier exchange, so that each one found empty
    // afterwards was cleared by this call.
    rig.window.sendText = QStringLiteral("68 01 A7 01 00 A7 16");
    rig.window.receivedText = QStringLiteral("68 01 00 02 FF FF 02 16");
    rig.window.statusText = QStringLiteral("Read ok!");
    rig.window.outTime = 800;
    QString statusWhileBoxOpen;
    // The hook runs while the box is up and takes a snapshot of the status, the one way to tell
    // clearing before the box from clearing after it.
    rig.boxes.whileOpen = [&] { statusWhileBoxOpen = rig.window.statusText; };

    rig.protocol.send_command(relay::cmd::ReadVersion, 0);

    EXPECT_EQ(rig.boxes.texts, std::vector<QString>{"Please connect first!"});
    EXPECT_TRUE(rig.links.serialWrites.empty());
    EXPECT_TRUE(rig.links.tcpSends.empty());
    EXPECT_EQ(rig.window.sendText, "");
    EXPECT_EQ(rig.window.receivedText, "");
    EXPECT_TRUE(rig.window.log.isEmpty());
    EXPECT_EQ(rig.window.logIndex, -1);
    EXPECT_EQ(statusWhileBoxOpen, "Read ok!"); // cleared only after the box
    EXPECT_EQ(rig.window.statusText, "");
    // The period is stored even when no wait starts; the timer itself stays off because there is
    // no link.
    EXPECT_EQ(rig.Timer1.Interval(), 800);
    EXPECT_FALSE(rig.Timer1.Enabled());
    // Several 800 ms periods pass, so a timer that had been started by mistake would have ticked
    // by now.
    rig.clock.advance(5000);
    EXPECT_EQ(rig.window.timeOutCount(), 0);
}

TEST_F(RelayProtocolTest, NoLinkLeavesAnEarlierWaitRunning) {
    rig.state.tcp_connected = true;
    rig.protocol.send_command(relay::cmd::Reset, 0);
    // The first wait is 200 ms old when the link drops. The failed request neither stops nor
    // restarts it, so it runs out after another 300 ms, at 500.
    rig.clock.advance(200);
    rig.state.tcp_connected = false;

    rig.protocol.send_command(relay::cmd::Reset, 0);

    EXPECT_EQ(rig.boxes.texts.size(), 1u);
    EXPECT_TRUE(rig.Timer1.Enabled());
    rig.clock.advance(300);
    // The failed request has cleared the status text after its box, so this text can come from the
    // timer tick alone.
    EXPECT_EQ(rig.window.statusText, "time out!");
}

TEST_F(RelayProtocolTest, LinkComingUpWhileTheBoxIsOpenStartsTheWaitAlthoughNothingWasSent) {
    // The link is looked at twice, before sending and again after the box. A link that appears in
    // between is too late for the frame but in time for the timer.
    rig.boxes.whileOpen = [&] { rig.state.tcp_connected = true; }; // connect event behind the box

    rig.protocol.send_command(relay::cmd::Reset, 0);

    EXPECT_TRUE(rig.links.tcpSends.empty());
    EXPECT_TRUE(rig.window.log.isEmpty());
    EXPECT_TRUE(rig.Timer1.Enabled());
    rig.clock.advance(500);
    EXPECT_EQ(rig.window.statusText, "time out!");
}

TEST_F(RelayProtocolTest, FrameIsCompletedWithinItsOwnLengthOnBothLinks) {
    // A caller that filled only offsets 1..n-1: the check and end bytes must
    // land inside the frame that goes out.
    for (bool serial : {true, false}) {
        SCOPED_TRACE(serial ? "serial" : "tcp");
        RelayRig r;
        r.links.serialOpen = serial;
        r.state.tcp_connected = !serial;
        // Offset 0 is deliberately not the start byte, and the vector ends before the check byte.
        // The call has to write 68 at the front and grow the frame from five to seven bytes.
        r.state.tx_frame = {0x00, 0x01, relay::cmd::ReadVersion, 0x01, 0x00};

        // The argument is the offset of the check byte: the XOR of offsets 1 to 4 goes to offset 5
        // and the end byte to offset 6.
        r.protocol.get_sum_and_sendout(5);

        const auto& sent = serial ? r.links.serialWrites : r.links.tcpSends;
        ASSERT_EQ(sent.size(), 1u);
        EXPECT_EQ(hex(sent[0]), "68 01 A6 01 00 A6 16");
        EXPECT_EQ(r.window.sendText, "68 01 A6 01 00 A6 16");
    }
}

// ---- response timer ----------------------------------------------------------

TEST_F(RelayProtocolTest, TimeOutAtTheOutTimePeriodAndAgainEveryPeriod) {
    rig.state.tcp_connected = true;
    rig.protocol.send_command(relay::cmd::Reset, 0);

    // Stops one millisecond short of the 500 ms period, so the next step pins the tick to the
    // exact moment.
    rig.clock.advance(499);
    EXPECT_EQ(rig.window.timeOutCount(), 0);
    rig.clock.advance(1);
    EXPECT_EQ(rig.window.timeOutCount(), 1);
    EXPECT_EQ(rig.window.statusText, "time out!");
    // Emptied by hand so that the second check proves the second tick wrote the text again.
    rig.window.statusText.clear();
    rig.clock.advance(500);
    EXPECT_EQ(rig.window.timeOutCount(), 2);
    EXPECT_EQ(rig.window.statusText, "time out!");
    EXPECT_TRUE(rig.Timer1.Enabled()); // ticks on until a reply ends the wait
}

TEST_F(RelayProtocolTest, SecondRequestDuringTheWaitDoesNotRestartIt) {
    rig.state.tcp_connected = true;
    rig.protocol.send_command(relay::cmd::Reset, 0);
    rig.clock.advance(300);
    // Enabling a timer that already runs with the same period leaves its start alone; a restart
    // here would put the tick at 800 ms instead of 500.
    rig.protocol.send_command(relay::cmd::ReadState, 0);
    rig.clock.advance(200);
    EXPECT_EQ(rig.window.timeOutCount(), 1); // 500 ms after the first request
}

TEST_F(RelayProtocolTest, ChangedOutTimeRestartsTheWaitWithTheNewPeriod) {
    rig.state.tcp_connected = true;
    rig.protocol.send_command(relay::cmd::Reset, 0);
    rig.clock.advance(300);
    // A different period does restart the timer: the next tick is due at 300 + 1000 = 1300 ms
    // after the first request.
    rig.window.outTime = 1000;
    rig.protocol.send_command(relay::cmd::ReadState, 0);

    // This reaches 1299 ms, well past the 500 ms at which the old wait would have ticked, so a
    // count of 0 shows that it was dropped.
    rig.clock.advance(999);
    EXPECT_EQ(rig.window.timeOutCount(), 0);
    rig.clock.advance(1);
    EXPECT_EQ(rig.window.timeOutCount(), 1);
    rig.clock.advance(1000);
    EXPECT_EQ(rig.window.timeOutCount(), 2);
}

// ---- replies -----------------------------------------------------------------

enum class Link { Serial, Tcp };

// One delivery of bytes on one link. Chunks of a case must be listed in ascending time, since the
// clock is advanced by the difference to the previous one.
struct Chunk {
    int atMs; // after the request
    Link link;
    Bytes bytes;
};

// One reply scenario and the state it must leave. A rejected reply leaves the wait running, while
// a status with a known text ends it without being shown or logged as a reply.
struct ReplyCase {
    const char* name;
    std::uint8_t lastCommand;
    std::vector<Chunk> chunks;
    // The window once every gather has run (400 ms after the request):
    const char* status;
    const char* received; // Edit5
    // When set, the received text is also expected as the second log line, after the request.
    bool logged;
    bool stillWaiting; // Timer1 running, so "time out!" follows
    // The operation code passed to OnSuccessReply, or nullopt when no dispatch may happen, even if
    // the reply itself is good and ends the wait.
    std::optional<std::uint8_t> handled;
};

// Each malformed frame has a single fault, so that one check has to reject it. The wrong length
// case, for example, carries 03 as check byte because 01 ^ 00 ^ 02 ^ 00 = 03. In the split cases
// the gather at 150 ms sees six bytes and the one at 300 ms sees a lone 16, and neither is a
// frame.
TEST_F(RelayProtocolTest, RepliesLeaveTheWindowAsExpected) {
    const Bytes goodReset = {0x68, 0x01, 0x00, 0x01, 0x00, 0x00, 0x16};
    const char* goodResetText = "68 01 00 01 00 00 16";
    // clang-format off
    const ReplyCase cases[] = {
        {"good reply", relay::cmd::Reset, {{50, Link::Tcp, goodReset}},
         "", goodResetText, true, false, relay::cmd::Reset},
        {"good reply with no operation pending", 0x00, {{50, Link::Serial, goodReset}},
         "", goodResetText, true, false, std::nullopt},
        {"good reply after an unknown code", 0x55, {{50, Link::Serial, goodReset}},
         "", goodResetText, true, false, std::nullopt},
        {"status with a text ends the wait", relay::cmd::Reset,
         {{50, Link::Tcp, {0x68, 0x01, 0x81, 0x00, 0x80, 0x16}}},
         "XOR Error!", "", false, false, std::nullopt},
        {"status with a text while Read State waits", relay::cmd::ReadState,
         {{50, Link::Serial, {0x68, 0x01, 0x83, 0x00, 0x82, 0x16}}},
         "Parameter Error!", "", false, false, std::nullopt},
        {"status without a text", relay::cmd::Reset,
         {{50, Link::Tcp, {0x68, 0x01, 0x55, 0x00, 0x54, 0x16}}},
         "", "", false, true, std::nullopt},
        {"bad check byte", relay::cmd::Reset,
         {{50, Link::Tcp, {0x68, 0x01, 0x00, 0x01, 0x00, 0x01, 0x16}}},
         "", "", false, true, std::nullopt},
        {"wrong length field", relay::cmd::Reset,
         {{50, Link::Tcp, {0x68, 0x01, 0x00, 0x02, 0x00, 0x03, 0x16}}},
         "", "", false, true, std::nullopt},
        {"too short", relay::cmd::Reset, {{50, Link::Serial, {0x68, 0x01, 0x00, 0x16}}},
         "", "", false, true, std::nullopt},
        {"wrong start byte", relay::cmd::Reset,
         {{50, Link::Tcp, {0x69, 0x01, 0x00, 0x01, 0x00, 0x00, 0x16}}},
         "", "", false, true, std::nullopt},
        {"wrong end byte", relay::cmd::Reset,
         {{50, Link::Tcp, {0x68, 0x01, 0x00, 0x01, 0x00, 0x00, 0x17}}},
         "", "", false, true, std::nullopt},
        {"lone noise byte", relay::cmd::Reset, {{50, Link::Serial, {0x00}}},
         "", "", false, true, std::nullopt},
        {"serial reply in two chunks inside the gather window", relay::cmd::Reset,
         {{50, Link::Serial, {0x68, 0x01, 0x00}}, {120, Link::Serial, {0x01, 0x00, 0x00, 0x16}}},
         "", goodResetText, true, false, relay::cmd::Reset},
        {"serial reply split across the gather tick", relay::cmd::Reset,
         {{50, Link::Serial, {0x68, 0x01, 0x00, 0x01, 0x00, 0x00}}, {200, Link::Serial, {0x16}}},
         "", "", false, true, std::nullopt},
        {"tcp reply in 2 + 5 bytes", relay::cmd::Reset,
         {{50, Link::Tcp, {0x68, 0x01}}, {70, Link::Tcp, {0x00, 0x01, 0x00, 0x00, 0x16}}},
         "", goodResetText, true, false, relay::cmd::Reset},
        {"tcp reply in 6 + 1 bytes", relay::cmd::Reset,
         {{50, Link::Tcp, {0x68, 0x01, 0x00, 0x01, 0x00, 0x00}}, {100, Link::Tcp, {0x16}}},
         "", goodResetText, true, false, relay::cmd::Reset},
        {"tcp reply split across the gather tick", relay::cmd::Reset,
         {{50, Link::Tcp, {0x68, 0x01, 0x00, 0x01, 0x00, 0x00}}, {200, Link::Tcp, {0x16}}},
         "", "", false, true, std::nullopt},
        {"reset reply while Read State waits: shown, not taken", relay::cmd::ReadState,
         {{50, Link::Tcp, goodReset}},
         "", goodResetText, true, true, std::nullopt},
        {"state reply with both bytes", relay::cmd::ReadState,
         {{50, Link::Tcp, {0x68, 0x01, 0x00, 0x02, 0xFE, 0xF0, 0x0D, 0x16}}},
         "", "68 01 00 02 FE F0 0D 16", true, false, relay::cmd::ReadState},
        {"empty version reply", relay::cmd::ReadVersion,
         {{50, Link::Tcp, {0x68, 0x01, 0x00, 0x00, 0x01, 0x16}}},
         "", "68 01 00 00 01 16", true, false, relay::cmd::ReadVersion},
    };
    // clang-format on
    for (const ReplyCase& c : cases) {
        SCOPED_TRACE(c.name);
        RelayRig r;
        std::vector<std::uint8_t> dispatched;
        // Needed because the fixture's callback belongs to its own rig, not to this one.
        r.protocol.OnSuccessReply = [&](std::uint8_t code) { dispatched.push_back(code); };
        r.state.tcp_connected = true;
        r.protocol.send_command(relay::cmd::Reset, 0);
        // Set after the request, so that the case's value decides how the reply is matched.
        // Sending Reset in every case keeps the first log line the same.
        r.state.last_command = c.lastCommand;

        int now = 0;
        for (const Chunk& chunk : c.chunks) {
            // Times count from the request, so chunks at 50 and 120 ms advance the clock by 50 and
            // then by 70.
            r.clock.advance(chunk.atMs - now);
            now = chunk.atMs;
            if (chunk.link == Link::Serial)
                r.serialDelivers(chunk.bytes);
            else
                r.tcpDelivers(chunk.bytes);
        }
        // At 400 ms the last gather is over, as a chunk at 200 ms is taken at 300, and the first
        // time-out at 500 has not yet changed the status.
        r.clock.advance(400 - now);

        EXPECT_EQ(r.window.statusText, c.status);
        EXPECT_EQ(r.window.receivedText, c.received);
        QStringList expectedLog{kResetRequest};
        if (c.logged)
            expectedLog << c.received;
        EXPECT_EQ(r.window.log, expectedLog);
        EXPECT_EQ(r.window.logIndex, expectedLog.size() - 1);
        EXPECT_EQ(r.Timer1.Enabled(), c.stillWaiting);
        if (c.handled)
            EXPECT_EQ(dispatched, std::vector<std::uint8_t>{*c.handled});
        else
            EXPECT_TRUE(dispatched.empty());
        // No gather may be left pending and no count left over, or remains of this reply could mix
        // with the next one.
        EXPECT_FALSE(r.Timer2.Enabled());
        EXPECT_EQ(r.state.rx_count, 0);

        // The clock now stands at 1000 ms, so a wait that still runs has ticked at 500 and at
        // 1000, and one that ended has not ticked at all.
        r.clock.advance(600); // past two Out-time periods after the request
        EXPECT_EQ(r.window.timeOutCount(), c.stillWaiting ? 2 : 0);
    }
}

TEST_F(RelayProtocolTest, ReplyIsTakenOneGatherPeriodAfterTheFirstChunk) {
    rig.state.tcp_connected = true;
    rig.protocol.send_command(relay::cmd::Reset, 0);
    rig.state.last_command = relay::cmd::Reset;
    rig.serialDelivers({0x68, 0x01, 0x00, 0x01});
    rig.clock.advance(60);
    rig.serialDelivers({0x00, 0x00, 0x16}); // does not push the gather back
    // This makes 99 ms since the first chunk; the reply is complete but must not be taken before
    // 100. Had the second chunk restarted the gather, it would be due at 160.
    rig.clock.advance(39);
    EXPECT_TRUE(handled.empty());
    rig.clock.advance(1);
    EXPECT_EQ(handled, std::vector<std::uint8_t>{relay::cmd::Reset});
}

TEST_F(RelayProtocolTest, CountOutsideTheBufferIsTakenAsNothingReceivedAndTheWaitGoesOn) {
    // One below the valid range, one above it, and one far beyond it.
    for (std::int32_t count : {-1, relay::kRxBufferSize + 1, 100000}) {
        SCOPED_TRACE(count);
        RelayRig r;
        r.state.tcp_connected = true;
        r.protocol.send_command(relay::cmd::Reset, 0);
        // A proper start byte is in place, so the rejection cannot be put down to a missing one.
        r.state.rx_buffer[0] = relay::kFrameStart;
        r.state.rx_count = count;
        r.protocol.start_gather();
        // One gather period, short of the 500 ms response time, so the wait can still be seen
        // running.
        r.clock.advance(100);

        EXPECT_TRUE(r.Timer1.Enabled());
        EXPECT_EQ(r.window.receivedText, "");
        EXPECT_EQ(r.window.log.size(), 1);
        // The bad count is reset as well, which lets the next reply start from an empty buffer.
        EXPECT_EQ(r.state.rx_count, 0);
    }
}

} // namespace
