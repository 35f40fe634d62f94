// The HTTP API end to end: a real listener on a port the system picks, the web
// front door, boards in memory (FakeBoards), raw HTTP from the test.
#include "fake_boards.h"
#include "http_client.h"
#include "http_server.h"
#include "web_boards.h"
#include "web_front_door.h"
#include "web_setup.h"

#include <gtest/gtest.h>

#include <microhttpd.h>
#include <sys/resource.h>

#include <filesystem>
#include <fstream>
#include <unistd.h>

#include <thread>

using namespace std::chrono_literals;
using mqtt_bridge::HttpServer;
using mqtt_bridge::HttpSettings;
using mqtt_bridge::WebFrontDoor;
using mqtt_bridge::WebSettings;
using web_support::FakeBoards;
using web_support::HttpAnswer;
using web_support::request;
using Json = nlohmann::json;

namespace {

// Extra headers go to request() as raw lines, each ending in CRLF, so that they can be joined end
// to end, as in basicAuth(...) + kJson. Leave the CRLF off and the next header runs into this one.
const std::string kJson = "Content-Type: application/json\r\n";

// One running server per test. A request goes from HttpServer through the lambda to WebFrontDoor,
// which works on the FakeBoards. A test can therefore look at both ends: the HTTP answer, and the
// state in boards, door and server. Settings a test leaves out take their defaults.
struct Fixture {
    explicit Fixture(WebSettings web = {}, HttpSettings http = {}, FakeBoards::Settings fake = {})
        : boards(fake), door(boards, web, [this](const std::string& line) {
              // Warnings come while a request is being handled. The test thread is then waiting in
              // request(), so another thread runs this and the list needs the lock.
              std::lock_guard lock(warningsMutex);
              warnings.push_back(line);
          }) {
        // Each later test relies on this set: a configured board and a found one (the fourth
        // argument) sharing bus1, and a configured one alone on bus2. Found boards can be renamed,
        // described and removed; configured ones refuse that with 409.
        boards.addBoard("pump", "bus1", 1);
        boards.addBoard("bus1-3", "bus1", 3, true);
        boards.addBoard("fan", "bus2", 9);
        // Set after the test's own settings have come in, so an address or port given by a test
        // has no effect. Port 0 makes the system choose a free one, which lets two fixtures run
        // side by side.
        http.address = "127.0.0.1";
        http.port = 0;
        server = std::make_unique<HttpServer>(http, [this](const auto& request, auto exchange) {
            door.handle(request, exchange);
        });
        std::string error;
        started = server->start(error);
        // A constructor cannot use the ASSERT macros, which return from the function. A failed
        // start is recorded here and the test body runs on.
        EXPECT_TRUE(started) << error;
        // The chosen port is known once start() has bound the socket, so this has to come after
        // it.
        port = server->port();
    }
    // The handler lambda uses door through this, so serving has to end before the members go. One
    // test stops the server itself first, so stop() must also bear a second call.
    ~Fixture() { server->stop(); }

    // Hands out a copy made under the lock, so a test can go through it while further warnings
    // arrive.
    std::vector<std::string> warningLines() {
        std::lock_guard lock(warningsMutex);
        return warnings;
    }

    // Members are built in this order and destroyed in reverse. The mutex and the list come before
    // door because its callback writes to them, and server comes last so that it goes first.
    FakeBoards boards;
    std::mutex warningsMutex;
    std::vector<std::string> warnings;
    WebFrontDoor door;
    std::unique_ptr<HttpServer> server;
    bool started = false;
    std::uint16_t port = 0;
};

// The false turns exceptions off: a body that is not JSON gives a discarded value, for which
// is_object() is false. The fault table can then report the body instead of ending in a parse
// error.
Json bodyOf(const HttpAnswer& answer) {
    return Json::parse(answer.body, nullptr, false);
}

} // namespace

