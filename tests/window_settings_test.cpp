// The link choices kept between runs: damaged files give the window's own value for
// each bad field and keep the good ones; the keeper puts the file into the window,
// writes it on every change, and tells a folder it cannot write to once.
#include "TForm1.h"
#include "command_line.h"
#include "fake_clock.h"
#include "fake_serial_calls.h"
#include "window_settings.h"

#include <QDir>
#include <QFile>
#include <QLineEdit>
#include <QTabWidget>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <functional>
#include <ostream>
#include <string>
#include <vector>

inline void PrintTo(const QString& text, std::ostream* os) {
    *os << '"' << text.toStdString() << '"';
}

namespace app {
inline void PrintTo(const WindowSettings& s, std::ostream* os) {
    *os << "{port " << s.portIndex << ", baud " << s.baudIndex << ", ip \""
        << s.targetIp.left(20).toStdString() << "\", port \"" << s.targetPort.toStdString()
        << "\", id " << s.deviceId << ", page " << s.page << "}";
}
} // namespace app

namespace {

using app::WindowSettings;
using testing_support::FakeClock;
using testing_support::FakeSerialCalls;

class Settings : public ::testing::Test {
protected:
    QString path(const QString& name = QStringLiteral("tolvane.ini")) const {
        return dir.filePath(QStringLiteral("tolvane/") + name);
    }

    // A new name for each file keeps QSettings from taking a file of the same size
    // and time for one it has read already.
    void writeFile(const QByteArray& content, const QString& name = QStringLiteral("tolvane.ini")) {
        QDir(dir.path()).mkpath(QStringLiteral("tolvane"));
        QFile file(path(name));
        ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        file.write(content);
    }

    QTemporaryDir dir;
    FakeClock clock;
    TForm1 form{clock, std::make_shared<FakeSerialCalls>()};
    const WindowSettings layout = app::settingsOf(form);
    const app::SettingsChoices choices = app::choicesOf(form);
};

TEST_F(Settings, LayoutValuesAndChoicesAreTheWindowsOwn) {
    const WindowSettings expected{0, -1, QStringLiteral("127.0.0.1"), QStringLiteral("20108"),
                                  1, 1};
    EXPECT_EQ(layout, expected);
    EXPECT_EQ(choices.portCount, 14);
    EXPECT_EQ(choices.baudRates,
              (QStringList{"4800", "9600", "19200", "38400", "57600", "115200"}));
    EXPECT_EQ(choices.pageCount, 3);
}

// Each damaged field alone is replaced by the window's own value with one line naming
// it; the good fields next to it are kept.
TEST_F(Settings, DamagedFieldsGiveTheLayoutValueAndOneLineEach) {
    const QByteArray good = "port_index=4\nbaud_rate=38400\ntarget_ip=10.1.2.3\n"
                            "target_port=4001\ndevice_id=42\npage=2\n";
    const WindowSettings stored{4, 3, QStringLiteral("10.1.2.3"), QStringLiteral("4001"), 42, 2};
    const QByteArray longIp(300, 'a');
    struct Case {
        const char* what;
        QByteArray line; // appended after the good lines: a later key wins in QSettings
        std::function<void(WindowSettings&)> fallBack;
        const char* named;
    };
    const auto port = [this](WindowSettings& s) { s.portIndex = layout.portIndex; };
    const auto baud = [this](WindowSettings& s) { s.baudIndex = layout.baudIndex; };
    const auto ip = [this](WindowSettings& s) { s.targetIp = layout.targetIp; };
    const auto tcpPort = [this](WindowSettings& s) { s.targetPort = layout.targetPort; };
    const auto id = [this](WindowSettings& s) { s.deviceId = layout.deviceId; };
    const auto page = [this](WindowSettings& s) { s.page = layout.page; };
    const Case cases[] = {
        {"port index past the list", "port_index=99", port, "port_index"},
        {"negative port index", "port_index=-1", port, "port_index"},
        {"rate not in the list", "baud_rate=12345", baud, "baud_rate"},
        {"rate with a unit", "baud_rate=9600BPS", baud, "baud_rate"},
        {"IP of 300 characters", "target_ip=" + longIp, ip, "target_ip"},
        {"IP with a space", "target_ip=10.0.0.1 x", ip, "target_ip"},
        {"IP as a list", "target_ip=10.0.0.1,10.0.0.2", ip, "target_ip"},
        {"TCP port 0", "target_port=0", tcpPort, "target_port"},
        {"TCP port past 65535", "target_port=65536", tcpPort, "target_port"},
        {"TCP port not a number", "target_port=http", tcpPort, "target_port"},
        {"device ID 0", "device_id=0", id, "device_id"},
        {"device ID 255", "device_id=255", id, "device_id"},
        {"device ID empty (cut short)", "device_id=", id, "device_id"},
        {"device ID huge", "device_id=99999999999999999999", id, "device_id"},
        {"device ID as bytes", "device_id=@ByteArray(\x01\x02)", id, "device_id"},
        {"page past the pages", "page=3", page, "page"},
        {"page as a serialised value", "page=@Variant(\\0\\0\\0\\x7f\\0\\0\\0\\x5QDate)", page,
         "page"},
    };
    int number = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const QString name = QStringLiteral("case%1.ini").arg(++number);
        writeFile(good + c.line + "\n", name);
        const app::SettingsRead read = app::readSettings(path(name), layout, choices);
        WindowSettings expected = stored;
        c.fallBack(expected);
        EXPECT_EQ(read.values, expected);
        ASSERT_EQ(read.problems.size(), 1) << read.problems.join(QLatin1Char('|')).toStdString();
        EXPECT_TRUE(read.problems[0].startsWith(QLatin1String(c.named)))
            << read.problems[0].toStdString();
        EXPECT_LT(read.problems[0].size(), 200) << "one readable line";
        EXPECT_FALSE(read.problems[0].contains(QLatin1Char('\n')));
    }
}

