// What the request sender and the reply gatherer need from the window: a few
// controls, and the two links a request can go out on.
#pragma once

#include <QString>

#include <cstdint>

namespace relay {

class ProtocolView {
public:
    virtual ~ProtocolView() = default;

    // SpinEdit4, "Device ID": its value at the moment of use, already within 1..254
    // (1 when the box holds no number).
    virtual int DeviceId() const = 0;
    // SpinEdit1, "Out time" in milliseconds, already within 100..10000.
    virtual int OutTime() const = 0;

    virtual void SetSendText(const QString& text) = 0;     // Edit4, "Send Data"
    virtual void SetReceivedText(const QString& text) = 0; // Edit5, "Received data"
    virtual void SetStatusText(const QString& text) = 0;   // Label1, the status line

    // ListBox1, the exchange log.
    virtual void AddLogLine(const QString& text) = 0; // appends one item
    virtual int LogItemIndex() const = 0;             // selected index, -1 for none
    virtual void SetLogItemIndex(int index) = 0;
};

class RequestLinks {
public:
    virtual ~RequestLinks() = default;

    virtual bool SerialPortOpen() const = 0; // Comm1's PortOpen
    // Comm1's WriteBytes: writes high + 1 bytes. Its result is not needed.
    virtual void SerialWriteBytes(const std::uint8_t* buffer, int high) = 0;
    // ClientSocket1's send of `count` bytes. Its result is not needed.
    virtual void TcpSend(const std::uint8_t* buffer, int count) = 0;
};

} // namespace relay
