#include "relay_protocol.h"

#include "frame.h"
#include "message_box.h"

#include <algorithm>

namespace relay {

RelayProtocol::RelayProtocol(ExchangeState& state, ProtocolView& view, RequestLinks& links,
                             platform::Timer& responseTimer, platform::Timer& gatherTimer)
    : state_(state), view_(view), links_(links), Timer1(responseTimer), Timer2(gatherTimer) {
    Timer1.OnTimer = [this] { Timer1Timer(); };
    Timer2.OnTimer = [this] { Timer2Timer(); };
}

bool RelayProtocol::isOperationCode(std::uint8_t code) {
    return findCommand(code) != nullptr;
}

void RelayProtocol::send_command(std::uint8_t code, std::uint8_t parameter) {
    view_.SetSendText(QString());
    view_.SetReceivedText(QString());

    const auto request = buildRequest(static_cast<std::uint8_t>(view_.DeviceId()), code, parameter);
    state_.tx_frame.assign(request.begin(), request.end());
    get_sum_and_sendout(5);

    view_.SetStatusText(QString());
    Timer1.SetInterval(view_.OutTime());
    // Read again after the send: a link may have come up while the
    // "Please connect first!" box was open, and then the wait starts anyway.
    if (links_.SerialPortOpen() || state_.tcp_connected)
        Timer1.SetEnabled(true);
}

void RelayProtocol::get_sum_and_sendout(std::uint8_t n) {
    const std::size_t length = std::size_t{n} + 2;
    std::vector<std::uint8_t>& frame = state_.tx_frame;
    // The check and end bytes lie beyond the bytes the caller filled in: make
    // room for them before writing, never write past the frame.
    if (frame.size() < length)
        frame.resize(length);
    frame[n] = xorOf(frame.data() + 1, n > 0 ? n - 1 : 0);
    frame[n + 1] = kFrameEnd;
    frame[0] = kFrameStart;

    const bool serialOpen = links_.SerialPortOpen();
    if (!serialOpen && !state_.tcp_connected) {
        platform::ShowMessage(QStringLiteral("Please connect first!"));
        return;
    }
    if (serialOpen) {
        frame.resize(length);
        links_.SerialWriteBytes(frame.data(), static_cast<int>(length) - 1);
    } else {
        links_.TcpSend(frame.data(), static_cast<int>(length));
    }
    showAndLog(QString::fromStdString(frame_text(frame.data(), length)),
               &ProtocolView::SetSendText);
}

void RelayProtocol::Timer1Timer() {
    view_.SetStatusText(QStringLiteral("time out!"));
}

void RelayProtocol::start_gather() {
    Timer2.SetEnabled(true);
    Timer2.SetInterval(kGatherMs);
}

void RelayProtocol::Timer2Timer() {
    Timer2.SetEnabled(false);
    Process_serial_tcp_receive();
    state_.rx_count = 0;
}

void RelayProtocol::Process_serial_tcp_receive() {
    const std::uint8_t* buffer = state_.rx_buffer.data();
    const std::int32_t count = state_.rx_count;
    // The links keep rx_count inside the buffer; a count outside it is taken as
    // nothing received instead of reading past the buffer. Only a reply ends the
    // wait: nothing received, or bytes that are no frame at all (a torn reply, a
    // noise byte), are dropped and "time out!" follows if no reply comes.
    if (count <= 0 || count > kRxBufferSize)
        return;
    const FrameCheck check = checkFrame(buffer, static_cast<std::size_t>(count));
    if (check == FrameCheck::BadStartOrEnd)
        return;
    state_.frame_length = static_cast<std::uint32_t>(count);
    state_.rx_count = 0;
    if (check != FrameCheck::Ok)
        return; // too short, bad check byte or length field: dropped, the wait goes on

    const std::uint8_t replyStatus = buffer[kOffCode];
    if (replyStatus != status::Ok) {
        // The board's answer is the outcome: its text stays on the status line.
        // A status with no text tells nothing, so the wait goes on.
        if (const char* text = statusText(replyStatus)) {
            view_.SetStatusText(QString::fromLatin1(text));
            finish_reply();
        }
        return;
    }

    dis_data();
    const std::uint8_t command = state_.last_command;
    if (isOperationCode(command)) {
        // A reply too short for the pending operation answers an earlier request
        // (say the reset's reply arriving after "Read State" was pressed): the
        // wait for the real one goes on.
        if (buffer[kOffLength] < replyDataNeeded(command))
            return;
        if (OnSuccessReply)
            OnSuccessReply(command);
    }
    finish_reply();
}

void RelayProtocol::dis_data() {
    const std::size_t length =
        std::min<std::size_t>(state_.frame_length, static_cast<std::size_t>(kRxBufferSize));
    showAndLog(QString::fromStdString(frame_text(state_.rx_buffer.data(), length)),
               &ProtocolView::SetReceivedText);
}

void RelayProtocol::finish_reply() {
    Timer1.SetEnabled(false);
    state_.frame_length = 0;
}

void RelayProtocol::showAndLog(const QString& text, void (ProtocolView::*setText)(const QString&)) {
    (view_.*setText)(text);
    view_.AddLogLine(text);
    view_.SetLogItemIndex(view_.LogItemIndex() + 1);
}

} // namespace relay
