// A window without widgets for the request/reply logic: the controls the
// protocol and the operations touch, a link that records what goes out, the two
// timers on a fake clock, and message boxes answered at once.
#pragma once

#include "device_operations.h"
#include "exchange_state.h"
#include "fake_clock.h"
#include "frame.h"
#include "message_box.h"
#include "protocol_view.h"
#include "relay_protocol.h"
#include "timer.h"

#include <QString>
#include <QStringList>

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <ostream>
#include <vector>

// Readable texts in test failure messages.
inline void PrintTo(const QString& text, std::ostream* os) {
    *os << '"' << text.toStdString() << '"';
}

namespace testing_support {

using Bytes = std::vector<std::uint8_t>;

inline std::string hex(const Bytes& bytes) {
    return relay::frame_text(bytes.data(), bytes.size());
}

class FakeRelayWindow final : public relay::ProtocolView, public app::OperationsView {
public:
    // Device ID, Out time, Send Data, Received data, status line, log.
    int deviceId = 1;
    int outTime = 500;
    QString sendText;
    QString receivedText;
    QString statusText;
    QStringList statusHistory; // every text put on the status line, in order
    QStringList log;
    int logIndex = -1;

    // Operation pages.
    int sp = 1;
    int baudSetting = 1; // ComboBox1: "9600BPS"
    std::array<bool, 4> outputs{};
    int relayAction = 0; // "On Relay"
    QString versionCaption = QStringLiteral(" ");
    std::array<bool, 4> inputs{};
    std::array<bool, 4> relays{};
    int comBaudIndex = -1; // ComboBox3 shows "9600" with no item selected
    std::optional<int> commBaudRate;

    int DeviceId() const override { return deviceId; }
    int OutTime() const override { return outTime; }
    void SetSendText(const QString& text) override { sendText = text; }
    void SetReceivedText(const QString& text) override { receivedText = text; }
    void SetStatusText(const QString& text) override {
        statusText = text;
        statusHistory << text;
    }
    void AddLogLine(const QString& text) override { log << text; }
    int LogItemIndex() const override { return logIndex; }
    void SetLogItemIndex(int index) override { logIndex = index; }

    int NewDeviceId() const override { return sp; }
    int BaudSettingIndex() const override { return baudSetting; }
    bool OutputTicked(int k) const override { return outputs.at(static_cast<std::size_t>(k)); }
    int RelayActionIndex() const override { return relayAction; }
    void SetVersionCaption(const QString& caption) override { versionCaption = caption; }
    void SetInputTicked(int k, bool ticked) override {
        inputs.at(static_cast<std::size_t>(k)) = ticked;
    }
    void SetRelayTicked(int k, bool ticked) override {
        relays.at(static_cast<std::size_t>(k)) = ticked;
    }
    void SetDeviceId(int id) override { deviceId = id; }
    int ComBaudIndex() const override { return comBaudIndex; }
    void SetComBaudIndex(int index) override { comBaudIndex = index; }
    void SetCommBaudRate(int bitsPerSecond) override { commBaudRate = bitsPerSecond; }

    int timeOutCount() const {
        return static_cast<int>(statusHistory.count(QStringLiteral("time out!")));
    }
};

class RecordingLinks final : public relay::RequestLinks {
public:
    bool serialOpen = false;
    std::vector<Bytes> serialWrites; // one entry per WriteBytes call
    std::vector<Bytes> tcpSends;

    bool SerialPortOpen() const override { return serialOpen; }
    void SerialWriteBytes(const std::uint8_t* buffer, int high) override {
        serialWrites.emplace_back(buffer, buffer + high + 1);
    }
    void TcpSend(const std::uint8_t* buffer, int count) override {
        tcpSends.emplace_back(buffer, buffer + count);
    }
};

// Answers every message box at once and remembers its text; `whileOpen` runs
// as if the event loop delivered something while the box was up.
class BoxCapture {
public:
    BoxCapture() {
        previous_ = platform::setMessageBoxHook([this](const platform::BoxRequest& box) {
            texts.push_back(box.text);
            if (whileOpen)
                whileOpen();
        });
    }
    ~BoxCapture() { platform::setMessageBoxHook(std::move(previous_)); }
    BoxCapture(const BoxCapture&) = delete;
    BoxCapture& operator=(const BoxCapture&) = delete;

    std::vector<QString> texts;
    std::function<void()> whileOpen;

private:
    platform::MessageBoxHook previous_;
};

// The protocol wired to the fake window as the real one will be: Timer1 from
// its design interval replaced by Out time at creation, Timer2 idle.
struct RelayRig {
    FakeClock clock;
    relay::ExchangeState state;
    FakeRelayWindow window;
    RecordingLinks links;
    platform::Timer Timer1{clock, 2000};
    platform::Timer Timer2{clock, 1000};
    relay::RelayProtocol protocol{state, window, links, Timer1, Timer2};
    BoxCapture boxes;

    RelayRig() { Timer1.SetInterval(window.outTime); }

    // What ClientSocket1Read does: append at rx_count; bytes that would reach 300
    // are all dropped, with no gather started.
    void tcpDelivers(const Bytes& bytes) {
        if (state.rx_count + static_cast<std::int32_t>(bytes.size()) >= relay::kRxBufferSize)
            return;
        std::copy(bytes.begin(), bytes.end(),
                  state.rx_buffer.begin() + static_cast<std::ptrdiff_t>(state.rx_count));
        state.rx_count += static_cast<std::int32_t>(bytes.size());
        protocol.start_gather();
    }
    // What Comm1ReceiveData does: append at rx_count; at 300 restart at 0 and
    // drop the rest of the chunk without starting a gather.
    void serialDelivers(const Bytes& bytes) {
        for (std::uint8_t byte : bytes) {
            state.rx_buffer[static_cast<std::size_t>(state.rx_count)] = byte;
            if (++state.rx_count == relay::kRxBufferSize) {
                state.rx_count = 0;
                return;
            }
        }
        protocol.start_gather();
    }
};

} // namespace testing_support
