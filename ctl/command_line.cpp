/*
 * Turns the argument list into a filled Options for one command, and holds the help text that
 * describes the same syntax. Parsing runs in stages: options are stored as they are met, then the
 * remaining words choose the command and its arguments, and last come the rules between options,
 * such as one link only. Checks that depend on the command or on the link wait for the later
 * stages, because options may stand in any order. Helpers report a wrong value by throwing
 * UsageError, which parseCommandLine turns into Parse::Error and a message. Options may be partly
 * filled unless the answer is Parse::Run.
 */
#include "command_line.h"

#include "cli.h"
#include "frame.h"
#include "port_names.h"
#include "text.h"

#include <algorithm>
#include <cctype>
#include <map>
#include <stdexcept>

namespace ctl {
namespace {

using common::UsageError;

// Nine digits at most, so that std::stoi can neither throw nor overflow on a text that passes:
// 999999999 fits in a 32-bit int.
bool allDigits(const std::string& text) {
    return !text.empty() && text.size() <= 9 &&
           std::all_of(text.begin(), text.end(), [](unsigned char c) { return std::isdigit(c); });
}

// Both bounds are ints and parseNumber returns a value between them, so the cast from long loses
// nothing.
int number(const std::string& text, int low, int high, const std::string& what) {
    return static_cast<int>(common::parseNumber(text, low, high, what));
}

// The narrowing to a byte relies on relay::kMaxDeviceId being at most 255. `what` names the value
// in the error message, so that --id and set-id can share this check.
std::uint8_t deviceId(const std::string& text, const std::string& what = "ID") {
    return static_cast<std::uint8_t>(number(text, relay::kMinDeviceId, relay::kMaxDeviceId, what));
}

// The digit test has to come first: it keeps std::stoi from throwing its own exception, which the
// handler in parseCommandLine does not catch.
int baudRate(const std::string& text) {
    if (!allDigits(text) || !client::isBoardBaud(std::stoi(text)))
        throw UsageError("unknown baud rate '" + common::shortened(text) + "' (one of " +
                         relay::baudRateList() + ")");
    return std::stoi(text);
}

// Empty parts are kept, so "0,,2" gives "0", "" and "2", and an empty text gives one empty part.
// Callers rely on this to refuse a stray separator. After the last separator, the length reaches
// past the end and substr cuts it there.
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

// Names are matched exactly, case included. A new command also needs its place in the "no command"
// message, the operand count and switch in parseCommandLine, and the help text; an option of its
// own is tied to it by this same name in kCommandOf.
const std::map<std::string, Command> kCommands = {
    {"on", Command::On},         {"off", Command::Off},         {"toggle", Command::Toggle},
    {"set", Command::Set},       {"pulse", Command::Pulse},     {"state", Command::State},
    {"version", Command::Version}, {"set-id", Command::SetId},   {"set-baud", Command::SetBaud},
    {"reset", Command::Reset},   {"scan", Command::Scan},       {"watch", Command::Watch},
};


} // namespace

// Builds a mask with bit n set for relay n: "0,2" gives 1 + 4 = 5, and "1-3" gives 2 + 4 + 8 = 14.
// Repeated or overlapping numbers do no harm, since bits are combined with OR. A list that is
// accepted sets at least one bit; "none" is not known here and is handled by the set command.
std::uint8_t parseRelays(const std::string& text) {
    if (text == "all")
        return relay::kRelayMask;
    std::uint8_t mask = 0;
    // Reads one relay number, quoting the whole list when it is no number. The lambda may share
    // its name with the relay namespace, because a name before "::" is never looked up as a
    // variable.
    auto relay = [&](const std::string& part) {
        if (!allDigits(part))
            throw UsageError("bad relay list '" + common::shortened(text) + "': expected numbers " +
                             relay::relayNumberRangeText() + " as 0,2 or " + relay::relayNumberRangeText() + " or all");
        const int n = std::stoi(part);
        // There is no lower check, because allDigits lets no minus sign through. The upper one
        // keeps the shifts below within the relays the board has.
        if (n >= relay::kRelayCount)
            throw UsageError("relay number " + part + " outside " + relay::relayNumberRangeText());
        return n;
    };
    for (const std::string& part : split(text, ',')) {
        // Only the first dash splits the part. In "0-1-2" the second half is "1-2", and in "-2"
        // the first half is empty; both fail the digit test.
        const std::size_t dash = part.find('-');
        if (dash == std::string::npos) {
            mask |= static_cast<std::uint8_t>(1u << relay(part));
            continue;
        }
        const int from = relay(part.substr(0, dash));
        const int to = relay(part.substr(dash + 1));
        if (from > to)
            throw UsageError("bad relay range '" + common::shortened(part) + "': the first number must not be larger");
        // Both ends are included, so "2-2" is a valid range of one relay.
        for (int k = from; k <= to; ++k)
            mask |= static_cast<std::uint8_t>(1u << k);
    }
    return mask;
}

// The address parser throws std::invalid_argument, which is not a UsageError and would pass by the
// handler in parseCommandLine. Throwing it again under the right type keeps the message and makes
// it an ordinary usage error.
client::LinkAddress parseTcpLink(const std::string& text) {
    try {
        return client::parseTcpAddress(text);
    } catch (const std::invalid_argument& e) {
        throw UsageError(e.what());
    }
}

Parse parseCommandLine(int argc, char** argv, Options& options, std::string& error) {
    enum Key { Tcp, Serial, Baud, Id, Timeout, Retries, Json, Verbose, Quiet, Help, Version, Ids, Bauds, All,
               Interval, Count, Force };
    static const std::vector<common::OptionInfo> kOptions = {
        {"tcp", 't', true, Tcp},          {"serial", 's', true, Serial},   {"baud", 'b', true, Baud},
        {"id", 'i', true, Id},            {"timeout", 'T', true, Timeout}, {"retries", 'r', true, Retries},
        {"json", 'j', false, Json},       {"verbose", 'v', false, Verbose}, {"quiet", 'q', false, Quiet},
        {"help", 'h', false, Help},       {"version", 'V', false, Version}, {"ids", 0, true, Ids},
        {"bauds", 0, true, Bauds},        {"all", 'a', false, All},        {"interval", 0, true, Interval},
        {"count", 'c', true, Count},      {"force", 'f', false, Force},
    };
    // Options that belong to one command, and the spelling the user gave them.
    static const std::map<int, std::string> kCommandOf = {
        {Ids, "scan"}, {Bauds, "scan"}, {All, "scan"}, {Interval, "watch"}, {Count, "watch"},
        {Force, "set-id"}};
    // Only collected while the options are read, because the command word may come after them or
    // not at all. The spelling is kept for the message.
    std::vector<std::pair<int, std::string>> commandOptions;
    try {
        // These record what was given on the line, which the values in `options` cannot tell apart
        // from their defaults.
        bool tcp = false, serial = false, help = false, version = false;
        // Held aside until the link is known, so that --baud may stand before or after --serial,
        // and so that --baud with --tcp can be refused.
        std::optional<int> baud;
        const std::vector<std::string> words = common::parseOptions(
            argc, argv, kOptions, [&](int key, const std::string& value, const std::string& spelled) {
                if (kCommandOf.count(key))
                    commandOptions.emplace_back(key, spelled);
                switch (key) {
                case Tcp:
                    // Replaces the whole link, not only its host and port. When the option is
                    // repeated, the last one counts.
                    options.link = parseTcpLink(value);
                    tcp = true;
                    break;
                case Serial: {
                    // An empty value can still arrive, as in --serial= or a quoted empty argument.
                    if (value.empty())
                        throw UsageError(spelled + " needs a device path or COMn");
                    std::string path = value;
                    // A slash marks a path, which is taken as it is. Any other value goes through
                    // resolveComName, and an empty answer from it is a usage error.
                    if (value.find('/') == std::string::npos) {
                        path = port::resolveComName(value);
                        if (path.empty())
                            throw UsageError("bad serial device '" + common::shortened(value) +
                                             "': give a path such as /dev/ttyUSB0, or COMn");
                    }
                    options.link.kind = client::LinkAddress::Kind::Serial;
                    options.link.device = path;
                    // Keeps the user's own word, such as COM1, next to the resolved path in
                    // link.device.
                    options.serialName = value;
                    serial = true;
                    break;
                }
                case Baud:
                    baud = baudRate(value);
                    break;
                case Id:
                    options.id = deviceId(value);
                    break;
                case Timeout:
                    options.timeout = std::chrono::milliseconds(number(value, 1, 60000, "--timeout (ms)"));
                    break;
                case Retries:
                    options.retries = number(value, 0, 10, "--retries");
                    break;
                case Json:
                    options.json = true;
                    break;
                case Verbose:
                    options.verbose = true;
                    break;
                case Quiet:
                    options.quiet = true;
                    break;
                case Help:
                    help = true;
                    break;
                case Version:
                    version = true;
                    break;
                case Ids: {
                    relay::DeviceIdRange range;
                    // A reversed range gets its own message; every other problem shares the
                    // general one, which states the allowed IDs.
                    const relay::IdRangeProblem problem = relay::parseDeviceIdRange(value, range);
                    if (problem == relay::IdRangeProblem::Reversed)
                        throw UsageError("bad --ids '" + common::shortened(value) +
                                         "': the first ID must not be larger");
                    if (problem != relay::IdRangeProblem::Ok)
                        throw UsageError("bad --ids '" + common::shortened(value) + "': expected A-B or one ID within " +
                                         relay::deviceIdRangeText());
                    options.firstId = range.first;
                    options.lastId = range.last;
                    break;
                }
                case Bauds:
                    // "all" leaves the list empty, so baudsGiven is what tells it from an option
                    // that was not given.
                    options.baudsGiven = true;
                    // A second --bauds replaces the first list instead of adding to it. An empty
                    // value does not leave the list empty: split gives one empty part, which
                    // baudRate refuses.
                    options.bauds.clear();
                    if (value != "all")
                        for (const std::string& rate : split(value, ','))
                            options.bauds.push_back(baudRate(rate));
                    break;
                case All:
                    options.all = true;
                    break;
                case Interval:
                    // From 10 ms to one hour.
                    options.interval = std::chrono::milliseconds(number(value, 10, 3600000, "--interval (ms)"));
                    break;
                case Count:
                    options.count = number(value, 1, 1000000000, "--count");
                    break;
                case Force:
                    options.force = true;
                    break;
                }
            });
        // Asked for help or the version: the rest of the line does not matter.
        if (help)
            return Parse::Help;
        // Help wins when both were asked for. A wrong option anywhere before "--" still wins over
        // either, because it throws while the options are being read.
        if (version)
            return Parse::Version;

        if (words.empty())
            throw UsageError("no command (on, off, toggle, set, pulse, state, version, set-id, set-baud, reset, "
                             "scan, watch)");
        const auto command = kCommands.find(words[0]);
        if (command == kCommands.end())
            throw UsageError("unknown command '" + common::shortened(words[0]) + "'");
        options.command = command->second;
        options.commandName = words[0];
        // Runs once the command is known: "--count 3 state" is refused here, naming watch as the
        // owner. The lookup with at() cannot fail, since only keys found in kCommandOf were
        // collected.
        for (const auto& [key, spelled] : commandOptions) {
            const std::string& owner = kCommandOf.at(key);
            if (owner != options.commandName)
                throw UsageError("option " + spelled + " belongs to the " + owner + " command");
        }

        const Command c = options.command;
        const bool takesRelays = c == Command::On || c == Command::Off || c == Command::Toggle ||
                                 c == Command::Set || c == Command::Pulse;
        // Counts the command word too: "pulse 3 800" is three words, "on 0,2" two and "state" one.
        const std::size_t wanted = c == Command::Pulse ? 3 : (takesRelays || c == Command::SetId || c == Command::SetBaud) ? 2 : 1;
        const std::string relaysWanted = std::string(c == Command::Set ? "the relays to have on (" : "the relays (") +
                                         "0,2 or " + relay::relayNumberRangeText() + " or all" +
                                         (c == Command::Set ? " or none)" : ")");
        // For pulse the message depends on what is there: "pulse" alone asks for the relays,
        // "pulse 3" for the time.
        if (words.size() < wanted)
            throw UsageError(words[0] + " needs " +
                             (c == Command::SetId     ? "the new ID"
                              : c == Command::SetBaud ? "the new rate"
                              : c == Command::Pulse && words.size() == 2
                                  ? "the time in ms after the relays (" + std::to_string(kMinPulse.count()) + " to " +
                                        std::to_string(kMaxPulse.count()) + ")"
                                  : relaysWanted));
        // words[wanted] is the first word too many, since the count includes the command at index
        // 0.
        if (words.size() > wanted)
            throw UsageError("unexpected argument '" + common::shortened(words[wanted]) + "' after " + words[0]);
        // The exact count was checked above, so words[1] and words[2] exist wherever they are read
        // here.
        switch (c) {
        case Command::On:
        case Command::Off:
        case Command::Toggle:
            options.relayMask = parseRelays(words[1]);
            break;
        case Command::Set:
            // "none" means a mask of 0, all relays off. It is accepted for set alone; for on, off,
            // toggle and pulse it is a bad relay list.
            options.relayMask = words[1] == "none" ? 0 : parseRelays(words[1]);
            break;
        case Command::Pulse:
            options.relayMask = parseRelays(words[1]);
            options.pulse = std::chrono::milliseconds(
                number(words[2], static_cast<int>(kMinPulse.count()), static_cast<int>(kMaxPulse.count()), "the pulse (ms)"));
            break;
        case Command::SetId:
            options.newId = deviceId(words[1], "the new ID");
            break;
        case Command::SetBaud:
            options.newBaud = baudRate(words[1]);
            break;
        // The other commands take no operand, which the count has already enforced.
        default:
            break;
        }

        // The link is checked after the command and its arguments, so a line with an unknown
        // command and no link is reported for the command.
        if (!tcp && !serial)
            throw UsageError("no link: give --tcp HOST[:PORT] or --serial DEVICE|COMn");
        if (tcp && serial)
            throw UsageError("give one link: --tcp or --serial, not both");
        // A TCP link has no line rate to set from here, so the option is refused rather than
        // silently ignored.
        if (baud && tcp)
            throw UsageError("--baud applies to --serial only");
        if (options.baudsGiven && tcp)
            throw UsageError("--bauds applies to --serial only (over TCP scan tries IDs only)");
        if (options.quiet && options.json)
            throw UsageError("--quiet and --json exclude each other");
        // Written only now that the link is complete. Without --baud, the rate already in the link
        // stays.
        if (baud)
            options.link.baud = *baud;
        // Lets later code tell a rate the user chose from the default, even when both are the same
        // number.
        options.baudGiven = baud.has_value();
        options.haveLink = true;
        return Parse::Run;
    } catch (const UsageError& e) {
        // Only UsageError is turned into an outcome; an exception of another type, such as
        // std::bad_alloc, goes on to the caller.
        error = e.what();
        return Parse::Error;
    }
}

// The text is one raw string, printed as it stands apart from the three @...@ marks. Those are
// filled from the board's constants, while other figures, such as the pulse limits, timeouts and
// rate lists, are written out and have to be changed by hand together with the checks above.
std::string helpText() {
    std::string text = R"(Usage: tolvanectl LINK [OPTIONS] COMMAND [ARGS]
Drives a four-relay board over TCP or a serial line, for shells and scripts.
Options may come before or after the command; "--" ends them. Long options are
written in full.

Link (one of):
  -t, --tcp HOST[:PORT]    TCP, port 20108 when left out ([ADDR]:PORT for IPv6)
  -s, --serial DEVICE|COMn a serial device path, or COMn (COMn is the variable
                           TOLVANE_COMn when set, else the n-th USB serial adapter,
                           else /dev/ttyS<n-1>)
  -b, --baud RATE          line rate, @BAUD@ by default

Options:
  -i, --id N               the board's device ID, @IDS@ (default 1)
  -T, --timeout MS         wait for each reply, and for a TCP connection
                           (default 500; connection 3000; scan: adapted to the link)
  -r, --retries N          repeat an unanswered request up to N times (default 0)
  -j, --json               one JSON object per result on standard output
  -v, --verbose            every frame sent and received on standard error
  -q, --quiet              no results on standard output (the exit code tells)
  -h, --help, -V, --version

Commands:
  on RELAYS | off RELAYS   switch these relays; the others stay as they are.
                           RELAYS: 0,2 or @RELAYS@ or all
  toggle RELAYS            read the relays, then switch these the other way
  set RELAYS|none          these relays on, all others off; a relay that stays
                           on is not switched off on the way
  pulse RELAYS MS          these relays on for MS ms (10 to 3600000), then off;
                           prints the relays read back. A signal in the pulse
                           switches them off before the end (exit 130/143/129);
                           an off that fails exits 4
  state                    inputs and relays: IN0 on  IN1 off ... / RLY0 off ...
  version                  the board's version text
  set-id NEW [-f|--force]  give the board a new ID, then print the ID it answers
                           from; refused (exit 1) when a board answers at NEW
                           already, unless --force
  set-baud RATE            give the board a new serial rate: 4800 9600 19200 38400
                           57600 115200 (over a serial line, follows it and checks)
  reset                    reset the board (relays off)
  scan [--ids A-B] [--bauds LIST|all] [-a|--all]
                           find boards: which IDs answer, at which rate, with their
                           version. Rates most likely first (9600 19200 38400 115200
                           57600 4800), IDs in order; stops at the first board unless
                           --all. Over TCP it tries IDs only.
  watch [--interval MS] [-c|--count N]
                           print a line each time an input or relay changes (polls
                           every 500 ms by default); ends after N state lines (the
                           first counts: a steady board gives one line, so -c 2
                           waits for a change), on Ctrl+C or SIGTERM (exit 0), or
                           on a lost link

Exit codes:
  0    done (scan: at least one board found; watch: ended by --count or a signal)
  1    the board answered with an error status ("Parameter Error!" ...);
       set-id: the new ID is taken
  2    usage error: bad command line, or a serial device that does not exist or
       is no serial device
  3    no valid reply in time (scan: no board found)
  4    the link cannot be opened (refused, timed out, permission, port held by
       another program) or broke (connection closed or reset, adapter unplugged);
       or standard output cannot be written; pulse: the relays could not be
       switched off (they may still be on)
  130  interrupted by SIGINT (Ctrl+C); 143 by SIGTERM; 129 by SIGHUP (pulse)
  141  the reader of standard output went away (SIGPIPE)

Examples:
  tolvanectl --tcp 192.0.2.7 on 0,2
  tolvanectl --tcp 192.0.2.7 pulse 3 800
  tolvanectl -s /dev/ttyUSB0 -i 5 --json state
  tolvanectl --serial COM1 scan --all
  tolvanectl -t 192.0.2.7 watch --count 1
)";
    // The marks must match the text letter for letter; one that is misspelled would be shown to
    // the user as it is.
    common::replaceAll(text, "@IDS@", relay::deviceIdRangeText());
    common::replaceAll(text, "@RELAYS@", relay::relayNumberRangeText());
    common::replaceAll(text, "@BAUD@", std::to_string(relay::kDefaultBaud));
    return text;
}

} // namespace ctl
