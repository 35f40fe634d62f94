// The window against tolvane-board over a pseudo-terminal: the real TForm1 with the
// event loop's clock, the real TComm and the system's serial calls, the board's
// pseudo-terminal reached as COMn through TOLVANE_COMn. Buttons are clicked as a
// person would.
#include "board_process.h"
#include "e2e_window.h"

#include <gtest/gtest.h>

#include <QTemporaryDir>
#include <QTest>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <memory>
#include <utility>

namespace {

using testing_support::BoardProcess;
using testing_support::BoxCapture;
using testing_support::exchange;
using testing_support::kE2eWaitMs;
using testing_support::replyText;
using testing_support::requestText;
using testing_support::waitUntil;
using testing_support::WatchedForm;

const QString kOpenError = QStringLiteral("com open error！.");

// The line speed of a terminal in bits per second, -1 when unknown.
int lineRate(int fd) {
    termios settings{};
    if (fd < 0 || tcgetattr(fd, &settings) != 0)
        return -1;
    switch (cfgetospeed(&settings)) {
    case B4800:
        return 4800;
    case B9600:
        return 9600;
    case B19200:
        return 19200;
    case B38400:
        return 38400;
    case B57600:
        return 57600;
    case B115200:
        return 115200;
    default:
        return -1;
    }
}

double processCpuSeconds() {
    timespec now{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

// The far end of a TCP connection, played by the test on 127.0.0.1 (port chosen by the
// system): accepts one client, sends bytes, counts what it receives, resets.
class TcpPeer {
public:
    TcpPeer() {
        listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (listener_ < 0 ||
            ::bind(listener_, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
            ::listen(listener_, 1) != 0)
            return;
        socklen_t length = sizeof address;
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
        port_ = ntohs(address.sin_port);
    }
    ~TcpPeer() {
        for (int fd : {client_, listener_})
            if (fd >= 0)
                ::close(fd);
    }
    TcpPeer(const TcpPeer&) = delete;
    TcpPeer& operator=(const TcpPeer&) = delete;

    bool listening() const { return port_ != 0; }
    quint16 port() const { return port_; }

    // Takes the waiting client, if any; true once there is one.
    bool accept() {
        if (client_ < 0)
            client_ = ::accept4(listener_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        return client_ >= 0;
    }

    bool send(const std::vector<std::uint8_t>& bytes) {
        return client_ >= 0 && ::send(client_, bytes.data(), bytes.size(), MSG_NOSIGNAL) ==
                                   static_cast<ssize_t>(bytes.size());
    }

    // How many bytes the client has sent so far.
    int received() {
        std::uint8_t buffer[256];
        for (ssize_t got; client_ >= 0 && (got = ::recv(client_, buffer, sizeof buffer, 0)) > 0;)
            received_ += static_cast<int>(got);
        return received_;
    }

    // Ends the connection with a reset instead of an orderly close.
    void reset() {
        const linger abort{1, 0};
        ::setsockopt(client_, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
        ::close(std::exchange(client_, -1));
    }

private:
    int listener_ = -1;
    int client_ = -1;
    quint16 port_ = 0;
    int received_ = 0;
};

class SerialLinkEndToEnd : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_NO_FATAL_FAILURE(startBoard({QStringLiteral("--pty")})); }

    void TearDown() override {
        if (slaveFd_ >= 0)
            ::close(slaveFd_);
        qunsetenv("TOLVANE_COM1");
        qunsetenv("TOLVANE_COM3");
    }

    void startBoard(const QStringList& arguments) {
        if (slaveFd_ >= 0)
            ::close(std::exchange(slaveFd_, -1));
        board = std::make_unique<BoardProcess>(arguments);
        ASSERT_TRUE(board->ready()) << board->failure().toStdString();
        ASSERT_FALSE(board->ptySlave().isEmpty());
        // COM1, the first entry of the port list, is the board's pseudo-terminal.
        qputenv("TOLVANE_COM1", board->ptySlave().toLocal8Bit());
        // Opened before the window claims the device, to read its line settings.
        slaveFd_ = ::open(board->ptySlave().toLocal8Bit().constData(),
                          O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
        ASSERT_GE(slaveFd_, 0);
    }

    void openCom() {
        ASSERT_EQ(form.ComboBox2->ItemIndex(), 0);
        form.BitBtn2->click();
        ASSERT_TRUE(form.Comm1.PortOpen()) << "boxes: " << boxes.texts.size();
    }

    // The pseudo-terminal's line speed as the system holds it.
    int portRate() const { return lineRate(slaveFd_); }

    static void pass(int ms) { QTest::qWait(ms); }

    BoxCapture boxes;
    std::unique_ptr<BoardProcess> board;
    WatchedForm form; // destroyed first: the window closes the port before the board ends

private:
    int slaveFd_ = -1;
};

TEST_F(SerialLinkEndToEnd, OpenEveryOperationThenCloseAndReopen) {
    ASSERT_EQ(board->command(QStringLiteral("inputs 1010")), QStringLiteral("ok"));
    openCom();
    EXPECT_EQ(form.BitBtn2->text(), QStringLiteral("CLOSE"));
    EXPECT_EQ(form.BitBtn2->FontColor(), QColor(Qt::red));
    EXPECT_FALSE(form.BitBtn3->isEnabled());
    EXPECT_EQ(portRate(), 9600); // no rate picked in the "COM" group: the layout's 9600

    testing_support::checkEveryOperation(form, *board);
    EXPECT_EQ(portRate(), 115200);

    form.BitBtn2->click();
    EXPECT_EQ(form.BitBtn2->text(), QStringLiteral("OPEN"));
    EXPECT_EQ(form.BitBtn2->FontColor(), QColor(Qt::blue));
    EXPECT_TRUE(form.BitBtn3->isEnabled());
    EXPECT_FALSE(form.Comm1.PortOpen());
    form.Button7->click();
    ASSERT_EQ(boxes.texts.size(), 1u);
    EXPECT_EQ(boxes.texts[0], QStringLiteral("Please connect first!"));

    // Reopened at the rate "Set Baudrate" left in the "COM" group; the board now has ID 9.
    form.BitBtn2->click();
    EXPECT_EQ(form.BitBtn2->text(), QStringLiteral("CLOSE"));
    EXPECT_FALSE(form.BitBtn3->isEnabled());
    EXPECT_EQ(portRate(), 115200);
    ASSERT_TRUE(exchange(form, form.Button7));
    EXPECT_EQ(form.status(), QStringLiteral("Read ok!"));
    EXPECT_EQ(form.Edit5->text(), replyText(9, 0, {0xF5, 0xFF}));
    EXPECT_EQ(boxes.texts.size(), 1u);
}

// The success handler takes the rate from "Set Baudrate" as it stands when the reply
// is processed, and applies it to the open port at once. Changing the choice while the
// request is out tells the window's own change apart from the board's, which moves its
// end of the pseudo-terminal to the rate it was asked for.
TEST_F(SerialLinkEndToEnd, SetBaudrateSuccessMovesTheOpenPortToTheRate) {
    openCom();
    form.ComboBox1->SetItemIndex(0); // 4800BPS
    form.Button3->click();
    form.ComboBox1->SetItemIndex(2); // 19200BPS, before the reply comes
    ASSERT_TRUE(waitUntil([&] { return !form.Timer1.Enabled(); }, kE2eWaitMs));
    EXPECT_EQ(form.Edit4->text(), requestText(1, 0xA1, 0));
    EXPECT_EQ(form.status(), QStringLiteral("Set Baudrate Successful!"));
    EXPECT_EQ(board->stateField(QStringLiteral("baud")), QStringLiteral("0"));
    EXPECT_EQ(form.ComboBox3->ItemIndex(), 2);
    EXPECT_EQ(form.ComboBox3->Text(), QStringLiteral("19200"));
    EXPECT_EQ(form.Comm1.BaudRate(), TBaudRate::br19200);
    EXPECT_EQ(portRate(), 19200);
    EXPECT_EQ(board->stateField(QStringLiteral("pty-rate")), QStringLiteral("19200"));

    // The board was told 4800 and stays there: like a real board it understands
    // nothing at 19200.
    form.statuses.clear();
    form.Button4->click();
    ASSERT_TRUE(waitUntil([&] { return form.timeOuts() > 0; }, kE2eWaitMs));
    // Once it runs at the window's rate, the link goes on.
    EXPECT_EQ(board->command(QStringLiteral("baud 2")), QStringLiteral("ok"));
    form.statuses.clear();
    ASSERT_TRUE(exchange(form, form.Button4));
    EXPECT_EQ(form.status(), QStringLiteral("Reset Device Successful!"));
    EXPECT_TRUE(boxes.texts.empty());
}

TEST_F(SerialLinkEndToEnd, ReplyReadInOnePollIsProcessedOneGatherPeriodLater) {
    openCom();
    form.serialChunks.clear();
    form.statuses.clear();
    ASSERT_TRUE(exchange(form, form.Button4));
    ASSERT_EQ(form.serialChunks.size(), 1u);
    EXPECT_EQ(form.serialChunks[0].bytes, 7);
    const int done = static_cast<int>(form.statuses.indexOf("Reset Device Successful!"));
    ASSERT_GE(done, 0);
    // The gather timer's 100 ms, less the coarse timers' few per cent.
    EXPECT_GE(form.statusTimes[done] - form.serialChunks[0].atMs, 90);
    EXPECT_EQ(form.Edit5->text(), replyText(1, 0, {0}));
    EXPECT_EQ(form.state.rx_count, 0);
}

// More than the reply buffer holds arrives in one poll: the buffer starts over and the
// rest of the chunk is dropped, and the next request still gets its reply.
TEST_F(SerialLinkEndToEnd, GarbageBurstIsSurvivedAndTheNextRequestGetsItsReply) {
    openCom();
    ASSERT_EQ(board->command(QStringLiteral("fault once garbage:400,no-reply")),
              QStringLiteral("ok"));
    form.serialChunks.clear();
    form.Button7->click();
    ASSERT_TRUE(waitUntil([&] { return !form.serialChunks.empty(); }, kE2eWaitMs));
    pass(300);
    EXPECT_GE(form.state.rx_count, 0);
    EXPECT_LT(form.state.rx_count, relay::kRxBufferSize);
    EXPECT_EQ(form.Comm1.DataCount(), 0u);

    ASSERT_EQ(board->command(QStringLiteral("inputs 0001")), QStringLiteral("ok"));
    form.statuses.clear();
    ASSERT_TRUE(exchange(form, form.Button7));
    EXPECT_EQ(form.status(), QStringLiteral("Read ok!"));
    EXPECT_EQ(form.Edit5->text(), replyText(1, 0, {0xFE, 0xFF}));
    EXPECT_TRUE(form.CheckBox1->isChecked());
    EXPECT_TRUE(boxes.texts.empty());
}

// What the board's answer was stays on the status line; bytes that are no frame
// (garbage before the reply, a reply torn over the gather tick) are dropped and
// "time out!" follows.
TEST_F(SerialLinkEndToEnd, ErrorStatusStaysAndBytesThatAreNoFrameEndInTimeOut) {
    struct Case {
        const char* fault;
        QString status; // after Out time and more
    };
    const Case cases[] = {
        {"status:83", QStringLiteral("Parameter Error!")},
        {"status:01", QStringLiteral("Reset Device Error!")},
        {"garbage:3", QStringLiteral("time out!")},
        {"split:300:6", QStringLiteral("time out!")},
    };
    openCom();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.fault);
        ASSERT_EQ(board->command(QStringLiteral("fault once %1").arg(c.fault)),
                  QStringLiteral("ok"));
        form.statuses.clear();
        const QStringList logBefore = form.log();
        form.Button4->click();
        pass(form.SpinEdit1->Value() + 400);
        EXPECT_EQ(form.status(), c.status);
        EXPECT_EQ(form.timeOuts() > 0, c.status == "time out!");
        EXPECT_EQ(form.Timer1.Enabled(), c.status == "time out!");
        EXPECT_EQ(form.Edit5->text(), QString());
        EXPECT_EQ(form.log(), logBefore + QStringList(requestText(1, 0xA8, 0)));
        ASSERT_TRUE(exchange(form, form.Button4));
        EXPECT_EQ(form.status(), QStringLiteral("Reset Device Successful!"));
    }
    EXPECT_TRUE(boxes.texts.empty());
}

// "Reset Devicee", then "Read State" before the reset's reply arrives: that reply
// (one data byte) is shown but not taken as the state; the state reply is.
TEST_F(SerialLinkEndToEnd, ResetReplyArrivingWhileReadStateWaitsIsNotTakenAsTheState) {
    openCom();
    checkLateResetReplyNotTakenAsState(form, *board, [&] {
        return board->log().contains(QStringLiteral("pty < ") + requestText(1, 0xA8, 0));
    });
    EXPECT_TRUE(boxes.texts.empty());
}

TEST_F(SerialLinkEndToEnd, FarEndVanishingIsSurvived) {
    openCom();
    ASSERT_TRUE(exchange(form, form.Button4));
    board->kill();

    // The poll goes on against a hung-up line without spinning: over a second and a
    // half the process uses a small part of one processor (a spin would take it all).
    const double cpuBefore = processCpuSeconds();
    pass(1500);
    EXPECT_LT(processCpuSeconds() - cpuBefore, 0.5);
    EXPECT_TRUE(boxes.texts.empty());
    EXPECT_TRUE(form.Comm1.PortOpen());

    // The window still answers: a request goes nowhere and times out.
    form.statuses.clear();
    form.Button7->click();
    EXPECT_EQ(form.Edit4->text(), requestText(1, 0xA7, 0));
    ASSERT_TRUE(waitUntil([&] { return form.timeOuts() > 0; }, kE2eWaitMs));
    EXPECT_TRUE(boxes.texts.empty());

    form.BitBtn2->click();
    EXPECT_EQ(form.BitBtn2->text(), QStringLiteral("OPEN"));
    EXPECT_TRUE(form.BitBtn3->isEnabled());
    EXPECT_FALSE(form.Comm1.PortOpen());

    // The device went with the board: opening it again fails like any missing port.
    form.BitBtn2->click();
    ASSERT_EQ(boxes.texts.size(), 1u);
    EXPECT_EQ(boxes.texts[0], kOpenError);
    EXPECT_EQ(form.BitBtn2->text(), QStringLiteral("OPEN"));
    EXPECT_TRUE(form.BitBtn3->isEnabled());
}

TEST_F(SerialLinkEndToEnd, OpeningAPortWhoseDeviceDoesNotExistShowsTheErrorAndStaysClosed) {
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    qputenv("TOLVANE_COM3", dir.filePath(QStringLiteral("no-such-device")).toLocal8Bit());
    form.ComboBox2->SetItemIndex(2);
    form.BitBtn2->click();
    ASSERT_EQ(boxes.texts.size(), 1u);
    EXPECT_EQ(boxes.texts[0], kOpenError);
    EXPECT_FALSE(form.Comm1.PortOpen());
    EXPECT_EQ(form.BitBtn2->text(), QStringLiteral("Open com"));
    EXPECT_EQ(form.BitBtn2->FontColor(), QColor(Qt::blue));
    EXPECT_TRUE(form.BitBtn3->isEnabled());

    // Back on COM1 the same button opens the board's line.
    form.ComboBox2->SetItemIndex(0);
    openCom();
    EXPECT_EQ(form.BitBtn2->text(), QStringLiteral("CLOSE"));
    EXPECT_EQ(boxes.texts.size(), 1u);
}

// The serial port opened while a TCP connection attempt is under way: when the
// connection is made both links are open and both buttons are disabled; requests go
// over the serial line, bytes from either link reach the reply buffer, and an error
// of the TCP client enables the TCP button although the serial port is open. The TCP
// end is the test's own, so that it can answer in the board's place and reset.
TEST_F(SerialLinkEndToEnd, BothLinksAtOnce) {
    TcpPeer peer;
    ASSERT_TRUE(peer.listening());
    form.Edit2->setText(QStringLiteral("127.0.0.1"));
    form.Edit1->setText(QString::number(peer.port()));

    // Both in one go: the connection is reported only by the event loop, after the open.
    form.BitBtn3->click();
    form.BitBtn2->click();
    ASSERT_TRUE(form.Comm1.PortOpen());
    EXPECT_FALSE(form.state.tcp_connected);
    ASSERT_TRUE(waitUntil([&] { return form.state.tcp_connected && peer.accept(); }, kE2eWaitMs));
    EXPECT_EQ(form.BitBtn3->text(), QStringLiteral("close TCP"));
    EXPECT_EQ(form.BitBtn2->text(), QStringLiteral("CLOSE"));
    EXPECT_FALSE(form.BitBtn3->isEnabled());
    EXPECT_FALSE(form.BitBtn2->isEnabled());

    // The request goes over the serial line only, and the board's reply is taken.
    ASSERT_TRUE(exchange(form, form.Button7));
    EXPECT_EQ(form.status(), QStringLiteral("Read ok!"));
    EXPECT_TRUE(board->log().contains(QStringLiteral("pty < ") + requestText(1, 0xA7, 0)));
    EXPECT_EQ(peer.received(), 0);

    // A reply that comes over TCP is taken as well.
    ASSERT_EQ(board->command(QStringLiteral("fault once no-reply")), QStringLiteral("ok"));
    form.Button4->click();
    ASSERT_TRUE(peer.send({0x68, 0x01, 0x00, 0x01, 0x00, 0x00, 0x16}));
    ASSERT_TRUE(waitUntil([&] { return !form.Timer1.Enabled(); }, kE2eWaitMs));
    EXPECT_EQ(form.status(), QStringLiteral("Reset Device Successful!"));
    EXPECT_EQ(peer.received(), 0);

    // A reset of the TCP connection: the error event enables the TCP button even
    // while the serial port is open, and the connection's end hands the serial
    // button back, as the user's "close TCP" would.
    peer.reset();
    ASSERT_TRUE(waitUntil([&] { return !form.state.tcp_connected; }, kE2eWaitMs));
    EXPECT_EQ(boxes.texts, std::vector<QString>{QStringLiteral("Can not connect this IP")});
    EXPECT_TRUE(form.BitBtn3->isEnabled());
    EXPECT_EQ(form.BitBtn3->text(), QStringLiteral("connect TCP"));
    EXPECT_TRUE(form.BitBtn2->isEnabled());
    EXPECT_TRUE(form.Comm1.PortOpen());

    // Still over the serial line.
    ASSERT_TRUE(exchange(form, form.Button7));
    EXPECT_EQ(form.status(), QStringLiteral("Read ok!"));

    form.BitBtn2->click();
    EXPECT_EQ(form.BitBtn2->text(), QStringLiteral("OPEN"));
    EXPECT_EQ(boxes.texts.size(), 1u);
}

} // namespace
