#include "posix_serial_calls.h"

#include "com_names.h"

// termios2 (any line speed, such as 14400 and 56000) comes from the kernel's
// headers, which cannot be mixed with <termios.h>; everything here goes
// through ioctl instead.
#include <asm/termbits.h>
#include <fcntl.h>
#include <linux/serial.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <fstream>
#include <iterator>
#include <sstream>

namespace serial {
namespace {

struct SpeedCode {
    std::uint32_t baud;
    unsigned code;
};

constexpr SpeedCode standardSpeeds[] = {
    {50, B50},       {75, B75},         {110, B110},       {134, B134},       {150, B150},
    {200, B200},     {300, B300},       {600, B600},       {1200, B1200},     {1800, B1800},
    {2400, B2400},   {4800, B4800},     {9600, B9600},     {19200, B19200},   {38400, B38400},
    {57600, B57600}, {115200, B115200}, {230400, B230400}, {460800, B460800}, {921600, B921600},
};

} // namespace

unsigned termiosSpeedCode(std::uint32_t baud) {
    for (const auto& s : standardSpeeds)
        if (s.baud == baud)
            return s.code;
    return 0;
}

std::uint32_t baudOfTermiosSpeedCode(unsigned code) {
    for (const auto& s : standardSpeeds)
        if (s.code == code)
            return s.baud;
    return 0;
}

namespace {

int descriptor(Handle handle) {
    return static_cast<int>(handle);
}

std::uint32_t speedOf(const termios2& t) {
    const unsigned code = t.c_cflag & CBAUD;
    if (code == BOTHER)
        return t.c_ospeed;
    for (const auto& s : standardSpeeds)
        if (s.code == code)
            return s.baud;
    return t.c_ospeed;
}

void setSpeed(termios2& t, std::uint32_t baud) {
    unsigned code = BOTHER;
    for (const auto& s : standardSpeeds)
        if (s.baud == baud)
            code = s.code;
    t.c_cflag &= ~(CBAUD | (CBAUD << IBSHIFT)); // input speed follows the output speed
    t.c_cflag |= code;
    t.c_ispeed = baud;
    t.c_ospeed = baud;
}

void makeRaw(termios2& t) {
    t.c_iflag &= ~(BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL | IXANY | IUCLC | IMAXBEL |
                   IGNPAR);
    // A break on the line is no data: without IGNBRK it would be read as a 0x00
    // byte. The driver still counts it, so the clear-error call reports it.
    t.c_iflag |= IGNBRK;
    t.c_oflag &= ~OPOST;
    t.c_lflag &= ~(ECHO | ECHOE | ECHOK | ECHONL | ICANON | ISIG | IEXTEN);
    t.c_cflag |= CREAD | CLOCAL; // CLOCAL: a carrier drop must not hang the line up
    t.c_cc[VMIN] = 0;
    t.c_cc[VTIME] = 0;
}

// Error counters in the order of PortState::counters, with their CE_ flags.
constexpr std::uint32_t counterFlags[5] = {CE_FRAME, CE_OVERRUN, CE_RXPARITY, CE_BREAK, CE_RXOVER};

bool readCounters(int fd, int (&counters)[5]) {
    serial_icounter_struct icount{};
    if (::ioctl(fd, TIOCGICOUNT, &icount) != 0)
        return false; // pseudo-terminals and some drivers keep no counters
    counters[0] = icount.frame;
    counters[1] = icount.overrun;
    counters[2] = icount.parity;
    counters[3] = icount.brk;
    counters[4] = icount.buf_overrun;
    return true;
}

} // namespace

PosixSerialCalls::~PosixSerialCalls() {
    while (!ports_.empty())
        close(ports_.begin()->first);
}

bool PosixSerialCalls::fail(int error) {
    lastError_ = error;
    return false;
}

PosixSerialCalls::PortState* PosixSerialCalls::portState(Handle handle) {
    const auto it = ports_.find(handle);
    if (it == ports_.end()) {
        lastError_ = EBADF;
        return nullptr;
    }
    return &it->second;
}

bool isSystemConsole(const std::string& path, const std::string& consolesFile) {
    struct stat device {};
    if (::stat(path.c_str(), &device) != 0 || !S_ISCHR(device.st_mode))
        return false;
    // /dev/tty and /dev/console name other terminals, never a port of their own.
    if (device.st_rdev == makedev(5, 0) || device.st_rdev == makedev(5, 1))
        return true;
    // Lines such as "ttyS0   -W- (EC p a)    4:64": the device number comes last.
    std::ifstream consoles(consolesFile);
    std::string line;
    while (std::getline(consoles, line)) {
        const std::size_t colon = line.rfind(':');
        const std::size_t start = line.find_last_of(" \t", colon);
        if (colon == std::string::npos || start == std::string::npos)
            continue;
        unsigned major = 0;
        unsigned minor = 0;
        std::istringstream numbers(line.substr(start + 1));
        char separator = 0;
        if (numbers >> major >> separator >> minor && device.st_rdev == makedev(major, minor))
            return true;
    }
    return false;
}

Handle PosixSerialCalls::open(const std::string& name) {
    // A path ("/dev/ttyUSB0", "./pty") is used as it is; a port name goes through the COM rule.
    const std::string path =
        name.find('/') != std::string::npos ? name : resolveComName(name);
    if (path.empty()) {
        fail(ENOENT);
        return InvalidHandle;
    }
    if (isSystemConsole(path, consolesFile_)) {
        fail(EBUSY);
        return InvalidHandle;
    }
    const int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        fail(errno);
        return InvalidHandle;
    }
    auto give_up = [&](int error) {
        ::close(fd);
        fail(error);
        return InvalidHandle;
    };
    termios2 t{};
    if (::ioctl(fd, TCGETS2, &t) != 0)
        return give_up(errno == EINVAL ? ENOTTY : errno); // not a terminal
    // Other serial programs take this lock too; a port in use is refused.
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0)
        return give_up(errno == EWOULDBLOCK ? EBUSY : errno);
    if (::ioctl(fd, TIOCEXCL) != 0)
        return give_up(errno);

    PortState state;
    state.untranslated.XonLim = 2048;
    state.untranslated.XoffLim = 512;
    state.haveCounters = readCounters(fd, state.counters);
    ports_[fd] = state;
    lastError_ = 0;
    return fd;
}

