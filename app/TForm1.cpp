/*
 * Builds the main window in code and connects its controls to the protocol, operation and link
 * objects. The constructor creates the controls, loads the serial settings, wires the handlers and
 * then applies the start values, and each step uses objects the earlier ones made. A click runs a
 * method of an operation or link object, which works on the window through the view overrides in
 * the second half. Sending comes back here too, through the RequestLinks overrides, and gathered
 * replies are handed on by the tick of Timer2. When an exchange record is set, frames are copied
 * to it before they go further.
 */
#include "TForm1.h"

#include "com_names.h"
#include "exception_handler.h"
#include "frame.h"

#include <QApplication>
#include <QCheckBox>
#include <QGroupBox>
#include <QLineEdit>
#include <QPainter>
#include <QPushButton>
#include <QTabWidget>

namespace {

// The rates a board can be set to, as the lists show them ("9600", "9600BPS").
QStringList baudRateTexts(const char* suffix) {
    QStringList texts;
    // The texts keep the order of relay::kBaudRates, so an item's index in a list is also the
    // index of its rate in that table.
    for (int rate : relay::kBaudRates)
        texts << QString::number(rate) + QLatin1String(suffix);
    return texts;
}

// Stand-ins for the designer's faces, which Linux does not have, at the
// designed pixel sizes: a narrow sans-serif face for the window (the captions
// were laid out for a narrow bitmap face; the plain face is a fallback) and a
// monospace face for the exchange texts.
QFont sansFont(int pixels) {
    QFont font;
    font.setFamilies({QStringLiteral("DejaVu Sans Condensed"), QStringLiteral("DejaVu Sans"),
                      QStringLiteral("Liberation Sans")});
    // The hint steers Qt's font matching when none of the named families is installed. The size is
    // in pixels, not points, because the controls sit at fixed pixel positions and the text must
    // not grow with the screen's DPI.
    font.setStyleHint(QFont::SansSerif);
    font.setPixelSize(pixels);
    return font;
}

QFont monoFont(int pixels) {
    QFont font;
    font.setFamilies({QStringLiteral("DejaVu Sans Mono"), QStringLiteral("Liberation Mono"),
                      QStringLiteral("Courier New")});
    font.setStyleHint(QFont::TypeWriter);
    font.setFixedPitch(true);
    font.setPixelSize(pixels);
    return font;
}

QFont boldFont(QFont font) {
    font.setBold(true);
    return font;
}

// Changes the colour for the active and inactive states and leaves the disabled one alone, so a
// disabled widget still looks disabled.
void setTextColor(QWidget* widget, QPalette::ColorRole role, const QColor& color) {
    QPalette colours = widget->palette();
    colours.setColor(QPalette::Active, role, color);
    colours.setColor(QPalette::Inactive, role, color);
    widget->setPalette(colours);
}

// Names the control as in the layout and puts it at (left, top) of its parent.
template <typename W> W* place(W* widget, const char* name, int left, int top) {
    widget->setObjectName(QLatin1String(name));
    widget->move(left, top);
    return widget;
}

// This overload also fixes the size; the shorter one above leaves the widget's size as it is. Both
// return the widget with its own type, so a control can be created, placed and stored in one
// expression.
template <typename W>
W* place(W* widget, const char* name, int left, int top, int width, int height) {
    widget->setObjectName(QLatin1String(name));
    widget->setGeometry(left, top, width, height);
    return widget;
}

platform::CaptionLabel* label(QWidget* parent, const char* name, int left, int top,
                              const QString& caption) {
    return place(new platform::CaptionLabel(caption, parent), name, left, top);
}

platform::SpinEdit* spinEdit(QWidget* parent, const char* name, QRect geometry, int minValue,
                             int maxValue, int increment, int value) {
    auto* edit = place(new platform::SpinEdit(parent), name, geometry.x(), geometry.y(),
                       geometry.width(), geometry.height());
    // The limits go in before the value, so that the value meets its final range: the "Out time"
    // box gets 100 to 10000 first and 500 after that.
    edit->SetMinValue(minValue);
    edit->SetMaxValue(maxValue);
    edit->SetIncrement(increment);
    edit->SetValue(value);
    return edit;
}

platform::ComboBox* comboBox(QWidget* parent, const char* name, QRect geometry,
                             const QStringList& items, int itemIndex) {
    auto* box = place(new platform::ComboBox(parent), name, geometry.x(), geometry.y(),
                      geometry.width(), geometry.height());
    box->addItems(items); // selects item 0 by itself
    // Needed even for index 0 or -1, since filling the box has already changed the selection. With
    // -1 the box starts with no item chosen.
    box->SetItemIndex(itemIndex);
    return box;
}

QCheckBox* checkBox(QWidget* parent, const char* name, QRect geometry, const QString& caption) {
    return place(new QCheckBox(caption, parent), name, geometry.x(), geometry.y(), geometry.width(),
                 geometry.height());
}

// Button appears only in the result, so the caller must name it, as in button<QPushButton>(...).
// The type needs a constructor taking a caption and a parent.
template <typename Button>
Button* button(QWidget* parent, const char* name, QRect geometry, const QString& caption) {
    return place(new Button(caption, parent), name, geometry.x(), geometry.y(), geometry.width(),
                 geometry.height());
}

QGroupBox* groupBox(QWidget* parent, const char* name, QRect geometry, const QString& title) {
    return place(new QGroupBox(title, parent), name, geometry.x(), geometry.y(), geometry.width(),
                 geometry.height());
}

QLineEdit* edit(QWidget* parent, const char* name, QRect geometry, const QString& text) {
    auto* line = place(new QLineEdit(text, parent), name, geometry.x(), geometry.y(),
                       geometry.width(), geometry.height());
    line->setCursorPosition(0); // a text longer than the box shows its start
    return line;
}

QWidget* tabSheet(QTabWidget* pages, const char* name, const QString& caption) {
    // Created without a parent because addTab hands the sheet to the tab widget, which then owns
    // it. Pages appear in the order of these calls.
    auto* sheet = new QWidget;
    sheet->setObjectName(QLatin1String(name));
    pages->addTab(sheet, caption);
    return sheet;
}

const QColor kBlue(0, 0, 255);
const QColor kRed(255, 0, 0);

// The "Exit" glyph, a red cross, drawn here: a fixed glyph like the designer's, where
// the style's icon comes from the desktop's icon theme, and looking it up there
// (theme folders, icon engine and image format plugins) took about a third of the
// window's start-up time.
QIcon exitGlyph() {
    QPixmap glyph(16, 16);
    // A new pixmap holds undefined pixels, so it must be cleared before anything is drawn on it.
    glyph.fill(Qt::transparent);
    QPainter painter(&glyph);
    painter.setRenderHint(QPainter::Antialiasing);
    const QLineF strokes[] = {{3.5, 3.5, 12.5, 12.5}, {12.5, 3.5, 3.5, 12.5}};
    // The same two diagonals are drawn twice: first 4 pixels wide in dark red, then 2 wide in a
    // brighter red, which leaves a dark rim of 1 pixel on each side. With round caps the wide
    // stroke reaches from 3.5 - 2 = 1.5 to 12.5 + 2 = 14.5, so it stays inside the 16 pixels.
    painter.setPen(QPen(QColor(120, 20, 20), 4, Qt::SolidLine, Qt::RoundCap));
    painter.drawLines(strokes, 2);
    painter.setPen(QPen(QColor(225, 50, 50), 2, Qt::SolidLine, Qt::RoundCap));
    painter.drawLines(strokes, 2);
    return QIcon(glyph);
}

} // namespace

