// The real serial calls and TComm on pseudo-terminal pairs (never a real
// device), and the rule that turns "COMn" into a device path.
#include "TComm1.h"
#include "com_names.h"
#include "message_box.h"
#include "posix_serial_calls.h"

#include <QEventLoop>
#include <QTest>
#include <QTimer>

#include "pseudo_terminal.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

using Bytes = std::vector<std::uint8_t>;
namespace fs = std::filesystem;

namespace {

// A temporary directory removed with the object.
class TempDir {
public:
    TempDir() {
        std::string pattern = (fs::temp_directory_path() / "tolvane-serial-XXXXXX").string();
        path = mkdtemp(pattern.data());
    }
    ~TempDir() { fs::remove_all(path); }
    void touch(const std::string& name) const { std::ofstream(fs::path(path) / name); }
    fs::path path;
};

// Sets an environment variable for the lifetime of the object.
class EnvVar {
public:
    EnvVar(std::string name, const std::string& value) : name_(std::move(name)) {
        setenv(name_.c_str(), value.c_str(), 1);
    }
    ~EnvVar() { unsetenv(name_.c_str()); }

private:
    std::string name_;
};

using posix_support::PseudoTerminal;

class SerialOnPseudoTerminal : public testing::Test {
protected:
    SerialOnPseudoTerminal() {
        previousHook_ = platform::setMessageBoxHook(
            [this](const platform::BoxRequest& box) { boxes.push_back(box); });
    }
    ~SerialOnPseudoTerminal() override { platform::setMessageBoxHook(previousHook_); }
    void SetUp() override { ASSERT_TRUE(pty.ok()) << "no pseudo-terminal: " << errno; }

    PseudoTerminal pty;
    EnvVar route{"TOLVANE_COM7", pty.slavePath};
    std::vector<platform::BoxRequest> boxes;

private:
    platform::MessageBoxHook previousHook_;
};

// Bytes a terminal in cooked mode would change or act on: CR, LF, NUL, XON,
// XOFF, ^C, ^D, ^Z, DEL, backspace and the high bit.
const Bytes awkwardFrame = {0x68, 0x0D, 0x0A, 0x00, 0x11, 0x13, 0x03,
                            0x04, 0x1A, 0x7F, 0x08, 0xFF, 0x80, 0x16};

} // namespace

TEST(ComNames, NumbersUsbAdaptersFirstThenTheBuiltInPorts) {
    TempDir dev;
    for (const char* name : {"ttyUSB10", "ttyUSB2", "ttyACM0", "ttyS0", "ttyS1", "ttyUSB",
                             "ttyUSBx", "ttyACM1a", "tty0"})
        dev.touch(name);
    const std::string d = dev.path.string();
    const std::pair<const char*, std::string> cases[] = {
        {"COM1", d + "/ttyUSB2"}, // numeric order, not text order
        {"COM2", d + "/ttyUSB10"},
        {"COM3", d + "/ttyACM0"},
        {"COM4", d + "/ttyS3"}, // beyond the adapters: the PC's own port n-1
        {"COM16", d + "/ttyS15"},
        {"COM0", ""},
        {"COM", ""},
        {"COM1x", ""},
        {"com1", ""},
        {"LPT1", ""},
    };
    for (const auto& [name, expected] : cases)
        EXPECT_EQ(serial::resolveComName(name, d), expected) << name;

    TempDir empty;
    EXPECT_EQ(serial::resolveComName("COM1", empty.path.string()), (empty.path / "ttyS0").string());
}

TEST(ComNames, EnvironmentOverrideWins) {
    TempDir dev;
    dev.touch("ttyUSB0");
    EnvVar route("TOLVANE_COM1", "/dev/pts/77");
    EnvVar blank("TOLVANE_COM2", "");
    EXPECT_EQ(serial::resolveComName("COM1", dev.path.string()), "/dev/pts/77");
    EXPECT_EQ(serial::resolveComName("COM2", dev.path.string()), (dev.path / "ttyS1").string())
        << "an empty override is no override";
}

