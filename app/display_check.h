// Whether the window has somewhere to go before Qt is asked to open it: without a
// display server Qt aborts with a long message about reinstalling the program.
#pragma once

#include <string>
#include <string_view>

namespace app {

// What decides where the window goes: the platform asked for ("-platform" on the
// command line, else QT_QPA_PLATFORM; empty for Qt's default), and the display
// servers named in the environment.
struct DisplaySetting {
    std::string_view platform;
    std::string_view display;        // DISPLAY
    std::string_view waylandDisplay; // WAYLAND_DISPLAY
};

// Reads the setting from the command line and the environment.
DisplaySetting currentDisplaySetting(int argc, char** argv);

// Empty when one of the platforms asked for has what it needs (a platform without
// a display server, such as offscreen or minimal, always has); otherwise what is
// missing, e.g. "DISPLAY is not set".
std::string missingDisplay(const DisplaySetting& setting);

// The one line printed before exiting: what is missing and how to run the program.
std::string noDisplayMessage(std::string_view program, std::string_view missing);

} // namespace app
