// TComm's properties, opening and closing, line settings, DTR/RTS and writing,
// against recording serial calls.
#include "TComm1.h"
#include "fake_clock.h"
#include "fake_serial_calls.h"
#include "message_box.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <vector>

using testing::ElementsAre;
using testing_support::FakeClock;
using testing_support::FakeSerialCalls;
namespace dcb = serial::dcb;

namespace {

// Runs a TComm against a fake clock and recording serial calls, so each test can check the exact
// device traffic that a property write causes. Setters on comm go in at one end; the log in calls,
// the blocks in statesSet and the text of error boxes come out at the other. The fake's state
// block is both what getState hands back and what setState overwrites, which lets a test plant
// values before an open and inspect them after it. The message box hook is global, so it is
// swapped in for one test and put back afterwards.
class SerialSettings : public testing::Test {
protected:
    SerialSettings() {
        // The hook captures this, so it must not outlive the fixture. The previous hook is kept to
        // be restored in the destructor.
        previousHook_ = platform::setMessageBoxHook(
            [this](const platform::BoxRequest& box) { boxes.push_back(box); });
    }
    // The destructor body runs before the members are destroyed. A box raised while comm goes away
    // therefore can't reach the boxes vector, which is destroyed earlier than comm.
    ~SerialSettings() override { platform::setMessageBoxHook(previousHook_); }

    // Opens the port and empties the log, so a test that starts here sees only the calls it causes
    // itself. A failed ASSERT leaves only this helper, not the test that called it.
    void open() {
        comm->SetPortOpen(true);
        ASSERT_TRUE(comm->PortOpen());
        calls->clearLog();
    }

    // Declared before comm, as calls is, because comm's initializer uses both. Members are
    // destroyed in reverse order, so both also outlast it.
    FakeClock clock;
    // Shared with comm, so the log can still be read after comm has been destroyed.
    std::shared_ptr<FakeSerialCalls> calls = std::make_shared<FakeSerialCalls>();
    std::unique_ptr<TComm> comm = std::make_unique<TComm>(clock, calls);
    std::vector<platform::BoxRequest> boxes;

private:
    platform::MessageBoxHook previousHook_;
};

} // namespace

TEST_F(SerialSettings, StartsClosedWithTheComponentDefaultsAndTouchesNoDevice) {
    EXPECT_EQ(comm->CommPort(), TComPortNumber::pnCOM2);
    EXPECT_FALSE(comm->PortOpen());
    EXPECT_EQ(comm->BaudRate(), TBaudRate::br9600);
    EXPECT_EQ(comm->HwHandShaking(), THWHandShaking::hhNone);
    EXPECT_EQ(comm->SwHandShaking(), TSWHandShaking::shNone);
    EXPECT_EQ(comm->DataBits(), TDataBits::DB8);
    EXPECT_EQ(comm->Parity(), TParity::None);
    EXPECT_EQ(comm->StopBits(), TStopBits::SB1);
    EXPECT_EQ(comm->CommEvent(), 0u);
    EXPECT_EQ(comm->CommError(), 0u);
    EXPECT_EQ(comm->InputLen(), 0u);
    EXPECT_EQ(comm->RThreshold(), 0u);
    EXPECT_FALSE(comm->CDHolding() || comm->DSRHolding() || comm->RIHolding() ||
                 comm->CTSHolding());
    EXPECT_FALSE(comm->DTREnabled());
    EXPECT_FALSE(comm->RTSEnabled());
    EXPECT_EQ(comm->DataCount(), 0u);
    // Time passes with the port closed. The empty log below then covers the poll as well as the
    // getters read above, DataCount among them.
    clock.advance(1000);
    EXPECT_TRUE(calls->calls.empty());
}

TEST_F(SerialSettings, LoadingWritesWhileClosedHaveNoEffect) {
    // The window's layout writes these through their setters before anything is open.
    comm->SetPortOpen(false);
    comm->SetDTREnabled(false);
    comm->SetRTSEnabled(false);
    comm->SetDataCount(1234);
    comm->SetDTREnabled(true); // ignored while closed: the stored value stays false
    comm->SetRTSEnabled(true);
    EXPECT_FALSE(comm->DTREnabled());
    EXPECT_FALSE(comm->RTSEnabled());
    EXPECT_TRUE(calls->calls.empty());
    EXPECT_TRUE(boxes.empty());
}

