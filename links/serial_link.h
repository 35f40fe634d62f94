// The window's serial link: the open/close button and the component's
// receive event, which appends to the reply buffer.
#pragma once

#include "TComm1.h"
#include "exchange_state.h"
#include "links_view.h"

#include <functional>

namespace links {

class SerialLink {
public:
    SerialLink(relay::ExchangeState& state, LinksView& view, TComm& comm,
               std::function<void()> startGather);

    void BitBtn2Click();
    void Comm1ReceiveData(TComm* sender);

    // ComboBox3's index as a rate: 0 -> 4800 ... 5 -> 115200; false for any other index.
    static bool baudRateForIndex(int index, TBaudRate& rate);

private:
    relay::ExchangeState& state_;
    LinksView& view_;
    TComm& Comm1;
    std::function<void()> start_gather;
};

} // namespace links
