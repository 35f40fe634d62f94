// The serial line of the programs without a window (tolvanectl, the MQTT bridge): a
// small port that owns its descriptor.
//
// Opening claims the device as the window's serial calls do (tty.h: the exclusive lock,
// the console refused) and sets it up raw, 8 data bits, no parity, one stop bit, no
// handshaking, DTR and RTS off, at 9600 baud until setRate says otherwise. The port is
// non-blocking: waits are bounded by a common::Deadline, and the descriptor is there for
// a poll loop of the caller's own.
//
// One error vocabulary: every call returns a std::error_code of the system category
// (errno), empty on success. The ones a caller tells apart:
//   EBUSY      another program holds the port, or it carries the system console
//              (isSystemConsole tells which)
//   ENOTTY     the file is no terminal
//   ENOENT     no such device, or a COM name that names none
//   EINVAL     a rate outside the board's table (relay::kBaudRates)
//   ETIMEDOUT  the deadline passed
//   EIO        the line hung up (adapter unplugged, far end of a pseudo-terminal closed)
//   EBADF      the port is not open
#pragma once

#include "deadline.h"

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <system_error>
#include <vector>

namespace port {

class SerialPort {
public:
    // `consolesFile` is there for tests; the programs use /proc/consoles.
    explicit SerialPort(std::string consolesFile = "/proc/consoles");
    SerialPort(const SerialPort&) = delete;
    SerialPort& operator=(const SerialPort&) = delete;
    ~SerialPort();

    // Opens `name`, a path or "COMn" (resolved by the COM rule, port_names.h), claims it
    // and sets the line up; what the device held in its queues is dropped. A port
    // already open is closed first.
    std::error_code open(const std::string& name);
    // Lets the device go; queued output is dropped. Nothing happens when none is open.
    void close();
    bool isOpen() const { return fd_ >= 0; }

    // The line rate, one of relay::kBaudRates; EINVAL for any other.
    std::error_code setRate(int baud);
    // The rate the device runs at now, 0 when it cannot be read.
    int rate() const;

    // Writes all of `bytes`: in one write() call when the device takes them (a request
    // always fits its queue); when it takes only part (flow control holding the line, a
    // full queue) the rest follows as room comes, until `deadline`. `written` tells how
    // many went out, also on an error (ETIMEDOUT, EIO).
    std::error_code write(std::span<const std::uint8_t> bytes, common::Deadline deadline,
                          std::size_t& written);
    std::error_code write(std::span<const std::uint8_t> bytes, common::Deadline deadline);

    // Waits until bytes wait to be read or `deadline` passes: `ready` says which. A wait
    // cut short by a signal returns early with ready false and no error; a line that
    // hung up is EIO.
    std::error_code waitReadable(common::Deadline deadline, bool& ready);
    // Appends what waits to `out`, at most `limit` bytes; never waits. Nothing waiting is
    // no error (out unchanged); a line that hung up is EIO.
    std::error_code read(std::vector<std::uint8_t>& out, std::size_t limit = 512);
    // Drops what waits to be read.
    std::error_code discardInput();

    // Becomes readable when bytes arrive; -1 while closed.
    int descriptor() const { return fd_; }

private:
    std::string consolesFile_;
    int fd_ = -1;
};

} // namespace port
