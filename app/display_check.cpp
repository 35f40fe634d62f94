#include "display_check.h"

#include <cstdlib>
#include <cstring>

namespace app {

namespace {

std::string_view environment(const char* name) {
    const char* value = std::getenv(name);
    return value ? std::string_view(value) : std::string_view();
}

// "xcb:option=value" -> "xcb".
std::string_view platformName(std::string_view entry) {
    return entry.substr(0, entry.find(':'));
}

} // namespace

DisplaySetting currentDisplaySetting(int argc, char** argv) {
    DisplaySetting setting{environment("QT_QPA_PLATFORM"), environment("DISPLAY"),
                           environment("WAYLAND_DISPLAY")};
    // Qt takes "-platform NAME" (or "--platform NAME") over the environment.
    for (int i = 1; i + 1 < argc; ++i) {
        if (std::strcmp(argv[i], "-platform") == 0 || std::strcmp(argv[i], "--platform") == 0)
            setting.platform = argv[i + 1];
    }
    return setting;
}

std::string missingDisplay(const DisplaySetting& setting) {
    const bool x11 = !setting.display.empty();
    const bool wayland = !setting.waylandDisplay.empty();
    if (setting.platform.empty()) // Qt's default: the X server, or Wayland in a Wayland session
        return x11 || wayland ? std::string() : "neither DISPLAY nor WAYLAND_DISPLAY is set";

    // "a;b" names platforms tried in turn: one that can start is enough.
    std::string missing;
    std::string_view rest = setting.platform;
    while (true) {
        const auto end = rest.find(';');
        const std::string_view name = platformName(rest.substr(0, end));
        if (name == "xcb") {
            if (x11)
                return {};
            if (missing.empty())
                missing = "DISPLAY is not set";
        } else if (name.substr(0, 7) == "wayland") {
            if (wayland)
                return {};
            if (missing.empty())
                missing = "WAYLAND_DISPLAY is not set";
        } else if (!name.empty()) {
            return {}; // offscreen, minimal, eglfs, vnc, ...: no display server to look for
        }
        if (end == std::string_view::npos)
            break;
        rest.remove_prefix(end + 1);
    }
    return missing.empty() ? "no display platform is named" : missing;
}

std::string noDisplayMessage(std::string_view program, std::string_view missing) {
    std::string line(program);
    line += ": no display to show the window on (";
    line += missing;
    line += "); run it in a desktop session, or without one as: xvfb-run ";
    line += program;
    return line;
}

} // namespace app
