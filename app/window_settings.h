// The link choices kept between runs: the port, the baud rate, the target address
// and port, the device ID and the page shown, in an INI file read at start and
// written when they change and at exit.
//
// Every field is checked on its own: a value that is missing keeps the window's
// own (first start), a value that is damaged or out of range keeps it too and is
// named in one line of `problems`. Nothing in the file can stop the window.
#pragma once

#include <QObject>
#include <QString>
#include <QStringList>

#include <functional>

class TForm1;

namespace app {

struct WindowSettings {
    int portIndex = 0;  // ComboBox2: 0 is "COM1"; -1 when a typed text selects no entry
    int baudIndex = -1; // ComboBox3: -1 when no rate is picked
    QString targetIp;   // Edit2
    QString targetPort; // Edit1
    int deviceId = 1;   // SpinEdit4
    int page = 0;       // PageControl1's page

    bool operator==(const WindowSettings&) const = default;
};

// What the window offers, against which stored values are checked.
struct SettingsChoices {
    int portCount = 0;     // entries of the port list
    QStringList baudRates; // entries of the baud-rate list, e.g. "9600"
    int pageCount = 0;
};

struct SettingsRead {
    WindowSettings values;
    QStringList problems; // one line each, without the program's name
};

// $XDG_CONFIG_HOME/tolvane/tolvane.ini (~/.config/tolvane/tolvane.ini without it).
QString defaultSettingsPath();

// Reads `path`; each field missing, damaged or out of range keeps its value from
// `current`. A missing file is a first start and no problem.
SettingsRead readSettings(const QString& path, const WindowSettings& current,
                          const SettingsChoices& choices);

// Writes every field (one that holds no valid value is removed, so the next start
// takes the window's own). Returns an empty string, or why the file could not be written.
QString writeSettings(const QString& path, const WindowSettings& values,
                      const SettingsChoices& choices);

// The window's current values and choices, and the values put into its controls.
WindowSettings settingsOf(const TForm1& form);
SettingsChoices choicesOf(const TForm1& form);
void applySettings(TForm1& form, const WindowSettings& values);

// Reads the file into the window at start, then writes it whenever the user changes
// one of the fields and when save() is called at exit. Problems reading go to
// `report` one line each; a failure to write goes once, however often it fails.
class SettingsKeeper : public QObject {
public:
    using Report = std::function<void(const QString& line)>;

    SettingsKeeper(TForm1& form, QString path, Report report);
    void save();
    const QString& path() const { return path_; }

private:
    void watchChanges();

    TForm1& form_;
    QString path_;
    Report report_;
    bool writeFailureReported_ = false;
};

} // namespace app
