// The serial port of the programs without a window on pseudo-terminal pairs (never a
// real device), and the deadline type on given time points.
#include "deadline.h"
#include "serial_port.h"
#include "tty.h"

#include "pseudo_terminal.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

using namespace std::chrono_literals;
using common::Deadline;
using Bytes = std::vector<std::uint8_t>;
namespace fs = std::filesystem;

namespace {

// --- The deadline on time points of the test's own --------------------------------------

const Deadline::Clock::time_point t0{std::chrono::hours(1)};

TEST(Deadline, PollMillisecondsAreRoundedUpZeroOncePassedAndClamped) {
    const Deadline at(t0 + 10ms);
    const struct {
        Deadline::Clock::time_point now;
        int pollMs;
        bool passed;
    } cases[] = {
        {t0, 10, false},
        {t0 + 9500us, 1, false},   // half a millisecond left: waits one, never zero and spins
        {t0 + 9999999ns, 1, false},
        {t0 + 10ms, 0, true},      // the moment itself has passed
        {t0 + 1h, 0, true},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(at.pollMs(c.now), c.pollMs) << (c.now - t0).count();
        EXPECT_EQ(at.passed(c.now), c.passed) << (c.now - t0).count();
    }
    EXPECT_EQ(at.remaining(t0 + 4ms), 6ms);
    EXPECT_EQ(at.remaining(t0 + 11ms), Deadline::Clock::duration::zero());

    // Longer than poll() can be told: the largest int, not a negative (endless) wait.
    EXPECT_EQ(Deadline(t0 + std::chrono::hours(24 * 365)).pollMs(t0), INT_MAX);
    // Never: -1, poll's wait without end.
    EXPECT_EQ(Deadline::never().pollMs(t0), -1);
    EXPECT_FALSE(Deadline::never().passed(t0 + std::chrono::hours(24 * 365 * 100)));
}

TEST(Deadline, AfterEarlierAndAWaitTooLongForTheClock) {
    EXPECT_EQ(Deadline::after(250ms, t0).at(), t0 + 250ms);
    EXPECT_TRUE(Deadline::after(Deadline::Clock::duration::max(), t0).isNever());

    const Deadline soon(t0 + 5ms);
    const Deadline late(t0 + 50ms);
    EXPECT_EQ(soon.earlier(late), soon);
    EXPECT_EQ(late.earlier(soon), soon);
    EXPECT_EQ(Deadline::never().earlier(late), late);
    EXPECT_LT(soon, late);
}

// --- The port on a pseudo-terminal pair ----------------------------------------------------

using posix_support::PseudoTerminal;

// The slave's settings as another program on the line sees them.
termios settingsOf(const std::string& path) {
    termios t{};
    const int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd >= 0) {
        ::tcgetattr(fd, &t);
        ::close(fd);
    }
    return t;
}

class PortOnPseudoTerminal : public testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(pty.ok()) << "no pseudo-terminal: " << errno;
        ASSERT_FALSE(port.open(pty.slavePath)) << pty.slavePath;
    }

    PseudoTerminal pty;
    port::SerialPort port;
};

const Bytes kStateRequest = {0x68, 0x01, 0xA7, 0x01, 0x00, 0xA7, 0x16};

