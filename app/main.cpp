// The relay tool: one window, run until it is closed.
#include "TForm1.h"
#include "display_check.h"

#include <QApplication>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

const char* programName = "tolvane";
QtMessageHandler qtHandler = nullptr;

// A display that is named but cannot be reached is only found by Qt, which ends the
// program on it: say so in one line and exit instead of aborting.
void exitOnFatalStartMessage(QtMsgType type, const QMessageLogContext& context,
                             const QString& message) {
    if (type != QtFatalMsg) {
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

    qtHandler = qInstallMessageHandler(exitOnFatalStartMessage);
    QApplication app(argc, argv);
    qInstallMessageHandler(qtHandler);
    QApplication::setApplicationName(QStringLiteral("tolvane"));
    TForm1 form;
    form.show();
    return QApplication::exec();
}