// The 2000 given to Timer1 lasts until FormCreate replaces it with the value of SpinEdit1, which
// starts at 500.
TForm1::TForm1(platform::Clock& clock, std::shared_ptr<serial::SerialCalls> serialCalls,
               QWidget* parent)
    : QWidget(parent), Timer1(clock, 2000), Timer2(clock, 100),
      Comm1(clock, std::move(serialCalls)), ClientSocket1(clock) {
    setObjectName(QStringLiteral("Form1"));
    setWindowTitle(QStringLiteral("TOLVANE V2.2"));
    setFont(sansFont(16));
    QPalette colours = palette();
    colours.setColor(QPalette::Window, colours.color(QPalette::Button));
    colours.setColor(QPalette::WindowText, Qt::black);
    // A disabled button keeps the style's grey caption, so a locked link button looks locked.
    colours.setColor(QPalette::Active, QPalette::ButtonText, Qt::black);
    colours.setColor(QPalette::Inactive, QPalette::ButtonText, Qt::black);
    colours.setColor(QPalette::Text, Qt::black);
    setPalette(colours);
    // Qt does not paint the background of a child widget by itself, so this matters when the
    // window is given a parent.
    setAutoFillBackground(true);

    // createSetPage must run before the two other page methods, because it makes the PageControl1
    // they add their sheets to.
    createConnectionControls();
    createSetPage();
    createRelayPage();
    createStatePage();
    createBottomControls();

    // The height of 278 ends above y = 296, where the "Send Data" row starts, so the two text rows
    // and the log come into view when the window is made taller.
    setGeometry(274, 129, 632, 278);
    // The serial settings go in before wireHandlers, while this window has no receive handler
    // attached to Comm1 yet.
    loadComm1();
    wireHandlers();
    FormCreate();
}

