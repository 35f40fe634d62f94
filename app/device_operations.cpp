/*
 * Turns the buttons of the operation pages into commands for the board and a good reply into
 * changes of the view. A click reads its controls, and send passes code and parameter to the
 * protocol and records the code. The protocol later calls back into success_reply, which picks the
 * effect by command code. Most replies need just a status text, while process_a6 and process_a7
 * also read the reply's data from rx_buffer in the shared ExchangeState.
 */
#include "device_operations.h"

#include "frame.h"

#include <algorithm>

namespace app {
namespace {

// Positions within the whole frame as it lies in rx_buffer: the state bytes are counted from the
// start of the data, so the data's own offset is added.
constexpr std::size_t kStateInputOffset = relay::kOffData + relay::kStateInputByte;
constexpr std::size_t kStateRelayOffset = relay::kOffData + relay::kStateRelayByte;

} // namespace

DeviceOperations::DeviceOperations(relay::ExchangeState& state, relay::RelayProtocol& protocol,
                                   OperationsView& view)
    : state_(state), protocol_(protocol), view_(view) {
    // The callback holds a bare pointer to this object, so the protocol must not call it once this
    // object is gone.
    protocol_.OnSuccessReply = [this](std::uint8_t lastCommand) { success_reply(lastCommand); };
}

void DeviceOperations::send(std::uint8_t code, std::uint8_t parameter) {
    protocol_.send_command(code, parameter);
    state_.last_command = code;
}

void DeviceOperations::Button1Click() {
    send(relay::cmd::SetId, static_cast<std::uint8_t>(view_.NewDeviceId()));
}

void DeviceOperations::Button3Click() {
    // No selection (-1) goes out as 0xFF.
    send(relay::cmd::SetBaud, static_cast<std::uint8_t>(view_.BaudSettingIndex()));
}

void DeviceOperations::Button5Click() {
    // Bit k stands for output k: OUT0 and OUT2 ticked give 0x01 | 0x04 = 0x05. With nothing ticked
    // the command still goes out, with mask 0.
    std::uint8_t mask = 0;
    for (int k = 0; k < relay::kRelayCount; ++k)
        if (view_.OutputTicked(k))
            mask |= static_cast<std::uint8_t>(1u << k);
    // Index 0 alone means switching on; every other index sends RelayOff.
    const std::uint8_t code =
        view_.RelayActionIndex() == 0 ? relay::cmd::RelayOn : relay::cmd::RelayOff;
    send(code, mask);
}

void DeviceOperations::RClick() {
    // Emptied before sending, so that an earlier version text is not taken for the answer when no
    // reply comes.
    view_.SetVersionCaption(QString());
    send(relay::cmd::ReadVersion, 0);
}

void DeviceOperations::Button7Click() {
    // process_a7 ticks inputs but does not untick them, so this clearing is what removes the marks
    // of an earlier reading.
    for (int k = 0; k < relay::kInputCount; ++k)
        view_.SetInputTicked(k, false);
    for (int k = 0; k < relay::kRelayCount; ++k)
        view_.SetRelayTicked(k, false);
    send(relay::cmd::ReadState, 0);
}

void DeviceOperations::Button4Click() {
    send(relay::cmd::Reset, 0);
}

void DeviceOperations::success_reply(std::uint8_t lastCommand) {
    switch (lastCommand) {
    case relay::cmd::SetId:
        view_.SetStatusText(QStringLiteral("Set ID Successful!"));
        view_.SetDeviceId(view_.NewDeviceId());
        break;
    case relay::cmd::SetBaud: {
        view_.SetStatusText(QStringLiteral("Set Baudrate Successful!"));
        view_.SetComBaudIndex(view_.BaudSettingIndex());
        // The index is read back from the box, so the rate follows the selection the box really
        // has. An index that yields no positive rate leaves the port's speed alone.
        const int index = view_.ComBaudIndex();
        if (const int rate = relay::baudRateForIndex(index); rate > 0)
            view_.SetCommBaudRate(rate);
        break;
    }
    case relay::cmd::RelayOn:
        view_.SetStatusText(QStringLiteral("On Relay Successful!"));
        break;
    case relay::cmd::RelayOff:
        view_.SetStatusText(QStringLiteral("Off Relay Successful!"));
        break;
    case relay::cmd::ReadVersion:
        process_a6();
        break;
    case relay::cmd::ReadState:
        process_a7();
        break;
    case relay::cmd::Reset:
        view_.SetStatusText(QStringLiteral("Reset Device Successful!"));
        break;
    default:
        break;
    }
}

void DeviceOperations::process_a6() {
    // One single-byte character per data byte of the reply, at most sixteen; the
    // first zero byte ends the text. Nothing beyond the reply's own data is read.
    const std::uint8_t* text = state_.rx_buffer.data() + relay::kOffData;
    const std::size_t length = relay::versionTextLength(text, state_.rx_buffer[relay::kOffLength]);
    // The length is passed along because the text need not end in a zero byte within the reply.
    view_.SetVersionCaption(
        QString::fromLatin1(reinterpret_cast<const char*>(text), static_cast<qsizetype>(length)));
}

void DeviceOperations::process_a7() {
    // The dispatcher runs this only for a reply holding both bytes; a shorter one
    // has no state to show.
    if (state_.rx_buffer[relay::kOffLength] < relay::replyDataNeeded(relay::cmd::ReadState))
        return;
    // Both bytes are active-low: after inverting, bit k set means input/relay k is on.
    std::uint8_t& inputs = state_.rx_buffer[kStateInputOffset];
    // The reference writes the inverted byte back into rx_buffer, so this must run once per reply:
    // a second run would invert it again. An inverted value of 0x05 ticks IN0 and IN2.
    inputs = relay::flipActiveLow(inputs);
    for (int k = 0; k < relay::kRelayCount; ++k)
        view_.SetRelayTicked(k, false);
    for (int k = 0; k < relay::kInputCount; ++k)
        if (inputs & (1u << k))
            view_.SetInputTicked(k, true);

    std::uint8_t& relays = state_.rx_buffer[kStateRelayOffset];
    relays = relay::flipActiveLow(relays);
    for (int k = 0; k < relay::kRelayCount; ++k)
        if (relays & (1u << k))
            view_.SetRelayTicked(k, true);

    view_.SetStatusText(QStringLiteral("Read ok!"));
}

} // namespace app
