// The check made before Qt is asked for a window: which platform settings have
// what they need, and the line printed when none has.
#include "display_check.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// The three settings handed to missingDisplay() and the text it must return. An empty string
// stands for a setting that is not given.
struct DisplayCase {
    const char* platform;
    const char* display;
    const char* wayland;
    const char* missing; // "" when the window can go somewhere
};

// With no platform named, either display is enough. Options after a colon do not change what a
// platform needs, and offscreen and minimal need nothing. In a list one usable entry suffices; if
// none is usable, the first entry's need is reported, so "wayland;xcb" names WAYLAND_DISPLAY.
const DisplayCase kCases[] = {
    {"", "", "", "neither DISPLAY nor WAYLAND_DISPLAY is set"},
    {"", ":0", "", ""},
    {"", "", "wayland-0", ""},
    {"xcb", "", "", "DISPLAY is not set"},
    {"xcb", "", "wayland-0", "DISPLAY is not set"},
    {"xcb", ":5", "", ""},
    {"xcb:nomitshm", ":5", "", ""},
    {"wayland", ":0", "", "WAYLAND_DISPLAY is not set"},
    {"wayland-egl", "", "wayland-1", ""},
    {"wayland;xcb", ":0", "", ""},
    {"wayland;xcb", "", "", "WAYLAND_DISPLAY is not set"},
    {"offscreen", "", "", ""},
    {"offscreen:fontengine=freetype", "", "", ""},
    {"minimal", "", "", ""},
    {"xcb;offscreen", "", "", ""},
};

TEST(DisplayCheck, PlatformsAndTheDisplaysTheyNeed) {
    for (const DisplayCase& c : kCases) {
        SCOPED_TRACE(std::string("platform '") + c.platform + "' DISPLAY '" + c.display +
                     "' WAYLAND_DISPLAY '" + c.wayland + "'");
        EXPECT_EQ(app::missingDisplay({c.platform, c.display, c.wayland}), c.missing);
    }
}

TEST(DisplayCheck, CommandLinePlatformWinsOverTheEnvironment) {
    ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
    // Laid out like main's arguments: the closing null is not counted in the 3 passed below.
    const char* argv[] = {"tolvane", "-platform", "xcb", nullptr};
    const app::DisplaySetting setting = app::currentDisplaySetting(3, const_cast<char**>(argv));
    EXPECT_EQ(setting.platform, "xcb");
    const char* plain[] = {"tolvane", nullptr};
    // Without the option the environment's value comes through, which shows that "xcb" above
    // really displaced it.
    EXPECT_EQ(app::currentDisplaySetting(1, const_cast<char**>(plain)).platform, "offscreen");
}

// The program's path appears twice, as the message prefix and in the suggested command, so that
// command can be copied as it stands.
TEST(DisplayCheck, MessageSaysWhatIsMissingAndHowToRun) {
    const std::string line = app::noDisplayMessage("build/app/tolvane", "DISPLAY is not set");
    EXPECT_EQ(line, "build/app/tolvane: no display to show the window on (DISPLAY is not set); "
                    "run it in a desktop session, or without one as: xvfb-run build/app/tolvane");
}

} // namespace
