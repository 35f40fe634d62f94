// TComm's 100 ms poll, its reads and its events, against recording serial calls
// and a clock that moves only when the test says so.
#include "TComm1.h"
#include "fake_clock.h"
#include "fake_serial_calls.h"
#include "message_box.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

using testing::ElementsAre;
using testing_support::FakeClock;
using testing_support::FakeSerialCalls;
using Bytes = std::vector<std::uint8_t>;

namespace {

// Checks the serial component from both sides: the fake calls log what it asks of the device, and
// the fixture's callbacks log what it reports to the program. A tick queries errors and waiting
// bytes, reports data, queries the modem lines, and then lets messages run before the modem event,
// before the error event and after it. Tests set the fake device's queue, lines or failures,
// advance the clock by one period and compare both logs. The port has to be open first, because
// polling starts with it. Message boxes are caught by a hook, so errors shown by the poll can be
// checked too.
class SerialPoll : public testing::Test {
protected:
    SerialPoll() {
        // The hook is global and captures this fixture, so the previous one is kept and put back
        // in the destructor, before the box list is destroyed.
        previousHook_ = platform::setMessageBoxHook(
            [this](const platform::BoxRequest& box) { boxes.push_back(box); });
        // Logged along with the events because its place between them is part of what is tested:
        // handlers and user actions can run there.
        comm->ProcessMessages = [this] { events.push_back("process"); };
        comm->OnReceiveData = [this](TComm* sender) {
            EXPECT_EQ(sender, comm.get());
            events.push_back("data");
        };
        comm->OnModemStateChange = [this](TComm*, std::uint32_t mask) {
            events.push_back("modem " + hex(mask));
        };
        comm->OnReceiveError = [this](TComm*, std::uint32_t mask) {
            events.push_back("error " + hex(mask));
        };
    }
    ~SerialPoll() override { platform::setMessageBoxHook(previousHook_); }

    static std::string hex(std::uint32_t value) {
        char text[16];
        std::snprintf(text, sizeof text, "0x%X", value);
        return text;
    }

    // Clears the log so that tests see just the calls made after opening. A failed assertion here
    // returns from this helper, not from the calling test.
    void open() {
        comm->SetPortOpen(true);
        ASSERT_TRUE(comm->PortOpen());
        calls->clearLog();
    }

    // One poll period.
    void tick() { clock.advance(TComm::PollIntervalMs); }

    // The clock and the calls must be declared before the component, whose initializer uses them.
    FakeClock clock;
    // Shared with the component, so the log and the handle can still be examined after the
    // component has been destroyed.
    std::shared_ptr<FakeSerialCalls> calls = std::make_shared<FakeSerialCalls>();
    // Held by pointer so that a test can destroy it from inside one of its own events.
    std::unique_ptr<TComm> comm = std::make_unique<TComm>(clock, calls);
    std::vector<std::string> events;
    std::vector<platform::BoxRequest> boxes;

private:
    platform::MessageBoxHook previousHook_;
};

} // namespace

TEST_F(SerialPoll, PollsOnlyWhileThePortIsOpen) {
    clock.advance(1000);
    EXPECT_TRUE(calls->calls.empty());
    open();
    tick();
    EXPECT_THAT(calls->calls, ElementsAre("clearError", "modemStatus"));
    comm->SetPortOpen(false);
    // Drops the entries made by closing, so that any later entry would have to come from a poll.
    calls->clearLog();
    clock.advance(1000);
    EXPECT_TRUE(calls->calls.empty());
    comm->SetPortOpen(true);
    calls->clearLog();
    tick();
    EXPECT_EQ(calls->count("clearError"), 1);
}

// The masks are event and error bits: 0x8 is EV_CTS and 0x2 is CE_OVERRUN. Messages run three
// times per tick, whether or not the event before them fired.
TEST_F(SerialPoll, ATickFiresItsEventsInOrderWithMessagesBetween) {
    comm->SetRThreshold(1);
    open();
    calls->queueReceive({0x68});
    calls->modemLines = serial::MS_CTS_ON;
    calls->errorFlags = serial::CE_OVERRUN;
    tick();
    EXPECT_THAT(events,
                ElementsAre("data", "process", "modem 0x8", "process", "error 0x2", "process"));
    EXPECT_EQ(comm->CommError(), serial::CE_OVERRUN);

    events.clear();
    tick(); // the byte is still waiting; nothing else changed
    EXPECT_THAT(events, ElementsAre("data", "process", "process", "process"));
    // Both values describe the latest tick alone, so they return to 0 once a tick finds no new
    // error and no changed line.
    EXPECT_EQ(comm->CommError(), 0u);
    EXPECT_EQ(comm->CommEvent(), 0u);
}

