// The window's own command-line options; Qt's (-platform, -style, ...) are taken
// out by QApplication before these are read.
#pragma once

#include <QString>
#include <QStringList>

namespace app {

struct CommandLine {
    QString logPath;         // --log FILE: the exchange record, empty for none
    bool noSettings = false; // --no-settings
    bool help = false;       // -h, --help
    bool version = false;    // -V, --version
    QString error;           // why the arguments cannot be used, empty when they can
};

// `arguments` without the program name.
CommandLine parseCommandLine(const QStringList& arguments);

// argv without the program name and without Qt's own options (-platform NAME,
// -style=NAME, -reverse ...), which QApplication takes out: the window's own
// arguments, read before a display is looked for.
QStringList ownArguments(int argc, char** argv);

// Whether the arguments ask for the help text (looked at before anything starts).
bool asksForHelp(int argc, char** argv);

QString usageText(const QString& program);

} // namespace app