TEST_F(SerialSettings, OpenClaimsTheDeviceSetsQueuesPurgesAndAppliesTheLine) {
    // Planted in the block that getState returns, to see it come back in the setState that
    // follows.
    calls->state.XonLim = 77;
    comm->SetPortOpen(true);
    EXPECT_TRUE(comm->PortOpen());
    // ElementsAre compares the whole list in order, so an extra call fails the test as surely as a
    // missing one. The state is read before it is written because the settings are merged into the
    // block the device already has.
    EXPECT_THAT(calls->calls, ElementsAre("open COM2", "setupQueues 4096 4096", "purge 0x0F",
                                          "getState", "setState"));
    ASSERT_EQ(calls->statesSet.size(), 1u);
    const serial::DeviceControlBlock& set = calls->statesSet[0];
    EXPECT_EQ(set.BaudRate, 9600u);
    EXPECT_EQ(set.Flags, dcb::fBinary); // DTR and RTS control disabled
    EXPECT_EQ(set.ByteSize, 8);
    EXPECT_EQ(set.Parity, serial::NOPARITY);
    EXPECT_EQ(set.StopBits, serial::ONESTOPBIT);
    EXPECT_EQ(set.XonLim, 77); // the fields it does not own come back as read
}

TEST_F(SerialSettings, PortNumberNamesTheDevice) {
    const std::pair<TComPortNumber, const char*> cases[] = {
        {TComPortNumber::pnCOM1, "open COM1"},
        {TComPortNumber::pnCOM3, "open COM3"},
        {TComPortNumber::pnCOM10, "open COM10"},
        {TComPortNumber::pnCOM16, "open COM16"},
    };
    for (const auto& [port, expected] : cases) {
        // Drops the close logged at the end of the previous round, so that front() below is this
        // round's open.
        calls->clearLog();
        comm->SetCommPort(port);
        EXPECT_TRUE(calls->calls.empty()) << "CommPort only stores";
        comm->SetPortOpen(true);
        // Calling front() on an empty list would be undefined, hence an ASSERT here and not an
        // EXPECT.
        ASSERT_FALSE(calls->calls.empty());
        EXPECT_EQ(calls->calls.front(), expected);
        comm->SetPortOpen(false);
    }
}

