// The fault matrix: the window against tolvane-board (or against no board at all) with
// one thing going wrong per case, over TCP on 127.0.0.1 and over a pseudo-terminal. Each
// case checks what the window shows for the fault (one box, "time out!", or the board's
// error text), that the event loop never stalls, and that afterwards the next request (on
// the same link, or on the link opened again) gets its reply.
//
// Some of these cases are looked at in more depth in link_tcp_e2e_test and
// link_serial_e2e_test; here every case stands in one table, so that the whole matrix
// can be read at a glance.
#include "board_process.h"
#include "e2e_window.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QProcessEnvironment>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <ostream>
#include <sys/stat.h>
#include <unistd.h>

namespace {

using testing_support::BoardProcess;
using testing_support::BoxCapture;
using testing_support::exchange;
using testing_support::kE2eWaitMs;
using testing_support::replyText;
using testing_support::requestText;
using testing_support::waitUntil;
using testing_support::WatchedForm;

const QString kTimeOut = QStringLiteral("time out!");

// The event loop counts as stalled when it does not turn for this long: far beyond any
// scheduling delay of a busy machine, far below what a hang looks like.
constexpr qint64 kStallMs = 2000;
// A garbage flood is over once no bytes came in for this long.
constexpr qint64 kFloodOverQuietMs = 1000;
// The serial poll takes at most this many bytes a tick (the line discipline's buffer).
constexpr int kPollBytes = 4096;
// Over TCP the window reads a flood (1 MiB) as fast as it comes. Over the
// pseudo-terminal it takes one poll's bytes every 100 ms, so 256 KiB keep the line
// full (the board blocked behind the kernel's buffer) for 64 ticks, over six seconds;
// a longer flood only repeats those ticks.
constexpr int kPtyFloodBytes = 1 << 18;

enum class Link { Tcp, Pty };

// How the fault is made.
enum class Fault {
    Board,    // the board's "fault once WORDS" on its answer to "Reset Devicee"
    Flood,    // the same with a garbage run far longer than any reply, waited out
    Killed,   // the board killed (SIGKILL) while the port is open, then a request
    Refused,  // "Connect TCP" pressed while nothing listens at the port
    NoDevice, // "Open com" on COM3, which names a path that does not exist
    Denied,   // "Open com" in a copy of this program run as user nobody, on the
              // board's device made root's own with mode 0600
};

// What the window shows for it.
enum class Shows {
    TimeOut,    // the request shown and logged, no reply; "time out!" follows
    NoReply,    // no reply shown; bytes that are no frame leave the wait to "time out!"
    AsGathered, // the reply when one gather period held it whole; otherwise nothing
                // shown and "time out!" follows (a torn frame is dropped, the wait goes on)
    BoardError, // the status text of the reply stays; no "time out!", nothing shown
    LateReply,  // "time out!" first, then the late reply shown and logged, the wait over
    BoxOnly,    // only the box; the link does not open
};

// The one message box the case brings.
enum class Box { NoBox, CannotConnect, OpenError };

// How the window is brought back into use, before the next request.
enum class Then {
    SameLink,     // nothing: the next request goes over the same link
    Reconnect,    // the window shows the connection ended; the TCP button connects again
    StartBoard,   // the board started at the refused port, the TCP button pressed again
    RestartBoard, // port closed, a new board at the same link path, port opened again
    OpenCom1,     // COM1 (the board's link) chosen and opened
};

struct FaultCase {
    const char* name;
    Link link;
    Fault fault;
    const char* words; // the board's fault words for Board and Flood
    Shows shows;
    Box box;
    Then then;
};

QString boxText(Box box) {
    switch (box) {
    case Box::NoBox:
        return {};
    case Box::CannotConnect:
        return QStringLiteral("Can not connect this IP");
    case Box::OpenError:
        return QStringLiteral("com open error！.");
    }
    return {};
}

QString caseName(const FaultCase& c) {
    return QLatin1String(c.link == Link::Tcp ? "Tcp" : "Pty") + QLatin1String(c.name);
}

void PrintTo(const FaultCase& c, std::ostream* os) {
    *os << caseName(c).toStdString();
}

constexpr const char* kGarbage400 = "garbage:400,no-reply";
constexpr const char* kTcpFlood = "garbage:1048576,no-reply";
constexpr const char* kPtyFlood = "garbage:262144,no-reply";

std::vector<FaultCase> matrix() {
    using enum Link;
    using enum Fault;
    using enum Shows;
    using enum Box;
    using enum Then;
    // clang-format off
    return {
    //   case               link fault     words          shows       box            then
        {"PeerClose",       Tcp, Board,    "close",       TimeOut,    NoBox,         Reconnect},
        {"PeerReset",       Tcp, Board,    "reset",       TimeOut,    CannotConnect, Reconnect},
        {"Refused",         Tcp, Refused,  "",            BoxOnly,    CannotConnect, StartBoard},
        {"Garbage400",      Tcp, Board,    kGarbage400,   TimeOut,    NoBox,         SameLink},
        {"Flood1MiB",       Tcp, Flood,    kTcpFlood,     NoReply,    NoBox,         SameLink},
        {"SplitInGather",   Tcp, Board,    "split:40:3",  AsGathered, NoBox,         SameLink},
        {"SplitOverGather", Tcp, Board,    "split:500:3", AsGathered, NoBox,         SameLink},
        {"LateReply",       Tcp, Board,    "delay:1200",  LateReply,  NoBox,         SameLink},
        {"BadCheck",        Tcp, Board,    "bad-check",   TimeOut,    NoBox,         SameLink},
        {"ErrorStatus",     Tcp, Board,    "status:83",   BoardError, NoBox,         SameLink},
        {"FarEndGone",      Pty, Killed,   "",            TimeOut,    NoBox,         RestartBoard},
        {"Garbage400",      Pty, Board,    kGarbage400,   TimeOut,    NoBox,         SameLink},
        {"Flood256KiB",     Pty, Flood,    kPtyFlood,     NoReply,    NoBox,         SameLink},
        {"SplitInGather",   Pty, Board,    "split:40:3",  AsGathered, NoBox,         SameLink},
        {"SplitOverGather", Pty, Board,    "split:500:3", AsGathered, NoBox,         SameLink},
        {"LateReply",       Pty, Board,    "delay:1200",  LateReply,  NoBox,         SameLink},
        {"BadCheck",        Pty, Board,    "bad-check",   TimeOut,    NoBox,         SameLink},
        {"ErrorStatus",     Pty, Board,    "status:83",   BoardError, NoBox,         SameLink},
        {"NoSuchDevice",    Pty, NoDevice, "",            BoxOnly,    OpenError,     OpenCom1},
        {"NotPermitted",    Pty, Denied,   "",            BoxOnly,    OpenError,     OpenCom1},
    };
    // clang-format on
}

// The longest time the event loop went without turning while it was watched.
class LoopWatch {
public:
    LoopWatch() {
        clock_.start();
        QObject::connect(&timer_, &QTimer::timeout, [this] {
            const qint64 now = clock_.elapsed();
            longest_ = std::max(longest_, now - last_);
            last_ = now;
        });
        timer_.start(20);
    }
    qint64 longestGapMs() const { return std::max(longest_, clock_.elapsed() - last_); }

private:
    QTimer timer_;
    QElapsedTimer clock_;
    qint64 last_ = 0;
    qint64 longest_ = 0;
};

class FaultMatrix : public ::testing::TestWithParam<FaultCase> {
protected:
    void SetUp() override {
        ASSERT_TRUE(linkDir_.isValid());
        // COM1 is the board's pseudo-terminal, through a link that stays at one path
        // when the board is started again.
        linkPath_ = linkDir_.filePath(QStringLiteral("com1"));
        qputenv("TOLVANE_COM1", linkPath_.toLocal8Bit());
        form.Edit2->setText(QStringLiteral("127.0.0.1"));
        ASSERT_EQ(form.ComboBox2->ItemIndex(), 0);
    }

