#include "TComm1.h"

#include "message_box.h"
#include "posix_serial_calls.h"

#include <QCoreApplication>

#include <algorithm>
#include <chrono>
#include <string>

namespace {

void showError(const char* text) {
    platform::showBox({QStringLiteral("Error"), QString::fromUtf8(text), platform::BoxIcon::Error});
}

} // namespace

std::uint32_t baudRateValue(TBaudRate rate) {
    static constexpr std::uint32_t values[] = {110,   300,   600,   1200,  2400,  4800,  9600,
                                               14400, 19200, 38400, 56000, 57600, 115200};
    return values[static_cast<int>(rate)];
}

std::shared_ptr<serial::SerialCalls> systemSerialCalls() {
    return std::make_shared<serial::PosixSerialCalls>();
}

TComm::TComm(platform::Clock& clock, std::shared_ptr<serial::SerialCalls> calls)
    : calls_(std::move(calls)), PollTimer(clock, PollIntervalMs) {
    ProcessMessages = [] { QCoreApplication::processEvents(); };
    PollTimer.OnTimer = [this] { PollTick(); };
    // The poll runs while the port is open: a closed port has nothing to poll,
    // and an idle program should not wake up ten times a second for nothing.
}

TComm::~TComm() {
    *alive_ = false;
    PollTimer.SetInterval(0);
    PollTimer.SetEnabled(false);
    ClosePort();
}

void TComm::SetPortOpen(bool open) {
    if (!open) {
        ClosePort();
        return;
    }
    if (PortOpen()) {
        showError(comm_text::AlreadyOpen);
        return;
    }
    OpenPort();
}

void TComm::OpenPort() {
    const std::string name = "COM" + std::to_string(static_cast<int>(commPort_) + 1);
    const serial::Handle handle = calls_->open(name);
    if (handle == serial::InvalidHandle)
        throw ECommError(comm_text::OpenError, calls_->lastError());
    if (!calls_->setupQueues(handle, ReadBufferSize, ReadBufferSize)) {
        const int error = calls_->lastError();
        calls_->close(handle);
        throw ECommError(comm_text::QueueError, error);
    }
    handle_ = handle;
    calls_->purge(handle_, serial::PURGE_TXABORT | serial::PURGE_RXABORT | serial::PURGE_TXCLEAR |
                               serial::PURGE_RXCLEAR);
    ApplySettings();
    PollTimer.SetEnabled(true);
}

void TComm::ClosePort() {
    if (!PortOpen())
        return;
    PollTimer.SetEnabled(false);
    const serial::Handle handle = handle_;
    handle_ = serial::InvalidHandle;
    calls_->close(handle);
}

void TComm::ApplySettings() {
    parityCheck_ = parity_ != TParity::None;
    serial::DeviceControlBlock state;
    // Without the device's current block there is nothing sound to write back
    // (the device has gone away, or is no serial line at all).
    if (!calls_->getState(handle_, state))
        return;
    state.BaudRate = baudRateValue(baudRate_);
    std::uint32_t flags = serial::dcb::fBinary;
    if (parityCheck_)
        flags |= serial::dcb::fParity;
    if (hwHandShaking_ == THWHandShaking::hhNoneRTSON)
        flags |= (serial::RTS_CONTROL_ENABLE << serial::dcb::fRtsControlShift);
    else if (hwHandShaking_ == THWHandShaking::hhRTSCTS)
        flags |= serial::dcb::fOutxCtsFlow |
                 (serial::RTS_CONTROL_HANDSHAKE << serial::dcb::fRtsControlShift);
    if (swHandShaking_ == TSWHandShaking::shXonXoff)
        flags |= serial::dcb::fOutX | serial::dcb::fInX;
    state.Flags = flags;
    state.ByteSize = static_cast<std::uint8_t>(static_cast<int>(dataBits_) + 5);
    state.Parity = static_cast<std::uint8_t>(parity_);
    state.StopBits = static_cast<std::uint8_t>(stopBits_);
    calls_->setState(handle_, state);
}

template <typename T> void TComm::setLineProperty(T& property, T value) {
    if (value == property)
        return;
    property = value;
    if (PortOpen())
        ApplySettings();
}

void TComm::SetBaudRate(TBaudRate rate) {
    setLineProperty(baudRate_, rate);
}
void TComm::SetHwHandShaking(THWHandShaking handShaking) {
    setLineProperty(hwHandShaking_, handShaking);
}
void TComm::SetSwHandShaking(TSWHandShaking handShaking) {
    setLineProperty(swHandShaking_, handShaking);
}
void TComm::SetDataBits(TDataBits bits) {
    setLineProperty(dataBits_, bits);
}
void TComm::SetParity(TParity parity) {
    setLineProperty(parity_, parity);
}
void TComm::SetStopBits(TStopBits bits) {
    setLineProperty(stopBits_, bits);
}

void TComm::setModemLine(bool enabled, bool& stored, std::uint32_t setFunction,
                         std::uint32_t clearFunction) {
    if (!PortOpen())
        return;
    stored = enabled;
    calls_->escape(handle_, enabled ? setFunction : clearFunction);
}

