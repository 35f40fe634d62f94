// State shared by the operations, the request sender, the reply gatherer and
// the two links for the whole run.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

namespace relay {

inline constexpr int kRxBufferSize = 300;

struct ExchangeState {
    std::vector<std::uint8_t> tx_frame;                 // the request being sent
    std::array<std::uint8_t, kRxBufferSize> rx_buffer{}; // bytes of the reply being gathered
    std::int32_t rx_count = 0;                           // bytes in rx_buffer; serial appends here
    std::uint32_t frame_length = 0;                      // length of the frame under validation
    std::uint8_t last_command = 0;                       // code of the latest operation, sent or not
    bool tcp_connected = false;                          // the TCP client reported a connection
};

} // namespace relay
