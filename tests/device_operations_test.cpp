// The six operation buttons and their success handlers, run through the real
// request sender and reply gatherer against a widget-less window.
#include "fake_relay_window.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

using testing_support::Bytes;
using testing_support::FakeRelayWindow;
using testing_support::hex;
using testing_support::RelayRig;

namespace {

// Each test builds its own rig, so clock, link records and window start fresh. `ops` works on the
// state, protocol and window inherited from RelayRig, which is why a test can set up the window,
// click through `ops`, deliver a frame and read the outcome from the same rig.
struct OperationsRig : RelayRig {
    app::DeviceOperations ops{state, protocol, window};

    // A status-0 reply carrying `data`, as the board sends it.
    static Bytes okReply(const Bytes& data) {
        // The length byte holds one byte's worth, so `data` must stay below 256 bytes; the longest
        // used here is 20.
        Bytes frame = {relay::kFrameStart, 0x01, relay::status::Ok,
                       static_cast<std::uint8_t>(data.size())};
        frame.resize(frame.size() + data.size());
        // The target is counted back from the end, so the resize has to come first. With empty
        // data nothing is copied and the checksum follows the length byte directly.
        std::copy(data.begin(), data.end(), frame.end() - data.size());
        // The checksum runs from the address through the last data byte, leaving out the start
        // byte, and is taken before the end byte is added. Data FE F7 gives 01^00^02^FE^F7 = 0A,
        // so the frame is 68 01 00 02 FE F7 0A 16.
        frame.push_back(relay::xorOf(frame.data() + 1, frame.size() - 1));
        frame.push_back(relay::kFrameEnd);
        return frame;
    }
    // The reply comes 50 ms after the request; 150 ms later it has been handled.
    void replyArrives(const Bytes& frame) {
        // The clock moves 150 ms in all, which counts when a test advances it further and expects
        // a timeout.
        clock.advance(50);
        tcpDelivers(frame);
        clock.advance(100);
    }
};

using Click = void (app::DeviceOperations::*)();

// One button press and the request it must produce. The table is run twice, once with an open
// serial link and once with none, so `prepare` gets only the window and must not touch the links.
struct RequestCase {
    const char* name;
    std::function<void(FakeRelayWindow&)> prepare;
    Click click;
    // The whole request as hex text, in the form hex() gives: start, address, command, length, one
    // data byte, checksum, end.
    const char* frame;
    // The value expected in `last_command`, whether or not the frame could be sent.
    std::uint8_t code;
};

// For requests that need no window setting; they go out with the window's starting address, 1.
const auto nothing = [](FakeRelayWindow&) {};

// The checksum is the XOR of address, command, length and data. Set ID 37 gives 01^A0^01^25 = 85,
// and board 254 gives FE^A8^01^00 = 57. A selection of -1 goes out as the data byte FF.
const RequestCase kRequests[] = {
    {"Set ID", [](FakeRelayWindow& w) { w.sp = 37; }, &app::DeviceOperations::Button1Click,
     "68 01 A0 01 25 85 16", relay::cmd::SetId},
    {"Set Baudrate 115200", [](FakeRelayWindow& w) { w.baudSetting = 5; },
     &app::DeviceOperations::Button3Click, "68 01 A1 01 05 A4 16", relay::cmd::SetBaud},
    {"Set Baudrate with no item selected", [](FakeRelayWindow& w) { w.baudSetting = -1; },
     &app::DeviceOperations::Button3Click, "68 01 A1 01 FF 5E 16", relay::cmd::SetBaud},
    {"Start: On Relay with OUT1 and OUT3",
     [](FakeRelayWindow& w) {
         // Output i becomes bit i of the data byte: 1 and 3 give 02 + 08 = 0A.
         w.outputs = {false, true, false, true};
     },
     &app::DeviceOperations::Button5Click, "68 01 A2 01 0A A8 16", relay::cmd::RelayOn},
    {"Start: Off Relay with nothing ticked", [](FakeRelayWindow& w) { w.relayAction = 1; },
     &app::DeviceOperations::Button5Click, "68 01 A3 01 00 A3 16", relay::cmd::RelayOff},
    {"Start: Off Relay with all ticked",
     [](FakeRelayWindow& w) {
         // Action 1 picks the Off command, while the starting action gives On. The ticked outputs
         // form the mask in the same way for both, and an empty mask is still sent as 00.
         w.relayAction = 1;
         w.outputs = {true, true, true, true};
     },
     &app::DeviceOperations::Button5Click, "68 01 A3 01 0F AC 16", relay::cmd::RelayOff},
    {"Read Version", nothing, &app::DeviceOperations::RClick, "68 01 A6 01 00 A6 16",
     relay::cmd::ReadVersion},
    {"Read State", nothing, &app::DeviceOperations::Button7Click, "68 01 A7 01 00 A7 16",
     relay::cmd::ReadState},
    {"Reset Devicee", nothing, &app::DeviceOperations::Button4Click, "68 01 A8 01 00 A8 16",
     relay::cmd::Reset},
    {"Reset Devicee to board 254", [](FakeRelayWindow& w) { w.deviceId = 254; },
     &app::DeviceOperations::Button4Click, "68 FE A8 01 00 57 16", relay::cmd::Reset},
};

TEST(DeviceOperations, EachButtonPutsItsFrameOnTheWire) {
    for (const RequestCase& c : kRequests) {
        SCOPED_TRACE(c.name);
        OperationsRig r;
        // Only the serial link is open, so the frame has to turn up among the serial writes.
        r.links.serialOpen = true;
        c.prepare(r.window);

        (r.ops.*c.click)();

        // This must be an ASSERT, as the next line reads element 0. A failure here ends the whole
        // test, leaving the later cases unrun.
        ASSERT_EQ(r.links.serialWrites.size(), 1u);
        EXPECT_EQ(hex(r.links.serialWrites[0]), c.frame);
        EXPECT_EQ(r.state.last_command, c.code);
    }
}

// Without a link the click shows one message box, and the command code is stored only once that
// box has closed. The wait for a reply is never started.
TEST(DeviceOperations, WithNoLinkTheCodeIsRecordedAfterTheBox) {
    for (const RequestCase& c : kRequests) {
        SCOPED_TRACE(c.name);
        OperationsRig r;
        c.prepare(r.window);
        // 0x55 is none of the command codes in the table, so an early store would show up while
        // the box is open.
        r.state.last_command = 0x55;
        // Starts at a value other than 0x55, so the check below also fails if the box never opens.
        std::uint8_t lastCommandWhileBoxOpen = 0;
        r.boxes.whileOpen = [&] { lastCommandWhileBoxOpen = r.state.last_command; };

        (r.ops.*c.click)();

        EXPECT_EQ(r.boxes.texts, std::vector<QString>{"Please connect first!"});
        EXPECT_EQ(lastCommandWhileBoxOpen, 0x55);
        EXPECT_EQ(r.state.last_command, c.code);
        EXPECT_FALSE(r.Timer1.Enabled());
    }
}

// With no link, sending ends in the message box. Its hook therefore serves as a probe for the
// moment of sending: what it sees was done by the button before the request was attempted.
TEST(DeviceOperations, ReadButtonsClearTheirDisplayBeforeSending) {
    OperationsRig r;
    r.window.versionCaption = QStringLiteral("V1.0");
    r.window.inputs = {true, true, true, true};
    r.window.relays = {true, true, true, true};
    QString captionAtSend;
    std::array<bool, 4> inputsAtSend{};
    std::array<bool, 4> relaysAtSend{};
    // Every box overwrites all three snapshots, so each click's expectations must come before the
    // next click.
    r.boxes.whileOpen = [&] {
        captionAtSend = r.window.versionCaption;
        inputsAtSend = r.window.inputs;
        relaysAtSend = r.window.relays;
    };

    r.ops.RClick();
    EXPECT_EQ(captionAtSend, "");

    r.ops.Button7Click();
    EXPECT_EQ(inputsAtSend, (std::array<bool, 4>{}));
    EXPECT_EQ(relaysAtSend, (std::array<bool, 4>{}));
}

// ---- success handlers ----------------------------------------------------------

struct SuccessCase {
    const char* name;
    std::function<void(OperationsRig&)> prepare;
    Click click;
    Bytes reply;
    std::function<void(OperationsRig&)> check;
};

// The size is passed in because several texts contain zero bytes, where a length search would
// stop. It must not exceed the literal's own size.
Bytes latin1(const char* text, std::size_t size) {
    return Bytes(reinterpret_cast<const std::uint8_t*>(text),
                 reinterpret_cast<const std::uint8_t*>(text) + size);
}

TEST(DeviceOperations, GoodRepliesRunTheirOperationsHandler) {
    const auto none = [](OperationsRig&) {};
    const SuccessCase cases[] = {
        {"Set Baudrate 115200", [](OperationsRig& r) { r.window.baudSetting = 5; },
         &app::DeviceOperations::Button3Click, OperationsRig::okReply({0x00}),
         [](OperationsRig& r) {
             EXPECT_EQ(r.window.statusText, "Set Baudrate Successful!");
             // On success the port's selection follows the new board rate: item 5 stands for
             // 115200, item 0 for 4800.
             EXPECT_EQ(r.window.comBaudIndex, 5);
             EXPECT_EQ(r.window.commBaudRate, 115200);
         }},
        {"Set Baudrate 4800 over a selected 19200",
         [](OperationsRig& r) {
             r.window.baudSetting = 0;
             r.window.comBaudIndex = 2;
         },
         &app::DeviceOperations::Button3Click, OperationsRig::okReply({0x00}),
         [](OperationsRig& r) {
             EXPECT_EQ(r.window.comBaudIndex, 0);
             EXPECT_EQ(r.window.commBaudRate, 4800);
         }},
        {"Set Baudrate with no item selected",
         [](OperationsRig& r) {
             r.window.baudSetting = -1;
             r.window.comBaudIndex = 2;
         },
         &app::DeviceOperations::Button3Click, OperationsRig::okReply({0x00}),
         [](OperationsRig& r) {
             // With nothing selected the reply still counts as a success and -1 is copied to the
             // port's selection.
             EXPECT_EQ(r.window.statusText, "Set Baudrate Successful!");
             EXPECT_EQ(r.window.comBaudIndex, -1);
             EXPECT_FALSE(r.window.commBaudRate.has_value()); // rate left alone
         }},
        {"On Relay", none, &app::DeviceOperations::Button5Click, OperationsRig::okReply({0x00}),
         [](OperationsRig& r) { EXPECT_EQ(r.window.statusText, "On Relay Successful!"); }},
        {"Off Relay", [](OperationsRig& r) { r.window.relayAction = 1; },
         &app::DeviceOperations::Button5Click, OperationsRig::okReply({0x00}),
         [](OperationsRig& r) { EXPECT_EQ(r.window.statusText, "Off Relay Successful!"); }},
        {"Reset", none, &app::DeviceOperations::Button4Click, OperationsRig::okReply({0x00}),
         [](OperationsRig& r) { EXPECT_EQ(r.window.statusText, "Reset Device Successful!"); }},
        {"version of 16 Latin-1 characters", none, &app::DeviceOperations::RClick,
         OperationsRig::okReply(latin1("Relais4 V2.2 \xE9t\xE9", 16)),
         [](OperationsRig& r) {
             // Each Latin-1 byte becomes one character, so E9 is shown as é.
             EXPECT_EQ(r.window.versionCaption, QString::fromUtf8("Relais4 V2.2 été"));
             EXPECT_EQ(r.window.statusText, ""); // the version reply sets no status text
         }},
        {"version ended by a zero byte", none, &app::DeviceOperations::RClick,
         OperationsRig::okReply(latin1("V2.2\0\0\0\0\0\0\0\0\0\0\0\0", 16)),
         [](OperationsRig& r) { EXPECT_EQ(r.window.versionCaption, "V2.2"); }},
        {"version with an ampersand is passed on as stored", none, &app::DeviceOperations::RClick,
         OperationsRig::okReply(latin1("R&D 1.0\0\0\0\0\0\0\0\0\0", 16)),
         [](OperationsRig& r) { EXPECT_EQ(r.window.versionCaption, "R&D 1.0"); }},
        {"version shorter than 16 bytes stops at the reply's own data",
         [](OperationsRig& r) {
             // Left over from an earlier, longer reply: never part of this text.
             r.state.rx_buffer[10] = 'A';
             // The reply takes ten bytes: data at 4 to 7, checksum at 8, end byte at 9. Positions
             // 10 and 11 are thus just past it, yet within 16 bytes of the data's start. The empty
             // reply further down is six bytes long, so its planted byte sits at 6.
             r.state.rx_buffer[11] = 'B';
         },
         &app::DeviceOperations::RClick, OperationsRig::okReply(latin1("V2.2", 4)),
         [](OperationsRig& r) { EXPECT_EQ(r.window.versionCaption, "V2.2"); }},
        {"version longer than 16 bytes keeps the first 16", none, &app::DeviceOperations::RClick,
         OperationsRig::okReply(latin1("0123456789ABCDEFGHIJ", 20)),
         [](OperationsRig& r) { EXPECT_EQ(r.window.versionCaption, "0123456789ABCDEF"); }},
        {"version reply with no data gives an empty text",
         [](OperationsRig& r) { r.state.rx_buffer[6] = 'X'; }, &app::DeviceOperations::RClick,
         OperationsRig::okReply({}),
         [](OperationsRig& r) { EXPECT_EQ(r.window.versionCaption, ""); }},
        {"state F5/FC", none, &app::DeviceOperations::Button7Click,
         OperationsRig::okReply({0xF5, 0xFC}),
         [](OperationsRig& r) {
             // A zero bit means on, the first byte holding the inputs and the second the relays.
             // F5 inverted is 0A, bits 1 and 3; FC inverted is 03, bits 0 and 1.
             EXPECT_EQ(r.window.inputs, (std::array<bool, 4>{false, true, false, true}));
             EXPECT_EQ(r.window.relays, (std::array<bool, 4>{true, true, false, false}));
             EXPECT_EQ(r.window.statusText, "Read ok!");
             // Both bytes are inverted where they stand.
             EXPECT_EQ(r.state.rx_buffer[4], 0x0A);
             EXPECT_EQ(r.state.rx_buffer[5], 0x03);
         }},
        {"state FE/F0", none, &app::DeviceOperations::Button7Click,
         OperationsRig::okReply({0xFE, 0xF0}),
         [](OperationsRig& r) {
             EXPECT_EQ(r.window.inputs, (std::array<bool, 4>{true, false, false, false}));
             EXPECT_EQ(r.window.relays, (std::array<bool, 4>{true, true, true, true}));
         }},
    };
    for (const SuccessCase& c : cases) {
        SCOPED_TRACE(c.name);
        OperationsRig r;
        // These cases go over TCP, the link on which replyArrives() delivers the answer.
        r.state.tcp_connected = true;
        c.prepare(r);

        (r.ops.*c.click)();
        r.replyArrives(c.reply);

        // The text shows the frame as received. In the state cases it still reads F5 FC although
        // the buffer holds the inverted bytes by then.
        EXPECT_EQ(r.window.receivedText, QString::fromStdString(hex(c.reply)));
        EXPECT_FALSE(r.Timer1.Enabled());
        c.check(r);
    }
}

// The ID box is read a second time when the reply arrives. The request carried 9, but the window's
// address becomes 12, the value in the box at that moment.
TEST(DeviceOperations, NewIdIsTakenWhenTheReplyComesAndAddressesLaterRequests) {
    OperationsRig r;
    r.state.tcp_connected = true;
    r.window.sp = 9;
    r.ops.Button1Click();
    r.window.sp = 12; // changed while the reply was on its way
    r.replyArrives(OperationsRig::okReply({0x00}));

    EXPECT_EQ(r.window.statusText, "Set ID Successful!");
    EXPECT_EQ(r.window.deviceId, 12);
    r.ops.Button4Click();
    ASSERT_EQ(r.links.tcpSends.size(), 2u);
    // The address byte is now 0C, and the checksum follows it: 0C^A8^01^00 = A5.
    EXPECT_EQ(hex(r.links.tcpSends[1]), "68 0C A8 01 00 A5 16");
}

TEST(DeviceOperations, StateReplyClearsTheRelayBoxesButNotTheInputBoxes) {
    OperationsRig r;
    r.state.tcp_connected = true;
    r.ops.Button7Click();
    // The boxes are ticked after the click, which clears both rows itself, so only the reply's
    // handler can account for what changes next.
    r.window.inputs[0] = true; // ticked by hand while waiting
    r.window.relays[2] = true;
    r.replyArrives(OperationsRig::okReply({0xFF, 0xFF})); // nothing on

    // The handler only ticks inputs that are on and leaves the others as they are, while the relay
    // row is cleared first. FF inverted is 00, so it ticks nothing in either row.
    EXPECT_EQ(r.window.inputs, (std::array<bool, 4>{true, false, false, false}));
    EXPECT_EQ(r.window.relays, (std::array<bool, 4>{}));
}

TEST(DeviceOperations, FailedReplyRunsNoHandlerAndEndsTheWait) {
    OperationsRig r;
    r.state.tcp_connected = true;
    r.window.sp = 9;
    r.ops.Button1Click();
    // Written out by hand because okReply() only builds status-0 frames. Status 83 without data
    // has the checksum 01^83^00 = 82.
    r.replyArrives({0x68, 0x01, 0x83, 0x00, 0x82, 0x16});

    EXPECT_EQ(r.window.statusText, "Parameter Error!");
    // The address stays 1 although the box holds 9: a refused Set ID must not redirect later
    // requests.
    EXPECT_EQ(r.window.deviceId, 1);
    r.clock.advance(2000); // the board's answer stays: no "time out!"
    EXPECT_EQ(r.window.statusText, "Parameter Error!");
    EXPECT_EQ(r.window.timeOutCount(), 0);
}

// "Reset Devicee", then "Read State" before the reset's reply came: that reply
// (one data byte) is no state reply, so no box changes and the wait goes on;
// the state reply after it is taken.
TEST(DeviceOperations, ReplyTooShortForReadStateIsNotTakenAsTheState) {
    OperationsRig r;
    r.state.tcp_connected = true;
    r.ops.Button4Click();
    r.clock.advance(100);
    // The Read State click clears this tick, so the empty inputs expected below come from the
    // click and not from the short reply.
    r.window.inputs = {false, false, false, true}; // shown by an earlier read
    r.ops.Button7Click();
    // The same bytes okReply({0x00}) would build. A state reply needs two data bytes, one for the
    // inputs and one for the relays.
    const Bytes resetReply = {0x68, 0x01, 0x00, 0x01, 0x00, 0x00, 0x16};
    r.replyArrives(resetReply);

    EXPECT_EQ(r.window.inputs, (std::array<bool, 4>{}));
    EXPECT_EQ(r.window.relays, (std::array<bool, 4>{}));
    EXPECT_EQ(r.window.statusText, "");
    EXPECT_TRUE(r.Timer1.Enabled()) << "still waiting for the state reply";
    // A reply not accepted as the state is still shown in the received text.
    EXPECT_EQ(r.window.receivedText, QString::fromStdString(hex(resetReply)));

    // Handled 300 ms after the Read State click, while the wait is still running. FE inverted is
    // 01, input 0; F7 inverted is 08, relay 3.
    r.replyArrives(OperationsRig::okReply({0xFE, 0xF7}));
    EXPECT_EQ(r.window.inputs, (std::array<bool, 4>{true, false, false, false}));
    EXPECT_EQ(r.window.relays, (std::array<bool, 4>{false, false, false, true}));
    EXPECT_EQ(r.window.statusText, "Read ok!");
    EXPECT_FALSE(r.Timer1.Enabled());

    // With no state reply at all, "time out!" follows the short one.
    OperationsRig lone;
    lone.state.tcp_connected = true;
    lone.ops.Button7Click();
    lone.replyArrives(resetReply);
    // 150 ms have passed inside replyArrives(), so this point is 550 ms after the click.
    lone.clock.advance(400);
    EXPECT_EQ(lone.window.statusText, "time out!");
    EXPECT_EQ(lone.window.relays, (std::array<bool, 4>{}));
}

} // namespace