    void TearDown() override {
        qunsetenv("TOLVANE_COM1");
        qunsetenv("TOLVANE_COM3");
    }

    bool overTcp() const { return GetParam().link == Link::Tcp; }

    // A fresh board (ID 1, inputs 0 and 2 on) on the case's link; over TCP at `port`
    // (0: chosen by the system), which the window is then pointed at.
    void startBoard(quint16 port = 0) {
        board.reset(); // an earlier board lets go of the link path first
        QStringList arguments{QStringLiteral("--inputs"), QStringLiteral("0101")};
        if (overTcp())
            arguments << QStringLiteral("--tcp") << QStringLiteral("127.0.0.1:%1").arg(port);
        else
            arguments << QStringLiteral("--pty") << linkPath_;
        board = std::make_unique<BoardProcess>(arguments);
        ASSERT_TRUE(board->ready()) << board->failure().toStdString();
        if (overTcp())
            form.Edit1->setText(QString::number(board->tcpPort()));
    }

    void openLink() {
        if (overTcp()) {
            form.BitBtn3->click();
            ASSERT_TRUE(
                waitUntil([&] { return form.state.tcp_connected && form.ClientSocket1.Active(); },
                          kE2eWaitMs))
                << "no connection";
            EXPECT_EQ(form.BitBtn3->text(), QStringLiteral("close TCP"));
        } else {
            form.ComboBox2->SetItemIndex(0);
            form.BitBtn2->click();
            ASSERT_TRUE(form.Comm1.PortOpen()) << "the port did not open";
            EXPECT_EQ(form.BitBtn2->text(), QStringLiteral("CLOSE"));
        }
    }

