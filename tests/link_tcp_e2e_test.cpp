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
#include <string_view>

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

// A status with a text is the board's answer: it stays, no "time out!" follows.
// A status without a text tells nothing, and the wait ends in "time out!".
TEST_F(TcpLinkEndToEnd, ForcedStatusShowsItsTextAndEndsTheWait) {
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
        if (c.text.isEmpty()) {
            ASSERT_TRUE(waitUntil([&] { return form.timeOuts() > 0; }, kE2eWaitMs));
            EXPECT_TRUE(form.Timer1.Enabled());
            // A good reply stops the response timer before the next case.
            ASSERT_TRUE(exchange(form, form.Button4));
            EXPECT_EQ(form.status(), QStringLiteral("Reset Device Successful!"));
        } else {
            ASSERT_TRUE(waitUntil([&] { return form.status() == c.text; }, kE2eWaitMs));
            EXPECT_FALSE(form.Timer1.Enabled());
            pass(800); // longer than "Out time" (500 ms)
            EXPECT_EQ(form.status(), c.text);
            EXPECT_EQ(form.timeOuts(), 0);
        }
        // A reply with a non-zero status is neither shown nor logged.
        if (!c.text.isEmpty()) {
            EXPECT_EQ(form.Edit5->text(), QString());
            EXPECT_EQ(form.log(), logBefore + QStringList(requestText(1, 0xA8, 0)));
        }
    }
    EXPECT_TRUE(boxes.texts.empty());
}

// A reply that reaches the window in two read events inside the gather period is
// taken whole: 2 + 5 and 6 + 1 bytes, 20 to 50 ms apart.
TEST_F(TcpLinkEndToEnd, ReplySplitInsideTheGatherPeriodIsGatheredAsOneReply) {
    struct Case {
        const char* fault;
    };
    const Case cases[] = {{"split:20:2"}, {"split:50:2"}, {"split:20:6"}, {"split:50:6"}};
    connectTcp();
    // Whether the parts come in two read events is up to the machine's scheduling
    // (a busy event loop takes both in one read), so each case is tried a few times
    // and at least one case must have been seen split; every try must be answered.
    int casesSeenSplit = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.fault);
        bool splitSeen = false;
        for (int attempt = 0; attempt < 5 && !splitSeen; ++attempt) {
            ASSERT_EQ(board->command(QStringLiteral("fault once %1").arg(c.fault)),
                      QStringLiteral("ok"));
            form.statuses.clear();
            form.tcpReads.clear();
            const QStringList logBefore = form.log();
            form.Button4->click();
            ASSERT_TRUE(waitUntil([&] { return !form.Timer1.Enabled(); }, kE2eWaitMs))
                << "no reply taken; reads: " << form.tcpReads.size();
            pass(600); // past "Out time": room for a "time out!"
            EXPECT_EQ(form.status(), QStringLiteral("Reset Device Successful!"));
            EXPECT_EQ(form.timeOuts(), 0);
            EXPECT_EQ(form.Edit5->text(), replyText(1, 0, {0}));
            EXPECT_EQ(form.log(), logBefore + QStringList({requestText(1, 0xA8, 0),
                                                           replyText(1, 0, {0})}));
            splitSeen = form.tcpReads.size() == 2 && form.tcpReads[1];
        }
        casesSeenSplit += splitSeen ? 1 : 0;
    }
    EXPECT_GT(casesSeenSplit, 0) << "no reply ever arrived in two read events inside 100 ms";
    EXPECT_TRUE(boxes.texts.empty());
}

// Bytes that start no frame (garbage before the reply, or a reply torn over the
// gather tick) are dropped and the wait goes on to "time out!".
TEST_F(TcpLinkEndToEnd, BytesThatAreNoFrameLeaveTheWaitToEndInTimeOut) {
    connectTcp();
    for (const char* fault : {"garbage:3", "garbage:2,no-reply", "split:400:6"}) {
        SCOPED_TRACE(fault);
        ASSERT_EQ(board->command(QStringLiteral("fault once %1").arg(fault)), QStringLiteral("ok"));
        form.statuses.clear();
        form.tcpReads.clear();
        form.Button4->click();
        ASSERT_TRUE(waitUntil([&] { return !form.tcpReads.empty(); }, kE2eWaitMs));
        ASSERT_TRUE(waitUntil([&] { return form.timeOuts() > 0; }, kE2eWaitMs));
        EXPECT_EQ(form.Edit5->text(), QString());
        // A torn reply's tail must be in and its gather over before the next
        // request: bytes still gathering when a request goes out lead its reply
        // and spoil it.
        if (std::string_view(fault).starts_with("split")) {
            ASSERT_TRUE(waitUntil(
                [&] { return form.tcpReads.size() >= 2 && !form.Timer2.Enabled(); }, kE2eWaitMs));
        }
        ASSERT_TRUE(exchange(form, form.Button4));
        EXPECT_EQ(form.status(), QStringLiteral("Reset Device Successful!"));
    }
    EXPECT_TRUE(boxes.texts.empty());
}

// "Reset Devicee", then "Read State" before the reset's reply arrives: that reply
// (one data byte) is shown but not taken as the state; the state reply is.
TEST_F(TcpLinkEndToEnd, ResetReplyArrivingWhileReadStateWaitsIsNotTakenAsTheState) {
    connectTcp();
    checkLateResetReplyNotTakenAsState(form, *board, [&] { return requestsSeen() == 1; });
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

// However the board ends the connection, the window shows what the user's
// "close TCP" leaves: "connect TCP" in blue, not connected, "Open com" usable.
// A reset is reported once; an orderly close is not reported.
TEST_F(TcpLinkEndToEnd, ConnectionEndedByTheBoardIsShownAsEnded) {
    struct Case {
        const char* fault;
        std::vector<QString> boxes;
    };
    const Case cases[] = {{"close", {}}, {"reset", {kCannotConnect}}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.fault);
        boxes.texts.clear();
        connectTcp();
        ASSERT_EQ(board->command(QStringLiteral("fault once %1").arg(c.fault)),
                  QStringLiteral("ok"));
        form.Button4->click();
        ASSERT_TRUE(waitUntil([&] { return !form.state.tcp_connected; }, kE2eWaitMs));
        pass(200);
        EXPECT_EQ(form.BitBtn3->text(), QStringLiteral("connect TCP"));
        EXPECT_EQ(form.BitBtn3->FontColor(), QColor(Qt::blue));
        EXPECT_TRUE(form.BitBtn3->isEnabled());
        EXPECT_TRUE(form.BitBtn2->isEnabled());
        EXPECT_FALSE(form.ClientSocket1.Active());
        EXPECT_EQ(boxes.texts, c.boxes);

        // The next request asks for a link; nothing more about the old one.
        boxes.texts.clear();
        form.Button7->click();
        EXPECT_EQ(boxes.texts, std::vector<QString>{QStringLiteral("Please connect first!")});
        EXPECT_TRUE(waitUntil([&] { return !boardHasClient(); }, kE2eWaitMs));
        // The user's "connect TCP" connects again (at the top of the loop).
        boxes.texts.clear();
    }
    connectTcp();
    ASSERT_TRUE(exchange(form, form.Button4));
    EXPECT_EQ(form.status(), QStringLiteral("Reset Device Successful!"));
    EXPECT_TRUE(boxes.texts.empty());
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
