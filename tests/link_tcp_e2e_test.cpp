// The window against tolvane-board over TCP on 127.0.0.1: the real TForm1 with the
// event loop's clock and the real TCP client, buttons clicked as a person would,
// the board forced into faults from its standard input.
#include "board_process.h"
#include "e2e_window.h"

#include <gtest/gtest.h>

#include <QTest>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>

namespace {

using testing_support::BoardProcess;
using testing_support::BoxCapture;
using testing_support::exchange;
using testing_support::kE2eWaitMs;
using testing_support::replyText;
using testing_support::requestText;
using testing_support::waitUntil;
using testing_support::WatchedForm;

const QString kCannotConnect = QStringLiteral("Can not connect this IP");

// A port on 127.0.0.1 where nothing listens (chosen by the system, then released).
quint16 freePort() {
    const int probe = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(probe, reinterpret_cast<const sockaddr*>(&address), sizeof address);
    socklen_t length = sizeof address;
    ::getsockname(probe, reinterpret_cast<sockaddr*>(&address), &length);
    ::close(probe);
    return ntohs(address.sin_port);
}

class TcpLinkEndToEnd : public ::testing::Test {
protected:
    void SetUp() override {
        board = std::make_unique<BoardProcess>(QStringList{"--tcp", "127.0.0.1:0"});
        ASSERT_TRUE(board->ready()) << board->failure().toStdString();
        form.Edit2->setText(QStringLiteral("127.0.0.1"));
        form.Edit1->setText(QString::number(board->tcpPort()));
    }

    void connectTcp() {
        form.BitBtn3->click();
        ASSERT_TRUE(waitUntil([this] { return form.state.tcp_connected; }, kE2eWaitMs))
            << "no connection; boxes: " << boxes.texts.size();
    }

    // Lets `ms` pass with the event loop running.
    static void pass(int ms) { QTest::qWait(ms); }

    bool boardHasClient() {
        return board->stateField(QStringLiteral("tcp-client")) != QLatin1String("none");
    }

    // How many requests reached the board over TCP.
    int requestsSeen() const {
        return static_cast<int>(board->log().count(QStringLiteral("tcp < 68")));
    }

    BoxCapture boxes;
    std::unique_ptr<BoardProcess> board;
    WatchedForm form; // destroyed first: the window lets go of the link before the board ends
};

TEST_F(TcpLinkEndToEnd, ConnectThenEveryOperationWithItsReplyAndEffect) {
    ASSERT_EQ(board->command(QStringLiteral("inputs 1010")), QStringLiteral("ok"));
    connectTcp();
    EXPECT_EQ(form.BitBtn3->text(), QStringLiteral("close TCP"));
    EXPECT_EQ(form.BitBtn3->FontColor(), QColor(Qt::red));
    EXPECT_TRUE(form.BitBtn3->isEnabled());
    EXPECT_FALSE(form.BitBtn2->isEnabled());
    EXPECT_EQ(form.BitBtn2->text(), QStringLiteral("Open com"));

    testing_support::checkEveryOperation(form, *board);
    EXPECT_TRUE(boxes.texts.empty());
}

TEST_F(TcpLinkEndToEnd, ForcedStatusShowsItsTextAndTimeOutFollows) {
    struct Case {
        const char* status;
        QString text; // empty: a status without a text leaves the line empty
    };
    const Case cases[] = {
        {"01", QStringLiteral("Reset Device Error!")}, {"80", QStringLiteral("Length Error!")},
        {"81", QStringLiteral("XOR Error!")},          {"82", QStringLiteral("Invalid Command!")},
        {"83", QStringLiteral("Parameter Error!")},    {"84", QString()},
    };
    connectTcp();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.status);
        ASSERT_EQ(board->command(QStringLiteral("fault once status:%1").arg(c.status)),
                  QStringLiteral("ok"));
        form.statuses.clear();
        const QStringList logBefore = form.log();
        form.Button4->click();
        ASSERT_TRUE(waitUntil(
            [&] {
                return form.timeOuts() > 0 && form.statuses.last() == "time out!" &&
                       form.statuses.indexOf(c.text) >= 0;
            },
            kE2eWaitMs));
        // The status text came from the reply, and "time out!" followed it.
        if (!c.text.isEmpty()) {
            EXPECT_LT(form.statuses.indexOf(c.text), form.statuses.lastIndexOf("time out!"));
        }
        for (const QString& text : form.statuses)
            EXPECT_TRUE(text.isEmpty() || text == c.text || text == "time out!")
                << text.toStdString();
        // A reply with a non-zero status is neither shown nor logged.
        EXPECT_EQ(form.Edit5->text(), QString());
        EXPECT_EQ(form.log(), logBefore + QStringList(requestText(1, 0xA8, 0)));
        EXPECT_TRUE(form.Timer1.Enabled());

