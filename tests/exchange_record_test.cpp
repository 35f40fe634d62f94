// The exchange record of --log: its lines for a Read State over TCP and over a
// pseudo-terminal against tolvane-board, its time stamps, appending to what the
// file held, and a file that cannot be written told once.
#include "board_process.h"
#include "e2e_window.h"
#include "exchange_record.h"

#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <memory>

namespace {

using testing_support::BoardProcess;
using testing_support::BoxCapture;
using testing_support::exchange;
using testing_support::kE2eWaitMs;
using testing_support::requestText;
using testing_support::waitUntil;
using testing_support::WatchedForm;

// Gives the file's lines without their newlines. Skipping empty parts drops the piece after the
// final newline, so "a\nb\n" gives two lines, not three; a blank line inside the file would go
// unseen too. A file that cannot be opened gives an empty list, the same as an empty file.
QStringList fileLines(const QString& path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    return QString::fromUtf8(file.readAll()).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
}

TEST(ExchangeRecordTime, MillisecondsAndTheOffsetFromUtc) {
    const QDate day(2026, 12, 15);
    const QTime time(14, 3, 7, 412);
    struct Case {
        QDateTime when;
        const char* text;
    };
    // The text keeps the wall-clock time and only appends the offset: 5 * 3600 + 30 * 60 = 19800
    // seconds becomes +05:30 while the hour stays 14. The last case covers a negative offset and
    // the zero padding of 5 ms to .005.
    const Case cases[] = {
        {QDateTime(day, time, Qt::UTC), "2026-12-15T14:03:07.412+00:00"},
        {QDateTime(day, time, Qt::OffsetFromUTC, 5 * 3600 + 30 * 60),
         "2026-12-15T14:03:07.412+05:30"},
        {QDateTime(day, QTime(0, 0, 0, 5), Qt::OffsetFromUTC, -3 * 3600),
         "2026-12-15T00:00:00.005-03:00"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(app::recordTime(c.when).toStdString(), c.text);
}

TEST(ExchangeRecordFile, AppendsOneLinePerEventAndTellsAFullDiskOnce) {
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("exchange.log"));
    {
        // The inner scope closes this handle, so the earlier line is on disk before the record
        // opens the same path.
        QFile earlier(path);
        ASSERT_TRUE(earlier.open(QIODevice::WriteOnly));
        earlier.write("earlier line\n");
    }
    const QDateTime when(QDate(2026, 12, 15), QTime(14, 3, 7, 412), Qt::UTC);
    QStringList told;
    const std::uint8_t frame[] = {0x68, 0x01, 0xA7, 0x01, 0x00, 0xA7, 0x16};
    {
        // The clock passed in always returns the same moment, so both lines carry one known stamp
        // and can be compared as whole strings.
        app::ExchangeRecord record(
            path, [&told](const QString& line) { told << line; }, [when] { return when; });
        record.frameSent(QStringLiteral("tcp 127.0.0.1:20108"), frame, sizeof frame);
        // Each line is in the file as soon as it is recorded.
        EXPECT_EQ(fileLines(path).size(), 2);
        record.statusShown(QStringLiteral("/dev/ttyUSB0"), QStringLiteral("time out!"));
    }
    EXPECT_EQ(
        fileLines(path),
        (QStringList{"earlier line",
                     "2026-12-15T14:03:07.412+00:00 tcp 127.0.0.1:20108 > 68 01 A7 01 00 A7 16",
                     "2026-12-15T14:03:07.412+00:00 /dev/ttyUSB0 status time out!"}));
    EXPECT_TRUE(told.isEmpty());

    // /dev/full takes the open and refuses every write.
    {
        // Three failing writes but one message expected: the first failure is reported, the later
        // ones stay silent. The count is taken after the record is destroyed, so a further message
        // from its end would be caught as well.
        app::ExchangeRecord full(QStringLiteral("/dev/full"),
                                 [&told](const QString& line) { told << line; });
        for (int i = 0; i < 3; ++i)
            full.frameReceived(QStringLiteral("-"), frame, sizeof frame);
    }
    // Must stop the test here on a mismatch, since the next lines index told[0].
    ASSERT_EQ(told.size(), 1);
    EXPECT_TRUE(told[0].contains(QLatin1String("/dev/full"))) << told[0].toStdString();
    EXPECT_TRUE(told[0].contains(QString::fromLocal8Bit(std::strerror(ENOSPC))))
        << told[0].toStdString();

    // A file that cannot be opened: told once at the start, nothing after.
    told.clear();
    {
        app::ExchangeRecord nowhere(dir.filePath(QStringLiteral("no/such/folder.log")),
                                    [&told](const QString& line) { told << line; });
        nowhere.statusShown(QStringLiteral("-"), QStringLiteral("Read ok!"));
    }
    ASSERT_EQ(told.size(), 1);
    EXPECT_TRUE(told[0].contains(QLatin1String("cannot be opened"))) << told[0].toStdString();
}

// The window against the board with a record: request, reply and status of one
// Read State, in that order, named after the link. Times come from a fixed clock.
class RecordedReadState : public ::testing::Test {
protected:
    // Called before the link is opened, so a line written for the opening itself would also land
    // in the file and fail the whole-file comparison. The form gets a plain pointer; the fixture
    // keeps ownership.
    void startRecord() {
        record = std::make_unique<app::ExchangeRecord>(
            dir.filePath(QStringLiteral("exchange.log")),
            [this](const QString& line) { told << line; }, [this] { return when; });
        form.SetExchangeRecord(record.get());
    }

    // Detaches the record before the members are destroyed, so nothing the form does while closing
    // down is recorded.
    void TearDown() override { form.SetExchangeRecord(nullptr); }

    // Call only after readState(): the expected reply line is taken from what Edit5 shows at that
    // moment. The stamp comes from recordTime, whose format the first test pins.
    QStringList readStateLines(const QString& link) {
        const QString stamp = app::recordTime(when) + QLatin1Char(' ') + link;
        return {stamp + QStringLiteral(" > ") + requestText(1, 0xA7, 0),
                stamp + QStringLiteral(" < ") + form.Edit5->text(),
                stamp + QStringLiteral(" status Read ok!")};
    }

    // A failed ASSERT returns from this helper only, so callers wrap it in ASSERT_NO_FATAL_FAILURE
    // to stop as well.
    void readState() {
        form.PageControl1->setCurrentWidget(form.TabSheet4);
        ASSERT_TRUE(exchange(form, form.Button7));
        ASSERT_EQ(form.status(), QStringLiteral("Read ok!"));
        // The reply as shown: a state reply to board 1 with its two data bytes.
        ASSERT_TRUE(form.Edit5->text().startsWith(QLatin1String("68 01 00 02 ")));
    }

    QTemporaryDir dir;
    const QDateTime when{QDate(2026, 12, 15), QTime(14, 3, 7, 412), Qt::UTC};
    QStringList told;
    BoxCapture boxes;
    std::unique_ptr<BoardProcess> board;
    std::unique_ptr<app::ExchangeRecord> record;
    // Declared last and so destroyed first, while the board, the record and the list its callback
    // fills still exist.
    WatchedForm form;
};

TEST_F(RecordedReadState, OverTcp) {
    // Port 0 lets the system pick a free port; tcpPort() then supplies the real one, both for the
    // window and for the link name expected in the record.
    board = std::make_unique<BoardProcess>(QStringList{"--tcp", "127.0.0.1:0"});
    ASSERT_TRUE(board->ready()) << board->failure().toStdString();
    startRecord();
    form.Edit2->setText(QStringLiteral("127.0.0.1"));
    form.Edit1->setText(QString::number(board->tcpPort()));
    form.BitBtn3->click();
    // The connection completes in the event loop after the click, so it has to be waited for
    // before a request is sent.
    ASSERT_TRUE(waitUntil([this] { return form.state.tcp_connected; }, kE2eWaitMs));
    ASSERT_NO_FATAL_FAILURE(readState());
    EXPECT_EQ(fileLines(dir.filePath(QStringLiteral("exchange.log"))),
              readStateLines(QStringLiteral("tcp 127.0.0.1:%1").arg(board->tcpPort())));
    EXPECT_TRUE(told.isEmpty());
    EXPECT_TRUE(boxes.texts.empty());
}

TEST_F(RecordedReadState, OverAPseudoTerminal) {
    board = std::make_unique<BoardProcess>(QStringList{"--pty"});
    ASSERT_TRUE(board->ready()) << board->failure().toStdString();
    ASSERT_FALSE(board->ptySlave().isEmpty());
    // Set before the port is opened, as COM1 is mapped to a device path through this variable. The
    // record is expected to name the link by that path, not as COM1.
    qputenv("TOLVANE_COM1", board->ptySlave().toLocal8Bit());
    startRecord();
    form.ComboBox2->SetItemIndex(0);
    form.BitBtn2->click();
    ASSERT_TRUE(form.Comm1.PortOpen()) << "boxes: " << boxes.texts.size();
    ASSERT_NO_FATAL_FAILURE(readState());
    EXPECT_EQ(fileLines(dir.filePath(QStringLiteral("exchange.log"))),
              readStateLines(board->ptySlave()));
    EXPECT_TRUE(told.isEmpty());
    // The same button closes the open port, before the variable is removed from the process
    // environment that later tests share.
    form.BitBtn2->click();
    qunsetenv("TOLVANE_COM1");
}

} // namespace
