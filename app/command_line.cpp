#include "command_line.h"

#include <cstring>

namespace app {

CommandLine parseCommandLine(const QStringList& arguments) {
    CommandLine line;
    for (qsizetype i = 0; i < arguments.size(); ++i) {
        const QString& argument = arguments[i];
        if (argument == QLatin1String("--no-settings")) {
            line.noSettings = true;
        } else if (argument == QLatin1String("-h") || argument == QLatin1String("--help")) {
            line.help = true;
        } else if (argument == QLatin1String("--log")) {
            if (i + 1 >= arguments.size() || arguments[i + 1].isEmpty()) {
                line.error = QStringLiteral("--log needs a file name");
                return line;
            }
            line.logPath = arguments[++i];
        } else if (argument.startsWith(QLatin1String("--log="))) {
            line.logPath = argument.mid(6);
            if (line.logPath.isEmpty()) {
                line.error = QStringLiteral("--log needs a file name");
                return line;
            }
        } else {
            line.error = QStringLiteral("unknown argument \"%1\"").arg(argument);
            return line;
        }
    }
    return line;
}

bool asksForHelp(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--log") == 0) {
            ++i; // a file name, whatever it reads
            continue;
        }
        if (std::strcmp(argv[i], "-h") == 0 || std::strcmp(argv[i], "--help") == 0)
            return true;
    }
    return false;
}

QString usageText(const QString& program) {
    return QStringLiteral(
               "Usage: %1 [--log FILE] [--no-settings]\n"
               "Operates a relay board over a serial port or TCP, in a window.\n"
               "\n"
               "  --log FILE      append the exchange to FILE: one line per frame sent or\n"
               "                  received and per status text shown\n"
               "  --no-settings   start from the window's own values and keep no settings\n"
               "  -h, --help      show this help\n"
               "\n"
               "The port, baud rate, target IP and port, device ID and page are kept in\n"
               "$XDG_CONFIG_HOME/tolvane/tolvane.ini (~/.config/tolvane/tolvane.ini).\n")
        .arg(program);
}

} // namespace app