    // Waits until `ms` have passed since `startMs` (the window's clock).
    void passSince(qint64 startMs, qint64 ms) {
        const qint64 left = startMs + ms - form.clock.elapsed();
        if (left > 0)
            QTest::qWait(static_cast<int>(left));
    }

    void provoke(const FaultCase& c);
    void provokeBoardFault(const FaultCase& c);
    void provokeDeniedDevice();
    void recover(const FaultCase& c);
    void expectAlive();

    QString resetRequest = requestText(1, 0xA8, 0);
    QString resetReply = replyText(1, 0, {0});
    QStringList logBefore;
    qint64 sentAtMs = 0;

    QTemporaryDir linkDir_;
    QString linkPath_;
    BoxCapture boxes;
    std::unique_ptr<BoardProcess> board;
    WatchedForm form; // destroyed first: the window lets go of the link before the board ends
};

void FaultMatrix::provoke(const FaultCase& c) {
    switch (c.fault) {
    case Fault::Board:
    case Fault::Flood:
        provokeBoardFault(c);
        return;
    case Fault::Killed: {
        board->kill();
        QTest::qWait(300); // a few polls against the hung-up line
        form.statuses.clear();
        logBefore = form.log();
        sentAtMs = form.clock.elapsed();
        form.Button4->click();
        ASSERT_TRUE(waitUntil([&] { return form.timeOuts() > 0; }, kE2eWaitMs));
        EXPECT_EQ(form.Edit4->text(), resetRequest);
        EXPECT_EQ(form.Edit5->text(), QString());
        EXPECT_EQ(form.log(), logBefore + QStringList{resetRequest});
        EXPECT_TRUE(form.Comm1.PortOpen()) << "the port stays open until the user closes it";
        return;
    }
    case Fault::Refused: {
        const quint16 port = testing_support::freeTcpPort();
        ASSERT_NE(port, 0);
        form.Edit1->setText(QString::number(port));
    }
        form.BitBtn3->click();
        ASSERT_TRUE(waitUntil([&] { return !boxes.texts.empty(); }, kE2eWaitMs));
        EXPECT_EQ(form.BitBtn3->text(), QStringLiteral("Connect TCP"));
        EXPECT_TRUE(form.BitBtn3->isEnabled());
        EXPECT_TRUE(form.BitBtn2->isEnabled());
        EXPECT_FALSE(form.state.tcp_connected);
        EXPECT_FALSE(form.ClientSocket1.Active());
        return;
    case Fault::NoDevice:
        qputenv("TOLVANE_COM3", linkDir_.filePath(QStringLiteral("no-such-device")).toLocal8Bit());
        form.ComboBox2->SetItemIndex(2);
        form.BitBtn2->click();
        EXPECT_FALSE(form.Comm1.PortOpen());
        EXPECT_EQ(form.BitBtn2->text(), QStringLiteral("Open com"));
        EXPECT_TRUE(form.BitBtn3->isEnabled());
        return;
    case Fault::Denied:
        provokeDeniedDevice();
        return;
    }
}

void FaultMatrix::provokeBoardFault(const FaultCase& c) {
    ASSERT_EQ(board->command(QStringLiteral("fault once %1").arg(QLatin1String(c.words))),
              QStringLiteral("ok"));
    form.statuses.clear();
    form.gatherTicks.clear();
    form.serialChunks.clear();
    form.tcpReads.clear();
    logBefore = form.log();
    sentAtMs = form.clock.elapsed();
    form.Button4->click();
    EXPECT_EQ(form.Edit4->text(), resetRequest);

    switch (c.shows) {
    case Shows::TimeOut:
        ASSERT_TRUE(waitUntil([&] { return form.timeOuts() > 0; }, kE2eWaitMs));
        break;
    case Shows::NoReply: {
        // Waited out: the next reply would only come behind the rest of the flood.
        QElapsedTimer flood;
        flood.start();
        const bool over = waitUntil(
            [&] {
                if (form.lastInputMs < 0 || form.quietMs() < kFloodOverQuietMs)
                    return false;
                // The serial poll takes the flood a buffer at a time: all of it takes
                // at least this many receive events.
                return overTcp() || form.serialChunks.size() >=
                                        static_cast<std::size_t>(kPtyFloodBytes / kPollBytes);
            },
            90000);
        ASSERT_TRUE(over) << "the flood never ended; receive events: " << form.serialChunks.size();
        RecordProperty("flood_ms", static_cast<int>(flood.elapsed() - kFloodOverQuietMs));
        RecordProperty("serial_receive_events", static_cast<int>(form.serialChunks.size()));
        RecordProperty("tcp_read_events", static_cast<int>(form.tcpReads.size()));
        ASSERT_TRUE(waitUntil([&] { return !form.Timer2.Enabled(); }, kE2eWaitMs));
        break;
    }
    case Shows::AsGathered:
        ASSERT_TRUE(waitUntil(
            [&] { return board->log().contains(QStringLiteral("(part 2 of 2)")); }, kE2eWaitMs));
        ASSERT_TRUE(
            waitUntil([&] { return form.quietMs() >= 300 && !form.Timer2.Enabled(); }, kE2eWaitMs));
        // Long enough for a "time out!" to show if the wait had gone on.
        passSince(sentAtMs, form.SpinEdit1->Value() + 300);
        break;
    case Shows::LateReply:
        ASSERT_TRUE(waitUntil([&] { return !form.Timer1.Enabled(); }, kE2eWaitMs))
            << "the late reply did not end the wait";
        break;
    case Shows::BoardError:
        ASSERT_TRUE(waitUntil([&] { return !form.Timer1.Enabled(); }, kE2eWaitMs))
            << "the board's error did not end the wait";
        // Long enough for a "time out!" to show if the wait had gone on.
        passSince(sentAtMs, form.SpinEdit1->Value() + 300);
        EXPECT_EQ(form.status(), QStringLiteral("Parameter Error!"));
        EXPECT_EQ(form.timeOuts(), 0);
        break;
    case Shows::BoxOnly:
        FAIL() << "a board fault always brings an exchange";
    }

    const bool replyTaken =
        c.shows == Shows::LateReply || (c.shows == Shows::AsGathered && !form.gatherTicks.empty() &&
                                        form.gatherTicks.front() == 7);
    if (replyTaken) {
        EXPECT_EQ(form.Edit5->text(), resetReply);
        EXPECT_EQ(form.status(), QStringLiteral("Reset Device Successful!"));
        EXPECT_EQ(form.log(), logBefore + QStringList({resetRequest, resetReply}));
        EXPECT_FALSE(form.Timer1.Enabled());
    } else {
        EXPECT_EQ(form.Edit5->text(), QString());
        EXPECT_EQ(form.log(), logBefore + QStringList{resetRequest});
        for (const QString& text : form.statuses)
            EXPECT_TRUE(text.isEmpty() || text == kTimeOut ||
                        (c.shows == Shows::BoardError && text == "Parameter Error!"))
                << text.toStdString();
        // Only a reply ends the wait: whatever came that was none, "time out!" follows.
        if (c.shows != Shows::BoardError) {
            EXPECT_GT(form.timeOuts(), 0);
            EXPECT_TRUE(form.Timer1.Enabled());
        }
    }
    if (c.shows == Shows::AsGathered) {
        RecordProperty("first_gather_bytes",
                       form.gatherTicks.empty() ? -1 : form.gatherTicks.front());
        if (replyTaken) {
            EXPECT_EQ(form.timeOuts(), 0);
            EXPECT_FALSE(form.Timer1.Enabled());
        }
    }
    if (c.shows == Shows::LateReply) {
        const int timeOuts = form.timeOuts();
        EXPECT_GE(timeOuts, 1);
        EXPECT_LT(form.statuses.indexOf(kTimeOut),
                  form.statuses.indexOf(QStringLiteral("Reset Device Successful!")));
        // The wait is over: no "time out!" any more.
        QTest::qWait(form.SpinEdit1->Value() + 300);
        EXPECT_EQ(form.timeOuts(), timeOuts);
    }
}

// Whether any user may run the program at `path`: it and every directory above it
// open to all.
bool everyoneCanRun(const QString& path) {
    struct stat info {};
    QString at = path;
    for (mode_t needed = S_IXOTH | S_IROTH;; needed = S_IXOTH) {
        if (::stat(at.toLocal8Bit().constData(), &info) != 0 || (info.st_mode & needed) != needed)
            return false;
        const int slash = static_cast<int>(at.lastIndexOf(QLatin1Char('/')));
        if (slash <= 0)
            return true;
        at.truncate(slash);
    }
}

// The environment of the unprivileged helper: this one, with a home of its own, no
// runtime directory or test report file of root's, and sanitizer reports (in a
// sanitizer build) on standard error rather than in files it may not write, with any
// suppressions file copied to where it may read it.
QProcessEnvironment helperEnvironment(const QString& dir) {
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    environment.insert(QStringLiteral("HOME"), dir);
    environment.remove(QStringLiteral("XDG_RUNTIME_DIR"));
    environment.remove(QStringLiteral("GTEST_OUTPUT"));
    for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"}) {
        const QString variable = QLatin1String(name);
        if (!environment.contains(variable))
            continue;
        QStringList options;
        for (const QString& option : environment.value(variable).split(QLatin1Char(':'))) {
            if (option.startsWith(QLatin1String("log_path=")))
                continue;
            if (option.startsWith(QLatin1String("suppressions="))) {
                const QString copy = dir + QLatin1Char('/') + variable + QLatin1String(".supp");
                QFile::copy(option.mid(13), copy);
                options << QLatin1String("suppressions=") + copy;
                continue;
            }
            options << option;
        }
        environment.insert(variable, options.join(QLatin1Char(':')));
    }
    return environment;
}