// Members are destroyed in reverse order of declaration, so the link, operation and protocol
// objects go before the socket, serial port, state and timers they were given. The controls go
// last, when the QWidget base deletes its children.
TForm1::~TForm1() = default;

void TForm1::createConnectionControls() {
    // Siblings created later lie on top, so each group box must be created before the window's own
    // controls that cover it. Those controls use window coordinates: BitBtn2 at (136, 32) appears
    // at (8, 24) inside grp1, which starts at (128, 8).
    GroupBox4 = groupBox(this, "GroupBox4", {8, 8, 113, 177}, QStringLiteral("TCP/IP"));
    BitBtn3 = button<platform::BitBtn>(GroupBox4, "BitBtn3", {4, 24, 101, 25},
                                       QStringLiteral("Connect TCP"));
    BitBtn3->setFont(boldFont(sansFont(13)));
    BitBtn3->SetFontColor(kBlue);
    Label3 = label(GroupBox4, "Label3", 8, 64, QStringLiteral("Target Port"));
    Label5 = label(GroupBox4, "Label5", 8, 120, QStringLiteral("Target IP"));
    // The edits lie over the group but belong to the window.
    Edit1 = edit(this, "Edit1", {16, 96, 81, 28}, QStringLiteral("20108"));
    // This machine: the whole address fits the box, and nothing leaves the machine
    // until the user types the board's address.
    Edit2 = edit(this, "Edit2", {10, 152, 97, 24}, QStringLiteral("127.0.0.1"));

    grp1 = groupBox(this, "grp1", {128, 8, 97, 121}, QStringLiteral("COM"));
    BitBtn2 =
        button<platform::BitBtn>(this, "BitBtn2", {136, 32, 81, 25}, QStringLiteral("Open com"));
    BitBtn2->setFont(boldFont(sansFont(13)));
    BitBtn2->SetFontColor(kBlue);
    QStringList ports;
    // Item 0 is COM1, so the index is one less than the port's number.
    for (int i = 1; i <= 14; ++i)
        ports << QStringLiteral("COM%1").arg(i);
    ComboBox2 = comboBox(this, "ComboBox2", {136, 67, 73, 21}, ports, 0);
    ComboBox3 = comboBox(this, "ComboBox3", {136, 96, 73, 24}, baudRateTexts(""), -1);
    ComboBox3->SetText(QStringLiteral("9600"));

    Label2 = label(this, "Label2", 136, 136, QStringLiteral("Device ID"));
    SpinEdit4 = spinEdit(this, "SpinEdit4", {136, 160, 73, 26}, relay::kMinDeviceId,
                         relay::kMaxDeviceId, 1, 1);
}

void TForm1::createSetPage() {
    // The later page methods rely on this tab widget, and so does the choice of the start page at
    // the end of createStatePage.
    PageControl1 = place(new QTabWidget(this), "PageControl1", 232, 8, 385, 225);
    TabSheet1 = tabSheet(PageControl1, "TabSheet1", QStringLiteral("Set"));

    GroupBox1 = groupBox(TabSheet1, "GroupBox1", {16, 16, 145, 137}, QStringLiteral("Set ID"));
    sp = spinEdit(GroupBox1, "sp", {32, 48, 57, 30}, relay::kMinDeviceId, relay::kMaxDeviceId, 1,
                  1);
    Button1 =
        button<QPushButton>(GroupBox1, "Button1", {24, 96, 89, 25}, QStringLiteral("Begin Set"));

    GroupBox2 =
        groupBox(TabSheet1, "GroupBox2", {176, 16, 185, 137}, QStringLiteral("Set Baudrate"));
    // Preselects the second rate of relay::kBaudRates. BaudSettingIndex returns this box's index,
    // so the items must stay in the table's order.
    ComboBox1 = comboBox(GroupBox2, "ComboBox1", {16, 32, 145, 28}, baudRateTexts("BPS"), 1);
    Button3 =
        button<QPushButton>(GroupBox2, "Button3", {40, 96, 89, 25}, QStringLiteral("Begin Set"));
}