// The steps share one fixture and build on each other: relay 1 is switched on and then toggled
// back, and bus1-3 is renamed to heater before heater is removed. Moving a step changes what the
// later ones find.
TEST(WebHttp, EveryOperationAnswersWithTheBoardsAsTheyAreNow) {
    Fixture f;
    ASSERT_NE(f.port, 0);

    HttpAnswer list = request(f.port, "GET", "/api/boards");
    ASSERT_EQ(list.status, 200) << list.raw;
    EXPECT_EQ(list.headers["content-type"], "application/json");
    EXPECT_EQ(list.headers.count("access-control-allow-origin"), 0u) << "no CORS headers";
    // The list keeps the order in which the fixture added the boards: 0 is pump, 1 is bus1-3, 2 is
    // fan.
    const Json boards = bodyOf(list);
    ASSERT_EQ(boards.size(), 3u);
    EXPECT_EQ(boards[0]["name"], "pump");
    EXPECT_EQ(boards[0]["line"], "bus1");
    EXPECT_EQ(boards[0]["id"], 1);
    EXPECT_EQ(boards[0]["online"], true);
    EXPECT_EQ(boards[0]["origin"], "configured");
    EXPECT_EQ(boards[1]["origin"], "found");
    EXPECT_EQ(boards[0]["relays"], Json::parse("[false,false,false,false]"));
    EXPECT_EQ(boards[0]["inputs"].size(), 4u);

    HttpAnswer one = request(f.port, "GET", "/api/boards/fan");
    ASSERT_EQ(one.status, 200);
    EXPECT_EQ(bodyOf(one)["id"], 9);

    HttpAnswer on = request(f.port, "POST", "/api/boards/pump/relays/1", kJson, R"({"action":"on"})");
    ASSERT_EQ(on.status, 200) << on.raw;
    // Relays count from 0 in the path and in the array, so relays/1 is the second element.
    EXPECT_EQ(bodyOf(on)["relays"], Json::parse("[false,true,false,false]"));
    EXPECT_EQ(f.boards.relay("pump", 1), true);
    HttpAnswer toggle = request(f.port, "POST", "/api/boards/pump/relays/1", kJson, R"({"action":"toggle"})");
    EXPECT_EQ(bodyOf(toggle)["relays"][1], false);
    // Relay 3 was off already: the command is still carried out and answered with 200, not treated
    // as a fault.
    HttpAnswer off = request(f.port, "POST", "/api/boards/pump/relays/3", kJson, R"({"action":"off"})");
    EXPECT_EQ(off.status, 200);
    EXPECT_EQ(f.boards.relay("pump", 3), false);

    // A hidden board is there on the line but not listed until a scan reaches it. ID 20 lies
    // inside the range 18-22 asked for below.
    f.boards.hideBoard("bus2", 20);
    HttpAnswer scan = request(f.port, "POST", "/api/scan", kJson, R"({"line":"bus2","ids":"18-22"})");
    // 202 says that the scan was accepted, not that it is done, so the result has to be waited
    // for: up to 200 rounds of 10 ms, 2 seconds in all. A found board is named after its line and
    // ID, here bus2-20.
    EXPECT_EQ(scan.status, 202) << scan.raw;
    EXPECT_EQ(bodyOf(scan)["ids"], "18-22");
    for (int i = 0; i < 200 && !f.boards.board("bus2-20"); ++i)
        std::this_thread::sleep_for(10ms);
    EXPECT_TRUE(f.boards.board("bus2-20")) << "the scan found the hidden board";
    EXPECT_EQ(request(f.port, "POST", "/api/scan", kJson, "").status, 202) << "both fields are optional";

    HttpAnswer renamed = request(f.port, "POST", "/api/boards/bus1-3/rename", kJson, R"({"to":"heater"})");
    ASSERT_EQ(renamed.status, 200) << renamed.raw;
    EXPECT_EQ(bodyOf(renamed)["name"], "heater");
    EXPECT_EQ(request(f.port, "GET", "/api/boards/heater").status, 200);

    EXPECT_EQ(request(f.port, "DELETE", "/api/boards/heater").status, 200);
    // The same path answered 200 before the removal, so the 404 shows that the board is gone and
    // not that the name was wrong.
    EXPECT_EQ(request(f.port, "GET", "/api/boards/heater").status, 404);

    HttpAnswer page = request(f.port, "GET", "/");
    ASSERT_EQ(page.status, 200);
    EXPECT_EQ(page.headers["content-type"], "text/html; charset=utf-8");
    EXPECT_NE(page.body.find("/app.js"), std::string::npos);
    // The map gives an empty string for a header that is absent, so a missing policy fails here as
    // well.
    EXPECT_NE(page.headers["content-security-policy"].find("default-src 'self'"), std::string::npos);
    for (const char* asset : {"/app.js", "/app.css", "/index.html"})
        EXPECT_EQ(request(f.port, "GET", asset).status, 200) << asset;
}

TEST(WebHttp, RelayCommandsAreAnsweredOnceTheBoardHasAnswered) {
    FakeBoards::Settings slow;
    slow.replyDelay = 300ms;
    Fixture f({}, {}, slow);
    const auto start = std::chrono::steady_clock::now();
    HttpAnswer on = request(f.port, "POST", "/api/boards/fan/relays/0", kJson, R"({"action":"on"})");
    // A lower bound alone: a slow machine can lengthen the wait but not shorten it. An answer sent
    // before the board's 300 ms reply would come in under it.
    EXPECT_GE(std::chrono::steady_clock::now() - start, 300ms);
    ASSERT_EQ(on.status, 200) << on.raw;
    EXPECT_EQ(bodyOf(on)["relays"][0], true) << "the board as read back";
}