        // A good reply stops the response timer before the next case.
        ASSERT_TRUE(exchange(form, form.Button4));
        EXPECT_EQ(form.status(), QStringLiteral("Reset Device Successful!"));
    }
    EXPECT_TRUE(boxes.texts.empty());
}

TEST_F(TcpLinkEndToEnd, ReplySplitInsideTheGatherPeriodIsDroppedWithoutTimeOut) {
    connectTcp();
    // The board sends the reply's first three bytes, then the rest 40 ms later: two read
    // events inside the 100 ms gather, the second overwriting the first. A busy machine
    // may deliver both parts in one read, or the second after the gather period; then the
    // case did not happen and is tried again.
    bool splitSeen = false;
    for (int attempt = 0; attempt < 5 && !splitSeen; ++attempt) {
        ASSERT_EQ(board->command(QStringLiteral("fault once split:40:3")), QStringLiteral("ok"));
        form.statuses.clear();
        form.tcpReads.clear();
        const QStringList logBefore = form.log();
        form.Button4->click();
        ASSERT_TRUE(waitUntil([&] { return !form.Timer1.Enabled(); }, kE2eWaitMs));
        // Longer than "Out time" (500 ms): room for the second part and for a "time out!".
        pass(800);
        if (form.tcpReads.size() == 1) {
            EXPECT_EQ(form.status(), QStringLiteral("Reset Device Successful!"));
            continue;
        }
        ASSERT_EQ(form.tcpReads.size(), 2u);
        if (!form.tcpReads[1])
            continue;
        splitSeen = true;
        EXPECT_EQ(form.timeOuts(), 0);
        EXPECT_EQ(form.status(), QString());
        EXPECT_EQ(form.Edit5->text(), QString());
        EXPECT_EQ(form.log(), logBefore + QStringList(requestText(1, 0xA8, 0)));
    }
    EXPECT_TRUE(splitSeen) << "the reply never arrived in two read events inside 100 ms";
    EXPECT_TRUE(boxes.texts.empty());
}

TEST_F(TcpLinkEndToEnd, RefusedPortShowsTheBoxAndAnotherPressTriesAgain) {
    form.Edit1->setText(QString::number(freePort()));
    form.BitBtn3->click();
    ASSERT_TRUE(waitUntil([&] { return boxes.texts.size() == 1; }, kE2eWaitMs));
    EXPECT_EQ(boxes.texts[0], kCannotConnect);
    EXPECT_EQ(form.BitBtn3->text(), QStringLiteral("Connect TCP"));
    EXPECT_TRUE(form.BitBtn3->isEnabled());
    EXPECT_TRUE(form.BitBtn2->isEnabled());
    EXPECT_FALSE(form.state.tcp_connected);

    form.BitBtn3->click();
    ASSERT_TRUE(waitUntil([&] { return boxes.texts.size() == 2; }, kE2eWaitMs));
    EXPECT_EQ(boxes.texts[1], kCannotConnect);

    // Pointed at the board, the same button connects.
    form.Edit1->setText(QString::number(board->tcpPort()));
    connectTcp();
    EXPECT_EQ(form.BitBtn3->text(), QStringLiteral("close TCP"));
    EXPECT_EQ(boxes.texts.size(), 2u);
}

