// The serial calls on Linux: termios and ioctl on a tty device.
#pragma once

#include "serial_calls.h"

#include <map>
#include <string>
#include <utility>

namespace serial {

// Port names ("COM3") are resolved with resolveComName (com_names.h); a name
// holding a '/' is a device path and is opened as it is. A device is
// opened without becoming the controlling terminal, claimed exclusively (an
// advisory lock that other serial programs honour, and the tty's exclusive
// mode), put into raw mode, and kept non-blocking: a read takes what waits and
// never waits for the line, so the user interface cannot hang on it.
//
// A device that carries the system console (listed in /proc/consoles), and the
// console and controlling-terminal aliases, are refused with EBUSY before they
// are opened: the system holds them, and raw mode would wreck the console.
//
// Opening, claiming and closing a device, the console check, the speed table and
// raw mode are those of the serial port of the programs without a window (port/tty.h,
// port/line_settings.h): one implementation for both.
class PosixSerialCalls final : public SerialCalls {
public:
    // `consolesFile` is there for tests; the program uses /proc/consoles.
    explicit PosixSerialCalls(std::string consolesFile = "/proc/consoles")
        : consolesFile_(std::move(consolesFile)) {}
    PosixSerialCalls(const PosixSerialCalls&) = delete;
    PosixSerialCalls& operator=(const PosixSerialCalls&) = delete;
    ~PosixSerialCalls() override;

    Handle open(const std::string& name) override;
    bool setupQueues(Handle handle, std::uint32_t inQueue, std::uint32_t outQueue) override;
    bool purge(Handle handle, std::uint32_t flags) override;
    bool getState(Handle handle, DeviceControlBlock& state) override;
    bool setState(Handle handle, const DeviceControlBlock& state) override;
    bool escape(Handle handle, std::uint32_t function) override;
    bool clearError(Handle handle, std::uint32_t& errors, std::uint32_t& bytesQueued) override;
    bool modemStatus(Handle handle, std::uint32_t& status) override;
    bool read(Handle handle, std::uint8_t* buffer, std::uint32_t count,
              std::uint32_t& bytesRead) override;
    bool writeByte(Handle handle, std::uint8_t byte, Deadline deadline) override;
    bool close(Handle handle) override;
    int lastError() const override { return lastError_; }

private:
    // What the kernel cannot hold for us: the error counters last seen and the
    // block's fields that have no termios counterpart.
    struct PortState {
        bool haveCounters = false;
        int counters[5] = {}; // frame, overrun, parity, break, buffer overrun
        DeviceControlBlock untranslated;
    };

    bool fail(int error);
    PortState* portState(Handle handle);

    std::string consolesFile_;
    std::map<Handle, PortState> ports_;
    int lastError_ = 0;
};

} // namespace serial
