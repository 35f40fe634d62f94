#include "command_line.h"

#include "com_names.h"

#include <algorithm>
#include <cctype>
#include <map>
#include <stdexcept>

namespace ctl {
namespace {

using std::invalid_argument;

bool allDigits(const std::string& text) {
    return !text.empty() && text.size() <= 9 &&
           std::all_of(text.begin(), text.end(), [](unsigned char c) { return std::isdigit(c); });
}

int number(const std::string& text, int low, int high, const std::string& what) {
    if (!allDigits(text) || std::stoi(text) < low || std::stoi(text) > high)
        throw invalid_argument(what + " must be a number from " + std::to_string(low) + " to " +
                               std::to_string(high) + ", not '" + text + "'");
    return std::stoi(text);
}

std::uint8_t deviceId(const std::string& text, const std::string& what = "ID") {
    return static_cast<std::uint8_t>(number(text, 1, 254, what));
}

int baudRate(const std::string& text) {
    if (!allDigits(text) || !client::isBoardBaud(std::stoi(text)))
        throw invalid_argument("unknown baud rate '" + text +
                               "' (one of 4800 9600 19200 38400 57600 115200)");
    return std::stoi(text);
}

std::vector<std::string> split(const std::string& text, char separator) {
    std::vector<std::string> parts;
    std::size_t start = 0;
    for (;;) {
        const std::size_t at = text.find(separator, start);
        parts.push_back(text.substr(start, at - start));
        if (at == std::string::npos)
            return parts;
        start = at + 1;
    }
}

const std::map<std::string, Command> kCommands = {
    {"on", Command::On},         {"off", Command::Off},         {"state", Command::State},
    {"version", Command::Version}, {"set-id", Command::SetId},   {"set-baud", Command::SetBaud},
    {"reset", Command::Reset},   {"scan", Command::Scan},       {"watch", Command::Watch},
};

// Options that take a value, and the command each belongs to (empty: any).
const std::map<std::string, std::string> kValueOptions = {
    {"--tcp", ""},     {"--serial", ""}, {"--baud", ""},         {"--id", ""}, {"--timeout", ""},
    {"--retries", ""}, {"--ids", "scan"}, {"--bauds", "scan"}, {"--interval", "watch"},
};

} // namespace

std::uint8_t parseRelays(const std::string& text) {
    if (text == "all")
        return 0x0F;
    std::uint8_t mask = 0;
    auto relay = [&](const std::string& part) {
        if (!allDigits(part))
            throw invalid_argument("bad relay list '" + text + "': expected numbers 0-3 as 0,2 or 0-3 or all");
        const int n = std::stoi(part);
        if (n > 3)
            throw invalid_argument("relay number " + part + " outside 0-3");
        return n;
    };
    for (const std::string& part : split(text, ',')) {
        const std::size_t dash = part.find('-');
        if (dash == std::string::npos) {
            mask |= static_cast<std::uint8_t>(1u << relay(part));
            continue;
        }
        const int from = relay(part.substr(0, dash));
        const int to = relay(part.substr(dash + 1));
        if (from > to)
            throw invalid_argument("bad relay range '" + part + "': the first number must not be larger");
        for (int k = from; k <= to; ++k)
            mask |= static_cast<std::uint8_t>(1u << k);
    }
    return mask;
}

Parse parseCommandLine(int argc, char** argv, Options& options, std::string& error) {
    std::vector<std::string> words; // the command and its arguments
    std::vector<std::string> commandOptions; // given options that belong to one command
    try {
        bool tcp = false, serial = false;
        std::optional<int> baud;
        for (int i = 1; i < argc; ++i) {
            std::string arg = argv[i];
            std::string value;
            bool haveValue = false;
            if (arg.rfind("--", 0) == 0 && arg.find('=') != std::string::npos) {
                value = arg.substr(arg.find('=') + 1);
                arg = arg.substr(0, arg.find('='));
                haveValue = true;
            }
            if (arg == "--help" || arg == "-h")
                return Parse::Help;
            if (arg == "--version")
                return Parse::Version;
            if (arg == "--json" || arg == "--all") {
                if (haveValue)
                    throw invalid_argument("option " + arg + " takes no value");
                if (arg == "--json")
                    options.json = true;
                else {
                    options.all = true;
                    commandOptions.push_back(arg);
                }
                continue;
            }
            const auto option = kValueOptions.find(arg);
            if (option == kValueOptions.end()) {
                if (arg.size() > 1 && arg[0] == '-' && !allDigits(arg.substr(1)))
                    throw invalid_argument("unknown option '" + arg + "'");
                words.push_back(arg);
                continue;
            }
            if (!haveValue) {
                if (i + 1 >= argc)
                    throw invalid_argument("option " + arg + " needs a value");
                value = argv[++i];
            }
            if (!option->second.empty())
                commandOptions.push_back(arg);
            if (arg == "--tcp") {
                options.link = client::parseTcpAddress(value);
                tcp = true;
            } else if (arg == "--serial") {
                if (value.empty())
                    throw invalid_argument("--serial needs a device path or COMn");
                if (value.find('/') == std::string::npos && serial::resolveComName(value).empty())
                    throw invalid_argument("bad serial device '" + value +
                                           "': give a path such as /dev/ttyUSB0, or COMn");
                options.link.kind = client::LinkAddress::Kind::Serial;
                options.link.device = value;
                serial = true;
            } else if (arg == "--baud") {
                baud = baudRate(value);
            } else if (arg == "--id") {
                options.id = deviceId(value);
            } else if (arg == "--timeout") {
                options.timeout = std::chrono::milliseconds(number(value, 1, 60000, "--timeout (ms)"));
            } else if (arg == "--retries") {
                options.retries = number(value, 0, 10, "--retries");
            } else if (arg == "--ids") {
                const std::size_t dash = value.find('-');
                options.firstId = deviceId(value.substr(0, dash), "--ids");
                options.lastId = dash == std::string::npos ? options.firstId
                                                           : deviceId(value.substr(dash + 1), "--ids");
                if (options.firstId > options.lastId)
                    throw invalid_argument("bad --ids '" + value + "': the first ID must not be larger");
            } else if (arg == "--bauds") {
                options.baudsGiven = true;
                options.bauds.clear();
                if (value != "all")
                    for (const std::string& rate : split(value, ','))
                        options.bauds.push_back(baudRate(rate));
            } else if (arg == "--interval") {
                options.interval = std::chrono::milliseconds(number(value, 10, 3600000, "--interval (ms)"));
            }
        }

        if (words.empty())
            throw invalid_argument("no command (on, off, state, version, set-id, set-baud, reset, scan, watch)");
        const auto command = kCommands.find(words[0]);
        if (command == kCommands.end())
            throw invalid_argument("unknown command '" + words[0] + "'");
        options.command = command->second;
        options.commandName = words[0];
        for (const std::string& given : commandOptions) {
            const std::string& owner = given == "--all" ? std::string("scan") : kValueOptions.at(given);
            if (owner != options.commandName)
                throw invalid_argument("option " + given + " belongs to the " + owner + " command");
        }

        const std::size_t wanted =
            (options.command == Command::On || options.command == Command::Off ||
             options.command == Command::SetId || options.command == Command::SetBaud)
                ? 2
                : 1;
        if (words.size() < wanted)
            throw invalid_argument(words[0] + " needs " +
                                   (options.command == Command::SetId     ? "the new ID"
                                    : options.command == Command::SetBaud ? "the new rate"
                                                                          : "the relays (0,2 or 0-3 or all)"));
        if (words.size() > wanted)
            throw invalid_argument("unexpected argument '" + words[wanted] + "' after " + words[0]);
        switch (options.command) {
        case Command::On:
        case Command::Off:
            options.relayMask = parseRelays(words[1]);
            break;
        case Command::SetId:
            options.newId = deviceId(words[1], "the new ID");
            break;
        case Command::SetBaud:
            options.newBaud = baudRate(words[1]);
            break;
        default:
            break;
        }

        if (!tcp && !serial)
            throw invalid_argument("no link: give --tcp HOST[:PORT] or --serial DEVICE|COMn");
        if (tcp && serial)
            throw invalid_argument("give one link: --tcp or --serial, not both");
        if (baud && tcp)
            throw invalid_argument("--baud applies to --serial only");
        if (options.baudsGiven && tcp)
            throw invalid_argument("--bauds applies to --serial only (over TCP scan tries IDs only)");
        if (baud)
            options.link.baud = *baud;
        options.baudGiven = baud.has_value();
        options.haveLink = true;
        return Parse::Run;
    } catch (const std::exception& e) {
        error = e.what();
        return Parse::Error;
    }
}

std::string helpText() {
    return R"(Usage: tolvanectl LINK [--id N] [--timeout MS] [--retries N] [--json] COMMAND [ARGS]
Drives a four-relay board over TCP or a serial line, for shells and scripts.

Link (one of):
  --tcp HOST[:PORT]        TCP, port 20108 when left out ([ADDR]:PORT for IPv6)
  --serial DEVICE|COMn     a serial device path, or COMn (COMn is the variable
                           TOLVANE_COMn when set, else the n-th USB serial adapter,
                           else /dev/ttyS<n-1>)
    --baud RATE            line rate, 9600 by default

Options:
  --id N                   the board's device ID, 1-254 (default 1)
  --timeout MS             wait for each reply (default 500; scan: adapted to the link)
  --retries N              repeat an unanswered request up to N times (default 0)
  --json                   one JSON object per result on standard output
  --help, --version

Commands:
  on RELAYS | off RELAYS   switch these relays; the others stay as they are.
                           RELAYS: 0,2 or 0-3 or all
  state                    inputs and relays: IN0 on  IN1 off ... / RLY0 off ...
  version                  the board's version text
  set-id NEW               give the board a new ID, then print the ID it answers from
  set-baud RATE            give the board a new serial rate: 4800 9600 19200 38400
                           57600 115200 (over a serial line, follows it and checks)
  reset                    reset the board (relays off)
  scan [--ids A-B] [--bauds LIST|all] [--all]
                           find boards: which IDs answer, at which rate, with their
                           version. Rates most likely first (9600 19200 38400 115200
                           57600 4800), IDs in order; stops at the first board unless
                           --all. Over TCP it tries IDs only. Ctrl+C stops it.
  watch [--interval MS]    print a line each time an input or relay changes (polls
                           every 500 ms by default); ends on Ctrl+C or a lost link

Exit codes:
  0    done (scan: at least one board found; watch: ended with Ctrl+C)
  1    the board answered with an error status ("Parameter Error!" ...)
  2    usage error: bad command line, or a serial device that does not exist
  3    no reply in time (scan: no board found)
  4    the link cannot be opened (refused, timed out, permission, port held by
       another program) or broke (connection closed or reset, adapter unplugged)
  130  scan interrupted with Ctrl+C

Examples:
  tolvanectl --tcp 192.0.2.7 on 0,2
  tolvanectl --serial /dev/ttyUSB0 --id 5 --json state
  tolvanectl --serial COM1 scan --all
)";
}

} // namespace ctl
