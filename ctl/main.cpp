// tolvanectl: one board command per run, for shells and scripts.
#include "board_client.h"
#include "cli.h"
#include "command_line.h"
#include "frame.h"
#include "line_scan.h"
#include "json.h"
#include "relay_switch.h"
#include "text.h"
#include "tty.h"

#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <utility>

namespace {

using namespace std::chrono_literals;
using client::Outcome;
using common::Json;
using Clock = std::chrono::steady_clock;

// For replies to a command; opening the link has its own default, and a scan works out its waits
// with ScanTiming.
constexpr std::chrono::milliseconds kDefaultTimeout{500};
// How long a wait of our own sleeps at most before it looks at the signals again.
constexpr std::chrono::milliseconds kSignalCheck{50};

// A type that the language lets a signal handler write. It holds the number of the latest signal,
// so a SIGTERM after a SIGINT makes the exit code 143; 0 means none came.
volatile sig_atomic_t caughtSignal = 0;

void onSignal(int signal) {
    caughtSignal = signal;
}

bool signalled() {
    return caughtSignal != 0;
}

// SIGINT/SIGTERM only set a flag: waits return early (no SA_RESTART) and the
// command ends cleanly at its next step. A reader of standard output that goes
// away ends the program at once (SIGPIPE's default, whatever the caller left);
// the TCP link sends with MSG_NOSIGNAL, so this never stems from the board.
// A pulse also catches SIGHUP (its terminal closed): its relays go off first.
void installSignalHandlers(bool hangUp) {
    struct sigaction action {};
    action.sa_handler = onSignal;
    sigemptyset(&action.sa_mask);
    common::catchUnlessIgnored(SIGINT, action);
    common::catchUnlessIgnored(SIGTERM, action);
    if (hangUp)
        common::catchUnlessIgnored(SIGHUP, action);
    ::signal(SIGPIPE, SIG_DFL);
    sigset_t pipeOnly;
    sigemptyset(&pipeOnly);
    sigaddset(&pipeOnly, SIGPIPE);
    sigprocmask(SIG_UNBLOCK, &pipeOnly, nullptr);
}

// Standard output is a pipe or socket whose reader has gone: end as a write would.
void endIfReaderGone() {
    // A regular file or a terminal has no reader at the other end of a pipe to lose, so the test
    // is left out for them.
    struct stat out {};
    if (::fstat(STDOUT_FILENO, &out) != 0 || !(S_ISFIFO(out.st_mode) || S_ISSOCK(out.st_mode)))
        return;
    // No events are asked for: poll reports POLLERR and POLLHUP in any case, and the timeout of 0
    // makes it a mere look. A watch on a steady board writes nothing, so no failing write would
    // tell it that the reader has gone.
    pollfd p{STDOUT_FILENO, 0, 0};
    if (::poll(&p, 1, 0) == 1 && (p.revents & (POLLERR | POLLHUP))) {
        ::signal(SIGPIPE, SIG_DFL);
        ::raise(SIGPIPE);
    }
}

// Entry k is bit k: mask 0x05 with count 4 gives [true, false, true, false].
Json bits(std::uint8_t mask, int count) {
    Json list = Json::array();
    for (int k = 0; k < count; ++k)
        list.push_back(((mask >> k) & 1) != 0);
    return list;
}

// "IN0 on  IN1 off IN2 off IN3 off"
std::string stateLine(const char* name, std::uint8_t mask, int count) {
    std::string out;
    // "on" is padded to the width of "off" so that the columns of successive lines stay under each
    // other; the loop below removes the padding left at the end.
    for (int k = 0; k < count; ++k)
        out += std::string(k ? " " : "") + name + std::to_string(k) + ((mask >> k) & 1 ? " on " : " off");
    while (!out.empty() && out.back() == ' ')
        out.pop_back();
    return out;
}

// The version as a line of its own: a double quote ends no quoted text there, so it
// is shown as it is (a backslash the board sent is \x5C, so no \x22 is the board's).
std::string versionLine(std::string_view text) {
    std::string shown = relay::versionShown(text);
    common::replaceAll(shown, "\\x22", "\"");
    return shown;
}

// The wall clock is for stamps that people read. Waits use the steady Clock, which a change of the
// system time does not move.
std::string nowText() {
    return common::isoTime(std::chrono::system_clock::now());
}

class Runner {
public:
    explicit Runner(const ctl::Options& options) : o_(options) {}

