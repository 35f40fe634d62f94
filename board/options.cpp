/*
 * Reads the board's command line into an Options, checks it, and builds the help text. The value
 * parsers share one contract: on success they write the result and return true, on failure they
 * leave it alone and put a message in error. parseOptions() turns their false into a UsageError,
 * so that a single catch block ends a refused command line. Checks that involve several options
 * wait until all have been read, because options may come in any order.
 */
#include "options.h"

#include "cli.h"
#include "frame.h"
#include "host_port.h"
#include "text.h"

#include <algorithm>
#include <charconv>
#include <cstring>
#include <stdexcept>

namespace board {

namespace {

// The caller picks the base and has already removed any prefix. The limit is the largest 32-bit
// value; narrower ranges are the caller's to check. On failure value keeps what it held.
bool parseUnsigned(std::string_view text, int base, unsigned& value) {
    const auto read = common::readNumber(text, base, 0xFFFFFFFFu);
    if (read)
        value = static_cast<unsigned>(*read);
    return read.has_value();
}

// The one form of this program's messages about a value: "bad WHAT 'VALUE': why".
std::string bad(std::string_view what, std::string_view value, std::string_view why) {
    return "bad " + std::string(what) + " '" + common::shortened(value) + "': " + std::string(why);
}

// "3,100,200", as --boards was given.
std::string boardsText(const std::vector<std::uint8_t>& ids) {
    // The IDs are written anew in decimal, so a list given as 0x0A,3 shows as 10,3 in a message.
    std::string text;
    for (std::uint8_t id : ids)
        text += (text.empty() ? "" : ",") + std::to_string(id);
    return text;
}

// "0x1F", "$1F" or plain decimal.
bool parseNumber(std::string_view text, unsigned& value) {
    // The prefix alone picks the base, so 10 is ten while 0x10 and $10 are sixteen.
    if (text.starts_with("0x") || text.starts_with("0X"))
        return parseUnsigned(text.substr(2), 16, value);
    if (text.starts_with("$"))
        return parseUnsigned(text.substr(1), 16, value);
    return parseUnsigned(text, 10, value);
}

} // namespace

// The leftmost digit is the highest bit: 1010 gives 10, which is bits 3 and 1. Without a prefix
// exactly four digits are needed, so neither 10 nor 00001010 passes. With 0b or a hex prefix the
// length is free and the limit on the value decides.
bool parseMask(std::string_view text, std::uint8_t& mask, std::string& error) {
    unsigned value = 0;
    bool ok;
    if (text.starts_with("0b") || text.starts_with("0B"))
        ok = parseUnsigned(text.substr(2), 2, value);
    else if (text.starts_with("0x") || text.starts_with("0X") || text.starts_with("$"))
        ok = parseNumber(text, value);
    else
        ok = text.size() == 4 && parseUnsigned(text, 2, value);
    if (!ok) {
        error = bad("mask", text, "expected four binary digits IN3..IN0 such as 1010, 0bBBBB or 0xH");
        return false;
    }
    // Tested on the wide value, before the cast to a byte would turn 0x100 into 0. A mask such as
    // 0x1F is a readable number but has bit 4 set, hence a message of its own.
    if (value > relay::kRelayMask) {
        error = bad("mask", text, "only bits " + relay::relayNumberRangeText() + " exist");
        return false;
    }
    mask = static_cast<std::uint8_t>(value);
    return true;
}

// A text that is no number and a number out of range share one message. The range test comes
// before the cast, which would turn 257 into 1.
bool parseId(std::string_view text, std::uint8_t& id, std::string& error) {
    unsigned value = 0;
    if (!parseNumber(text, value) || !relay::isDeviceId(value)) {
        error = bad("device ID", text, "expected " + std::to_string(relay::kMinDeviceId) + " to " +
                                           std::to_string(relay::kMaxDeviceId));
        return false;
    }
    id = static_cast<std::uint8_t>(value);
    return true;
}

bool parseBaudIndex(std::string_view text, std::uint8_t& index, std::string& error) {
    unsigned value = 0;
    if (parseUnsigned(text, 10, value)) {
        // The index is tried before the rate: 1 is taken as index 1, while 9600 is no index and is
        // found by the search below, which gives index 1 as well. The two readings stay apart as
        // long as each rate is larger than the table's size. A number that is neither falls
        // through to the error.
        if (value < relay::kBaudRates.size()) {
            index = static_cast<std::uint8_t>(value);
            return true;
        }
        for (std::size_t i = 0; i < relay::kBaudRates.size(); ++i)
            if (static_cast<unsigned>(relay::kBaudRates[i]) == value) {
                index = static_cast<std::uint8_t>(i);
                return true;
            }
    }
    error = bad("baud index", text, "expected 0 to " + std::to_string(relay::kBaudRates.size() - 1) +
                                        " or the rate (" + relay::baudRateList() + ")");
    return false;
}

bool parseVersionText(std::string_view text, std::array<std::uint8_t, kVersionLength>& version,
                      std::string& error) {
    // The limit counts bytes, so a character of several UTF-8 bytes takes up several places.
    if (text.size() > kVersionLength) {
        error = bad("version text", text, "longer than " + std::to_string(kVersionLength) + " bytes");
        return false;
    }
    // The array may still hold the default text, whose tail would show behind a shorter new one. A
    // text of full length leaves no zero at the end, so readers must go by kVersionLength and not
    // look for a terminator.
    version.fill(0);
    std::memcpy(version.data(), text.data(), text.size());
    return true;
}

bool splitHostPort(std::string_view text, std::string& host, std::string& port,
                   std::string& error) {
    // common::parseHostPort() reports a bad address by an exception, which becomes false and a
    // message here, as with the other parsers. The port goes back as decimal text made from the
    // parsed number. Port 0 is let through, since it asks the system for a free port.
    try {
        common::HostPortRules listener;
        listener.defaultHost = "127.0.0.1";
        listener.portZero = true;
        const common::HostPort where = common::parseHostPort(text, listener);
        host = where.host;
        port = std::to_string(where.port);
        return true;
    } catch (const std::invalid_argument& e) {
        error = e.what();
        return false;
    }
}

// The callback stores each option as it is met. After that come help and version, the leftover
// words, the board IDs, the board faults and last the default link. Duplicate IDs are found by
// searching the part of the list before each ID: in 3,5,3 the last one meets the first. On Error,
// options may be half filled and must not be used.
ParseOutcome parseOptions(int argc, char** argv, Options& options, std::string& error) {
    // A Key ties a row of kOptions to a case of the switch, so a new option needs all three. A key
    // without a case would be accepted and do nothing.
    enum Key { Help, Version, Tcp, Pty, Id, Boards, BoardFault, BoardsOverlap, BoardsSameId, SetIdReplyFrom, Baud, Inputs, Relays, VersionText,
               Fault, FaultOnce, FrameTimeout, Quiet, LogUsec, LogFile };
    static const std::vector<common::OptionInfo> kOptions = {
        {"help", 'h', false, Help},
        {"version", 'V', false, Version},
        {"tcp", 0, true, Tcp},
        // The path is optional: --pty=PATH, or the one word given besides the options.
        {"pty", 0, true, Pty, true},
        {"id", 0, true, Id},
        {"boards", 0, true, Boards},
        {"board-fault", 0, true, BoardFault},
        {"boards-overlap", 0, false, BoardsOverlap},
        {"boards-same-id", 0, false, BoardsSameId},
        {"set-id-reply", 0, true, SetIdReplyFrom},
        {"baud", 0, true, Baud},
        {"inputs", 0, true, Inputs},
        {"relays", 0, true, Relays},
        {"version-text", 0, true, VersionText},
        {"fault", 0, true, Fault},
        {"fault-once", 0, true, FaultOnce},
        {"frame-timeout", 0, true, FrameTimeout},
        {"quiet", 0, false, Quiet},
        {"log-usec", 0, false, LogUsec},
        {"log", 0, true, LogFile},
    };
    // The value parsers report with a message; the shared parser wants an exception.
    auto check = [&](bool ok) {
        // The parser called in the argument has already run, so error holds its message by now.
        if (!ok)
            throw common::UsageError(error);
    };
    try {
        bool help = false, version = false;
        const std::vector<std::string> words = common::parseOptions(
            argc, argv, kOptions, [&](int key, const std::string& value, const std::string&) {
                switch (key) {
                case Help:
                    help = true;
                    break;
                case Version:
                    version = true;
                    break;
                case Tcp: {
                    std::string host, port;
                    // Host and port are dropped: the call only tests the form, so that a malformed
                    // address is refused as a command line error before any link is opened.
                    // options.tcp keeps the text as given.
                    check(splitHostPort(value, host, port, error));
                    options.tcp = value;
                    break;
                }
                case Pty:
                    // The value is empty for a bare --pty, and the path may then follow as a word
                    // of its own, picked up after the loop. A later bare --pty also clears a path
                    // given earlier.
                    options.pty = true;
                    options.ptyLink = value;
                    break;
                case Id:
                    check(parseId(value, options.state.id, error));
                    break;
                case Boards: {
                    // A second --boards replaces the first list, whereas repeated fault options
                    // add up.
                    options.boardIds.clear();
                    std::string_view rest = value;
                    while (true) {
                        // For 3,100 the first turn finds the comma at 1, stores 3 and goes on with
                        // 100. The second finds no comma, so substr() takes all that is left, and
                        // the loop ends after storing it.
                        const std::size_t comma = rest.find(',');
                        std::uint8_t id = 0;
                        check(parseId(rest.substr(0, comma), id, error));
                        options.boardIds.push_back(id);
                        if (comma == std::string_view::npos)
                            break;
                        rest = rest.substr(comma + 1);
                    }
                    break;
                }
                case BoardFault: {
                    const std::size_t equals = value.find('=');
                    if (equals == std::string::npos)
                        throw common::UsageError(bad("--board-fault", value, "expected ID=FAULTS"));
                    std::uint8_t id = 0;
                    FaultSet faults;
                    // The && stops at the first failure, so error belongs to the part that failed.
                    // Whether the ID is among the boards is asked only after the loop, as --boards
                    // may still follow.
                    check(parseId(std::string_view(value).substr(0, equals), id, error) &&
                          parseFaults(std::string_view(value).substr(equals + 1), faults, error));
                    // Entries are appended without merging, so an ID given twice has two entries.
                    options.boardFaults.emplace_back(id, faults);
                    break;
                }
                case BoardsSameId:
                    options.boardsSameId = true;
                    break;
                case BoardsOverlap:
                    options.boardsOverlap = true;
                    break;
                case SetIdReplyFrom:
                    if (value == "new")
                        options.setIdReply = SetIdReply::FromNewId;
                    else if (value == "old")
                        options.setIdReply = SetIdReply::FromOldId;
                    else
                        throw common::UsageError(bad("--set-id-reply", value, "expected new or old"));
                    break;
                case Baud:
                    check(parseBaudIndex(value, options.state.baudIndex, error));
                    break;
                case Inputs:
                    check(parseMask(value, options.state.inputs, error));
                    break;
                case Relays:
                    check(parseMask(value, options.state.relays, error));
                    break;
                case VersionText:
                    check(parseVersionText(value, options.state.version, error));
                    break;
                case Fault:
                    // parseFaults() merges into the set, so --fault delay:40 --fault bad-check
                    // asks for both. The same goes for --fault-once, which fills a set of its own.
                    check(parseFaults(value, options.faults, error));
                    break;
                case FaultOnce:
                    check(parseFaults(value, options.faultsOnce, error));
                    break;
                case FrameTimeout: {
                    const auto ms = common::readNumber(value, 10, 600000);
                    // readNumber() is given only the upper limit, so zero needs its own test.
                    if (!ms || *ms < 1)
                        throw common::UsageError(bad("--frame-timeout", value, "expected 1 to 600000"));
                    options.frameTimeoutMs = static_cast<int>(*ms);
                    break;
                }
                case Quiet:
                    options.quiet = true;
                    break;
                case LogUsec:
                    options.logMicroseconds = true;
                    break;
                case LogFile:
                    if (value.empty())
                        throw common::UsageError("--log needs a file");
                    options.logFile = value;
                    break;
                }
            });
        // Help wins over version, and both return before the checks below, so a surplus word or a
        // repeated board ID does not get in their way. A value refused in the callback has already
        // thrown.
        if (help)
            return ParseOutcome::Help;
        if (version)
            return ParseOutcome::Version;
        // "--pty PATH": the path is the one word that is no option.
        const bool pathWanted = options.pty && options.ptyLink.empty();
        // One word may be left over while --pty lacks a path, none otherwise, and the message
        // names the first one too many. For "--pty a b" that is b at index 1; for "--pty=a b" it
        // is b at index 0.
        if (words.size() > (pathWanted ? 1u : 0u))
            throw common::UsageError("unexpected argument '" + common::shortened(words[pathWanted ? 1 : 0]) + "'");
        // With no word either, ptyLink stays empty and the pseudo-terminal is served without a
        // link.
        if (pathWanted && !words.empty())
            options.ptyLink = words[0];
        // Checked once every option is read: --boards-same-id may come after --boards.
        for (auto id = options.boardIds.begin(); id != options.boardIds.end() && !options.boardsSameId; ++id)
            if (std::find(options.boardIds.begin(), id, *id) != id)
                throw common::UsageError(bad("--boards", boardsText(options.boardIds),
                                             "board ID " + std::to_string(*id) +
                                                 " given twice (--boards-same-id allows it)"));
        // Without --boards the list is empty, so each --board-fault is refused, even one for the
        // ID set by --id.
        for (const auto& [id, faults] : options.boardFaults) {
            const bool listed = std::find(options.boardIds.begin(), options.boardIds.end(), id) !=
                                options.boardIds.end();
            if (!listed)
                throw common::UsageError(bad("--board-fault", std::to_string(id) + "=...",
                                             "board " + std::to_string(id) + " is not in --boards"));
        }
    } catch (const common::UsageError& e) {
        // Some throws build their message on the spot and never touch error, so it is copied from
        // the exception in each case.
        error = e.what();
        return ParseOutcome::Error;
    }
    // Has to wait until the options are read: --pty alone must not open a TCP port as well.
    if (!options.tcp && !options.pty)
        options.tcp = kDefaultTcp;
    return ParseOutcome::Run;
}

std::string helpText() {
    // The raw string ends at the first closing parenthesis directly followed by a double quote, so
    // the text must not contain that pair. Names between @ signs are filled in below from the
    // protocol constants. Figures such as 0-5 for the baud index or N=16 for the version are plain
    // text and must be changed by hand along with the code.
    std::string text = R"(Usage: tolvane-board [OPTION]...
A relay board that lives on this machine: four relays, four inputs, a device ID and
a version text, spoken to with the tool's request frames over TCP and/or a
pseudo-terminal.

Links (with neither option: --tcp 127.0.0.1:20108):
  --tcp HOST:PORT     listen there; one client at a time, the next is accepted
                      after it disconnects (PORT 0: a free port chosen by the system)
  --pty [PATH]        serve a pseudo-terminal; with PATH, also make PATH a symbolic
                      link to its slave (a stale link there is replaced, any other
                      file is left alone and the board stops with an error; the link
                      is removed on exit). Both links may be served at once.

Board state:
  --id N              device ID, @IDS@ (default 1)
  --boards ID,ID...   several boards on one line (as on an RS-485 bus): each answers
                      its own address with its own state, all starting from the
                      options below; the commands on standard input act on the first
  --board-fault ID=F  faults (words as for --fault) for the answers of board ID of
                      --boards only, added to --fault; may be given once per board,
                      e.g. --boards 3,100 --board-fault 100=delay:40 makes board 100
                      answer 40 ms late while board 3 answers at once
  --boards-overlap    the boards of --boards answer each on its own time: a fast
                      board's reply goes out while a slow board's still waits, as
                      separate boards on one line do. By default a reply in
                      progress holds back every next request, so replies keep the
                      order of the requests.
  --boards-same-id    an ID may be given twice in --boards: both boards answer it,
                      one after the other, each with its own state (two boards set
                      to one ID by mistake); --board-fault ID=F acts on both
  --set-id-reply WHICH
                      the address a Set ID reply comes from: new (default; the new
                      ID, as a real board may answer) or old (the ID asked)
  --baud INDEX        baud index 0-5 = @RATES@, or the
                      rate itself (default 1). On the pseudo-terminal a board
                      answers only while the line is set to its rate, as a real
                      board understands nothing at another rate.
  --inputs MASK       inputs that are on (default 0000)
  --relays MASK       relays that are on at start (default 0000)
  --version-text TEXT version text, at most @VERSIONLEN@ bytes, padded with zero bytes
                      (default "TOLVANE-B V1.0")
  MASK is four binary digits written IN3..IN0 (1010 = inputs 1 and 3 on), 0bBBBB,
  or hex 0xH / $H.

Faults (F is one or more of the words below, separated by commas):
  --fault F           on every request the board answers
  --fault-once F      on the next request the board answers only
)";
    // Runs before the other pieces are added, so @RATES@ works in this first part only.
    common::replaceAll(text, "@RATES@", relay::baudRateList());
    text += kFaultWords;
    text += R"(  For one request the order is: status and check byte changed, delay, garbage,
  then close / reset / no reply / the reply (split if asked). The request still
  does what it asks (new ID, baud rate, relays), as if the reply were lost on the way.

Other:
  --frame-timeout MS  drop an incomplete frame after MS ms without a new byte
                      (default 500)
  --quiet             no frame log on standard error
  --log-usec          log times to the microsecond (HH:MM:SS.uuuuuu), for timing
                      the other end against the log
  --log FILE          the log to FILE (emptied first) instead of standard error,
                      so that a test or a benchmark reads the frames the board
                      got and when
  -h, --help          this text
  -V, --version       the program's version

Standard output (one line each, flushed):
  tcp HOST:PORT       listening there (the real port when 0 was asked)
  pty PATH            the pseudo-terminal: the linked PATH first if one was asked,
                      then the slave device /dev/pts/N
  ready               links set up, requests are served from now on
  and the answers to the commands below.

Standard input (one command a line; end of input only stops the reading):
  inputs MASK         set the inputs                                 -> ok
  relays MASK         set the relays                                 -> ok
  id N                set the device ID                              -> ok
  baud INDEX          set the baud index (and the pseudo-terminal)   -> ok
                      (the commands act on the first board of --boards)
  version TEXT        set the version text                           -> ok
  fault F...          add faults for every answered request          -> ok
  fault once F...     add faults for the next answered request only  -> ok
  fault clear         remove all faults                              -> ok
  state               -> state id=1 baud=1 rate=9600 pty-rate=9600 relays=0x0
                         inputs=0x0 tcp-client=none faults=none once=none
                         version="TOLVANE-B V1.0"      (all on one line; pty-rate is
                         "none" without a pseudo-terminal)
  help                this list                                      -> ok
  quit                stop the board                                 -> bye
  A bad command answers "error MESSAGE".

Standard error: every frame received (<) and sent (>) as spaced upper-case hex with
a time stamp, and what the board made of it.

Protocol: requests are 68 ID CMD 01 PARAM XOR 16. Frames to any other address,
0 included, get no reply (there is no broadcast). Bytes that start no frame are
skipped (see --frame-timeout for torn frames). Replies are 68 ID STATUS N DATA...
XOR 16 with
  A6 (version)          status 00, N=16: the version text
  A7 (state)            status 00, N=2: input byte, relay byte, both active-low
                        (bit k clear = input/relay k on)
  A0 A1 A2 A3 A8        status 00, N=1: 00; A0 (ID) and A1 (baud) take effect
                        after the reply, A8 switches the relays off; the A0
                        reply comes from the new ID (see --set-id-reply)
  errors                N=1: 00, status 81 bad check byte, 80 length field not 1,
                        82 unknown command, 83 bad parameter (ID outside @IDS@, baud
                        index above 5, relay mask with bits 4-7 set); checked in
                        this order
Exit status: 0 when stopped (quit, SIGTERM, SIGINT, SIGHUP), 1 when a link cannot be
set up (port in use, path that cannot be linked), 2 for a bad command line.
)";
    // These two run on the joined text, because @IDS@ stands both in the first part and in the
    // protocol notes at the end.
    common::replaceAll(text, "@IDS@", relay::deviceIdRangeText());
    common::replaceAll(text, "@VERSIONLEN@", std::to_string(kVersionLength));
    return text;
}

} // namespace board