// The window in a copy of this program (the helper case at the end of this file),
// run as user nobody against the board's device after it was made root's own with
// mode 0600.
void FaultMatrix::provokeDeniedDevice() {
    const QString slave = board->ptySlave();
    const QByteArray slavePath = slave.toLocal8Bit();
    ASSERT_EQ(::chown(slavePath.constData(), 0, 0), 0) << std::strerror(errno);
    ASSERT_EQ(::chmod(slavePath.constData(), 0600), 0) << std::strerror(errno);

    QTemporaryDir helperDir; // the helper's home
    ASSERT_TRUE(helperDir.isValid());
    const auto everyoneMayRun = QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner |
                                QFile::ReadGroup | QFile::ExeGroup | QFile::ReadOther |
                                QFile::ExeOther;
    ASSERT_TRUE(QFile::setPermissions(helperDir.path(), everyoneMayRun));
    // This program where it lies, or, when the unprivileged user cannot reach it there
    // (a build tree under root's home), a copy in the helper's home.
    QString helper = QCoreApplication::applicationFilePath();
    if (!everyoneCanRun(helper)) {
        helper = helperDir.filePath(QStringLiteral("fault_matrix_helper"));
        ASSERT_TRUE(QFile::copy(QCoreApplication::applicationFilePath(), helper));
        ASSERT_TRUE(QFile::setPermissions(helper, everyoneMayRun));
    }

    QProcessEnvironment environment = helperEnvironment(helperDir.path());
    environment.insert(QStringLiteral("TOLVANE_COM1"), slave); // the device itself
    QProcess process;
    process.setProcessEnvironment(environment);
    process.start(QStandardPaths::findExecutable(QStringLiteral("setpriv")),
                  {QStringLiteral("--reuid=65534"), QStringLiteral("--regid=65534"),
                   QStringLiteral("--clear-groups"), helper,
                   QStringLiteral("--gtest_also_run_disabled_tests"),
                   QStringLiteral("--gtest_filter=FaultMatrixHelper.DISABLED_OpenComAsThisUser")});
    ASSERT_TRUE(process.waitForStarted(kE2eWaitMs)) << process.errorString().toStdString();
    // Waited with the event loop running, like every wait here.
    ASSERT_TRUE(waitUntil([&] { return process.state() == QProcess::NotRunning; }, 60000))
        << "the helper did not finish";
    const QString output = QString::fromUtf8(process.readAllStandardOutput());
    const QString errors = QString::fromUtf8(process.readAllStandardError());
    ASSERT_EQ(process.exitStatus(), QProcess::NormalExit) << errors.toStdString();
    ASSERT_EQ(process.exitCode(), 0) << output.toStdString() << errors.toStdString();
    EXPECT_FALSE(errors.contains(QLatin1String("Sanitizer")) ||
                 errors.contains(QLatin1String("runtime error")))
        << errors.toStdString();

    QStringList facts;
    for (const QString& line : output.split(QLatin1Char('\n')))
        if (line.startsWith(QLatin1String("helper ")))
            facts << line.mid(7);
    EXPECT_EQ(facts, QStringList({QStringLiteral("uid 65534"),
                                  QStringLiteral("box ") + boxText(Box::OpenError),
                                  QStringLiteral("caption Open com"), QStringLiteral("port closed"),
                                  QStringLiteral("errno %1").arg(EACCES)}))
        << output.toStdString() << errors.toStdString();
}