// Data is reported when the threshold is not 0 and at least that many bytes wait: with 3, two
// bytes stay silent and three fire. Threshold 0 turns the event off however much waits.
TEST_F(SerialPoll, ReceiveThresholdDecidesWhenDataIsReported) {
    struct Case {
        std::uint32_t threshold;
        std::size_t waiting;
        bool fires;
    };
    const Case cases[] = {{0, 1, false}, {0, 100, false}, {1, 0, false}, {1, 1, true},
                          {3, 2, false}, {3, 3, true},    {3, 4, true}};
    open();
    for (const Case& c : cases) {
        // Replaces the whole queue, since a tick counts the waiting bytes without taking them and
        // they would add up from case to case.
        calls->receiveQueue.assign(c.waiting, 0x55);
        comm->SetRThreshold(c.threshold);
        events.clear();
        tick();
        // If data is reported it comes first in the tick, so the front entry is enough; the empty
        // check keeps front() valid.
        const bool fired = !events.empty() && events.front() == "data";
        EXPECT_EQ(fired, c.fires) << "threshold " << c.threshold << ", waiting " << c.waiting;
    }
}

TEST_F(SerialPoll, ModemLineChangesAreReportedOnce) {
    using namespace serial;
    comm->SetPortOpen(true);
    calls->modemLines = MS_RLSD_ON | MS_CTS_ON;
    tick();
    EXPECT_EQ(comm->CommEvent(), EV_RLSD | EV_CTS); // 0x28, the lines already on at open
    EXPECT_TRUE(comm->CDHolding());
    EXPECT_TRUE(comm->CTSHolding());
    EXPECT_FALSE(comm->DSRHolding());
    EXPECT_FALSE(comm->RIHolding());

    tick();
    EXPECT_EQ(comm->CommEvent(), 0u);

    calls->modemLines = MS_CTS_ON | MS_DSR_ON | MS_RING_ON; // carrier drops, DSR and ring rise
    tick();
    // A falling line counts as a change just like a rising one. CTS stayed on, so its bit is
    // missing.
    EXPECT_EQ(comm->CommEvent(), EV_RLSD | EV_DSR | EV_RING);
    EXPECT_FALSE(comm->CDHolding());
    EXPECT_TRUE(comm->RIHolding());

    // The last seen states are kept across a close: only differences are reported after it.
    comm->SetPortOpen(false);
    // Compared with the last tick before the close, only CTS differs, so the first tick after
    // reopening reports that line alone.
    calls->modemLines = MS_DSR_ON | MS_RING_ON;
    comm->SetPortOpen(true);
    events.clear();
    tick();
    EXPECT_EQ(comm->CommEvent(), EV_CTS);
    EXPECT_THAT(events, ElementsAre("process", "modem 0x8", "process", "process"));

    // A failed status query reports nothing and keeps the cached lines.
    calls->failModemStatus = true;
    // With the query failing, these cleared lines must go unseen; taking them as read would report
    // DSR and ring as dropped.
    calls->modemLines = 0;
    tick();
    EXPECT_EQ(comm->CommEvent(), 0u);
    EXPECT_TRUE(comm->DSRHolding());
    EXPECT_TRUE(comm->RIHolding());
}

// The result is the highest valid index, not a count: five bytes give 4, and -1 means nothing was
// read. A zero byte is passed on like any other.
TEST_F(SerialPoll, ReadBytesHandsOutWhatWaitsAndThenNothing) {
    open();
    calls->queueReceive({0x68, 0x01, 0x00, 0xFF, 0x16});
    Bytes got;
    EXPECT_EQ(comm->ReadBytes(got), 4);
    EXPECT_EQ(got, (Bytes{0x68, 0x01, 0x00, 0xFF, 0x16}));
    EXPECT_THAT(calls->calls, ElementsAre("clearError", "read 5"));
    EXPECT_EQ(comm->ReadBytes(got), -1);
    EXPECT_TRUE(got.empty());
}

// Each byte becomes the character with the same code, so 0xE9 is U+00E9. The x behind the zero is
// taken from the queue but does not reach the text.
TEST_F(SerialPoll, InputIsSingleByteTextEndingAtTheFirstZero) {
    open();
    calls->queueReceive({'O', 'K', 0xE9, 0x00, 'x'});
    EXPECT_EQ(comm->Input(), QStringLiteral("OK\u00E9"));
    EXPECT_EQ(comm->Input(), QString()); // nothing left
}