// Each row is one refused request, and the rows run in order against the same fixture. As each is
// refused, none changes what the next one meets; the checks after the loop hold the table to that.
TEST(WebHttp, EachFaultHasItsStatusAndAnErrorText) {
    Fixture f;
    // Makes the rows that switch or pulse a relay of fan end in 503. The board is still known, so
    // it is not a 404.
    f.boards.setOnline("fan", false);
    struct Case {
        const char* what;
        const char* method;
        const char* path;
        std::string headers;
        std::string body;
        int status;
    };
    // A relay number is part of the path, so relay 4 of 0 to 3 is a 404, while a bad value in the
    // body is a 400. A name taken or a configured board is a 409. A pulse without "ms" falls back
    // on the relay's own length; relay 0 of pump has none, hence 400. 3600001 ms is one
    // millisecond more than an hour.
    const std::vector<Case> cases = {
        {"unknown board", "GET", "/api/boards/nope", "", "", 404},
        {"relay of an unknown board", "POST", "/api/boards/nope/relays/0", kJson, R"({"action":"on"})", 404},
        {"relay 4", "POST", "/api/boards/pump/relays/4", kJson, R"({"action":"on"})", 404},
        {"unknown path", "GET", "/api/nothing", "", "", 404},
        {"unknown page", "GET", "/secret.txt", "", "", 404},
        {"not JSON", "POST", "/api/boards/pump/relays/0", kJson, "{action: on", 400},
        {"JSON but no object", "POST", "/api/boards/pump/relays/0", kJson, "[1]", 400},
        {"no action", "POST", "/api/boards/pump/relays/0", kJson, "{}", 400},
        {"bad action", "POST", "/api/boards/pump/relays/0", kJson, R"({"action":"maybe"})", 400},
        {"bad ID range", "POST", "/api/scan", kJson, R"({"ids":"0-300"})", 400},
        {"unknown line", "POST", "/api/scan", kJson, R"({"line":"bus9"})", 400},
        {"rename without to", "POST", "/api/boards/bus1-3/rename", kJson, R"({"name":"x"})", 400},
        {"rename to a bad name", "POST", "/api/boards/bus1-3/rename", kJson, R"({"to":"a/b"})", 400},
        {"rename to a name taken", "POST", "/api/boards/bus1-3/rename", kJson, R"({"to":"pump"})", 409},
        {"rename a configured board", "POST", "/api/boards/pump/rename", kJson, R"({"to":"pump2"})", 409},
        {"remove a configured board", "DELETE", "/api/boards/pump", "", "", 409},
        {"remove an unknown board", "DELETE", "/api/boards/nope", "", "", 404},
        {"relay of an offline board", "POST", "/api/boards/fan/relays/0", kJson, R"({"action":"on"})", 503},
        {"a form post", "POST", "/api/boards/pump/relays/0", "Content-Type: application/x-www-form-urlencoded\r\n",
         "action=on", 415},
        {"no content type", "POST", "/api/boards/pump/relays/0", "", R"({"action":"on"})", 415},
        {"too large", "POST", "/api/scan", kJson, std::string(20000, ' '), 413},
        {"wrong method", "PUT", "/api/boards", "", "", 405},
        {"post to the page", "POST", "/", kJson, "{}", 405},
        {"pulse without a pulse_ms", "POST", "/api/boards/pump/relays/0", kJson, R"({"action":"pulse"})", 400},
        {"pulse too short", "POST", "/api/boards/pump/relays/0", kJson, R"({"action":"pulse","ms":5})", 400},
        {"pulse too long", "POST", "/api/boards/pump/relays/0", kJson, R"({"action":"pulse","ms":3600001})", 400},
        {"pulse length as text", "POST", "/api/boards/pump/relays/0", kJson, R"({"action":"pulse","ms":"100"})", 400},
        {"pulse length in ms given to on", "POST", "/api/boards/pump/relays/0", kJson, R"({"action":"on","ms":100})",
         400},
        {"pulse of an unknown board", "POST", "/api/boards/nope/relays/0", kJson, R"({"action":"pulse","ms":50})", 404},
        {"pulse of an offline board", "POST", "/api/boards/fan/relays/0", kJson, R"({"action":"pulse","ms":50})", 503},
        {"describe a configured board", "POST", "/api/boards/pump/describe", kJson, R"({"relays":["a","","",""]})",
         409},
        {"describe an unknown board", "POST", "/api/boards/nope/describe", kJson, "{}", 404},
        {"describe with three names", "POST", "/api/boards/bus1-3/describe", kJson, R"({"relays":["a","b","c"]})",
         400},
        {"describe a bad pulse_ms", "POST", "/api/boards/bus1-3/describe", kJson, R"({"pulse_ms":[0,0,0,5]})", 400},
        {"describe a momentary relay without pulse_ms", "POST", "/api/boards/bus1-3/describe", kJson,
         R"({"momentary":[1]})", 400},
        {"describe with a misspelt key", "POST", "/api/boards/bus1-3/describe", kJson, R"({"relay":["a","","",""]})",
         400},
        {"read a description", "GET", "/api/boards/bus1-3/describe", "", "", 405},
    };
    for (const Case& c : cases) {
        const HttpAnswer answer = request(f.port, c.method, c.path, c.headers, c.body);
        EXPECT_EQ(answer.status, c.status) << c.what << "\n" << answer.raw;
        const Json body = bodyOf(answer);
        // Unknown pages and wrong methods need a JSON error as well, not just the API's own
        // faults. The order of the tests matters: operator[] on a const object needs the key to be
        // there, so contains() has to be asked first.
        EXPECT_TRUE(body.is_object() && body.contains("error") && body["error"].is_string() &&
                    !body["error"].get<std::string>().empty())
            << c.what << ": " << answer.body;
    }
    EXPECT_EQ(f.boards.relay("pump", 0), false) << "no refused request switched anything";
    // bus1-3 is the found board at which the refused descriptions were aimed, one of them with a
    // pulse length of 5 for relay 3. All zeros show that no part of such a request was kept.
    EXPECT_EQ(bodyOf(request(f.port, "GET", "/api/boards/bus1-3"))["description"]["pulse_ms"],
              Json::parse("[0,0,0,0]"))
        << "no refused description was taken";

    // A scan running on the line: a second one is refused, as is a command on it.
    FakeBoards::Settings slowScan;
    // Slows the scan down so that the range 1-20 is still being worked through when the next two
    // requests arrive.
    slowScan.scanStep = 100ms;
    Fixture busy({}, {}, slowScan);
    ASSERT_EQ(request(busy.port, "POST", "/api/scan", kJson, R"({"line":"bus1","ids":"1-20"})").status, 202);
    EXPECT_EQ(request(busy.port, "POST", "/api/scan", kJson, R"({"line":"bus1"})").status, 503);
    // pump is on bus1, the line being scanned, so its command is turned away with 503 although the
    // board itself is online.
    EXPECT_EQ(request(busy.port, "POST", "/api/boards/pump/relays/0", kJson, R"({"action":"on"})").status, 503);
}