bool PosixSerialCalls::setupQueues(Handle handle, std::uint32_t, std::uint32_t) {
    // Linux sizes a tty's queues itself (4 KiB for the line discipline's
    // receive buffer); there is nothing to ask for, so the call is accepted.
    return portState(handle) != nullptr;
}

bool PosixSerialCalls::purge(Handle handle, std::uint32_t flags) {
    if (!portState(handle))
        return false;
    const bool input = flags & (PURGE_RXABORT | PURGE_RXCLEAR);
    const bool output = flags & (PURGE_TXABORT | PURGE_TXCLEAR);
    if (!input && !output)
        return true;
    const int queue = input && output ? TCIOFLUSH : input ? TCIFLUSH : TCOFLUSH;
    if (::ioctl(descriptor(handle), TCFLSH, queue) != 0)
        return fail(errno);
    return true;
}

bool PosixSerialCalls::getState(Handle handle, DeviceControlBlock& state) {
    PortState* port = portState(handle);
    if (!port)
        return false;
    const int fd = descriptor(handle);
    termios2 t{};
    if (::ioctl(fd, TCGETS2, &t) != 0)
        return fail(errno);
    int lines = 0;
    const bool haveLines = ::ioctl(fd, TIOCMGET, &lines) == 0;

    DeviceControlBlock dcb = port->untranslated; // fields termios has no place for
    dcb.DCBlength = sizeof(DeviceControlBlock);
    dcb.BaudRate = speedOf(t);

    constexpr std::uint32_t untranslatedFlags = dcb::fOutxDsrFlow | dcb::fDsrSensitivity |
                                                dcb::fTXContinueOnXoff | dcb::fErrorChar |
                                                dcb::fNull | dcb::fAbortOnError;
    std::uint32_t flags = dcb::fBinary | (port->untranslated.Flags & untranslatedFlags);
    if (t.c_iflag & INPCK)
        flags |= dcb::fParity;
    if (t.c_cflag & CRTSCTS)
        flags |= dcb::fOutxCtsFlow;
    if (t.c_iflag & IXON)
        flags |= dcb::fOutX;
    if (t.c_iflag & IXOFF)
        flags |= dcb::fInX;
    const std::uint32_t dtr = haveLines && (lines & TIOCM_DTR) ? DTR_CONTROL_ENABLE
                              : dcb::dtrControl(port->untranslated.Flags) == DTR_CONTROL_HANDSHAKE
                                  ? DTR_CONTROL_HANDSHAKE
                                  : DTR_CONTROL_DISABLE;
    const std::uint32_t rts = (t.c_cflag & CRTSCTS)              ? RTS_CONTROL_HANDSHAKE
                              : haveLines && (lines & TIOCM_RTS) ? RTS_CONTROL_ENABLE
                                                                 : RTS_CONTROL_DISABLE;
    flags |= dtr << dcb::fDtrControlShift | rts << dcb::fRtsControlShift;
    dcb.Flags = flags;

    switch (t.c_cflag & CSIZE) {
    case CS5:
        dcb.ByteSize = 5;
        break;
    case CS6:
        dcb.ByteSize = 6;
        break;
    case CS7:
        dcb.ByteSize = 7;
        break;
    default:
        dcb.ByteSize = 8;
        break;
    }
    if (!(t.c_cflag & PARENB))
        dcb.Parity = NOPARITY;
    else if (t.c_cflag & CMSPAR)
        dcb.Parity = (t.c_cflag & PARODD) ? MARKPARITY : SPACEPARITY;
    else
        dcb.Parity = (t.c_cflag & PARODD) ? ODDPARITY : EVENPARITY;
    if (!(t.c_cflag & CSTOPB))
        dcb.StopBits = ONESTOPBIT;
    else
        dcb.StopBits = dcb.ByteSize == 5 ? ONE5STOPBITS : TWOSTOPBITS; // a UART's reading of CSTOPB
    dcb.XonChar = static_cast<char>(t.c_cc[VSTART]);
    dcb.XoffChar = static_cast<char>(t.c_cc[VSTOP]);
    state = dcb;
    return true;
}