    int run() {
        try {
            if (const int code = open())
                return code;
            return runCommand();
        } catch (const common::OutputError& e) {
            common::printError(e.what());
            return ctl::exit_code::LinkFailed;
        }
    }

private:
    // Where the serial line is, for messages: "COM3 (/dev/ttyUSB0)" or the path.
    std::string serialShown() const {
        const std::string path = common::shortened(o_.link.device);
        // When the user gave the path itself, the name and the device are equal and one of them is
        // enough.
        return o_.serialName == o_.link.device ? path : o_.serialName + " (" + path + ")";
    }

    // Returns 0 with link_ and board_ both set, or an exit code after the failure has been
    // reported. The commands use both pointers without a test, so they must run after this has
    // succeeded.
    int open() {
        try {
            // A signal also ends the wait for a TCP connection.
            link_ = client::openLink(o_.link, o_.timeout.value_or(client::kDefaultConnectTimeout),
                                     [] { return signalled(); });
        } catch (const client::Interrupted&) {
            return interruptedExit();
        } catch (const client::LinkError& e) {
            // For TCP the exception's own text is the message; for a serial device the text is
            // built from the error code, with advice for the user.
            if (o_.link.kind == client::LinkAddress::Kind::Tcp)
                return linkFailure(e.what(), ctl::exit_code::LinkFailed);
            return serialOpenFailure(e.code());
        }
        board_ = std::make_unique<client::BoardClient>(*link_, timeout(), o_.retries);
        // Frames go to standard error, so that standard output carries nothing but results even
        // with --verbose.
        if (o_.verbose)
            board_->setObserver([](bool outgoing, std::span<const std::uint8_t> bytes) {
                common::printError(nowText() + (outgoing ? " sent     " : " received ") + relay::frame_text(bytes));
            });
        // Every wait of the client ends within its check period once a signal came.
        board_->setInterruptCheck([] { return signalled(); });
        return ctl::exit_code::Done;
    }

    // `error` is an errno value. A name that leads to no serial device counts as a usage error
    // (2), while a device that exists but cannot be opened, because of permissions or another
    // holder, stays a link failure (4).
    int serialOpenFailure(int error) {
        const std::string shown = serialShown();
        std::string message = "cannot open " + shown + ": " + std::strerror(error);
        int code = ctl::exit_code::LinkFailed;
        switch (error) {
        case ENOENT:
        case ENODEV:
        case ENXIO:
            message += " (no such device: is the adapter plugged in?)";
            code = ctl::exit_code::Usage;
            break;
        case ENOTTY:
        case EISDIR:
        case ENOTDIR:
        case ENAMETOOLONG:
        case ELOOP:
            message += " (not a serial device)";
            code = ctl::exit_code::Usage;
            break;
        case EACCES:
        case EPERM:
            message += " (serial devices belong to the group dialout: sudo usermod -aG dialout $USER, "
                       "then log in again)";
            break;
        case EBUSY:
            // Replaces the message instead of adding to it: for the console there is no other
            // program to close, so the hint about fuser would mislead.
            if (port::isSystemConsole(o_.link.device))
                message = "cannot open " + shown + ": it is the system console or a terminal alias, not a port for a board "
                          "(give another COMn or a device such as /dev/ttyUSB0)";
            else
                message += " (another program holds the port: close it; fuser -v " +
                           common::shortened(o_.link.device) + " shows which)";
            break;
        default:
            break;
        }
        return linkFailure(message, code);
    }

    int runCommand() {
        try {
            switch (o_.command) {
            case ctl::Command::On:
            case ctl::Command::Off:
                return switchRelays();
            case ctl::Command::Toggle:
            case ctl::Command::Set:
                return switchTo();
            case ctl::Command::Pulse:
                return pulse();
            case ctl::Command::State:
                return state();
            case ctl::Command::Version:
                return version();
            case ctl::Command::SetId:
                return setId();
            case ctl::Command::SetBaud:
                return setBaud();
            case ctl::Command::Reset:
                return reset();
            case ctl::Command::Scan:
                return scan();
            case ctl::Command::Watch:
                return watch();
            }
        } catch (const client::LinkError& e) {
            return linkFailure(e.what(), ctl::exit_code::LinkFailed);
        } catch (const client::Interrupted&) {
            return interruptedExit();
        }
        return ctl::exit_code::Done;
    }