TEST_F(SerialSettings, SettingsTranslateToTheDeviceControlBlock) {
    // The first six fields go in through the setters; the rest are the values expected in the
    // block. The flags are written as numbers, independent of the dcb names.
    struct Case {
        TBaudRate baud;
        TDataBits dataBits;
        TParity parity;
        TStopBits stopBits;
        THWHandShaking hw;
        TSWHandShaking sw;
        std::uint32_t baudValue;
        std::uint32_t flags;
        int byteSize, parityValue, stopBitsValue;
    };
    using enum TBaudRate;
    // Example of a sum: 0x2307 is 0x0001 and 0x0002 for binary and parity, 0x0004 and 0x2000 for
    // RTS/CTS, 0x0100 and 0x0200 for XON/XOFF. The parity flag accompanies every parity but None,
    // and the stop bit values 0, 1 and 2 mean 1, 1.5 and 2 bits.
    const Case cases[] = {
        // RTS/CTS with even parity: exactly fBinary, fParity, fOutxCtsFlow, RTS handshake.
        {br9600, TDataBits::DB8, TParity::Even, TStopBits::SB1, THWHandShaking::hhRTSCTS,
         TSWHandShaking::shNone, 9600, 0x0001 | 0x0002 | 0x0004 | 0x2000, 8, 2, 0},
        {br9600, TDataBits::DB8, TParity::None, TStopBits::SB1, THWHandShaking::hhNone,
         TSWHandShaking::shXonXoff, 9600, 0x0001 | 0x0100 | 0x0200, 8, 0, 0},
        {br4800, TDataBits::DB8, TParity::None, TStopBits::SB1, THWHandShaking::hhNoneRTSON,
         TSWHandShaking::shNone, 4800, 0x0001 | 0x1000, 8, 0, 0},
        {br56000, TDataBits::DB7, TParity::Mark, TStopBits::SB2, THWHandShaking::hhNone,
         TSWHandShaking::shNone, 56000, 0x0001 | 0x0002, 7, 3, 2},
        {br110, TDataBits::DB5, TParity::Odd, TStopBits::SB1_5, THWHandShaking::hhNone,
         TSWHandShaking::shNone, 110, 0x0003, 5, 1, 1},
        {br115200, TDataBits::DB6, TParity::Space, TStopBits::SB1, THWHandShaking::hhRTSCTS,
         TSWHandShaking::shXonXoff, 115200, 0x2307, 6, 4, 0},
        {br14400, TDataBits::DB8, TParity::None, TStopBits::SB1, THWHandShaking::hhNone,
         TSWHandShaking::shNone, 14400, 0x0001, 8, 0, 0},
    };
    // Bits of the block read back that the settings do not own must be dropped.
    calls->state.Flags = dcb::fAbortOnError | dcb::fOutxDsrFlow |
                         (serial::DTR_CONTROL_ENABLE << dcb::fDtrControlShift);
    // Unlike the flags above, these two characters must survive the merge and are checked after
    // each open.
    calls->state.XoffChar = 0x14;
    calls->state.EofChar = 0x1A;
    for (const Case& c : cases) {
        // A new object for each case starts from the defaults, so no setting leaks from one case
        // to the next. The fixture's own comm stays closed and adds nothing to the shared log.
        TComm port(clock, calls);
        port.SetBaudRate(c.baud);
        port.SetDataBits(c.dataBits);
        port.SetParity(c.parity);
        port.SetStopBits(c.stopBits);
        port.SetHwHandShaking(c.hw);
        port.SetSwHandShaking(c.sw);
        EXPECT_EQ(calls->count("setState"), 0) << "stored only while closed";
        port.SetPortOpen(true);
        ASSERT_EQ(calls->statesSet.size(), 1u);
        const serial::DeviceControlBlock set = calls->statesSet[0];
        EXPECT_EQ(set.BaudRate, c.baudValue);
        EXPECT_EQ(set.Flags, c.flags) << "baud " << c.baudValue;
        EXPECT_EQ(set.ByteSize, c.byteSize);
        EXPECT_EQ(set.Parity, c.parityValue);
        EXPECT_EQ(set.StopBits, c.stopBitsValue);
        EXPECT_EQ(set.XoffChar, 0x14);
        EXPECT_EQ(set.EofChar, 0x1A);
        // Closed before the log is cleared. Left open, the port would log its close from the
        // destructor, inside the next case's log.
        port.SetPortOpen(false);
        // The setState of this case has overwritten the planted flags, so they are set again for
        // the next one. The two characters need no such renewal because they come back unchanged.
        calls->state.Flags = dcb::fAbortOnError | dcb::fOutxDsrFlow |
                             (serial::DTR_CONTROL_ENABLE << dcb::fDtrControlShift);
        calls->clearLog();
    }
}

TEST_F(SerialSettings, SetterActsAtOnceWhenOpenOnlyOnARealChange) {
    open();
    // Each value equals the default already in force, so none of these setters may reach the
    // device.
    comm->SetBaudRate(TBaudRate::br9600);
    comm->SetDataBits(TDataBits::DB8);
    comm->SetParity(TParity::None);
    comm->SetStopBits(TStopBits::SB1);
    comm->SetHwHandShaking(THWHandShaking::hhNone);
    comm->SetSwHandShaking(TSWHandShaking::shNone);
    EXPECT_TRUE(calls->calls.empty());

    comm->SetBaudRate(TBaudRate::br19200);
    EXPECT_THAT(calls->calls, ElementsAre("getState", "setState"));
    EXPECT_EQ(calls->state.BaudRate, 19200u);
    // One changed property leaves the others in force: the baud rate set before must still be
    // 19200 afterwards.
    comm->SetParity(TParity::Even);
    EXPECT_EQ(calls->state.Parity, serial::EVENPARITY);
    EXPECT_EQ(calls->state.BaudRate, 19200u);
}

TEST_F(SerialSettings, SettingsChangedWhileClosedTakeEffectAtTheNextOpen) {
    open();
    comm->SetPortOpen(false);
    comm->SetBaudRate(TBaudRate::br57600);
    comm->SetStopBits(TStopBits::SB2);
    // Only the close is logged; the two setters after it have just stored their values.
    EXPECT_THAT(calls->calls, ElementsAre("close"));
    comm->SetPortOpen(true);
    // open() emptied statesSet too, so the single entry belongs to the second open.
    ASSERT_EQ(calls->statesSet.size(), 1u);
    EXPECT_EQ(calls->statesSet[0].BaudRate, 57600u);
    EXPECT_EQ(calls->statesSet[0].StopBits, serial::TWOSTOPBITS);
}

