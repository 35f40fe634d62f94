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
    QString error;           // why the arguments cannot be used, empty when they can
};

// `arguments` without the program name.
CommandLine parseCommandLine(const QStringList& arguments);

// Whether the arguments ask for the help text (looked at before anything starts).
bool asksForHelp(int argc, char** argv);

QString usageText(const QString& program);

} // namespace app
