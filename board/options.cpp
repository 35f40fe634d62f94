#include "options.h"

#include "frame.h"

#include <algorithm>
#include <charconv>
#include <cstring>

namespace board {

namespace {

bool parseUnsigned(std::string_view text, int base, unsigned& value) {
    if (text.empty())
        return false;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, base);
    return ec == std::errc() && end == text.data() + text.size();
}

// "0x1F", "$1F" or plain decimal.
bool parseNumber(std::string_view text, unsigned& value) {
    if (text.starts_with("0x") || text.starts_with("0X"))
        return parseUnsigned(text.substr(2), 16, value);
    if (text.starts_with("$"))
        return parseUnsigned(text.substr(1), 16, value);
    return parseUnsigned(text, 10, value);
}

} // namespace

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
        error = "bad mask \"" + std::string(text) +
                "\": expected four binary digits IN3..IN0 such as 1010, 0bBBBB or 0xH";
        return false;
    }
    if (value > kRelayMaskBits) {
        error = "bad mask \"" + std::string(text) + "\": only bits 0-3 exist";
        return false;
    }
    mask = static_cast<std::uint8_t>(value);
    return true;
}

bool parseId(std::string_view text, std::uint8_t& id, std::string& error) {
    unsigned value = 0;
    if (!parseNumber(text, value) || value < 1 || value > 254) {
        error = "bad device ID \"" + std::string(text) + "\": expected 1 to 254";
        return false;
    }
    id = static_cast<std::uint8_t>(value);
    return true;
}

