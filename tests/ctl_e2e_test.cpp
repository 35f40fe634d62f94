// tolvanectl end to end: the program run as a script would run it, against the
// board program over TCP and a pseudo-terminal; its output and exit code.
#include "board_runner.h"
#include "frame.h"
#include "pseudo_terminal.h"
#include "scripted_peer.h"
#include "silent_listener.h"
#include "streaming_peer.h"
#include "text.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

using namespace std::chrono_literals;
using posix_support::BoardRunner;
using posix_support::RunResult;

namespace {

// Starts tolvanectl as a child process and holds its exit code, standard output and standard error
// against exact texts. Link picks the way to the board: linkArgs() turns it and a running
// BoardRunner into options, operator+ adds the command's own, and ctl() runs the program to its
// end. Where a test must act in the middle of a run, RunningCtl keeps the program going until
// certain output has come. BoardRunner::command() changes the board from the side, such as its
// inputs or a fault for the next reply, so it has to come before the run that should see it.
enum class Link { Tcp, Pty };

RunResult ctl(const std::vector<std::string>& arguments,
              const std::map<std::string, std::string>& environment = {},
              std::chrono::milliseconds interruptAfter = std::chrono::milliseconds(-1)) {
    return posix_support::run(posix_support::ctlProgram(), arguments, 120000ms, environment,
                              interruptAfter);
}

// A rate given for a TCP link is dropped, because tolvanectl refuses --baud together with --tcp.
// Callers can therefore pass one for both links. With no rate the program uses its own default.
std::vector<std::string> linkArgs(const BoardRunner& board, Link link, const std::string& baud = "") {
    if (link == Link::Tcp)
        return {"--tcp", "127.0.0.1:" + std::to_string(board.tcpPort())};
    std::vector<std::string> args{"--serial", board.ptySlave()};
    if (!baud.empty())
        args.insert(args.end(), {"--baud", baud});
    return args;
}

// Joins option lists so that the order on the command line reads from left to right. A braced list
// cannot be an operand of +, which is why callers spell out std::vector<std::string>{...} on the
// right-hand side.
std::vector<std::string> operator+(std::vector<std::string> a, const std::vector<std::string>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// Builds the text shown when a check fails: the command line, the exit code and both outputs.
// Arguments are cut to 200 characters because one case passes a device path of 100,001.
std::string describe(const std::vector<std::string>& args, const RunResult& r) {
    std::string text = "tolvanectl";
    for (const auto& a : args) {
        text += ' ';
        text += common::shortened(a, 200);
    }
    return text + "\n  exit " + std::to_string(r.exitCode) + "\n  out: " + r.out + "\n  err: " + r.err;
}

// The lines of `text`, sorted.
std::string sortedLines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        lines.push_back(line + "\n");
    std::sort(lines.begin(), lines.end());
    std::string out;
    for (const std::string& line : lines)
        out += line;
    return out;
}

class CtlOverLink : public ::testing::TestWithParam<Link> {
protected:
    // A fatal failure in SetUp keeps the test body from running, so a board that did not start
    // gives this one message and not a row of failed commands.
    void SetUp() override {
        ASSERT_TRUE(board.ready()) << board.failure();
    }
    // GoogleTest builds a new fixture for each test, so relays, ID and baud rate changed by one
    // test do not reach the next. Port 0 lets the system pick a free port, which tcpPort() then
    // reports. The input digits are written with IN0 last: "0101" means IN0 and IN2 on.
    BoardRunner board{{"--tcp", "127.0.0.1:0", "--pty", "--id", "3", "--inputs", "0101"}};
};

// The rows are one session with one board, so their order matters. The relays go from 0 and 3 on,
// to 3 alone after "off 0-2", to all four, and back to 0 and 3 after "off 1,2"; reset clears them.
// A row moved or left out changes what later rows must print.
TEST_P(CtlOverLink, EveryCommandPrintsItsResultAndExitsZero) {
    const Link link = GetParam();
    struct Case {
        std::vector<std::string> args;
        std::string out;
    };
    // Starts each expected JSON line. The lines are compared as text, so the order of the members
    // is fixed too, not only their values.
    const std::string J = "{\"command\":";
    // The state text pads "on" to the width of "off", so its columns line up, while on and off put
    // two spaces between relays without padding. In the set-id rows the JSON id is the address the
    // command was sent to: 200 when the board goes from 200 back to 3.
    const std::vector<Case> cases = {
        {{"--id", "3", "on", "0,3"}, "RLY0 on  RLY3 on\n"},
        {{"--id", "3", "state"}, "IN0 on  IN1 off IN2 on  IN3 off\nRLY0 on  RLY1 off RLY2 off RLY3 on\n"},
        {{"--id", "3", "--json", "state"},
         J + "\"state\",\"id\":3,\"ok\":true,\"inputs\":[true,false,true,false],"
             "\"relays\":[true,false,false,true]}\n"},
        {{"--id=3", "off", "0-2"}, "RLY0 off  RLY1 off  RLY2 off\n"},
        // on and off report the relays and inputs as they are afterwards, as state does.
        {{"--id", "3", "--json", "on", "all"},
         J + "\"on\",\"id\":3,\"ok\":true,\"inputs\":[true,false,true,false],\"relays\":[true,true,true,true]}\n"},
        {{"-i", "3", "-j", "off", "1,2"},
         J + "\"off\",\"id\":3,\"ok\":true,\"inputs\":[true,false,true,false],\"relays\":[true,false,false,true]}\n"},
        {{"--id", "3", "state"}, "IN0 on  IN1 off IN2 on  IN3 off\nRLY0 on  RLY1 off RLY2 off RLY3 on\n"},
        {{"--id", "3", "version"}, "TOLVANE-B V1.0\n"},
        {{"version", "--id", "3", "-q"}, ""},
        {{"--id", "3", "--json", "version"}, J + "\"version\",\"id\":3,\"ok\":true,\"version\":\"TOLVANE-B V1.0\"}\n"},
        {{"--id", "3", "set-id", "200"}, "200\n"},
        {{"--id", "200", "--json", "set-id", "3"}, J + "\"set-id\",\"id\":200,\"ok\":true,\"new_id\":3}\n"},
        {{"--id", "3", "reset"}, "reset\n"},
        {{"--id", "3", "--json", "reset"}, J + "\"reset\",\"id\":3,\"ok\":true}\n"},
        {{"--id", "3", "state"}, "IN0 on  IN1 off IN2 on  IN3 off\nRLY0 off RLY1 off RLY2 off RLY3 off\n"},
        {{"--id", "3", "set-baud", "38400"}, "38400\n"},
    };
    for (const Case& c : cases) {
        const auto args = linkArgs(board, link) + c.args;
        const RunResult r = ctl(args);
        // These checks do not stop the loop. As the rows build on each other, one failed command
        // can bring failures in later rows, so look at the first one reported.
        EXPECT_EQ(r.exitCode, 0) << describe(args, r);
        EXPECT_EQ(r.out, c.out) << describe(args, r);
        EXPECT_EQ(r.err, "") << describe(args, r);
    }
    // rfind(prefix, 0) can match at position 0 only, so this asks whether the text starts with the
    // prefix. It reads the board's own account, which shows that the rate really changed and that
    // tolvanectl did not merely print it.
    EXPECT_EQ(board.command("state").rfind("state id=3 baud=3 rate=38400 ", 0), 0u);
    // Back to 9600, now speaking at 38400: JSON this time.
    const auto args = linkArgs(board, link, "38400") + std::vector<std::string>{"--id", "3", "--json", "set-baud", "9600"};
    const RunResult r = ctl(args);
    EXPECT_EQ(r.exitCode, 0) << describe(args, r);
    EXPECT_EQ(r.out, J + "\"set-baud\",\"id\":3,\"ok\":true,\"baud\":9600}\n") << describe(args, r);
    EXPECT_EQ(board.command("state").rfind("state id=3 baud=1 rate=9600 ", 0), 0u);
}

// On standard error the text is the same with and without --json. The JSON object carries the
// status as a decimal number in a field of its own, so 0x83 appears as 131 and the message leaves
// out the "(status 0x83)" part.
TEST_P(CtlOverLink, BoardErrorStatusesExitOneWithTheirText) {
    const struct {
        const char* status;
        int code;
        const char* text;
    } cases[] = {
        {"01", 1, "Reset Device Error! (status 0x01)"}, {"80", 128, "Length Error! (status 0x80)"},
        {"81", 129, "XOR Error! (status 0x81)"},        {"82", 130, "Invalid Command! (status 0x82)"},
        {"83", 131, "Parameter Error! (status 0x83)"},  {"42", 66, "error status 0x42"},
    };
    for (const auto& c : cases) {
        for (bool json : {false, true}) {
            // The fault is armed again for each run, as "once" covers a single reply. The
            // assertion makes sure the board took the command, since otherwise the run would meet
            // a healthy board.
            ASSERT_EQ(board.command(std::string("fault once status:") + c.status), "ok");
            auto args = linkArgs(board, GetParam()) + std::vector<std::string>{"--id", "3", "reset"};
            // Puts --json in front of the last argument, the command word "reset".
            if (json)
                args.insert(args.end() - 1, "--json");
            const RunResult r = ctl(args);
            EXPECT_EQ(r.exitCode, 1) << describe(args, r);
            EXPECT_EQ(r.err, std::string("tolvanectl: board 3: ") + c.text + "\n") << describe(args, r);
            if (json) {
                // The row that starts with a small 'e' is the status without a text of its own:
                // standard error says "error status 0x42" and the JSON message "status 0x42". In
                // the other rows the message is the text up to " (status", so "XOR Error! (status
                // 0x81)" gives "XOR Error!".
                const std::string message = c.text[0] == 'e' ? std::string("status 0x42")
                                                             : std::string(c.text).substr(0, std::string(c.text).find(" (status"));
                EXPECT_EQ(r.out, "{\"command\":\"reset\",\"id\":3,\"ok\":false,\"error\":\"board\",\"status\":" +
                                     std::to_string(c.code) + ",\"message\":\"" + message + "\"}\n")
                    << describe(args, r);
            } else {
                EXPECT_EQ(r.out, "") << describe(args, r);
            }
        }
    }
}

// "no reply" as tolvanectl says it: over a serial line with the device and the rate,
// over TCP with the hint about converters that serve one client at a time.
std::string noReply(Link link, const BoardRunner& board, int id, int ms) {
    // The rate is fixed at 9600 because the tests that use this text call linkArgs() without one.
    // The hint for TCP names the host without its port.
    std::string text = "no reply from board " + std::to_string(id) + " within " + std::to_string(ms) + " ms";
    if (link == Link::Pty)
        text += " on " + board.ptySlave() + " at 9600 baud";
    if (link == Link::Tcp)
        text += "; TCP converters often serve one client at a time: is another program (the window, "
                "tolvane-mqtt) connected to 127.0.0.1? 'ss -tn dst 127.0.0.1' lists this machine's connections";
    return text;
}

// A reply came but was none: what came is said, and no hint about other clients.
std::string invalidReply(Link link, const BoardRunner& board, int id, int ms, const std::string& came,
                         int tries = 1) {
    std::string text = "no valid reply from board " + std::to_string(id) + " within " + std::to_string(ms) + " ms";
    if (link == Link::Pty)
        text += " on " + board.ptySlave() + " at 9600 baud";
    if (tries > 1)
        text += " (" + std::to_string(tries) + " tries)";
    return text + ": " + came;
}

// Faults on the way back: the reply late, torn, behind noise, or not there at all.
// The replies that must be taken get 2 s instead of the default 500 ms: what they check
// is the framing across gaps and noise, and a loaded machine has stalled a pseudo-
// terminal's reply for over 400 ms.
TEST_P(CtlOverLink, RepliesFramedByLengthWhateverTheWayTheyCome) {
    const std::string kState = "IN0 on  IN1 off IN2 on  IN3 off\nRLY0 off RLY1 off RLY2 off RLY3 off\n";
    const std::vector<std::string> roomy{"--timeout", "2000"};
    const struct {
        const char* fault;
        std::vector<std::string> extra;
        int exit;
        std::string out;
        std::string err;
    } cases[] = {
        {"split:150", roomy, 0, kState, ""},
        {"split:100:1", roomy, 0, kState, ""},
        {"garbage:40", roomy, 0, kState, ""},
        {"garbage:5,split:80", roomy, 0, kState, ""},
        {"bad-check", {"--timeout", "300"}, 3, "",
         "tolvanectl: " + invalidReply(GetParam(), board, 3, 300, "1 reply came, not valid: wrong check byte") + "\n"},
        {"garbage:20,no-reply", {"--timeout", "300"}, 3, "",
         "tolvanectl: " + invalidReply(GetParam(), board, 3, 300, "20 bytes came, none of them a reply") + "\n"},
        {"no-reply", {"--timeout", "250"}, 3, "", "tolvanectl: " + noReply(GetParam(), board, 3, 250) + "\n"},
        {"delay:400", {"--timeout", "200"}, 3, "", "tolvanectl: " + noReply(GetParam(), board, 3, 200) + "\n"},
        // A retry gets the answer the first try missed.
        {"no-reply", {"--timeout", "250", "--retries", "1"}, 0, kState, ""},
    };
    for (const auto& c : cases) {
        ASSERT_EQ(board.command(std::string("fault once ") + c.fault), "ok");
        const auto args = linkArgs(board, GetParam()) + c.extra + std::vector<std::string>{"--id", "3", "state"};
        const auto started = std::chrono::steady_clock::now();
        const RunResult r = ctl(args);
        EXPECT_EQ(r.exitCode, c.exit) << c.fault << "\n" << describe(args, r);
        EXPECT_EQ(r.out, c.out) << c.fault << "\n" << describe(args, r);
        EXPECT_EQ(r.err, c.err) << c.fault << "\n" << describe(args, r);
        if (std::string(c.fault) == "delay:400") // let the late reply pass before the next case
            std::this_thread::sleep_for(400ms - (std::chrono::steady_clock::now() - started));
    }
    // Every try damaged: counted over the tries.
    ASSERT_EQ(board.command("fault bad-check"), "ok");
    {
        const auto args = linkArgs(board, GetParam()) + std::vector<std::string>{"--timeout", "300", "--retries", "1", "--id", "3", "state"};
        const RunResult r = ctl(args);
        EXPECT_EQ(r.exitCode, 3) << describe(args, r);
        EXPECT_EQ(r.err, "tolvanectl: " + invalidReply(GetParam(), board, 3, 300, "2 replies came, none valid: wrong check byte", 2) + "\n")
            << describe(args, r);
    }
    ASSERT_EQ(board.command("fault clear"), "ok");
    // No reply in JSON.
    ASSERT_EQ(board.command("fault once no-reply"), "ok");
    const auto args = linkArgs(board, GetParam()) + std::vector<std::string>{"--timeout", "200", "--json", "version"};
    const RunResult r = ctl(args);
    EXPECT_EQ(r.exitCode, 3);
    EXPECT_EQ(r.out, "{\"command\":\"version\",\"id\":1,\"ok\":false,\"error\":\"no-reply\",\"message\":\"" +
                         noReply(GetParam(), board, 1, 200) + "\"}\n")
        << describe(args, r);
}

// Runs each CtlOverLink test once per link. The lambda gives the runs readable names that end in
// Tcp or Pty; without it they would end in 0 and 1.
INSTANTIATE_TEST_SUITE_P(Links, CtlOverLink, ::testing::Values(Link::Tcp, Link::Pty),
                         [](const auto& info) { return info.param == Link::Tcp ? "Tcp" : "Pty"; });

// A lost connection is not treated like a missing reply. The board keeps running and the fault
// strikes once, so a second try on a new connection could succeed; exit 4 in spite of --retries 2
// shows that the program gives up at the first loss.
TEST(CtlLinkFailures, ClosedOrResetConnectionAndLostBoardExitFour) {
    BoardRunner board({"--tcp", "127.0.0.1:0"});
    ASSERT_TRUE(board.ready()) << board.failure();
    // Built while the board runs and used again after board.kill(), so the last run goes to the
    // same port, where nobody listens any more.
    const auto link = linkArgs(board, Link::Tcp);
    const struct {
        const char* fault;
        const char* reason;
    } cases[] = {{"close", "connection closed by the board"}, {"reset", "Connection reset by peer"}};
    for (const auto& c : cases) {
        for (bool json : {false, true}) {
            ASSERT_EQ(board.command(std::string("fault once ") + c.fault), "ok");
            auto args = link + std::vector<std::string>{"--retries", "2", "state"};
            if (json)
                args.insert(args.begin(), "--json");
            const RunResult r = ctl(args);
            EXPECT_EQ(r.exitCode, 4) << describe(args, r);
            // The prefix "tcp:HOST:PORT: " names the link. Behind it stands either the program's
            // own words for an orderly close or the system's text for a reset.
            const std::string message = "tcp:127.0.0.1:" + std::to_string(board.tcpPort()) + ": " + c.reason;
            EXPECT_EQ(r.err, "tolvanectl: " + message + "\n") << describe(args, r);
            EXPECT_EQ(r.out, json ? "{\"command\":\"state\",\"id\":1,\"ok\":false,\"error\":\"link\",\"message\":\"" + message + "\"}\n"
                                  : "")
                << describe(args, r);
        }
    }
    // Nobody listening any more.
    board.kill();
    const RunResult r = ctl(link + std::vector<std::string>{"state"});
    EXPECT_EQ(r.exitCode, 4) << describe(link, r);
    EXPECT_NE(r.err.find("Connection refused"), std::string::npos) << r.err;
}

// A connection nobody accepts waits as long as --timeout says (3 s without it).
TEST(CtlLinkFailures, AnUnansweredConnectEndsAtTheTimeout) {
    // Takes the place of a board whose address exists but where a connection is never completed,
    // so the program stays in its connect step and does not reach the request.
    testing_support::SilentListener silent;
    ASSERT_TRUE(silent.ready());
    const std::string where = "127.0.0.1:" + std::to_string(silent.port());
    for (bool json : {false, true}) {
        std::vector<std::string> args{"--tcp", where, "--timeout", "300", "state"};
        if (json)
            args.insert(args.begin(), "--json");
        const auto started = std::chrono::steady_clock::now();
        const RunResult r = ctl(args);
        EXPECT_EQ(r.exitCode, 4) << describe(args, r);
        EXPECT_EQ(r.err, "tolvanectl: cannot connect to " + where + ": Connection timed out\n");
        EXPECT_EQ(r.out, json ? "{\"command\":\"state\",\"id\":1,\"ok\":false,\"error\":\"link\",\"message\":"
                                "\"cannot connect to " + where + ": Connection timed out\"}\n"
                              : "");
        // Well inside the 3 s the connection wait took whatever --timeout said.
        EXPECT_LT(std::chrono::steady_clock::now() - started, 2500ms);
    }
}

// The scan is given no rate and no ID, so it must find both by trying. Over a serial link the
// result names the rate as well, in the text and in the JSON.
TEST(CtlScan, FindsABoardSetToId137At38400OverThePty) {
    BoardRunner board({"--pty", "--id", "137", "--baud", "38400"});
    ASSERT_TRUE(board.ready()) << board.failure();
    const RunResult r = ctl({"--serial", board.ptySlave(), "scan"});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.out, "ID 137  38400 baud  TOLVANE-B V1.0\n");
    EXPECT_EQ(r.err, ""); // no progress when standard error is no terminal

