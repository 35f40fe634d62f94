/*
 * Starts the board program as a child and talks to it in lines of text: the constructor reads its
 * announcements up to "ready", and later each command is written to its input and one line read
 * back. Both go through nextLine(), which waits in the event loop. A failed start throws nothing
 * but leaves a reason in failure_, so ready() has to be asked before the ports or commands are
 * used.
 */
#include "board_process.h"

#include <QCoreApplication>
#include <QFile>
#include <QFileInfo>
#include <QTest>

#include <unistd.h>

namespace testing_support {

QString boardProgram() {
    const QString fromEnvironment = qEnvironmentVariable("TOLVANE_BOARD");
    if (!fromEnvironment.isEmpty())
        return fromEnvironment;
    return QCoreApplication::applicationDirPath() + QStringLiteral("/../board/tolvane-board");
}

bool waitUntil(const std::function<bool()>& done, int ms) {
    return QTest::qWaitFor(done, ms);
}


BoardProcess::BoardProcess(const QStringList& arguments) {
    const QString program = boardProgram();
    if (!QFileInfo(program).isExecutable()) {
        failure_ = QStringLiteral("no tolvane-board at %1 (build the target, or set TOLVANE_BOARD)")
                       .arg(program);
        return;
    }
    if (!logDir_.isValid()) {
        failure_ = QStringLiteral("no temporary directory for the board's log");
        return;
    }
    process_.setProgram(program);
    process_.setArguments(arguments);
    // Kept out of the pipe that carries the answers, and still readable by log() once the board
    // has ended.
    process_.setStandardErrorFile(logDir_.filePath(QStringLiteral("board.log")));
    process_.start();
    if (!process_.waitForStarted(kBoardWaitMs)) {
        failure_ = QStringLiteral("tolvane-board did not start: %1").arg(process_.errorString());
        return;
    }
    // An empty line means that the time ran out or the board ended. The limit holds for each line,
    // not for the whole start.
    for (QString line = nextLine(); !line.isEmpty(); line = nextLine()) {
        if (line.startsWith(QLatin1String("tcp "))) {
            tcpPort_ = line.mid(line.lastIndexOf(QLatin1Char(':')) + 1).toUShort();
        } else if (line.startsWith(QLatin1String("pty "))) {
            ptySlave_ = line.mid(4); // the slave device comes last
        } else if (line == QLatin1String("ready")) {
            ready_ = true;
            return;
        }
    }
    failure_ = QStringLiteral("tolvane-board did not get ready; its log:\n%1").arg(log());
}

BoardProcess::~BoardProcess() {
    if (running()) {
        process_.kill();
        process_.waitForFinished(kBoardWaitMs);
    }
}

QString BoardProcess::nextLine(int ms) {
    // A board that has ended stops the wait at once, but lines it wrote before that are still
    // handed out.
    waitUntil([this] { return process_.canReadLine() || process_.state() == QProcess::NotRunning; },
              ms);
    if (!process_.canReadLine())
        return {};
    return QString::fromUtf8(process_.readLine()).trimmed();
}

// Answers are matched to commands by their order alone, so each command must bring exactly one
// line.
QString BoardProcess::command(const QString& line) {
    if (!running())
        return {};
    process_.write((line + QLatin1Char('\n')).toUtf8());
    return nextLine();
}

QString BoardProcess::stateField(const QString& name) {
    const QString answer = command(QStringLiteral("state"));
    // The "=" belongs to the key, so a name does not match a longer one that begins alike. For
    // "relays" the word "relays=0x5" gives "0x5".
    const QString key = name + QLatin1Char('=');
    for (const QString& word : answer.split(QLatin1Char(' '))) {
        if (word.startsWith(key))
            return word.mid(key.size());
    }
    return {};
}

void BoardProcess::kill() {
    process_.kill();
    process_.waitForFinished(kBoardWaitMs);
}

QString BoardProcess::log() const {
    QFile file(logDir_.filePath(QStringLiteral("board.log")));
    return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QString();
}

} // namespace testing_support
