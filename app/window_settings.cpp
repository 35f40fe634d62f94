/*
 * Keeps the window's choices in an INI file from one run to the next. SettingsKeeper takes the
 * current values and the allowed ranges from the form, lets readSettings lay the usable stored
 * values over them, and puts the result back into the controls. Only then does it connect the
 * change signals, after which each change writes the file anew through writeSettings. Reading and
 * writing check the same limits, and trouble comes back as text for the report callback.
 */
#include "window_settings.h"

#include "TForm1.h"
#include "frame.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLineEdit>
#include <QSettings>
#include <QStandardPaths>
#include <QTabWidget>

#include <optional>
#include <utility>

namespace app {
namespace {

// Reader and writer share these keys, so renaming one makes the values in existing files go
// unseen. The rate is stored as its text and not as a position, so it still matches when the list
// of rates is reordered.
const QString kPortIndex = QStringLiteral("port_index");
const QString kBaudRate = QStringLiteral("baud_rate");
const QString kTargetIp = QStringLiteral("target_ip");
const QString kTargetPort = QStringLiteral("target_port");
const QString kDeviceId = QStringLiteral("device_id");
const QString kPage = QStringLiteral("page");

constexpr int kMinDeviceId = relay::kMinDeviceId;
constexpr int kMaxDeviceId = relay::kMaxDeviceId;
constexpr int kMaxPort = 65535;
constexpr int kMaxHostLength = 253; // the longest DNS name

// A stored value as a line may show it: printable, and not too long to read.
QString shown(const QString& value) {
    // A value of 50 characters shows its first 40 and then "... (50 characters)". Line breaks are
    // not printable and become "?", which keeps a report on one line.
    constexpr int kShownLength = 40;
    QString text;
    for (const QChar c : value.left(kShownLength))
        text += c.isPrint() ? c : QChar(u'?');
    if (value.size() > kShownLength)
        text += QStringLiteral("... (%1 characters)").arg(value.size());
    return text;
}

// A whole decimal number, or nothing.
std::optional<int> wholeNumber(const QString& text) {
    const QString trimmed = text.trimmed();
    // At most nine digits, so the largest value, 999999999, fits an int and toInt cannot overflow.
    // " 42 " gives 42, while "-1" and "4.2" fail the digit check below.
    if (trimmed.isEmpty() || trimmed.size() > 9)
        return std::nullopt;
    for (const QChar c : trimmed)
        if (c < QLatin1Char('0') || c > QLatin1Char('9'))
            return std::nullopt;
    return trimmed.toInt();
}

// A host name or a numeric IPv4 or IPv6 address, as the TCP client takes it.
bool isHostText(const QString& text) {
    if (text.isEmpty() || text.size() > kMaxHostLength)
        return false;
    for (const QChar c : text) {
        // Compared as ASCII ranges because isLetter and isDigit would also accept characters of
        // other scripts. Colons serve IPv6 addresses. A blank anywhere fails the whole text, as
        // nothing is trimmed here.
        const bool allowed = (c >= QLatin1Char('a') && c <= QLatin1Char('z')) ||
                             (c >= QLatin1Char('A') && c <= QLatin1Char('Z')) ||
                             (c >= QLatin1Char('0') && c <= QLatin1Char('9')) ||
                             c == QLatin1Char('.') || c == QLatin1Char('-') ||
                             c == QLatin1Char(':') || c == QLatin1Char('_');
        if (!allowed)
            return false;
    }
    return true;
}

bool isPortText(const QString& text) {
    const auto port = wholeNumber(text);
    // wholeNumber ignores blanks at the ends, so the last condition refuses them: "80" passes, "
    // 80" does not. The test of `port` has to come first, since an empty optional must not be
    // dereferenced.
    return port && *port >= 1 && *port <= kMaxPort && text == text.trimmed();
}

// Reads the fields one by one, noting each value that cannot be used.
class FieldReader {
public:
    // Both are kept as references, so the settings and the list of problems must outlive the
    // reader.
    FieldReader(const QSettings& file, QStringList& problems) : file_(file), problems_(problems) {}

    // The stored text of `key`; nothing when the key is absent, or when its value is
    // no plain text (a list, a byte array, a serialised value), which is noted.
    std::optional<QString> text(const QString& key) {
        if (!file_.contains(key))
            return std::nullopt;
        const QVariant value = file_.value(key);
        // An unquoted comma in an INI value makes QSettings return a string list, so such a value
        // ends in the default branch.
        switch (value.typeId()) {
        case QMetaType::QString:
        case QMetaType::Int: // as this process wrote it: QSettings keeps what it wrote
        case QMetaType::LongLong:
            return value.toString();
        default:
            break;
        }
        QString raw = value.toString();
        // A list of several strings converts to an empty string, so its parts are joined again to
        // have something to show.
        if (value.typeId() == QMetaType::QStringList)
            raw = value.toStringList().join(QLatin1Char(','));
        problems_ << QStringLiteral("%1 is not a plain value (%2); the window's own is used")
                         .arg(key, shown(raw));
        return std::nullopt;
    }