    // The narrower range still holds ID 137 but spares the tries below 130.
    const RunResult json = ctl({"--serial", board.ptySlave(), "--json", "scan", "--ids", "130-140"});
    EXPECT_EQ(json.exitCode, 0) << json.err;
    EXPECT_EQ(json.out, "{\"command\":\"scan\",\"id\":137,\"ok\":true,\"baud\":38400,\"version\":\"TOLVANE-B V1.0\"}\n");

    // Nothing where there is no board: exit 3 and a hint.
    const RunResult none = ctl({"--serial", board.ptySlave(), "scan", "--ids", "1-20", "--bauds", "9600,38400"});
    EXPECT_EQ(none.exitCode, 3);
    EXPECT_EQ(none.out, "");
    EXPECT_EQ(none.err, "tolvanectl: no board answered (IDs 1-20 at 9600 38400 baud); a slow link may need a longer "
                        "--timeout\n");
}

// The scan's own margins are short (a board that answers late is the slow board's test):
// one retry keeps a loaded test machine from losing a board's answer, and a short ID range
// keeps the empty tries few.
TEST(CtlScan, AllFindsTheThreeBoardsOfABus) {
    // Three boards share one line and one version text, so only the ID tells the result lines
    // apart. The scan reports them in rising order of ID.
    BoardRunner board({"--tcp", "127.0.0.1:0", "--pty", "--boards", "1,5,17", "--version-text", "BUS"});
    ASSERT_TRUE(board.ready()) << board.failure();
    RunResult r = ctl({"--serial", board.ptySlave(), "--retries", "1", "scan", "--all", "--ids", "1-20", "--bauds",
                       "9600,19200"});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.out, "ID 1  9600 baud  BUS\nID 5  9600 baud  BUS\nID 17  9600 baud  BUS\n");
    // Without --all the scan stops at the first.
    r = ctl({"--serial", board.ptySlave(), "--retries", "1", "scan"});
    EXPECT_EQ(r.out, "ID 1  9600 baud  BUS\n");
    // Over TCP: IDs only.
    r = ctl({"--tcp", "127.0.0.1:" + std::to_string(board.tcpPort()), "--retries", "1", "--json", "scan", "--all",
             "--ids", "1-20"});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.out, "{\"command\":\"scan\",\"id\":1,\"ok\":true,\"version\":\"BUS\"}\n"
                     "{\"command\":\"scan\",\"id\":5,\"ok\":true,\"version\":\"BUS\"}\n"
                     "{\"command\":\"scan\",\"id\":17,\"ok\":true,\"version\":\"BUS\"}\n");
    // Each board keeps its own state.
    EXPECT_EQ(ctl({"--serial", board.ptySlave(), "--id", "5", "on", "2"}).exitCode, 0);
    EXPECT_EQ(ctl({"--serial", board.ptySlave(), "--id", "17", "state"}).out,
              "IN0 off IN1 off IN2 off IN3 off\nRLY0 off RLY1 off RLY2 off RLY3 off\n");
    EXPECT_EQ(ctl({"--serial", board.ptySlave(), "--id", "5", "state"}).out,
              "IN0 off IN1 off IN2 off IN3 off\nRLY0 off RLY1 off RLY2 on  RLY3 off\n");
}