TEST_F(Settings, WholeFilesMissingEmptyGarbledOrUnreadable) {
    // Each file is read once, as at a start (QSettings reads a file again only
    // when it has changed).
    const auto read = [this] { return app::readSettings(path(), layout, choices); };

    const app::SettingsRead missing = read(); // first start: no file, no message
    EXPECT_EQ(missing.values, layout);
    EXPECT_TRUE(missing.problems.isEmpty());

    writeFile("");
    const app::SettingsRead empty = read();
    EXPECT_EQ(empty.values, layout);
    EXPECT_TRUE(empty.problems.isEmpty());

    // Binary garbage around one good line: the line is kept, nothing breaks.
    const char garbageStart[] = "\x00\xff\x13[[[\n=\n\x01\x02=@Variant(\x00\x00\x00\x7f)\n";
    QByteArray garbage(garbageStart, sizeof garbageStart - 1);
    for (int i = 0; i < 512; ++i)
        garbage += static_cast<char>((i * 37) % 256);
    writeFile(garbage + "\n[General]\ndevice_id=9\n" + garbage);
    WindowSettings idOnly = layout;
    idOnly.deviceId = 9;
    EXPECT_EQ(read().values, idOnly);

    // Cut off in the middle of a section header: the file is malformed, the lines
    // before the cut are kept.
    writeFile("[General]\ndevice_id=12\n[Gene");
    const app::SettingsRead cut = read();
    WindowSettings idTwelve = layout;
    idTwelve.deviceId = 12;
    EXPECT_EQ(cut.values, idTwelve);
    ASSERT_EQ(cut.problems.size(), 1);
    EXPECT_TRUE(cut.problems[0].contains(QLatin1String("malformed")));

    // Far too large to be settings: not read through.
    writeFile(QByteArray("device_id=5\n") + QByteArray(1 << 20, '#'));
    const app::SettingsRead large = read();
    EXPECT_EQ(large.values, layout);
    ASSERT_EQ(large.problems.size(), 1);
    EXPECT_TRUE(large.problems[0].contains(QLatin1String("too large")));

    // Unreadable (a folder where the file belongs; permissions would not stop root).
    QFile::remove(path());
    ASSERT_TRUE(QDir().mkpath(path()));
    const app::SettingsRead unreadable = read();
    EXPECT_EQ(unreadable.values, layout);
    ASSERT_EQ(unreadable.problems.size(), 1);
    EXPECT_TRUE(unreadable.problems[0].contains(QLatin1String("cannot be read")));
}

TEST_F(Settings, WrittenValuesReadBackAndInvalidOnesAreLeftOut) {
    writeFile("[General]\ndevice_id=1000\n[Gen"); // a damaged file is written over
    const WindowSettings chosen{11,  5, QStringLiteral("board.local"), QStringLiteral("502"),
                                254, 0};
    ASSERT_EQ(app::writeSettings(path(), chosen, choices), QString());
    const app::SettingsRead read = app::readSettings(path(), layout, choices);
    EXPECT_EQ(read.values, chosen);
    EXPECT_TRUE(read.problems.isEmpty());

    // A typed port name (no entry), no rate picked, a port text that is no port and
    // an empty address are not written: the next start takes the window's own.
    const WindowSettings typed{-1, -1, QString(), QStringLiteral("0x4E8C"), 7, 2};
    ASSERT_EQ(app::writeSettings(path(), typed, choices), QString());
    WindowSettings expected = layout;
    expected.deviceId = 7;
    expected.page = 2;
    const app::SettingsRead read2 = app::readSettings(path(), layout, choices);
    EXPECT_EQ(read2.values, expected);
    EXPECT_TRUE(read2.problems.isEmpty());
}

