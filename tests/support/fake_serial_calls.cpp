/*
 * Plays a serial device in memory. A device call is logged first, even one that then fails; next
 * its handle is checked against openHandle, then its scripted failure applies if it has one, and
 * only then does it change or report the device's state. Bytes for read() come from receiveQueue,
 * and bytes sent collect in `written`.
 */
#include "fake_serial_calls.h"

#include <algorithm>
#include <cstdio>

namespace testing_support {
namespace {

// `digits` is a minimum width, filled with zeros: hex(15, 2) gives "0x0F". A full 32-bit value
// takes 11 characters with its terminator, so the buffer holds it.
std::string hex(std::uint32_t value, int digits) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%0*X", digits, value);
    return text;
}

constexpr int BadHandle = 9; // EBADF

} // namespace

void FakeSerialCalls::queueReceive(const std::vector<std::uint8_t>& bytes) {
    receiveQueue.insert(receiveQueue.end(), bytes.begin(), bytes.end());
}

// A plain text match from the start of each entry: "escape 5" counts that one function, "escape"
// counts them all, and an empty prefix counts every call.
int FakeSerialCalls::count(const std::string& prefix) const {
    return static_cast<int>(std::count_if(calls.begin(), calls.end(), [&](const std::string& c) {
        return c.compare(0, prefix.size(), prefix) == 0;
    }));
}

void FakeSerialCalls::clearLog() {
    calls.clear();
    statesSet.clear();
    written.clear();
    writeDeadlines.clear();
}

// Returns false so that a failing call can set the error and leave in one statement.
bool FakeSerialCalls::fail() {
    lastError_ = failError;
    return false;
}

// The InvalidHandle test is needed because openHandle has that same value while nothing is open. A
// refused handle reports BadHandle, not the scripted failError.
bool FakeSerialCalls::known(serial::Handle handle) {
    if (handle != serial::InvalidHandle && handle == openHandle)
        return true;
    lastError_ = BadHandle;
    return false;
}

serial::Handle FakeSerialCalls::open(const std::string& name) {
    calls.push_back("open " + name);
    if (failOpen) {
        fail();
        return serial::InvalidHandle;
    }
    // A new number for each open, so a handle kept from before a close is refused by known() even
    // after the device is opened again.
    openHandle = nextHandle_++;
    return openHandle;
}

bool FakeSerialCalls::setupQueues(serial::Handle handle, std::uint32_t inQueue,
                                  std::uint32_t outQueue) {
    calls.push_back("setupQueues " + std::to_string(inQueue) + " " + std::to_string(outQueue));
    if (!known(handle))
        return false;
    return failSetupQueues ? fail() : true;
}

bool FakeSerialCalls::purge(serial::Handle handle, std::uint32_t flags) {
    calls.push_back("purge " + hex(flags, 2));
    if (!known(handle))
        return false;
    // Only the receive bits have an effect here; purging the transmit side leaves `written` as it
    // is.
    if (flags & (serial::PURGE_RXABORT | serial::PURGE_RXCLEAR))
        receiveQueue.clear();
    return true;
}

bool FakeSerialCalls::getState(serial::Handle handle, serial::DeviceControlBlock& out) {
    calls.push_back("getState");
    if (!known(handle))
        return false;
    if (failGetState)
        return fail();
    out = state;
    return true;
}

bool FakeSerialCalls::setState(serial::Handle handle, const serial::DeviceControlBlock& in) {
    calls.push_back("setState");
    if (!known(handle))
        return false;
    // Recorded before the scripted failure, so a test can see the block that was refused while
    // `state` keeps its old value.
    statesSet.push_back(in);
    if (failSetState)
        return fail();
    state = in;
    return true;
}

bool FakeSerialCalls::escape(serial::Handle handle, std::uint32_t function) {
    calls.push_back("escape " + std::to_string(function));
    return known(handle);
}

bool FakeSerialCalls::clearError(serial::Handle handle, std::uint32_t& errors,
                                 std::uint32_t& bytesQueued) {
    calls.push_back("clearError");
    errors = 0;
    bytesQueued = 0;
    if (!known(handle))
        return false;
    if (failClearError)
        return fail();
    // Reached only on success: a failed call leaves the flags for the next one to report.
    errors = errorFlags;
    errorFlags = 0;
    bytesQueued = reportedQueued >= 0 ? static_cast<std::uint32_t>(reportedQueued)
                                      : static_cast<std::uint32_t>(receiveQueue.size());
    return true;
}

bool FakeSerialCalls::modemStatus(serial::Handle handle, std::uint32_t& status) {
    calls.push_back("modemStatus");
    status = 0;
    if (!known(handle))
        return false;
    if (failModemStatus)
        return fail();
    status = modemLines;
    return true;
}

bool FakeSerialCalls::read(serial::Handle handle, std::uint8_t* buffer, std::uint32_t count,
                           std::uint32_t& bytesRead) {
    calls.push_back("read " + std::to_string(count));
    bytesRead = 0;
    if (!known(handle))
        return false;
    if (failRead)
        return fail();
    // The smallest of the request, the queue and readLimit wins: with count 5, 8 bytes queued and
    // readLimit 3, 3 bytes are delivered and 5 stay. An empty queue is a success with 0 bytes.
    std::size_t n = std::min<std::size_t>(count, receiveQueue.size());
    if (readLimit >= 0)
        n = std::min<std::size_t>(n, static_cast<std::size_t>(readLimit));
    std::copy_n(receiveQueue.begin(), n, buffer);
    receiveQueue.erase(receiveQueue.begin(), receiveQueue.begin() + static_cast<std::ptrdiff_t>(n));
    bytesRead = static_cast<std::uint32_t>(n);
    return true;
}

bool FakeSerialCalls::writeByte(serial::Handle handle, std::uint8_t byte,
                                serial::Deadline deadline) {
    calls.push_back("writeByte " + hex(byte, 2));
    // Kept even when the write fails, so writeDeadlines can be longer than `written`.
    writeDeadlines.push_back(deadline);
    if (!known(handle))
        return false;
    if (failWrite)
        return fail();
    written.push_back(byte);
    return true;
}

bool FakeSerialCalls::close(serial::Handle handle) {
    calls.push_back("close");
    if (!known(handle))
        return false;
    openHandle = serial::InvalidHandle;
    return true;
}

} // namespace testing_support