    std::chrono::milliseconds timeout() const { return o_.timeout.value_or(kDefaultTimeout); }

    // The one place where --quiet acts on results. Errors go through printError and still appear.
    void print(const std::string& text) {
        if (!o_.quiet)
            common::writeOutput(text);
    }

    void printJson(const Json& value) { print(common::jsonLine(value)); }

    // The common start of the results. Keys keep the order in which they are set, so "command" and
    // "id" come first and each command adds its own behind them.
    Json head(int id) const { return Json{{"command", o_.commandName}, {"id", id}}; }

    // `kind` is a fixed word for scripts ("link", "no-reply", "board"), while `message` is wording
    // for people.
    Json failed(int id, const char* kind, const std::string& message) const {
        Json json = head(id);
        json["ok"] = false;
        json["error"] = kind;
        json["message"] = message;
        return json;
    }

    int interruptedExit() {
        const int signal = caughtSignal;
        if (signal == SIGHUP) {
            common::printError("interrupted by SIGHUP");
            return ctl::exit_code::HungUp;
        }
        common::printError(std::string("interrupted by ") + (signal == SIGTERM ? "SIGTERM" : "SIGINT"));
        return signal == SIGTERM ? ctl::exit_code::Terminated : ctl::exit_code::Interrupted;
    }

    int linkFailure(const std::string& message, int code) {
        if (o_.json) {
            Json json = failed(o_.id, "link", message);
            if (o_.command == ctl::Command::Scan)
                json["id"] = nullptr; // a scan's ID is a board it found, and none was
            if (o_.command == ctl::Command::Watch)
                json["time"] = nowText(); // as every other line of a watch
            printJson(json);
        }
        common::printError(message);
        return code;
    }

    // Nothing came: "no reply ..." (over TCP with the hint about converters that serve
    // one client at a time); something came that was no answer: what it was.
    std::string noReplyMessage(int id, const client::Exchange& exchange) const {
        const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(timeout()).count();
        const std::string came = exchange.whatCame();
        std::string message = std::string(came.empty() ? "no reply" : "no valid reply") + " from board " +
                              std::to_string(id) + " within " + std::to_string(ms) + " ms";
        if (link_->isSerial())
            message += " on " + serialShown() + " at " + std::to_string(o_.link.baud) + " baud";
        if (exchange.tries > 1)
            message += " (" + std::to_string(exchange.tries) + " tries)";
        if (!came.empty())
            return message + ": " + came;
        if (!link_->isSerial())
            message += "; TCP converters often serve one client at a time: is another program (the window, "
                       "tolvane-mqtt) connected to " + o_.link.host + "? 'ss -tn dst " + o_.link.host +
                       "' lists this machine's connections";
        return message;
    }

    // Reports a failed exchange; returns its exit code (0 for Ok, nothing printed).
    int failure(const client::Exchange& exchange, int id) {
        if (exchange.outcome == Outcome::Ok)
            return ctl::exit_code::Done;
        if (exchange.outcome == Outcome::BoardError) {
            // Reading `reply` without a test relies on a BoardError outcome carrying the reply it
            // came from.
            const int status = exchange.reply->status;
            const std::string text = exchange.statusText();
            char hex[8];
            std::snprintf(hex, sizeof hex, "0x%02X", status);
            if (o_.json) {
                Json json = head(id);
                json["ok"] = false;
                json["error"] = "board";
                json["status"] = status;
                // A status without a text of its own is shown by number, so the message is not
                // empty.
                json["message"] = text.empty() ? std::string("status ") + hex : text;
                printJson(json);
            }
            common::printError("board " + std::to_string(id) + ": " +
                               (text.empty() ? std::string("error status ") + hex : text + " (status " + hex + ")"));
            return ctl::exit_code::BoardError;
        }
        // Tested before the missing reply is reported: a wait cut short by a signal would
        // otherwise be told as a silent board, with exit code 3 instead of 130 or 143.
        if (signalled())
            return interruptedExit();
        const std::string message = noReplyMessage(id, exchange);
        if (o_.json)
            printJson(failed(id, "no-reply", message));
        common::printError(message);
        return ctl::exit_code::NoReply;
    }

