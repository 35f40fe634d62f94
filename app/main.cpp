// The relay tool: one window, run until it is closed.
#include "TForm1.h"
#include "display_check.h"

#include <QApplication>
#include <QList>

#include <cstdio>
#include <cstdlib>
#include <cstring>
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
    const bool platformPlugin = context.category && std::strncmp(context.category, "qt.qpa.", 7) == 0;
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
    const std::string missing = std::string("the display could not be opened, DISPLAY=") +
                                (display ? display : "");
    std::fprintf(stderr, "%s\n", app::noDisplayMessage(programName, missing).c_str());
    std::_Exit(EXIT_FAILURE);
}

} // namespace

int main(int argc, char** argv) {
    if (argc > 0)
        programName = argv[0];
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
    form.show();
    return QApplication::exec();
}