bool PosixSerialCalls::setState(Handle handle, const DeviceControlBlock& state) {
    PortState* port = portState(handle);
    if (!port)
        return false;
    if (state.BaudRate == 0 || state.ByteSize < 5 || state.ByteSize > 8 ||
        state.Parity > SPACEPARITY || state.StopBits > TWOSTOPBITS)
        return fail(EINVAL);
    const int fd = descriptor(handle);
    termios2 t{};
    if (::ioctl(fd, TCGETS2, &t) != 0)
        return fail(errno);

    makeRaw(t);
    setSpeed(t, state.BaudRate);
    static constexpr unsigned sizes[] = {CS5, CS6, CS7, CS8};
    t.c_cflag = (t.c_cflag & ~CSIZE) | sizes[state.ByteSize - 5];
    t.c_cflag &= ~(PARENB | PARODD | CMSPAR);
    switch (state.Parity) {
    case ODDPARITY:
        t.c_cflag |= PARENB | PARODD;
        break;
    case EVENPARITY:
        t.c_cflag |= PARENB;
        break;
    case MARKPARITY:
        t.c_cflag |= PARENB | CMSPAR | PARODD;
        break;
    case SPACEPARITY:
        t.c_cflag |= PARENB | CMSPAR;
        break;
    default:
        break;
    }
    // One and a half stop bits is what a UART makes of CSTOPB with 5 data bits.
    if (state.StopBits == ONESTOPBIT)
        t.c_cflag &= ~CSTOPB;
    else
        t.c_cflag |= CSTOPB;
    if (state.Flags & dcb::fParity)
        t.c_iflag |= INPCK;
    else
        t.c_iflag &= ~INPCK;

    const std::uint32_t rts = dcb::rtsControl(state.Flags);
    if ((state.Flags & dcb::fOutxCtsFlow) || rts == RTS_CONTROL_HANDSHAKE)
        t.c_cflag |= CRTSCTS;
    else
        t.c_cflag &= ~CRTSCTS;
    t.c_iflag = (state.Flags & dcb::fOutX) ? (t.c_iflag | IXON) : (t.c_iflag & ~IXON);
    t.c_iflag = (state.Flags & dcb::fInX) ? (t.c_iflag | IXOFF) : (t.c_iflag & ~IXOFF);
    t.c_cc[VSTART] = static_cast<unsigned char>(state.XonChar);
    t.c_cc[VSTOP] = static_cast<unsigned char>(state.XoffChar);

    if (::ioctl(fd, TCSETS2, &t) != 0)
        return fail(errno);
    port->untranslated = state;

    // The control modes drive DTR and RTS as the block says. Drivers without
    // modem lines (pseudo-terminals) refuse; the line settings still hold.
    int dtrBit = TIOCM_DTR;
    const std::uint32_t dtr = dcb::dtrControl(state.Flags);
    if (dtr == DTR_CONTROL_DISABLE)
        ::ioctl(fd, TIOCMBIC, &dtrBit);
    else if (dtr == DTR_CONTROL_ENABLE)
        ::ioctl(fd, TIOCMBIS, &dtrBit);
    int rtsBit = TIOCM_RTS;
    if (rts == RTS_CONTROL_DISABLE)
        ::ioctl(fd, TIOCMBIC, &rtsBit);
    else if (rts == RTS_CONTROL_ENABLE || rts == RTS_CONTROL_HANDSHAKE)
        ::ioctl(fd, TIOCMBIS, &rtsBit);
    return true;
}