TEST(WebHttp, AnOversizedBodyIsRefusedUnreadAndAChunkedOneToo) {
    Fixture f;
    // Content-Length alone says it: 413 before the body comes.
    HttpAnswer big = web_support::exchangeRaw(
        f.port, "POST /api/scan HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
                "Content-Length: 100000000\r\n\r\n{");
    // One byte of the 100000000 announced has been sent. A server that waited for the rest would
    // give no answer here.
    EXPECT_EQ(big.status, 413) << big.raw;
    std::string chunked = "POST /api/scan HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
                          "Transfer-Encoding: chunked\r\nConnection: close\r\n\r\n";
    // Chunk sizes are hexadecimal: 1000 is 4096 bytes, so ten chunks make 40960. No length is
    // announced, so the server has to count the bytes as they come in.
    for (int i = 0; i < 10; ++i)
        chunked += "1000\r\n" + std::string(4096, ' ') + "\r\n";
    // The chunk of size 0 ends the body. The request is complete, so the 413 is about its size and
    // not about a body cut short.
    chunked += "0\r\n\r\n";
    EXPECT_EQ(web_support::exchangeRaw(f.port, chunked).status, 413);
    // Headers beyond the bound: the library refuses them itself.
    HttpAnswer header = request(f.port, "GET", "/api/boards", "X-Big: " + std::string(40000, 'a') + "\r\n");
    // The library picks the status itself, so any error status will do.
    EXPECT_GE(header.status, 400) << header.raw.substr(0, 200);
    // The refusals before this must not have harmed the server: an ordinary request still gets
    // through.
    EXPECT_EQ(request(f.port, "GET", "/api/boards").status, 200);
}

TEST(WebHttp, BasicAuthLetsTheRightPasswordInAndWarnsOfWrongOnes) {
    WebSettings web;
    web.password = "correct horse";
    Fixture f(web);
    HttpAnswer none = request(f.port, "GET", "/api/boards");
    EXPECT_EQ(none.status, 401);
    // rfind with position 0 looks at the start of the string alone, so this reads as "begins
    // with". An absent header gives an empty string and fails.
    EXPECT_EQ(none.headers["www-authenticate"].rfind("Basic realm=", 0), 0u) << none.raw;
    EXPECT_EQ(request(f.port, "GET", "/", web_support::basicAuth("u", "wrong")).status, 401);
    // One character short of the password. A comparison that stopped at the end of the shorter
    // text would let it in.
    EXPECT_EQ(request(f.port, "GET", "/", web_support::basicAuth("u", "correct hors")).status, 401);
    // Not base64 at all: a header that cannot be decoded has to end in 401 like a wrong password.
    EXPECT_EQ(request(f.port, "GET", "/", "Authorization: Basic !!!\r\n").status, 401);
    // The user name does not count: "anyone" gets in here and an empty name below, both with the
    // right password.
    EXPECT_EQ(request(f.port, "GET", "/api/boards", web_support::basicAuth("anyone", "correct horse")).status, 200);
    EXPECT_EQ(request(f.port, "POST", "/api/boards/pump/relays/0", web_support::basicAuth("", "correct horse") + kJson,
                      R"({"action":"on"})").status,
              200);
    const auto warnings = f.warningLines();
    ASSERT_FALSE(warnings.empty());
    EXPECT_NE(warnings[0].find("failed login"), std::string::npos) << warnings[0];
    // "wrong" is the first password tried above. The check looks for that word anywhere in the
    // line, so the text of the warning itself must not contain it either.
    EXPECT_EQ(warnings[0].find("wrong"), std::string::npos) << "a password tried is never logged";
    // Many failed logins: still a few lines, not one per try.
    for (int i = 0; i < 50; ++i)
        request(f.port, "GET", "/", web_support::basicAuth("u", "guess" + std::to_string(i)));
    // The limit counts the lines from the earlier failures too, so more than fifty failed logins
    // leave five lines at most.
    EXPECT_LE(f.warningLines().size(), 5u);
}

TEST(WebHttp, ARequestFromAnotherOriginOrAForeignHostIsRefused) {
    Fixture f;
    const std::string on = R"({"action":"on"})";
    // An origin is scheme, host and port together, so the port the system picked has to be in it.
    const std::string own = "Origin: http://127.0.0.1:" + std::to_string(f.port) + "\r\n";
    EXPECT_EQ(request(f.port, "POST", "/api/boards/pump/relays/0", "Origin: http://evil.example\r\n" + kJson, on).status,
              403);
    // Browsers send the word null for an origin they will not name, such as a sandboxed frame. It
    // counts as a foreign origin, not as a missing header.
    EXPECT_EQ(request(f.port, "POST", "/api/boards/pump/relays/0", "Origin: null\r\n" + kJson, on).status, 403);
    EXPECT_EQ(request(f.port, "DELETE", "/api/boards/bus1-3", "Origin: http://evil.example\r\n").status, 403);
    // A 403 alone would not show that nothing happened, so the boards are looked at too. This has
    // to stand before the request with the own origin, which does switch relay 0 on.
    EXPECT_EQ(f.boards.relay("pump", 0), false);
    EXPECT_TRUE(f.boards.board("bus1-3"));
    EXPECT_EQ(request(f.port, "POST", "/api/boards/pump/relays/0", own + kJson, on).status, 200);

    // DNS rebinding: a name of the attacker's that resolves to 127.0.0.1.
    EXPECT_EQ(request(f.port, "GET", "/api/boards", "Host: attacker.example:" + std::to_string(f.port) + "\r\n").status,
              403);
    // The name begins with a loopback address but is an ordinary domain name. A check of the
    // beginning alone would take it.
    EXPECT_EQ(request(f.port, "GET", "/", "Host: 127.0.0.1.nip.example\r\n").status, 403);
    for (const std::string host : {"localhost", "localhost:8080", "127.0.0.1", "127.1.2.3:80", "[::1]:8080", "[::1]",
                                   "LOCALHOST", "app.localhost:1"})
        EXPECT_EQ(request(f.port, "GET", "/api/boards", "Host: " + host + "\r\n").status, 200) << host;
    EXPECT_FALSE(f.warningLines().empty());
}