TEST_F(SerialOnPseudoTerminal, OpensThroughTheOverrideAndWritesBytesUnchanged) {
    TComm comm;
    comm.SetCommPort(TComPortNumber::pnCOM7);
    comm.SetPortOpen(true);
    ASSERT_TRUE(comm.PortOpen());
    EXPECT_TRUE(comm.WriteBytes(awkwardFrame.data(), static_cast<int>(awkwardFrame.size()) - 1));
    EXPECT_EQ(pty.read(awkwardFrame.size()), awkwardFrame);
    // Modem lines and buffer sizes are things a pseudo-terminal lacks: no error escapes.
    comm.SetDTREnabled(true);
    comm.SetRTSEnabled(true);
    EXPECT_TRUE(comm.DTREnabled());
    comm.SetPortOpen(false);
    EXPECT_FALSE(comm.PortOpen());
    EXPECT_TRUE(boxes.empty());
}

TEST_F(SerialOnPseudoTerminal, ReceivedBytesRaiseTheEventAndAreReadBack) {
    TComm comm; // the real clock: the poll runs in the event loop
    comm.SetCommPort(TComPortNumber::pnCOM7);
    comm.SetRThreshold(1);
    Bytes received;
    int events = 0;
    comm.OnReceiveData = [&](TComm* sender) {
        ++events;
        Bytes chunk;
        const int high = sender->ReadBytes(chunk);
        EXPECT_EQ(high, static_cast<int>(chunk.size()) - 1);
        received.insert(received.end(), chunk.begin(), chunk.end());
    };
    comm.SetPortOpen(true);
    ASSERT_TRUE(comm.PortOpen());

    pty.write(awkwardFrame);
    EXPECT_TRUE(QTest::qWaitFor([&] { return received.size() >= awkwardFrame.size(); }, 5000));
    EXPECT_EQ(received, awkwardFrame);
    EXPECT_GE(events, 1);

    // Nothing waits now: no more events, nothing more handed out.
    events = 0;
    QTest::qWait(3 * TComm::PollIntervalMs);
    EXPECT_EQ(events, 0);
    Bytes rest;
    EXPECT_EQ(comm.ReadBytes(rest), -1);
    EXPECT_TRUE(boxes.empty());
}

TEST_F(SerialOnPseudoTerminal, InputAndDataCountSeeWhatWaits) {
    TComm comm;
    comm.SetCommPort(TComPortNumber::pnCOM7);
    comm.SetPortOpen(true);
    pty.write({'a', 'b', 'c'});
    EXPECT_TRUE(QTest::qWaitFor([&] { return comm.DataCount() == 3; }, 5000));
    comm.SetDataCount(0);
    EXPECT_EQ(comm.DataCount(), 0u);
    pty.write({'O', 'K', 0, 'Z'});
    ASSERT_TRUE(QTest::qWaitFor([&] { return comm.DataCount() == 4; }, 5000));
    EXPECT_EQ(comm.Input(), QStringLiteral("OK"));
}

TEST_F(SerialOnPseudoTerminal, SurvivesTheFarEndClosing) {
    TComm comm;
    comm.SetCommPort(TComPortNumber::pnCOM7);
    comm.SetRThreshold(1);
    int events = 0;
    comm.OnReceiveData = [&](TComm* sender) {
        ++events;
        Bytes chunk;
        sender->ReadBytes(chunk);
    };
    comm.OnReceiveError = [&](TComm*, std::uint32_t) { ++events; };
    comm.SetPortOpen(true);
    ASSERT_TRUE(comm.PortOpen());

    pty.closeMaster();
    for (int i = 0; i < 5; ++i)
        EXPECT_NO_THROW(comm.PollTick());
    QTest::qWait(3 * TComm::PollIntervalMs); // and the timer's own ticks go on quietly
    EXPECT_EQ(events, 0);
    EXPECT_TRUE(comm.PortOpen()) << "stays open until the user closes it";
    EXPECT_EQ(comm.DataCount(), 0u);
    Bytes got;
    EXPECT_EQ(comm.ReadBytes(got), -1);
    const std::uint8_t request[] = {0x68, 0x16};
    EXPECT_TRUE(comm.WriteBytes(request, 1));
    comm.SetPortOpen(false);
    EXPECT_FALSE(comm.PortOpen());
    EXPECT_TRUE(boxes.empty());
}