// tolvanectl running in the background, its output read as it comes.
class RunningCtl : public posix_support::RunningProgram {
public:
    // Starts the program at once and does not wait. The test must then call waitForLines() or
    // waitFor() before it acts, or its action may come before the program has got anywhere.
    explicit RunningCtl(const std::vector<std::string>& args)
        : RunningProgram(posix_support::ctlProgram(), args) {}
    // Counts line ends, so a line that has only partly arrived does not count. The comparison is
    // "at least", because several lines can arrive in one read. The caller has to check the
    // result: false means the lines did not come.
    bool waitForLines(std::size_t count) {
        return waitFor([&](const std::string& out, const std::string&) {
            return static_cast<std::size_t>(std::count(out.begin(), out.end(), '\n')) >= count;
        });
    }
};

// The board sits at ID 254, the last valid address, so the scan still has many tries ahead when
// the signal arrives. The exit codes follow the shell's rule of 128 plus the signal number: 128 +
// 2 = 130 and 128 + 15 = 143.
TEST(CtlScan, SignalsEndTheScanCleanly) {
    BoardRunner board({"--pty", "--id", "254", "--baud", "4800"});
    ASSERT_TRUE(board.ready()) << board.failure();
    const struct {
        int signal;
        int exit;
        const char* message;
    } cases[] = {{SIGINT, 130, "tolvanectl: interrupted by SIGINT\n"}, {SIGTERM, 143, "tolvanectl: interrupted by SIGTERM\n"}};
    for (const auto& c : cases) {
        // The option -v is needed here: the test learns from the " sent " line on standard error
        // that a request is out.
        RunningCtl scan({"--serial", board.ptySlave(), "--timeout", "100", "-v", "scan"});
        // Interrupted while it waits for a reply.
        ASSERT_TRUE(scan.waitFor([](const std::string&, const std::string& err) {
            return err.find(" sent ") != std::string::npos;
        })) << scan.result().err;
        scan.signal(c.signal);
        const RunResult& r = scan.finish();
        EXPECT_EQ(r.exitCode, c.exit) << r.err;
        // Cuts out the last line. The search starts before the final line end, so it finds the one
        // that closes the line before: in "a\nb\n" it starts at index 2, finds index 1 and leaves
        // "b\n". With a single line rfind gives npos, and npos + 1 wraps to 0, which takes the
        // whole text.
        EXPECT_EQ(r.err.substr(r.err.rfind('\n', r.err.size() - 2) + 1), c.message) << r.err;
        EXPECT_EQ(r.out, "");
    }
}

// With standard error on a terminal a scan shows its progress on one line; a signal
// in the middle of an exchange clears that line before the program says why it ended.
TEST(CtlScan, AnInterruptedScanClearsItsProgressLine) {
    BoardRunner board({"--pty", "--id", "254", "--baud", "4800"});
    ASSERT_TRUE(board.ready()) << board.failure();
    posix_support::PseudoTerminal terminal;
    ASSERT_TRUE(terminal.ok());
    const int err = ::open(terminal.slavePath.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    ASSERT_GE(err, 0);
    const pid_t pid = posix_support::spawn(posix_support::ctlProgram(),
                                           {"--serial", board.ptySlave(), "--timeout", "300", "scan"}, -1, -1, err);
    ::close(err);
    ASSERT_GT(pid, 0);
    std::string shown;
    const auto until = std::chrono::steady_clock::now() + 10s;
    while (shown.find("scanning") == std::string::npos && std::chrono::steady_clock::now() < until) {
        const auto got = terminal.read(1, 200);
        shown.append(got.begin(), got.end());
    }
    ASSERT_NE(shown.find("scanning"), std::string::npos) << shown;
    ::kill(pid, SIGINT);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_EQ(WEXITSTATUS(status), 130);
    const auto rest = terminal.read(4096, 500);
    shown.append(rest.begin(), rest.end());
    // The terminal turns "\n" into "\r\n".
    const std::string end = "\r\033[Ktolvanectl: interrupted by SIGINT\r\n";
    ASSERT_GE(shown.size(), end.size()) << shown;
    EXPECT_EQ(shown.substr(shown.size() - end.size()), end) << common::printable(shown, 400);
}

// Returns the complete lines without their line ends. A rest with no line end is dropped, so
// "a\nb" gives just "a"; empty lines are kept.
std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> out;
    for (std::size_t at = 0, end; (end = text.find('\n', at)) != std::string::npos; at = end + 1)
        out.push_back(text.substr(at, end - at));
    return out;
}

// The default form of common::isoTime(): three fraction digits and a numeric offset, such as
// 2026-12-15T14:03:07.412+00:00. A plain "Z" for the zone does not match.
const std::regex kIsoTime(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}[+-]\d\d:\d\d)");

TEST(CtlWatch, PrintsEachChangeAndEndsWhenTheLinkIsLost) {
    BoardRunner board({"--tcp", "127.0.0.1:0"});
    ASSERT_TRUE(board.ready()) << board.failure();
    RunningCtl watch({"--tcp", "127.0.0.1:" + std::to_string(board.tcpPort()), "--json", "watch", "--interval", "50"});
    ASSERT_TRUE(watch.waitForLines(1)) << watch.result().err;
    board.command("inputs 0001");
    ASSERT_TRUE(watch.waitForLines(2)) << watch.result().out;
    board.command("relays 1000");
    ASSERT_TRUE(watch.waitForLines(3)) << watch.result().out;
    board.kill();
    const RunResult& r = watch.finish();
    EXPECT_EQ(r.exitCode, 4) << r.err;
    const auto got = lines(r.out);
    ASSERT_EQ(got.size(), 4u) << r.out;
    const std::string states[] = {
        "\"inputs\":[false,false,false,false],\"relays\":[false,false,false,false]}",
        "\"inputs\":[true,false,false,false],\"relays\":[false,false,false,false]}",
        "\"inputs\":[true,false,false,false],\"relays\":[false,false,false,true]}",
    };
    for (int i = 0; i < 3; ++i) {
        const std::string head = "{\"command\":\"watch\",\"id\":1,\"ok\":true,\"time\":\"";
        ASSERT_EQ(got[i].rfind(head, 0), 0u) << got[i];
        const std::string time = got[i].substr(head.size(), got[i].find('"', head.size()) - head.size());
        EXPECT_TRUE(std::regex_match(time, kIsoTime)) << time;
        EXPECT_EQ(got[i].substr(got[i].size() - states[i].size()), states[i]) << got[i];
    }
    // The link's failure carries its time, as every line of a watch does.
    const std::string failure = "{\"command\":\"watch\",\"id\":1,\"ok\":false,\"error\":\"link\",\"message\":\"tcp:127.0.0.1:" +
                                std::to_string(board.tcpPort()) + ": connection closed by the board\",\"time\":\"";
    ASSERT_EQ(got[3].rfind(failure, 0), 0u) << got[3];
    EXPECT_TRUE(std::regex_match(got[3].substr(failure.size(), got[3].size() - failure.size() - 2), kIsoTime)) << got[3];
    EXPECT_NE(r.err.find("connection closed by the board"), std::string::npos) << r.err;
}

// A signal is the normal way to end a watch, so the exit code is 0, unlike the 130 and 143 of an
// interrupted scan.
TEST(CtlWatch, SignalsEndTheWatchWithExitZeroAndCountBoundsIt) {
    BoardRunner board({"--tcp", "127.0.0.1:0"});
    ASSERT_TRUE(board.ready()) << board.failure();
    const std::vector<std::string> link{"--tcp", "127.0.0.1:" + std::to_string(board.tcpPort())};
    for (int number : {SIGINT, SIGTERM}) {
        // The first line comes at once and the next poll is a minute away, so the signal arrives
        // during the pause between polls and has to cut it short.
        RunningCtl watch(link + std::vector<std::string>{"watch", "--interval", "60000"});
        ASSERT_TRUE(watch.waitForLines(1)) << watch.result().err;
        watch.signal(number);
        const RunResult& r = watch.finish();
        EXPECT_EQ(r.exitCode, 0) << number << ": " << r.err;
        // A search and not a full match, because each line begins with a time stamp.
        EXPECT_TRUE(std::regex_search(r.out, std::regex("  IN0 off IN1 off IN2 off IN3 off  RLY0 off"))) << r.out;
    }
    // --count: ends by itself after that many state lines.
    board.command("inputs 1000");
    const RunResult r = ctl(link + std::vector<std::string>{"watch", "-c", "1"});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    ASSERT_EQ(lines(r.out).size(), 1u) << r.out;
    // Input digits start with IN3, so "1000" shows up as IN3 on. The pattern takes any word in
    // place of the time; the check after it looks at the form of that word.
    EXPECT_TRUE(std::regex_match(r.out, std::regex(R"(\S+  IN0 off IN1 off IN2 off IN3 on  RLY0 off RLY1 off RLY2 off RLY3 off\n)")))
        << r.out;
    EXPECT_TRUE(std::regex_match(r.out.substr(0, r.out.find(' ')), kIsoTime)) << r.out;

    // The first line counts; on a steady board the second waits for a change.
    RunningCtl two(link + std::vector<std::string>{"watch", "--interval", "50", "-c", "2"});
    ASSERT_TRUE(two.waitForLines(1)) << two.result().err;
    // The change is made after the first line has arrived, so that line holds the old state and
    // the second one the new. Made earlier, the first line could already show IN0 on, and the
    // watch would wait for another change that never comes.
    board.command("inputs 0001");
    const RunResult& counted = two.finish();
    EXPECT_EQ(counted.exitCode, 0) << counted.err;
    ASSERT_EQ(lines(counted.out).size(), 2u) << counted.out;
    EXPECT_NE(lines(counted.out)[1].find("IN0 on "), std::string::npos) << counted.out;
}

// The reader going away ends the program at once; a failed write is an error.
TEST(CtlOutput, ClosedPipeEndsAtOnceAndAFullDiskIsAnError) {
    BoardRunner board({"--tcp", "127.0.0.1:0"});
    ASSERT_TRUE(board.ready()) << board.failure();
    // One string and not a list, because these command lines go through bash, which splits them
    // into words.
    const std::string link = "--tcp 127.0.0.1:" + std::to_string(board.tcpPort());
    const std::string ctlPath = posix_support::ctlProgram();
    // head leaves after the first line; the watch (polling for an hour) must not go on.
    // SIGPIPE ignored by the caller changes nothing.
    for (const std::string trap : {"", "trap '' PIPE; "}) {
        // PIPESTATUS[0] is the exit status of tolvanectl, the first program of the pipe. The
        // status of bash itself comes from echo, which is why exitCode is 0. The expected 141 is
        // 128 + 13, death by SIGPIPE. As the next poll is an hour away, the program must notice
        // the closed pipe while it is idle.
        const RunResult r = posix_support::run(
            "/bin/bash", {"-c", trap + ctlPath + " " + link + " watch --interval 3600000 | head -n 1; "
                                                               "echo \"status ${PIPESTATUS[0]}\""},
            20000ms);
        EXPECT_EQ(r.exitCode, 0) << r.err;
        // In this regex syntax '.' does not match a line end, so the pattern allows exactly one
        // state line before the status.
        EXPECT_TRUE(std::regex_match(r.out, std::regex(R"(\S+  IN0 off .*\nstatus 141\n)"))) << trap << r.out << r.err;
    }
    const struct {
        std::string args;
        int exit;
        std::string err;
    } cases[] = {
        {"state", 4, "tolvanectl: cannot write to standard output: No space left on device\n"},
        {"--json state", 4, "tolvanectl: cannot write to standard output: No space left on device\n"},
        {"--help", 4, "tolvanectl: cannot write to standard output: No space left on device\n"},
        {"--quiet state", 0, ""}, // nothing to write
    };
    for (const auto& c : cases) {
        // Each write to /dev/full fails with "No space left on device". This shows that the
        // program checks whether its output got out, for --help too, and does not exit 0 when the
        // result is lost.
        const RunResult r = posix_support::run("/bin/bash", {"-c", ctlPath + " " + link + " " + c.args + " >/dev/full"});
        EXPECT_EQ(r.exitCode, c.exit) << c.args << ": " << r.err;
        EXPECT_EQ(r.err, c.err) << c.args;
    }
}

