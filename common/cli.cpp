#include "cli.h"

#include "text.h"

#include <fcntl.h>
#include <getopt.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace common {
namespace {

std::string& nameStorage() {
    static std::string name = "program";
    return name;
}

} // namespace

void setProgramName(std::string name) {
    nameStorage() = std::move(name);
}

const std::string& programName() {
    return nameStorage();
}

void printError(std::string_view message) {
    std::string line = programName();
    line += ": ";
    line += message;
    line += '\n';
    // One write, so that lines of several processes on one terminal stay whole.
    [[maybe_unused]] const ssize_t written = ::write(STDERR_FILENO, line.data(), line.size());
}

void die(int code, std::string_view message) {
    printError(message);
    std::fflush(stdout);
    std::_Exit(code);
}

long parseNumber(std::string_view text, long low, long high, std::string_view what) {
    const bool digits = !text.empty() && text.size() <= 18 &&
                        std::all_of(text.begin(), text.end(), [](unsigned char c) { return c >= '0' && c <= '9'; });
    long value = 0;
    if (digits)
        for (char c : text)
            value = value * 10 + (c - '0');
    if (!digits || value < low || value > high)
        throw UsageError(std::string(what) + " must be a number from " + std::to_string(low) + " to " +
                         std::to_string(high) + ", not '" + shortened(text) + "'");
    return value;
}

std::vector<std::string> parseOptions(
    int argc, char** argv, const std::vector<OptionInfo>& options,
    const std::function<void(int key, const std::string& value, const std::string& spelled)>& handle) {
    // ':' first: a missing value comes back as ':' instead of a message of getopt's own.
    std::string shortOptions = ":";
    std::vector<option> longOptions;
    for (std::size_t i = 0; i < options.size(); ++i) {
        const OptionInfo& entry = options[i];
        const int kind = !entry.takesValue ? no_argument : entry.valueOptional ? optional_argument : required_argument;
        if (entry.shortName) {
            shortOptions += entry.shortName;
            if (entry.takesValue)
                shortOptions += entry.valueOptional ? "::" : ":";
        }
        // The index (offset past any character) identifies the option in getopt's answer.
        longOptions.push_back({entry.longName, kind, nullptr, static_cast<int>(256 + i)});
    }
    longOptions.push_back({nullptr, 0, nullptr, 0});

    auto byShort = [&](int letter) -> const OptionInfo* {
        for (const OptionInfo& entry : options)
            if (entry.shortName && entry.shortName == letter)
                return &entry;
        return nullptr;
    };

    opterr = 0;
    optind = 0; // 0 (not 1): glibc starts over, also when called again (tests)
    for (;;) {
        const int previous = optind ? optind : 1;
        int longIndex = -1;
        const int result = ::getopt_long(argc, argv, shortOptions.c_str(), longOptions.data(), &longIndex);
        if (result == -1)
            break;
        // How the user wrote it, for messages: "--id" or "-i".
        std::string word = previous < argc ? argv[previous] : "";
        if (result == '?' || result == ':') {
            const OptionInfo* entry = optopt >= 256 && optopt - 256 < static_cast<int>(options.size())
                                         ? &options[static_cast<std::size_t>(optopt - 256)]
                                         : byShort(optopt);
            std::string spelled;
            if (optopt > 0 && optopt < 256)
                spelled = std::string("-") + static_cast<char>(optopt);
            else if (entry)
                spelled = std::string("--") + entry->longName;
            else
                spelled = shortened(word.substr(0, word.find('=')));
            if (result == ':')
                throw UsageError("option " + spelled + " needs a value");
            if (entry && !entry->takesValue && word.find('=') != std::string::npos)
                throw UsageError("option " + spelled + " takes no value");
            throw UsageError("unknown option '" + spelled + "'");
        }
        const OptionInfo* entry = result >= 256 ? &options[static_cast<std::size_t>(result - 256)] : byShort(result);
        const std::string spelled = result >= 256 ? std::string("--") + entry->longName
                                                  : std::string("-") + static_cast<char>(result);
        handle(entry->key, optarg ? std::string(optarg) : std::string(), spelled);
    }
    std::vector<std::string> operands;
    for (int i = optind; i < argc; ++i)
        operands.emplace_back(argv[i]);
    return operands;
}

void guardStandardDescriptors() {
    for (int fd = 0; fd <= 2; ++fd) {
        if (::fcntl(fd, F_GETFD) >= 0 || errno != EBADF)
            continue;
        // open() gives the lowest free number, which is this one.
        const int opened = ::open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
        if (opened >= 0 && opened != fd)
            ::close(opened);
    }
}

void writeOutput(std::string_view text) {
    if (std::fwrite(text.data(), 1, text.size(), stdout) != text.size() || std::fflush(stdout) != 0) {
        const int error = errno;
        std::clearerr(stdout);
        throw OutputError(std::string("cannot write to standard output: ") + std::strerror(error), error);
    }
}

} // namespace common
