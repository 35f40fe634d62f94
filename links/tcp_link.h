// The window's TCP link: the connect/disconnect button and the client's
// connect, read and error events.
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
    void ClientSocket1Read(platform::TClientSocket* sender);
    void ClientSocket1Error(platform::TClientSocket* sender, platform::TErrorEvent event,
                            int& errorCode);

private:
    relay::ExchangeState& state_;
    LinksView& view_;
    platform::TClientSocket& ClientSocket1;
    std::function<void()> start_gather;
};

} // namespace links