TEST_F(SerialOnPseudoTerminal, ReopensAfterClosing) {
    TComm comm;
    comm.SetCommPort(TComPortNumber::pnCOM7);
    for (int round = 0; round < 2; ++round) {
        comm.SetPortOpen(true);
        ASSERT_TRUE(comm.PortOpen()) << "round " << round;
        const std::uint8_t byte[] = {static_cast<std::uint8_t>(0x40 + round)};
        comm.WriteBytes(byte, 0);
        EXPECT_EQ(pty.read(1), Bytes{byte[0]});
        comm.SetPortOpen(false);
    }
}

TEST_F(SerialOnPseudoTerminal, APortInUseIsRefused) {
    TComm first;
    first.SetCommPort(TComPortNumber::pnCOM7);
    first.SetPortOpen(true);
    ASSERT_TRUE(first.PortOpen());
    TComm second;
    second.SetCommPort(TComPortNumber::pnCOM7);
    try {
        second.SetPortOpen(true);
        FAIL() << "opened a port that is in use";
    } catch (const ECommError& e) {
        EXPECT_STREQ(e.what(), "com open error！");
        EXPECT_EQ(e.SystemError(), EBUSY);
    }
    EXPECT_FALSE(second.PortOpen());
    first.SetPortOpen(false);
    second.SetPortOpen(true); // free again
    EXPECT_TRUE(second.PortOpen());
}

TEST_F(SerialOnPseudoTerminal, LineSettingsReachTheTerminal) {
    TComm comm;
    comm.SetCommPort(TComPortNumber::pnCOM7);
    comm.SetPortOpen(true);
    comm.SetBaudRate(TBaudRate::br19200);
    comm.SetDataBits(TDataBits::DB7);
    comm.SetParity(TParity::Even);
    comm.SetStopBits(TStopBits::SB2);
    comm.SetHwHandShaking(THWHandShaking::hhRTSCTS);
    comm.SetSwHandShaking(TSWHandShaking::shXonXoff);

    // The master reports its slave's settings. A pseudo-terminal always keeps 8
    // data bits and no parity generation (it has no wire), so those two show as
    // CS8 without PARENB; the parity kind and everything else stay as set.
    termios t{};
    ASSERT_EQ(tcgetattr(pty.master(), &t), 0);
    EXPECT_EQ(cfgetospeed(&t), B19200);
    EXPECT_FALSE(t.c_cflag & (PARODD | CMSPAR)); // even
    EXPECT_TRUE(t.c_cflag & CSTOPB);
    EXPECT_TRUE(t.c_cflag & CRTSCTS);
    EXPECT_TRUE(t.c_cflag & CLOCAL);
    EXPECT_TRUE(t.c_iflag & INPCK);
    EXPECT_EQ(t.c_iflag & (IXON | IXOFF), static_cast<tcflag_t>(IXON | IXOFF));
    EXPECT_FALSE(t.c_iflag & (ICRNL | INLCR | IGNCR | ISTRIP));
    EXPECT_FALSE(t.c_lflag & (ICANON | ECHO | ISIG | IEXTEN));
    EXPECT_FALSE(t.c_oflag & OPOST);

    comm.SetParity(TParity::Mark);
    comm.SetBaudRate(TBaudRate::br9600);
    comm.SetStopBits(TStopBits::SB1);
    comm.SetHwHandShaking(THWHandShaking::hhNone);
    ASSERT_EQ(tcgetattr(pty.master(), &t), 0);
    EXPECT_EQ(cfgetospeed(&t), B9600);
    EXPECT_EQ(t.c_cflag & (PARODD | CMSPAR), static_cast<tcflag_t>(PARODD | CMSPAR));
    EXPECT_FALSE(t.c_cflag & (CSTOPB | CRTSCTS));
}