    // An integer within [low, high], or nothing (noted unless absent).
    std::optional<int> number(const QString& key, int low, int high) {
        // An empty result needs no note here: either the key is absent or text() has already noted
        // it. Text that is no number and a number outside the range share one message.
        const auto stored = text(key);
        if (!stored)
            return std::nullopt;
        const auto value = wholeNumber(*stored);
        if (value && *value >= low && *value <= high)
            return value;
        outOfRange(key, *stored, QStringLiteral("a number from %1 to %2").arg(low).arg(high));
        return std::nullopt;
    }

    // Public because readSettings also uses it for the rate and the host, which are checked there
    // and not by number().
    void outOfRange(const QString& key, const QString& stored, const QString& expected) {
        problems_ << QStringLiteral("%1=%2 is not %3; the window's own value is used")
                         .arg(key, shown(stored), expected);
    }

private:
    const QSettings& file_;
    QStringList& problems_;
};

} // namespace

QString defaultSettingsPath() {
    // GenericConfigLocation does not contain the application's name, so the folder is spelled out
    // and the path does not depend on setApplicationName.
    return QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation) +
           QStringLiteral("/tolvane/tolvane.ini");
}

SettingsRead readSettings(const QString& path, const WindowSettings& current,
                          const SettingsChoices& choices) {
    // The result starts as the window's own values and fields are replaced one at a time, so every
    // early return below leaves the window as it is.
    SettingsRead read{current, {}};
    const QFileInfo info(path);
    if (!info.exists())
        return read; // first start
    QFile probe(path);
    // Opened just to get an error text for the report, as QSettings offers no more than a status
    // code. Something that is no regular file is told apart first and not opened.
    if (!info.isFile() || !probe.open(QIODevice::ReadOnly)) {
        read.problems << QStringLiteral("%1 cannot be read (%2); the window's own values are used")
                             .arg(path, info.isFile() ? probe.errorString()
                                                      : QStringLiteral("not a file"));
        return read;
    }
    probe.close();
    // Settings take a few hundred bytes: anything far larger is no settings file, and
    // is not read through.
    constexpr qint64 kMaxSettingsBytes = 64 * 1024;
    if (info.size() > kMaxSettingsBytes) {
        read.problems << QStringLiteral("%1 is too large (%2 bytes) to be settings; the window's "
                                        "own values are used")
                             .arg(path)
                             .arg(info.size());
        return read;
    }

    // Serialised values in a damaged file make Qt warn while they are decoded; the
    // fields they land in are told below, one line each, so the warnings are held back.
    const QtMessageHandler previousHandler =
        qInstallMessageHandler([](QtMsgType, const QMessageLogContext&, const QString&) {});
    const QSettings file(path, QSettings::IniFormat);
    // The results are thrown away: fetching every value here makes the decoding happen while the
    // silent handler is installed.
    for (const QString& key : file.allKeys())
        if (!key.isEmpty())
            (void)file.value(key);
    // The message handler is shared by the whole process, so the previous one must go back on
    // every path; any return added above this line would leave all Qt messages silenced.
    qInstallMessageHandler(previousHandler);
    if (file.status() != QSettings::NoError)
        read.problems
            << QStringLiteral("%1 is malformed; the values that could be read are used").arg(path);

    FieldReader fields(file, read.problems);
    WindowSettings& values = read.values;
    // With four ports the range is 0 to 3. With none it is 0 to -1, which refuses every stored
    // number.
    if (const auto port = fields.number(kPortIndex, 0, choices.portCount - 1))
        values.portIndex = *port;
    if (const auto rate = fields.text(kBaudRate)) {
        // The stored text is turned into a position in the current list: "9600" in a list of
        // "4800", "9600" gives 1. A rate no longer offered gives -1 and is noted.
        const int index = static_cast<int>(choices.baudRates.indexOf(rate->trimmed()));
        if (index >= 0)
            values.baudIndex = index;
        else
            fields.outOfRange(kBaudRate, *rate,
                              QStringLiteral("one of ") +
                                  choices.baudRates.join(QStringLiteral(", ")));
    }
    if (const auto host = fields.text(kTargetIp)) {
        if (isHostText(*host))
            values.targetIp = *host;
        else
            fields.outOfRange(kTargetIp, *host,
                              QStringLiteral("an address or host name of at most %1 characters")
                                  .arg(kMaxHostLength));
    }
    if (const auto port = fields.number(kTargetPort, 1, kMaxPort))
        values.targetPort = QString::number(*port);
    if (const auto id = fields.number(kDeviceId, kMinDeviceId, kMaxDeviceId))
        values.deviceId = *id;
    if (const auto page = fields.number(kPage, 0, choices.pageCount - 1))
        values.page = *page;
    return read;
}

