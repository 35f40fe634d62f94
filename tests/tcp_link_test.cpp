// The window's TCP link on a real loopback connection, with the window's timers on
// a fake clock: replies in several segments, bursts that would fill the reply
// buffer, the far end closing or resetting the connection, and a connect that
// gets no answer.
#include "TForm1.h"
#include "fake_clock.h"
#include "fake_relay_window.h" // BoxCapture, readable QStrings
#include "fake_serial_calls.h"
#include "silent_listener.h"

#include <gtest/gtest.h>

#include <QLineEdit>
#include <QTest>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

namespace {

using testing_support::BoxCapture;
using testing_support::Bytes;
using testing_support::FakeClock;
using testing_support::FakeSerialCalls;
using testing_support::SilentListener;

constexpr int kWaitMs = 5000;
const QString kCannotConnect = QStringLiteral("Can not connect this IP");
const Bytes kResetReply = {0x68, 0x01, 0x00, 0x01, 0x00, 0x00, 0x16};

class TcpLinkTest : public ::testing::Test {
protected:
    void SetUp() override {
        listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        ASSERT_EQ(::bind(listener_, reinterpret_cast<sockaddr*>(&address), length), 0);
        ASSERT_EQ(::listen(listener_, 4), 0);
        ASSERT_EQ(::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length), 0);
        form.Edit2->setText(QStringLiteral("127.0.0.1"));
        port_ = ntohs(address.sin_port);
        form.Edit1->setText(QString::number(port_));
    }
    void TearDown() override {
        if (peer_ >= 0)
            ::close(peer_);
        ::close(listener_);
    }

    void connectTcp() {
        form.BitBtn3->click();
        ASSERT_TRUE(QTest::qWaitFor([this] { return form.state.tcp_connected; }, kWaitMs));
        peer_ = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        ASSERT_GE(peer_, 0);
        const int noDelay = 1; // each segment leaves at once
        ::setsockopt(peer_, IPPROTO_TCP, TCP_NODELAY, &noDelay, sizeof noDelay);
    }

    // The board's end sends `bytes`; returns once the window's read handler has
    // appended them to the reply buffer or, when `dropped`, taken them out of the socket.
    void boardSends(const Bytes& bytes, bool dropped = false) {
        const int before = form.state.rx_count;
        ASSERT_EQ(::send(peer_, bytes.data(), bytes.size(), MSG_NOSIGNAL),
                  static_cast<ssize_t>(bytes.size()));
        if (dropped) {
            QTest::qWait(100);
            ASSERT_EQ(form.ClientSocket1.ReceiveLength(), 0);
            ASSERT_EQ(form.state.rx_count, before);
            return;
        }
        ASSERT_TRUE(QTest::qWaitFor(
            [&] { return form.state.rx_count == before + static_cast<int>(bytes.size()); },
            kWaitMs));
    }

    // The request the window sent, as the board reads it.
    Bytes boardReads(std::size_t count) {
        Bytes bytes;
        while (bytes.size() < count) {
            pollfd watch{peer_, POLLIN, 0};
            if (::poll(&watch, 1, kWaitMs) <= 0)
                break;
            std::uint8_t chunk[64];
            const ssize_t got = ::recv(peer_, chunk, sizeof chunk, 0);
            if (got <= 0)
                break;
            bytes.insert(bytes.end(), chunk, chunk + got);
        }
        return bytes;
    }

    void resetConnection() {
        const linger abortive{1, 0};
        ::setsockopt(peer_, SOL_SOCKET, SO_LINGER, &abortive, sizeof abortive);
        ::close(std::exchange(peer_, -1));
    }
    void closeConnection() { ::close(std::exchange(peer_, -1)); }

    BoxCapture boxes;
    FakeClock clock;
    TForm1 form{clock, std::make_shared<FakeSerialCalls>()};
    int listener_ = -1;
    int port_ = 0;
    int peer_ = -1;
};

TEST_F(TcpLinkTest, ReplyInTwoSegmentsInsideTheGatherPeriodIsOneReply) {
    struct Case {
        std::size_t firstPart;
        int gapMs;
    };
    for (const Case c : {Case{2, 20}, Case{2, 50}, Case{6, 20}, Case{6, 50}, Case{3, 99}}) {
        SCOPED_TRACE(std::to_string(c.firstPart) + " + rest, " + std::to_string(c.gapMs) + " ms");
        if (!form.state.tcp_connected)
            connectTcp();
        form.Button4->click(); // "Reset Devicee"
        ASSERT_EQ(boardReads(7).size(), 7u);
        clock.advance(10);
        boardSends(Bytes(kResetReply.begin(), kResetReply.begin() + c.firstPart));
        clock.advance(c.gapMs);
        boardSends(Bytes(kResetReply.begin() + c.firstPart, kResetReply.end()));
        clock.advance(100 - c.gapMs);

        EXPECT_EQ(form.Label1->Caption(), QStringLiteral("Reset Device Successful!"));
        EXPECT_EQ(form.Edit5->text(), QStringLiteral("68 01 00 01 00 00 16"));
        EXPECT_FALSE(form.Timer1.Enabled());
        EXPECT_EQ(form.state.rx_count, 0);
        clock.advance(1000);
        EXPECT_EQ(form.Label1->Caption(), QStringLiteral("Reset Device Successful!"));
    }
    EXPECT_TRUE(boxes.texts.empty());
}

