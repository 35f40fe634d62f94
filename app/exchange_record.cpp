/*
 * Appends time-stamped lines to a log file through a plain file descriptor. The three public
 * methods each put a mark before their text and hand it to write, which adds time and link.
 * Failures of opening and writing both end in fail.
 */
#include "exchange_record.h"

#include "frame.h"
#include "text.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <fcntl.h>
#include <unistd.h>

namespace app {

// The moment goes over as milliseconds since the epoch and the offset separately, so the text
// shows the offset that `when` itself carries.
QString recordTime(const QDateTime& when) {
    const std::chrono::system_clock::time_point at{
        std::chrono::milliseconds(when.toMSecsSinceEpoch())};
    return QString::fromStdString(common::isoTime(at, when.offsetFromUtc()));
}

ExchangeRecord::ExchangeRecord(const QString& path, Report report, Now now)
    : path_(path), report_(std::move(report)), now_(std::move(now)) {
    // Without O_TRUNC the lines of earlier runs stay, and O_CLOEXEC keeps the descriptor from
    // programs this process starts.
    fd_ = ::open(path.toLocal8Bit().constData(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    // fd_ stays negative after a failure, which turns every later write into a no-op and leaves
    // the destructor nothing to close.
    if (fd_ < 0)
        fail(QStringLiteral("cannot be opened (%1)")
                 .arg(QString::fromLocal8Bit(std::strerror(errno))));
}

ExchangeRecord::~ExchangeRecord() {
    if (fd_ >= 0)
        ::close(fd_);
}

void ExchangeRecord::frameSent(const QString& link, const std::uint8_t* bytes, std::size_t count) {
    write(link, QStringLiteral("> ") + QString::fromStdString(relay::frame_text(bytes, count)));
}

void ExchangeRecord::frameReceived(const QString& link, const std::uint8_t* bytes,
                                   std::size_t count) {
    write(link, QStringLiteral("< ") + QString::fromStdString(relay::frame_text(bytes, count)));
}

void ExchangeRecord::statusShown(const QString& link, const QString& text) {
    write(link, QStringLiteral("status ") + text);
}

void ExchangeRecord::write(const QString& link, const QString& what) {
    if (fd_ < 0)
        return;
    const QByteArray line =
        (recordTime(now_()) + QLatin1Char(' ') + link + QLatin1Char(' ') + what + QLatin1Char('\n'))
            .toUtf8();
    const char* next = line.constData();
    qsizetype left = line.size();
    // A write may take part of the line: if 60 of 80 bytes go out, the next round sends the
    // remaining 20. An interrupted call (EINTR) wrote nothing and is repeated.
    while (left > 0) {
        const ssize_t written = ::write(fd_, next, static_cast<std::size_t>(left));
        if (written < 0 && errno == EINTR)
            continue;
        // A result of 0 sets no errno, so ENOSPC supplies the reason then.
        if (written <= 0) {
            // Later lines are still tried (the disk may get room again), but the
            // failure is told only once.
            fail(QStringLiteral("cannot be written (%1)")
                     .arg(QString::fromLocal8Bit(std::strerror(written < 0 ? errno : ENOSPC))));
            return;
        }
        next += written;
        left -= written;
    }
}

void ExchangeRecord::fail(const QString& why) {
    if (failureReported_)
        return;
    failureReported_ = true;
    if (report_)
        report_(QStringLiteral("exchange log %1 %2; the window goes on").arg(path_, why));
}

} // namespace app