TEST_F(PortOnPseudoTerminal, OpensRaw8N1AndSetsRatesOfTheBoardsTableOnly) {
    ASSERT_TRUE(port.isOpen());
    EXPECT_GE(port.descriptor(), 0);
    termios t = settingsOf(pty.slavePath);
    EXPECT_EQ(t.c_cflag & CSIZE, static_cast<tcflag_t>(CS8));
    EXPECT_EQ(t.c_cflag & (PARENB | CSTOPB | CRTSCTS), 0u);
    EXPECT_EQ(t.c_lflag & (ICANON | ECHO | ISIG), 0u);
    EXPECT_EQ(t.c_iflag & (IXON | IXOFF | ICRNL), 0u);
    EXPECT_EQ(t.c_oflag & OPOST, 0u);
    EXPECT_EQ(cfgetospeed(&t), static_cast<speed_t>(B9600)) << "9600 until a rate is set";

    const struct {
        int baud;
        speed_t code;
    } rates[] = {{4800, B4800}, {38400, B38400}, {115200, B115200}};
    for (const auto& r : rates) {
        EXPECT_FALSE(port.setRate(r.baud)) << r.baud;
        EXPECT_EQ(port.rate(), r.baud);
        t = settingsOf(pty.slavePath);
        EXPECT_EQ(cfgetospeed(&t), r.code) << r.baud;
        EXPECT_EQ(cfgetispeed(&t), r.code) << r.baud;
    }
    // A rate no board runs at is refused and leaves the line as it was.
    for (int baud : {0, 14400, 230400, -9600}) {
        EXPECT_EQ(port.setRate(baud), std::errc::invalid_argument) << baud;
        EXPECT_EQ(port.rate(), 115200);
    }
}

TEST_F(PortOnPseudoTerminal, WritesARequestWholeAndReadsWhatCame) {
    std::size_t written = 0;
    EXPECT_FALSE(port.write(kStateRequest, Deadline::after(1s), written));
    EXPECT_EQ(written, kStateRequest.size());
    EXPECT_EQ(pty.read(kStateRequest.size()), kStateRequest);

    // Bytes a cooked line would change or act on arrive as they are.
    const Bytes reply = {0x68, 0x01, 0x00, 0x02, 0x0D, 0x0A, 0x11, 0x13, 0x03, 0xFF, 0x16};
    pty.write(reply);
    bool ready = false;
    EXPECT_FALSE(port.waitReadable(Deadline::after(2s), ready));
    ASSERT_TRUE(ready);
    Bytes got = {0xEE}; // read appends
    EXPECT_FALSE(port.read(got));
    EXPECT_EQ(got.front(), 0xEE);
    EXPECT_EQ(Bytes(got.begin() + 1, got.end()), reply);

    // Nothing waiting: no error, nothing appended.
    got.clear();
    EXPECT_FALSE(port.read(got));
    EXPECT_TRUE(got.empty());

    // Stale input is dropped.
    pty.write({0x55, 0x55});
    EXPECT_FALSE(port.waitReadable(Deadline::after(2s), ready));
    EXPECT_FALSE(port.discardInput());
    EXPECT_FALSE(port.read(got));
    EXPECT_TRUE(got.empty());
}

TEST_F(PortOnPseudoTerminal, WaitsEndAtTheirDeadline) {
    // Nothing comes: the wait for input ends at the deadline, not before.
    auto start = Deadline::Clock::now();
    bool ready = true;
    EXPECT_FALSE(port.waitReadable(Deadline(start + 100ms), ready));
    EXPECT_FALSE(ready);
    EXPECT_GE(Deadline::Clock::now() - start, 100ms);

    // Output held, as by a received XOFF: a write waits for room until its deadline.
    ASSERT_EQ(::ioctl(port.descriptor(), TCXONC, TCOOFF), 0);
    std::size_t written = 99;
    EXPECT_EQ(port.write(kStateRequest, Deadline::Clock::now(), written), std::errc::timed_out)
        << "a deadline that has come: no wait";
    EXPECT_EQ(written, 0u);
    start = Deadline::Clock::now();
    EXPECT_EQ(port.write(kStateRequest, Deadline(start + 150ms), written), std::errc::timed_out);
    EXPECT_GE(Deadline::Clock::now() - start, 150ms) << "gave up before its deadline";
    EXPECT_TRUE(pty.read(1, 100).empty());

    // Room comes while the write waits: the request goes out whole.
    std::thread release([fd = port.descriptor()] {
        std::this_thread::sleep_for(100ms);
        ::ioctl(fd, TCXONC, TCOON);
    });
    EXPECT_FALSE(port.write(kStateRequest, Deadline::after(5s), written));
    release.join();
    EXPECT_EQ(written, kStateRequest.size());
    EXPECT_EQ(pty.read(kStateRequest.size()), kStateRequest);
}

