// TComm: a non-visual serial port component. It owns one serial device,
// applies the line settings, drives DTR and RTS, writes bytes, and polls the
// driver every 100 ms on the user-interface thread for waiting bytes, errors
// and modem-line changes, which it reports through its events. There is no
// reader thread: everything happens in the caller's event loop. The poll timer
// runs while the port is open; a closed port costs no wake-ups.
//
// On Linux the device behind "COMn" is chosen by serial::resolveComName
// (com_names.h); TOLVANE_COMn=PATH points COMn at any device.
//
// Properties follow the component convention: property X is read with X() and
// written with SetX(v); the setters of the line settings act at once when the
// port is open. Events are std::function members that may be empty.
#pragma once

#include "clock.h"
#include "exception.h"
#include "serial_calls.h"
#include "timer.h"

#include <QString>

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

enum class TComPortNumber {
    pnCOM1,
    pnCOM2,
    pnCOM3,
    pnCOM4,
    pnCOM5,
    pnCOM6,
    pnCOM7,
    pnCOM8,
    pnCOM9,
    pnCOM10,
    pnCOM11,
    pnCOM12,
    pnCOM13,
    pnCOM14,
    pnCOM15,
    pnCOM16
};

enum class TBaudRate {
    br110,
    br300,
    br600,
    br1200,
    br2400,
    br4800,
    br9600,
    br14400,
    br19200,
    br38400,
    br56000,
    br57600,
    br115200
};

enum class TDataBits { DB5, DB6, DB7, DB8 };
enum class TParity { None, Odd, Even, Mark, Space };
enum class TStopBits { SB1, SB1_5, SB2 };
enum class THWHandShaking { hhNone, hhNoneRTSON, hhRTSCTS };
enum class TSWHandShaking { shNone, shXonXoff };

// Line speed in bits per second of a TBaudRate.
std::uint32_t baudRateValue(TBaudRate rate);

// Failure of the serial component: a message text (UTF-8). For a failed open,
// SystemError() tells the system's reason (an errno value, 0 if unknown); the
// message itself stays the component's fixed text.
class ECommError : public platform::Exception {
public:
    explicit ECommError(const std::string& message, int systemError = 0)
        : platform::Exception(message), systemError_(systemError) {}
    int SystemError() const { return systemError_; }

private:
    int systemError_;
};

// The component's own message texts (UTF-8), for its error boxes and ECommError.
namespace comm_text {
inline constexpr const char* OpenError = "com open error！";
inline constexpr const char* QueueError = "不能设置串口缓冲！";
inline constexpr const char* AlreadyOpen = "COM 口已打开!";
inline constexpr const char* NotOpen = "COM 口没有打开!";
inline constexpr const char* ReadBytesNotOpen = "COM 口没有要开!";
inline constexpr const char* All[] = {OpenError, QueueError, AlreadyOpen, NotOpen, ReadBytesNotOpen};
} // namespace comm_text

class TComm;
using TReceiveDataEvent = std::function<void(TComm* sender)>;
using TReceiveErrorEvent = std::function<void(TComm* sender, std::uint32_t eventMask)>;
using TModemStateChangeEvent = std::function<void(TComm* sender, std::uint32_t modemEvent)>;

// The serial calls of this system (termios on Linux).
std::shared_ptr<serial::SerialCalls> systemSerialCalls();

class TComm {
public:
    static constexpr int ReadBufferSize = 4096;
    static constexpr int PollIntervalMs = 100;
    // How long one WriteBytes call may wait, all its bytes together, for a line
    // that flow control holds; bytes that find no room by then are dropped.
    static constexpr int WriteTimeoutMs = 1000;

    explicit TComm(platform::Clock& clock = platform::Clock::system(),
                   std::shared_ptr<serial::SerialCalls> calls = systemSerialCalls());
    TComm(const TComm&) = delete;
    TComm& operator=(const TComm&) = delete;
    // Closes the port if it is open.
    ~TComm();

    // The device the next open uses, "COM1" ... "COM16".
    TComPortNumber CommPort() const { return commPort_; }
    void SetCommPort(TComPortNumber port) { commPort_ = port; }

    // true opens the port (raising ECommError when that fails; an error box if
    // it is open already), false closes it.
    bool PortOpen() const { return handle_ != serial::InvalidHandle; }
    void SetPortOpen(bool open);