TEST(CtlOutput, VerboseShowsEachFrameWithTimeAndDirection) {
    BoardRunner board({"--tcp", "127.0.0.1:0", "--pty"});
    ASSERT_TRUE(board.ready()) << board.failure();
    for (Link link : {Link::Tcp, Link::Pty}) {
        // Only standard error carries the frames; standard output must stay as it is without -v,
        // so that a script can read it.
        const RunResult r = ctl(linkArgs(board, link) + std::vector<std::string>{"-v", "state"});
        EXPECT_EQ(r.exitCode, 0) << r.err;
        EXPECT_EQ(r.out, "IN0 off IN1 off IN2 off IN3 off\nRLY0 off RLY1 off RLY2 off RLY3 off\n");
        const auto got = lines(r.err);
        ASSERT_GE(got.size(), 2u) << r.err;
        // The first line has to be the request. The spaces after "sent" bring it to the width of
        // "received ", so the bytes of both directions line up.
        const std::regex sent(R"(tolvanectl: (\S+) sent     68 01 A7 01 00 A7 16)");
        std::smatch m;
        // The matches in m point into got[0] and later got[i], which live until the end of the
        // loop body. A temporary string in their place would leave m dangling.
        ASSERT_TRUE(std::regex_match(got[0], m, sent)) << got[0];
        EXPECT_TRUE(std::regex_match(m[1].str(), kIsoTime)) << got[0];
        std::string received; // the reply may come in pieces
        for (std::size_t i = 1; i < got.size(); ++i) {
            const std::regex piece(R"(tolvanectl: \S+ received ([0-9A-F ]+))");
            // Each line after the first must be a received piece, so a second request, such as a
            // retry, fails the test here.
            ASSERT_TRUE(std::regex_match(got[i], m, piece)) << got[i];
            // Puts one space between pieces, so the result does not depend on how the reply was
            // cut: "68 01" and "00 02 FF FF 03 16" join to the same text as a reply in one piece.
            if (!received.empty())
                received += ' ';
            received += m[1].str();
        }
        EXPECT_EQ(received, "68 01 00 02 FF FF 03 16") << r.err;
    }
}

// Every JSON result, success or failure, against the shapes the man page gives.
TEST(CtlJson, EveryResultHasItsDocumentedShape) {
    using nlohmann::json;
    // The kinds of value a member may have. Bools4 is an array of exactly four booleans, one per
    // input or relay; the two OrNull kinds also take null.
    enum Type { Bool, Number, String, Bools4, NumberOrNull, StringOrNull };
    auto is = [](const json& v, Type t) {
        switch (t) {
        case Bool: return v.is_boolean();
        case Number: return v.is_number_integer();
        case String: return v.is_string();
        case NumberOrNull: return v.is_number_integer() || v.is_null();
        case StringOrNull: return v.is_string() || v.is_null();
        case Bools4: return v.is_array() && v.size() == 4 && std::all_of(v.begin(), v.end(), [](const json& b) { return b.is_boolean(); });
        }
        return false;
    };
    using Shape = std::vector<std::pair<std::string, Type>>;
    const Shape state{{"inputs", Bools4}, {"relays", Bools4}};
    // Keyed by the command's name, with the members a successful result has besides command, id
    // and ok. on, off and state share one shape, and reset adds nothing.
    const std::map<std::string, Shape> okShapes = {
        {"on", state}, {"off", state}, {"state", state}, {"reset", {}},
        {"version", {{"version", String}}}, {"set-id", {{"new_id", Number}}}, {"set-baud", {{"baud", Number}}},
        {"scan", {{"baud", Number}, {"version", StringOrNull}}},
        {"watch", {{"time", String}, {"inputs", Bools4}, {"relays", Bools4}}},
    };
    // Keyed by the value of "error". Only an answer from the board itself has a status number.
    const std::map<std::string, Shape> errorShapes = {
        {"board", {{"status", Number}, {"message", String}}},
        {"no-reply", {{"message", String}}},
        {"link", {{"message", String}}},
    };
    // The ASSERT macros leave this lambda only, so the caller goes on with the next line. Text
    // that is no JSON makes parse() throw, which ends the whole test as a failure.
    auto check = [&](const std::string& line) {
        const json j = json::parse(line);
        ASSERT_TRUE(j.is_object()) << line;
        // contains() has to come first: operator[] on a const object must not be asked for a key
        // that is not there.
        ASSERT_TRUE(j.contains("command") && j["command"].is_string()) << line;
        ASSERT_TRUE(j.contains("id") && is(j["id"], NumberOrNull)) << line;
        ASSERT_TRUE(j.contains("ok") && j["ok"].is_boolean()) << line;
        Shape shape{{"command", String}, {"id", NumberOrNull}, {"ok", Bool}};
        // at() throws for a command or error kind that the tables do not list, so a new one fails
        // the test until its shape is added.
        const Shape& extra = j["ok"] ? okShapes.at(j["command"]) : errorShapes.at(j.value("error", ""));
        if (!j["ok"])
            shape.push_back({"error", String});
        // The failures of a watch that come here are from the runs to ID 77, which nobody answers,
        // and they carry a time. The line that ends a watch when its link is lost has none, as
        // CtlWatch expects.
        if (!j["ok"] && j["command"] == "watch")
            shape.push_back({"time", String});
        shape.insert(shape.end(), extra.begin(), extra.end());
        for (const auto& [key, type] : shape) {
            if (key == "baud" && j["command"] == "scan" && !j.contains(key))
                continue; // scan over TCP tries IDs only
            EXPECT_TRUE(j.contains(key) && is(j[key], type)) << key << " in " << line;
        }
        // Equal sizes mean that no member is there beyond the documented ones. A version result
        // has 3 + 1 = 4. A scan has 3 + 2 = 5 over a serial link and one fewer over TCP, where
        // baud is left out.
        EXPECT_EQ(j.size(), shape.size() - (j["command"] == "scan" && !j.contains("baud") ? 1 : 0)) << line;
        if (j.contains("time")) {
            EXPECT_TRUE(std::regex_match(j["time"].get<std::string>(), kIsoTime)) << line;
        }
    };

    BoardRunner board({"--tcp", "127.0.0.1:0", "--pty"});
    ASSERT_TRUE(board.ready()) << board.failure();
    // The order matters, as one board serves all runs over both links. set-id 9 is undone through
    // address 9, so the runs after it find the board at the default ID 1 again, and set-baud keeps
    // the rate at 9600. No board has ID 77, so those runs give the no-reply shape after 50 ms.
    std::vector<std::vector<std::string>> runs = {
        {"on", "1"}, {"off", "all"}, {"state"}, {"reset"}, {"version"}, {"set-id", "9"}, {"-i", "9", "set-id", "1"},
        {"set-baud", "9600"}, {"scan", "--ids", "1-2"}, {"watch", "-c", "1"}, {"-i", "77", "-T", "50", "state"},
        {"-i", "77", "-T", "50", "watch", "--interval", "10", "-c", "1"},
    };
    std::size_t checked = 0;
    for (Link link : {Link::Tcp, Link::Pty}) {
        for (const auto& run : runs) {
            // True for the run with "watch" as its fifth word, the one to ID 77. The other watch
            // has only three words. -c 1 counts state lines and none will come, so the test does
            // not rely on it to end the program.
            const bool endless = run.size() > 4 && run[4] == "watch";
            const auto args = linkArgs(board, link) + std::vector<std::string>{"--json"} + run;
            if (endless) {
                // A board that never answers: the watch says so once, then is stopped.
                RunningCtl watch(args);
                ASSERT_TRUE(watch.waitForLines(1)) << watch.result().err;
                watch.signal(SIGTERM);
                const RunResult& r = watch.finish();
                for (const auto& line : lines(r.out))
                    check(line), ++checked;
                continue;
            }
            const RunResult r = ctl(args);
            // Without this an empty output would pass, since the loop below would have nothing to
            // check.
            ASSERT_FALSE(r.out.empty()) << describe(args, r);
            for (const auto& line : lines(r.out))
                check(line), ++checked;
        }
    }
    // The runs above give the no-reply shape. This fault gives the "board" one, and the killed
    // board further down the "link" one, so each entry of errorShapes is met.
    ASSERT_EQ(board.command("fault once status:83"), "ok");
    for (const auto& line : lines(ctl(linkArgs(board, Link::Tcp) + std::vector<std::string>{"--json", "reset"}).out))
        check(line), ++checked;
    board.kill();
    for (const auto& line : lines(ctl(linkArgs(board, Link::Tcp) + std::vector<std::string>{"--json", "state"}).out))
        check(line), ++checked;
    EXPECT_GT(checked, 0u);
}

// A scan names the boards it found; its failures name none, whatever --id says.
TEST(CtlScan, AFailedScanHasNoId) {
    // Nobody listens on this port, so the connection is refused before any ID is tried.
    const std::uint16_t unused = posix_support::freeTcpPort();
    ASSERT_NE(unused, 0);
    RunResult r = ctl({"--tcp", "127.0.0.1:" + std::to_string(unused), "--id", "7", "--json", "scan"});
    EXPECT_EQ(r.exitCode, 4) << r.err;
    EXPECT_EQ(r.out.rfind("{\"command\":\"scan\",\"id\":null,\"ok\":false,\"error\":\"link\",", 0), 0u) << r.out;

    // The connection closed in the middle of the scan, at ID 1.
    BoardRunner board({"--tcp", "127.0.0.1:0", "--fault-once", "close"});
    ASSERT_TRUE(board.ready()) << board.failure();
    r = ctl({"--tcp", "127.0.0.1:" + std::to_string(board.tcpPort()), "--id", "7", "--json", "scan"});
    EXPECT_EQ(r.exitCode, 4) << r.err;
    EXPECT_EQ(r.out.rfind("{\"command\":\"scan\",\"id\":null,\"ok\":false,\"error\":\"link\",", 0), 0u) << r.out;
}

