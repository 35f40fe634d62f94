/*
 * Stands between BoardService and the web side: commands go down to the service, and its answers
 * and events come back in the web side's own types. A command's result passes through answerOf,
 * which translates the error with webFault and, after a success, adds the board as the service
 * then describes it. Events arrive at boardEvent, which turns them into WebEvents and hands them
 * to the subscribers. mutex_ guards the subscribers and the names found per line by running scans;
 * the commands do not take it.
 */
#include "web_boards.h"

namespace mqtt_bridge {

WebBoard webBoard(const BoardInfo& board) {
    WebBoard web;
    web.listing.name = board.name;
    web.listing.line = board.line;
    web.listing.link = board.link;
    web.listing.id = board.id;
    web.listing.rate = board.rate;
    web.listing.version = board.version;
    web.listing.online = board.online;
    web.listing.found = board.found;
    web.listing.duplicateId = board.duplicateId;
    web.description = board.description;
    web.pulsing = board.pulsing;
    // Without a state the relays and inputs stay as WebBoard initialises them, so they say nothing
    // about the board. With one, bit k belongs to relay or input k: relays == 5 (binary 0101) sets
    // 0 and 2. One index serves both arrays, so inputs must be at least as long as relays.
    if (board.state) {
        for (std::size_t k = 0; k < web.relays.size(); ++k) {
            web.relays[k] = (board.state->relays >> k) & 1U;
            web.inputs[k] = (board.state->inputs >> k) & 1U;
        }
    }
    return web;
}

// Several kinds share one fault, so the caller can tell them apart only by the message answerOf
// copies from the result. The switch has no default, which lets the compiler warn when a new Kind
// is not handled; the return after it serves values outside the enum.
WebFault webFault(Result::Kind kind) {
    switch (kind) {
    case Result::Kind::Ok:
        return WebFault::None;
    case Result::Kind::UnknownBoard:
        return WebFault::UnknownBoard;
    case Result::Kind::NameTaken:
        return WebFault::NameTaken;
    case Result::Kind::BadName:
        return WebFault::BadName;
    case Result::Kind::NotAllowed:
        return WebFault::NotFound;
    case Result::Kind::Changed:
        return WebFault::Changed;
    // Another board has the ID: like a name in use.
    case Result::Kind::IdTaken:
        return WebFault::NameTaken;
    case Result::Kind::NotSaved:
        return WebFault::NotSaved;
    case Result::Kind::UnknownLine:
    case Result::Kind::BadRequest:
        return WebFault::BadRequest;
    case Result::Kind::Busy:
        return WebFault::LineBusy;
    // The board did not do it: whether it is away, refused or its line broke, the
    // caller may try again later.
    case Result::Kind::Offline:
    case Result::Kind::Refused:
    case Result::Kind::NoAnswer:
    case Result::Kind::Failed:
        return WebFault::Offline;
    }
    return WebFault::Offline;
}

ServiceWebBoards::ServiceWebBoards(BoardService& service) : service_(service) {
    // Done in the body, when the members boardEvent uses have been constructed.
    service_.addListener(*this);
}

std::vector<WebBoard> ServiceWebBoards::boards() const {
    std::vector<WebBoard> list;
    for (const BoardInfo& board : service_.boards())
        list.push_back(webBoard(board));
    return list;
}

std::optional<WebBoard> ServiceWebBoards::board(const std::string& name) const {
    if (const auto found = service_.board(name))
        return webBoard(*found);
    return std::nullopt;
}

WebResult ServiceWebBoards::answerOf(const Result& result, const std::string& name) const {
    WebResult web;
    web.fault = webFault(result.kind);
    web.message = result.error;
    // The board is looked up only after a success, and afresh, so the answer shows it after the
    // command. It stays empty if the board has gone by then.
    if (web.fault == WebFault::None)
        web.board = board(name);
    return web;
}

void ServiceWebBoards::switchRelay(const std::string& name, int relay, RelayAction action,
                                   Done done) {
    // name and done are captured by value, since the caller's references may be gone when the
    // answer comes. `this` is captured as a plain pointer, so this object must outlive commands
    // still waiting. The same holds for the commands below.
    service_.switchRelay(name, relay, action, [this, name, done](const Result& result) {
        if (done)
            done(answerOf(result, name));
    });
}

void ServiceWebBoards::pulseRelay(const std::string& name, int relay,
                                  std::optional<std::chrono::milliseconds> length, Done done) {
    service_.pulseRelay(name, relay, length, [this, name, done](const Result& result) {
        if (done)
            done(answerOf(result, name));
    });
}

WebResult ServiceWebBoards::scan(const std::string& line, const std::vector<std::uint8_t>& ids) {
    // A line that cannot be scanned is answered at once. Past this point the result only says that
    // the scan was handed to the service, not how it ended.
    if (const std::string problem = service_.scanLineProblem(line); !problem.empty())
        return {WebFault::BadRequest, problem, std::nullopt};
    // Progress and what was found come as events.
    service_.scan(line, ids, nullptr);
    return {};
}

void ServiceWebBoards::rename(const std::string& from, const std::string& to, Done done) {
    // Looks up `to`, not `from`: after a success the board is listed under its new name.
    service_.rename(from, to, [this, to, done](const Result& result) {
        if (done)
            done(answerOf(result, to));
    });
}

void ServiceWebBoards::remove(const std::string& name, Done done) {
    // The name is not captured, as a removed board is not to be looked up by it again.
    service_.remove(name, [this, done](const Result& result) {
        if (done)
            done(answerOf(result, ""));
    });
}

void ServiceWebBoards::describe(const std::string& name, const BoardDescription& description, Done done) {
    service_.describe(name, description, [this, name, done](const Result& result) {
        if (done)
            done(answerOf(result, name));
    });
}

int ServiceWebBoards::subscribe(Listener listener) {
    std::lock_guard lock(mutex_);
    // The ID returned is the key used here; the counter only goes up, so an old ID does not come
    // to mean a later subscriber.
    listeners_[nextListener_] = std::move(listener);
    return nextListener_++;
}

void ServiceWebBoards::unsubscribe(int id) {
    // Deliveries hold the same mutex, so a call from another thread waits for one in progress, and
    // the listener is not called once this returns.
    std::lock_guard lock(mutex_);
    listeners_.erase(id);
}

void ServiceWebBoards::quietly(const std::function<void()>& task) {
    service_.quietly(task);
}

// The caller must hold mutex_. A listener must not subscribe or unsubscribe from inside its call:
// the lock is already held and the map is being walked. A slow listener holds up the others and
// later events.
void ServiceWebBoards::emitLocked(const WebEvent& event) {
    for (auto& [id, listener] : listeners_)
        listener(event);
}

void ServiceWebBoards::boardEvent(const BoardEvent& event) {
    using Kind = BoardEvent::Kind;
    std::lock_guard lock(mutex_);
    WebEvent web;
    switch (event.kind) {
    case Kind::Added:
        web.kind = WebEvent::Kind::Found;
        web.board = webBoard(event.board);
        break;
    case Kind::Renamed:
        web.kind = WebEvent::Kind::Renamed;
        web.from = event.from;
        web.board = webBoard(event.board);
        break;
    case Kind::Removed:
        web.kind = WebEvent::Kind::Removed;
        // Only the name is sent, as there is no board left to show.
        web.name = event.board.name;
        break;
    // These differ for the service but not here: each sends the whole board as it now is.
    case Kind::Online:
    case Kind::Offline:
    case Kind::StateChanged:
    case Kind::CommandAnswered:
    case Kind::Described:
        web.kind = WebEvent::Kind::Board;
        web.board = webBoard(event.board);
        break;
    case Kind::ScanStarted:
    case Kind::ScanProgress:
        // Only the start empties the list, so names from an earlier scan of the line are not
        // carried over. Later progress events carry the names so far: after "bus1-3" is found, the
        // next one has found = {"bus1-3"}.
        if (event.kind == Kind::ScanStarted)
            foundByLine_[event.line].clear();
        web.kind = WebEvent::Kind::ScanProgress;
        web.line = event.line;
        web.checked = static_cast<int>(event.tried);
        web.total = static_cast<int>(event.total);
        web.found = foundByLine_[event.line];
        break;
    case Kind::ScanFound:
        // Told as Found when it was added; only counted here.
        foundByLine_[event.line].push_back(event.board.name);
        return;
    case Kind::ScanDone:
        web.kind = WebEvent::Kind::ScanEnd;
        web.line = event.line;
        // Copied before the erase below, which drops the line's entry so that finished scans leave
        // nothing in the map.
        web.found = foundByLine_[event.line];
        web.reason = event.reason;
        foundByLine_.erase(event.line);
        break;
    case Kind::BoardsChanged:
        return; // each change is told by its own event
    default:
        return; // nothing the page shows
    }
    emitLocked(web);
}

} // namespace mqtt_bridge
