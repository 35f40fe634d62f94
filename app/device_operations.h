// The six operation buttons and what a successful reply to each of them does.
//
// Each button turns its controls into one command code and parameter, sends
// them, and then records the code in last_command, whether or not anything went
// out. A good status-0 reply is paired with the operation through last_command.
#pragma once

#include "exchange_state.h"
#include "relay_protocol.h"

#include <QString>

#include <cstdint>

namespace app {

// The controls of the operation pages, and the few others a reply changes.
class OperationsView {
public:
    virtual ~OperationsView() = default;

    virtual int NewDeviceId() const = 0;        // sp, the ID to give the board (1..254)
    virtual int BaudSettingIndex() const = 0;   // ComboBox1's selected index, -1 for none
    virtual bool OutputTicked(int k) const = 0; // "OUT0".."OUT3" (CheckBox33..CheckBox36)
    virtual int RelayActionIndex() const = 0;   // RadioGroup1's selected index, 0 = "On Relay"

    // Label7's caption as stored: the label draws "&" by its accelerator rule.
    virtual void SetVersionCaption(const QString& caption) = 0;
    virtual void SetInputTicked(int k, bool ticked) = 0; // "IN0".."IN3" (CheckBox1..CheckBox4)
    virtual void SetRelayTicked(int k, bool ticked) = 0; // "RLY0".."RLY3" (CheckBox5..CheckBox8)

    virtual void SetDeviceId(int id) = 0;        // SpinEdit4's value
    virtual int ComBaudIndex() const = 0;        // ComboBox3's selected index, -1 for none
    virtual void SetComBaudIndex(int index) = 0; // -1 clears the selection and the text
    // Comm1's BaudRate (the window maps bits per second to its rate); applied at once if open.
    virtual void SetCommBaudRate(int bitsPerSecond) = 0;

    virtual void SetStatusText(const QString& text) = 0; // Label1, the status line
};

class DeviceOperations {
public:
    // Installs itself as `protocol`'s OnSuccessReply.
    DeviceOperations(relay::ExchangeState& state, relay::RelayProtocol& protocol,
                     OperationsView& view);
    DeviceOperations(const DeviceOperations&) = delete;
    DeviceOperations& operator=(const DeviceOperations&) = delete;

    void Button1Click(); // "Begin Set" in "Set ID"
    void Button3Click(); // "Begin Set" in "Set Baudrate"
    void Button5Click(); // "Start"
    void RClick();       // "Read Version"
    void Button7Click(); // "Read State"
    void Button4Click(); // "Reset Devicee"

    // The success handler of `lastCommand`; other codes do nothing.
    void success_reply(std::uint8_t lastCommand);
    void process_a6();
    void process_a7();

private:
    void send(std::uint8_t code, std::uint8_t parameter);

    relay::ExchangeState& state_;
    relay::RelayProtocol& protocol_;
    OperationsView& view_;
};

} // namespace app
