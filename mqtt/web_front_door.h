// The web front door: the page, its files and the HTTP API, translated to and from
// the board service through WebBoards. Routing and translation only: the HTTP
// itself is HttpServer's, the boards are the service's.
//
//   GET    /                              the page (and its files beside it)
//   GET    /api/boards                    every board
//   GET    /api/boards/NAME               one
//   POST   /api/boards/NAME/relays/K      {"action": "on" | "off" | "toggle"}, K 0-3;
//                                         {"action": "pulse"} or {"action": "pulse", "ms": N}
//   POST   /api/boards/NAME/rename        {"to": "..."}
//   POST   /api/boards/NAME/describe      {"relays": [...], "inputs": [...], "pulse_ms": [...],
//                                          "momentary": [...]}, each optional (found boards only)
//   DELETE /api/boards/NAME               a found board
//   POST   /api/scan                      {"line": "...", "ids": "1-254"}, both optional: 202
//   GET    /api/events                    Server-Sent Events: the whole picture, then changes
#pragma once

#include "client_faults.h"
#include "http_server.h"
#include "json.h"
#include "relay_action.h"
#include "requests.h"

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace mqtt_bridge {

// One board as the front doors see it: the retained list's fields, relays and inputs.
struct WebBoard {
    BoardListing listing;
    std::array<bool, 4> relays{};
    std::array<bool, 4> inputs{};
    BoardDescription description; // names, pulse lengths, momentary relays
    std::uint8_t pulsing = 0;     // relays (bits 0..3) whose pulse's off is still to come
};

// Why a command was not done.
enum class WebFault {
    None,
    UnknownBoard, // 404
    NameTaken,    // 409: rename to a name in use
    NotFound,     // 409: rename or remove of a configured board (found boards only)
    BadName,      // 400: a name the name rule refuses
    BadRequest,   // 400: anything else the service refuses as given (no such line, ...)
    Offline,      // 503: the board does not answer
    LineBusy,     // 503: a scan runs on the line, or too many commands wait
    Changed,      // 409: the boards changed before the command's turn
    NotSaved,     // 500: the state file cannot be written, so nothing changed
};

struct WebResult {
    WebFault fault = WebFault::None;
    std::string message;           // for a fault: the text of {"error": ...}
    std::optional<WebBoard> board; // a relay command's board as read back; a rename's board
};

struct WebEvent {
    enum class Kind {
        Board,        // a board's state or availability changed: `board`
        Found,        // a scan found `board`
        Renamed,      // `from` is now `board` (board.listing.name)
        Removed,      // `name` is gone
        ScanProgress, // on `line`: `checked` of `total` IDs tried, `found` so far
        ScanEnd,      // on `line`: `found`, the names of the boards found; `reason` why it
                      // stopped early ("" when done)
    };
    Kind kind = Kind::Board;
    WebBoard board;
    std::string from;
    std::string name;
    std::string line;
    int checked = 0;
    int total = 0;
    std::vector<std::string> found;
    std::string reason;
};

// What the web front door needs of the board service. Calls come from the HTTP
// server's thread and must not block; the callbacks and events may come from any
// thread.
class WebBoards {
public:
    using Done = std::function<void(WebResult)>;
    using Listener = std::function<void(const WebEvent&)>;

    virtual ~WebBoards() = default;
    virtual std::vector<WebBoard> boards() const = 0;
    virtual std::optional<WebBoard> board(const std::string& name) const = 0;
    // relay 0-3; `done` once the board has answered (with the board as read back).
    virtual void switchRelay(const std::string& name, int relay, RelayAction action, Done done) = 0;
    // On for `length` (none: the relay's pulse_ms), then off by itself; `done` once
    // the on was answered.
    virtual void pulseRelay(const std::string& name, int relay, std::optional<std::chrono::milliseconds> length,
                            Done done) = 0;
    // line "" for every line; accepted (fault None) or refused at once.
    virtual WebResult scan(const std::string& line, const std::vector<std::uint8_t>& ids) = 0;
    virtual void rename(const std::string& from, const std::string& to, Done done) = 0;
    virtual void remove(const std::string& name, Done done) = 0;
    // A found board's names and pulses, whole (`done` with the board as after it).
    virtual void describe(const std::string& name, const BoardDescription& description, Done done) = 0;
    // Events from now on, until unsubscribe(id) returns.
    virtual int subscribe(Listener listener) = 0;
    virtual void unsubscribe(int id) = 0;
    // Runs `task` with no event delivered meanwhile: a new event client's
    // subscription and whole picture, with no change between them.
    virtual void quietly(const std::function<void()>& task) { task(); }
};

// A board as the API shows it: the list's fields, "relays" and "inputs", its
// "description" (the describe body's keys, all of them) and "pulsing" (relay numbers).
common::Json boardJson(const WebBoard& board);
// One Server-Sent Event: "event: <type>\ndata: <json>\n\n".
std::string sseEvent(const std::string& type, const common::Json& data);
// An event as it goes out; "" for none.
std::string sseEvent(const WebEvent& event);

struct WebSettings {
    std::string password; // "" for none
    bool loopback = true; // the listener is on loopback: only loopback Host values
    // The page's origin through a reverse proxy ("https://boards.example.org", lower
    // case): taken as Origin, and its host as Host on a loopback listener.
    std::string proxyOrigin;
};

class WebFrontDoor {
public:
    // `warn` gets the lines of the bounded warning filter (failed logins, refused requests).
    WebFrontDoor(WebBoards& boards, WebSettings settings, std::function<void(const std::string&)> warn);
    ~WebFrontDoor();

    // The HTTP server's handler.
    void handle(const HttpRequest& request, std::shared_ptr<HttpExchange> exchange);
    // Writes the filter's due lines; call now and then.
    void flushWarnings();

    // The event streams open now.
    std::size_t streams() const;

private:
    struct Streams;
    void refuse(const std::string& kind, const std::string& line);
    void api(const HttpRequest& request, const std::string& path, const std::shared_ptr<HttpExchange>& exchange);
    void openEvents(const std::shared_ptr<HttpExchange>& exchange);

    WebBoards& boards_;
    WebSettings settings_;
    std::function<void(const std::string&)> warn_;
    std::mutex faultsMutex_;
    ClientFaultLog faults_;
    std::shared_ptr<Streams> streams_;
};

// True for Host header values that name this machine's loopback: localhost (and
// names under .localhost), 127.0.0.0/8 and [::1], with or without a port.
bool isLoopbackHost(const std::string& host);
// True for a numeric loopback address ("127.0.0.1", "::1").
bool isLoopbackAddress(const std::string& address);

// The page's files, built into the program: nullptr for a path that is none.
struct WebAsset {
    const char* path;        // "/", "/app.js"
    const char* contentType;
    const unsigned char* data;
    std::size_t size;
};
const WebAsset* findWebAsset(const std::string& path);

} // namespace mqtt_bridge