bool parseBaudIndex(std::string_view text, std::uint8_t& index, std::string& error) {
    unsigned value = 0;
    if (parseUnsigned(text, 10, value)) {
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
    error = "bad baud index \"" + std::string(text) +
            "\": expected 0 to " + std::to_string(relay::kBaudRates.size() - 1) + " or the rate (" +
            relay::baudRateList() + ")";
    return false;
}

bool parseVersionText(std::string_view text, std::array<std::uint8_t, kVersionLength>& version,
                      std::string& error) {
    if (text.size() > kVersionLength) {
        error = "version text \"" + std::string(text) + "\" is longer than 16 bytes";
        return false;
    }
    version.fill(0);
    std::memcpy(version.data(), text.data(), text.size());
    return true;
}

bool splitHostPort(std::string_view text, std::string& host, std::string& port,
                   std::string& error) {
    std::string_view hostPart = "127.0.0.1";
    std::string_view portPart = text;
    if (const std::size_t colon = text.rfind(':'); colon != std::string_view::npos) {
        hostPart = text.substr(0, colon);
        portPart = text.substr(colon + 1);
        if (hostPart.size() >= 2 && hostPart.front() == '[' && hostPart.back() == ']')
            hostPart = hostPart.substr(1, hostPart.size() - 2);
    }
    unsigned value = 0;
    if (hostPart.empty() || !parseUnsigned(portPart, 10, value) || value > 65535) {
        error = "bad TCP address \"" + std::string(text) + "\": expected HOST:PORT";
        return false;
    }
    host = hostPart;
    port = portPart;
    return true;
}

ParseOutcome parseOptions(int argc, char** argv, Options& options, std::string& error) {
    for (int i = 1; i < argc; ++i) {
        std::string_view arg = argv[i];
        std::optional<std::string_view> inlineValue;
        if (arg.starts_with("--")) {
            if (const std::size_t eq = arg.find('='); eq != std::string_view::npos) {
                inlineValue = arg.substr(eq + 1);
                arg = arg.substr(0, eq);
            }
        }
        auto value = [&](std::string_view& out) {
            if (inlineValue) {
                out = *inlineValue;
                return true;
            }
            if (i + 1 >= argc) {
                error = std::string(arg) + " needs a value";
                return false;
            }
            out = argv[++i];
            return true;
        };
        std::string_view text;

        if (arg == "--help" || arg == "-h") {
            return ParseOutcome::Help;
        } else if (arg == "--tcp") {
            std::string host, port;
            if (!value(text) || !splitHostPort(text, host, port, error))
                return ParseOutcome::Error;
            options.tcp = std::string(text);
        } else if (arg == "--pty") {
            options.pty = true;
            // The path is optional: a following word that is not an option is it.
            if (inlineValue)
                options.ptyLink = *inlineValue;
            else if (i + 1 < argc && argv[i + 1][0] != '-')
                options.ptyLink = argv[++i];
        } else if (arg == "--id") {
            if (!value(text) || !parseId(text, options.state.id, error))
                return ParseOutcome::Error;
        } else if (arg == "--boards") {
            if (!value(text))
                return ParseOutcome::Error;
            options.boardIds.clear();
            std::string_view rest = text;
            while (true) {
                const std::size_t comma = rest.find(',');
                std::uint8_t id = 0;
                if (!parseId(rest.substr(0, comma), id, error))
                    return ParseOutcome::Error;
                for (std::uint8_t known : options.boardIds)
                    if (known == id) {
                        error = "board ID " + std::to_string(id) + " given twice in --boards";
                        return ParseOutcome::Error;
                    }
                options.boardIds.push_back(id);
                if (comma == std::string_view::npos)
                    break;
                rest = rest.substr(comma + 1);
            }
        } else if (arg == "--board-fault") {
            if (!value(text))
                return ParseOutcome::Error;
            const std::size_t equals = text.find('=');
            std::uint8_t id = 0;
            FaultSet faults;
            if (equals == std::string_view::npos) {
                error = "bad --board-fault \"" + std::string(text) + "\": expected ID=FAULTS";
                return ParseOutcome::Error;
            }
            if (!parseId(text.substr(0, equals), id, error) ||
                !parseFaults(text.substr(equals + 1), faults, error))
                return ParseOutcome::Error;
            options.boardFaults.emplace_back(id, faults);
        } else if (arg == "--set-id-reply") {
            if (!value(text))
                return ParseOutcome::Error;
            if (text == "new") {
                options.setIdReply = SetIdReply::FromNewId;
            } else if (text == "old") {
                options.setIdReply = SetIdReply::FromOldId;
            } else {
                error = "bad --set-id-reply \"" + std::string(text) + "\": expected new or old";
                return ParseOutcome::Error;
            }
        } else if (arg == "--baud") {
            if (!value(text) || !parseBaudIndex(text, options.state.baudIndex, error))
                return ParseOutcome::Error;
        } else if (arg == "--inputs") {
            if (!value(text) || !parseMask(text, options.state.inputs, error))
                return ParseOutcome::Error;
        } else if (arg == "--relays") {
            if (!value(text) || !parseMask(text, options.state.relays, error))
                return ParseOutcome::Error;
        } else if (arg == "--version-text") {
            if (!value(text) || !parseVersionText(text, options.state.version, error))
                return ParseOutcome::Error;
        } else if (arg == "--fault") {
            if (!value(text) || !parseFaults(text, options.faults, error))
                return ParseOutcome::Error;
        } else if (arg == "--fault-once") {
            if (!value(text) || !parseFaults(text, options.faultsOnce, error))
                return ParseOutcome::Error;
        } else if (arg == "--frame-timeout") {
            unsigned ms = 0;
            if (!value(text))
                return ParseOutcome::Error;
            if (!parseUnsigned(text, 10, ms) || ms < 1 || ms > 600000) {
                error = "bad --frame-timeout \"" + std::string(text) + "\": expected 1 to 600000";
                return ParseOutcome::Error;
            }
            options.frameTimeoutMs = static_cast<int>(ms);
        } else if (arg == "--quiet") {
            options.quiet = true;
        } else if (arg == "--log-usec") {
            options.logMicroseconds = true;
        } else {
            error = "unknown option \"" + std::string(argv[i]) + "\" (see --help)";
            return ParseOutcome::Error;
        }
    }
    for (const auto& [id, faults] : options.boardFaults) {
        const bool listed = std::find(options.boardIds.begin(), options.boardIds.end(), id) !=
                            options.boardIds.end();
        if (!listed) {
            error = "--board-fault " + std::to_string(id) + "=...: board " + std::to_string(id) +
                    " is not in --boards";
            return ParseOutcome::Error;
        }
    }
    if (!options.tcp && !options.pty)
        options.tcp = kDefaultTcp;
    return ParseOutcome::Run;
}

std::string helpText() {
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
  --id N              device ID, 1-254 (default 1)
  --boards ID,ID...   several boards on one line (as on an RS-485 bus): each answers
                      its own address with its own state, all starting from the
                      options below; the commands on standard input act on the first
  --board-fault ID=F  faults (words as for --fault) for the answers of board ID of
                      --boards only, added to --fault; may be given once per board,
                      e.g. --boards 3,100 --board-fault 100=delay:40 makes board 100
                      answer 40 ms late while board 3 answers at once
  --set-id-reply WHICH
                      the address a Set ID reply comes from: new (default; the new
                      ID, as a real board may answer) or old (the ID asked)
  --baud INDEX        baud index 0-5 = @RATES@, or the
                      rate itself (default 1). On the pseudo-terminal a board
                      answers only while the line is set to its rate, as a real
                      board understands nothing at another rate.
  --inputs MASK       inputs that are on (default 0000)
  --relays MASK       relays that are on at start (default 0000)
  --version-text TEXT version text, at most 16 bytes, padded with zero bytes
                      (default "TOLVANE-B V1.0")
  MASK is four binary digits written IN3..IN0 (1010 = inputs 1 and 3 on), 0bBBBB,
  or hex 0xH / $H.

Faults (F is one or more of the words below, separated by commas):
  --fault F           on every request the board answers
  --fault-once F      on the next request the board answers only
)";
    const std::size_t rates = text.find("@RATES@");
    text.replace(rates, 7, relay::baudRateList());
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
  --help              this text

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
                        82 unknown command, 83 bad parameter (ID outside 1-254, baud
                        index above 5, relay mask with bits 4-7 set); checked in
                        this order
Exit status: 0 when stopped (quit, SIGTERM, SIGINT, SIGHUP), 1 when a link cannot be
set up (port in use, path that cannot be linked), 2 for a bad command line.
)";
    return text;
}

} // namespace board
