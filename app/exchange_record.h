// The record of the exchange kept with --log FILE: one line per frame sent, per
// reply gathered and per status text shown, each with the time to the millisecond
// and its UTC offset, the link and the direction:
//
//   2026-12-15T14:03:07.412+00:00 tcp 127.0.0.1:20108 > 68 01 A7 01 00 A7 16
//   2026-12-15T14:03:07.530+00:00 tcp 127.0.0.1:20108 < 68 01 00 02 00 00 02 16
//   2026-12-15T14:03:07.530+00:00 tcp 127.0.0.1:20108 status Read ok!
//
// The file is opened for appending and each line goes out with its own write, so
// nothing waits in a buffer. A file that cannot be opened or written is reported
// once; the window goes on either way.
#pragma once

#include <QDateTime>
#include <QString>

#include <cstddef>
#include <cstdint>
#include <functional>

namespace app {

// 2026-12-15T14:03:07.412+00:00: local time, milliseconds and the offset from UTC.
QString recordTime(const QDateTime& when);

class ExchangeRecord {
public:
    using Now = std::function<QDateTime()>;
    using Report = std::function<void(const QString& line)>;

    ExchangeRecord(const QString& path, Report report, Now now = &QDateTime::currentDateTime);
    ~ExchangeRecord();
    ExchangeRecord(const ExchangeRecord&) = delete;
    ExchangeRecord& operator=(const ExchangeRecord&) = delete;

    void frameSent(const QString& link, const std::uint8_t* bytes, std::size_t count);
    void frameReceived(const QString& link, const std::uint8_t* bytes, std::size_t count);
    void statusShown(const QString& link, const QString& text);

private:
    void write(const QString& link, const QString& what);
    void fail(const QString& why);

    QString path_;
    Report report_;
    Now now_;
    int fd_ = -1;
    bool failureReported_ = false;
};

} // namespace app