// Two boards at one ID both answer the scan's request; the board is found all the
// same (the second reply must not pass for the answer and leave it unfound).
TEST(CtlScan, TwoBoardsAtOneIdAreFound) {
    BoardRunner board({"--tcp", "127.0.0.1:0", "--boards", "5,5", "--boards-same-id"});
    ASSERT_TRUE(board.ready()) << board.failure();
    const std::vector<std::string> args{"--tcp", "127.0.0.1:" + std::to_string(board.tcpPort()), "scan", "--ids",
                                        "3-7"};
    const RunResult r = ctl(args);
    EXPECT_EQ(r.exitCode, 0) << describe(args, r);
    EXPECT_EQ(r.out, "ID 5  TOLVANE-B V1.0\n") << describe(args, r);
}

// The slow board answers 25 ms late: inside the first try's 30 ms margin with room for a
// busy machine (the pseudo-terminal adds none of the 16 ms a 9600 baud line would).
// Each ID gets one try of 46 ms, so a machine that stalls the board or the tool for longer
// at the wrong moment loses a board now and then (seen under the sanitizers with other
// tests and a build beside). The scan is run up to three times: it must find both boards
// in one run, and no run may find anything else. A scan that waited only the wire time
// (16 ms) misses the slow board in every run, and is still caught.
TEST(CtlScan, AllFindsAFastAndASlowBoardOnOneLine) {
    // Gives the late answer to board 100 only. Board 3 answers at once and shows that the scan
    // itself works.
    BoardRunner board({"--pty", "--boards", "3,100", "--board-fault", "100=delay:25"});
    ASSERT_TRUE(board.ready()) << board.failure();
    const std::string fast = "ID 3  9600 baud  TOLVANE-B V1.0\n";
    const std::string slow = "ID 100  9600 baud  TOLVANE-B V1.0\n";
    bool bothFound = false;
    for (int run = 1; run <= 3 && !bothFound; ++run) {
        const RunResult r = ctl({"--serial", board.ptySlave(), "scan", "--all", "--bauds", "9600", "--ids", "1-110"});
        // Either board may be missing from a run, but nothing else may be printed. An unknown line
        // or a wrong order stops the test at once and is not put down to a busy machine.
        ASSERT_TRUE(r.out == fast + slow || r.out == fast || r.out == slow || r.out.empty())
            << "run " << run << ": " << r.out << r.err;
        bothFound = r.out == fast + slow;
        // The exit code is judged only when both boards were found, since a run that found none
        // rightly ends with 3.
        if (bothFound) {
            EXPECT_EQ(r.exitCode, 0) << r.err;
        }
    }
    EXPECT_TRUE(bothFound) << "no run of three found both boards";
}

// Boards that answer 60, 100 and 200 ms late: each try waits far less, so the reply
// comes while later IDs are asked and the scan must tell it by its address and ask
// that ID again. Alone on a line (also as the last ID of the range, found only by the
// listening after it), after fast boards, before a fast board, with the reply in two
// pieces that straddle two tries, after garbage, and never from a damaged reply; with
// the boards answering in the order asked and each on its own time (--boards-overlap).
// A board found late is printed when found, so the lines are compared sorted.
TEST(CtlScan, BoardsAnsweringLateAreFoundAloneAndBesideFastOnes) {
    struct Case {
        std::string boards;
        std::vector<std::string> faults; // --board-fault values
        std::vector<int> expected;
    };
    std::vector<Case> cases;
    for (const char* delay : {"60", "100", "200"}) {
        const std::string late = std::string("delay:") + delay;
        cases.push_back({"7", {"7=" + late}, {7}});
        cases.push_back({"1,2,3", {"3=" + late}, {1, 2, 3}});
        cases.push_back({"3,4", {"3=" + late}, {3, 4}});
    }
    cases.push_back({"12", {"12=delay:200"}, {12}});
    cases.push_back({"2,5", {"2=delay:150,split:40", "5=delay:100,split:30:2"}, {2, 5}});
    // Garbage before a late reply does not hide it; a late reply with a wrong check byte
    // is no board.
    cases.push_back({"3,4", {"3=delay:100,garbage:30"}, {3, 4}});
    cases.push_back({"3,4", {"3=delay:100,bad-check"}, {4}});
    for (bool overlap : {false, true}) {
        for (const Case& c : cases) {
            std::vector<std::string> boardArgs{"--tcp", "127.0.0.1:0", "--pty", "--boards", c.boards};
            for (const std::string& fault : c.faults)
                boardArgs.insert(boardArgs.end(), {"--board-fault", fault});
            if (overlap)
                boardArgs.push_back("--boards-overlap");
            BoardRunner board(boardArgs);
            ASSERT_TRUE(board.ready()) << board.failure();
            std::string want;
            for (int id : c.expected)
                want += "ID " + std::to_string(id) + "  9600 baud  TOLVANE-B V1.0\n";
            const std::string what = c.boards + " " + c.faults.front() + (overlap ? " overlapping" : "");
            const std::vector<std::string> args{"--serial", board.ptySlave(), "--retries", "1", "scan", "--all",
                                                "--ids", "1-12", "--bauds", "9600"};
            RunResult r = ctl(args);
            EXPECT_EQ(r.exitCode, 0) << what << "\n" << describe(args, r);
            EXPECT_EQ(sortedLines(r.out), want) << what << "\n" << describe(args, r);
            if (c.expected.size() == 1 && !overlap) { // over TCP too
                const auto tcpArgs = linkArgs(board, Link::Tcp) +
                                     std::vector<std::string>{"--retries", "1", "scan", "--all", "--ids", "1-12"};
                r = ctl(tcpArgs);
                EXPECT_EQ(r.out, "ID " + std::to_string(c.expected.front()) + "  TOLVANE-B V1.0\n")
                    << what << "\n" << describe(tcpArgs, r);
            }
        }

    }
}

// A version on a line of its own shows a double quote as it is; a backslash stays
// escaped, so that no escape in the output is the board's own text.
TEST(CtlVersion, AQuoteIsShownAsItIs) {
    BoardRunner board({"--tcp", "127.0.0.1:0", "--version-text", "V\"2\\x22"});
    ASSERT_TRUE(board.ready()) << board.failure();
    const auto args = linkArgs(board, Link::Tcp) + std::vector<std::string>{"version"};
    const RunResult r = ctl(args);
    EXPECT_EQ(r.exitCode, 0) << describe(args, r);
    EXPECT_EQ(r.out, "V\"2\\x5Cx22\n") << describe(args, r);
}

// A converter with one board that confirms the first `count` requests of the
// connection (a state read with all relays and inputs off) and is silent after them.
posix_support::ScriptedPeer::Answer confirmsFirst(int count) {
    return [left = count](const std::vector<std::uint8_t>& request) mutable {
        if (left == 0)
            return std::vector<std::uint8_t>{};
        --left;
        if (request[2] == relay::cmd::ReadState)
            return relay::buildReply(request[1], relay::status::Ok, std::vector<std::uint8_t>{0xFF, 0xFF});
        return relay::buildReply(request[1], relay::status::Ok, std::vector<std::uint8_t>{0x00});
    };
}

// A switch the board confirmed is done: exit 0 in both forms, also when the state read
// after it gets no answer (on, toggle and set read it back in the JSON form, pulse in
// both); the message says so.
TEST(CtlSwitch, AConfirmedSwitchExitsZeroWhateverTheReadBackGets) {
    const struct {
        std::vector<std::string> command;
        int answered; // the requests before the read-back
        const char* plainOut; // "" when the plain form reads back too
    } cases[] = {
        {{"on", "1"}, 1, "RLY1 on\n"},
        {{"toggle", "1"}, 2, "RLY0 off RLY1 on  RLY2 off RLY3 off\n"},
        {{"set", "1"}, 2, "RLY0 off RLY1 on  RLY2 off RLY3 off\n"},
        {{"pulse", "1", "20"}, 2, ""},
    };
    for (const auto& c : cases) {
        for (bool json : {false, true}) {
            posix_support::ScriptedPeer peer(confirmsFirst(c.answered));
            ASSERT_NE(peer.port(), 0);
            std::vector<std::string> args{"--tcp", "127.0.0.1:" + std::to_string(peer.port()), "--timeout", "300"};
            if (json)
                args.insert(args.begin(), "--json");
            args.insert(args.end(), c.command.begin(), c.command.end());
            const RunResult r = ctl(args);
            EXPECT_EQ(r.exitCode, 0) << describe(args, r);
            const std::string message = "board 1 confirmed the switch; reading its state after it: no reply from "
                                        "board 1 within 300 ms";
            if (!json && *c.plainOut) {
                EXPECT_EQ(r.out, c.plainOut) << describe(args, r);
                EXPECT_EQ(r.err, "") << describe(args, r);
                continue;
            }
            if (json)
                EXPECT_EQ(r.out.rfind("{\"command\":\"" + c.command.front() +
                                          "\",\"id\":1,\"ok\":true,\"inputs\":null,\"relays\":null,"
                                          "\"message\":\"" + message, 0),
                          0u) << describe(args, r);
            else
                EXPECT_EQ(r.out, "") << describe(args, r);
            EXPECT_EQ(r.err.rfind("tolvanectl: " + message, 0), 0u) << describe(args, r);
        }
    }
}

// The answer to set-id may come from the old address or the new one, and the program must take
// both. The second command goes to the ID the first one set, so it works only if the board has
// really moved.
TEST(CtlSetId, TakenFromEitherAddressAndConfirmedFromTheNewOne) {
    for (const char* replyFrom : {"new", "old"}) {
        BoardRunner board({"--tcp", "127.0.0.1:0", "--pty", "--set-id-reply", replyFrom});
        ASSERT_TRUE(board.ready()) << board.failure();
        int id = 1;
        for (Link link : {Link::Tcp, Link::Pty}) {
            // Traced: 1 becomes 7 over TCP, then 7 becomes 13 over the pseudo-terminal. That is
            // the id=13 the board must report at the end.
            const int next = id + 6;
            const auto args = linkArgs(board, link) +
                              std::vector<std::string>{"--id", std::to_string(id), "set-id", std::to_string(next)};
            const RunResult r = ctl(args);
            EXPECT_EQ(r.exitCode, 0) << replyFrom << "\n" << describe(args, r);
            EXPECT_EQ(r.out, std::to_string(next) + "\n") << replyFrom;
            EXPECT_EQ(r.err, "") << replyFrom;
            id = next;
        }
        EXPECT_EQ(board.command("state").rfind("state id=13 ", 0), 0u) << replyFrom;
    }
}

// Two boards of one bus: giving one the other's ID is refused (exit 1, neither board
// changed) unless --force, which leaves two boards at one ID as asked.
TEST(CtlSetId, ANewIdThatAnswersAlreadyIsRefusedWithoutForce) {
    BoardRunner board({"--tcp", "127.0.0.1:0", "--boards", "3,100"});
    ASSERT_TRUE(board.ready()) << board.failure();
    const auto link = linkArgs(board, Link::Tcp);
    for (bool json : {false, true}) {
        auto args = link + std::vector<std::string>{"--id", "3", "set-id", "100"};
        if (json)
            args.insert(args.begin(), "--json");
        const RunResult r = ctl(args);
        EXPECT_EQ(r.exitCode, 1) << describe(args, r);
        const std::string message = "ID 100 is taken: a board answers at it; give it another ID first, or --force to set it anyway";
        EXPECT_EQ(r.err, "tolvanectl: " + message + "\n") << describe(args, r);
        EXPECT_EQ(r.out, json ? "{\"command\":\"set-id\",\"id\":3,\"ok\":false,\"error\":\"id-taken\",\"message\":\"" +
                                    message + "\",\"new_id\":100}\n"
                              : "")
            << describe(args, r);
    }
    // Board 3 is still there at its own ID.
    EXPECT_EQ(ctl(link + std::vector<std::string>{"--id", "3", "state"}).exitCode, 0);
    const auto forced = link + std::vector<std::string>{"--id", "3", "set-id", "100", "--force"};
    const RunResult r = ctl(forced);
    EXPECT_EQ(r.exitCode, 0) << describe(forced, r);
    EXPECT_EQ(ctl(link + std::vector<std::string>{"--id", "3", "state"}).exitCode, 3) << "board 3 took ID 100";
}