TEST_F(SerialSettings, UnreadableLineStateIsNotWrittenBack) {
    calls->failGetState = true;
    comm->SetPortOpen(true);
    EXPECT_TRUE(comm->PortOpen());
    comm->SetBaudRate(TBaudRate::br38400);
    // One read comes from the open and one from the baud rate change. Both fail, and with no block
    // read there is nothing to merge the settings into, so no write follows either.
    EXPECT_EQ(calls->count("getState"), 2);
    EXPECT_EQ(calls->count("setState"), 0);
    EXPECT_EQ(comm->BaudRate(), TBaudRate::br38400); // kept for a later open
}

TEST_F(SerialSettings, ModemLinesAreDrivenOnlyWhileOpen) {
    comm->SetPortOpen(true);
    EXPECT_EQ(calls->count("escape"), 0) << "the stored DTR and RTS are not applied on open";
    calls->clearLog();

    comm->SetDTREnabled(true);
    // Unlike the line settings, a repeated value is sent again, which gives the second "escape 5".
    // In this log 5 and 6 switch DTR on and off, 3 and 4 do the same for RTS.
    comm->SetDTREnabled(true);
    comm->SetRTSEnabled(true);
    comm->SetRTSEnabled(false);
    comm->SetDTREnabled(false);
    EXPECT_THAT(calls->calls,
                ElementsAre("escape 5", "escape 5", "escape 3", "escape 4", "escape 6"));
    EXPECT_FALSE(comm->DTREnabled());
    EXPECT_FALSE(comm->RTSEnabled());
    comm->SetDTREnabled(true);
    EXPECT_TRUE(comm->DTREnabled());

    comm->SetPortOpen(false);
    calls->clearLog();
    comm->SetDTREnabled(false);
    EXPECT_TRUE(comm->DTREnabled()) << "a write while closed changes nothing";
    EXPECT_TRUE(calls->calls.empty());
}

TEST_F(SerialSettings, WritesEachByteWithItsOwnCallInOrder) {
    open();
    const std::uint8_t frame[] = {0x68, 0x01, 0xA7, 0x01, 0x00, 0xCF, 0x16};
    // The second argument is the index of the last byte, not a count: 6 sends seven bytes, and -1
    // further down sends none and still succeeds.
    EXPECT_TRUE(comm->WriteBytes(frame, 6));
    EXPECT_THAT(calls->calls,
                ElementsAre("writeByte 0x68", "writeByte 0x01", "writeByte 0xA7", "writeByte 0x01",
                            "writeByte 0x00", "writeByte 0xCF", "writeByte 0x16"));

    calls->clearLog();
    EXPECT_TRUE(comm->WriteBytes(frame, -1));
    EXPECT_TRUE(calls->calls.empty());

    calls->failWrite = true; // failed device writes are not examined
    EXPECT_TRUE(comm->WriteBytes(frame, 1));
    // The second byte is still attempted after the first has failed, and the result stays true.
    EXPECT_EQ(calls->count("writeByte"), 2);
    EXPECT_TRUE(boxes.empty());
}

// A held line may block one WriteBytes call for WriteTimeoutMs in all, not that long for
// every byte: every byte of the call is given the same deadline, one timeout from the call.
TEST_F(SerialSettings, TheBytesOfOneWriteShareOneDeadline) {
    open();
    const std::uint8_t frame[] = {0x68, 0x01, 0xA7, 0x01, 0x00, 0xCF, 0x16};
    // The second round shows that the deadline is worked out afresh for each call and not kept
    // from the first.
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        calls->clearLog();
        // The deadline comes from the real steady clock, not from the fake one. Its starting
        // moment lies somewhere between before and after, so the deadline must lie between those
        // two plus the timeout.
        const auto before = std::chrono::steady_clock::now();
        EXPECT_TRUE(comm->WriteBytes(frame, 6));
        const auto after = std::chrono::steady_clock::now();
        ASSERT_EQ(calls->writeDeadlines.size(), 7u);
        for (const serial::Deadline& deadline : calls->writeDeadlines)
            EXPECT_EQ(deadline, calls->writeDeadlines.front());
        const auto timeout = std::chrono::milliseconds(TComm::WriteTimeoutMs);
        EXPECT_GE(calls->writeDeadlines.front(), before + timeout);
        EXPECT_LE(calls->writeDeadlines.front(), after + timeout);
    }
}