TEST_F(PortOnPseudoTerminal, AWriteIntoAFullLineTellsHowMuchWentOut) {
    // The far end never reads: the line takes what fits, then the deadline ends the write.
    const Bytes flood(4u << 20, 0x55);
    std::size_t written = 0;
    EXPECT_EQ(port.write(flood, Deadline::after(200ms), written), std::errc::timed_out);
    EXPECT_GT(written, 0u);
    EXPECT_LT(written, flood.size());
    EXPECT_EQ(pty.read(written, 500).size(), written) << "what went out is what the far end gets";
}

TEST_F(PortOnPseudoTerminal, AHungUpLineIsAnIoError) {
    pty.closeMaster();
    bool ready = true;
    EXPECT_EQ(port.waitReadable(Deadline::after(2s), ready), std::errc::io_error);
    EXPECT_FALSE(ready);
}

TEST_F(PortOnPseudoTerminal, APortInUseIsRefusedWhoeverHoldsIt) {
    port::SerialPort second;
    EXPECT_EQ(second.open(pty.slavePath), std::errc::device_or_resource_busy);
    EXPECT_FALSE(second.isOpen());
    port.close();
    EXPECT_FALSE(port.isOpen());

    // Another serial program's lock, without the tty's exclusive mode.
    const int other = ::open(pty.slavePath.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(other, 0);
    ASSERT_EQ(::flock(other, LOCK_EX | LOCK_NB), 0);
    EXPECT_EQ(second.open(pty.slavePath), std::errc::device_or_resource_busy);
    ::close(other);
    EXPECT_FALSE(second.open(pty.slavePath)) << "free again once let go";
}

// A temporary directory removed with the object.
class TempDir {
public:
    TempDir() {
        std::string pattern = (fs::temp_directory_path() / "tolvane-port-XXXXXX").string();
        path = mkdtemp(pattern.data());
    }
    ~TempDir() { fs::remove_all(path); }
    fs::path path;
};

TEST(PortOpen, TheConsoleIsRefusedAndNamesThatLeadNowhereGiveTheSystemReason) {
    PseudoTerminal pty;
    ASSERT_TRUE(pty.ok());
    TempDir dir;
    const fs::path consoles = dir.path / "consoles";
    ASSERT_TRUE(pty.writeConsolesNamingSlave(consoles.string()));
    port::SerialPort onConsole(consoles.string());
    EXPECT_EQ(onConsole.open(pty.slavePath), std::errc::device_or_resource_busy);
    EXPECT_TRUE(port::isSystemConsole(pty.slavePath, consoles.string()));
    EXPECT_FALSE(onConsole.isOpen());
    // The console and terminal aliases are refused whatever the list says.
    for (const char* alias : {"/dev/tty", "/dev/console"}) {
        if (fs::exists(alias)) {
            EXPECT_TRUE(port::isSystemConsole(alias, (dir.path / "missing").string())) << alias;
        }
    }

    std::ofstream(dir.path / "plain-file") << "x";
    const struct {
        std::string name;
        std::errc error;
    } cases[] = {
        {(dir.path / "missing").string(), std::errc::no_such_file_or_directory},
        {(dir.path / "plain-file").string(), std::errc::inappropriate_io_control_operation},
        {"COM", std::errc::no_such_file_or_directory}, // no COM name, no path
    };
    for (const auto& c : cases) {
        port::SerialPort port((dir.path / "missing").string());
        EXPECT_EQ(port.open(c.name), c.error) << c.name;
        EXPECT_FALSE(port.isOpen());
        EXPECT_EQ(port.write(kStateRequest, Deadline::after(10ms)), std::errc::bad_file_descriptor);
    }

    // A COM name goes through the COM rule.
    setenv("TOLVANE_COM12", pty.slavePath.c_str(), 1);
    port::SerialPort byName((dir.path / "missing").string());
    EXPECT_FALSE(byName.open("COM12"));
    unsetenv("TOLVANE_COM12");
}

} // namespace