TEST(WebHttp, BehindAReverseProxyItsOriginAndHostAreTaken) {
    WebSettings web;
    // One setting covers both checks: its host is taken in Host and the whole of it in Origin.
    web.proxyOrigin = "https://boards.example.org";
    Fixture f(web);
    const std::string on = R"({"action":"on"})";
    EXPECT_EQ(request(f.port, "POST", "/api/boards/pump/relays/0",
                      "Host: boards.example.org\r\nOrigin: https://boards.example.org\r\n" + kJson, on).status,
              200);
    // Two things at once: a loopback Host still passes with a proxy configured, and the host in
    // Origin is compared without regard to case.
    EXPECT_EQ(request(f.port, "POST", "/api/boards/pump/relays/0",
                      "Host: 127.0.0.1:8080\r\nOrigin: https://Boards.Example.org\r\n" + kJson, on).status,
              200)
        << "a proxy that sends its upstream as Host";
    EXPECT_EQ(request(f.port, "POST", "/api/boards/pump/relays/0",
                      "Host: 127.0.0.1:8080\r\nOrigin: http://boards.example.org\r\n" + kJson, on).status,
              403)
        << "another scheme is another origin";
    // Setting a proxy origin adds that one host. It does not open the door to others, not even
    // under the same domain.
    EXPECT_EQ(request(f.port, "GET", "/api/boards", "Host: other.example.org\r\n").status, 403);
}

TEST(WebHttp, LoopbackHostNames) {
    // The argument is a Host header's value, port included. A trailing dot, as in a fully
    // qualified name, and an IPv4 address mapped into IPv6 count as loopback too.
    for (const std::string host : {"localhost", "localhost.", "a.localhost", "127.0.0.1:1", "[::1]:80", "[::ffff:127.0.0.1]"})
        EXPECT_TRUE(mqtt_bridge::isLoopbackHost(host)) << host;
    for (const std::string host : {"", "localhost.example", "128.0.0.1", "[::2]", "[::1", "[::1]x", "127.0.0.1:",
                                   "127.0.0.1:8o", "evil.com", "localhostx", "::1"})
        EXPECT_FALSE(mqtt_bridge::isLoopbackHost(host)) << host;
}

TEST(WebHttp, AClientSendingAByteASecondIsCutOff) {
    HttpSettings http;
    // The deadline is for the request as a whole. A limit on the silence between bytes would not
    // help here, since a byte comes every second.
    http.requestDeadline = 2000ms;
    Fixture f({}, http);
    const int fd = web_support::connectLoopback(f.port);
    ASSERT_GE(fd, 0);
    // 45 bytes, so at a byte a second the request would take about 45 seconds, far beyond the 2
    // second deadline.
    const std::string slow = "GET /api/boards HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    const auto start = std::chrono::steady_clock::now();
    bool cut = false;
    for (char c : slow) {
        // closedWithin() does two jobs: it sets the pace of a second between bytes and notices the
        // server closing. A failed send counts as cut off too, as the close may show up there
        // first.
        if (!web_support::sendAll(fd, std::string(1, c)) || web_support::closedWithin(fd, 1000ms)) {
            cut = true;
            break;
        }
    }
    const auto took = std::chrono::steady_clock::now() - start;
    ::close(fd);
    EXPECT_TRUE(cut) << "the whole request went through at a byte a second";
    // Well above the 2 second deadline, to leave room for a slow machine, yet less than half the
    // time the whole request would take.
    EXPECT_LT(took, 20s);
    EXPECT_EQ(request(f.port, "GET", "/api/boards").status, 200);
}

TEST(WebHttp, FiveHundredIdleConnectionsLeaveThePageAnswering) {
    rlimit files{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &files), 0);
    // Client and server live in one process, so 500 connections take about 1000 descriptors, close
    // to a common soft limit of 1024. A process may raise its soft limit up to the hard one
    // without privileges; where the hard limit is lower, the test runs with what it has.
    if (files.rlim_cur < 1400 && files.rlim_max >= 1400) {
        files.rlim_cur = 1400;
        ::setrlimit(RLIMIT_NOFILE, &files);
    }
    Fixture f;
    std::vector<int> idle;
    for (int i = 0; i < 500; ++i) {
        const int fd = web_support::connectLoopback(f.port);
        ASSERT_GE(fd, 0) << "connection " << i;
        idle.push_back(fd);
    }
    // Some of them half-way into a request.
    for (int i = 0; i < 100; ++i)
        web_support::sendAll(idle[i], "GET / HTTP/1.1\r\nHo");
    // Asked while all 500 connections are open and 100 of them have an unfinished request, so
    // neither kind may keep a new client from being served.
    HttpAnswer page = request(f.port, "GET", "/");
    EXPECT_EQ(page.status, 200);
    EXPECT_EQ(request(f.port, "GET", "/api/boards").status, 200);
    for (int fd : idle)
        ::close(fd);
}

