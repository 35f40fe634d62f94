// Serial calls that touch no device: every call is recorded with its arguments,
// answers and failures are scripted, received bytes and modem lines are set by
// the test. Give it to a TComm: TComm comm(clock, fake).
#pragma once

#include "serial_calls.h"

#include <cstdint>
#include <deque>
#include <string>
#include <vector>

namespace testing_support {

class FakeSerialCalls final : public serial::SerialCalls {
public:
    // Every call in order, as text: "open COM2", "setupQueues 4096 4096",
    // "purge 0x0F", "getState", "setState", "escape 5", "clearError",
    // "modemStatus", "read 5", "writeByte 0x68", "close".
    std::vector<std::string> calls;
    // The blocks passed to setState, in order.
    std::vector<serial::DeviceControlBlock> statesSet;
    // The bytes passed to writeByte, in order, and the deadline each was given.
    std::vector<std::uint8_t> written;
    std::vector<serial::Deadline> writeDeadlines;

    // What getState answers; setState replaces it.
    serial::DeviceControlBlock state;
    // Bytes waiting to be read.
    std::deque<std::uint8_t> receiveQueue;
    // Error flags the next clearError reports (it then clears them).
    std::uint32_t errorFlags = 0;
    // MS_*_ON bits modemStatus answers.
    std::uint32_t modemLines = 0;
    // When not negative, clearError reports this count instead of the queue's size.
    std::int64_t reportedQueued = -1;
    // When not negative, a read delivers at most this many bytes.
    std::int64_t readLimit = -1;

    // Scripted failures; the failing call sets lastError() to failError.
    bool failOpen = false;
    bool failSetupQueues = false;
    bool failGetState = false;
    bool failSetState = false;
    bool failClearError = false;
    bool failModemStatus = false;
    bool failRead = false;
    bool failWrite = false;
    int failError = 5; // EIO

    // The handle of the open device, InvalidHandle when none is open.
    serial::Handle openHandle = serial::InvalidHandle;

    void queueReceive(const std::vector<std::uint8_t>& bytes);
    // How many recorded calls start with `prefix` ("escape", "writeByte").
    int count(const std::string& prefix) const;
    // Forgets the recorded calls, states and writes (not the scripted answers).
    void clearLog();

    serial::Handle open(const std::string& name) override;
    bool setupQueues(serial::Handle handle, std::uint32_t inQueue, std::uint32_t outQueue) override;
    bool purge(serial::Handle handle, std::uint32_t flags) override;
    bool getState(serial::Handle handle, serial::DeviceControlBlock& state) override;
    bool setState(serial::Handle handle, const serial::DeviceControlBlock& state) override;
    bool escape(serial::Handle handle, std::uint32_t function) override;
    bool clearError(serial::Handle handle, std::uint32_t& errors,
                    std::uint32_t& bytesQueued) override;
    bool modemStatus(serial::Handle handle, std::uint32_t& status) override;
    bool read(serial::Handle handle, std::uint8_t* buffer, std::uint32_t count,
              std::uint32_t& bytesRead) override;
    bool writeByte(serial::Handle handle, std::uint8_t byte, serial::Deadline deadline) override;
    bool close(serial::Handle handle) override;
    int lastError() const override { return lastError_; }

private:
    bool fail();
    bool known(serial::Handle handle);

    serial::Handle nextHandle_ = 3;
    int lastError_ = 0;
};

} // namespace testing_support
