// tolvanectl end to end: the program run as a script would run it, against the
// board program over TCP and a pseudo-terminal; its output and exit code.
#include "board_runner.h"

#include <gtest/gtest.h>

#include <thread>

using namespace std::chrono_literals;
using posix_support::BoardRunner;
using posix_support::RunResult;

namespace {

enum class Link { Tcp, Pty };

RunResult ctl(const std::vector<std::string>& arguments,
              const std::map<std::string, std::string>& environment = {},
              std::chrono::milliseconds interruptAfter = std::chrono::milliseconds(-1)) {
    return posix_support::run(posix_support::ctlProgram(), arguments, 120000ms, environment,
                              interruptAfter);
}

std::vector<std::string> linkArgs(const BoardRunner& board, Link link, const std::string& baud = "") {
    if (link == Link::Tcp)
        return {"--tcp", "127.0.0.1:" + std::to_string(board.tcpPort())};
    std::vector<std::string> args{"--serial", board.ptySlave()};
    if (!baud.empty())
        args.insert(args.end(), {"--baud", baud});
    return args;
}

std::vector<std::string> operator+(std::vector<std::string> a, const std::vector<std::string>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

std::string describe(const std::vector<std::string>& args, const RunResult& r) {
    std::string text = "tolvanectl";
    for (const auto& a : args)
        text += " " + a;
    return text + "\n  exit " + std::to_string(r.exitCode) + "\n  out: " + r.out + "\n  err: " + r.err;
}

class CtlOverLink : public ::testing::TestWithParam<Link> {
protected:
    void SetUp() override {
        ASSERT_TRUE(board.ready()) << board.failure();
    }
    BoardRunner board{{"--tcp", "127.0.0.1:0", "--pty", "--id", "3", "--inputs", "0101"}};
};

TEST_P(CtlOverLink, EveryCommandPrintsItsResultAndExitsZero) {
    const Link link = GetParam();
    struct Case {
        std::vector<std::string> args;
        std::string out;
    };
    const std::string J = "{\"command\":";
    const std::vector<Case> cases = {
        {{"--id", "3", "on", "0,3"}, "RLY0 on  RLY3 on\n"},
        {{"--id", "3", "state"}, "IN0 on  IN1 off IN2 on  IN3 off\nRLY0 on  RLY1 off RLY2 off RLY3 on\n"},
        {{"--id", "3", "--json", "state"},
         J + "\"state\",\"id\":3,\"ok\":true,\"inputs\":[true,false,true,false],"
             "\"relays\":[true,false,false,true]}\n"},
        {{"--id=3", "off", "0-2"}, "RLY0 off  RLY1 off  RLY2 off\n"},
        {{"--id", "3", "--json", "on", "all"}, J + "\"on\",\"id\":3,\"ok\":true,\"relays\":[0,1,2,3]}\n"},
        {{"--id", "3", "--json", "off", "1,2"}, J + "\"off\",\"id\":3,\"ok\":true,\"relays\":[1,2]}\n"},
        {{"--id", "3", "state"}, "IN0 on  IN1 off IN2 on  IN3 off\nRLY0 on  RLY1 off RLY2 off RLY3 on\n"},
        {{"--id", "3", "version"}, "TOLVANE-B V1.0\n"},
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
        EXPECT_EQ(r.exitCode, 0) << describe(args, r);
        EXPECT_EQ(r.out, c.out) << describe(args, r);
        EXPECT_EQ(r.err, "") << describe(args, r);
    }
    EXPECT_EQ(board.command("state").rfind("state id=3 baud=3 rate=38400 ", 0), 0u);
    // Back to 9600, now speaking at 38400: JSON this time.
    const auto args = linkArgs(board, link, "38400") + std::vector<std::string>{"--id", "3", "--json", "set-baud", "9600"};
    const RunResult r = ctl(args);
    EXPECT_EQ(r.exitCode, 0) << describe(args, r);
    EXPECT_EQ(r.out, J + "\"set-baud\",\"id\":3,\"ok\":true,\"baud\":9600}\n") << describe(args, r);
    EXPECT_EQ(board.command("state").rfind("state id=3 baud=1 rate=9600 ", 0), 0u);
}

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
            ASSERT_EQ(board.command(std::string("fault once status:") + c.status), "ok");
            auto args = linkArgs(board, GetParam()) + std::vector<std::string>{"--id", "3", "reset"};
            if (json)
                args.insert(args.end() - 1, "--json");
            const RunResult r = ctl(args);
            EXPECT_EQ(r.exitCode, 1) << describe(args, r);
            EXPECT_EQ(r.err, std::string("tolvanectl: board 3: ") + c.text + "\n") << describe(args, r);
            if (json) {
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

// Faults on the way back: the reply late, torn, behind noise, or not there at all.
TEST_P(CtlOverLink, RepliesFramedByLengthWhateverTheWayTheyCome) {
    const std::string kState = "IN0 on  IN1 off IN2 on  IN3 off\nRLY0 off RLY1 off RLY2 off RLY3 off\n";
    const struct {
        const char* fault;
        std::vector<std::string> extra;
        int exit;
        std::string out;
        std::string err;
    } cases[] = {
        {"split:150", {}, 0, kState, ""},
        {"split:100:1", {}, 0, kState, ""},
        {"garbage:40", {}, 0, kState, ""},
        {"garbage:5,split:80", {}, 0, kState, ""},
        {"bad-check", {"--timeout", "300"}, 3, "", "tolvanectl: no reply from board 3 within 300 ms\n"},
        {"no-reply", {"--timeout", "250"}, 3, "", "tolvanectl: no reply from board 3 within 250 ms\n"},
        {"delay:400", {"--timeout", "200"}, 3, "", "tolvanectl: no reply from board 3 within 200 ms\n"},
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
    // No reply in JSON.
    ASSERT_EQ(board.command("fault once no-reply"), "ok");
    const auto args = linkArgs(board, GetParam()) + std::vector<std::string>{"--timeout", "200", "--json", "version"};
    const RunResult r = ctl(args);
    EXPECT_EQ(r.exitCode, 3);
    EXPECT_EQ(r.out, "{\"command\":\"version\",\"id\":1,\"ok\":false,\"error\":\"no-reply\",\"message\":\"no reply "
                     "from board 1 within 200 ms\"}\n")
        << describe(args, r);
}

INSTANTIATE_TEST_SUITE_P(Links, CtlOverLink, ::testing::Values(Link::Tcp, Link::Pty),
                         [](const auto& info) { return info.param == Link::Tcp ? "Tcp" : "Pty"; });

TEST(CtlLinkFailures, ClosedOrResetConnectionAndLostBoardExitFour) {
    BoardRunner board({"--tcp", "127.0.0.1:0"});
    ASSERT_TRUE(board.ready()) << board.failure();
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
            const std::string message = "tcp:127.0.0.1:" + std::to_string(board.tcpPort()) + ": " + c.reason;
            EXPECT_EQ(r.err, "tolvanectl: " + message + "\n") << describe(args, r);
            EXPECT_EQ(r.out, json ? "{\"command\":\"state\",\"ok\":false,\"error\":\"link\",\"message\":\"" + message + "\"}\n"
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

TEST(CtlScan, FindsABoardSetToId137At38400OverThePty) {
    BoardRunner board({"--pty", "--id", "137", "--baud", "38400"});
    ASSERT_TRUE(board.ready()) << board.failure();
    const RunResult r = ctl({"--serial", board.ptySlave(), "scan"});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.out, "ID 137  38400 baud  TOLVANE-B V1.0\n");
    EXPECT_EQ(r.err, ""); // no progress when standard error is no terminal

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

TEST(CtlScan, AllFindsTheThreeBoardsOfABus) {
    BoardRunner board({"--tcp", "127.0.0.1:0", "--pty", "--boards", "1,5,137", "--version-text", "BUS"});
    ASSERT_TRUE(board.ready()) << board.failure();
    RunResult r = ctl({"--serial", board.ptySlave(), "scan", "--all", "--bauds", "9600,19200"});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.out, "ID 1  9600 baud  BUS\nID 5  9600 baud  BUS\nID 137  9600 baud  BUS\n");
    // Without --all the scan stops at the first.
    r = ctl({"--serial", board.ptySlave(), "scan"});
    EXPECT_EQ(r.out, "ID 1  9600 baud  BUS\n");
    // Over TCP: IDs only.
    r = ctl({"--tcp", "127.0.0.1:" + std::to_string(board.tcpPort()), "--json", "scan", "--all"});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.out, "{\"command\":\"scan\",\"id\":1,\"ok\":true,\"version\":\"BUS\"}\n"
                     "{\"command\":\"scan\",\"id\":5,\"ok\":true,\"version\":\"BUS\"}\n"
                     "{\"command\":\"scan\",\"id\":137,\"ok\":true,\"version\":\"BUS\"}\n");
    // Each board keeps its own state.
    EXPECT_EQ(ctl({"--serial", board.ptySlave(), "--id", "5", "on", "2"}).exitCode, 0);
    EXPECT_EQ(ctl({"--serial", board.ptySlave(), "--id", "137", "state"}).out,
              "IN0 off IN1 off IN2 off IN3 off\nRLY0 off RLY1 off RLY2 off RLY3 off\n");
    EXPECT_EQ(ctl({"--serial", board.ptySlave(), "--id", "5", "state"}).out,
              "IN0 off IN1 off IN2 off IN3 off\nRLY0 off RLY1 off RLY2 on  RLY3 off\n");
}

TEST(CtlScan, CtrlCEndsTheScanCleanly) {
    BoardRunner board({"--pty", "--id", "254", "--baud", "4800"});
    ASSERT_TRUE(board.ready()) << board.failure();
    const auto started = std::chrono::steady_clock::now();
    const RunResult r = ctl({"--serial", board.ptySlave(), "--timeout", "100", "scan"}, {}, 700ms);
    EXPECT_EQ(r.exitCode, 130);
    EXPECT_EQ(r.err, "tolvanectl: scan interrupted\n");
    EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
}

TEST(CtlWatch, PrintsEachChangeAndEndsWhenTheLinkIsLost) {
    BoardRunner board({"--tcp", "127.0.0.1:0"});
    ASSERT_TRUE(board.ready()) << board.failure();
    RunResult r;
    std::thread watcher([&] {
        r = ctl({"--tcp", "127.0.0.1:" + std::to_string(board.tcpPort()), "--json", "watch", "--interval", "50"});
    });
    std::this_thread::sleep_for(500ms);
    board.command("inputs 0001");
    std::this_thread::sleep_for(500ms);
    board.command("relays 1000");
    std::this_thread::sleep_for(500ms);
    board.kill();
    watcher.join();
    EXPECT_EQ(r.exitCode, 4) << r.err;
    std::vector<std::string> lines;
    for (std::size_t at = 0, end; (end = r.out.find('\n', at)) != std::string::npos; at = end + 1)
        lines.push_back(r.out.substr(at, end - at));
    ASSERT_EQ(lines.size(), 4u) << r.out;
    EXPECT_NE(lines[0].find("\"inputs\":[false,false,false,false],\"relays\":[false,false,false,false]"), std::string::npos);
    EXPECT_NE(lines[1].find("\"inputs\":[true,false,false,false],\"relays\":[false,false,false,false]"), std::string::npos);
    EXPECT_NE(lines[2].find("\"inputs\":[true,false,false,false],\"relays\":[false,false,false,true]"), std::string::npos);
    EXPECT_EQ(lines[3], "{\"command\":\"watch\",\"ok\":false,\"error\":\"link\",\"message\":\"tcp:127.0.0.1:" +
                            std::to_string(board.tcpPort()) + ": connection closed by the board\"}");
    EXPECT_NE(r.err.find("connection closed by the board"), std::string::npos) << r.err;
}

TEST(CtlWatch, CtrlCEndsTheWatchWithExitZero) {
    BoardRunner board({"--tcp", "127.0.0.1:0"});
    ASSERT_TRUE(board.ready()) << board.failure();
    const RunResult r = ctl({"--tcp", "127.0.0.1:" + std::to_string(board.tcpPort()), "watch"}, {}, 600ms);
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_NE(r.out.find("IN0 off IN1 off IN2 off IN3 off  RLY0 off"), std::string::npos) << r.out;
}

TEST(CtlCommandLine, BadInputGetsAOneLineMessageAndExitTwo) {
    const struct {
        std::vector<std::string> args;
        std::string message;
    } cases[] = {
        {{}, "no command (on, off, state, version, set-id, set-baud, reset, scan, watch)"},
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
        {{"--tcp", "127.0.0.1", "--verbose", "state"}, "unknown option '--verbose'"},
        {{"--tcp", "127.0.0.1", "state", "--all"}, "option --all belongs to the scan command"},
        {{"--tcp", "127.0.0.1", "state", "--interval", "50"}, "option --interval belongs to the watch command"},
        {{"--tcp", "127.0.0.1", "scan", "--ids", "5-2"}, "bad --ids '5-2': the first ID must not be larger"},
        {{"--tcp", "127.0.0.1", "--id"}, "option --id needs a value"},
        {{"--serial", "/dev/tolvane-missing", "state"},
         "cannot open /dev/tolvane-missing: No such file or directory (no such device: is the adapter plugged in?)"},
        {{"--serial", "/etc/hostname", "state"}, "cannot open /etc/hostname: Inappropriate ioctl for device (not a serial device)"},
    };
    for (const auto& c : cases) {
        const RunResult r = ctl(c.args);
        EXPECT_EQ(r.exitCode, 2) << describe(c.args, r);
        EXPECT_EQ(r.out, "") << describe(c.args, r);
        const bool parseError = c.message.rfind("cannot open", 0) != 0;
        EXPECT_EQ(r.err, "tolvanectl: " + c.message + (parseError ? "\nTry 'tolvanectl --help'.\n" : "\n"))
            << describe(c.args, r);
    }
}

TEST(CtlCommandLine, HelpListsTheExitCodesAndComNamesFollowTheComRule) {
    const RunResult help = ctl({"--help"});
    EXPECT_EQ(help.exitCode, 0);
    for (const char* line : {"  0    done", "  1    the board answered with an error status", "  2    usage error",
                             "  3    no reply in time", "  4    the link cannot be opened"})
        EXPECT_NE(help.out.find(line), std::string::npos) << line;

    BoardRunner board({"--pty"});
    ASSERT_TRUE(board.ready()) << board.failure();
    const RunResult r = ctl({"--serial", "COM12", "version"}, {{"TOLVANE_COM12", board.ptySlave()}});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.out, "TOLVANE-B V1.0\n");
}

TEST(CtlProgram, LinksNoQt) {
    const RunResult r = posix_support::run("/usr/bin/readelf", {"-d", posix_support::ctlProgram()});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_NE(r.out.find("libstdc++"), std::string::npos);
    EXPECT_EQ(r.out.find("Qt"), std::string::npos) << r.out;
}

} // namespace