    // Shared by state, on and off, so that a script can read all three results the same way.
    Json stateJson(int id, const client::BoardState& s) const {
        Json json = head(id);
        json["ok"] = true;
        json["inputs"] = bits(s.inputs, relay::kInputCount);
        json["relays"] = bits(s.relays, relay::kRelayCount);
        return json;
    }

    // After a switch the board confirmed: the relays and inputs read back (JSON, the
    // same shape as state) or the relays (plain). The switch is done, so a read-back
    // that fails changes neither the outcome nor the exit code: the state is null and
    // the message, also on standard error, says why.
    int printAfterSwitch() {
        client::BoardState s;
        const auto readBack = board_->readState(o_.id, s);
        if (readBack.outcome == Outcome::Ok) {
            if (o_.json)
                printJson(stateJson(o_.id, s));
            else
                print(stateLine("RLY", s.relays, relay::kRelayCount) + "\n");
            return ctl::exit_code::Done;
        }
        if (signalled())
            return interruptedExit();
        const std::string why = readBack.outcome == Outcome::BoardError
                                    ? "error status " + std::to_string(readBack.reply->status) +
                                          (readBack.statusText().empty() ? "" : " (" + readBack.statusText() + ")")
                                    : noReplyMessage(o_.id, readBack);
        const std::string message =
            "board " + std::to_string(o_.id) + " confirmed the switch; reading its state after it: " + why;
        if (o_.json) {
            Json json = head(o_.id);
            json["ok"] = true;
            json["inputs"] = nullptr;
            json["relays"] = nullptr;
            json["message"] = message;
            printJson(json);
        }
        common::printError(message);
        return ctl::exit_code::Done;
    }

    int switchRelays() {
        const bool on = o_.command == ctl::Command::On;
        const auto exchange = on ? board_->relaysOn(o_.id, o_.relayMask) : board_->relaysOff(o_.id, o_.relayMask);
        if (const int code = failure(exchange, o_.id))
            return code;
        if (o_.json)
            return printAfterSwitch();
        std::string line;
        for (int k = 0; k < relay::kRelayCount; ++k)
            if ((o_.relayMask >> k) & 1)
                line += std::string(line.empty() ? "" : "  ") + "RLY" + std::to_string(k) + (on ? " on" : " off");
        print(line + "\n");
        return ctl::exit_code::Done;
    }

    // The relays and inputs as they are now.
    int state() {
        client::BoardState s;
        if (const int code = failure(board_->readState(o_.id, s), o_.id))
            return code;
        if (o_.json)
            printJson(stateJson(o_.id, s));
        else
            print(stateLine("IN", s.inputs, relay::kInputCount) + "\n" + stateLine("RLY", s.relays, relay::kRelayCount) +
                  "\n");
        return ctl::exit_code::Done;
    }

    // toggle and set: one read, then an off frame for the relays going off and an on
    // frame for those going on (relay::relaySwitch), each only when it has relays.
    int switchTo() {
        client::BoardState s;
        if (const int code = failure(board_->readState(o_.id, s), o_.id))
            return code;
        const std::uint8_t wanted =
            o_.command == ctl::Command::Toggle ? relay::toggled(s.relays, o_.relayMask) : o_.relayMask;
        const relay::RelaySwitch frames = relay::relaySwitch(s.relays, wanted);
        if (frames.off)
            if (const int code = failure(board_->relaysOff(o_.id, frames.off), o_.id))
                return code;
        if (frames.on)
            if (const int code = failure(board_->relaysOn(o_.id, frames.on), o_.id))
                return code;
        if (o_.json)
            return printAfterSwitch();
        print(stateLine("RLY", wanted, relay::kRelayCount) + "\n");
        return ctl::exit_code::Done;
    }

    int pulse();
    int pulseOff(bool interrupted);