TEST(WebHttp, APulseIsAnsweredOnAndItsOffComesAsAnEvent) {
    Fixture f;
    mqtt_bridge::BoardDescription description;
    // Entries go by relay number, with an empty name or a 0 for "none". Relay 3 is the one with a
    // length of its own, 300 ms.
    description.relays = {"pump", "", "", "door"};
    description.inputs = {"float", "", "", ""};
    description.pulseMs = {0, 0, 0, 300};
    // Held as a flag per relay, but shown by the API as a list of relay numbers: this becomes
    // "momentary": [3].
    description.momentary[3] = true;
    f.boards.setDescription("pump", description);

    const Json listed = bodyOf(request(f.port, "GET", "/api/boards/pump"));
    EXPECT_EQ(listed["description"], Json::parse(R"({"relays": ["pump", "", "", "door"], "inputs": ["float", "", "", ""],
                                                      "pulse_ms": [0, 0, 0, 300], "momentary": [3]})"));
    EXPECT_EQ(listed["pulsing"], Json::array());
    EXPECT_EQ(bodyOf(request(f.port, "GET", "/api/boards/fan"))["description"],
              Json::parse(R"({"relays": ["", "", "", ""], "inputs": ["", "", "", ""], "pulse_ms": [0, 0, 0, 0],
                              "momentary": []})"))
        << "every key, also for a board without names";

    const int fd = web_support::connectLoopback(f.port);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(web_support::sendAll(fd, "GET /api/events HTTP/1.1\r\nHost: localhost\r\n\r\n"));
    // fan is the last board in the picture, so reading as far as its name takes in pump's
    // description on the way.
    ASSERT_NE(web_support::readUntil(fd, "\"name\":\"fan\"", 5000ms).find("\"pulse_ms\":[0,0,0,300]"),
              std::string::npos);

    // The relay's own length; answered while it is on.
    HttpAnswer pulse = request(f.port, "POST", "/api/boards/pump/relays/3", kJson, R"({"action":"pulse"})");
    ASSERT_EQ(pulse.status, 200) << pulse.raw;
    // The answer shows the relay on: it comes during the pulse and does not wait for the 300 ms to
    // pass.
    EXPECT_EQ(bodyOf(pulse)["relays"], Json::parse("[false,false,false,true]"));
    EXPECT_EQ(bodyOf(pulse)["pulsing"], Json::parse("[3]"));
    // The board events after the picture: on and pulsing, then off by itself and no longer pulsing.
    const std::string events = web_support::readUntil(fd, "\"momentary\":[3]},\"pulsing\":[]}", 10000ms);
    // Searched from the front for on and from the back for off. The first picture shows all relays
    // off as well, so a search for off from the front would find that and come out before the
    // pulse.
    const std::size_t on = events.find("\"relays\":[false,false,false,true]");
    const std::size_t off = events.rfind("\"relays\":[false,false,false,false]");
    ASSERT_NE(on, std::string::npos) << events;
    ASSERT_NE(off, std::string::npos) << events;
    EXPECT_LT(on, off) << events;
    // The search starts at the relay state just found, so a "pulsing" from an earlier event cannot
    // satisfy it.
    EXPECT_NE(events.find("\"pulsing\":[3]", on), std::string::npos) << events;
    EXPECT_NE(events.find("\"pulsing\":[]", off), std::string::npos) << events;
    EXPECT_EQ(bodyOf(request(f.port, "GET", "/api/boards/pump"))["pulsing"], Json::array());
    ::close(fd);

    // A length given: also for a relay without one of its own.
    HttpAnswer given = request(f.port, "POST", "/api/boards/pump/relays/0", kJson, R"({"action":"pulse","ms":50})");
    ASSERT_EQ(given.status, 200) << given.raw;
    EXPECT_EQ(bodyOf(given)["relays"][0], true);
    // Waits up to 500 rounds of 10 ms, 5 seconds, for a pulse of 50 ms, and leaves as soon as the
    // relay is off.
    for (int i = 0; i < 500 && f.boards.relay("pump", 0) == true; ++i)
        std::this_thread::sleep_for(10ms);
    EXPECT_EQ(f.boards.relay("pump", 0), false);
}

// Three descriptions go to the same board one after the other, and each check depends on what the
// earlier ones left behind. A key that is present replaces its whole list; a key left out keeps
// the old one.
TEST(WebHttp, AFoundBoardIsDescribedAndWhatIsLeftOutStays) {
    Fixture f;
    HttpAnswer described = request(f.port, "POST", "/api/boards/bus1-3/describe", kJson,
                                   R"({"relays": ["", "", "", "gate"], "pulse_ms": [0, 0, 0, 800], "momentary": [3]})");
    ASSERT_EQ(described.status, 200) << described.raw;
    EXPECT_EQ(bodyOf(described)["description"]["relays"], Json::parse(R"(["", "", "", "gate"])"));

    HttpAnswer inputs = request(f.port, "POST", "/api/boards/bus1-3/describe", kJson,
                                R"({"inputs": ["door", "", "", ""]})");
    ASSERT_EQ(inputs.status, 200) << inputs.raw;
    // Compared as a whole: the inputs are new, while relays, pulse_ms and momentary are still
    // those of the first request, which this one did not mention.
    EXPECT_EQ(bodyOf(inputs)["description"], Json::parse(R"({"relays": ["", "", "", "gate"],
        "inputs": ["door", "", "", ""], "pulse_ms": [0, 0, 0, 800], "momentary": [3]})"));

    // Taken off again: a momentary relay loses its button with its length, both at once.
    HttpAnswer cleared = request(f.port, "POST", "/api/boards/bus1-3/describe", kJson,
                                 R"({"pulse_ms": [0, 0, 0, 0], "momentary": []})");
    ASSERT_EQ(cleared.status, 200) << cleared.raw;
    EXPECT_EQ(bodyOf(cleared)["description"]["momentary"], Json::array());
    // The name was not in the last request, so taking off the length and the button must leave it
    // alone.
    EXPECT_EQ(bodyOf(cleared)["description"]["relays"][3], "gate");
}