void TForm1::createRelayPage() {
    TabSheet3 = tabSheet(PageControl1, "TabSheet3", QStringLiteral("Operation Relay "));
    TabSheet3->setToolTip(QStringLiteral("You can use computer to on  same of  relays"));

    GroupBox3 =
        groupBox(TabSheet3, "GroupBox3", {48, 16, 281, 161}, QStringLiteral("ON or OFF Relay"));
    // OUT0 to OUT3 correspond to k = 0 to 3 in OutputTicked, which lists these four boxes in the
    // same order.
    CheckBox33 = checkBox(GroupBox3, "CheckBox33", {8, 24, 97, 17}, QStringLiteral("OUT0"));
    CheckBox34 = checkBox(GroupBox3, "CheckBox34", {8, 42, 97, 17}, QStringLiteral("OUT1"));
    CheckBox35 = checkBox(GroupBox3, "CheckBox35", {8, 61, 97, 17}, QStringLiteral("OUT2"));
    CheckBox36 = checkBox(GroupBox3, "CheckBox36", {8, 80, 97, 17}, QStringLiteral("OUT3"));
    Button5 = button<QPushButton>(GroupBox3, "Button5", {72, 112, 89, 33}, QStringLiteral("Start"));
    RadioGroup1 = place(new platform::RadioGroup(GroupBox3), "RadioGroup1", 144, 24, 113, 73);
    RadioGroup1->setTitle(QStringLiteral("Select"));
    // The items must exist before one can be selected. Their order fixes what RelayActionIndex
    // returns: 0 for "On Relay", 1 for "Off Relay".
    RadioGroup1->SetItems({QStringLiteral("On Relay"), QStringLiteral("Off Relay")});
    RadioGroup1->SetItemIndex(0);
}

void TForm1::createStatePage() {
    TabSheet4 = tabSheet(PageControl1, "TabSheet4", QStringLiteral("State"));

    R = button<QPushButton>(TabSheet4, "R", {48, 8, 105, 25}, QStringLiteral("Read Version"));
    Label7 = label(TabSheet4, "Label7", 184, 16, QStringLiteral(" "));
    Button7 =
        button<QPushButton>(TabSheet4, "Button7", {48, 40, 105, 25}, QStringLiteral("Read State"));
    Button4 = button<QPushButton>(TabSheet4, "Button4", {200, 40, 129, 25},
                                  QStringLiteral("Reset Devicee"));

    // The input boxes' size is not given by the layout: each reaches to the next one's left.
    GroupBox5 = groupBox(TabSheet4, "GroupBox5", {48, 72, 273, 57}, QStringLiteral("INPUT STATE"));
    CheckBox1 = checkBox(GroupBox5, "CheckBox1", {8, 24, 64, 17}, QStringLiteral("IN0"));
    CheckBox2 = checkBox(GroupBox5, "CheckBox2", {80, 24, 64, 17}, QStringLiteral("IN1"));
    CheckBox3 = checkBox(GroupBox5, "CheckBox3", {144, 24, 64, 17}, QStringLiteral("IN2"));
    CheckBox4 = checkBox(GroupBox5, "CheckBox4", {208, 24, 64, 17}, QStringLiteral("IN3"));

    // The relay boxes lie over the frame "RELAY STATE" but belong to the page.
    GroupBox6 = groupBox(TabSheet4, "GroupBox6", {48, 136, 273, 49}, QStringLiteral("RELAY STATE"));
    // Created after GroupBox6 so that they lie above it. Their positions are relative to the page:
    // (56, 160) is (8, 24) inside the frame at (48, 136).
    CheckBox5 = checkBox(TabSheet4, "CheckBox5", {56, 160, 64, 17}, QStringLiteral("RLY0"));
    CheckBox6 = checkBox(TabSheet4, "CheckBox6", {120, 160, 64, 17}, QStringLiteral("RLY1"));
    CheckBox7 = checkBox(TabSheet4, "CheckBox7", {184, 160, 64, 17}, QStringLiteral("RLY2"));
    CheckBox8 = checkBox(TabSheet4, "CheckBox8", {248, 160, 64, 17}, QStringLiteral("RLY3"));

    // A QTabWidget shows the first page added to it, here "Set", unless told otherwise, so the
    // start page has to be chosen explicitly.
    PageControl1->setCurrentWidget(TabSheet3);
}