TEST_F(SerialPoll, AReadHandsOutExactlyTheBytesItGot) {
    struct Case {
        const char* what;
        // 0 asks for as many bytes as wait. Another value is requested as it stands, even if fewer
        // wait, but is capped at the 4096 bytes of the buffer.
        std::uint32_t inputLen;
        Bytes waiting;
        // -1 lets the fake deliver all it is asked for; 2 makes it stop after two bytes, so the
        // size of the result must follow the delivery and not the request.
        std::int64_t readLimit;
        std::string readCall;
        Bytes expected;
    };
    const Case cases[] = {
        {"InputLen takes part", 3, {1, 2, 3, 4, 5}, -1, "read 3", {1, 2, 3}},
        {"InputLen beyond what waits", 10, {7, 8}, -1, "read 10", {7, 8}},
        {"the device delivers less", 0, {1, 2, 3, 4}, 2, "read 4", {1, 2}},
        {"InputLen larger than the buffer", 5000, Bytes(10, 9), -1, "read 4096", Bytes(10, 9)},
    };
    open();
    for (const Case& c : cases) {
        // An earlier, longer result must not show through.
        comm->SetInputLen(0);
        calls->readLimit = -1;
        calls->receiveQueue.assign(20, 0xAA);
        Bytes got;
        ASSERT_EQ(comm->ReadBytes(got), 19);

        comm->SetInputLen(c.inputLen);
        calls->readLimit = c.readLimit;
        // Also removes what the previous read left behind, such as the 4 and 5 of the first case.
        calls->receiveQueue.assign(c.waiting.begin(), c.waiting.end());
        calls->clearLog();
        const int high = comm->ReadBytes(got);
        EXPECT_EQ(got, c.expected) << c.what;
        EXPECT_EQ(high, static_cast<int>(c.expected.size()) - 1) << c.what;
        // The read is the last call, after the query for waiting bytes, and its logged number is
        // the length requested, not the length received.
        EXPECT_EQ(calls->calls.back(), c.readCall) << c.what;
    }
}

// The limit is the 4096 byte buffer: exactly 4096 waiting bytes are read, giving the highest index
// 4095, while 4097 are purged without a read.
TEST_F(SerialPoll, AFullBufferIsReadButAnOverfullQueueIsDiscarded) {
    open();
    Bytes got;
    calls->receiveQueue.assign(4096, 0x31);
    EXPECT_EQ(comm->ReadBytes(got), 4095);
    EXPECT_EQ(got.size(), 4096u);

    calls->receiveQueue.assign(5, 0x32);
    // Leaves a five-byte result behind, so that a stale one handed out after the purge would be
    // noticed.
    ASSERT_EQ(comm->ReadBytes(got), 4);
    calls->receiveQueue.assign(4097, 0x33);
    calls->clearLog();
    EXPECT_EQ(comm->ReadBytes(got), -1) << "an empty result, not the previous one";
    EXPECT_TRUE(got.empty());
    EXPECT_THAT(calls->calls, ElementsAre("clearError", "purge 0x08"));
    EXPECT_TRUE(calls->receiveQueue.empty());
    EXPECT_EQ(comm->Input(), QString());
}

TEST_F(SerialPoll, AFailedReadHandsOutNothing) {
    open();
    Bytes got;
    calls->queueReceive({1, 2, 3});
    // Puts a good result in place first; the failing read after it must not hand these three bytes
    // out again.
    ASSERT_EQ(comm->ReadBytes(got), 2);
    calls->queueReceive({4, 5});
    calls->failRead = true;
    EXPECT_EQ(comm->ReadBytes(got), -1);
    EXPECT_TRUE(got.empty());
}

TEST_F(SerialPoll, AWriteForgetsTheLastReadResult) {
    open();
    calls->queueReceive({'A', 'B'});
    ASSERT_EQ(comm->Input(), QStringLiteral("AB"));
    const std::uint8_t request[] = {0x68};
    // The second argument is the index of the last byte, so 0 writes the single byte of the array.
    comm->WriteBytes(request, 0);
    Bytes got;
    EXPECT_EQ(comm->ReadBytes(got), -1);
    EXPECT_EQ(comm->Input(), QString());
}