    int version() {
        std::string text;
        if (const int code = failure(board_->readVersion(o_.id, text), o_.id))
            return code;
        if (o_.json) {
            Json json = head(o_.id);
            json["ok"] = true;
            json["version"] = common::latin1ToUtf8(text);
            printJson(json);
        } else {
            print(versionLine(text) + "\n");
        }
        return ctl::exit_code::Done;
    }

    // Asks the board for its state at `id` until it answers or the timeout passes:
    // a board may need a moment after taking a new ID or rate.
    bool answersAt(int id) {
        const auto until = Clock::now() + timeout();
        // The body runs at least once. The deadline is looked at between tries, so the last one
        // may run past it.
        do {
            client::BoardState s;
            // An error status counts as an answer too: it proves that a board listens at this ID
            // and rate.
            if (board_->readState(static_cast<std::uint8_t>(id), s).outcome != Outcome::NoReply)
                return true;
        } while (Clock::now() < until && !signalled());
        return false;
    }

    int setId() {
        // A failure that names the new ID, in both forms.
        const auto setIdFailed = [&](const char* kind, const std::string& message, int code) {
            if (o_.json) {
                Json json = failed(o_.id, kind, message);
                json["new_id"] = o_.newId;
                printJson(json);
            }
            common::printError(message);
            return code;
        };
        // Two boards at one ID answer over each other: ask the new ID first.
        if (o_.newId != o_.id && !o_.force) {
            client::BoardState s;
            const auto taken = board_->readState(o_.newId, s);
            if (signalled())
                return interruptedExit();
            if (taken.answeredAt(o_.newId)) {
                const std::string message = "ID " + std::to_string(o_.newId) +
                                            " is taken: a board answers at it; give it another ID first, "
                                            "or --force to set it anyway";
                return setIdFailed("id-taken", message, ctl::exit_code::BoardError);
            }
        }
        const auto exchange = board_->setId(o_.id, o_.newId);
        // The reply may be lost (or come from an address the client does not
        // expect): whether the board answers from the new ID decides.
        const bool answered = exchange.outcome != Outcome::NoReply;
        if (answered)
            if (const int code = failure(exchange, o_.id))
                return code;
        if (signalled())
            return interruptedExit();
        if (!answersAt(o_.newId)) {
            if (signalled())
                return interruptedExit();
            if (!answered)
                return failure(exchange, o_.id);
            const std::string message = "board " + std::to_string(o_.id) + " took the new ID " +
                                        std::to_string(o_.newId) + " but does not answer from it";
            return setIdFailed("no-reply", message, ctl::exit_code::NoReply);
        }
        if (o_.json) {
            Json json = head(o_.id);
            json["ok"] = true;
            json["new_id"] = o_.newId;
            printJson(json);
        } else {
            print(std::to_string(o_.newId) + "\n");
        }
        return ctl::exit_code::Done;
    }

    int setBaud() {
        // Unlike in setId, a lost reply ends the command, and a serial link then stays at its old
        // rate.
        if (const int code = failure(board_->setBaud(o_.id, o_.newBaud), o_.id))
            return code;
        // Over TCP this program has no line rate to change, so the board's Ok is the whole result
        // and the new rate is not checked.
        if (link_->isSerial()) {
            // The board speaks the new rate from now on: follow it and check.
            link_->setBaud(o_.newBaud);
            if (!answersAt(o_.id)) {
                if (signalled())
                    return interruptedExit();
                const std::string message = "board " + std::to_string(o_.id) + " took " +
                                            std::to_string(o_.newBaud) + " baud but does not answer at it";
                if (o_.json) {
                    Json json = failed(o_.id, "no-reply", message);
                    json["baud"] = o_.newBaud;
                    printJson(json);
                }
                common::printError(message);
                return ctl::exit_code::NoReply;
            }
        }
        if (o_.json) {
            Json json = head(o_.id);
            json["ok"] = true;
            json["baud"] = o_.newBaud;
            printJson(json);
        } else {
            print(std::to_string(o_.newBaud) + "\n");
        }
        return ctl::exit_code::Done;
    }