// Returns an empty string on success, otherwise the reason for the caller to report.
QString writeSettings(const QString& path, const WindowSettings& values,
                      const SettingsChoices& choices) {
    const QString folder = QFileInfo(path).absolutePath();
    if (!QDir().mkpath(folder))
        return QStringLiteral("the folder %1 cannot be made").arg(folder);

    QSettings file(path, QSettings::IniFormat);
    // Only this program's fields, each valid or absent: a damaged file is replaced.
    file.clear();
    // As the old content was cleared, a field that is not valid is missing from the file, and the
    // next start uses the window's own value without a report. That happens, for example, while
    // the port field is empty during typing.
    const auto put = [&file](const QString& key, bool valid, const QString& value) {
        if (valid)
            file.setValue(key, value);
    };
    put(kPortIndex, values.portIndex >= 0 && values.portIndex < choices.portCount,
        QString::number(values.portIndex));
    // The rate text is looked up before `put` sees the validity, so it must cope with an index of
    // -1: QStringList::value returns an empty string there, where at() would need a valid index.
    put(kBaudRate, values.baudIndex >= 0 && values.baudIndex < choices.baudRates.size(),
        choices.baudRates.value(values.baudIndex));
    put(kTargetIp, isHostText(values.targetIp), values.targetIp);
    put(kTargetPort, isPortText(values.targetPort), values.targetPort);
    put(kDeviceId, values.deviceId >= kMinDeviceId && values.deviceId <= kMaxDeviceId,
        QString::number(values.deviceId));
    put(kPage, values.page >= 0 && values.page < choices.pageCount, QString::number(values.page));
    // Writes now, so that the status below covers the writing; left to the destructor, a failure
    // would go unnoticed.
    file.sync();
    // A FormatError stays from reading a damaged file, which the write has replaced.
    if (file.status() == QSettings::AccessError)
        return QStringLiteral("%1 cannot be written in %2").arg(QFileInfo(path).fileName(), folder);
    return {};
}

// Takes the controls as they stand, including half-typed text or a missing selection;
// writeSettings decides which values are fit to store.
WindowSettings settingsOf(const TForm1& form) {
    WindowSettings values;
    values.portIndex = form.ComboBox2->ItemIndex();
    values.baudIndex = form.ComboBox3->ItemIndex();
    values.targetIp = form.Edit2->text();
    values.targetPort = form.Edit1->text();
    values.deviceId = form.SpinEdit4->Value();
    values.page = form.PageControl1->currentIndex();
    return values;
}

// The limits come from the controls themselves, so adding a rate or a page widens what is accepted
// without a change here.
SettingsChoices choicesOf(const TForm1& form) {
    SettingsChoices choices;
    choices.portCount = form.ComboBox2->count();
    for (int i = 0; i < form.ComboBox3->count(); ++i)
        choices.baudRates << form.ComboBox3->itemText(i);
    choices.pageCount = form.PageControl1->count();
    return choices;
}

void applySettings(TForm1& form, const WindowSettings& values) {
    // A negative index means no selection, and the box is then left alone.
    if (values.portIndex >= 0)
        form.ComboBox2->SetItemIndex(values.portIndex);
    if (values.baudIndex >= 0)
        form.ComboBox3->SetItemIndex(values.baudIndex);
    form.Edit2->setText(values.targetIp);
    // setText leaves the cursor at the end, which would scroll a long address so that its
    // beginning is hidden.
    form.Edit2->setCursorPosition(0);
    form.Edit1->setText(values.targetPort);
    form.Edit1->setCursorPosition(0);
    form.SpinEdit4->SetValue(values.deviceId);
    form.PageControl1->setCurrentIndex(values.page);
}

SettingsKeeper::SettingsKeeper(TForm1& form, QString path, Report report)
    : form_(form), path_(std::move(path)), report_(std::move(report)) {
    const SettingsRead read = readSettings(path_, settingsOf(form_), choicesOf(form_));
    for (const QString& problem : read.problems)
        report_(QStringLiteral("settings: ") + problem);
    applySettings(form_, read.values);
    // Must come after applySettings: connected earlier, the first control set would trigger a save
    // while the others still held their old values, and overwrite the stored ones.
    watchChanges();
}

// Runs on each watched change and once more from main after the event loop ends. Only the first
// failure is reported, but later calls still try to write.
void SettingsKeeper::save() {
    const QString failure = writeSettings(path_, settingsOf(form_), choicesOf(form_));
    if (failure.isEmpty() || writeFailureReported_)
        return;
    writeFailureReported_ = true;
    report_(QStringLiteral("settings: %1; the choices of this run are not kept").arg(failure));
}

void SettingsKeeper::watchChanges() {
    // Passing `this` as the context object ends the connections when the keeper is destroyed, so
    // the lambda is not called with a dangling pointer.
    const auto save = [this] { this->save(); };
    // currentIndexChanged and textChanged also fire when code changes a control, so choices not
    // made by hand are stored too. For the edits this means one write per keystroke.
    QObject::connect(form_.ComboBox2, &QComboBox::currentIndexChanged, this, save);
    QObject::connect(form_.ComboBox3, &QComboBox::currentIndexChanged, this, save);
    QObject::connect(form_.Edit1, &QLineEdit::textChanged, this, save);
    QObject::connect(form_.Edit2, &QLineEdit::textChanged, this, save);
    QObject::connect(form_.SpinEdit4, &platform::SpinEdit::TextChanged, this, save);
    QObject::connect(form_.PageControl1, &QTabWidget::currentChanged, this, save);
}

} // namespace app