TEST_F(TcpLinkEndToEnd, EmptyAddressStartsNothingAndLeavesAnAttemptGoingOn) {
    form.Edit2->clear();
    form.BitBtn3->click();
    pass(300);
    EXPECT_TRUE(boxes.texts.empty());
    EXPECT_EQ(form.BitBtn3->text(), QStringLiteral("Connect TCP"));
    EXPECT_FALSE(form.state.tcp_connected);
    EXPECT_FALSE(boardHasClient());

    // An attempt under way is not touched by a press with the address emptied.
    form.Edit2->setText(QStringLiteral("127.0.0.1"));
    form.BitBtn3->click();
    form.Edit2->clear();
    form.BitBtn3->click();
    ASSERT_TRUE(waitUntil([&] { return form.state.tcp_connected; }, kE2eWaitMs));
    EXPECT_EQ(form.BitBtn3->text(), QStringLiteral("close TCP"));
    EXPECT_TRUE(boxes.texts.empty());
}

TEST_F(TcpLinkEndToEnd, UserDisconnectGivesLowerCaseConnectAndPressingAgainConnects) {
    connectTcp();
    form.BitBtn3->click();
    EXPECT_EQ(form.BitBtn3->text(), QStringLiteral("connect TCP"));
    EXPECT_EQ(form.BitBtn3->FontColor(), QColor(Qt::blue));
    EXPECT_TRUE(form.BitBtn2->isEnabled());
    EXPECT_FALSE(form.state.tcp_connected);
    EXPECT_FALSE(form.ClientSocket1.Active());
    EXPECT_TRUE(waitUntil([&] { return !boardHasClient(); }, kE2eWaitMs));

    // With no link a request asks for one and sends nothing.
    form.Button4->click();
    ASSERT_EQ(boxes.texts.size(), 1u);
    EXPECT_EQ(boxes.texts[0], QStringLiteral("Please connect first!"));
    EXPECT_EQ(form.Edit4->text(), QString());

    connectTcp();
    EXPECT_EQ(form.BitBtn3->text(), QStringLiteral("close TCP"));
    ASSERT_TRUE(exchange(form, form.Button4));
    EXPECT_EQ(form.status(), QStringLiteral("Reset Device Successful!"));
    EXPECT_EQ(boxes.texts.size(), 1u);
}

// An orderly close by the board raises no event in the window: it still looks
// connected, and every later request goes nowhere and ends in "time out!".
TEST_F(TcpLinkEndToEnd, PeerCloseGoesUnnoticedAndRequestsTimeOut) {
    connectTcp();
    ASSERT_EQ(board->command(QStringLiteral("fault once close")), QStringLiteral("ok"));
    form.Button4->click();
    ASSERT_TRUE(waitUntil([&] { return form.timeOuts() > 0; }, kE2eWaitMs));
    EXPECT_TRUE(waitUntil([&] { return !form.ClientSocket1.Active(); }, kE2eWaitMs));
    EXPECT_TRUE(boxes.texts.empty());
    EXPECT_EQ(form.BitBtn3->text(), QStringLiteral("close TCP"));
    EXPECT_TRUE(form.state.tcp_connected);
    EXPECT_FALSE(form.BitBtn2->isEnabled());

    form.statuses.clear();
    form.Button7->click();
    EXPECT_EQ(form.Edit4->text(), requestText(1, 0xA7, 0)); // echoed, though nothing went out
    ASSERT_TRUE(waitUntil([&] { return form.timeOuts() > 0; }, kE2eWaitMs));
    EXPECT_EQ(form.status(), QStringLiteral("time out!"));
    EXPECT_TRUE(boxes.texts.empty());
    EXPECT_EQ(requestsSeen(), 1);

    // The user's disconnect still puts the window back to a usable state.
    form.BitBtn3->click();
    EXPECT_EQ(form.BitBtn3->text(), QStringLiteral("connect TCP"));
    EXPECT_TRUE(form.BitBtn2->isEnabled());
}

