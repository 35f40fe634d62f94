// The web front door in the real daemon: tolvane-mqtt with a [[line]] of simulated
// boards (tolvane-board over TCP), its listener on a port the system picks (read from
// its log), spoken to over HTTP; the boards' own state read back from tolvane-board.
#include "board_runner.h"
#include "http_client.h"
#include "mqtt_fixture.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <poll.h>
#include <regex>
#include <string>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace {

using mqtt_support::BridgeRunner;
using mqtt_support::waitUntil;
using posix_support::BoardRunner;
using web_support::HttpAnswer;
using namespace std::chrono_literals;

const std::string kJson = "Content-Type: application/json\r\n";

// The board process's relays or inputs ("relays=0x4" in its `state` line).
int boardBits(BoardRunner& board, const std::string& which) {
    const std::string state = board.command("state");
    std::smatch match;
    if (!std::regex_search(state, match, std::regex(which + "=0x([0-9a-fA-F]+)")))
        return -1;
    return std::stoi(match[1].str(), nullptr, 16);
}

// The daemon on a line with two boards (IDs 1 and 5) and a board configured at an
// ID where none answers; `tables` adds to the configuration's top (a [broker]).
class WebDaemon {
public:
    // `pumps` adds keys to the board "pumps"'s table (names, pulses).
    explicit WebDaemon(const std::string& tables = "", const std::string& web = "", const std::string& pumps = "")
        : line_({"--tcp", "127.0.0.1:0", "--boards", "1,5"}) {
        if (!line_.ready())
            return;
        const std::string config =
            "retry_ms = 300\nstate_directory = \"" + dir_.file("state") + "\"\n" + tables +
            "[web]\nlisten = \"127.0.0.1:0\"\n" + web +
            "[[line]]\nname = \"bus1\"\nhost = \"127.0.0.1\"\nport = " +
            std::to_string(line_.tcpPort()) +
            "\n[[board]]\nname = \"pumps\"\nid = 1\nline = \"bus1\"\npoll_ms = 100\n" + pumps +
            "[[board]]\nname = \"gate\"\nid = 9\nline = \"bus1\"\n";
        daemon_ = std::make_unique<BridgeRunner>(config);
        const std::regex listening("the page and the API on http://127\\.0\\.0\\.1:([0-9]+)/");
        waitUntil([&] {
            std::smatch match;
            const std::string log = daemon_->log();
            if (!std::regex_search(log, match, listening))
                return false;
            port_ = static_cast<std::uint16_t>(std::stoi(match[1].str()));
            return true;
        });
    }

    std::uint16_t port() const { return port_; }
    BoardRunner& line() { return line_; }
    BridgeRunner& daemon() { return *daemon_; }
    std::string log() const { return daemon_ ? daemon_->log() : ""; }

    HttpAnswer get(const std::string& path) const {
        return web_support::request(port_, "GET", path);
    }
    HttpAnswer post(const std::string& path, const std::string& body) const {
        return web_support::request(port_, "POST", path, kJson, body);
    }
    bool waitOnline(const std::string& name) const {
        return waitUntil([&] {
            return get("/api/boards/" + name).body.find("\"online\":true") != std::string::npos;
        });
    }

private:
    mqtt_support::TempDir dir_;
    BoardRunner line_;
    std::unique_ptr<BridgeRunner> daemon_;
    std::uint16_t port_ = 0;
};