// On a shared line another board's late reply may come while the new ID is asked:
// that is no board at the new ID, and the ID is set.
TEST(CtlSetId, AnotherBoardsReplyDoesNotMakeTheNewIdTaken) {
    int id = 3;
    posix_support::ScriptedPeer peer([&id](const std::vector<std::uint8_t>& request) {
        const std::uint8_t asked = request[1];
        const std::uint8_t command = request[2];
        if (command == relay::cmd::SetId) {
            id = request[4];
            return relay::buildReply(static_cast<std::uint8_t>(id), relay::status::Ok, std::vector<std::uint8_t>{0x00});
        }
        if (asked == id)
            return relay::buildReply(asked, relay::status::Ok, std::vector<std::uint8_t>{0xFF, 0xFF});
        // Asked at an ID nobody has: board 9's late reply to an earlier request comes.
        return relay::buildReply(9, relay::status::Ok, std::vector<std::uint8_t>{0xFF, 0xFF});
    });
    ASSERT_NE(peer.port(), 0);
    const std::vector<std::string> args{"--tcp", "127.0.0.1:" + std::to_string(peer.port()), "--timeout", "300",
                                        "--id", "3", "set-id", "100"};
    const RunResult r = ctl(args);
    EXPECT_EQ(r.exitCode, 0) << describe(args, r);
    EXPECT_EQ(r.out, "100\n") << describe(args, r);
    EXPECT_EQ(id, 100);
}

TEST(CtlDeadline, AStreamingPeerIsBoundedByTheTimeout) {
    testing_support::StreamingPeer peer;
    ASSERT_NE(peer.port(), 0);
    const auto started = std::chrono::steady_clock::now();
    const RunResult r = ctl({"--tcp", "127.0.0.1:" + std::to_string(peer.port()), "--timeout", "500", "state"});
    const auto took = std::chrono::steady_clock::now() - started;
    EXPECT_EQ(r.exitCode, 3) << r.err;
    // What came is said, and the hint about other clients of a converter is not.
    EXPECT_EQ(r.err.rfind("tolvanectl: no valid reply from board 1 within 500 ms: ", 0), 0u) << r.err;
    EXPECT_EQ(r.err.find("one client at a time"), std::string::npos) << r.err;
    // Not a speed target: without a deadline on every wait this ran for many seconds.
    EXPECT_LT(took, 5s);
}

TEST(CtlSignals, EndAnyWaitWithTheirExitCodes) {
    // --fault, unlike --fault-once, stays in force, so none of the eight runs gets an answer.
    BoardRunner board({"--tcp", "127.0.0.1:0", "--pty", "--fault", "no-reply"});
    ASSERT_TRUE(board.ready()) << board.failure();
    const struct {
        const char* command;
        int signal;
        int exit;
    } cases[] = {{"state", SIGINT, 130}, {"state", SIGTERM, 143},
                 // For a watch a signal is its normal end, also in the middle of a wait.
                 {"watch", SIGINT, 0}, {"watch", SIGTERM, 0}};
    for (Link link : {Link::Tcp, Link::Pty}) {
        for (const auto& c : cases) {
            // A 30 s wait for a reply that never comes, cut short by the signal.
            RunningCtl running(linkArgs(board, link) + std::vector<std::string>{"-v", "--timeout", "30000", c.command});
            // Once the request is out, only the wait for the reply is left. A signal sent sooner
            // could hit the program before it handles signals and would test something else.
            ASSERT_TRUE(running.waitFor([](const std::string&, const std::string& err) {
                return err.find(" sent ") != std::string::npos;
            })) << running.result().err;
            const auto signalled = std::chrono::steady_clock::now();
            running.signal(c.signal);
            const RunResult& r = running.finish();
            EXPECT_EQ(r.exitCode, c.exit) << c.command << " " << c.signal << ": " << r.err;
            // Far below the 30 s timeout, so the signal itself must have ended the wait. The
            // margin allows for a loaded machine.
            EXPECT_LT(std::chrono::steady_clock::now() - signalled, 5s) << c.command;
            EXPECT_EQ(r.out, "") << c.command;
        }
    }
}

// Started with SIGINT ignored (nohup, a background job of a script), the program
// leaves it ignored: it goes on with its retries, and SIGTERM still ends it.
TEST(CtlSignals, ASignalIgnoredAtTheStartStaysIgnored) {
    BoardRunner board({"--tcp", "127.0.0.1:0", "--fault", "no-reply"});
    ASSERT_TRUE(board.ready()) << board.failure();
    // The shell takes the program's path as $0 and the options as "$@", so nothing needs quoting.
    // An ignored signal stays ignored across exec, and exec puts the program in the shell's place,
    // so the signals below reach tolvanectl directly.
    posix_support::RunningProgram running(
        "/bin/sh", {"-c", "trap '' INT; exec \"$0\" \"$@\"", posix_support::ctlProgram(), "--tcp",
                    "127.0.0.1:" + std::to_string(board.tcpPort()), "-v", "--timeout", "300", "--retries", "10",
                    "state"});
    // Makes a condition for waitFor() that holds once at least count requests show up in the
    // verbose output. The position moves on by one after each hit, or find() would return the same
    // place for ever.
    auto sent = [](std::size_t count) {
        return [count](const std::string&, const std::string& err) {
            std::size_t n = 0;
            for (std::size_t at = 0; (at = err.find(" sent ", at)) != std::string::npos; ++at)
                ++n;
            return n >= count;
        };
    };
    ASSERT_TRUE(running.waitFor(sent(1))) << running.result().err;
    // With ten retries of 300 ms the program has about 3.3 s of work, enough to still be running
    // when SIGTERM follows. Left alone it would end by itself without a reply, not with 143.
    running.signal(SIGINT);
    // Caught, the signal would have ended the program before its next try.
    ASSERT_TRUE(running.waitFor(sent(2))) << running.result().err;
    running.signal(SIGTERM);
    const RunResult& r = running.finish();
    EXPECT_EQ(r.exitCode, 143) << r.err;
}

// Whether some socket of this machine is sending a SYN to 127.0.0.1:`port` (a connect
// under way), as the kernel lists it in /proc/net/tcp.
static bool connectUnderWayTo(int port) {
    // If the table cannot be opened, getline fails at once and the answer is false.
    std::ifstream table("/proc/net/tcp");
    char wanted[32];
    std::snprintf(wanted, sizeof wanted, "0100007F:%04X", port);
    for (std::string line; std::getline(table, line);) {
        std::istringstream fields(line);
        std::string slot, local, remote, state;
        // The first four columns are the slot, the local address, the remote address and the
        // state. The heading line is split in the same way but matches no address.
        fields >> slot >> local >> remote >> state;
        if (remote == wanted && state == "02") // SYN_SENT
            return true;
    }
    return false;
}