void FaultMatrix::recover(const FaultCase& c) {
    switch (c.then) {
    case Then::SameLink:
        return;
    case Then::Reconnect:
        // The connection's end is shown as after the user's "close TCP".
        EXPECT_TRUE(waitUntil([&] { return !form.state.tcp_connected; }, kE2eWaitMs));
        EXPECT_EQ(form.BitBtn3->text(), QStringLiteral("connect TCP"));
        EXPECT_EQ(form.BitBtn3->FontColor(), QColor(Qt::blue));
        EXPECT_TRUE(form.BitBtn2->isEnabled());
        EXPECT_FALSE(form.ClientSocket1.Active());
        EXPECT_TRUE(waitUntil(
            [&] { return board->stateField(QStringLiteral("tcp-client")) == "none"; },
            kE2eWaitMs));
        openLink();
        return;
    case Then::StartBoard: {
        const quint16 refused = form.Edit1->text().toUShort();
        ASSERT_NO_FATAL_FAILURE(startBoard(refused));
        openLink();
        return;
    }
    case Then::RestartBoard:
        form.BitBtn2->click();
        EXPECT_EQ(form.BitBtn2->text(), QStringLiteral("OPEN"));
        EXPECT_FALSE(form.Comm1.PortOpen());
        ASSERT_NO_FATAL_FAILURE(startBoard());
        openLink();
        return;
    case Then::OpenCom1:
        openLink();
        return;
    }
}