TEST(WebHttp, EventsBringTheWholePictureThenEachChange) {
    HttpSettings http;
    // Small enough to reach with two sockets, so that the third stream below meets the cap.
    http.streamLimit = 2;
    Fixture f({}, http);
    const int fd = web_support::connectLoopback(f.port);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(web_support::sendAll(fd, "GET /api/events HTTP/1.1\r\nHost: localhost\r\n\r\n"));
    const std::string picture = web_support::readUntil(fd, "\"name\":\"fan\"", 5000ms);
    EXPECT_NE(picture.find("text/event-stream"), std::string::npos) << picture;
    EXPECT_NE(picture.find("event: boards"), std::string::npos) << picture;
    EXPECT_NE(picture.find("\"name\":\"fan\""), std::string::npos) << picture;

    f.boards.setInput("fan", 2, true);
    // A blank line ends an event in a text/event-stream, so this reads up to the end of one.
    const std::string change = web_support::readUntil(fd, "\n\n", 5000ms);
    EXPECT_NE(change.find("event: board"), std::string::npos) << change;
    // Input 2 is the third element. The event carries the board's inputs in full, not just the one
    // that changed.
    EXPECT_NE(change.find("\"inputs\":[false,false,true,false]"), std::string::npos) << change;

    HttpAnswer renamed = request(f.port, "POST", "/api/boards/bus1-3/rename", kJson, R"({"to":"heater"})");
    ASSERT_EQ(renamed.status, 200);
    const std::string rename = web_support::readUntil(fd, "\n\n", 5000ms);
    EXPECT_NE(rename.find("event: renamed"), std::string::npos) << rename;
    EXPECT_NE(rename.find("\"from\":\"bus1-3\""), std::string::npos) << rename;

    // The stream cap: a third is refused while the page still answers.
    const int second = web_support::connectLoopback(f.port);
    ASSERT_TRUE(web_support::sendAll(second, "GET /api/events HTTP/1.1\r\nHost: localhost\r\n\r\n"));
    // Waiting for the second stream's picture makes sure that it is open and counted before the
    // third is tried.
    EXPECT_NE(web_support::readUntil(second, "event: boards", 5000ms).find("event: boards"), std::string::npos);
    HttpAnswer third = request(f.port, "GET", "/api/events");
    EXPECT_EQ(third.status, 503) << third.raw;
    EXPECT_EQ(request(f.port, "GET", "/").status, 200);

    // The refused third request must not have left a subscription behind.
    EXPECT_EQ(f.boards.subscribers(), 2);
    ::close(fd);
    ::close(second);
    // A client that has gone is noticed on the next event and unsubscribed.
    for (int i = 0; i < 200 && f.boards.subscribers() > 0; ++i) {
        // The value alternates, true in round 0 and false in round 1, so that each round is a real
        // change and gives the server something to write to the closed sockets. With 20 ms a round
        // the wait ends after about 4 seconds.
        f.boards.setInput("fan", 0, i % 2 == 0);
        std::this_thread::sleep_for(20ms);
    }
    EXPECT_EQ(f.boards.subscribers(), 0);
}

TEST(WebHttp, HttpsServesThePageAndTakesItsOwnOrigin) {
    if (MHD_is_feature_supported(MHD_FEATURE_TLS) != MHD_YES)
        GTEST_SKIP() << "this libmicrohttpd has no TLS";
    // mkdtemp() writes the name it chose over the X's, so this has to be a writable array and not
    // a pointer to a literal.
    char pattern[] = "/tmp/tolvane-web-tls-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    const std::string dir = pattern;
    // A self-signed certificate made afresh for each run. With -nodes the key is written
    // unencrypted, as it is handed to the server as plain PEM with no passphrase.
    const std::string make = "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout " + dir +
                             "/key.pem -out " + dir + "/cert.pem -subj /CN=localhost -days 2 >/dev/null 2>&1";
    ASSERT_EQ(std::system(make.c_str()), 0) << "openssl is needed for this test";
    // Reads a whole file into a string. A file that cannot be opened gives an empty string, which
    // the checks on the answer then turn into a failure.
    const auto read = [](const std::string& path) {
        std::ifstream in(path);
        return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    };
    HttpSettings http;
    http.certificatePem = read(dir + "/cert.pem");
    http.keyPem = read(dir + "/key.pem");
    Fixture f({}, http);
    ASSERT_TRUE(f.server->tls());
    // openssl's client carries the requests; what it prints is the answer.
    const auto overTls = [&](const std::string& raw) {
        // The unnamed stream is destroyed at the end of this statement, which flushes and closes
        // the file before openssl reads it.
        std::ofstream(dir + "/request") << raw;
        // -quiet keeps session details out of the answer and also makes the client stay on after
        // its input has ended; otherwise it could leave before the answer came. The timeout bounds
        // the wait if the server does not close.
        const std::string command = "timeout 20 openssl s_client -quiet -connect 127.0.0.1:" + std::to_string(f.port) +
                                    " < " + dir + "/request > " + dir + "/answer 2>/dev/null";
        // Its exit status says little (it ends when the server closes): the answer is checked.
        [[maybe_unused]] const int status = std::system(command.c_str());
        return read(dir + "/answer");
    };
    // Connection: close makes the server end the connection after its answer, and that is what
    // ends the openssl client.
    const std::string page = overTls("GET / HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n");
    EXPECT_EQ(page.rfind("HTTP/1.1 200", 0), 0u) << page.substr(0, 200);
    const std::string body = R"({"action":"on"})";
    // Written out by hand, so the Content-Length has to be worked out from the body. The Origin
    // has the https scheme: over TLS the server has to count that as its own.
    const std::string post = "POST /api/boards/pump/relays/2 HTTP/1.1\r\nHost: localhost:" + std::to_string(f.port) +
                             "\r\nOrigin: https://localhost:" + std::to_string(f.port) +
                             "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
                             "\r\nConnection: close\r\n\r\n" + body;
    const std::string switched = overTls(post);
    EXPECT_EQ(switched.rfind("HTTP/1.1 200", 0), 0u) << switched.substr(0, 300);
    EXPECT_EQ(f.boards.relay("pump", 2), true);
    // Plain HTTP to the HTTPS port gets nowhere.
    EXPECT_NE(request(f.port, "GET", "/api/boards").status, 200);
    std::filesystem::remove_all(dir);
}

