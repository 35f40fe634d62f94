#include "tcp_link.h"

#include "conversion.h"
#include "message_box.h"

#include <algorithm>
#include <array>

namespace links {

TcpLink::TcpLink(relay::ExchangeState& state, LinksView& view, platform::TClientSocket& socket,
                 std::function<void()> startGather)
    : state_(state), view_(view), ClientSocket1(socket), start_gather(std::move(startGather)) {}

void TcpLink::BitBtn3Click() {
    if (view_.TcpButtonCaption() == QLatin1String("close TCP")) {
        view_.SetTcpButtonColor(Qt::blue);
        view_.SetTcpButtonCaption(QStringLiteral("connect TCP"));
        ClientSocket1.SetActive(false);
        state_.tcp_connected = false;
        view_.SetSerialButtonEnabled(true);
        return;
    }
    const QString host = view_.TargetHostText();
    if (host.isEmpty())
        return;
    // A port text that is not an integer throws here, before anything starts.
    ClientSocket1.SetPort(platform::StrToInt(view_.TargetPortText()));
    ClientSocket1.SetHost(host);
    ClientSocket1.SetActive(true);
}

void TcpLink::ClientSocket1Connect(platform::TClientSocket*) {
    state_.tcp_connected = true;
    view_.SetTcpButtonColor(Qt::red);
    view_.SetTcpButtonCaption(QStringLiteral("close TCP"));
    view_.SetSerialButtonEnabled(false);
}

void TcpLink::ClientSocket1Read(platform::TClientSocket* sender) {
    // A reply may come in several segments inside one gather period: append them.
    if (state_.rx_count < 0 || state_.rx_count >= relay::kRxBufferSize)
        state_.rx_count = 0;
    const int pending = std::max(sender->ReceiveLength(), 0);
    if (pending >= relay::kRxBufferSize - state_.rx_count) {
        // More than any reply can be: take it out of the socket and drop it, so
        // the buffer is never overrun and later bytes still raise read events.
        // What was gathered before stays.
        std::array<std::uint8_t, 1024> scratch{};
        int left = pending;
        while (left > 0) {
            const int got = sender->ReceiveBuf(scratch.data(), std::min<int>(left, scratch.size()));
            if (got <= 0)
                break;
            left -= got;
        }
        return;
    }
    const int got = sender->ReceiveBuf(state_.rx_buffer.data() + state_.rx_count, pending);
    if (got > 0)
        state_.rx_count += got;
    start_gather();
}

void TcpLink::ClientSocket1Disconnect(platform::TClientSocket*) {
    // However the connection ended (the user, the board closing or resetting it, a
    // failed send), the window shows it ended, as after the user's "close TCP".
    view_.SetTcpButtonColor(Qt::blue);
    view_.SetTcpButtonCaption(QStringLiteral("connect TCP"));
    state_.tcp_connected = false;
    view_.SetSerialButtonEnabled(true);
}

void TcpLink::ClientSocket1Error(platform::TClientSocket*, platform::TErrorEvent, int& errorCode) {
    platform::ShowMessage(QStringLiteral("Can not connect this IP"));
    view_.SetTcpButtonEnabled(true);
    errorCode = 0;
}

} // namespace links
