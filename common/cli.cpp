#include "cli.h"

#include "text.h"

#include <fcntl.h>
#include <getopt.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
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
    // Messages quote arguments, host names and replies: none may steer the terminal.
    line += terminalSafe(message, true);
    line += '\n';
    // One write, so that lines of several processes on one terminal stay whole.
    [[maybe_unused]] const ssize_t written = ::write(STDERR_FILENO, line.data(), line.size());
}

void die(int code, std::string_view message) {
    printError(message);
    std::fflush(stdout);
    std::_Exit(code);
}

void dieUsage(std::string_view message) {
    const std::string& name = programName();
    die(kUsageExit, std::string(message) + "; see '" + name + " --help'");
}

std::optional<int> answerCommandLine(ParseOutcome outcome, std::string_view help, std::string_view error,
                                     int outputFailure) {
    try {
        switch (outcome) {
        case ParseOutcome::Help:
            writeOutput(help);
            return 0;
        case ParseOutcome::Version:
            writeOutput(programName() + " " + TOLVANE_VERSION + "\n");
            return 0;
        case ParseOutcome::Error:
            dieUsage(error);
        case ParseOutcome::Run:
            break;
        }
    } catch (const OutputError& e) {
        die(outputFailure, e.what());
    }
    return std::nullopt;
}

std::optional<unsigned long long> readNumber(std::string_view text, int base, unsigned long long maximum) {
    // from_chars alone would take a leading '-' for signed types and nothing else odd;
    // the digits are looked at first so that the rule does not hang on the type.
    auto digit = [base](unsigned char c) {
        const int value = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10
                                                        : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                                                               : 99;
        return value < base;
    };
    if (text.empty() || !std::all_of(text.begin(), text.end(), digit))
        return std::nullopt;
    unsigned long long value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value, base);
    if (error != std::errc() || end != text.data() + text.size() || value > maximum)
        return std::nullopt;
    return value;
}

long parseNumber(std::string_view text, long low, long high, std::string_view what) {
    const auto read = readNumber(text, 10, static_cast<unsigned long long>(high));
    const long value = read ? static_cast<long>(*read) : 0;
    if (!read || value < low)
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

    // A long option as the user wrote it, up to any '=': "--ver" for "--ver=1".
    auto longName = [](const std::string& word) {
        return word.rfind("--", 0) == 0 ? word.substr(2, word.find('=') - 2) : std::string();
    };
    // getopt_long takes any unambiguous start of a name. Not taken here: a script
    // that writes "--inter" would change meaning the day an option "--interface"
    // comes, as "--version" once meant "--version-text". The names it may stand for
    // are listed instead.
    auto notWrittenOut = [&](const std::string& name) {
        std::string names;
        for (const OptionInfo& entry : options)
            if (!name.empty() && std::string_view(entry.longName).starts_with(name))
                names += std::string(names.empty() ? "" : ", ") + "--" + entry.longName;
        std::string message = "unknown option '--" + shortened(name) + "'";
        if (!names.empty())
            message += ": options are written in full (" + names + ")";
        return UsageError(message);
    };

    opterr = 0;
    optind = 0; // 0 (not 1): glibc starts over, also when called again (tests)
    for (;;) {
        int longIndex = -1;
        const int result = ::getopt_long(argc, argv, shortOptions.c_str(), longOptions.data(), &longIndex);
        if (result == -1)
            break;
        // The word getopt_long has just passed: the option, or the value that followed it.
        const std::string last = optind > 0 && optind <= argc ? argv[optind - 1] : "";
        if (result == '?' || result == ':') {
            const OptionInfo* entry = optopt >= 256 && optopt - 256 < static_cast<int>(options.size())
                                         ? &options[static_cast<std::size_t>(optopt - 256)]
                                         : byShort(optopt);
            const bool longWord = !(optopt > 0 && optopt < 256);
            if (longWord && (!entry || longName(last) != entry->longName))
                throw notWrittenOut(longName(last));
            const std::string spelled = !longWord ? std::string("-") + static_cast<char>(optopt)
                                                  : std::string("--") + entry->longName;
            if (result == ':')
                throw UsageError("option " + spelled + " needs a value");
            if (entry && !entry->takesValue && last.find('=') != std::string::npos)
                throw UsageError("option " + spelled + " takes no value");
            throw UsageError("unknown option '" + spelled + "'");
        }
        const OptionInfo* entry = result >= 256 ? &options[static_cast<std::size_t>(result - 256)] : byShort(result);
        if (result >= 256) {
            // "--id 7" leaves the value last; "--id=7" and "--quiet" the option.
            const bool valueApart = optarg && optind >= 2 && optarg == argv[optind - 1];
            const std::string word = valueApart ? argv[optind - 2] : last;
            if (longName(word) != entry->longName)
                throw notWrittenOut(longName(word));
        }
        const std::string spelled = result >= 256 ? std::string("--") + entry->longName
                                                  : std::string("-") + static_cast<char>(result);
        handle(entry->key, optarg ? std::string(optarg) : std::string(), spelled);
    }
    std::vector<std::string> operands;
    for (int i = optind; i < argc; ++i)
        operands.emplace_back(argv[i]);
    return operands;
}

bool ignoredAtStart(int signal) {
    struct sigaction current {};
    return ::sigaction(signal, nullptr, &current) == 0 && current.sa_handler == SIG_IGN;
}

bool catchUnlessIgnored(int signal, const struct sigaction& action) {
    if (ignoredAtStart(signal))
        return false;
    return ::sigaction(signal, &action, nullptr) == 0;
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
