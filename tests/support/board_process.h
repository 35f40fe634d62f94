// The project's board program, tolvane-board, run as a child process for end-to-end
// tests: started with the given options, its links (TCP port, pseudo-terminal) read
// from its standard output, its standard input used for commands.
//
// Every wait runs the event loop (QTest::qWaitFor), so a window under test goes on
// handling its timers, sockets and serial poll while the test waits for the board.
#pragma once

#include "board_runner.h"

#include <QProcess>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

#include <functional>

namespace testing_support {

// Generous: the machine may be busy building.
inline constexpr int kBoardWaitMs = 10000;

// $TOLVANE_BOARD, or ../board/tolvane-board next to the test program's directory.
QString boardProgram();

// Runs the event loop until `done` holds or `ms` have passed; returns `done()`.
bool waitUntil(const std::function<bool()>& done, int ms = kBoardWaitMs);

using posix_support::freeTcpPort;

class BoardProcess {
public:
    // Starts the board and waits for its "ready" line.
    explicit BoardProcess(const QStringList& arguments);
    ~BoardProcess();
    BoardProcess(const BoardProcess&) = delete;
    BoardProcess& operator=(const BoardProcess&) = delete;

    // Whether the board came up; failure() says why not.
    bool ready() const { return ready_; }
    QString failure() const { return failure_; }

    quint16 tcpPort() const { return tcpPort_; }
    // The pseudo-terminal's slave device (/dev/pts/N), empty without --pty.
    QString ptySlave() const { return ptySlave_; }

    // Sends one command line and returns the board's one-line answer ("ok",
    // "state ...", "error ..."), or an empty text when none comes in time.
    QString command(const QString& line);

    // One field of the "state" answer: stateField("relays") -> "0x5".
    QString stateField(const QString& name);

    // Ends the board at once (SIGKILL), as if its machine went away.
    void kill();
    bool running() const { return process_.state() != QProcess::NotRunning; }

    // What the board printed on standard error: every frame in and out.
    QString log() const;

private:
    QString nextLine(int ms = kBoardWaitMs);

    QTemporaryDir logDir_;
    QProcess process_;
    bool ready_ = false;
    QString failure_;
    quint16 tcpPort_ = 0;
    QString ptySlave_;
};

} // namespace testing_support