void TForm1::createBottomControls() {
    BitBtn1 = button<platform::BitBtn>(this, "BitBtn1", {8, 240, 83, 25}, QStringLiteral("Exit"));
    BitBtn1->setFont(boldFont(sansFont(16)));
    BitBtn1->setIcon(exitGlyph());

    Label15 = label(this, "Label15", 102, 245, QStringLiteral("Out time"));
    // The reply timeout in milliseconds, from 100 to 10000 in steps of 100. OutTime hands the
    // current value to the protocol.
    SpinEdit1 = spinEdit(this, "SpinEdit1", {168, 240, 73, 30}, 100, 10000, 100, 500);
    Label4 = label(this, "Label4", 246, 244, QStringLiteral("ms"));
    Label1 = label(this, "Label1", 288, 248, QString());
    Label1->setFont(boldFont(sansFont(16)));
    setTextColor(Label1, QPalette::WindowText, kRed);

    Label8 = label(this, "Label8", 8, 296, QStringLiteral("Send Data"));
    Edit4 = edit(this, "Edit4", {120, 296, 481, 24}, QString());
    // Disabled, so the user cannot type here, while SetSendText can still change the text. The
    // same holds for Edit5 and SetReceivedText.
    Edit4->setEnabled(false);
    Label9 = label(this, "Label9", 8, 328, QStringLiteral("Received data"));
    Edit5 = edit(this, "Edit5", {120, 328, 481, 20}, QString());
    Edit5->setEnabled(false);
    Edit5->setFont(monoFont(12));
    ListBox1 = place(new platform::ListBox(this), "ListBox1", 8, 360, 601, 97);
    ListBox1->setFont(monoFont(12));
    ListBox1->SetItemHeight(12);
}

void TForm1::FormCreate() {
    Label1->SetCaption(QString());
    SpinEdit4->SetValue(1);
    // Needs SpinEdit1, which is why this method runs after the controls are built.
    Timer1.SetInterval(SpinEdit1->Value());
}

void TForm1::BitBtn1Click() {
    // Goes through the window's close event, just as closing it from the title bar does.
    close();
}

void TForm1::loadComm1() {
    // The component's published values as the window's layout holds them. The
    // layout also writes PortOpen, DTREnabled, RTSEnabled and a meaningless
    // DataCount while the port is closed; those writes do nothing.
    Comm1.SetCommPort(TComPortNumber::pnCOM2);
    // The port is closed explicitly before the line settings below are loaded; opening it is left
    // to the serial link.
    Comm1.SetPortOpen(false);
    Comm1.SetBaudRate(TBaudRate::br9600);
    Comm1.SetHwHandShaking(THWHandShaking::hhNone);
    Comm1.SetSwHandShaking(TSWHandShaking::shNone);
    Comm1.SetDataBits(TDataBits::DB8);
    Comm1.SetParity(TParity::None);
    Comm1.SetStopBits(TStopBits::SB1);
    Comm1.SetInputLen(0);
    Comm1.SetRThreshold(1);
    Comm1.SetDTREnabled(false);
    Comm1.SetRTSEnabled(false);
    Comm1.SetDataCount(1);
}

