// tolvanectl: one board command per run, for shells and scripts.
#include "board_client.h"
#include "command_line.h"

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <ctime>
#include <iostream>
#include <sstream>
#include <string>

namespace {

using namespace std::chrono_literals;
using client::Outcome;
using Clock = std::chrono::steady_clock;

constexpr std::chrono::milliseconds kDefaultTimeout{500};

volatile sig_atomic_t interrupted = 0;

void onInterrupt(int) {
    interrupted = 1;
}

// SIGINT/SIGTERM only set a flag: waits return early (no SA_RESTART) and the
// command ends cleanly at its next step.
void installInterruptHandler() {
    struct sigaction action {};
    action.sa_handler = onInterrupt;
    sigemptyset(&action.sa_mask);
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
}

std::string jsonString(const std::string& text) {
    std::string out = "\"";
    for (unsigned char c : text) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c < 0x20 || c >= 0x7F) {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\u%04x", c); // board text is single-byte
            out += escaped;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out + "\"";
}

// Board text for a terminal: unprintable bytes as \xHH.
std::string printable(const std::string& text) {
    std::string out;
    for (unsigned char c : text) {
        if (c < 0x20 || c >= 0x7F) {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\x%02X", c);
            out += escaped;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

std::string bitList(std::uint8_t mask) {
    std::string out = "[";
    for (int k = 0; k < 4; ++k)
        out += std::string(k ? "," : "") + ((mask >> k) & 1 ? "true" : "false");
    return out + "]";
}

std::string numberList(std::uint8_t mask) {
    std::string out;
    for (int k = 0; k < 4; ++k)
        if ((mask >> k) & 1)
            out += std::string(out.empty() ? "" : ",") + std::to_string(k);
    return out;
}

// "IN0 on  IN1 off IN2 off IN3 off"
std::string stateLine(const char* name, std::uint8_t mask) {
    std::string out;
    for (int k = 0; k < 4; ++k)
        out += std::string(k ? " " : "") + name + std::to_string(k) + ((mask >> k) & 1 ? " on " : " off");
    while (!out.empty() && out.back() == ' ')
        out.pop_back();
    return out;
}

class Runner {
public:
    explicit Runner(const ctl::Options& options) : o_(options) {}

    int run() {
        try {
            link_ = client::openLink(o_.link);
        } catch (const client::LinkError& e) {
            // A name that leads to no device is a wrong argument, not a broken link.
            const bool noDevice = o_.link.kind == client::LinkAddress::Kind::Serial &&
                                  (e.code() == ENOENT || e.code() == ENODEV || e.code() == ENXIO ||
                                   e.code() == ENOTTY);
            return linkFailure(e.what(), noDevice ? ctl::exit_code::Usage : ctl::exit_code::LinkFailed);
        }
        board_ = std::make_unique<client::BoardClient>(*link_, o_.timeout.value_or(kDefaultTimeout),
                                                       o_.retries);
        try {
            switch (o_.command) {
            case ctl::Command::On:
            case ctl::Command::Off:
                return switchRelays();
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
        }
        return ctl::exit_code::Done;
    }

private:
    std::string head(int id) const {
        return "{\"command\":\"" + o_.commandName + "\",\"id\":" + std::to_string(id);
    }

    int linkFailure(const std::string& message, int code) {
        if (o_.json)
            std::cout << "{\"command\":\"" << o_.commandName << "\",\"ok\":false,\"error\":\"link\",\"message\":"
                      << jsonString(message) << "}" << std::endl;
        std::cerr << "tolvanectl: " << message << std::endl;
        return code;
    }

    // Reports a failed exchange; returns its exit code (0 for Ok, nothing printed).
    int failure(const client::Exchange& exchange, int id) {
        if (exchange.outcome == Outcome::Ok)
            return ctl::exit_code::Done;
        if (exchange.outcome == Outcome::BoardError) {
            const int status = exchange.reply->status;
            std::string text = exchange.statusText();
            char hex[8];
            std::snprintf(hex, sizeof hex, "0x%02X", status);
            if (o_.json)
                std::cout << head(id) << ",\"ok\":false,\"error\":\"board\",\"status\":" << status
                          << ",\"message\":" << jsonString(text.empty() ? std::string("status ") + hex : text)
                          << "}" << std::endl;
            std::cerr << "tolvanectl: board " << id << ": "
                      << (text.empty() ? std::string("error status ") + hex : text + " (status " + hex + ")")
                      << std::endl;
            return ctl::exit_code::BoardError;
        }
        const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(board_timeout()).count();
        const std::string message = "no reply from board " + std::to_string(id) + " within " +
                                    std::to_string(ms) + " ms" +
                                    (exchange.tries > 1 ? " (" + std::to_string(exchange.tries) + " tries)" : "");
        if (o_.json)
            std::cout << head(id) << ",\"ok\":false,\"error\":\"no-reply\",\"message\":" << jsonString(message)
                      << "}" << std::endl;
        std::cerr << "tolvanectl: " << message << std::endl;
        return ctl::exit_code::NoReply;
    }

    std::chrono::milliseconds board_timeout() const { return o_.timeout.value_or(kDefaultTimeout); }

    int switchRelays() {
        const bool on = o_.command == ctl::Command::On;
        const auto exchange = on ? board_->relaysOn(o_.id, o_.relayMask) : board_->relaysOff(o_.id, o_.relayMask);
        if (const int code = failure(exchange, o_.id))
            return code;
        if (o_.json) {
            std::cout << head(o_.id) << ",\"ok\":true,\"relays\":[" << numberList(o_.relayMask) << "]}" << std::endl;
        } else {
            std::string line;
            for (int k = 0; k < 4; ++k)
                if ((o_.relayMask >> k) & 1)
                    line += std::string(line.empty() ? "" : "  ") + "RLY" + std::to_string(k) + (on ? " on" : " off");
            std::cout << line << std::endl;
        }
        return ctl::exit_code::Done;
    }

    void printState(int id, const client::BoardState& s, const std::string& extraJson = "") {
        if (o_.json)
            std::cout << head(id) << ",\"ok\":true" << extraJson << ",\"inputs\":" << bitList(s.inputs)
                      << ",\"relays\":" << bitList(s.relays) << "}" << std::endl;
        else
            std::cout << stateLine("IN", s.inputs) << "\n" << stateLine("RLY", s.relays) << std::endl;
    }

    int state() {
        client::BoardState s;
        const auto exchange = board_->readState(o_.id, s);
        if (const int code = failure(exchange, o_.id))
            return code;
        printState(o_.id, s);
        return ctl::exit_code::Done;
    }

    int version() {
        std::string text;
        const auto exchange = board_->readVersion(o_.id, text);
        if (const int code = failure(exchange, o_.id))
            return code;
        if (o_.json)
            std::cout << head(o_.id) << ",\"ok\":true,\"version\":" << jsonString(text) << "}" << std::endl;
        else
            std::cout << printable(text) << std::endl;
        return ctl::exit_code::Done;
    }

    // Asks the board for its state at `id` until it answers or the timeout passes:
    // a board may need a moment after taking a new ID or rate.
    bool answersAt(int id) {
        const auto until = Clock::now() + board_timeout();
        do {
            client::BoardState s;
            if (board_->readState(static_cast<std::uint8_t>(id), s).outcome != Outcome::NoReply)
                return true;
        } while (Clock::now() < until && !interrupted);
        return false;
    }

    int setId() {
        if (const int code = failure(board_->setId(o_.id, o_.newId), o_.id))
            return code;
        if (!answersAt(o_.newId)) {
            const std::string message = "board " + std::to_string(o_.id) + " took the new ID " +
                                        std::to_string(o_.newId) + " but does not answer from it";
            if (o_.json)
                std::cout << head(o_.id) << ",\"ok\":false,\"error\":\"no-reply\",\"new_id\":" << int(o_.newId)
                          << ",\"message\":" << jsonString(message) << "}" << std::endl;
            std::cerr << "tolvanectl: " << message << std::endl;
            return ctl::exit_code::NoReply;
        }
        if (o_.json)
            std::cout << head(o_.id) << ",\"ok\":true,\"new_id\":" << int(o_.newId) << "}" << std::endl;
        else
            std::cout << int(o_.newId) << std::endl;
        return ctl::exit_code::Done;
    }

    int setBaud() {
        if (const int code = failure(board_->setBaud(o_.id, o_.newBaud), o_.id))
            return code;
        if (link_->isSerial()) {
            // The board speaks the new rate from now on: follow it and check.
            link_->setBaud(o_.newBaud);
            if (!answersAt(o_.id)) {
                const std::string message = "board " + std::to_string(o_.id) + " took " +
                                            std::to_string(o_.newBaud) + " baud but does not answer at it";
                if (o_.json)
                    std::cout << head(o_.id) << ",\"ok\":false,\"error\":\"no-reply\",\"baud\":" << o_.newBaud
                              << ",\"message\":" << jsonString(message) << "}" << std::endl;
                std::cerr << "tolvanectl: " << message << std::endl;
                return ctl::exit_code::NoReply;
            }
        }
        if (o_.json)
            std::cout << head(o_.id) << ",\"ok\":true,\"baud\":" << o_.newBaud << "}" << std::endl;
        else
            std::cout << o_.newBaud << std::endl;
        return ctl::exit_code::Done;
    }

    int reset() {
        if (const int code = failure(board_->reset(o_.id), o_.id))
            return code;
        if (o_.json)
            std::cout << head(o_.id) << ",\"ok\":true}" << std::endl;
        else
            std::cout << "reset" << std::endl;
        return ctl::exit_code::Done;
    }

    // Time on the wire for a state request and its reply (7 + 8 bytes of 10 bits).
    static std::chrono::microseconds wireTime(int baud) {
        return std::chrono::microseconds(15LL * 10 * 1000000 / baud);
    }

    int scan();
    int watch();

    const ctl::Options& o_;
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
        rates = ctl::kScanOrder;
    const bool progress = !o_.json && ::isatty(STDERR_FILENO);

    // Per-try timeout: given, or the wire time plus a margin for the board and the
    // adapter (a USB adapter may hold bytes for 16 ms) until the first answer tells
    // how long the board itself takes.
    constexpr std::chrono::microseconds kFirstMargin = 30ms;
    constexpr std::chrono::microseconds kTcpFirstTimeout = 100ms;
    std::optional<std::chrono::microseconds> learnedTurnaround;
    auto tryTimeout = [&](int baud) -> std::chrono::milliseconds {
        if (o_.timeout)
            return *o_.timeout;
        std::chrono::microseconds t;
        if (!serial)
            t = learnedTurnaround ? std::max<std::chrono::microseconds>(10ms, 3 * *learnedTurnaround)
                                  : kTcpFirstTimeout;
        else
            t = wireTime(baud) + (learnedTurnaround
                                      ? std::max<std::chrono::microseconds>(10ms, 3 * *learnedTurnaround)
                                      : kFirstMargin);
        return std::chrono::ceil<std::chrono::milliseconds>(t);
    };

    int found = 0;
    const int ids = o_.lastId - o_.firstId + 1;
    for (int rate : rates) {
        if (serial)
            link_->setBaud(rate);
        board_->setTimeout(tryTimeout(rate));
        for (int id = o_.firstId; id <= o_.lastId && !interrupted; ++id) {
            if (progress) {
                std::fprintf(stderr, "\rscanning %s%sID %d (%d/%d), %d found ",
                             serial ? std::to_string(rate).c_str() : "", serial ? " baud, " : "", id,
                             id - o_.firstId + 1, ids, found);
                std::fflush(stderr);
            }
            client::BoardState state;
            const auto exchange = board_->readState(static_cast<std::uint8_t>(id), state);
            if (exchange.outcome == Outcome::NoReply)
                continue;
            if (!learnedTurnaround) {
                learnedTurnaround = exchange.elapsed - (serial ? wireTime(rate) : 0us);
                if (*learnedTurnaround < 0us)
                    learnedTurnaround = 0us;
                board_->setTimeout(tryTimeout(rate));
            }
            ++found;
            // The version, with the full timeout: the board is known to be there.
            std::string version;
            board_->setTimeout(std::max(board_timeout(), tryTimeout(rate)));
            const auto versionExchange = board_->readVersion(static_cast<std::uint8_t>(id), version);
            board_->setTimeout(tryTimeout(rate));
            const bool haveVersion = versionExchange.outcome == Outcome::Ok;
            if (progress)
                std::fprintf(stderr, "\r\033[K");
            if (o_.json) {
                std::cout << head(id) << ",\"ok\":true";
                if (serial)
                    std::cout << ",\"baud\":" << rate;
                std::cout << ",\"version\":" << (haveVersion ? jsonString(version) : "null") << "}" << std::endl;
            } else {
                std::cout << "ID " << id;
                if (serial)
                    std::cout << "  " << rate << " baud";
                std::cout << "  " << (haveVersion ? printable(version) : std::string("(no version)")) << std::endl;
            }
            if (!o_.all)
                break;
        }
        if (interrupted || (found && !o_.all))
            break;
    }
    if (progress)
        std::fprintf(stderr, "\r\033[K");
    if (interrupted) {
        std::cerr << "tolvanectl: scan interrupted" << std::endl;
        return ctl::exit_code::Interrupted;
    }
    if (!found) {
        std::string message = "no board answered (IDs " + std::to_string(o_.firstId) + "-" +
                              std::to_string(o_.lastId);
        if (serial) {
            message += " at";
            for (int rate : rates) {
                message += ' ';
                message += std::to_string(rate);
            }
            message += " baud";
        }
        message += "); a slow link may need a longer --timeout";
        if (o_.json)
            std::cout << "{\"command\":\"scan\",\"ok\":false,\"error\":\"no-reply\",\"message\":"
                      << jsonString(message) << "}" << std::endl;
        std::cerr << "tolvanectl: " << message << std::endl;
        return ctl::exit_code::NoReply;
    }
    return ctl::exit_code::Done;
}

int Runner::watch() {
    std::optional<client::BoardState> last;
    bool silent = false;
    while (!interrupted) {
        const auto started = Clock::now();
        client::BoardState s;
        const auto exchange = board_->readState(o_.id, s);
        if (interrupted)
            break;
        char stamp[32];
        const std::time_t now = std::time(nullptr);
        std::strftime(stamp, sizeof stamp, "%H:%M:%S", std::localtime(&now));
        if (exchange.outcome == Outcome::Ok && (!last || *last != s || silent)) {
            if (o_.json)
                std::cout << head(o_.id) << ",\"ok\":true,\"time\":\"" << stamp << "\",\"inputs\":"
                          << bitList(s.inputs) << ",\"relays\":" << bitList(s.relays) << "}" << std::endl;
            else
                std::cout << stamp << "  " << stateLine("IN", s.inputs) << "  " << stateLine("RLY", s.relays)
                          << std::endl;
            last = s;
            silent = false;
        } else if (exchange.outcome != Outcome::Ok && !silent) {
            // Said once until the board answers again.
            silent = true;
            if (o_.json)
                std::cout << head(o_.id) << ",\"ok\":false,\"time\":\"" << stamp << "\",\"error\":"
                          << (exchange.outcome == Outcome::NoReply ? "\"no-reply\"" : "\"board\"") << "}"
                          << std::endl;
            else
                std::cout << stamp << "  "
                          << (exchange.outcome == Outcome::NoReply ? "no reply" : exchange.statusText())
                          << std::endl;
        }
        // Sleep out the interval, waking early for Ctrl+C or the link going away.
        const auto until = started + o_.interval;
        while (!interrupted && Clock::now() < until) {
            std::vector<std::uint8_t> stray;
            if (link_->receive(stray, until))
                continue; // noise between polls: the next request discards it
        }
    }
    return ctl::exit_code::Done;
}

} // namespace

int main(int argc, char** argv) {
    ctl::Options options;
    std::string error;
    switch (ctl::parseCommandLine(argc, argv, options, error)) {
    case ctl::Parse::Help:
        std::cout << ctl::helpText();
        return ctl::exit_code::Done;
    case ctl::Parse::Version:
        std::cout << "tolvanectl " << TOLVANE_VERSION << std::endl;
        return ctl::exit_code::Done;
    case ctl::Parse::Error:
        std::cerr << "tolvanectl: " << error << "\nTry 'tolvanectl --help'." << std::endl;
        return ctl::exit_code::Usage;
    case ctl::Parse::Run:
        break;
    }
    installInterruptHandler();
    ::signal(SIGPIPE, SIG_IGN); // a closed connection is reported, not fatal
    try {
        Runner runner(options);
        return runner.run();
    } catch (const std::exception& e) {
        std::cerr << "tolvanectl: " << e.what() << std::endl;
        return ctl::exit_code::LinkFailed;
    }
}
