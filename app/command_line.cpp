/*
 * Separates the program's own arguments from those meant for Qt and turns them into a CommandLine.
 * ownArguments works on the raw argv and returns a list without the program name, in the form
 * parseCommandLine reads. asksForHelp also scans the raw argv and needs no application object. All
 * three take the word after "--log" as a file name, even if it looks like an option, and must stay
 * in step on that.
 */
#include "command_line.h"

#include <cstring>

namespace app {

// Stops at the first error and returns what was read so far, so the caller should look at `error`
// before using the other fields. Help and version set flags without ending the loop. If --log is
// given twice, the later file name wins.
CommandLine parseCommandLine(const QStringList& arguments) {
    CommandLine line;
    for (qsizetype i = 0; i < arguments.size(); ++i) {
        const QString& argument = arguments[i];
        if (argument == QLatin1String("--no-settings")) {
            line.noSettings = true;
        } else if (argument == QLatin1String("-h") || argument == QLatin1String("--help")) {
            line.help = true;
        } else if (argument == QLatin1String("-V") || argument == QLatin1String("--version")) {
            line.version = true;
        } else if (argument == QLatin1String("--log")) {
            if (i + 1 >= arguments.size() || arguments[i + 1].isEmpty()) {
                line.error = QStringLiteral("--log needs a file name");
                return line;
            }
            // Steps past the file name so that the loop does not read it as an argument.
            line.logPath = arguments[++i];
        } else if (argument.startsWith(QLatin1String("--log="))) {
            // Six is the length of "--log=", so "--log=a.txt" leaves "a.txt".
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

QStringList ownArguments(int argc, char** argv) {
    // The options of QGuiApplication, QApplication and the X11 platform, with one
    // dash or two; those with a value take the next word.
    static const char* const kWithValue[] = {
        "platform", "platformpluginpath", "platformtheme", "plugin", "qwindowgeometry", "geometry",
        "qwindowicon", "icon", "qwindowtitle", "title", "session", "display", "name", "visual",
        "style", "stylesheet",
    };
    static const char* const kAlone[] = {"reverse", "widgetcount", "testability", "nograb", "dograb", "sync"};
    // Taken only as -NAME=VALUE.
    static const char* const kJoined[] = {"style=", "stylesheet=", "qmljsdebugger=", "dialogs=", "fontengine="};
    QStringList own;
    for (int i = 1; i < argc; ++i) {
        const char* word = argv[i];
        // Removes one or two leading dashes, so "-style" and "--style" both give "style". A word
        // without a dash gives nullptr, and a lone "-" or "--" gives an empty name; the tests
        // below let both kinds through to the result.
        const char* name = word[0] == '-' ? word + (word[1] == '-' ? 2 : 1) : nullptr;
        auto among = [&](const auto& list) {
            for (const char* entry : list)
                if (std::strcmp(name, entry) == 0)
                    return true;
            return false;
        };
        auto startsWithOneOf = [&](const auto& list) {
            for (const char* entry : list)
                if (std::strncmp(name, entry, std::strlen(entry)) == 0)
                    return true;
            return false;
        };
        // "--log -style": the file name is the window's, whatever it reads.
        if (std::strcmp(word, "--log") == 0) {
            own << QString::fromLocal8Bit(word);
            if (i + 1 < argc)
                own << QString::fromLocal8Bit(argv[++i]);
            continue;
        }
        // The test of `name` must come first, since the helpers compare it without checking for
        // null. For "-platform xcb --no-settings" both leading words are skipped and
        // "--no-settings" remains.
        if (name && *name && among(kWithValue)) {
            ++i; // Qt's, and its value
            continue;
        }
        if (name && *name && (among(kAlone) || startsWithOneOf(kJoined)))
            continue;
        own << QString::fromLocal8Bit(word);
    }
    return own;
}

bool asksForHelp(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--log") == 0) {
            // So "--log --help" names a file and does not ask for help.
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
               "Usage: %1 [--log FILE] [--no-settings] [Qt options]\n"
               "Operates a relay board over a serial port or TCP, in a window.\n"
               "\n"
               "  --log FILE      append the exchange to FILE: one line per frame sent or\n"
               "                  received and per status text shown\n"
               "  --no-settings   start from the window's own values and keep no settings\n"
               "  -h, --help      show this help\n"
               "  -V, --version   show the program's version\n"
               "\n"
               "The port, baud rate, target IP and port, device ID and page are kept in\n"
               "$XDG_CONFIG_HOME/tolvane/tolvane.ini (~/.config/tolvane/tolvane.ini).\n")
        .arg(program);
}

} // namespace app