    TBaudRate BaudRate() const { return baudRate_; }
    void SetBaudRate(TBaudRate rate);
    THWHandShaking HwHandShaking() const { return hwHandShaking_; }
    void SetHwHandShaking(THWHandShaking handShaking);
    TSWHandShaking SwHandShaking() const { return swHandShaking_; }
    void SetSwHandShaking(TSWHandShaking handShaking);
    TDataBits DataBits() const { return dataBits_; }
    void SetDataBits(TDataBits bits);
    TParity Parity() const { return parity_; }
    void SetParity(TParity parity);
    TStopBits StopBits() const { return stopBits_; }
    void SetStopBits(TStopBits bits);

    // Modem-line change mask (EV_*) of the latest poll.
    std::uint32_t CommEvent() const { return commEvent_; }
    // Error flags (CE_*) of the latest poll or read.
    std::uint32_t CommError() const { return commError_; }

    // Reads what waits and returns it as text, one character per byte (Latin-1),
    // ending at the first zero byte. ECommError if the port is closed.
    QString Input();
    // How many bytes one read takes; 0 takes all that wait. A read never takes
    // more than ReadBufferSize bytes, whatever this holds.
    std::uint32_t InputLen() const { return inputLen_; }
    void SetInputLen(std::uint32_t length) { inputLen_ = length; }
    // A poll fires OnReceiveData when at least this many bytes wait; 0 never.
    std::uint32_t RThreshold() const { return rThreshold_; }
    void SetRThreshold(std::uint32_t threshold) { rThreshold_ = threshold; }

    // Modem input lines as last seen by a poll.
    bool CDHolding() const { return cdHolding_; }
    bool DSRHolding() const { return dsrHolding_; }
    bool RIHolding() const { return riHolding_; }
    bool CTSHolding() const { return ctsHolding_; }

    // Writing raises or clears the line at once; while closed a write is ignored.
    bool DTREnabled() const { return dtrEnabled_; }
    void SetDTREnabled(bool enabled);
    bool RTSEnabled() const { return rtsEnabled_; }
    void SetRTSEnabled(bool enabled);

    // Bytes waiting in the driver's receive queue (0 while closed). Writing 0
    // discards them; other values, or any write while closed, do nothing.
    std::uint32_t DataCount();
    void SetDataCount(std::uint32_t count);

    // Writes buffer[0] ... buffer[high], one byte per device write, and clears
    // the last read result. On a closed port: error box, nothing written, false.
    // The writes share one deadline, WriteTimeoutMs from the call.
    bool WriteBytes(const std::uint8_t* buffer, int high);

    // Reads what waits into `out` (a copy of the component's last read result)
    // and returns the highest index, that is the byte count minus one, or -1
    // when nothing was read. ECommError if the port is closed.
    int ReadBytes(std::vector<std::uint8_t>& out);

    TReceiveDataEvent OnReceiveData;
    TReceiveErrorEvent OnReceiveError;
    TModemStateChangeEvent OnModemStateChange;

    // Lets the application process its pending messages; called three times
    // per poll. Defaults to QCoreApplication::processEvents().
    std::function<void()> ProcessMessages;

    // One poll of the driver; PollTimer's tick handler.
    void PollTick();

private:
    void OpenPort();
    void ClosePort();
    void ApplySettings();
    void RefreshModemStatus();
    void ReadAvailable();
    void clearLastRead();
    void setModemLine(bool enabled, bool& stored, std::uint32_t setFunction,
                      std::uint32_t clearFunction);
    template <typename T> void setLineProperty(T& property, T value);

    std::shared_ptr<serial::SerialCalls> calls_;
    serial::Handle handle_ = serial::InvalidHandle;

    TComPortNumber commPort_ = TComPortNumber::pnCOM2;
    TBaudRate baudRate_ = TBaudRate::br9600;
    THWHandShaking hwHandShaking_ = THWHandShaking::hhNone;
    TSWHandShaking swHandShaking_ = TSWHandShaking::shNone;
    TDataBits dataBits_ = TDataBits::DB8;
    TParity parity_ = TParity::None;
    TStopBits stopBits_ = TStopBits::SB1;
    bool parityCheck_ = false;

    std::uint32_t commEvent_ = 0;
    std::uint32_t commError_ = 0;
    std::uint32_t inputLen_ = 0;
    std::uint32_t rThreshold_ = 0;
    bool cdHolding_ = false;
    bool dsrHolding_ = false;
    bool riHolding_ = false;
    bool ctsHolding_ = false;
    bool dtrEnabled_ = false;
    bool rtsEnabled_ = false;

    std::array<std::uint8_t, ReadBufferSize> ReadBuffer{};
    QString input_;
    std::vector<std::uint8_t> ReceivedBytes;

    // Set to false by the destructor, so a poll that outlives its component
    // (an event handler destroyed it) stops touching it.
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
    platform::Timer PollTimer;
};