void TComm::SetDTREnabled(bool enabled) {
    setModemLine(enabled, dtrEnabled_, serial::SETDTR, serial::CLRDTR);
}

void TComm::SetRTSEnabled(bool enabled) {
    setModemLine(enabled, rtsEnabled_, serial::SETRTS, serial::CLRRTS);
}

std::uint32_t TComm::DataCount() {
    if (!PortOpen())
        return 0;
    std::uint32_t errors = 0;
    std::uint32_t queued = 0;
    if (!calls_->clearError(handle_, errors, queued))
        return 0;
    return queued; // the error flags are dropped: CommError keeps its value
}

void TComm::SetDataCount(std::uint32_t count) {
    if (PortOpen() && count == 0)
        calls_->purge(handle_, serial::PURGE_RXCLEAR);
}

void TComm::clearLastRead() {
    input_.clear();
    ReceivedBytes.clear();
}

bool TComm::WriteBytes(const std::uint8_t* buffer, int high) {
    if (!PortOpen()) {
        showError(comm_text::NotOpen);
        return false;
    }
    clearLastRead();
    if (buffer == nullptr)
        return true;
    // One deadline for the whole frame: a line that flow control holds blocks
    // the window for WriteTimeoutMs at most, not that long for every byte.
    const serial::Deadline deadline =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(WriteTimeoutMs);
    for (int i = 0; i <= high; ++i)
        calls_->writeByte(handle_, buffer[i], deadline);
    return true;
}

void TComm::ReadAvailable() {
    std::uint32_t errors = 0;
    std::uint32_t queued = 0;
    // A failing query (the device has gone away) counts as nothing waiting and no errors.
    if (!calls_->clearError(handle_, errors, queued))
        errors = queued = 0;
    commError_ = errors;

    // From here on the result is exactly what this read brings, never an
    // earlier one handed out again.
    clearLastRead();
    if (queued == 0)
        return;
    if (queued > ReadBufferSize) {
        calls_->purge(handle_, serial::PURGE_RXCLEAR);
        return;
    }
    const std::uint32_t wanted =
        std::min<std::uint32_t>(inputLen_ != 0 ? inputLen_ : queued, ReadBufferSize);
    std::uint32_t got = 0;
    if (!calls_->read(handle_, ReadBuffer.data(), wanted, got))
        return;
    got = std::min(got, wanted);
    ReceivedBytes.assign(ReadBuffer.begin(), ReadBuffer.begin() + got);
    const auto end = std::find(ReadBuffer.begin(), ReadBuffer.begin() + got, 0);
    input_ = QString::fromLatin1(reinterpret_cast<const char*>(ReadBuffer.data()),
                                 static_cast<qsizetype>(end - ReadBuffer.begin()));
}

QString TComm::Input() {
    if (!PortOpen())
        throw ECommError(comm_text::NotOpen);
    ReadAvailable();
    return input_;
}

int TComm::ReadBytes(std::vector<std::uint8_t>& out) {
    if (!PortOpen())
        throw ECommError(comm_text::ReadBytesNotOpen);
    ReadAvailable();
    out = ReceivedBytes;
    return static_cast<int>(ReceivedBytes.size()) - 1;
}

void TComm::RefreshModemStatus() {
    if (!PortOpen())
        throw ECommError(comm_text::NotOpen);
    commEvent_ = 0;
    std::uint32_t status = 0;
    if (!calls_->modemStatus(handle_, status))
        return;
    struct Line {
        std::uint32_t statusBit;
        std::uint32_t eventBit;
        bool& holding;
    };
    const Line lines[] = {
        {serial::MS_RLSD_ON, serial::EV_RLSD, cdHolding_},
        {serial::MS_DSR_ON, serial::EV_DSR, dsrHolding_},
        {serial::MS_RING_ON, serial::EV_RING, riHolding_},
        {serial::MS_CTS_ON, serial::EV_CTS, ctsHolding_},
    };
    for (const Line& line : lines) {
        const bool on = (status & line.statusBit) != 0;
        if (on != line.holding)
            commEvent_ |= line.eventBit;
        line.holding = on;
    }
}

void TComm::PollTick() {
    if (!PortOpen())
        return;
    const std::shared_ptr<bool> alive = alive_;
    // Runs a handler (a copy: it may reassign itself) that may also destroy this
    // component; tells whether the component still exists.
    auto survives = [&alive](auto handler, auto... args) {
        if (handler)
            handler(args...);
        return *alive;
    };

    std::uint32_t errors = 0;
    std::uint32_t queued = 0;
    // A failing query (the device has gone away) counts as nothing waiting and no
    // errors; the port stays open until the user closes it.
    if (!calls_->clearError(handle_, errors, queued))
        errors = queued = 0;
    commError_ = errors;

    if (rThreshold_ > 0 && queued >= rThreshold_ && !survives(OnReceiveData, this))
        return;
    RefreshModemStatus();
    if (!survives(ProcessMessages))
        return;
    if (commEvent_ != 0 && !survives(OnModemStateChange, this, commEvent_))
        return;
    if (!survives(ProcessMessages))
        return;
    if (commError_ != 0 && !survives(OnReceiveError, this, commError_))
        return;
    survives(ProcessMessages);
}
