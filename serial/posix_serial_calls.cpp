/*
 * Runs serial ports on Linux through ioctl, read, write and poll, translating between the
 * Win32-style control block and termios2. open() claims a device and files its state in ports_
 * under the file descriptor, which doubles as the handle. The operations on a handle look it up
 * there first, so one that was never opened or is already closed fails with EBADF. setState()
 * stores the block it applied and getState() merges the parts termios cannot hold back in. open()
 * also takes the error counters that clearError() compares against. Nothing here locks ports_ or
 * lastError_, so callers must not overlap their calls.
 */
#include "posix_serial_calls.h"

#include "com_names.h"
#include "deadline.h"
#include "line_settings.h" // termios2: everything here goes through ioctl
#include "tty.h"

#include <linux/serial.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <iterator>

namespace serial {

namespace {

// The handles in ports_ are descriptors returned by open(), so narrowing one that portState() has
// accepted loses nothing.
int descriptor(Handle handle) {
    return static_cast<int>(handle);
}

// Error counters in the order of PortState::counters, with their CE_ flags.
constexpr std::uint32_t counterFlags[5] = {CE_FRAME, CE_OVERRUN, CE_RXPARITY, CE_BREAK, CE_RXOVER};

// Fills the array in the same order as counterFlags; clearError() pairs the two by index, so a
// change of order has to be made in both. On failure the array is left untouched.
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

// Ends even when a close fails, because close() erases the map entry before it releases the
// descriptor.
PosixSerialCalls::~PosixSerialCalls() {
    while (!ports_.empty())
        close(ports_.begin()->first);
}

// Returns false so that a caller can record the error and leave in one statement. Passing errno as
// the argument reads it before another system call can change it.
bool PosixSerialCalls::fail(int error) {
    lastError_ = error;
    return false;
}

// The pointer stays valid until close() erases the entry, since std::map does not move its
// elements. On an unknown handle lastError_ is already set, so callers just return false.
PosixSerialCalls::PortState* PosixSerialCalls::portState(Handle handle) {
    const auto it = ports_.find(handle);
    if (it == ports_.end()) {
        lastError_ = EBADF;
        return nullptr;
    }
    return &it->second;
}

Handle PosixSerialCalls::open(const std::string& name) {
    // A path ("/dev/ttyUSB0", "./pty") is used as it is; a port name goes through the COM rule.
    const std::string path =
        name.find('/') != std::string::npos ? name : resolveComName(name);
    // An empty path means that the name resolved to no device, which is reported as a missing
    // file.
    if (path.empty()) {
        fail(ENOENT);
        return InvalidHandle;
    }
    int error = 0;
    const int fd = port::openClaimed(path, consolesFile_, error);
    if (fd < 0) {
        fail(error);
        return InvalidHandle;
    }

    // Until the first setState(), getState() reports these two limits, as termios has no field for
    // them. Counting starts from the values read here, so errors the driver counted before the
    // open are not reported by the first clearError().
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
    // The kernel has one flush per direction, so abort and clear mean the same here. PURGE_RXCLEAR
    // alone gives TCIFLUSH, and adding either TX flag gives TCIOFLUSH.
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
    // A driver without modem lines is no failure here: DTR and RTS are then derived from the
    // stored block and from CRTSCTS.
    const bool haveLines = ::ioctl(fd, TIOCMGET, &lines) == 0;

    DeviceControlBlock dcb = port->untranslated; // fields termios has no place for
    dcb.DCBlength = sizeof(DeviceControlBlock);
    dcb.BaudRate = port::speedOf(t);

    // These flags have no effect on the line settings; they are handed back as setState() last
    // received them, so that a caller can read the block, change it and write it again without
    // losing them.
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
    // The actual line level wins over the stored mode: a raised DTR reads as enabled, and the
    // handshake mode shows only while the line is low or cannot be read.
    const std::uint32_t dtr = haveLines && (lines & TIOCM_DTR) ? DTR_CONTROL_ENABLE
                              : dcb::dtrControl(port->untranslated.Flags) == DTR_CONTROL_HANDSHAKE
                                  ? DTR_CONTROL_HANDSHAKE
                                  : DTR_CONTROL_DISABLE;
    const std::uint32_t rts = (t.c_cflag & CRTSCTS)              ? RTS_CONTROL_HANDSHAKE
                              : haveLines && (lines & TIOCM_RTS) ? RTS_CONTROL_ENABLE
                                                                 : RTS_CONTROL_DISABLE;
    // For example, DTR enabled (1 << 4 = 0x0010) and RTS handshake (2 << 12 = 0x2000) add 0x2010
    // to the flag word.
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
    // With CMSPAR the parity bit is constant, and PARODD then selects mark (1) or space (0)
    // instead of odd or even.
    if (!(t.c_cflag & PARENB))
        dcb.Parity = NOPARITY;
    else if (t.c_cflag & CMSPAR)
        dcb.Parity = (t.c_cflag & PARODD) ? MARKPARITY : SPACEPARITY;
    else
        dcb.Parity = (t.c_cflag & PARODD) ? ODDPARITY : EVENPARITY;
    // CSTOPB is a single bit, so the data size decides how it reads: 1.5 stop bits set with 8 data
    // bits come back as TWOSTOPBITS.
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
    // Checked before the device is touched, so a refused block changes nothing. The ByteSize range
    // also keeps the index into sizes within 0 to 3.
    if (state.BaudRate == 0 || state.ByteSize < 5 || state.ByteSize > 8 ||
        state.Parity > SPACEPARITY || state.StopBits > TWOSTOPBITS)
        return fail(EINVAL);
    const int fd = descriptor(handle);
    termios2 t{};
    if (::ioctl(fd, TCGETS2, &t) != 0)
        return fail(errno);

    // Raw mode goes in first and the block's framing, parity and flow control are laid over it; in
    // the other order makeRaw() could undo them.
    port::makeRaw(t);
    port::setSpeed(t, state.BaudRate);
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
    // CRTSCTS switches both directions at once, so either request turns it on. A block asking only
    // for fOutxCtsFlow therefore reads back with RTS_CONTROL_HANDSHAKE as well.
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
    // Stored only once the kernel has taken the settings, so after a failure getState() still
    // merges in the previous block.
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
    // RTS_CONTROL_TOGGLE matches neither branch and leaves the line as it is.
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
    // TIOCMBIS and TIOCMBIC take a mask and change only the lines named in it, so DTR and RTS can
    // be switched independently. A break lasts from SETBREAK until CLRBREAK.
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
    // The zero timeout makes this a check that does not wait. Hang-up and error conditions are
    // reported even though only POLLIN is asked for.
    if (::poll(&p, 1, 0) < 0)
        return fail(errno);
    if (p.revents & (POLLHUP | POLLERR | POLLNVAL))
        return fail(p.revents & POLLNVAL ? EBADF : EIO);
    int waiting = 0;
    if (::ioctl(fd, FIONREAD, &waiting) != 0)
        return fail(errno);
    bytesQueued = waiting > 0 ? static_cast<std::uint32_t>(waiting) : 0;

    int now[5];
    // Any difference raises the flag once, however many errors occurred: a framing count going
    // from 3 to 5 gives CE_FRAME, and the next call gives nothing unless it moves again. A call
    // that failed earlier has not updated the stored counts, so those errors remain for a later
    // call.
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
    // Drivers without modem lines fail here, leaving status at 0.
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
    // Repeats until the buffer is full or nothing more waits. With count 10 and 6 bytes waiting,
    // the first read brings 6, the second finds EAGAIN, and the call succeeds with bytesRead 6. An
    // idle line is likewise a success, with 0 bytes.
    while (bytesRead < count) {
        const ssize_t got = ::read(descriptor(handle), buffer + bytesRead, count - bytesRead);
        if (got > 0) {
            bytesRead += static_cast<std::uint32_t>(got);
            continue;
        }
        if (got < 0 && errno == EINTR)
            continue;
        // An error is reported only when no byte was taken, because failing later would lose the
        // bytes already in the buffer.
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
        // The write comes before the look at the clock, which is what lets a byte through after
        // its deadline when there is room.
        const ssize_t written = ::write(fd, &byte, 1);
        if (written == 1)
            return true;
        if (written < 0 && errno == EINTR)
            continue;
        if (written < 0 && errno != EAGAIN)
            return fail(errno);
        // The output queue is full (flow control holds the line): wait for room,
        // up to the deadline (rounded up, so the wait never ends just short of it).
        const common::Deadline until(deadline);
        const auto now = std::chrono::steady_clock::now();
        if (until.passed(now))
            return fail(ETIMEDOUT);
        pollfd p{fd, POLLOUT, 0};
        // The wait is worked out anew from the fixed deadline on each turn, so signals cannot
        // stretch it. After an interruption revents is still 0 and the loop tries the write again.
        if (::poll(&p, 1, until.pollMs(now)) < 0 && errno != EINTR)
            return fail(errno);
        if (p.revents & (POLLHUP | POLLERR | POLLNVAL))
            return fail(EIO);
    }
}

bool PosixSerialCalls::close(Handle handle) {
    if (!portState(handle))
        return false;
    const int fd = descriptor(handle);
    // Erased before the release, so the handle is invalid afterwards whatever the result, and a
    // descriptor number the kernel reuses does not meet old state.
    ports_.erase(handle);
    // Output still queued is dropped, so that closing never waits for a held line.
    if (const int error = port::releaseAndClose(fd); error != 0)
        return fail(error); // the descriptor is released all the same
    return true;
}

} // namespace serial
