// The command-line side shared by the Qt-free programs: getopt_long with GNU
// conventions (options anywhere, "--" ends them, --name=value and -xVALUE), one
// way to say what went wrong ("PROGRAM: message") and to leave, checked writes to
// standard output, and the guard that keeps descriptors 0-2 taken.
#pragma once

#include <signal.h>

#include <functional>
#include <initializer_list>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace common {

// The name every message starts with. Set once at the start of main.
void setProgramName(std::string name);
const std::string& programName();

// "PROGRAM: message" on standard error, control characters escaped (terminalSafe).
void printError(std::string_view message);

// Prints "PROGRAM: message" and ends the program with `code`, standard output
// flushed first.
[[noreturn]] void die(int code, std::string_view message);

// What a program's command line asks for; every parser here answers with it.
enum class ParseOutcome { Run, Help, Version, Error };

// The exit code of a wrong command line, in every program here.
inline constexpr int kUsageExit = 2;

// A wrong command line, said in one line: "PROGRAM: message; see 'PROGRAM --help'",
// exit kUsageExit.
[[noreturn]] void dieUsage(std::string_view message);

// The start every program shares, after its parser: Help prints `help`, Version
// "PROGRAM VERSION", both on standard output and ending in 0 (a failed write dies
// with `outputFailure`); Error dies with dieUsage(error). Run gives nothing: go on.
std::optional<int> answerCommandLine(ParseOutcome outcome, std::string_view help, std::string_view error,
                                     int outputFailure = 1);

// A wrong command line: its message and the exit code for usage errors, thrown by
// the parsers so that the caller decides how to leave (tests call them too).
class UsageError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The one number reader of the programs here: the number in `text` written in `base`
// (2, 10 or 16) with its digits only (no sign, blank or prefix), when it is one and at
// most `maximum`; nothing otherwise (an overflow among it).
std::optional<unsigned long long> readNumber(std::string_view text, int base = 10,
                                             unsigned long long maximum = ~0ULL);

// The decimal integer in `text` within [low, high] (0 <= low), by readNumber. Throws
// UsageError "WHAT must be a number from LOW to HIGH, not 'TEXT'".
long parseNumber(std::string_view text, long low, long high, std::string_view what);

// One option of a program: long name, short letter (0: none), whether it takes a
// value, the key the caller's handler sees, and whether the value may be left out
// (then it can only be given as --name=VALUE).
struct OptionInfo {
    const char* longName;
    char shortName;
    bool takesValue;
    int key;
    bool valueOptional = false;
};

// Runs getopt_long over argv: `handle(key, value, spelled)` for every option in
// the order given (`spelled` is how the user wrote it, "-i" or "--id"), and
// returns the operands (permuted after the options; everything after "--"
// stays an operand). Long options are written in full. Throws UsageError for an
// unknown option (an abbreviation among them) or a missing value.
std::vector<std::string> parseOptions(
    int argc, char** argv, const std::vector<OptionInfo>& options,
    const std::function<void(int key, const std::string& value, const std::string& spelled)>& handle);

// Installs `action` for `signal` unless the signal was ignored when the program
// started (nohup, a background job of a shell without job control): then it stays
// ignored, as it does for the shell's own tools. Returns whether it was installed.
bool catchUnlessIgnored(int signal, const struct sigaction& action);
// Whether `signal` is ignored now, as the program was started (nohup, a background job
// of a non-interactive shell): such a signal is left ignored, as shell tools do.
bool ignoredAtStart(int signal);

// With a standard descriptor closed by the caller, the first file or socket opened
// would take its number and be written to as output. Opens /dev/null on each of
// 0, 1, 2 that is closed.
void guardStandardDescriptors();

// Standard output, checked: each write is flushed and a failure (a full disk, a
// closed pipe when SIGPIPE is ignored) throws OutputError with the reason.
class OutputError : public std::runtime_error {
public:
    OutputError(const std::string& message, int error) : std::runtime_error(message), error_(error) {}
    int error() const { return error_; }

private:
    int error_;
};
void writeOutput(std::string_view text);

} // namespace common