TEST_F(SerialOnPseudoTerminal, DeviceControlBlockRoundTripsThroughTheKernel) {
    serial::PosixSerialCalls calls;
    const serial::Handle handle = calls.open("COM7");
    ASSERT_NE(handle, serial::InvalidHandle) << calls.lastError();
    serial::DeviceControlBlock start;
    ASSERT_TRUE(calls.getState(handle, start));

    // 8 data bits and no parity: the only framing a pseudo-terminal keeps.
    struct Case {
        std::uint32_t baud;
        std::uint8_t stopBits;
        std::uint32_t flags;
    };
    using namespace serial;
    const Case cases[] = {
        {56000, ONESTOPBIT, dcb::fBinary}, // speeds without a termios constant
        {14400, TWOSTOPBITS, dcb::fBinary | dcb::fParity},
        {115200, ONESTOPBIT, dcb::fBinary | dcb::fOutX | dcb::fInX},
        {110, TWOSTOPBITS,
         dcb::fBinary | dcb::fOutxCtsFlow | RTS_CONTROL_HANDSHAKE << dcb::fRtsControlShift},
    };
    for (const Case& c : cases) {
        DeviceControlBlock state = start;
        state.BaudRate = c.baud;
        state.ByteSize = 8;
        state.Parity = NOPARITY;
        state.StopBits = c.stopBits;
        state.Flags = c.flags;
        state.XonLim = 100;
        state.EofChar = 0x1A;
        ASSERT_TRUE(calls.setState(handle, state)) << c.baud;
        DeviceControlBlock back;
        ASSERT_TRUE(calls.getState(handle, back));
        EXPECT_EQ(back.BaudRate, c.baud);
        EXPECT_EQ(back.ByteSize, 8);
        EXPECT_EQ(back.Parity, NOPARITY);
        EXPECT_EQ(back.StopBits, c.stopBits) << c.baud;
        // DTR and RTS control depend on modem lines that a pseudo-terminal lacks.
        const std::uint32_t lineBits = dcb::fDtrControlMask | dcb::fRtsControlMask;
        EXPECT_EQ(back.Flags & ~lineBits, c.flags & ~lineBits) << c.baud;
        EXPECT_EQ(back.XonLim, 100);
        EXPECT_EQ(back.EofChar, 0x1A);
    }

    // A pseudo-terminal keeps no error counters and has no modem lines.
    pty.write({1, 2, 3});
    std::uint32_t errors = 1;
    std::uint32_t queued = 0;
    ASSERT_TRUE(QTest::qWaitFor(
        [&] { return calls.clearError(handle, errors, queued) && queued == 3; }, 5000));
    EXPECT_EQ(errors, 0u);
    std::uint8_t buffer[8];
    std::uint32_t got = 0;
    ASSERT_TRUE(calls.read(handle, buffer, sizeof buffer, got)) << "asks for more than waits";
    EXPECT_EQ(got, 3u);
    EXPECT_TRUE(calls.read(handle, buffer, sizeof buffer, got));
    EXPECT_EQ(got, 0u) << "returns at once when nothing waits";

    pty.closeMaster();
    EXPECT_FALSE(calls.clearError(handle, errors, queued));
    EXPECT_EQ(calls.lastError(), EIO);
    EXPECT_EQ(queued, 0u);
    EXPECT_TRUE(calls.close(handle));
    EXPECT_FALSE(calls.close(handle)) << "a handle is closed once";
}