// The next request is answered: its reply shown, logged and acted on, before Out time.
void FaultMatrix::expectAlive() {
    // A response timer still counting from the faulty request is not restarted by a
    // new request, so it may tick once before the reply comes.
    const int oldTicksAllowed = form.Timer1.Enabled() ? 1 : 0;
    form.statuses.clear();
    form.CheckBox2->setChecked(true);
    const QStringList before = form.log();
    const QString request = requestText(1, 0xA7, 0);
    const QString reply = replyText(1, 0, {0xFA, 0xFF});
    ASSERT_TRUE(exchange(form, form.Button7)) << "the next request got no reply";
    EXPECT_EQ(form.Edit4->text(), request);
    EXPECT_EQ(form.Edit5->text(), reply);
    EXPECT_EQ(form.status(), QStringLiteral("Read ok!"));
    EXPECT_EQ(form.log(), before + QStringList({request, reply}));
    EXPECT_LE(form.timeOuts(), oldTicksAllowed);
    EXPECT_TRUE(form.CheckBox1->isChecked());
    EXPECT_FALSE(form.CheckBox2->isChecked());
    EXPECT_TRUE(form.CheckBox3->isChecked());
}

TEST_P(FaultMatrix, ShowsItsMessageStaysAliveAndWorksAgain) {
    const FaultCase& c = GetParam();
    if (c.fault == Fault::Denied) {
        if (::geteuid() != 0) {
            GTEST_SKIP() << "needs root, to make the device root's own and to drop to user "
                            "nobody";
        }
        if (QStandardPaths::findExecutable(QStringLiteral("setpriv")).isEmpty()) {
            GTEST_SKIP() << "setpriv (util-linux) is not installed";
        }
    }
    if (c.fault != Fault::Refused) {
        ASSERT_NO_FATAL_FAILURE(startBoard());
    }
    if (c.fault == Fault::Board || c.fault == Fault::Flood || c.fault == Fault::Killed) {
        ASSERT_NO_FATAL_FAILURE(openLink());
    }

    {
        SCOPED_TRACE("the fault");
        const bool watchLoop = c.fault != Fault::Denied; // runs another program
        LoopWatch loop;
        ASSERT_NO_FATAL_FAILURE(provoke(c));
        if (watchLoop) {
            RecordProperty("longest_loop_gap_ms", static_cast<int>(loop.longestGapMs()));
            EXPECT_LT(loop.longestGapMs(), kStallMs) << "the event loop stalled";
        }
        EXPECT_LT(form.highestRxCount, relay::kRxBufferSize);
        EXPECT_GE(form.state.rx_count, 0);
        EXPECT_LT(form.state.rx_count, relay::kRxBufferSize);
    }
    {
        SCOPED_TRACE("working again");
        ASSERT_NO_FATAL_FAILURE(recover(c));
        ASSERT_NO_FATAL_FAILURE(expectAlive());
    }

    // The case's one box (shown by the helper for the unprivileged open), and no other.
    std::vector<QString> expected;
    if (c.box != Box::NoBox && c.fault != Fault::Denied)
        expected.push_back(boxText(c.box));
    EXPECT_EQ(boxes.texts, expected);
}