TEST_F(Settings, KeeperPutsTheFileIntoTheWindowAndWritesEachChange) {
    writeFile("port_index=2\nbaud_rate=57600\ntarget_ip=192.168.7.9\ntarget_port=4196\n"
              "device_id=300\npage=0\n");
    QStringList told;
    app::SettingsKeeper keeper(form, path(), [&told](const QString& line) { told << line; });
    ASSERT_EQ(told.size(), 1);
    EXPECT_TRUE(told[0].startsWith(QLatin1String("settings: device_id=300")))
        << told[0].toStdString();
    EXPECT_EQ(form.ComboBox2->currentText(), QStringLiteral("COM3"));
    EXPECT_EQ(form.ComboBox3->ItemIndex(), 4);
    EXPECT_EQ(form.Edit2->text(), QStringLiteral("192.168.7.9"));
    EXPECT_EQ(form.Edit1->text(), QStringLiteral("4196"));
    EXPECT_EQ(form.SpinEdit4->Value(), 1);
    EXPECT_EQ(form.PageControl1->currentWidget(), form.TabSheet1);

    const auto stored = [this] { return app::readSettings(path(), layout, choices).values; };
    form.ComboBox2->SetItemIndex(11);
    EXPECT_EQ(stored().portIndex, 11);
    form.SpinEdit4->SetValue(77); // as "Set ID" does
    EXPECT_EQ(stored().deviceId, 77);
    form.Edit2->setText(QStringLiteral("10.9.8.7"));
    EXPECT_EQ(stored().targetIp, QStringLiteral("10.9.8.7"));
    form.PageControl1->setCurrentWidget(form.TabSheet4);
    EXPECT_EQ(stored().page, 2);
    EXPECT_EQ(told.size(), 1) << "nothing more to tell";
}

TEST_F(Settings, FolderThatCannotBeWrittenIsToldOnceAndTheWindowGoesOn) {
    // The settings folder's parent is a plain file: no folder can be made there.
    QFile blocker(dir.filePath(QStringLiteral("blocker")));
    ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));
    blocker.close();
    const QString unwritable = dir.filePath(QStringLiteral("blocker/tolvane/tolvane.ini"));
    QStringList told;
    app::SettingsKeeper keeper(form, unwritable, [&told](const QString& line) { told << line; });
    EXPECT_TRUE(told.isEmpty()) << "nothing to read is a first start";
    form.ComboBox2->SetItemIndex(5);
    form.SpinEdit4->SetValue(3);
    keeper.save();
    ASSERT_EQ(told.size(), 1);
    EXPECT_TRUE(told[0].contains(QLatin1String("cannot be made"))) << told[0].toStdString();
    EXPECT_EQ(form.ComboBox2->ItemIndex(), 5);
    EXPECT_EQ(form.SpinEdit4->Value(), 3);
}

TEST(CommandLine, OptionsAndMistakes) {
    struct Case {
        QStringList arguments;
        QString logPath;
        bool noSettings;
        bool error;
    };
    const Case cases[] = {
        {{}, {}, false, false},
        {{"--log", "/tmp/x.log"}, "/tmp/x.log", false, false},
        {{"--log=/tmp/y.log", "--no-settings"}, "/tmp/y.log", true, false},
        {{"--no-settings", "--log", "--no-settings"}, "--no-settings", true, false},
        {{"--log"}, {}, false, true},
        {{"--log="}, {}, false, true},
        {{"--logfile", "x"}, {}, false, true},
        {{"COM3"}, {}, false, true},
        {{"--version"}, {}, false, false},
        {{"--no-set"}, {}, false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.arguments.join(QLatin1Char(' ')).toStdString());
        const app::CommandLine line = app::parseCommandLine(c.arguments);
        EXPECT_EQ(line.error.isEmpty(), !c.error) << line.error.toStdString();
        if (!c.error) {
            EXPECT_EQ(line.logPath, c.logPath);
            EXPECT_EQ(line.noSettings, c.noSettings);
        }
    }
    EXPECT_TRUE(app::parseCommandLine({"-V"}).version);
}

// Qt's own options are left to Qt, with their values; the rest is the window's, so
// that a wrong command line is told before Qt looks for a display.
TEST(CommandLine, OwnArgumentsLeaveQtItsOptions) {
    const struct {
        std::vector<std::string> argv;
        QStringList own;
    } cases[] = {
        {{"tolvane"}, {}},
        {{"tolvane", "-platform", "offscreen", "--log", "x.log"}, {"--log", "x.log"}},
        {{"tolvane", "--platform", "xcb", "-display", ":3", "-style=fusion", "-reverse", "--no-settings"},
         {"--no-settings"}},
        {{"tolvane", "-stylesheet", "a.qss", "-qwindowgeometry", "600x400", "-qmljsdebugger=port:1", "--frob"},
         {"--frob"}},
        // A file name is the window's whatever it reads; a lone --log stays for the parser.
        {{"tolvane", "--log", "-style", "-reverse"}, {"--log", "-style"}},
        {{"tolvane", "-reverse", "--log"}, {"--log"}},
        {{"tolvane", "-", "COM3"}, {"-", "COM3"}},
    };
    for (const auto& c : cases) {
        std::vector<std::string> words = c.argv;
        std::vector<char*> argv;
        for (std::string& w : words)
            argv.push_back(w.data());
        argv.push_back(nullptr);
        EXPECT_EQ(app::ownArguments(static_cast<int>(words.size()), argv.data()), c.own)
            << QStringList(c.own).join(' ').toStdString();
    }
    EXPECT_EQ(app::parseCommandLine(QStringList{"--log"}).error, QStringLiteral("--log needs a file name"));
}

} // namespace