TEST_F(SerialOnPseudoTerminal, ABreakIsNoData) {
    // A pseudo-terminal cannot carry a break, so the setting is checked where the
    // driver reads it: with IGNBRK the line discipline enters no 0x00 for a break,
    // while the driver's break counter (what clearError reports) still counts it.
    TComm comm;
    comm.SetCommPort(TComPortNumber::pnCOM7);
    comm.SetPortOpen(true);
    ASSERT_TRUE(comm.PortOpen());
    for (TBaudRate rate : {TBaudRate::br9600, TBaudRate::br115200}) { // and after a change
        comm.SetBaudRate(rate);
        termios t{};
        ASSERT_EQ(tcgetattr(pty.master(), &t), 0);
        EXPECT_TRUE(t.c_iflag & IGNBRK);
        EXPECT_FALSE(t.c_iflag & (BRKINT | PARMRK));
    }
}

TEST_F(SerialOnPseudoTerminal, AWriteUnderAHeldLineWaitsUntilItsDeadlineOnly) {
    serial::PosixSerialCalls calls;
    const serial::Handle handle = calls.open("COM7");
    ASSERT_NE(handle, serial::InvalidHandle) << calls.lastError();
    ASSERT_TRUE(calls.escape(handle, serial::SETXOFF)); // output held, as by a received XOFF

    const auto now = std::chrono::steady_clock::now;
    EXPECT_FALSE(calls.writeByte(handle, 0x41, now())) << "a deadline that has come: no wait";
    EXPECT_EQ(calls.lastError(), ETIMEDOUT);
    const serial::Deadline deadline = now() + std::chrono::milliseconds(150);
    EXPECT_FALSE(calls.writeByte(handle, 0x42, deadline));
    EXPECT_EQ(calls.lastError(), ETIMEDOUT);
    EXPECT_GE(now(), deadline) << "gave up before its deadline";
    EXPECT_TRUE(pty.read(1, 100).empty());

    ASSERT_TRUE(calls.escape(handle, serial::SETXON));
    EXPECT_TRUE(calls.writeByte(handle, 0x43, now() - std::chrono::seconds(1)))
        << "a byte that finds room goes out whatever the deadline";
    EXPECT_EQ(pty.read(1), Bytes{0x43});
    calls.close(handle);
}