TEST_F(SerialSettings, MisuseShowsAnErrorBoxAndChangesNothing) {
    const std::uint8_t frame[] = {0x68, 0x16};
    // Writing while closed is reported twice over, by the false result and by the first of the two
    // boxes checked below.
    EXPECT_FALSE(comm->WriteBytes(frame, 1));
    EXPECT_TRUE(calls->calls.empty());

    open();
    // Opening an open port raises no exception; it shows the second box and leaves the open handle
    // alone.
    comm->SetPortOpen(true);
    EXPECT_TRUE(comm->PortOpen());
    EXPECT_TRUE(calls->calls.empty()) << "no second open";

    ASSERT_EQ(boxes.size(), 2u);
    EXPECT_EQ(boxes[0].text, QStringLiteral("COM 口没有打开!"));
    EXPECT_EQ(boxes[1].text, QStringLiteral("COM 口已打开!"));
    for (const auto& box : boxes) {
        EXPECT_EQ(box.caption, QStringLiteral("Error"));
        EXPECT_EQ(box.icon, platform::BoxIcon::Error);
    }
}

TEST_F(SerialSettings, FailedOpenRaisesAndLeavesThePortClosed) {
    calls->failOpen = true;
    calls->failError = 2; // ENOENT
    try {
        comm->SetPortOpen(true);
        FAIL() << "no exception";
    } catch (const ECommError& e) {
        EXPECT_STREQ(e.what(), "com open error！");
        EXPECT_EQ(e.SystemError(), 2);
    }
    EXPECT_FALSE(comm->PortOpen());
    // Nothing follows the failed open, not even a close, as there is no handle to release.
    EXPECT_THAT(calls->calls, ElementsAre("open COM2"));

    calls->failOpen = false;
    // The second failure comes one step later, when a handle already exists and has to be given
    // back.
    calls->failSetupQueues = true;
    calls->clearLog();
    try {
        comm->SetPortOpen(true);
        FAIL() << "no exception";
    } catch (const ECommError& e) {
        EXPECT_STREQ(e.what(), "不能设置串口缓冲！");
    }
    EXPECT_FALSE(comm->PortOpen());
    EXPECT_THAT(calls->calls, ElementsAre("open COM2", "setupQueues 4096 4096", "close"));
    EXPECT_EQ(calls->openHandle, serial::InvalidHandle) << "the handle just opened is closed";

    calls->failSetupQueues = false;
    // The same object opens normally after both failures, so neither has left anything behind.
    // Failed opens are told by exception alone, hence no boxes.
    comm->SetPortOpen(true);
    EXPECT_TRUE(comm->PortOpen());
    EXPECT_TRUE(boxes.empty());
}

TEST_F(SerialSettings, ClosingReleasesTheDeviceAndDestructionClosesAnOpenPort) {
    open();
    comm->SetPortOpen(false);
    // Closing a closed port does nothing: the log holds one close for the two calls.
    comm->SetPortOpen(false);
    EXPECT_THAT(calls->calls, ElementsAre("close"));
    EXPECT_FALSE(comm->PortOpen());

    comm->SetPortOpen(true);
    calls->clearLog();
    comm.reset();
    EXPECT_THAT(calls->calls, ElementsAre("close"));
    EXPECT_EQ(calls->openHandle, serial::InvalidHandle);
    clock.advance(500); // the poll timer is gone with it
    EXPECT_EQ(calls->calls.size(), 1u);
}

TEST_F(SerialSettings, DataCountReadsTheQueueWithoutTakingTheErrorFlags) {
    open();
    calls->queueReceive({1, 2, 3, 4, 5});
    calls->errorFlags = serial::CE_FRAME;
    // The count comes from the same driver query that returns and clears the error flags, so
    // reading it uses up the pending CE_FRAME.
    EXPECT_EQ(comm->DataCount(), 5u);
    EXPECT_EQ(comm->CommError(), 0u) << "CommError keeps its value";

    std::uint32_t reported = 0;
    comm->OnReceiveError = [&](TComm*, std::uint32_t mask) { reported = mask; };
    comm->ProcessMessages = [] {};
    clock.advance(100);
    EXPECT_EQ(reported, 0u) << "the flags were cleared in the driver by the DataCount read";

    calls->clearLog();
    // Only zero has an effect: it discards the waiting input, while any other value, like this 3,
    // is ignored.
    comm->SetDataCount(3);
    EXPECT_TRUE(calls->calls.empty());
    comm->SetDataCount(0);
    EXPECT_THAT(calls->calls, ElementsAre("purge 0x08"));
    EXPECT_EQ(comm->DataCount(), 0u);

    calls->queueReceive({9});
    // One byte is waiting, but when the query fails the count reads as 0 and no error is raised.
    calls->failClearError = true;
    EXPECT_EQ(comm->DataCount(), 0u);
}