// Bytes that would fill the reply buffer are read and dropped; what was gathered
// before stays, and the link goes on reading.
TEST_F(TcpLinkTest, BurstThatWouldFillTheBufferIsDroppedAndTheLinkReadsOn) {
    connectTcp();
    form.Button4->click();
    ASSERT_EQ(boardReads(7).size(), 7u);

    boardSends(Bytes(kResetReply.begin(), kResetReply.begin() + 5));
    boardSends(Bytes(295, 0xEE), true); // 5 + 295 = 300: dropped whole
    boardSends(Bytes(kResetReply.begin() + 5, kResetReply.end()));
    clock.advance(100);
    EXPECT_EQ(form.Label1->Caption(), QStringLiteral("Reset Device Successful!"));

    // A burst on its own, longer than the buffer: nothing gathered, no wait ended.
    form.Button4->click();
    ASSERT_EQ(boardReads(7).size(), 7u);
    boardSends(Bytes(1000, 0x68), true);
    EXPECT_FALSE(form.Timer2.Enabled());
    boardSends(Bytes(294, 0x55)); // fits: gathered, then dropped as no frame
    EXPECT_EQ(form.state.rx_count, 294);
    clock.advance(100);
    EXPECT_EQ(form.state.rx_count, 0);
    EXPECT_TRUE(form.Timer1.Enabled()) << "bytes that are no frame do not end the wait";
    boardSends(kResetReply);
    clock.advance(100);
    EXPECT_EQ(form.Label1->Caption(), QStringLiteral("Reset Device Successful!"));
    EXPECT_FALSE(form.Timer1.Enabled());
}

// However the board ends the connection, the window shows the disconnected state
// the user's "close TCP" leaves; a reset is reported once, a close not at all.
TEST_F(TcpLinkTest, ConnectionEndedByTheBoardIsShownAsEnded) {
    struct Case {
        const char* name;
        bool reset;
    };
    for (const Case c : {Case{"orderly close", false}, Case{"reset", true}}) {
        SCOPED_TRACE(c.name);
        boxes.texts.clear();
        connectTcp();
        ASSERT_EQ(form.BitBtn3->text(), QStringLiteral("close TCP"));
        ASSERT_FALSE(form.BitBtn2->isEnabled());

        if (c.reset)
            resetConnection();
        else
            closeConnection();
        ASSERT_TRUE(QTest::qWaitFor([this] { return !form.state.tcp_connected; }, kWaitMs));
        QTest::qWait(100);
        EXPECT_EQ(form.BitBtn3->text(), QStringLiteral("connect TCP"));
        EXPECT_EQ(form.BitBtn3->FontColor(), QColor(Qt::blue));
        EXPECT_TRUE(form.BitBtn3->isEnabled());
        EXPECT_TRUE(form.BitBtn2->isEnabled());
        EXPECT_FALSE(form.ClientSocket1.Active());
        EXPECT_EQ(boxes.texts, c.reset ? std::vector<QString>{kCannotConnect}
                                       : std::vector<QString>{});

        // The next request asks for a link instead of going nowhere.
        boxes.texts.clear();
        form.Button7->click();
        EXPECT_EQ(boxes.texts, std::vector<QString>{QStringLiteral("Please connect first!")});
        clock.advance(2000);
        EXPECT_EQ(form.Label1->Caption(), QString());
    }
}

TEST_F(TcpLinkTest, ConnectWithoutAnAnswerGivesUpAfterTwentySeconds) {
    SilentListener silent;
    if (!silent.ready())
        GTEST_SKIP() << "could not make a listener that drops connects";
    form.Edit1->setText(QString::number(silent.port()));
    form.BitBtn3->click();
    QTest::qWait(300);
    clock.advance(platform::TClientSocket::kConnectTimeoutMs - 1);
    QTest::qWait(50);
    EXPECT_TRUE(boxes.texts.empty());
    EXPECT_EQ(platform::TClientSocket::kConnectTimeoutMs, 20000);

    clock.advance(1);
    EXPECT_EQ(boxes.texts, std::vector<QString>{kCannotConnect});
    EXPECT_EQ(form.BitBtn3->text(), QStringLiteral("Connect TCP"));
    EXPECT_TRUE(form.BitBtn3->isEnabled());
    EXPECT_TRUE(form.BitBtn2->isEnabled());
    EXPECT_FALSE(form.state.tcp_connected);
    clock.advance(60000);
    EXPECT_EQ(boxes.texts.size(), 1u) << "the attempt is over";

    // Another press tries again, here against a listener that answers.
    form.Edit1->setText(QString::number(port_));
    connectTcp();
    EXPECT_EQ(form.BitBtn3->text(), QStringLiteral("close TCP"));
}

} // namespace