TEST_F(SerialOnPseudoTerminal, AFrameUnderAHeldLineBlocksForOneTimeoutInAll) {
    // A second descriptor of the line shows when the XOFF has taken effect.
    const int watch = ::open(pty.slavePath.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(watch, 0);
    TComm comm;
    comm.SetCommPort(TComPortNumber::pnCOM7);
    comm.SetPortOpen(true);
    ASSERT_TRUE(comm.PortOpen());
    comm.SetSwHandShaking(TSWHandShaking::shXonXoff);
    const std::uint8_t xoff = 0x13;
    ASSERT_EQ(::write(pty.master(), &xoff, 1), 1); // the far end says stop
    const bool held = QTest::qWaitFor(
        [&] {
            pollfd p{watch, POLLOUT, 0};
            return ::poll(&p, 1, 0) == 0;
        },
        5000);
    ::close(watch);
    ASSERT_TRUE(held);
    const std::uint8_t frame[] = {0x68, 0x01, 0xA7, 0x01, 0x00, 0xA7, 0x16};
    const auto started = std::chrono::steady_clock::now();
    EXPECT_TRUE(comm.WriteBytes(frame, 6));
    const auto blocked = std::chrono::steady_clock::now() - started;
    // Seven bytes with a timeout each would block seven times as long; the margin
    // is for a loaded machine.
    EXPECT_GE(blocked, std::chrono::milliseconds(TComm::WriteTimeoutMs));
    EXPECT_LT(blocked, std::chrono::milliseconds(3 * TComm::WriteTimeoutMs));
    EXPECT_TRUE(pty.read(1, 100).empty());
    comm.SetPortOpen(false);
    EXPECT_TRUE(boxes.empty());
}

TEST_F(SerialOnPseudoTerminal, ClosingDiscardsQueuedOutput) {
    // In packet mode the master learns of every output flush of its slave. The test
    // keeps the slave open too, so the master still reads after the port is closed.
    int packet = 1;
    ASSERT_EQ(::ioctl(pty.master(), TIOCPKT, &packet), 0);
    const int slave = ::open(pty.slavePath.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(slave, 0);
    TComm comm;
    comm.SetCommPort(TComPortNumber::pnCOM7);
    comm.SetPortOpen(true);
    ASSERT_TRUE(comm.PortOpen());
    const Bytes opened = pty.read(1, 1000); // the open's own purge, taken out of the way
    ASSERT_EQ(opened.size(), 1u);
    comm.SetPortOpen(false);
    const Bytes closed = pty.read(1, 1000);
    ::close(slave);
    ASSERT_EQ(closed.size(), 1u) << "no flush reported at the close";
    EXPECT_TRUE(closed[0] & TIOCPKT_FLUSHWRITE);
    EXPECT_FALSE(comm.PortOpen());
}

// A box opened from inside the poll's own event (here: by the receive handler)
// runs a nested event loop; the poll goes on behind it and reads what comes.
TEST_F(SerialOnPseudoTerminal, ThePollGoesOnBehindABoxOpenedFromItsOwnTick) {
    TComm comm; // the event loop's clock
    comm.SetCommPort(TComPortNumber::pnCOM7);
    comm.SetRThreshold(1);
    Bytes received;
    bool boxShown = false;
    comm.OnReceiveData = [&](TComm* sender) {
        Bytes chunk;
        sender->ReadBytes(chunk);
        received.insert(received.end(), chunk.begin(), chunk.end());
        if (!boxShown) {
            boxShown = true;
            platform::showBox({QStringLiteral("tolvane"), QStringLiteral("box"),
                               platform::BoxIcon::Error});
        }
    };
    Bytes behindTheBox;
    platform::setMessageBoxHook([&](const platform::BoxRequest&) {
        // The box stays open until the second chunk has been read, or 5 s.
        pty.write({0x21, 0x22});
        QEventLoop box;
        QTimer::singleShot(5000, &box, &QEventLoop::quit);
        QTimer check;
        QObject::connect(&check, &QTimer::timeout, &box, [&] {
            if (received.size() >= 3)
                box.quit();
        });
        check.start(10);
        box.exec();
        behindTheBox = received;
    });
    comm.SetPortOpen(true);
    ASSERT_TRUE(comm.PortOpen());
    pty.write({0x20});
    ASSERT_TRUE(QTest::qWaitFor([&] { return boxShown && !behindTheBox.empty(); }, 10000));
    EXPECT_EQ(behindTheBox, (Bytes{0x20, 0x21, 0x22}));
    comm.SetPortOpen(false);
}

TEST_F(SerialOnPseudoTerminal, ADeviceCarryingTheSystemConsoleIsNotOpened) {
    TempDir dir;
    const fs::path consoles = dir.path / "consoles";
    ASSERT_TRUE(pty.writeConsolesNamingSlave(consoles.string()));
    serial::PosixSerialCalls calls(consoles.string());
    EXPECT_EQ(calls.open("COM7"), serial::InvalidHandle);
    EXPECT_EQ(calls.lastError(), EBUSY);

    serial::PosixSerialCalls ordinary((dir.path / "missing").string());
    const serial::Handle handle = ordinary.open("COM7");
    EXPECT_NE(handle, serial::InvalidHandle);
    ordinary.close(handle);
}

TEST(SerialOpenFailures, NamesThatLeadNowhereGiveTheSystemReason) {
    TempDir dir;
    dir.touch("plain-file");
    struct Case {
        std::string path;
        int error;
    };
    const Case cases[] = {
        {(dir.path / "missing").string(), ENOENT},
        {(dir.path / "plain-file").string(), ENOTTY},
    };
    for (const Case& c : cases) {
        EnvVar route("TOLVANE_COM9", c.path);
        TComm comm;
        comm.SetCommPort(TComPortNumber::pnCOM9);
        try {
            comm.SetPortOpen(true);
            FAIL() << "opened " << c.path;
        } catch (const ECommError& e) {
            EXPECT_STREQ(e.what(), "com open error！");
            EXPECT_EQ(e.SystemError(), c.error) << c.path;
        }
        EXPECT_FALSE(comm.PortOpen());
    }
}
