// The operating system's serial functions as TComm uses them, behind one small
// interface so that the component can run on a real device or on a recording
// fake. The shapes and constant values follow the Win32 communications API
// (device control block, purge, escape, modem-status, event and error bits),
// so a flag word can be compared with the documented values exactly.
//
// No call throws. Each returns false on failure; lastError() then tells the
// system error number (errno) of that failure.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

namespace serial {

// An open device; InvalidHandle while none is held.
using Handle = std::intptr_t;
inline constexpr Handle InvalidHandle = -1;

// The moment by which a write has to be done.
using Deadline = std::chrono::steady_clock::time_point;

// Purge flags.
inline constexpr std::uint32_t PURGE_TXABORT = 0x0001;
inline constexpr std::uint32_t PURGE_RXABORT = 0x0002;
inline constexpr std::uint32_t PURGE_TXCLEAR = 0x0004;
inline constexpr std::uint32_t PURGE_RXCLEAR = 0x0008;

// Escape functions.
inline constexpr std::uint32_t SETXOFF = 1;
inline constexpr std::uint32_t SETXON = 2;
inline constexpr std::uint32_t SETRTS = 3;
inline constexpr std::uint32_t CLRRTS = 4;
inline constexpr std::uint32_t SETDTR = 5;
inline constexpr std::uint32_t CLRDTR = 6;
inline constexpr std::uint32_t SETBREAK = 8;
inline constexpr std::uint32_t CLRBREAK = 9;

// Modem-line change events.
inline constexpr std::uint32_t EV_CTS = 0x0008;
inline constexpr std::uint32_t EV_DSR = 0x0010;
inline constexpr std::uint32_t EV_RLSD = 0x0020;
inline constexpr std::uint32_t EV_RING = 0x0100;

// Modem status bits.
inline constexpr std::uint32_t MS_CTS_ON = 0x0010;
inline constexpr std::uint32_t MS_DSR_ON = 0x0020;
inline constexpr std::uint32_t MS_RING_ON = 0x0040;
inline constexpr std::uint32_t MS_RLSD_ON = 0x0080;

// Error flags of the clear-error call.
inline constexpr std::uint32_t CE_RXOVER = 0x0001;   // receive queue overflow
inline constexpr std::uint32_t CE_OVERRUN = 0x0002;  // hardware overrun
inline constexpr std::uint32_t CE_RXPARITY = 0x0004; // parity error
inline constexpr std::uint32_t CE_FRAME = 0x0008;    // framing error
inline constexpr std::uint32_t CE_BREAK = 0x0010;    // break received

// Parity, stop-bit and control-mode values of the device control block.
inline constexpr std::uint8_t NOPARITY = 0;
inline constexpr std::uint8_t ODDPARITY = 1;
inline constexpr std::uint8_t EVENPARITY = 2;
inline constexpr std::uint8_t MARKPARITY = 3;
inline constexpr std::uint8_t SPACEPARITY = 4;
inline constexpr std::uint8_t ONESTOPBIT = 0;
inline constexpr std::uint8_t ONE5STOPBITS = 1;
inline constexpr std::uint8_t TWOSTOPBITS = 2;
inline constexpr std::uint32_t DTR_CONTROL_DISABLE = 0;
inline constexpr std::uint32_t DTR_CONTROL_ENABLE = 1;
inline constexpr std::uint32_t DTR_CONTROL_HANDSHAKE = 2;
inline constexpr std::uint32_t RTS_CONTROL_DISABLE = 0;
inline constexpr std::uint32_t RTS_CONTROL_ENABLE = 1;
inline constexpr std::uint32_t RTS_CONTROL_HANDSHAKE = 2;
inline constexpr std::uint32_t RTS_CONTROL_TOGGLE = 3;

// Bits of the device control block's flag word.
namespace dcb {
inline constexpr std::uint32_t fBinary = 0x0001;
inline constexpr std::uint32_t fParity = 0x0002; // parity checking on input
inline constexpr std::uint32_t fOutxCtsFlow = 0x0004;
inline constexpr std::uint32_t fOutxDsrFlow = 0x0008;
inline constexpr int fDtrControlShift = 4; // two bits: DTR_CONTROL_*
inline constexpr std::uint32_t fDtrControlMask = 0x0030;
inline constexpr std::uint32_t fDsrSensitivity = 0x0040;
inline constexpr std::uint32_t fTXContinueOnXoff = 0x0080;
inline constexpr std::uint32_t fOutX = 0x0100;
inline constexpr std::uint32_t fInX = 0x0200;
inline constexpr std::uint32_t fErrorChar = 0x0400;
inline constexpr std::uint32_t fNull = 0x0800;
inline constexpr int fRtsControlShift = 12; // two bits: RTS_CONTROL_*
inline constexpr std::uint32_t fRtsControlMask = 0x3000;
inline constexpr std::uint32_t fAbortOnError = 0x4000;

constexpr std::uint32_t dtrControl(std::uint32_t flags) {
    return (flags & fDtrControlMask) >> fDtrControlShift;
}
constexpr std::uint32_t rtsControl(std::uint32_t flags) {
    return (flags & fRtsControlMask) >> fRtsControlShift;
}
} // namespace dcb

// The device control block: line speed, flag word and framing.
struct DeviceControlBlock {
    std::uint32_t DCBlength = sizeof(DeviceControlBlock);
    std::uint32_t BaudRate = 0;
    std::uint32_t Flags = 0; // dcb:: bits
    std::uint16_t wReserved = 0;
    std::uint16_t XonLim = 0;
    std::uint16_t XoffLim = 0;
    std::uint8_t ByteSize = 8;
    std::uint8_t Parity = NOPARITY;
    std::uint8_t StopBits = ONESTOPBIT;
    char XonChar = 0x11;
    char XoffChar = 0x13;
    char ErrorChar = 0;
    char EofChar = 0;
    char EvtChar = 0;
    std::uint16_t wReserved1 = 0;

