/*
 * Finds the device behind a COM name from its number. The directory is listed afresh whenever the
 * lookup gets that far, so plugging or unplugging an adapter can change the device a name stands
 * for. Paths from the environment and built-in port paths are returned without testing that they
 * exist.
 */
#include "port_names.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <system_error>
#include <utility>
#include <vector>

namespace port {
namespace {

// Entries of `dir` named <prefix><digits>, in numeric order of the digits.
std::vector<std::string> numberedDevices(const std::string& dir, const std::string& prefix) {
    std::vector<std::pair<long, std::string>> found;
    std::error_code error;
    // With the error_code argument, a directory that cannot be opened gives no entries instead of
    // an exception.
    for (const auto& entry : std::filesystem::directory_iterator(dir, error)) {
        const std::string file = entry.path().filename().string();
        // At most six characters may follow the prefix, which keeps stol() below within range.
        if (file.size() <= prefix.size() || file.compare(0, prefix.size(), prefix) != 0 ||
            file.size() - prefix.size() > 6)
            continue;
        const std::string digits = file.substr(prefix.size());
        if (!std::all_of(digits.begin(), digits.end(),
                         [](unsigned char c) { return std::isdigit(c); }))
            continue;
        found.emplace_back(std::stol(digits), entry.path().string());
    }
    // The number is compared first, so ttyUSB2 comes before ttyUSB10, unlike in a sort by text.
    std::sort(found.begin(), found.end());
    std::vector<std::string> paths;
    for (auto& [number, path] : found)
        paths.push_back(std::move(path));
    return paths;
}

} // namespace

int comPortNumber(std::string_view name) {
    // Leaves one to three digits, so the result is at most 999. "COM0" yields 0, the same as a
    // malformed name.
    if (name.size() < 4 || name.size() > 6 || !name.starts_with("COM"))
        return 0;
    int number = 0;
    for (std::size_t i = 3; i < name.size(); ++i) {
        if (!std::isdigit(static_cast<unsigned char>(name[i])))
            return 0;
        number = number * 10 + (name[i] - '0');
    }
    return number;
}

std::string resolveComName(const std::string& name, const std::string& deviceDir) {
    const int number = comPortNumber(name);
    if (number < 1)
        return {};

    const std::string variable = "TOLVANE_COM" + std::to_string(number);
    if (const char* path = std::getenv(variable.c_str()); path && *path)
        return path;

    std::vector<std::string> adapters = numberedDevices(deviceDir, "ttyUSB");
    for (auto& path : numberedDevices(deviceDir, "ttyACM"))
        adapters.push_back(std::move(path));
    // With ttyUSB0, ttyUSB1 and ttyACM0 present, COM3 is ttyACM0 and COM4 falls through to ttyS3.
    if (static_cast<std::size_t>(number) <= adapters.size())
        return adapters[number - 1];

    return (std::filesystem::path(deviceDir) / ("ttyS" + std::to_string(number - 1))).string();
}

} // namespace port