TEST(WebHttp, TheDaemonsWebServiceStartsFromTheConfiguration) {
    char pattern[] = "/tmp/tolvane-web-service-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    const std::string dir = pattern;
    // The file ends in a newline, as an editor would leave it. The login below uses the password
    // without it, so loading must take it off.
    std::ofstream(dir + "/web.password") << "hunter2\n";
    // A [web] section and no MQTT section: the web service has to be able to run on its own. Port
    // 0 again leaves the choice to the system.
    const auto config = mqtt_bridge::parseConfig("[web]\nlisten = \"127.0.0.1:0\"\npassword_file = \"" + dir +
                                                     "/web.password\"\n[[line]]\nname = \"bus1\"\nhost = \"h\"\n",
                                                 "mqtt.toml");
    ASSERT_TRUE(config.web);
    EXPECT_FALSE(config.mqtt);
    mqtt_bridge::WebSecrets secrets;
    std::string error;
    ASSERT_TRUE(mqtt_bridge::loadWebSecrets(*config.web, secrets, error)) << error;
    FakeBoards boards;
    boards.addBoard("pump", "bus1", 1);
    mqtt_bridge::WebService service(boards, *config.web, secrets);
    ASSERT_TRUE(service.start(error)) << error;
    ASSERT_NE(service.port(), 0);
    EXPECT_EQ(request(service.port(), "GET", "/api/boards/pump", web_support::basicAuth("", "hunter2")).status, 200);
    EXPECT_EQ(request(service.port(), "GET", "/api/boards/pump").status, 401);

    // A port in use: one line that says which.
    mqtt_bridge::WebConfig taken = *config.web;
    // Copied from the running configuration, but with the port the first service really got. That
    // one is still listening, so the second cannot bind it.
    taken.port = service.port();
    mqtt_bridge::WebService second(boards, taken, secrets);
    EXPECT_FALSE(second.start(error));
    EXPECT_NE(error.find("127.0.0.1:" + std::to_string(taken.port)), std::string::npos) << error;
    // The text is meant as a single log line, so a line break in it would be a fault.
    EXPECT_EQ(error.find('\n'), std::string::npos);
    service.stop();
    std::filesystem::remove_all(dir);
}

TEST(WebHttp, ABoardThatNeverAnswersOrAStopLeavesNoRequestHanging) {
    FakeBoards::Settings never;
    // Far longer than the 300 ms answer deadline, so in the first part the server gives up well
    // before the board replies.
    never.replyDelay = 5000ms;
    HttpSettings http;
    http.answerDeadline = 300ms;
    {
        // In a block of its own, so that this server is stopped and gone before the second one
        // starts.
        Fixture f({}, http, never);
        HttpAnswer late = request(f.port, "POST", "/api/boards/pump/relays/0", kJson, R"({"action":"on"})");
        EXPECT_EQ(late.status, 503) << late.raw;
        EXPECT_NE(late.body.find("no answer"), std::string::npos) << late.body;
    }
    // Now a minute, so that the deadline cannot be what ends the request in the second part; the
    // stop has to.
    http.answerDeadline = 60000ms;
    Fixture f({}, http, never);
    HttpAnswer during;
    std::thread waiting([&] {
        during = request(f.port, "POST", "/api/boards/pump/relays/0", kJson, R"({"action":"on"})");
    });
    // Gives the request time to reach the server and start waiting for the board. Without it the
    // stop could come first and there would be no open request to end.
    std::this_thread::sleep_for(300ms);
    const auto start = std::chrono::steady_clock::now();
    f.server->stop();
    // The join comes before during is read: the other thread writes it, and joining makes that
    // write visible here.
    waiting.join();
    // Below both the board's 5 second delay and the minute's deadline, so an answer within it can
    // come from neither.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
    EXPECT_EQ(during.status, 503) << during.raw;
}

TEST(WebHttp, AnEventClientThatLeftIsFoundByTheKeepAlive) {
    HttpSettings http;
    // Short, so that several keep-alives pass within the waits below.
    http.keepAliveInterval = 200ms;
    Fixture f({}, http);
    const int fd = web_support::connectLoopback(f.port);
    ASSERT_TRUE(web_support::sendAll(fd, "GET /api/events HTTP/1.1\r\nHost: localhost\r\n\r\n"));
    // In an event stream a line beginning with a colon is a comment, which clients skip. It can be
    // sent at any interval without looking like an event.
    EXPECT_NE(web_support::readUntil(fd, ": keep-alive", 5000ms).find(": keep-alive"), std::string::npos);
    EXPECT_EQ(f.boards.subscribers(), 1);
    ::close(fd);
    // No event comes; the comment lines find the closed socket.
    for (int i = 0; i < 250 && f.boards.subscribers() > 0; ++i)
        std::this_thread::sleep_for(20ms);
    // The loop allows 5 seconds, room for about 25 keep-alives. More than one may be needed, as
    // the first write to a socket closed at the other end can still succeed.
    EXPECT_EQ(f.boards.subscribers(), 0);
    // The door keeps a count of its own, so both have to come back to zero: the subscription at
    // the boards and the stream's place under the cap.
    EXPECT_EQ(f.door.streams(), 0u);
}

// The board service's view of a board as the API shows it: two boards answering
// its ID are said, as in the MQTT boards list.
TEST(WebBoardJson, ABoardSharingItsIdSaysSo) {
    mqtt_bridge::BoardInfo info;
    info.name = "bus1-5";
    info.line = "bus1";
    info.id = 5;
    info.found = true;
    // Without a duplicate the key is left out altogether, not sent as false.
    EXPECT_FALSE(mqtt_bridge::boardJson(mqtt_bridge::webBoard(info)).contains("duplicate_id"));
    info.duplicateId = true;
    const auto json = mqtt_bridge::boardJson(mqtt_bridge::webBoard(info));
    // value() gives false when the key is missing, so a lost key shows up as a failed check with
    // the JSON printed, not as an exception.
    EXPECT_EQ(json.value("duplicate_id", false), true) << json.dump();
    EXPECT_EQ(json["origin"], "found");
    // No relay state was set on info, yet the array has its four entries, so a reader can go by
    // relay number from the start.
    EXPECT_EQ(json["relays"].size(), 4u);
}
