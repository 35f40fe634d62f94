// The relay tool: one window, run until it is closed.
#include "TForm1.h"
#include "command_line.h"
#include "display_check.h"
#include "exchange_record.h"
#include "window_settings.h"

#include <QApplication>
#include <QList>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <utility>

namespace {

const char* programName = "tolvane";
QtMessageHandler qtHandler = nullptr;

struct HeldMessage {
    QtMsgType type;
    QByteArray category;
    QString text;
};
QList<HeldMessage> heldMessages;
bool displayRefused = false;

void passOnHeldMessages() {
    for (const HeldMessage& held : std::as_const(heldMessages))
        qtHandler(held.type, QMessageLogContext(nullptr, 0, nullptr, held.category.constData()),
                  held.text);
    heldMessages.clear();
}

// A display that is named but cannot be reached is only found by Qt, which ends the
// program on it with a page about plugins. While the application starts, the platform
// plugin's messages are held back; when it gives up because the display server did not
// answer, one line says so instead and the program exits.
void startMessages(QtMsgType type, const QMessageLogContext& context, const QString& message) {
    const bool platformPlugin =
        context.category && std::strncmp(context.category, "qt.qpa.", 7) == 0;
    if (type != QtFatalMsg) {
        if (!platformPlugin) {
            qtHandler(type, context, message);
            return;
        }
        if (message.contains(QLatin1String("could not connect to display")) ||
            message.contains(QLatin1String("Failed to create wl_display")))
            displayRefused = true;
        heldMessages.append({type, QByteArray(context.category), message});
        return;
    }
    if (!displayRefused) {
        passOnHeldMessages();
        qtHandler(type, context, message);
        return;
    }
    const char* display = std::getenv("DISPLAY");
    const std::string missing =
        std::string("the display could not be opened, DISPLAY=") + (display ? display : "");
    std::fprintf(stderr, "%s\n", app::noDisplayMessage(programName, missing).c_str());
    std::_Exit(EXIT_FAILURE);
}

// One line on standard error, after the program's name.
void tell(const QString& line) {
    std::fprintf(stderr, "tolvane: %s\n", line.toLocal8Bit().constData());
    std::fflush(stderr);
}

} // namespace

int main(int argc, char** argv) {
    if (argc > 0)
        programName = argv[0];
    if (app::asksForHelp(argc, argv)) {
        std::fputs(app::usageText(QString::fromLocal8Bit(programName)).toLocal8Bit().constData(),
                   stdout);
        return EXIT_SUCCESS;
    }
    // A wrong command line is a usage error with a display or without one.
    const app::CommandLine options = app::parseCommandLine(app::ownArguments(argc, argv));
    if (!options.error.isEmpty()) {
        tell(options.error);
        std::fputs(app::usageText(QString::fromLocal8Bit(programName)).toLocal8Bit().constData(),
                   stderr);
        return 2;
    }
    if (options.version) {
        std::fputs("tolvane " TOLVANE_VERSION "\n", stdout);
        return EXIT_SUCCESS;
    }
    const std::string missing = app::missingDisplay(app::currentDisplaySetting(argc, argv));
    if (!missing.empty()) {
        std::fprintf(stderr, "%s\n", app::noDisplayMessage(programName, missing).c_str());
        return EXIT_FAILURE;
    }

    qtHandler = qInstallMessageHandler(startMessages);
    QApplication app(argc, argv);
    qInstallMessageHandler(qtHandler);
    passOnHeldMessages();
    QApplication::setApplicationName(QStringLiteral("tolvane"));

    TForm1 form;
    std::unique_ptr<app::ExchangeRecord> record;
    if (!options.logPath.isEmpty()) {
        record = std::make_unique<app::ExchangeRecord>(options.logPath, tell);
        form.SetExchangeRecord(record.get());
    }
    std::unique_ptr<app::SettingsKeeper> settings;
    if (!options.noSettings)
        settings = std::make_unique<app::SettingsKeeper>(form, app::defaultSettingsPath(), tell);
    form.show();
    const int status = QApplication::exec();
    if (settings)
        settings->save();
    form.SetExchangeRecord(nullptr);
    return status;
}