bool PosixSerialCalls::escape(Handle handle, std::uint32_t function) {
    if (!portState(handle))
        return false;
    const int fd = descriptor(handle);
    int bits = 0;
    int result = 0;
    switch (function) {
    case SETDTR:
    case CLRDTR:
        bits = TIOCM_DTR;
        result = ::ioctl(fd, function == SETDTR ? TIOCMBIS : TIOCMBIC, &bits);
        break;
    case SETRTS:
    case CLRRTS:
        bits = TIOCM_RTS;
        result = ::ioctl(fd, function == SETRTS ? TIOCMBIS : TIOCMBIC, &bits);
        break;
    case SETBREAK:
        result = ::ioctl(fd, TIOCSBRK);
        break;
    case CLRBREAK:
        result = ::ioctl(fd, TIOCCBRK);
        break;
    case SETXOFF: // act as if XOFF had been received: hold our output
        result = ::ioctl(fd, TCXONC, TCOOFF);
        break;
    case SETXON:
        result = ::ioctl(fd, TCXONC, TCOON);
        break;
    default:
        return fail(EINVAL);
    }
    if (result != 0)
        return fail(errno);
    return true;
}

bool PosixSerialCalls::clearError(Handle handle, std::uint32_t& errors,
                                  std::uint32_t& bytesQueued) {
    errors = 0;
    bytesQueued = 0;
    PortState* port = portState(handle);
    if (!port)
        return false;
    const int fd = descriptor(handle);
    // A device that went away (adapter unplugged, far end of a pseudo-terminal
    // closed) is hung up: say so, instead of reporting bytes nobody can read.
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 0) < 0)
        return fail(errno);
    if (p.revents & (POLLHUP | POLLERR | POLLNVAL))
        return fail(p.revents & POLLNVAL ? EBADF : EIO);
    int waiting = 0;
    if (::ioctl(fd, FIONREAD, &waiting) != 0)
        return fail(errno);
    bytesQueued = waiting > 0 ? static_cast<std::uint32_t>(waiting) : 0;

    int now[5];
    if (port->haveCounters && readCounters(fd, now)) {
        for (int i = 0; i < 5; ++i)
            if (now[i] != port->counters[i])
                errors |= counterFlags[i];
        std::copy(std::begin(now), std::end(now), port->counters);
    }
    return true;
}

bool PosixSerialCalls::modemStatus(Handle handle, std::uint32_t& status) {
    status = 0;
    if (!portState(handle))
        return false;
    int lines = 0;
    if (::ioctl(descriptor(handle), TIOCMGET, &lines) != 0)
        return fail(errno);
    if (lines & TIOCM_CTS)
        status |= MS_CTS_ON;
    if (lines & TIOCM_DSR)
        status |= MS_DSR_ON;
    if (lines & TIOCM_RNG)
        status |= MS_RING_ON;
    if (lines & TIOCM_CAR)
        status |= MS_RLSD_ON;
    return true;
}

bool PosixSerialCalls::read(Handle handle, std::uint8_t* buffer, std::uint32_t count,
                            std::uint32_t& bytesRead) {
    bytesRead = 0;
    if (!portState(handle))
        return false;
    while (bytesRead < count) {
        const ssize_t got = ::read(descriptor(handle), buffer + bytesRead, count - bytesRead);
        if (got > 0) {
            bytesRead += static_cast<std::uint32_t>(got);
            continue;
        }
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0 && errno != EAGAIN && bytesRead == 0)
            return fail(errno);
        break; // nothing more waits (or the line hung up after some bytes)
    }
    return true;
}

bool PosixSerialCalls::writeByte(Handle handle, std::uint8_t byte, Deadline deadline) {
    if (!portState(handle))
        return false;
    const int fd = descriptor(handle);
    for (;;) {
        const ssize_t written = ::write(fd, &byte, 1);
        if (written == 1)
            return true;
        if (written < 0 && errno == EINTR)
            continue;
        if (written < 0 && errno != EAGAIN)
            return fail(errno);
        // The output queue is full (flow control holds the line): wait for room,
        // up to the deadline (rounded up, so the wait never ends just short of it).
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0)
            return fail(ETIMEDOUT);
        pollfd p{fd, POLLOUT, 0};
        if (::poll(&p, 1, static_cast<int>(left.count())) < 0 && errno != EINTR)
            return fail(errno);
        if (p.revents & (POLLHUP | POLLERR | POLLNVAL))
            return fail(EIO);
    }
}

bool PosixSerialCalls::close(Handle handle) {
    if (!portState(handle))
        return false;
    const int fd = descriptor(handle);
    ports_.erase(handle);
    // Linux lets a close wait up to 30 s for queued output to drain; under a line
    // that flow control holds it would wait all that time. What is still queued
    // is dropped instead.
    ::ioctl(fd, TCFLSH, TCOFLUSH);
    ::ioctl(fd, TIOCNXCL); // the exclusive mode would outlive us on a pseudo-terminal
    if (::close(fd) != 0 && errno != EINTR)
        return fail(errno); // the descriptor is released all the same
    return true;
}

} // namespace serial