INSTANTIATE_TEST_SUITE_P(Cases, FaultMatrix, ::testing::ValuesIn(matrix()),
                         [](const ::testing::TestParamInfo<FaultCase>& info) {
                             return caseName(info.param).toStdString();
                         });

// Not a test of its own: the program that PtyDeviceNotPermitted runs as user nobody.
// It presses "Open com" on COM1 (TOLVANE_COM1 names the device) and prints what came of
// it, then the system's reason from the serial component alone.
TEST(FaultMatrixHelper, DISABLED_OpenComAsThisUser) {
    BoxCapture boxes;
    QString caption;
    bool open = true;
    {
        WatchedForm form;
        form.ComboBox2->SetItemIndex(0);
        form.BitBtn2->click();
        caption = form.BitBtn2->text();
        open = form.Comm1.PortOpen();
    }
    int reason = 0;
    {
        TComm comm;
        comm.SetCommPort(TComPortNumber::pnCOM1);
        try {
            comm.SetPortOpen(true);
        } catch (const ECommError& error) {
            reason = error.SystemError();
        }
    }
    std::printf("helper uid %d\n", static_cast<int>(::getuid()));
    for (const QString& text : boxes.texts)
        std::printf("helper box %s\n", text.toUtf8().constData());
    std::printf("helper caption %s\n", caption.toUtf8().constData());
    std::printf("helper port %s\n", open ? "open" : "closed");
    std::printf("helper errno %d\n", reason);
    std::fflush(stdout);
}

} // namespace
