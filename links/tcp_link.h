// The window's TCP link: the connect/disconnect button and the client's
// connect, read, disconnect and error events.
#pragma once

#include "client_socket.h"
#include "exchange_state.h"
#include "links_view.h"

#include <functional>

namespace links {

class TcpLink {
public:
    TcpLink(relay::ExchangeState& state, LinksView& view, platform::TClientSocket& socket,
            std::function<void()> startGather);

    void BitBtn3Click();
    void ClientSocket1Connect(platform::TClientSocket* sender);
    // Appends the waiting bytes at rx_count and starts the gather; bytes that would
    // fill the buffer are read and dropped.
    void ClientSocket1Read(platform::TClientSocket* sender);
    // The connection ended, by the user or by the far end: the disconnected state.
    void ClientSocket1Disconnect(platform::TClientSocket* sender);
    void ClientSocket1Error(platform::TClientSocket* sender, platform::TErrorEvent event,
                            int& errorCode);

private:
    relay::ExchangeState& state_;
    LinksView& view_;
    platform::TClientSocket& ClientSocket1;
    std::function<void()> start_gather;
};

} // namespace links