TEST(CtlSignals, EndTheWaitForATcpConnection) {
    testing_support::SilentListener silent;
    ASSERT_TRUE(silent.ready());
    const std::string where = "127.0.0.1:" + std::to_string(silent.port());
    for (const auto& [signal, exitCode] : {std::pair{SIGINT, 130}, std::pair{SIGTERM, 143}}) {
        RunningCtl running({"--tcp", where, "--timeout", "30000", "state"});
        const auto deadline = std::chrono::steady_clock::now() + posix_support::kWait;
        // Waits until the connection attempt can be seen. A signal sent right after the start
        // could arrive before the connect and would not test that wait. The silent listener never
        // completes the handshake, so the state stays until the signal comes.
        while (!connectUnderWayTo(silent.port()) && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(5ms); // polling the kernel's table, not waiting out a time
        // Asks once more, since the loop also ends when its deadline passes.
        ASSERT_TRUE(connectUnderWayTo(silent.port()));
        const auto signalled = std::chrono::steady_clock::now();
        running.signal(signal);
        const RunResult& r = running.finish();
        EXPECT_EQ(r.exitCode, exitCode) << r.err;
        // Far inside the 30 s the connection wait would have taken.
        EXPECT_LT(std::chrono::steady_clock::now() - signalled, 5s);
        EXPECT_EQ(r.out, "");
    }
}

TEST(CtlCommandLine, BadInputGetsAOneLineMessageAndExitTwo) {
    const struct {
        std::vector<std::string> args;
        std::string message;
    } cases[] = {
        {{}, "no command (on, off, toggle, set, pulse, state, version, set-id, set-baud, reset, scan, watch)"},
        {{"--tcp", "127.0.0.1", "frobnicate"}, "unknown command 'frobnicate'"},
        {{"--tcp", "127.0.0.1", "--id", "0", "state"}, "ID must be a number from 1 to 254, not '0'"},
        {{"--tcp", "127.0.0.1", "--id", "255", "state"}, "ID must be a number from 1 to 254, not '255'"},
        {{"--tcp", "127.0.0.1", "--id", "x", "state"}, "ID must be a number from 1 to 254, not 'x'"},
        {{"--tcp", "127.0.0.1", "set-id", "300"}, "the new ID must be a number from 1 to 254, not '300'"},
        {{"--tcp", "127.0.0.1", "set-id"}, "set-id needs the new ID"},
        {{"--tcp", "127.0.0.1", "set-baud", "14400"}, "unknown baud rate '14400' (one of 4800 9600 19200 38400 57600 115200)"},
        {{"--serial", "/dev/null", "--baud", "300", "state"}, "unknown baud rate '300' (one of 4800 9600 19200 38400 57600 115200)"},
        {{"--serial", "/dev/null", "scan", "--bauds", "9600,1"}, "unknown baud rate '1' (one of 4800 9600 19200 38400 57600 115200)"},
        {{"--tcp", "127.0.0.1", "on", "4"}, "relay number 4 outside 0-3"},
        {{"--tcp", "127.0.0.1", "off", "0-7"}, "relay number 7 outside 0-3"},
        {{"--tcp", "127.0.0.1", "on", "1,,2"}, "bad relay list '1,,2': expected numbers 0-3 as 0,2 or 0-3 or all"},
        {{"--tcp", "127.0.0.1", "on", "3-1"}, "bad relay range '3-1': the first number must not be larger"},
        {{"--tcp", "127.0.0.1", "on"}, "on needs the relays (0,2 or 0-3 or all)"},
        {{"--tcp", "127.0.0.1", "state", "extra"}, "unexpected argument 'extra' after state"},
        {{"--tcp", "127.0.0.1:99999", "state"}, "bad port in '127.0.0.1:99999': expected a number from 1 to 65535"},
        {{"--tcp", "127.0.0.1:http", "state"}, "bad port in '127.0.0.1:http': expected a number from 1 to 65535"},
        {{"--tcp", ":20108", "state"}, "bad host ':20108': no host name or address"},
        {{"--tcp", "a b", "state"}, "bad host 'a b': not a host name or address"},
        {{"--tcp", "[::1", "state"}, "bad host '[::1': missing ']'"},
        {{"--tcp", "127.0.0.1", "--baud", "9600", "state"}, "--baud applies to --serial only"},
        {{"--tcp", "127.0.0.1", "scan", "--bauds", "all"}, "--bauds applies to --serial only (over TCP scan tries IDs only)"},
        {{"--tcp", "127.0.0.1", "--serial", "COM1", "state"}, "give one link: --tcp or --serial, not both"},
        {{"state"}, "no link: give --tcp HOST[:PORT] or --serial DEVICE|COMn"},
        {{"--serial", "COM0", "state"}, "bad serial device 'COM0': give a path such as /dev/ttyUSB0, or COMn"},
        {{"--tcp", "127.0.0.1", "--timeout", "0", "state"}, "--timeout (ms) must be a number from 1 to 60000, not '0'"},
        {{"--tcp", "127.0.0.1", "--retries", "-1", "state"}, "--retries must be a number from 0 to 10, not '-1'"},
        {{"--tcp", "127.0.0.1", "--frobnicate", "state"}, "unknown option '--frobnicate'"},
        {{"--tcp", "127.0.0.1", "--ver"}, "unknown option '--ver': options are written in full (--verbose, --version)"},
        // Control bytes reach the terminal escaped, from the parser's messages and others alike.
        {{"--tcp", "127.0.0.1", "x\x1b[31mRED\x07"}, "unknown command 'x\\x1B[31mRED\\x07'"},
        {{"--tcp", "a\x1b]0;title\x07", "state"}, "bad host 'a\\x1B]0;title\\x07': not a host name or address"},
        {{"--tcp", "127.0.0.1:35489:1", "state"},
         "bad address '127.0.0.1:35489:1': an IPv6 address with a port goes in brackets, [ADDR]:PORT; an IPv4 "
         "address or name takes one ':PORT'"},
        {{"--tcp", "127.0.0.1", "state", "--all"}, "option --all belongs to the scan command"},
        {{"--tcp", "127.0.0.1", "state", "--interval", "50"}, "option --interval belongs to the watch command"},
        {{"--tcp", "127.0.0.1", "scan", "--ids", "5-2"}, "bad --ids '5-2': the first ID must not be larger"},
        {{"--tcp", "127.0.0.1", "scan", "--ids", "0-5"}, "bad --ids '0-5': expected A-B or one ID within 1-254"},
        {{"--tcp", "127.0.0.1", "--id"}, "option --id needs a value"},
        {{"--serial", "/dev/tolvane-missing", "state"},
         "cannot open /dev/tolvane-missing: No such file or directory (no such device: is the adapter plugged in?)"},
        {{"--serial", "/etc/hostname", "state"}, "cannot open /etc/hostname: Inappropriate ioctl for device (not a serial device)"},
        {{"--serial", "/tmp", "state"}, "cannot open /tmp: Is a directory (not a serial device)"},
        {{"--serial", "/" + std::string(100000, 'p'), "state"},
         "cannot open /" + std::string(28, 'p') + "..." + std::string(28, 'p') +
             ": File name too long (not a serial device)"},
        // A COM name is shown with the device it stands for.
        {{"--serial", "COM7", "state"}, "cannot open COM7 (/dev/tolvane-missing): No such file or directory (no such "
                                        "device: is the adapter plugged in?)"},
    };
    for (const auto& c : cases) {
        const RunResult r = ctl(c.args, {{"TOLVANE_COM7", "/dev/tolvane-missing"}});
        EXPECT_EQ(r.exitCode, 2) << describe(c.args, r);
        EXPECT_EQ(r.out, "") << describe(c.args, r);
        const bool parseError = c.message.rfind("cannot open", 0) != 0;
        EXPECT_EQ(r.err, "tolvanectl: " + c.message + (parseError ? "; see 'tolvanectl --help'\n" : "\n"))
            << describe(c.args, r);
    }
}

// The console and the terminal aliases are refused before they are opened, with a message
// of their own rather than "another program holds the port".
TEST(CtlLinkFailures, TheSystemConsoleAndTheTerminalAliasAreNoPorts) {
    const std::string why = ": it is the system console or a terminal alias, not a port for a board (give another "
                            "COMn or a device such as /dev/ttyUSB0)\n";
    // These end with exit 4, not with the 2 of a missing or unsuitable device. The COM7 row shows
    // that the check applies to the device behind the name, and that the message gives both.
    const struct {
        std::vector<std::string> args;
        std::string shown;
    } cases[] = {
        {{"--serial", "/dev/console", "state"}, "/dev/console"},
        {{"--serial", "/dev/tty", "state"}, "/dev/tty"},
        {{"--serial", "COM7", "state"}, "COM7 (/dev/tty)"},
    };
    for (const auto& c : cases) {
        const RunResult r = ctl(c.args, {{"TOLVANE_COM7", "/dev/tty"}});
        EXPECT_EQ(r.exitCode, 4) << describe(c.args, r);
        EXPECT_EQ(r.err, "tolvanectl: cannot open " + c.shown + why) << describe(c.args, r);
    }
}

TEST(CtlCommandLine, HelpListsTheExitCodesAndComNamesFollowTheComRule) {
    const RunResult help = ctl({"--help"});
    EXPECT_EQ(help.exitCode, 0);
    for (const char* line : {"  0    done", "  1    the board answered with an error status", "  2    usage error",
                             "  3    no valid reply in time", "  4    the link cannot be opened"})
        EXPECT_NE(help.out.find(line), std::string::npos) << line;

    BoardRunner board({"--pty"});
    ASSERT_TRUE(board.ready()) << board.failure();
    const RunResult r = ctl({"--serial", "COM12", "version"}, {{"TOLVANE_COM12", board.ptySlave()}});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.out, "TOLVANE-B V1.0\n");
}

TEST(CtlProgram, LinksNoQt) {
    // Reads the program's dynamic section, which lists the shared libraries it asks for directly.
    const RunResult r = posix_support::run("/usr/bin/readelf", {"-d", posix_support::ctlProgram()});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    // Proves that the listing really holds library names. Without it, an empty or changed output
    // would satisfy the check for Qt below.
    EXPECT_NE(r.out.find("libstdc++"), std::string::npos);
    EXPECT_EQ(r.out.find("Qt"), std::string::npos) << r.out;
}

// A board whose log (--log) goes to a file of its own: what it got, frame by frame.
class LoggedBoard {
public:
    explicit LoggedBoard(std::vector<std::string> arguments)
        : dir_(makeDir()), board_(withLog(std::move(arguments), dir_ + "/board.log"), false) {}
    ~LoggedBoard() {
        std::error_code ignored;
        std::filesystem::remove_all(dir_, ignored);
    }
    BoardRunner& runner() { return board_; }

    struct Switch {
        std::uint8_t code; // 0xA2 on, 0xA3 off
        std::uint8_t mask;
        bool operator==(const Switch&) const = default;
    };
    // The log from here on.
    void mark() { from_ = logText().size(); }
    std::string sinceMark() const { return logText().substr(std::min(from_, logText().size())); }
    // The on and off requests the board got since the mark, in order.
    std::vector<Switch> switchesSinceMark() const {
        static const std::regex request("(tcp|pty) < 68 [0-9A-F]{2} (A2|A3) 01 ([0-9A-F]{2})");
        std::vector<Switch> found;
        const std::string text = sinceMark();
        for (auto it = std::sregex_iterator(text.begin(), text.end(), request); it != std::sregex_iterator(); ++it)
            found.push_back({static_cast<std::uint8_t>(std::stoi((*it)[2], nullptr, 16)),
                             static_cast<std::uint8_t>(std::stoi((*it)[3], nullptr, 16))});
        return found;
    }
    // The relays a state line of the board's standard input shows ("relays=0x5").
    std::string relays() {
        const std::string line = board_.command("state");
        const auto at = line.find(" relays=");
        return at == std::string::npos ? line : line.substr(at + 8, line.find(' ', at + 1) - at - 8);
    }

private:
    static std::string makeDir() {
        std::string pattern = (std::filesystem::temp_directory_path() / "tolvanectl-e2e-XXXXXX").string();
        return ::mkdtemp(pattern.data()) ? pattern : "/nonexistent";
    }
    static std::vector<std::string> withLog(std::vector<std::string> arguments, const std::string& path) {
        arguments.insert(arguments.end(), {"--log", path, "--log-usec"});
        return arguments;
    }
    std::string logText() const {
        std::ifstream in(dir_ + "/board.log");
        return std::string(std::istreambuf_iterator<char>(in), {});
    }

    std::string dir_;
    BoardRunner board_;
    std::size_t from_ = 0;
};

constexpr std::uint8_t kOn = 0xA2, kOff = 0xA3;

class CtlSwitchOverLink : public ::testing::TestWithParam<Link> {
protected:
    void SetUp() override { ASSERT_TRUE(logged.runner().ready()) << logged.runner().failure(); }
    LoggedBoard logged{{"--tcp", "127.0.0.1:0", "--pty", "--inputs", "0001"}};
};

// From given relays: the result, and exactly the frames sent (after the one read). A
// relay that stays on is in no off frame, so it never drops on the way.
TEST_P(CtlSwitchOverLink, ToggleAndSetSendOnlyTheFramesTheChangeNeeds) {
    using S = LoggedBoard::Switch;
    const struct {
        const char* start; // RLY3..RLY0
        const char* command;
        const char* relays;
        std::string out;
        std::vector<S> frames;
    } cases[] = {
        {"0011", "set", "0,2", "RLY0 on  RLY1 off RLY2 on  RLY3 off", {{kOff, 0x2}, {kOn, 0x4}}},
        {"1001", "set", "1-2", "RLY0 off RLY1 on  RLY2 on  RLY3 off", {{kOff, 0x9}, {kOn, 0x6}}},
        {"0101", "set", "0,2", "RLY0 on  RLY1 off RLY2 on  RLY3 off", {}},
        {"0000", "set", "all", "RLY0 on  RLY1 on  RLY2 on  RLY3 on ", {{kOn, 0xF}}},
        {"1111", "set", "none", "RLY0 off RLY1 off RLY2 off RLY3 off", {{kOff, 0xF}}},
        {"1111", "set", "3", "RLY0 off RLY1 off RLY2 off RLY3 on ", {{kOff, 0x7}}},
        {"0011", "toggle", "1,2", "RLY0 on  RLY1 off RLY2 on  RLY3 off", {{kOff, 0x2}, {kOn, 0x4}}},
        {"0110", "toggle", "1", "RLY0 off RLY1 off RLY2 on  RLY3 off", {{kOff, 0x2}}},
        {"0000", "toggle", "all", "RLY0 on  RLY1 on  RLY2 on  RLY3 on ", {{kOn, 0xF}}},
    };
    for (const auto& c : cases) {
        ASSERT_EQ(logged.runner().command(std::string("relays ") + c.start), "ok");
        logged.mark();
        const auto args = linkArgs(logged.runner(), GetParam()) + std::vector<std::string>{c.command, c.relays};
        const RunResult r = ctl(args);
        const std::string what = std::string(c.start) + " " + c.command + " " + c.relays;
        std::string line = c.out;
        while (line.back() == ' ')
            line.pop_back();
        EXPECT_EQ(r.exitCode, 0) << what << "\n" << describe(args, r);
        EXPECT_EQ(r.out, line + "\n") << what;
        EXPECT_EQ(r.err, "") << what;
        EXPECT_EQ(logged.switchesSinceMark(), c.frames) << what << "\n" << logged.sinceMark();
        int wanted = 0;
        for (int k = 0; k < 4; ++k)
            wanted |= (line.find("RLY" + std::to_string(k) + " on") != std::string::npos) << k;
        char hex[8];
        std::snprintf(hex, sizeof hex, "0x%X", wanted);
        EXPECT_EQ(logged.relays(), hex) << what;
    }
    // --json: the state afterwards, as on and off print it.
    ASSERT_EQ(logged.runner().command("relays 0110"), "ok");
    for (const char* command : {"set", "toggle"}) {
        const auto args = linkArgs(logged.runner(), GetParam()) + std::vector<std::string>{"--json", command, "0"};
        const RunResult r = ctl(args);
        EXPECT_EQ(r.exitCode, 0) << describe(args, r);
        const bool set = std::string(command) == "set";
        EXPECT_EQ(r.out, std::string("{\"command\":\"") + command +
                             "\",\"id\":1,\"ok\":true,\"inputs\":[true,false,false,false],\"relays\":[" +
                             (set ? "true" : "false") + ",false,false,false]}\n")
            << describe(args, r);
    }
}

