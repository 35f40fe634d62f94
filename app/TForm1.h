// The main window: every control of the relay tool, its timers and the
// exchange state shared by the operations, the request sender, the reply
// gatherer and the links.
//
// Controls keep their designer names (also their objectName) and are public so
// the handlers wired in elsewhere and the tests reach them as the window's own
// code would.
#pragma once

#include "TComm1.h"
#include "bit_btn.h"
#include "caption_label.h"
#include "client_socket.h"
#include "clock.h"
#include "combo_box.h"
#include "device_operations.h"
#include "exchange_record.h"
#include "exchange_state.h"
#include "links_view.h"
#include "list_box.h"
#include "protocol_view.h"
#include "radio_group.h"
#include "relay_protocol.h"
#include "serial_link.h"
#include "spin_edit.h"
#include "tcp_link.h"
#include "timer.h"

#include <QWidget>

#include <memory>

class QCheckBox;
class QGroupBox;
class QLineEdit;
class QPushButton;
class QTabWidget;

// The window implements the narrow views through which the protocol, the
// operations and the links reach its controls; it holds no protocol logic.
class TForm1 : public QWidget,
               public relay::ProtocolView,
               public relay::RequestLinks,
               public app::OperationsView,
               public links::LinksView {
    Q_OBJECT
public:
    explicit TForm1(platform::Clock& clock = platform::Clock::system(),
                    std::shared_ptr<serial::SerialCalls> serialCalls = systemSerialCalls(),
                    QWidget* parent = nullptr);
    ~TForm1() override;

    // Event handlers.
    void FormCreate();
    void BitBtn1Click();

    // Frames sent, replies gathered and status texts shown go to `record` from now
    // on; nullptr stops that. The record must outlive the window or be taken back.
    void SetExchangeRecord(app::ExchangeRecord* record) { record_ = record; }
    // The link a request goes out on: the serial device (the serial port wins, as
    // for sending), "tcp HOST:PORT", or "-" with neither open.
    QString LinkName() const;

    // "TCP/IP"
    QGroupBox* GroupBox4 = nullptr;
    platform::BitBtn* BitBtn3 = nullptr; // "Connect TCP"
    platform::CaptionLabel* Label3 = nullptr;
    QLineEdit* Edit1 = nullptr; // target port
    platform::CaptionLabel* Label5 = nullptr;
    QLineEdit* Edit2 = nullptr; // target address

    // "COM"
    QGroupBox* grp1 = nullptr;
    platform::BitBtn* BitBtn2 = nullptr;     // "Open com"
    platform::ComboBox* ComboBox2 = nullptr; // port
    platform::ComboBox* ComboBox3 = nullptr; // baud rate

    platform::CaptionLabel* Label2 = nullptr;
    platform::SpinEdit* SpinEdit4 = nullptr; // device ID

    QTabWidget* PageControl1 = nullptr;

    // Page "Set"
    QWidget* TabSheet1 = nullptr;
    QGroupBox* GroupBox1 = nullptr;
    platform::SpinEdit* sp = nullptr; // new ID
    QPushButton* Button1 = nullptr;
    QGroupBox* GroupBox2 = nullptr;
    platform::ComboBox* ComboBox1 = nullptr; // new baud rate
    QPushButton* Button3 = nullptr;

    // Page "Operation Relay "
    QWidget* TabSheet3 = nullptr;
    QGroupBox* GroupBox3 = nullptr;
    QCheckBox* CheckBox33 = nullptr;
    QCheckBox* CheckBox34 = nullptr;
    QCheckBox* CheckBox35 = nullptr;
    QCheckBox* CheckBox36 = nullptr;
    QPushButton* Button5 = nullptr;
    platform::RadioGroup* RadioGroup1 = nullptr;

    // Page "State"
    QWidget* TabSheet4 = nullptr;
    QPushButton* R = nullptr;                 // "Read Version"
    platform::CaptionLabel* Label7 = nullptr; // version text
    QPushButton* Button7 = nullptr;
    QPushButton* Button4 = nullptr;
    QGroupBox* GroupBox5 = nullptr;
    QCheckBox* CheckBox1 = nullptr;
    QCheckBox* CheckBox2 = nullptr;
    QCheckBox* CheckBox3 = nullptr;
    QCheckBox* CheckBox4 = nullptr;
    QGroupBox* GroupBox6 = nullptr;
    QCheckBox* CheckBox5 = nullptr;
    QCheckBox* CheckBox6 = nullptr;
    QCheckBox* CheckBox7 = nullptr;
    QCheckBox* CheckBox8 = nullptr;

    platform::BitBtn* BitBtn1 = nullptr; // "Exit"
    platform::CaptionLabel* Label15 = nullptr;
    platform::SpinEdit* SpinEdit1 = nullptr; // "Out time"
    platform::CaptionLabel* Label4 = nullptr;
    platform::CaptionLabel* Label1 = nullptr; // status line

    // Lower strip, below the initial client height.
    platform::CaptionLabel* Label8 = nullptr;
    QLineEdit* Edit4 = nullptr; // last request sent
    platform::CaptionLabel* Label9 = nullptr;
    QLineEdit* Edit5 = nullptr;            // last good reply
    platform::ListBox* ListBox1 = nullptr; // exchange log

    platform::Timer Timer1; // response timer
    platform::Timer Timer2; // gather timer

    relay::ExchangeState state;

    TComm Comm1;                           // serial port
    platform::TClientSocket ClientSocket1; // TCP client

    // Protocol routines, device operations and link handlers, wired to the controls.
    std::unique_ptr<relay::RelayProtocol> protocol;
    std::unique_ptr<app::DeviceOperations> operations;
    std::unique_ptr<links::TcpLink> tcpLink;
    std::unique_ptr<links::SerialLink> serialLink;

    // relay::ProtocolView
    int DeviceId() const override;
    int OutTime() const override;
    void SetSendText(const QString& text) override;
    void SetReceivedText(const QString& text) override;
    void SetStatusText(const QString& text) override;
    void AddLogLine(const QString& text) override;
    int LogItemIndex() const override;
    void SetLogItemIndex(int index) override;

    // relay::RequestLinks
    bool SerialPortOpen() const override;
    void SerialWriteBytes(const std::uint8_t* buffer, int high) override;
    void TcpSend(const std::uint8_t* buffer, int count) override;

    // app::OperationsView
    int NewDeviceId() const override;
    int BaudSettingIndex() const override;
    bool OutputTicked(int k) const override;
    int RelayActionIndex() const override;
    void SetVersionCaption(const QString& caption) override;
    void SetInputTicked(int k, bool ticked) override;
    void SetRelayTicked(int k, bool ticked) override;
    void SetDeviceId(int id) override;
    int ComBaudIndex() const override;
    void SetComBaudIndex(int index) override;
    void SetCommBaudRate(int bitsPerSecond) override;

    // links::LinksView
    QString TcpButtonCaption() const override;
    void SetTcpButtonCaption(const QString& caption) override;
    void SetTcpButtonColor(const QColor& color) override;
    void SetTcpButtonEnabled(bool enabled) override;
    void SetSerialButtonCaption(const QString& caption) override;
    void SetSerialButtonColor(const QColor& color) override;
    void SetSerialButtonEnabled(bool enabled) override;
    QString TargetPortText() const override;
    QString TargetHostText() const override;
    int ComPortIndex() const override;

private:
    void recordGathered();

    app::ExchangeRecord* record_ = nullptr;

    void loadComm1();
    void wireHandlers();
    void createConnectionControls();
    void createSetPage();
    void createRelayPage();
    void createStatePage();
    void createBottomControls();
};