// An event stream opened with a raw request; what came is kept in `text`.
struct EventClient {
    explicit EventClient(std::uint16_t port) : fd(web_support::connectLoopback(port)) {
        web_support::sendAll(fd, "GET /api/events HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    }
    ~EventClient() {
        if (fd >= 0)
            ::close(fd);
    }
    // Reads until `needle` is in what came after `from`; its position, or npos.
    std::size_t waitFor(const std::string& needle, std::size_t from = 0) {
        const auto deadline = std::chrono::steady_clock::now() + mqtt_support::kWait;
        while (text.find(needle, from) == std::string::npos &&
               std::chrono::steady_clock::now() < deadline) {
            const std::string more = web_support::readUntil(fd, "\n\n", 500ms);
            text += more;
        }
        return text.find(needle, from);
    }
    int fd;
    std::string text;
};

// With [web] and no [broker] the daemon serves the page alone: every operation of
// the API on simulated boards, its error statuses, and the events in order.
TEST(WebE2E, WebAloneServesTheBoardsTheirCommandsScansRenamesAndEvents) {
    WebDaemon web;
    ASSERT_TRUE(web.line().ready()) << web.line().failure();
    ASSERT_NE(web.port(), 0) << web.log();
    EXPECT_NE(web.log().find("no broker (the web page only)"), std::string::npos) << web.log();
    ASSERT_TRUE(web.waitOnline("pumps")) << web.log();
    EventClient events(web.port());
    ASSERT_NE(events.waitFor("event: boards"), std::string::npos) << events.text;

    const HttpAnswer list = web.get("/api/boards");
    ASSERT_EQ(list.status, 200) << list.raw;
    EXPECT_NE(list.body.find("\"name\":\"pumps\""), std::string::npos) << list.body;
    EXPECT_NE(list.body.find("\"name\":\"gate\""), std::string::npos) << list.body;
    EXPECT_NE(list.body.find("\"version\":\"TOLVANE-B V1.0\""), std::string::npos) << list.body;

    // Each command is answered with the board as read back, and the board did it.
    struct Step {
        const char* action;
        int relay;
        int boardRelays; // tolvane-board's relay bits after it
        const char* shown;
    };
    const Step steps[] = {
        {"on", 2, 0x4, "[false,false,true,false]"},
        {"toggle", 0, 0x5, "[true,false,true,false]"},
        {"toggle", 2, 0x1, "[true,false,false,false]"},
        {"off", 0, 0x0, "[false,false,false,false]"},
        {"on", 3, 0x8, "[false,false,false,true]"},
    };
    for (const Step& step : steps) {
        const HttpAnswer answer = web.post("/api/boards/pumps/relays/" + std::to_string(step.relay),
                                           std::string("{\"action\":\"") + step.action + "\"}");
        ASSERT_EQ(answer.status, 200) << step.action << " " << step.relay << ": " << answer.raw;
        EXPECT_NE(answer.body.find(std::string("\"relays\":") + step.shown), std::string::npos)
            << step.action << " " << step.relay << ": " << answer.body;
        EXPECT_EQ(boardBits(web.line(), "relays"), step.boardRelays)
            << step.action << " " << step.relay;
    }

    // The errors, with their statuses.
    struct Refusal {
        const char* what;
        const char* method;
        const char* path;
        const char* body;
        int status;
    };
    const Refusal refusals[] = {
        {"an unknown board", "GET", "/api/boards/nope", "", 404},
        {"a relay of an unknown board", "POST", "/api/boards/nope/relays/0", R"({"action":"on"})",
         404},
        {"relay 4", "POST", "/api/boards/pumps/relays/4", R"({"action":"on"})", 404},
        {"a board that does not answer", "POST", "/api/boards/gate/relays/0", R"({"action":"on"})",
         503},
        {"a rename of a configured board", "POST", "/api/boards/pumps/rename", R"({"to":"x"})",
         409},
        {"a removal of a configured board", "DELETE", "/api/boards/pumps", "", 409},
        {"a scan of an unknown line", "POST", "/api/scan", R"({"line":"bus9"})", 400},
        {"a scan of IDs out of range", "POST", "/api/scan", R"({"ids":"0-300"})", 400},
    };
    for (const Refusal& r : refusals) {
        const HttpAnswer answer =
            web_support::request(web.port(), r.method, r.path, *r.body ? kJson : "", r.body);
        EXPECT_EQ(answer.status, r.status) << r.what << ": " << answer.raw;
        EXPECT_NE(answer.body.find("\"error\":"), std::string::npos)
            << r.what << ": " << answer.body;
    }

    // An input changed on the board comes as an event (the poll reads it).
    std::size_t at = events.text.size();
    ASSERT_EQ(web.line().command("inputs 1010"), "ok");
    EXPECT_NE(events.waitFor("\"inputs\":[false,true,false,true]", at), std::string::npos)
        << events.text;

    // A scan finds the board at ID 5: accepted at once, found and ended as events.
    at = events.text.size();
    const HttpAnswer scan = web.post("/api/scan", R"({"line":"bus1","ids":"2-6"})");
    ASSERT_EQ(scan.status, 202) << scan.raw;
    const std::size_t found = events.waitFor("event: found", at);
    const std::size_t end = events.waitFor("event: scan-end", at);
    ASSERT_NE(end, std::string::npos) << events.text;
    EXPECT_LT(events.text.find("event: scan\n", at), found) << events.text;
    EXPECT_LT(found, end) << events.text;
    EXPECT_NE(events.text.find("\"found\":[\"bus1-5\"]", end), std::string::npos) << events.text;
    ASSERT_TRUE(web.waitOnline("bus1-5")) << web.log();

    // Rename: a name taken and one the rule refuses, then one that is free.
    EXPECT_EQ(web.post("/api/boards/bus1-5/rename", R"({"to":"pumps"})").status, 409);
    EXPECT_EQ(web.post("/api/boards/bus1-5/rename", R"({"to":"no/slash"})").status, 400);
    EXPECT_EQ(web.post("/api/boards/bus1-5/rename", R"({"to":"bridge"})").status, 400);
    const HttpAnswer renamed = web.post("/api/boards/bus1-5/rename", R"({"to":"shed"})");
    ASSERT_EQ(renamed.status, 200) << renamed.raw;
    EXPECT_NE(renamed.body.find("\"name\":\"shed\""), std::string::npos) << renamed.body;
    EXPECT_EQ(web.get("/api/boards/bus1-5").status, 404);
    // The renamed board is switched under its new name.
    EXPECT_EQ(web.post("/api/boards/shed/relays/1", R"({"action":"on"})").status, 200);

    const HttpAnswer removed = web_support::request(web.port(), "DELETE", "/api/boards/shed");
    EXPECT_EQ(removed.status, 200) << removed.raw;
    EXPECT_EQ(web.get("/api/boards/shed").status, 404);
    const std::size_t renamedAt = events.waitFor("event: renamed", end);
    const std::size_t removedAt = events.waitFor("event: removed", end);
    ASSERT_NE(removedAt, std::string::npos) << events.text;
    EXPECT_LT(renamedAt, removedAt);
    EXPECT_NE(events.text.find("{\"from\":\"bus1-5\"", renamedAt), std::string::npos)
        << events.text;

    // A clean stop closes the event stream and ends with status 0.
    EXPECT_EQ(web.daemon().stop(SIGTERM), 0) << web.log();
    EXPECT_TRUE(web_support::closedWithin(events.fd, 5000ms));
}

// A pulse over HTTP on a board with names and pulse lengths: the board's relay on
// when the answer comes, then off by itself, both told as events; a found board
// takes names through describe, a configured one keeps those of its file.
TEST(WebE2E, APulseSwitchesTheRelayOnAndTheBridgeSwitchesItOff) {
    WebDaemon web("", "",
                  "relays = [\"pump\", \"\", \"\", \"door\"]\ninputs = [\"float\", \"\", \"\", \"\"]\n"
                  "pulse_ms = [0, 0, 0, 1500]\nmomentary = [3]\n");
    ASSERT_TRUE(web.line().ready()) << web.line().failure();
    ASSERT_NE(web.port(), 0) << web.log();
    ASSERT_TRUE(web.waitOnline("pumps")) << web.log();
    const HttpAnswer listed = web.get("/api/boards/pumps");
    EXPECT_NE(listed.body.find("\"description\":{\"relays\":[\"pump\",\"\",\"\",\"door\"],"
                               "\"inputs\":[\"float\",\"\",\"\",\"\"],\"pulse_ms\":[0,0,0,1500],\"momentary\":[3]}"),
              std::string::npos)
        << listed.body;
    EventClient events(web.port());
    ASSERT_NE(events.waitFor("event: boards"), std::string::npos) << events.text;

    std::size_t at = events.text.size();
    const HttpAnswer pulse = web.post("/api/boards/pumps/relays/3", R"({"action":"pulse"})");
    ASSERT_EQ(pulse.status, 200) << pulse.raw;
    EXPECT_NE(pulse.body.find("\"relays\":[false,false,false,true]"), std::string::npos) << pulse.body;
    EXPECT_NE(pulse.body.find("\"pulsing\":[3]"), std::string::npos) << pulse.body;
    EXPECT_EQ(boardBits(web.line(), "relays"), 0x8) << "on when answered";
    EXPECT_TRUE(waitUntil([&] { return boardBits(web.line(), "relays") == 0; })) << web.log();
    EXPECT_NE(events.waitFor("\"relays\":[false,false,false,false]", at), std::string::npos) << events.text;
    EXPECT_NE(events.waitFor("\"pulsing\":[]", events.text.find("\"relays\":[false,false,false,false]", at)),
              std::string::npos)
        << events.text;

    // A length given, for a relay without one of its own; none given and none set: refused.
    const HttpAnswer given = web.post("/api/boards/pumps/relays/0", R"({"action":"pulse","ms":300})");
    ASSERT_EQ(given.status, 200) << given.raw;
    EXPECT_TRUE(waitUntil([&] { return boardBits(web.line(), "relays") == 0; })) << web.log();
    const HttpAnswer none = web.post("/api/boards/pumps/relays/1", R"({"action":"pulse"})");
    EXPECT_EQ(none.status, 400) << none.raw;
    EXPECT_NE(none.body.find("pulse_ms"), std::string::npos) << none.body;
    EXPECT_EQ(boardBits(web.line(), "relays"), 0);

    // Describe: the configured board is refused, a found one takes it and keeps it.
    EXPECT_EQ(web.post("/api/boards/pumps/describe", R"({"relays":["a","","",""]})").status, 409);
    ASSERT_EQ(web.post("/api/scan", R"({"line":"bus1","ids":"5"})").status, 202);
    ASSERT_TRUE(web.waitOnline("bus1-5")) << web.log();
    at = events.text.size();
    const HttpAnswer described =
        web.post("/api/boards/bus1-5/describe", R"({"relays":["fan","","",""],"pulse_ms":[250,0,0,0]})");
    ASSERT_EQ(described.status, 200) << described.raw;
    EXPECT_NE(described.body.find("\"relays\":[\"fan\",\"\",\"\",\"\"]"), std::string::npos) << described.body;
    EXPECT_NE(events.waitFor("\"pulse_ms\":[250,0,0,0]", at), std::string::npos) << "told as an event\n"
                                                                                 << events.text;
    EXPECT_EQ(web.post("/api/boards/bus1-5/relays/0", R"({"action":"pulse"})").status, 200) << "its own length";
    EXPECT_EQ(web.daemon().stop(SIGTERM), 0) << web.log();
}

// A new event client gets the whole picture first: the board's state as it is.
TEST(WebE2E, ANewEventClientGetsTheBoardsAsTheyAre) {
    WebDaemon web;
    ASSERT_NE(web.port(), 0) << web.log();
    ASSERT_TRUE(web.waitOnline("pumps")) << web.log();
    ASSERT_EQ(web.post("/api/boards/pumps/relays/1", R"({"action":"on"})").status, 200);
    EventClient events(web.port());
    const std::size_t picture = events.waitFor("event: boards");
    ASSERT_NE(picture, std::string::npos) << events.text;
    EXPECT_NE(events.text.find("\"relays\":[false,true,false,false]", picture), std::string::npos)
        << events.text;
}

// [web] beside [broker]: both front doors on one service. A command over HTTP is
// published over MQTT, and one over MQTT shows over HTTP.
TEST(WebE2E, WebBesideTheBrokerSharesTheBoards) {
    mqtt_support::Broker broker;
    ASSERT_TRUE(broker.start()) << broker.failure();
    mqtt_support::TempDir dir;
    mqtt_support::Watcher watcher(broker.port(), mqtt_support::Broker::kWatcher,
                                  mqtt_support::Broker::kWatcherPassword);
    ASSERT_TRUE(watcher.waitConnected()) << broker.log();
    watcher.subscribe("tolvane/#");
    WebDaemon web(mqtt_support::brokerTable(broker, dir));
    ASSERT_NE(web.port(), 0) << web.log();
    ASSERT_TRUE(watcher.waitFor("tolvane/pumps/availability", "online")) << web.log();

    ASSERT_EQ(web.post("/api/boards/pumps/relays/2", R"({"action":"on"})").status, 200);
    EXPECT_TRUE(watcher.waitFor("tolvane/pumps/relay/2", "ON")) << web.log();

    ASSERT_TRUE(watcher.publish("tolvane/pumps/relay/0/set", "ON"));
    EXPECT_TRUE(waitUntil([&] {
        return web.get("/api/boards/pumps").body.find("\"relays\":[true,false,true,false]") !=
               std::string::npos;
    })) << web.get("/api/boards/pumps").body;
    EXPECT_EQ(boardBits(web.line(), "relays"), 0x5);
    EXPECT_EQ(web.daemon().stop(SIGTERM), 0) << web.log();
}

// Without a broker systemd still hears of the daemon: ready once the web listener
// runs, a watchdog sign of life while the web server's thread runs, stopping at the end.
TEST(WebE2E, WebAloneTellsSystemdItIsReadyAndAlive) {
    mqtt_support::TempDir dir;
    mqtt_support::NotifySocket notify(dir.file("notify"));
    ASSERT_TRUE(notify.bound());
    const std::string config =
        dir.write("mqtt.toml", "state_directory = \"" + dir.file("state") +
                                   "\"\n[web]\nlisten = \"127.0.0.1:0\"\n"
                                   "[[line]]\nname = \"bus1\"\nhost = \"127.0.0.1\"\nport = 9\n");
    posix_support::RunningProgram daemon(
        mqtt_support::bridgeProgram(), {"--config", config},
        {{"NOTIFY_SOCKET", notify.path()}, {"WATCHDOG_USEC", "1000000"}});
    EXPECT_TRUE(notify.waitFor("READY=1")) << notify.text() << daemon.result().err;
    EXPECT_TRUE(notify.waitFor("WATCHDOG=1", 3)) << notify.text();
    daemon.signal(SIGTERM);
    EXPECT_TRUE(notify.waitFor("STOPPING=1")) << notify.text();
    EXPECT_EQ(daemon.finish().exitCode, 0) << daemon.result().err;
}

// --check reads [web] too: a password file that is a systemd credential not handed
// over yet is left for the start; a listener beyond loopback in clear is warned of.
TEST(WebE2E, CheckCoversTheWebTable) {
    mqtt_support::TempDir dir;
    const std::string lineTable = "[[line]]\nname = \"bus1\"\nhost = \"192.0.2.7\"\n";
    struct Case {
        const char* what;
        std::string web;
        int exitCode;
        std::string printed; // in standard output
        std::string said;    // in standard error
    };
    const std::string password = dir.write("web.password", "secret\n");
    const Case cases[] = {
        {"web alone", "[web]\n", 0, ": 0 boards and 1 line on 1 link, web http://127.0.0.1:8080/\n",
         ""},
        {"a credential later",
         "[web]\nlisten = \"0.0.0.0:8080\"\npassword_file = "
         "\"${CREDENTIALS_DIRECTORY}/web.password\"\n",
         0, "web http://0.0.0.0:8080/ (password file: read when systemd starts the bridge)",
         "travel in clear"},
        {"a password file that is not there",
         "[web]\npassword_file = \"" + dir.file("missing") + "\"\n", 1, "", "cannot be read"},
        {"beyond loopback with a password",
         "[web]\nlisten = \"0.0.0.0:8080\"\npassword_file = \"" + password + "\"\n", 0,
         "web http://0.0.0.0:8080/", "travel in clear"},
    };
    for (const Case& c : cases) {
        const std::string config = dir.write("mqtt.toml", c.web + lineTable);
        const auto result =
            posix_support::run(mqtt_support::bridgeProgram(), {"--check", "--config", config}, 20s);
        EXPECT_EQ(result.exitCode, c.exitCode) << c.what << ": " << result.err;
        EXPECT_NE(result.out.find(c.printed), std::string::npos) << c.what << ": " << result.out;
        EXPECT_NE(result.err.find(c.said), std::string::npos) << c.what << ": " << result.err;
    }
}

} // namespace
