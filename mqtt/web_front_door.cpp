/*
 * Turns HTTP requests into WebBoards calls, and the boards' results and events back into JSON.
 * handle() checks a request in a fixed order (Host on a loopback listener, password, Origin), then
 * passes /api paths to api() and looks up other paths among the built-in files. api() checks body,
 * path and method before it calls the boards; most commands finish later, through a callback that
 * holds the exchange. openEvents() sends a new client the whole picture first and queues the
 * events that arrive meanwhile. The open clients sit in a shared Streams registry, which the close
 * callbacks hold weakly because they may outlive the front door.
 */
#include "web_front_door.h"

#include "frame.h"
#include "text.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cctype>
#include <map>

namespace mqtt_bridge {

using common::Json;

namespace {

std::string lower(std::string text) {
    // The lambda takes unsigned char because std::tolower is undefined for negative values, which
    // a plain char above 127 can have.
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

// Compares without stopping at the first difference, so the time taken does not
// tell how much of a guessed password was right.
bool sameSecret(const std::string& given, const std::string& expected) {
    // A length mismatch is noted up front, yet the loop still runs over all of `given`, so the
    // work depends on the guess's length and not on where it differs. The index wraps round
    // `expected` when the guess is longer, and the max() keeps the modulo from dividing by zero
    // when `expected` is empty.
    unsigned char difference = given.size() == expected.size() ? 0 : 1;
    for (std::size_t i = 0; i < given.size(); ++i)
        difference |= static_cast<unsigned char>(given[i] ^ expected[i % std::max<std::size_t>(1, expected.size())]);
    return difference == 0;
}

// Splits after the leading slash and keeps empty parts: "/api/boards" gives "api", "boards", while
// "/api/boards/" gives "api", "boards", "". api() relies on that last empty part to tell a missing
// board name from the board list.
std::vector<std::string> splitPath(const std::string& path) {
    std::vector<std::string> parts;
    std::size_t start = 1;
    // `<=` and not `<`: after a trailing slash, start equals the size, and that last round adds
    // the empty part.
    while (start <= path.size()) {
        const std::size_t slash = path.find('/', start);
        const std::size_t end = slash == std::string::npos ? path.size() : slash;
        parts.push_back(path.substr(start, end - start));
        if (slash == std::string::npos)
            break;
        start = slash + 1;
    }
    return parts;
}

int faultStatus(WebFault fault) {
    switch (fault) {
    case WebFault::None:
        return 200;
    case WebFault::UnknownBoard:
        return 404;
    case WebFault::NameTaken:
    case WebFault::NotFound:
    case WebFault::Changed:
        return 409;
    case WebFault::BadName:
    case WebFault::BadRequest:
        return 400;
    case WebFault::Offline:
    case WebFault::LineBusy:
        return 503;
    case WebFault::NotSaved:
        return 500;
    }
    // Reached only by a value outside the enum. The switch has no default, so a compiler can warn
    // when a new WebFault is not handled here.
    return 500;
}

// no-store because board states go stale at once: a cached answer would show relays as they were.
HttpResponse jsonOk(int status, const Json& body) {
    HttpResponse response;
    response.status = status;
    response.body = common::jsonCompact(body) + "\n";
    response.headers.emplace_back("Cache-Control", "no-store");
    return response;
}

// The common end of the commands: a fault becomes its status with the message as error text, a
// success becomes 200 with the board, or {} when there is none to show, so a client can parse a
// JSON object either way.
HttpResponse answerOf(const WebResult& result) {
    if (result.fault != WebFault::None)
        return jsonError(faultStatus(result.fault), result.message);
    return jsonOk(200, result.board ? boardJson(*result.board) : Json::object());
}

// The page's own files only; nothing it loads comes from elsewhere.
void addPageHeaders(HttpResponse& response) {
    response.headers.emplace_back("Content-Security-Policy",
                                  "default-src 'self'; img-src 'self' data:; frame-ancestors 'none'; "
                                  "form-action 'none'; base-uri 'none'");
    response.headers.emplace_back("X-Content-Type-Options", "nosniff");
    response.headers.emplace_back("X-Frame-Options", "DENY");
    response.headers.emplace_back("Referrer-Policy", "no-referrer");
    // no-cache lets the browser keep a file but makes it ask again before each use, so a page from
    // before an upgrade is not shown unchecked.
    response.headers.emplace_back("Cache-Control", "no-cache");
}

// Parameters and surrounding blanks do not count: " Application/JSON ; charset=utf-8" is cut at
// the semicolon, lowered and trimmed to "application/json". With no semicolon, find() gives npos
// and substr() takes the whole value.
bool isJsonType(const std::string& contentType) {
    std::string type = lower(contentType.substr(0, contentType.find(';')));
    while (!type.empty() && (type.back() == ' ' || type.back() == '\t'))
        type.pop_back();
    while (!type.empty() && (type.front() == ' ' || type.front() == '\t'))
        type.erase(0, 1);
    return type == "application/json";
}

// The relays of a bit mask as numbers: [0, 3].
Json relayNumbers(unsigned mask) {
    Json list = Json::array();
    for (int k = 0; k < 4; ++k)
        if ((mask >> k) & 1U)
            list.push_back(k);
    return list;
}

// Every key of a description, also those at none, so that a script or the page
// need not know the defaults.
Json descriptionWhole(const BoardDescription& description) {
    // Packs the flags into a mask so that relayNumbers() can list them: relays 1 and 3 momentary
    // give 2 | 8 = 10, and so [1, 3].
    unsigned momentary = 0;
    for (int k = 0; k < 4; ++k)
        momentary |= description.momentary[k] ? 1U << k : 0U;
    return Json{{"relays", description.relays},
                {"inputs", description.inputs},
                {"pulse_ms", description.pulseMs},
                {"momentary", relayNumbers(momentary)}};
}

} // namespace

// Starts from the listing's own JSON and adds the live parts to it. In "relays" and "inputs" the
// position is the number, so [true, false, false, false] means relay 0 is on; "pulsing" instead
// lists the relay numbers themselves.
Json boardJson(const WebBoard& board) {
    const BoardListing& b = board.listing;
    Json relays = Json::array();
    Json inputs = Json::array();
    for (bool on : board.relays)
        relays.push_back(on);
    for (bool on : board.inputs)
        inputs.push_back(on);
    Json json = listingJson(b);
    json["relays"] = relays;
    json["inputs"] = inputs;
    json["description"] = descriptionWhole(board.description);
    json["pulsing"] = relayNumbers(board.pulsing);
    return json;
}

std::string sseEvent(const std::string& type, const Json& data) {
    // compact JSON holds no line break: one data line.
    return "event: " + type + "\ndata: " + common::jsonCompact(data) + "\n\n";
}

// Maps each event kind to its SSE type and to just the fields that kind fills. A new kind needs a
// case here, otherwise it yields "" and the client is sent nothing it can read.
std::string sseEvent(const WebEvent& event) {
    switch (event.kind) {
    case WebEvent::Kind::Board:
        return sseEvent("board", boardJson(event.board));
    case WebEvent::Kind::Found:
        return sseEvent("found", boardJson(event.board));
    case WebEvent::Kind::Renamed:
        return sseEvent("renamed", Json{{"from", event.from}, {"board", boardJson(event.board)}});
    case WebEvent::Kind::Removed:
        return sseEvent("removed", Json{{"name", event.name}});
    case WebEvent::Kind::ScanProgress:
        return sseEvent("scan", Json{{"line", event.line},
                                     {"checked", event.checked},
                                     {"total", event.total},
                                     {"found", event.found}});
    case WebEvent::Kind::ScanEnd:
    {
        Json data{{"line", event.line}, {"found", event.found}};
        // "error" is present only when the scan stopped early; its absence tells the client that
        // the scan ran to its end.
        if (!event.reason.empty())
            data["error"] = event.reason;
        return sseEvent("scan-end", data);
    }
    }
    return "";
}

bool isLoopbackAddress(const std::string& address) {
    in_addr v4{};
    in6_addr v6{};
    // inet_pton takes only complete numeric addresses, so a name such as "127.0.0.1.example" fails
    // both parses and counts as no loopback address.
    if (::inet_pton(AF_INET, address.c_str(), &v4) == 1)
        return (ntohl(v4.s_addr) >> 24) == 127;
    if (::inet_pton(AF_INET6, address.c_str(), &v6) == 1) {
        if (IN6_IS_ADDR_LOOPBACK(&v6))
            return true;
        if (IN6_IS_ADDR_V4MAPPED(&v6))
            return v6.s6_addr[12] == 127;
    }
    return false;
}

bool isLoopbackHost(const std::string& hostHeader) {
    std::string host = lower(hostHeader);
    // An IPv6 address stands in brackets because its own colons would be taken for the port's. In
    // "[::1]:8080" the bracket closes at 4, the rest is ":8080" and substr(1, 3) gives "::1".
    // After the bracket nothing or a colon with digits may follow; a bare ":" is refused.
    if (host.starts_with("[")) {
        const std::size_t close = host.find(']');
        if (close == std::string::npos)
            return false;
        const std::string rest = host.substr(close + 1);
        if (!rest.empty() && (rest[0] != ':' || rest.size() == 1 ||
                              rest.find_first_not_of("0123456789", 1) != std::string::npos))
            return false;
        return isLoopbackAddress(host.substr(1, close - 1));
    }
    // Without brackets the last colon starts the port, which must be digits: "localhost:8080"
    // becomes "localhost". An IPv6 address without brackets is not accepted: "::1" would lose its
    // "1" as a port and leave ":".
    if (const std::size_t colon = host.rfind(':'); colon != std::string::npos) {
        const std::string port = host.substr(colon + 1);
        if (port.empty() || port.find_first_not_of("0123456789") != std::string::npos)
            return false;
        host.resize(colon);
    }
    // A fully qualified name may end in a dot, so "localhost." is the same host as "localhost".
    if (!host.empty() && host.back() == '.')
        host.pop_back();
    // The suffix is tested with its dot, so "app.localhost" passes while "mylocalhost" does not.
    return host == "localhost" || host.ends_with(".localhost") || isLoopbackAddress(host);
}

// The open event streams and their subscriptions.
struct WebFrontDoor::Streams {
    // One open event stream. The registry owns it; the subscribed listener and the close callback
    // do not, so erasing the entry lets it go.
    struct Client {
        std::shared_ptr<EventStream> stream;
        // Guards ready and pending, and is held while sending, so that the texts leave in the
        // order in which they were taken.
        std::mutex mutex;
        bool ready = false; // the whole picture is out: events go straight on
        std::vector<std::string> pending;
        // Set before the client enters the registry, so whoever finds it there has a valid id to
        // unsubscribe.
        int subscription = -1;
    };
    mutable std::mutex mutex;
    // Keyed by the client's own address, which the close callback can hold without owning the
    // client. The address stays unique as long as the entry keeps the client alive.
    std::map<Client*, std::shared_ptr<Client>> clients;
};

WebFrontDoor::WebFrontDoor(WebBoards& boards, WebSettings settings, std::function<void(const std::string&)> warn)
    : boards_(boards), settings_(std::move(settings)), warn_(std::move(warn)),
      streams_(std::make_shared<Streams>()) {}

// Takes all clients out of the registry first. A close callback that runs from then on finds no
// entry and leaves the unsubscribing to this loop.
WebFrontDoor::~WebFrontDoor() {
    std::map<Streams::Client*, std::shared_ptr<Streams::Client>> clients;
    {
        std::lock_guard lock(streams_->mutex);
        clients.swap(streams_->clients);
    }
    // Runs without the registry's lock: unsubscribe() may wait for events going out, and a close
    // callback needs that same lock. Unsubscribing comes before close(), so no event is sent to a
    // stream already closed here.
    for (auto& [key, client] : clients) {
        boards_.unsubscribe(client->subscription);
        client->stream->close();
    }
}

std::size_t WebFrontDoor::streams() const {
    std::lock_guard lock(streams_->mutex);
    return streams_->clients.size();
}

// The filter decides which lines are due, possibly none. warn_ is called after faultsMutex_ is
// released, so a slow writer does not hold up other refusals.
void WebFrontDoor::refuse(const std::string& kind, const std::string& line) {
    std::vector<std::string> lines;
    {
        std::lock_guard lock(faultsMutex_);
        lines = faults_.admit(kind, line, SteadyClock::now());
    }
    if (warn_)
        for (const std::string& text : lines)
            warn_(text);
}

// Follows refuse(): lines are collected under faultsMutex_ and written once it is released.
void WebFrontDoor::flushWarnings() {
    std::vector<std::string> lines;
    {
        std::lock_guard lock(faultsMutex_);
        lines = faults_.flush(SteadyClock::now());
    }
    if (warn_)
        for (const std::string& text : lines)
            warn_(text);
}

void WebFrontDoor::handle(const HttpRequest& request, std::shared_ptr<HttpExchange> exchange) {
    // Method and path are the client's own text and go into log lines, so both are passed through
    // printable() with a length limit.
    const std::string what = common::printable(request.method, 10) + " " + common::printable(request.path, 80);
    // A page elsewhere may resolve its own name to 127.0.0.1 and so reach a
    // loopback listener from the browser: its Host is that name.
    const std::string proxyHost =
        settings_.proxyOrigin.empty() ? "" : settings_.proxyOrigin.substr(settings_.proxyOrigin.find("://") + 3);
    // Applies only to a loopback listener. isLoopbackHost() ignores the port, but the proxy's host
    // is compared whole, port included, with the lowered header; proxyOrigin must therefore be
    // given in lower case.
    if (settings_.loopback && request.has("host") && !isLoopbackHost(request.header("host")) &&
        (proxyHost.empty() || lower(request.header("host")) != proxyHost)) {
        refuse("web host", "web: refused " + what + ": Host \"" +
                               common::printable(request.header("host"), 60) + "\" is no loopback name");
        exchange->respond(jsonError(403, "this listener answers only to a loopback Host (localhost, 127.0.0.1, [::1])"));
        return;
    }
    // Comes before the routing, so the page, its files and the API all need the password. An empty
    // setting turns the check off.
    if (!settings_.password.empty() && !(request.password && sameSecret(*request.password, settings_.password))) {
        // A request with no password at all is not logged: browsers first ask without one and send
        // it after the 401 challenge. Only a wrong password counts as a failed login.
        if (request.password)
            refuse("web login", "web: failed login for " + what);
        HttpResponse response = jsonError(401, "a password is needed (HTTP Basic authentication)");
        response.headers.emplace_back("WWW-Authenticate", "Basic realm=\"tolvane\", charset=\"UTF-8\"");
        exchange->respond(std::move(response));
        return;
    }
    // Everything but GET and HEAD counts as a change, so an unusual method also meets the origin
    // check below.
    const bool changes = request.method != "GET" && request.method != "HEAD";
    if (changes && request.has("origin")) {
        const std::string expected = std::string(request.tls ? "https://" : "http://") + lower(request.header("host"));
        const std::string origin = lower(request.header("origin"));
        if (origin != expected && (settings_.proxyOrigin.empty() || origin != settings_.proxyOrigin)) {
            refuse("web origin", "web: refused " + what + " from origin \"" +
                                     common::printable(request.header("origin"), 60) + "\"");
            exchange->respond(jsonError(403, "a request from another origin"));
            return;
        }
    }
    // The slash in the prefix matters: "/apix" is no API path and goes on to the file lookup.
    if (request.path == "/api" || request.path.starts_with("/api/")) {
        api(request, request.path, exchange);
        return;
    }
    const WebAsset* asset = findWebAsset(request.path);
    if (!asset) {
        exchange->respond(jsonError(404, "no such page"));
        return;
    }
    if (changes) {
        HttpResponse response = jsonError(405, "the page's files are only read (GET)");
        response.headers.emplace_back("Allow", "GET, HEAD");
        exchange->respond(std::move(response));
        return;
    }
    HttpResponse response;
    response.contentType = asset->contentType;
    // Assigned with its size because a file such as an image may contain zero bytes, at which a
    // plain C string would end.
    response.body.assign(reinterpret_cast<const char*>(asset->data), asset->size);
    addPageHeaders(response);
    exchange->respond(std::move(response));
}

// handle() has already checked the host, login and origin. Each path below answers the exchange
// once, either at once or through `done`; what matches no resource falls through to the 404 at the
// end.
void WebFrontDoor::api(const HttpRequest& request, const std::string& path,
                       const std::shared_ptr<HttpExchange>& exchange) {
    const std::vector<std::string> parts = splitPath(path); // "api", ...
    const std::string& method = request.method;
    const bool read = method == "GET" || method == "HEAD";
    auto notAllowed = [&](const char* allow) {
        HttpResponse response = jsonError(405, "method " + common::printable(method, 10) + " not allowed here");
        response.headers.emplace_back("Allow", allow);
        exchange->respond(std::move(response));
    };
    // The body of a state-changing request: a JSON object, sent as JSON (a form
    // post from another page cannot be).
    Json body = Json::object();
    // Checked before the routing, so a POST with the wrong type gets 415 even on an unknown path.
    // A POST must declare JSON even when its body is empty; a DELETE without a body needs no type.
    // With no body given, `body` stays {} and the routes can look up keys in it either way.
    if (!read) {
        const bool bodyGiven = !request.body.empty();
        if ((method == "POST" || bodyGiven) && !isJsonType(request.header("content-type"))) {
            refuse("web form", "web: refused " + common::printable(method, 10) + " " + common::printable(path, 80) +
                                   ": Content-Type \"" + common::printable(request.header("content-type"), 60) +
                                   "\" is no application/json");
            exchange->respond(jsonError(415, "the body must be JSON (Content-Type: application/json)"));
            return;
        }
        if (bodyGiven) {
            const Request parsed = parseRequest(request.body);
            if (!parsed.error.empty()) {
                refuse("web json", "web: refused " + common::printable(method, 10) + " " +
                                       common::printable(path, 80) + ": the body is no JSON object");
                exchange->respond(jsonError(400, parsed.error));
                return;
            }
            body = parsed.body;
        }
    }
    // Captures the exchange by value: the command may finish after api() has returned and on
    // another thread, and the copy keeps the exchange alive until then.
    auto done = [exchange](WebResult result) { exchange->respond(answerOf(result)); };

    if (parts.size() == 2 && parts[1] == "boards") {
        if (!read)
            return notAllowed("GET, HEAD");
        Json list = Json::array();
        for (const WebBoard& board : boards_.boards())
            list.push_back(boardJson(board));
        exchange->respond(jsonOk(200, list));
        return;
    }
    if (parts.size() == 2 && parts[1] == "events") {
        // HEAD is refused here, unlike for the board list, since the answer is a stream that has
        // no end.
        if (method != "GET")
            return notAllowed("GET");
        openEvents(exchange);
        return;
    }
    if (parts.size() == 2 && parts[1] == "scan") {
        if (method != "POST")
            return notAllowed("POST");
        // Stays "" when no line is given, which WebBoards::scan() takes as every line.
        std::string line;
        if (body.contains("line")) {
            if (!body["line"].is_string())
                return exchange->respond(jsonError(400, "\"line\" expects a line's name"));
            line = body["line"].get<std::string>();
        }
        std::vector<std::uint8_t> ids;
        std::string error;
        // A missing "ids" is filled with the full range's text and goes through the same parser as
        // a given one, so both cases are checked and expanded alike.
        if (!parseIdRange(body.contains("ids") ? body["ids"] : Json(relay::deviceIdRangeText()), ids, error))
            return exchange->respond(jsonError(400, error));
        const WebResult result = boards_.scan(line, ids);
        if (result.fault != WebFault::None)
            return exchange->respond(answerOf(result));
        // 202 and not 200: the scan has been accepted but is still running, and its progress and
        // end arrive as "scan" and "scan-end" events. The line is null when every line is scanned,
        // and the IDs are shown as they were understood.
        exchange->respond(jsonOk(202, Json{{"line", line.empty() ? Json(nullptr) : Json(line)},
                                           {"ids", idRangeText(ids)}}));
        return;
    }
    // The empty-name test sends "/api/boards/" to the 404 at the end instead of asking the boards
    // for a board named "".
    if (parts.size() >= 3 && parts[1] == "boards" && !parts[2].empty()) {
        const std::string& name = parts[2];
        if (parts.size() == 3) {
            if (read) {
                const auto board = boards_.board(name);
                if (!board)
                    return exchange->respond(jsonError(404, "no board \"" + common::printable(name, 60) + "\""));
                return exchange->respond(jsonOk(200, boardJson(*board)));
            }
            if (method == "DELETE")
                return boards_.remove(name, done);
            return notAllowed("GET, HEAD, DELETE");
        }
        if (parts.size() == 4 && parts[3] == "rename") {
            if (method != "POST")
                return notAllowed("POST");
            // Only presence and type are checked here; whether the name is allowed or already
            // taken comes back as a fault through `done`.
            if (!body.contains("to") || !body["to"].is_string())
                return exchange->respond(jsonError(400, "\"to\" expects the board's new name"));
            return boards_.rename(name, body["to"].get<std::string>(), done);
        }
        if (parts.size() == 4 && parts[3] == "describe") {
            if (method != "POST")
                return notAllowed("POST");
            // An unknown key is refused rather than skipped; otherwise a misspelt "pulse-ms" would
            // be answered as a success with nothing changed.
            for (const auto& [key, value] : body.items())
                if (key != "relays" && key != "inputs" && key != "pulse_ms" && key != "momentary")
                    return exchange->respond(jsonError(400, "unknown key \"" + common::printable(key, 20) +
                                                                "\" (known: relays, inputs, pulse_ms, momentary)"));
            // describe() takes a whole description, so the present one is read first and the body
            // is laid over it: a body with just "pulse_ms" keeps the names and the momentary
            // relays.
            const auto board = boards_.board(name);
            if (!board)
                return exchange->respond(jsonError(404, "no board \"" + common::printable(name, 60) + "\""));
            BoardDescription description = board->description; // the keys left out stay
            std::string error;
            if (!parseDescription(body, description, error))
                return exchange->respond(jsonError(400, error));
            return boards_.describe(name, description, done);
        }
        if (parts.size() == 5 && parts[3] == "relays") {
            if (method != "POST")
                return notAllowed("POST");
            const std::string& k = parts[4];
            // Exactly one character from '0' to '3', so "4", "03" and "" are refused. The
            // conversion k[0] - '0' below depends on this to give 0 to 3.
            if (k.size() != 1 || k[0] < '0' || k[0] > '3')
                return exchange->respond(jsonError(404, "no relay \"" + common::printable(k, 10) +
                                                            "\" (relays are 0 to 3)"));
            if (!body.contains("action") || !body["action"].is_string())
                return exchange->respond(jsonError(400, "\"action\" expects \"on\", \"off\", \"toggle\" or \"pulse\""));
            const std::string action = body["action"].get<std::string>();
            // Refused rather than ignored: someone who sends "on" with "ms" expects the relay to
            // go off again, but "on" would leave it on.
            if (body.contains("ms") && action != "pulse")
                return exchange->respond(jsonError(400, "\"ms\" is a pulse's length: {\"action\": \"pulse\", \"ms\": N}"));
            if (action == "pulse") {
                // Stays empty without "ms", which tells pulseRelay() to use the relay's own
                // pulse_ms.
                std::optional<std::chrono::milliseconds> length;
                if (body.contains("ms")) {
                    const Json& ms = body["ms"];
                    // The type is tested first, since reading a text as a number would throw; 2.5
                    // and "500" are both refused. Both limits are themselves allowed.
                    if (!ms.is_number_integer() || ms.get<std::int64_t>() < BoardDescription::kMinPulseMs ||
                        ms.get<std::int64_t>() > BoardDescription::kMaxPulseMs)
                        return exchange->respond(jsonError(
                            400, "\"ms\" expects a pulse's length from " + std::to_string(BoardDescription::kMinPulseMs) +
                                     " to " + std::to_string(BoardDescription::kMaxPulseMs) + " ms"));
                    length = std::chrono::milliseconds(ms.get<std::int64_t>());
                }
                // Answers an unknown board here, with its name in the message, before a command is
                // queued for it.
                if (!boards_.board(name))
                    return exchange->respond(jsonError(404, "no board \"" + common::printable(name, 60) + "\""));
                return boards_.pulseRelay(name, k[0] - '0', length, done);
            }
            RelayAction relayAction;
            if (action == "on")
                relayAction = RelayAction::On;
            else if (action == "off")
                relayAction = RelayAction::Off;
            else if (action == "toggle")
                relayAction = RelayAction::Toggle;
            else
                return exchange->respond(jsonError(400, "\"action\" expects \"on\", \"off\", \"toggle\" or \"pulse\", found \"" +
                                                            common::printable(action, 20) + "\""));
            if (!boards_.board(name))
                return exchange->respond(jsonError(404, "no board \"" + common::printable(name, 60) + "\""));
            return boards_.switchRelay(name, k[0] - '0', relayAction, done);
        }
    }
    exchange->respond(jsonError(404, "no such resource"));
}

// Order matters here: open the stream, subscribe, register, send the picture, release the queued
// events, and last set the close callback, which needs the registered client.
void WebFrontDoor::openEvents(const std::shared_ptr<HttpExchange>& exchange) {
    HttpResponse head;
    head.contentType = "text/event-stream";
    head.headers.emplace_back("Cache-Control", "no-store");
    head.headers.emplace_back("X-Accel-Buffering", "no"); // a reverse proxy sends each event at once
    std::shared_ptr<EventStream> stream = exchange->openStream(head);
    // No stream means the limit is reached; the exchange has not been answered yet, so it can
    // still carry the 503.
    if (!stream) {
        exchange->respond(jsonError(503, "too many event streams open; try again later"));
        return;
    }
    auto client = std::make_shared<Streams::Client>();
    client->stream = stream;
    std::weak_ptr<Streams::Client> weak = client;
    // Subscribed and pictured with no event between (where the boards can hold
    // them back); what comes meanwhile elsewhere waits behind the picture.
    boards_.quietly([&] {
        // The listener holds the client weakly, as the boards keep the listener until
        // unsubscribe() and a strong reference would keep the client alive as long. The text is
        // built before the lock is taken, which keeps the locked part short.
        client->subscription = boards_.subscribe([weak](const WebEvent& event) {
            auto client = weak.lock();
            if (!client)
                return;
            const std::string text = sseEvent(event);
            std::lock_guard lock(client->mutex);
            if (!client->ready)
                client->pending.push_back(text);
            else
                client->stream->send(text);
        });
        {
            std::lock_guard lock(streams_->mutex);
            streams_->clients[client.get()] = client;
        }
        Json list = Json::array();
        for (const WebBoard& board : boards_.boards())
            list.push_back(boardJson(board));
        {
            // Picture, queued events and `ready` go under one lock. If `ready` were set after
            // releasing it, an event could be queued in between and stay there unsent. A queued
            // event may repeat what the picture already shows, but it cannot come before it.
            std::lock_guard lock(client->mutex);
            // The client reconnects after 2 s when the daemon restarts.
            stream->send("retry: 2000\n\n" + sseEvent("boards", list));
            for (const std::string& text : client->pending)
                stream->send(text);
            client->pending.clear();
            client->ready = true;
        }
    });
    std::weak_ptr<Streams> streams = streams_;
    // Serves only as the map key and is not dereferenced in the callback, so it may outlive the
    // client.
    Streams::Client* key = client.get();
    WebBoards* boards = &boards_;
    stream->onClosed([streams, key, boards] {
        auto registry = streams.lock();
        if (!registry)
            return; // the front door is gone and has unsubscribed everyone
        // Keeps the client alive past the erase, so that its subscription can still be read once
        // the lock is gone.
        std::shared_ptr<Streams::Client> gone;
        {
            std::lock_guard lock(registry->mutex);
            const auto found = registry->clients.find(key);
            if (found == registry->clients.end())
                return;
            gone = found->second;
            registry->clients.erase(found);
        }
        // Called without the registry's lock, because unsubscribe() may wait for events that are
        // going out, and other clients should be able to come and go meanwhile.
        boards->unsubscribe(gone->subscription);
    });
}

} // namespace mqtt_bridge