// A reset by the board raises the error event at once; the client stays open until
// the next request's send fails, which raises it once more and closes it.
TEST_F(TcpLinkEndToEnd, PeerResetShowsTheBoxAndTheNextSendShowsItAgain) {
    connectTcp();
    ASSERT_EQ(board->command(QStringLiteral("fault once reset")), QStringLiteral("ok"));
    form.Button4->click();
    ASSERT_TRUE(waitUntil([&] { return boxes.texts.size() == 1; }, kE2eWaitMs));
    EXPECT_EQ(boxes.texts[0], kCannotConnect);
    ASSERT_TRUE(waitUntil([&] { return form.timeOuts() > 0; }, kE2eWaitMs));
    EXPECT_EQ(form.BitBtn3->text(), QStringLiteral("close TCP"));
    EXPECT_TRUE(form.BitBtn3->isEnabled());
    EXPECT_TRUE(form.state.tcp_connected);
    EXPECT_TRUE(form.ClientSocket1.Active());

    form.statuses.clear();
    form.Button7->click();
    ASSERT_EQ(boxes.texts.size(), 2u) << "the failed send reports at once";
    EXPECT_EQ(boxes.texts[1], kCannotConnect);
    EXPECT_FALSE(form.ClientSocket1.Active());
    ASSERT_TRUE(waitUntil([&] { return form.timeOuts() > 0; }, kE2eWaitMs));

    // Closed now: later requests go nowhere quietly.
    form.statuses.clear();
    form.R->click();
    ASSERT_TRUE(waitUntil([&] { return form.timeOuts() > 0; }, kE2eWaitMs));
    EXPECT_EQ(boxes.texts.size(), 2u);
    EXPECT_EQ(requestsSeen(), 1);
}

TEST_F(TcpLinkEndToEnd, GarbageBurstIsSurvivedAndTheNextRequestGetsItsReply) {
    connectTcp();
    // 400 bytes that start no frame, instead of the reply.
    ASSERT_EQ(board->command(QStringLiteral("fault once garbage:400,no-reply")),
              QStringLiteral("ok"));
    form.tcpReads.clear();
    form.Button7->click();
    ASSERT_TRUE(waitUntil([&] { return !form.tcpReads.empty(); }, kE2eWaitMs));
    // Whatever became of the burst, it is gone once the gather period is over.
    pass(300);
    EXPECT_FALSE(form.Timer2.Enabled());
    EXPECT_GE(form.state.rx_count, 0);
    EXPECT_LT(form.state.rx_count, relay::kRxBufferSize);
    EXPECT_EQ(form.ClientSocket1.ReceiveLength(), 0);

    ASSERT_EQ(board->command(QStringLiteral("inputs 0001")), QStringLiteral("ok"));
    form.statuses.clear();
    ASSERT_TRUE(exchange(form, form.Button7));
    EXPECT_EQ(form.status(), QStringLiteral("Read ok!"));
    EXPECT_EQ(form.Edit5->text(), replyText(1, 0, {0xFE, 0xFF}));
    EXPECT_TRUE(form.CheckBox1->isChecked());
    EXPECT_TRUE(boxes.texts.empty());
}

TEST_F(TcpLinkEndToEnd, PortTextThatIsNoIntegerShowsTheErrorAndStartsNothing) {
    form.Edit1->setText(QStringLiteral("abc"));
    form.BitBtn3->click();
    ASSERT_EQ(boxes.texts.size(), 1u);
    EXPECT_EQ(boxes.texts[0], QStringLiteral("'abc' is not a valid integer value."));
    pass(300);
    EXPECT_EQ(boxes.texts.size(), 1u);
    EXPECT_EQ(form.ClientSocket1.Port(), 0);
    EXPECT_FALSE(form.state.tcp_connected);
    EXPECT_EQ(form.BitBtn3->text(), QStringLiteral("Connect TCP"));
    EXPECT_FALSE(boardHasClient());
}

TEST_F(TcpLinkEndToEnd, HexadecimalPortTextConnects) {
    const QString hexPort = QString::number(board->tcpPort(), 16).toUpper();
    for (const QString& text : {QStringLiteral("$") + hexPort, QStringLiteral("0x") + hexPort}) {
        SCOPED_TRACE(text.toStdString());
        form.Edit1->setText(text);
        connectTcp();
        EXPECT_EQ(form.ClientSocket1.Port(), board->tcpPort());
        ASSERT_TRUE(exchange(form, form.Button4));
        EXPECT_EQ(form.status(), QStringLiteral("Reset Device Successful!"));
        form.BitBtn3->click(); // disconnect for the next form
        ASSERT_TRUE(waitUntil([&] { return !boardHasClient(); }, kE2eWaitMs));
    }
    EXPECT_TRUE(boxes.texts.empty());
}

} // namespace