void TForm1::wireHandlers() {
    // The window is passed twice, once as the view the protocol shows its texts in and once as the
    // links it sends through. The protocol must exist before the operations, which take a
    // reference to it.
    protocol = std::make_unique<relay::RelayProtocol>(state, *this, *this, Timer1, Timer2);
    operations = std::make_unique<app::DeviceOperations>(state, *protocol, *this);
    // Looks up `protocol` when it is called, not when it is created. Both links share it, so a
    // reply is gathered the same way over either one.
    const auto startGather = [this] { protocol->start_gather(); };
    tcpLink = std::make_unique<links::TcpLink>(state, *this, ClientSocket1, startGather);
    serialLink = std::make_unique<links::SerialLink>(state, *this, Comm1, startGather);

    // Drops the button's checked flag and wraps the handler in platform::guard. With `this` as the
    // context object, Qt ends the connection when the window is destroyed.
    const auto onClick = [this](QPushButton* button, auto handler) {
        connect(button, &QPushButton::clicked, this,
                platform::guard([handler](bool) { handler(); }));
    };
    // Each gathered reply goes to the record as the protocol takes it up.
    Timer2.OnTimer = [this] {
        // Must come before Timer2Timer: it reads rx_buffer and rx_count from the shared state,
        // which may no longer hold this reply once the protocol has run.
        recordGathered();
        protocol->Timer2Timer();
    };

    onClick(BitBtn1, [this] { BitBtn1Click(); });
    onClick(BitBtn2, [this] { serialLink->BitBtn2Click(); });
    onClick(BitBtn3, [this] { tcpLink->BitBtn3Click(); });
    onClick(Button1, [this] { operations->Button1Click(); });
    onClick(Button3, [this] { operations->Button3Click(); });
    onClick(Button5, [this] { operations->Button5Click(); });
    onClick(R, [this] { operations->RClick(); });
    onClick(Button7, [this] { operations->Button7Click(); });
    onClick(Button4, [this] { operations->Button4Click(); });

    // The component and the client run their events guarded themselves.
    Comm1.OnReceiveData = [this](TComm* sender) { serialLink->Comm1ReceiveData(sender); };
    ClientSocket1.OnConnect = [this](platform::TClientSocket* s) {
        tcpLink->ClientSocket1Connect(s);
    };
    ClientSocket1.OnRead = [this](platform::TClientSocket* s) { tcpLink->ClientSocket1Read(s); };
    ClientSocket1.OnDisconnect = [this](platform::TClientSocket* s) {
        tcpLink->ClientSocket1Disconnect(s);
    };
    ClientSocket1.OnError = [this](platform::TClientSocket* s, platform::TErrorEvent e, int& code) {
        tcpLink->ClientSocket1Error(s, e, code);
    };
}

QString TForm1::LinkName() const {
    // Tested before TCP, so an open serial port gives the name even while a TCP connection is up.
    if (Comm1.PortOpen()) {
        // The port value counts from zero, hence the + 1: a value of 1 gives "COM2". If no device
        // name is found for it, the COM name itself is returned.
        const std::string name = "COM" + std::to_string(static_cast<int>(Comm1.CommPort()) + 1);
        const std::string device = serial::resolveComName(name);
        return QString::fromStdString(device.empty() ? name : device);
    }
    if (state.tcp_connected)
        return QStringLiteral("tcp %1:%2")
            .arg(ClientSocket1.Host())
            .arg(static_cast<quint16>(ClientSocket1.Port())); // the port the client uses
    return QStringLiteral("-");
}

void TForm1::recordGathered() {
    // Ticks with no bytes gathered leave no entry. The upper limit keeps the record from being
    // told to read more bytes than the receive buffer holds.
    if (record_ && state.rx_count > 0 && state.rx_count <= relay::kRxBufferSize)
        record_->frameReceived(LinkName(), state.rx_buffer.data(),
                               static_cast<std::size_t>(state.rx_count));
}

// relay::ProtocolView

int TForm1::DeviceId() const {
    return SpinEdit4->Value();
}
int TForm1::OutTime() const {
    return SpinEdit1->Value();
}
void TForm1::SetSendText(const QString& text) {
    Edit4->setText(text);
}
void TForm1::SetReceivedText(const QString& text) {
    Edit5->setText(text);
}
void TForm1::SetStatusText(const QString& text) {
    // The response timer sets "time out!" again on every tick: the record gets a
    // text when it appears, not each time it is set again.
    if (record_ && !text.isEmpty() && text != Label1->Caption())
        record_->statusShown(LinkName(), text);
    // Set after the comparison above, which needs the old caption. An empty text is not recorded
    // but does clear the label, so a status that returns after a clear is recorded again: "time
    // out!", empty, "time out!" gives two entries.
    Label1->SetCaption(text);
}
void TForm1::AddLogLine(const QString& text) {
    ListBox1->addItem(text);
}
int TForm1::LogItemIndex() const {
    return ListBox1->ItemIndex();
}
void TForm1::SetLogItemIndex(int index) {
    ListBox1->SetItemIndex(index);
}

// relay::RequestLinks

