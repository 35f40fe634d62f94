#include "serial_link.h"

#include "beep.h"
#include "frame.h"

#include <vector>

namespace links {

bool SerialLink::baudRateForIndex(int index, TBaudRate& rate) {
    const int bitsPerSecond = relay::baudRateForIndex(index);
    if (bitsPerSecond < 0)
        return false;
    // The component's own rate whose value is the board's.
    for (int ordinal = 0; ordinal <= static_cast<int>(TBaudRate::br115200); ++ordinal) {
        const auto candidate = static_cast<TBaudRate>(ordinal);
        if (baudRateValue(candidate) == static_cast<std::uint32_t>(bitsPerSecond)) {
            rate = candidate;
            return true;
        }
    }
    return false;
}

SerialLink::SerialLink(relay::ExchangeState& state, LinksView& view, TComm& comm,
                       std::function<void()> startGather)
    : state_(state), view_(view), Comm1(comm), start_gather(std::move(startGather)) {}

void SerialLink::BitBtn2Click() {
    if (Comm1.PortOpen()) {
        view_.SetSerialButtonColor(Qt::blue);
        view_.SetSerialButtonCaption(QStringLiteral("OPEN"));
        view_.SetTcpButtonEnabled(true);
        Comm1.SetPortOpen(false);
        return;
    }
    platform::MessageBeep();
    // Entry i of the port list ("COM1" ... "COM14") is port number i + 1; with no
    // entry picked the port used before is opened again.
    const int portIndex = view_.ComPortIndex();
    if (portIndex >= 0 && portIndex <= static_cast<int>(TComPortNumber::pnCOM14))
        Comm1.SetCommPort(static_cast<TComPortNumber>(portIndex));
    Comm1.SetPortOpen(true); // ECommError ends the handler here
    TBaudRate rate;
    if (baudRateForIndex(view_.ComBaudIndex(), rate))
        Comm1.SetBaudRate(rate);
    Comm1.SetDataBits(TDataBits::DB8);
    Comm1.SetStopBits(TStopBits::SB1);
    Comm1.SetParity(TParity::None);
    view_.SetSerialButtonColor(Qt::red);
    view_.SetSerialButtonCaption(QStringLiteral("CLOSE"));
    view_.SetTcpButtonEnabled(false);
}

void SerialLink::Comm1ReceiveData(TComm*) {
    std::vector<std::uint8_t> bytes;
    const int high = Comm1.ReadBytes(bytes);
    for (int i = 0; i <= high && i < static_cast<int>(bytes.size()); ++i) {
        if (state_.rx_count < 0 || state_.rx_count >= relay::kRxBufferSize)
            state_.rx_count = 0;
        state_.rx_buffer[state_.rx_count] = bytes[i];
        ++state_.rx_count;
        if (state_.rx_count >= relay::kRxBufferSize) {
            // A reply never gets this long: start over and drop the rest of the chunk.
            state_.rx_count = 0;
            return;
        }
    }
    start_gather();
}

} // namespace links
