// Sending a request with its response timeout, and gathering, checking and
// dispatching the reply.
//
// Timer1 is the response timer: armed by a request sent over an open link, it
// sets "time out!" on every tick until a reply stops it: a good one with enough
// data for the pending operation, or one whose status has a text. Timer2 is the gather timer: the links put
// bytes into rx_buffer and call start_gather(); 100 ms later the buffer is taken
// as one frame. Both timers belong to the window; the constructor points their
// OnTimer at Timer1Timer and Timer2Timer.
#pragma once

#include "exchange_state.h"
#include "protocol_view.h"
#include "timer.h"

#include <cstdint>
#include <functional>

namespace relay {

class RelayProtocol {
public:
    static constexpr int kGatherMs = 100;

    RelayProtocol(ExchangeState& state, ProtocolView& view, RequestLinks& links,
                  platform::Timer& responseTimer, platform::Timer& gatherTimer);
    RelayProtocol(const RelayProtocol&) = delete;
    RelayProtocol& operator=(const RelayProtocol&) = delete;

    // Run after a valid status-0 reply has been shown, when last_command holds one
    // of the operation codes (isOperationCode) and the reply carries the data that
    // operation reads (replyDataNeeded). Installed by the device operations.
    std::function<void(std::uint8_t lastCommand)> OnSuccessReply;

    // Builds the 7-byte request to the current device ID, sends it over the open
    // link (serial first), clears the status line and arms Timer1.
    void send_command(std::uint8_t code, std::uint8_t parameter);
    // Completes tx_frame (bytes 1..n-1 already set) with check, end and start
    // bytes, sends its n + 2 bytes and shows them.
    void get_sum_and_sendout(std::uint8_t n);
    void Timer1Timer();

    void start_gather();
    void Timer2Timer();
    void Process_serial_tcp_receive();
    void dis_data();
    void finish_reply();

    static bool isOperationCode(std::uint8_t code);

private:
    void showAndLog(const QString& text, void (ProtocolView::*setText)(const QString&));

    ExchangeState& state_;
    ProtocolView& view_;
    RequestLinks& links_;
    platform::Timer& Timer1;
    platform::Timer& Timer2;
};

} // namespace relay