bool TForm1::SerialPortOpen() const {
    return Comm1.PortOpen();
}
void TForm1::SerialWriteBytes(const std::uint8_t* buffer, int high) {
    // `high` is the index of the last byte, not a count: a frame of 8 bytes comes with high = 7
    // and is recorded as 7 + 1 = 8 bytes. A negative value means no bytes, so nothing is recorded.
    if (record_ && high >= 0)
        record_->frameSent(LinkName(), buffer, static_cast<std::size_t>(high) + 1);
    Comm1.WriteBytes(buffer, high);
}

void TForm1::TcpSend(const std::uint8_t* buffer, int count) {
    // Unlike `high` in SerialWriteBytes, `count` is the number of bytes, so it goes to the record
    // unchanged.
    if (record_ && count > 0)
        record_->frameSent(LinkName(), buffer, static_cast<std::size_t>(count));
    ClientSocket1.SendBuf(buffer, count);
}

// app::OperationsView

int TForm1::NewDeviceId() const {
    return sp->Value();
}
int TForm1::BaudSettingIndex() const {
    return ComboBox1->ItemIndex();
}

bool TForm1::OutputTicked(int k) const {
    const QCheckBox* boxes[relay::kRelayCount] = {CheckBox33, CheckBox34, CheckBox35, CheckBox36};
    // The range test comes first, so boxes[k] is not read for an index outside the array. Such an
    // index counts as not ticked.
    return k >= 0 && k < relay::kRelayCount && boxes[k]->isChecked();
}

int TForm1::RelayActionIndex() const {
    return RadioGroup1->ItemIndex();
}
void TForm1::SetVersionCaption(const QString& caption) {
    Label7->SetCaption(caption);
}

void TForm1::SetInputTicked(int k, bool ticked) {
    QCheckBox* boxes[relay::kInputCount] = {CheckBox1, CheckBox2, CheckBox3, CheckBox4};
    // An index outside the inputs is ignored, and so is one outside the relays in SetRelayTicked.
    if (k >= 0 && k < relay::kInputCount)
        boxes[k]->setChecked(ticked);
}

void TForm1::SetRelayTicked(int k, bool ticked) {
    QCheckBox* boxes[relay::kRelayCount] = {CheckBox5, CheckBox6, CheckBox7, CheckBox8};
    if (k >= 0 && k < relay::kRelayCount)
        boxes[k]->setChecked(ticked);
}

void TForm1::SetDeviceId(int id) {
    // DeviceId reads this same box, so the new ID is what the protocol gets from then on.
    SpinEdit4->SetValue(id);
}
int TForm1::ComBaudIndex() const {
    return ComboBox3->ItemIndex();
}
void TForm1::SetComBaudIndex(int index) {
    ComboBox3->SetItemIndex(index);
}

void TForm1::SetCommBaudRate(int bitsPerSecond) {
    // Searches the enum by its numeric values from 0 up to br115200, so it relies on the rates
    // being numbered without gaps and on br115200 being the highest. For 9600 it stops at the
    // entry whose baudRateValue is 9600. If no entry matches, Comm1 keeps its present rate.
    for (int ordinal = 0; ordinal <= static_cast<int>(TBaudRate::br115200); ++ordinal) {
        const auto rate = static_cast<TBaudRate>(ordinal);
        if (baudRateValue(rate) == static_cast<std::uint32_t>(bitsPerSecond)) {
            Comm1.SetBaudRate(rate);
            return;
        }
    }
}

// links::LinksView

QString TForm1::TcpButtonCaption() const {
    return BitBtn3->text();
}
void TForm1::SetTcpButtonCaption(const QString& caption) {
    BitBtn3->setText(caption);
}
void TForm1::SetTcpButtonColor(const QColor& color) {
    BitBtn3->SetFontColor(color);
}
void TForm1::SetTcpButtonEnabled(bool enabled) {
    BitBtn3->setEnabled(enabled);
}
void TForm1::SetSerialButtonCaption(const QString& caption) {
    BitBtn2->setText(caption);
}
void TForm1::SetSerialButtonColor(const QColor& color) {
    BitBtn2->SetFontColor(color);
}
void TForm1::SetSerialButtonEnabled(bool enabled) {
    BitBtn2->setEnabled(enabled);
}
QString TForm1::TargetPortText() const {
    // The text is returned as typed; turning it into a port number is left to the caller.
    return Edit1->text();
}
QString TForm1::TargetHostText() const {
    return Edit2->text();
}
int TForm1::ComPortIndex() const {
    // Counts from zero in the order the box was filled, so 0 stands for COM1 and 13 for COM14.
    return ComboBox2->ItemIndex();
}
