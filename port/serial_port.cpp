/*
 * Drives one serial line through a file descriptor and reports system failures as std::error_code
 * values. open() claims the device and sets it to raw mode with eight data bits, no parity and one
 * stop bit; if a step fails, no port is left open. Waiting is done in poll() under the caller's
 * deadline: waitReadable() tells that bytes are there, and read() then takes them.
 */
#include "serial_port.h"

#include "frame.h"
#include "line_settings.h" // termios2: everything here goes through ioctl
#include "port_names.h"
#include "tty.h"

#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

namespace port {
namespace {

// Error number 0 gives a value that tests as "no error", so setRate() can wrap its result without
// a branch.
std::error_code systemError(int error) {
    return {error, std::system_category()};
}

std::error_code lastSystemError() {
    return systemError(errno);
}

} // namespace

SerialPort::SerialPort(std::string consolesFile) : consolesFile_(std::move(consolesFile)) {}

SerialPort::~SerialPort() {
    close();
}

std::error_code SerialPort::open(const std::string& name) {
    // The earlier port is given up even if the new one then fails to open.
    close();
    // A path ("/dev/ttyUSB0", "./pty") is used as it is; a port name goes through the COM rule.
    const std::string path = name.find('/') != std::string::npos ? name : resolveComName(name);
    if (path.empty())
        return systemError(ENOENT);
    int error = 0;
    const int fd = openClaimed(path, consolesFile_, error);
    if (fd < 0)
        return systemError(error);
    // From here on close() does the clean-up, also for the failures below.
    fd_ = fd;

    termios2 t{};
    if (::ioctl(fd_, TCGETS2, &t) != 0) {
        // Taken before close(), whose own system calls may overwrite errno.
        const auto failure = lastSystemError();
        close();
        return failure;
    }
    makeRaw(t);
    // makeRaw() leaves framing and flow control as it found them, so they are set here.
    t.c_cflag = (t.c_cflag & ~(CSIZE | PARENB | PARODD | CMSPAR | CSTOPB | CRTSCTS)) | CS8;
    // With IXON left on, data bytes 0x11 and 0x13 would normally be swallowed as start and stop
    // characters.
    t.c_iflag &= ~(INPCK | IXON | IXOFF);
    setSpeed(t, static_cast<std::uint32_t>(relay::kDefaultBaud));
    if (::ioctl(fd_, TCSETS2, &t) != 0) {
        const auto failure = lastSystemError();
        close();
        return failure;
    }
    // No handshaking: DTR and RTS stay off. Drivers without modem lines (pseudo-terminals)
    // refuse, which changes nothing.
    int lines = TIOCM_DTR | TIOCM_RTS;
    ::ioctl(fd_, TIOCMBIC, &lines);
    ::ioctl(fd_, TCFLSH, TCIOFLUSH); // stale bytes of an earlier user
    return {};
}

void SerialPort::close() {
    if (fd_ < 0)
        return;
    // fd_ becomes -1 before the release, so a second close(), such as the destructor's, does
    // nothing.
    releaseAndClose(std::exchange(fd_, -1));
}

std::error_code SerialPort::setRate(int baud) {
    if (!relay::isBoardBaud(baud))
        return systemError(EINVAL);
    if (fd_ < 0)
        return systemError(EBADF);
    return systemError(setLineRate(fd_, static_cast<std::uint32_t>(baud)));
}

int SerialPort::rate() const {
    return fd_ < 0 ? 0 : static_cast<int>(lineRate(fd_));
}

std::error_code SerialPort::write(std::span<const std::uint8_t> bytes, common::Deadline deadline) {
    std::size_t written = 0;
    return write(bytes, deadline, written);
}

// `written` is valid on failure too: a timeout after 40 of 100 bytes were accepted leaves it at
// 40, and the caller can go on from there.
std::error_code SerialPort::write(std::span<const std::uint8_t> bytes, common::Deadline deadline,
                                  std::size_t& written) {
    written = 0;
    if (fd_ < 0)
        return systemError(EBADF);
    while (written < bytes.size()) {
        const ssize_t n = ::write(fd_, bytes.data() + written, bytes.size() - written);
        if (n > 0) {
            written += static_cast<std::size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && errno != EAGAIN)
            return lastSystemError();
        // No room (flow control holds the line, or the queue is full): wait for it. A
        // deadline already past still let the write above through.
        const auto now = common::Deadline::Clock::now();
        if (deadline.passed(now))
            return systemError(ETIMEDOUT);
        pollfd p{fd_, POLLOUT, 0};
        // An interrupted poll leaves revents at 0, so the loop tries to write again and then
        // checks the deadline anew.
        if (::poll(&p, 1, deadline.pollMs(now)) < 0 && errno != EINTR)
            return lastSystemError();
        if (p.revents & (POLLHUP | POLLERR | POLLNVAL))
            return systemError(EIO);
    }
    return {};
}

// A timeout or a signal gives no error and leaves `ready` false, so callers have to look at both
// results.
std::error_code SerialPort::waitReadable(common::Deadline deadline, bool& ready) {
    ready = false;
    if (fd_ < 0)
        return systemError(EBADF);
    pollfd p{fd_, POLLIN, 0};
    const int count = ::poll(&p, 1, deadline.pollMs());
    if (count < 0)
        return errno == EINTR ? std::error_code() : lastSystemError();
    if (count == 0)
        return {};
    if (p.revents & POLLNVAL)
        return systemError(EBADF);
    if (p.revents & (POLLHUP | POLLERR))
        return systemError(EIO); // adapter unplugged, far end of a pseudo-terminal closed
    ready = true;
    return {};
}

std::error_code SerialPort::read(std::vector<std::uint8_t>& out, std::size_t limit) {
    if (fd_ < 0)
        return systemError(EBADF);
    const std::size_t start = out.size();
    // Appends to `out`: with 10 bytes held and a limit of 64 it grows to 74, and after a read of 5
    // it shrinks to 15. When nothing waits it returns to 10 without an error.
    out.resize(start + limit);
    for (;;) {
        const ssize_t n = ::read(fd_, out.data() + start, limit);
        if (n >= 0 || errno != EINTR) {
            // Saved before resize(), which could change errno.
            const int error = n < 0 ? errno : 0;
            out.resize(start + (n > 0 ? static_cast<std::size_t>(n) : 0));
            if (n < 0 && error != EAGAIN)
                return systemError(error);
            return {};
        }
    }
}

std::error_code SerialPort::discardInput() {
    if (fd_ < 0)
        return systemError(EBADF);
    // Drops received bytes only; output still queued is kept.
    if (::ioctl(fd_, TCFLSH, TCIFLUSH) != 0)
        return lastSystemError();
    return {};
}

} // namespace port