    bool operator==(const DeviceControlBlock&) const = default;
};

class SerialCalls {
public:
    virtual ~SerialCalls() = default;

    // Opens the named device ("COM3") for reading and writing, exclusively.
    // InvalidHandle on failure.
    virtual Handle open(const std::string& name) = 0;
    // Asks for driver queues of the given sizes in bytes.
    virtual bool setupQueues(Handle handle, std::uint32_t inQueue, std::uint32_t outQueue) = 0;
    // Discards queued bytes and aborts pending transfers (PURGE_* flags).
    virtual bool purge(Handle handle, std::uint32_t flags) = 0;
    virtual bool getState(Handle handle, DeviceControlBlock& state) = 0;
    virtual bool setState(Handle handle, const DeviceControlBlock& state) = 0;
    // SETDTR, CLRDTR, SETRTS, CLRRTS, SETBREAK, CLRBREAK, SETXOFF, SETXON.
    virtual bool escape(Handle handle, std::uint32_t function) = 0;
    // The error flags (CE_*) since the previous call, which this call clears,
    // and the number of bytes waiting in the receive queue.
    virtual bool clearError(Handle handle, std::uint32_t& errors, std::uint32_t& bytesQueued) = 0;
    // The modem input lines (MS_*_ON).
    virtual bool modemStatus(Handle handle, std::uint32_t& status) = 0;
    // Reads up to `count` bytes; `bytesRead` tells how many arrived.
    virtual bool read(Handle handle, std::uint8_t* buffer, std::uint32_t count,
                      std::uint32_t& bytesRead) = 0;
    // Writes one byte synchronously. While the output queue has no room (flow
    // control holding the line) it waits until `deadline` at most, then fails
    // with ETIMEDOUT; a deadline already past still lets the byte through when
    // there is room. The writes of one call share one deadline.
    virtual bool writeByte(Handle handle, std::uint8_t byte, Deadline deadline) = 0;
    // Closes the device. Output still queued is discarded, so that closing never
    // waits for a line that flow control holds.
    virtual bool close(Handle handle) = 0;

    // The system error number of the most recent failed call (0 if none failed).
    virtual int lastError() const = 0;
};

} // namespace serial