    int reset() {
        // Done means that the board answered the request with Ok; its state is not read again
        // afterwards.
        if (const int code = failure(board_->reset(o_.id), o_.id))
            return code;
        if (o_.json) {
            Json json = head(o_.id);
            json["ok"] = true;
            printJson(json);
        } else {
            print("reset\n");
        }
        return ctl::exit_code::Done;
    }


    // Waits until `until`, reading away stray bytes; ends early on a signal and
    // ends the program when the reader of standard output has gone.
    void idleUntil(Clock::time_point until) {
        while (!signalled() && Clock::now() < until) {
            endIfReaderGone();
            // Short slices bound the delay when a signal arrives just before the wait begins: it
            // is noticed after 50 ms at most, not after a whole interval.
            const auto slice = std::min<Clock::time_point>(until, Clock::now() + kSignalCheck);
            std::vector<std::uint8_t> stray;
            link_->receive(stray, slice); // noise between polls: the next request discards it
        }
        // Also covers a poll that used up its interval: the loop above is then skipped, and the
        // reader would go unchecked.
        endIfReaderGone();
    }

    int scan();
    int watch();

    const ctl::Options& o_;
    // Declared before board_ on purpose: members are destroyed in reverse order, so the client
    // goes before the link it was built on.
    std::unique_ptr<client::ByteLink> link_;
    std::unique_ptr<client::BoardClient> board_;
};

int Runner::scan() {
    const bool serial = link_->isSerial();
    std::vector<int> rates;
    if (!serial)
        rates = {0}; // TCP: IDs only
    else if (!o_.bauds.empty())
        rates = o_.bauds;
    else
        rates.assign(relay::kScanBaudOrder.begin(), relay::kScanBaudOrder.end());
    const bool progress = !o_.json && !o_.quiet && ::isatty(STDERR_FILENO);
    // Cleared however the scan ends (a signal in the middle of an exchange among it).
    struct ProgressLine {
        bool shown;
        ~ProgressLine() {
            if (shown)
                std::fprintf(stderr, "\r\033[K");
        }
    } progressLine{progress};

    // Each ID gets a short wait; a board that answers later is heard during the
    // next IDs' waits by its address and asked again (relay::LineScan).
    using Step = relay::LineScan::Step;
    int found = 0;
    const int ids = o_.lastId - o_.firstId + 1;
    for (int rate : rates) {
        if (serial)
            link_->setBaud(rate);
        relay::LineScan line(o_.firstId, o_.lastId, serial ? rate : 0, o_.timeout);
        link_->discardInput(); // what came at the rate before is no reply at this one
        board_->setKeepStream(true);
        auto hear = [&](const client::Exchange& exchange) {
            for (const client::HeardFrame& frame : exchange.others)
                if (line.frame(frame.address, frame.at) == relay::LineScan::Heard::Recheck && o_.verbose)
                    common::printError("ID " + std::to_string(frame.address) +
                                       " answered late: asking it again");
        };
        for (Step step = line.next(); step.kind != Step::Kind::Done && !signalled(); step = line.next()) {
            if (step.kind == Step::Kind::Listen) {
                // After the last ID: late replies to the last requests.
                hear(board_->listen(step.wait));
                line.waitEnded(Clock::now());
                continue;
            }
            const int id = step.id;
            if (progress) {
                std::fprintf(stderr, "\rscanning %s%sID %d (%d/%d%s), %d found ",
                             serial ? std::to_string(rate).c_str() : "", serial ? " baud, " : "", id,
                             id - o_.firstId + 1, ids, step.recheck ? ", again" : "", found);
                std::fflush(stderr);
            }
            board_->setTimeout(step.wait);
            client::BoardState state;
            const auto exchange = board_->readState(static_cast<std::uint8_t>(id), state);
            line.sent(static_cast<std::uint8_t>(id), exchange.sentAt);
            const auto answeredAt =
                exchange.sentAt + std::chrono::duration_cast<Clock::duration>(exchange.elapsed);
            // The answer first: a second board at the same ID answers too, and its
            // frame among the others must not pass for the answer and hide it.
            const bool answered =
                exchange.reply && line.frame(exchange.reply->address, answeredAt) == relay::LineScan::Heard::Answer;
            hear(exchange);
            line.waitEnded(exchange.reply ? answeredAt : Clock::now());
            if (!answered)
                continue;
            ++found;
            // The version, with at least the command's timeout: the board is known to be there.
            std::string version;
            board_->setTimeout(std::max(timeout(), step.wait));
            const auto versionExchange = board_->readVersion(static_cast<std::uint8_t>(id), version);
            hear(versionExchange);
            const bool haveVersion = versionExchange.outcome == Outcome::Ok;
            if (progress)
                std::fprintf(stderr, "\r\033[K");
            if (o_.json) {
                Json json = head(id);
                json["ok"] = true;
                if (serial)
                    json["baud"] = rate;
                json["version"] = haveVersion ? Json(common::latin1ToUtf8(version)) : Json(nullptr);
                printJson(json);
            } else {
                std::string text = "ID " + std::to_string(id);
                if (serial)
                    text += "  " + std::to_string(rate) + " baud";
                text += "  " + (haveVersion ? versionLine(version) : std::string("(no version)"));
                print(text + "\n");
            }
            if (!o_.all)
                break;
        }
        board_->setKeepStream(false);
        if (signalled() || (found && !o_.all))
            break;
    }
    if (progress)
        std::fprintf(stderr, "\r\033[K");
    if (signalled())
        return interruptedExit();
    if (!found) {
        std::string message = "no board answered (IDs " + std::to_string(o_.firstId) + "-" +
                              std::to_string(o_.lastId);
        if (serial) {
            message += " at";
            for (int rate : rates)
                message += ' ' + std::to_string(rate);
            message += " baud";
        }
        message += "); a slow link may need a longer --timeout";
        if (o_.json) {
            Json json{{"command", "scan"}, {"id", nullptr}, {"ok", false}, {"error", "no-reply"},
                      {"message", message}};
            printJson(json);
        }
        common::printError(message);
        return ctl::exit_code::NoReply;
    }
    return ctl::exit_code::Done;
}

int Runner::watch() {
    // Empty until the first answer, which is why the first state is printed whatever it is.
    std::optional<client::BoardState> last;
    // True from the first failed poll until the board answers Ok again. A change from no reply to
    // an error status in between is not reported.
    bool silent = false;
    long printed = 0;
    while (!signalled()) {
        const auto started = Clock::now();
        client::BoardState s;
        client::Exchange exchange;
        try {
            exchange = board_->readState(o_.id, s);
        } catch (const client::Interrupted&) {
            break;
        }
        // The request may also come back without a reply because of the signal; leaving now avoids
        // printing an outage that was none.
        if (signalled())
            break;
        const std::string stamp = nowText();
        // `silent` forces a line after an outage even if nothing changed, so that the reader sees
        // the board is back.
        if (exchange.outcome == Outcome::Ok && (!last || *last != s || silent)) {
            if (o_.json) {
                Json json = head(o_.id);
                json["ok"] = true;
                json["time"] = stamp;
                json["inputs"] = bits(s.inputs, relay::kInputCount);
                json["relays"] = bits(s.relays, relay::kRelayCount);
                printJson(json);
            } else {
                print(stamp + "  " + stateLine("IN", s.inputs, relay::kInputCount) + "  " + stateLine("RLY", s.relays, relay::kRelayCount) + "\n");
            }
            last = s;
            silent = false;
            // Only state lines count, not failures. The break also skips the wait, so the program
            // ends right after its last line.
            if (o_.count && ++printed >= o_.count)
                break;
        } else if (exchange.outcome != Outcome::Ok && !silent) {
            // Said once until the board answers again.
            silent = true;
            const bool noReply = exchange.outcome == Outcome::NoReply;
            if (o_.json) {
                Json json = failed(o_.id, noReply ? "no-reply" : "board",
                                   noReply ? noReplyMessage(o_.id, exchange) : exchange.statusText());
                json["time"] = stamp;
                printJson(json);
            } else {
                print(stamp + "  " + (noReply ? std::string("no reply") : exchange.statusText()) + "\n");
            }
        }
        // Measured from the start of the poll, so the exchange is part of the interval: with 500
        // ms and an exchange of 80 ms, 420 ms are left. A longer exchange makes the next poll
        // follow at once.
        idleUntil(started + o_.interval);
    }
    // Ending a watch with Ctrl+C or SIGTERM is its normal end.
    return ctl::exit_code::Done;
}

// "relay 3", "relays 0,2"
std::string relaysNamed(std::uint8_t mask) {
    std::string list;
    int count = 0;
    for (int k = 0; k < relay::kRelayCount; ++k)
        if ((mask >> k) & 1)
            list += std::string(count++ ? "," : "") + std::to_string(k);
    return (count == 1 ? "relay " : "relays ") + list;
}

// From the moment the on frame may have gone out, the off goes out too, whatever
// ends the pulse: its end, a signal, an on without reply (the board may have taken it).
int Runner::pulse() {
    bool interrupted = false;
    std::optional<std::string> broke; // the link broke during the on
    client::Exchange on;
    auto sent = Clock::now();
    try {
        on = board_->relaysOn(o_.id, o_.relayMask);
        // The board switches when the frame comes, not when its reply does: the wait
        // counts from the send of the try that was answered.
        sent = Clock::now() - on.elapsed;
    } catch (const client::Interrupted&) {
        interrupted = true;
    } catch (const client::LinkError& e) {
        broke = e.what();
    }
    const bool answered = !interrupted && !broke;
    if (answered && on.outcome == Outcome::BoardError)
        return failure(on, o_.id); // refused: nothing was switched
    if (answered && on.outcome == Outcome::Ok) {
        const auto until = sent + o_.pulse;
        try {
            while (!signalled() && Clock::now() < until) {
                std::vector<std::uint8_t> stray;
                link_->receive(stray, std::min<Clock::time_point>(until, Clock::now() + kSignalCheck));
            }
        } catch (const client::LinkError&) {
            // The off below tells that the link is gone.
        }
        interrupted = signalled();
    }
    if (const int code = pulseOff(interrupted))
        return code;
    if (interrupted)
        return interruptedExit();
    if (broke)
        return linkFailure(*broke, ctl::exit_code::LinkFailed);
    if (on.outcome != Outcome::Ok)
        return failure(on, o_.id);
    return printAfterSwitch();
}

// Unanswered offs are tried this many times more, whatever --retries says: a relay left
// on (a door opener) costs more than a second.
constexpr int kOffRetries = 2;

// The pulse's off; 0 when the board took it, else exit 4 with what failed said.
int Runner::pulseOff(bool interrupted) {
    // A signal has come, or may come now: the off goes out all the same.
    board_->setInterruptCheck({});
    board_->setRetries(std::max(o_.retries, kOffRetries));
    std::string why;
    try {
        const client::Exchange off = board_->relaysOff(o_.id, o_.relayMask);
        if (off.outcome == Outcome::BoardError)
            why = "board " + std::to_string(o_.id) + " answered " +
                  (off.statusText().empty() ? "an error status" : off.statusText());
        else if (off.outcome == Outcome::NoReply)
            why = noReplyMessage(o_.id, off);
    } catch (const client::LinkError& e) {
        why = e.what();
    }
    board_->setRetries(o_.retries);
    board_->setInterruptCheck([] { return signalled(); });
    if (why.empty())
        return ctl::exit_code::Done;
    std::string message = relaysNamed(o_.relayMask) + " may still be on: the off failed: " + why;
    if (interrupted)
        message += " (the pulse was interrupted)";
    if (o_.json)
        printJson(failed(o_.id, "off-failed", message));
    common::printError(message);
    return ctl::exit_code::LinkFailed;
}

} // namespace

int main(int argc, char** argv) {
    common::setProgramName("tolvanectl");
    common::guardStandardDescriptors();
    ctl::Options options;
    std::string error;
    const ctl::Parse parsed = ctl::parseCommandLine(argc, argv, options, error);
    if (const auto code = common::answerCommandLine(parsed, ctl::helpText(), error, ctl::exit_code::LinkFailed))
        return *code;
    installSignalHandlers(options.command == ctl::Command::Pulse);
    try {
        Runner runner(options);
        return runner.run();
    } catch (const std::exception& e) {
        common::die(ctl::exit_code::LinkFailed, e.what());
    }
}