// The two read calls raise different texts, and each is compared whole. The open check comes
// before any device call, hence the empty log at the end.
TEST_F(SerialPoll, ReadingAClosedPortRaises) {
    Bytes got{1};
    try {
        comm->Input();
        FAIL() << "no exception";
    } catch (const ECommError& e) {
        EXPECT_STREQ(e.what(), "COM 口没有打开!");
    }
    try {
        comm->ReadBytes(got);
        FAIL() << "no exception";
    } catch (const ECommError& e) {
        EXPECT_STREQ(e.what(), "COM 口没有要开!");
    }
    EXPECT_TRUE(calls->calls.empty());
}

TEST_F(SerialPoll, AVanishedDeviceReadsAsSilenceAndStaysOpen) {
    comm->SetRThreshold(1);
    open();
    calls->queueReceive({1, 2, 3});
    calls->errorFlags = serial::CE_FRAME;
    // From here on neither the three waiting bytes nor the frame error can be learned, so the
    // ticks must report neither, although the threshold of 1 is met.
    calls->failClearError = true; // what an unplugged adapter answers
    for (int i = 0; i < 10; ++i)
        tick();
    EXPECT_THAT(events, testing::Each(std::string("process")));
    EXPECT_TRUE(boxes.empty());
    EXPECT_TRUE(comm->PortOpen());
    // Has to be counted before the ReadBytes below, which makes a query of its own.
    EXPECT_EQ(calls->count("clearError"), 10) << "one query per tick, no retrying";
    EXPECT_EQ(calls->count("read"), 0);
    Bytes got;
    EXPECT_EQ(comm->ReadBytes(got), -1);
    EXPECT_EQ(comm->DataCount(), 0u);
    EXPECT_EQ(comm->CommError(), 0u);

    comm->SetPortOpen(false); // the user closes it
    EXPECT_FALSE(comm->PortOpen());
}

TEST_F(SerialPoll, AHandlerThatClosesThePortCutsTheTickShort) {
    comm->SetRThreshold(1);
    comm->OnReceiveData = [this](TComm* sender) {
        events.push_back("data");
        // Closes the port between the data event and the modem query of the same tick. That next
        // step finds the port closed and raises, so neither the query nor any message run follows.
        sender->SetPortOpen(false);
    };
    open();
    calls->queueReceive({1});
    calls->modemLines = serial::MS_CTS_ON;
    calls->errorFlags = serial::CE_BREAK;
    tick(); // the poll timer runs the tick guarded: the error is shown, not thrown
    EXPECT_THAT(events, ElementsAre("data"));
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0].text, QStringLiteral("COM 口没有打开!"));
    EXPECT_EQ(boxes[0].icon, platform::BoxIcon::Error);
    EXPECT_EQ(calls->count("modemStatus"), 0);

    // The box has been counted by now; what remains to show is that closing inside the handler
    // stopped the timer for good.
    calls->clearLog();
    clock.advance(1000);
    EXPECT_TRUE(calls->calls.empty());
}

TEST_F(SerialPoll, PortClosedWhileMessagesRunStillDeliversTheComputedEvents) {
    open();
    calls->modemLines = serial::MS_DSR_ON;
    calls->errorFlags = serial::CE_RXPARITY;
    int processed = 0;
    // Replaces the fixture's callback, so it has to log its own entry. The port is closed on the
    // first run, when both queries are done and the masks are known, so the modem and error events
    // still go out.
    comm->ProcessMessages = [&] {
        events.push_back("process");
        if (++processed == 1)
            comm->SetPortOpen(false);
    };
    calls->clearLog();
    tick();
    EXPECT_THAT(events, ElementsAre("process", "modem 0x10", "process", "error 0x4", "process"));
    EXPECT_THAT(calls->calls, ElementsAre("clearError", "modemStatus", "close"));
    EXPECT_TRUE(boxes.empty());
}

TEST_F(SerialPoll, AHandlerMayDestroyTheComponent) {
    comm->SetRThreshold(1);
    // The handler deletes the object whose tick is calling it, so the tick must notice this before
    // it uses a member again.
    comm->OnReceiveData = [this](TComm*) { comm.reset(); };
    open();
    calls->queueReceive({1});
    calls->errorFlags = serial::CE_FRAME;
    tick();
    EXPECT_EQ(comm, nullptr);
    EXPECT_EQ(calls->openHandle, serial::InvalidHandle);
    // Destruction closes the port, and no modem query follows. Unlike a plain close inside the
    // handler, this ends the tick without an error box.
    EXPECT_THAT(calls->calls, ElementsAre("clearError", "close"));
    EXPECT_TRUE(boxes.empty());
}