// The on, the wait, the off and the read back; relays left out stay as they are.
TEST_P(CtlSwitchOverLink, PulseHoldsTheRelaysOnThenSwitchesThemOff) {
    ASSERT_EQ(logged.runner().command("relays 0100"), "ok");
    logged.mark();
    const auto args = linkArgs(logged.runner(), GetParam()) + std::vector<std::string>{"pulse", "0,3", "600"};
    const RunResult r = ctl(args);
    EXPECT_EQ(r.exitCode, 0) << describe(args, r);
    EXPECT_EQ(r.out, "RLY0 off RLY1 off RLY2 on  RLY3 off\n") << describe(args, r);
    EXPECT_EQ(logged.switchesSinceMark(), (std::vector<LoggedBoard::Switch>{{kOn, 0x9}, {kOff, 0x9}}))
        << logged.sinceMark();
    // The board's own clock: the off came no sooner than the pulse's length after the on,
    // less a wide margin for the board's own delay in logging the on on a loaded machine.
    static const std::regex change(R"((\d\d):(\d\d):(\d\d\.\d{6}) relays are now (0x[0-9A-F]+))");
    std::vector<std::pair<double, std::string>> changes;
    const std::string text = logged.sinceMark();
    for (auto it = std::sregex_iterator(text.begin(), text.end(), change); it != std::sregex_iterator(); ++it)
        changes.emplace_back(std::stoi((*it)[1]) * 3600 + std::stoi((*it)[2]) * 60 + std::stod((*it)[3]), (*it)[4]);
    ASSERT_EQ(changes.size(), 2u) << text;
    EXPECT_EQ(changes[0].second, "0xD");
    EXPECT_EQ(changes[1].second, "0x4");
    EXPECT_GE(changes[1].first - changes[0].first, 0.3) << text;

    const auto json = linkArgs(logged.runner(), GetParam()) + std::vector<std::string>{"-j", "pulse", "1", "10"};
    const RunResult j = ctl(json);
    EXPECT_EQ(j.exitCode, 0) << describe(json, j);
    EXPECT_EQ(j.out, "{\"command\":\"pulse\",\"id\":1,\"ok\":true,\"inputs\":[true,false,false,false],"
                     "\"relays\":[false,false,true,false]}\n");

    // An on without reply may still have reached the board: the off goes all the same.
    ASSERT_EQ(logged.runner().command("fault once no-reply"), "ok");
    logged.mark();
    const auto lost = linkArgs(logged.runner(), GetParam()) + std::vector<std::string>{"--timeout", "300", "pulse", "1", "50"};
    const RunResult l = ctl(lost);
    EXPECT_EQ(l.exitCode, 3) << describe(lost, l);
    EXPECT_EQ(logged.switchesSinceMark(), (std::vector<LoggedBoard::Switch>{{kOn, 0x2}, {kOff, 0x2}}))
        << logged.sinceMark();
    EXPECT_EQ(logged.relays(), "0x4");
}

// Ended by a signal in the middle of its wait, a pulse switches its relays off first.
TEST_P(CtlSwitchOverLink, ASignalDuringAPulseSwitchesOffThenExits) {
    const struct {
        int signal;
        int exit;
        const char* name;
    } cases[] = {{SIGINT, 130, "SIGINT"}, {SIGTERM, 143, "SIGTERM"}, {SIGHUP, 129, "SIGHUP"}};
    for (const auto& c : cases) {
        logged.mark();
        RunningCtl running(linkArgs(logged.runner(), GetParam()) + std::vector<std::string>{"-v", "pulse", "0,2", "600000"});
        // The on's reply is in: the pulse is waiting.
        ASSERT_TRUE(running.waitFor([](const std::string&, const std::string& err) {
            return err.find(" received ") != std::string::npos;
        })) << running.result().err;
        EXPECT_EQ(logged.relays(), "0x5") << c.name;
        const auto signalled = std::chrono::steady_clock::now();
        running.signal(c.signal);
        const RunResult& r = running.finish();
        EXPECT_EQ(r.exitCode, c.exit) << c.name << ": " << r.err;
        EXPECT_LT(std::chrono::steady_clock::now() - signalled, 5s) << c.name;
        EXPECT_NE(r.err.find(std::string("tolvanectl: interrupted by ") + c.name + "\n"), std::string::npos) << r.err;
        EXPECT_EQ(r.out, "") << c.name;
        EXPECT_EQ(logged.switchesSinceMark(), (std::vector<LoggedBoard::Switch>{{kOn, 0x5}, {kOff, 0x5}}))
            << c.name << "\n" << logged.sinceMark();
        EXPECT_EQ(logged.relays(), "0x0") << c.name;
    }
}

INSTANTIATE_TEST_SUITE_P(Links, CtlSwitchOverLink, ::testing::Values(Link::Tcp, Link::Pty),
                         [](const auto& info) { return info.param == Link::Tcp ? "Tcp" : "Pty"; });

// The line goes during the pulse (the board's end of the pseudo-terminal or of the
// connection closes): the off cannot go, and that is said, with exit 4.
TEST(CtlPulse, AnOffOnALostLineIsReportedAsFailed) {
    for (Link link : {Link::Tcp, Link::Pty}) {
        for (bool json : {false, true}) {
            BoardRunner board({"--tcp", "127.0.0.1:0", "--pty"});
            ASSERT_TRUE(board.ready()) << board.failure();
            auto args = linkArgs(board, link) + std::vector<std::string>{"-v", "pulse", "1", "600000"};
            if (json)
                args.insert(args.begin(), "--json");
            RunningCtl running(args);
            ASSERT_TRUE(running.waitFor([](const std::string&, const std::string& err) {
                return err.find(" received ") != std::string::npos;
            })) << running.result().err;
            board.kill();
            const RunResult& r = running.finish();
            const std::string what = std::string(link == Link::Tcp ? "tcp" : "pty") + (json ? " json" : "");
            EXPECT_EQ(r.exitCode, 4) << what << ": " << r.err;
            EXPECT_NE(r.err.find("tolvanectl: relay 1 may still be on: the off failed: "), std::string::npos)
                << what << ": " << r.err;
            if (json)
                EXPECT_EQ(r.out.rfind("{\"command\":\"pulse\",\"id\":1,\"ok\":false,\"error\":\"off-failed\","
                                      "\"message\":\"relay 1 may still be on: the off failed: ", 0),
                          0u)
                    << r.out;
            else
                EXPECT_EQ(r.out, "") << what;
        }
    }
    // The connection closed instead of the on's reply: the board took the on, and the
    // message says so rather than only that the link broke.
    BoardRunner board({"--tcp", "127.0.0.1:0"});
    ASSERT_TRUE(board.ready()) << board.failure();
    ASSERT_EQ(board.command("fault once close"), "ok");
    const auto args = linkArgs(board, Link::Tcp) + std::vector<std::string>{"pulse", "1", "100"};
    const RunResult r = ctl(args);
    EXPECT_EQ(r.exitCode, 4) << describe(args, r);
    EXPECT_EQ(r.err, "tolvanectl: relay 1 may still be on: the off failed: tcp:127.0.0.1:" +
                         std::to_string(board.tcpPort()) + ": connection closed by the board\n")
        << describe(args, r);
    EXPECT_NE(board.command("state").find(" relays=0x2 "), std::string::npos);

    // An off without reply is tried three times whatever --retries says, then told.
    for (Link link : {Link::Tcp, Link::Pty}) {
        BoardRunner silent({"--tcp", "127.0.0.1:0", "--pty"});
        ASSERT_TRUE(silent.ready()) << silent.failure();
        RunningCtl running(linkArgs(silent, link) + std::vector<std::string>{"-v", "--timeout", "200", "pulse", "0,2", "2000"});
        ASSERT_TRUE(running.waitFor([](const std::string&, const std::string& err) {
            return err.find(" received ") != std::string::npos;
        })) << running.result().err;
        ASSERT_EQ(silent.command("fault no-reply"), "ok");
        const RunResult& lost = running.finish();
        EXPECT_EQ(lost.exitCode, 4) << lost.err;
        EXPECT_NE(lost.err.find("tolvanectl: relays 0,2 may still be on: the off failed: no reply from board 1 "
                                "within 200 ms"),
                  std::string::npos)
            << lost.err;
        EXPECT_NE(lost.err.find(" (3 tries)"), std::string::npos)
            << lost.err;
    }
}

TEST(CtlCommandLine, PulseAndSetArgumentsAreChecked) {
    const struct {
        std::vector<std::string> args;
        std::string err;
    } cases[] = {
        {{"pulse", "0"}, "pulse needs the time in ms after the relays (10 to 3600000)"},
        {{"pulse", "0", "9"}, "the pulse (ms) must be a number from 10 to 3600000, not '9'"},
        {{"pulse", "0", "3600001"}, "the pulse (ms) must be a number from 10 to 3600000, not '3600001'"},
        {{"pulse", "none", "100"}, "bad relay list 'none': expected numbers 0-3 as 0,2 or 0-3 or all"},
        {{"toggle", "none"}, "bad relay list 'none': expected numbers 0-3 as 0,2 or 0-3 or all"},
        {{"set"}, "set needs the relays to have on (0,2 or 0-3 or all or none)"},
        {{"toggle"}, "toggle needs the relays (0,2 or 0-3 or all)"},
        {{"set", "4"}, "relay number 4 outside 0-3"},
        {{"set", "0", "1"}, "unexpected argument '1' after set"},
    };
    for (const auto& c : cases) {
        const auto args = std::vector<std::string>{"--tcp", "127.0.0.1:1"} + c.args;
        const RunResult r = ctl(args);
        EXPECT_EQ(r.exitCode, 2) << describe(args, r);
        EXPECT_EQ(r.err, "tolvanectl: " + c.err + "; see 'tolvanectl --help'\n") << describe(args, r);
    }
}

} // namespace
