/*
 * Keeps boards and lines in memory and plays the part of real ones. A command looks its board up
 * under mutex_, changes it and copies it into a result and an event; with the lock released, the
 * event goes to the listeners and then the result to the caller's `done`. Work that takes time
 * (delayed replies, the end of a pulse, the steps of a scan) is queued by later() and run in due
 * order on one worker thread. Boards, listeners and tasks have a mutex each, and mutex_ is let go
 * before an event goes out, so a listener may read the boards.
 */
#include "fake_boards.h"

#include "topics.h"

#include <algorithm>

namespace web_support {

FakeBoards::FakeBoards(Settings settings) : settings_(settings), worker_([this] { work(); }) {}

// stopping_ is set under tasksMutex_ so that the worker cannot miss it between its check and its
// wait. A task already running is finished first; those still queued are dropped without being
// run.
FakeBoards::~FakeBoards() {
    {
        std::lock_guard lock(tasksMutex_);
        stopping_ = true;
    }
    tasksChanged_.notify_all();
    worker_.join();
}

void FakeBoards::later(std::chrono::milliseconds delay, Task task) {
    {
        std::lock_guard lock(tasksMutex_);
        const auto due = std::chrono::steady_clock::now() + delay;
        // Inserting before the first task due later keeps tasks_ sorted, and tasks of equal time
        // in order of arrival: with 10, 20, 20 and 30 ms queued, a new 20 goes just before the 30.
        // The steps of a scan rely on this when scanStep is 0.
        auto at = std::find_if(tasks_.begin(), tasks_.end(), [&](const auto& t) { return t.first > due; });
        tasks_.insert(at, {due, std::move(task)});
    }
    tasksChanged_.notify_all();
}

void FakeBoards::work() {
    std::unique_lock lock(tasksMutex_);
    while (!stopping_) {
        if (tasks_.empty()) {
            tasksChanged_.wait(lock);
            continue;
        }
        if (tasksChanged_.wait_until(lock, tasks_.front().first) == std::cv_status::no_timeout)
            continue; // a new task may be due sooner
        // The wait released the lock, so the front is checked again before it is taken.
        if (tasks_.empty() || tasks_.front().first > std::chrono::steady_clock::now())
            continue;
        Task task = std::move(tasks_.front().second);
        tasks_.pop_front();
        // Tasks run unlocked because the listeners and `done` they call may queue more work
        // through later(), which takes this mutex.
        lock.unlock();
        task();
        lock.lock();
    }
}

// Calls the listeners one by one on the current thread with listenersMutex_ held. The mutex is not
// recursive, so a listener must not subscribe, unsubscribe or make a change that emits from within
// its call.
void FakeBoards::emit(const WebEvent& event) {
    std::lock_guard lock(listenersMutex_);
    for (auto& [id, listener] : listeners_)
        listener(event);
}

// The pointer leads into boards_, so it is good only while mutex_ stays held and no board is added
// or erased. Null when no board has the name.
WebBoard* FakeBoards::find(const std::string& name) {
    auto found = std::find_if(boards_.begin(), boards_.end(), [&](const WebBoard& b) { return b.listing.name == name; });
    return found == boards_.end() ? nullptr : &*found;
}

void FakeBoards::addLine(const std::string& line) {
    std::lock_guard lock(mutex_);
    if (std::find(lines_.begin(), lines_.end(), line) == lines_.end())
        lines_.push_back(line);
}

// addLine() locks mutex_ itself, so it has to come before the lock here. No event goes out for a
// board added this way.
void FakeBoards::addBoard(const std::string& name, const std::string& line, std::uint8_t id, bool found) {
    addLine(line);
    std::lock_guard lock(mutex_);
    WebBoard board;
    board.listing.name = name;
    board.listing.line = line;
    board.listing.link = "tcp:127.0.0.1:20108";
    board.listing.id = id;
    board.listing.version = "2.1";
    board.listing.online = true;
    board.listing.found = found;
    boards_.push_back(board);
}

// Only notes the ID; the board enters boards_ when a scan step tries that ID on this line.
void FakeBoards::hideBoard(const std::string& line, std::uint8_t id) {
    addLine(line);
    std::lock_guard lock(mutex_);
    hidden_[line].push_back(id);
}

// An unknown board or an input outside 0 to 3 is ignored without an event. Otherwise an event goes
// out even if the input already had that state.
void FakeBoards::setInput(const std::string& name, int input, bool on) {
    WebEvent event;
    {
        std::lock_guard lock(mutex_);
        WebBoard* board = find(name);
        if (!board || input < 0 || input > 3)
            return;
        board->inputs[input] = on;
        event.board = *board;
    }
    emit(event);
}

// While a board is offline, switchRelay() and pulseRelay() refuse it with WebFault::Offline.
void FakeBoards::setOnline(const std::string& name, bool online) {
    WebEvent event;
    {
        std::lock_guard lock(mutex_);
        WebBoard* board = find(name);
        if (!board)
            return;
        board->listing.online = online;
        event.board = *board;
    }
    emit(event);
}

// Skips the checks of describe(): it takes any description, for configured boards too. Its pulseMs
// values become the default lengths in pulseRelay().
void FakeBoards::setDescription(const std::string& name, const mqtt_bridge::BoardDescription& description) {
    WebEvent event;
    {
        std::lock_guard lock(mutex_);
        WebBoard* board = find(name);
        if (!board)
            return;
        board->description = description;
        event.board = *board;
    }
    emit(event);
}

// Empty for a relay outside 0 to 3 as well as for an unknown board.
std::optional<bool> FakeBoards::relay(const std::string& name, int relay) const {
    std::lock_guard lock(mutex_);
    for (const WebBoard& board : boards_)
        if (board.listing.name == name && relay >= 0 && relay <= 3)
            return board.relays[relay];
    return std::nullopt;
}

int FakeBoards::subscribers() const {
    // The cast is needed because listenersMutex_, unlike mutex_, is not mutable and this method is
    // const.
    std::lock_guard lock(const_cast<std::mutex&>(listenersMutex_));
    return static_cast<int>(listeners_.size());
}

// A copy, so the caller can walk through it unlocked while the boards change.
std::vector<WebBoard> FakeBoards::boards() const {
    std::lock_guard lock(mutex_);
    return boards_;
}

std::optional<WebBoard> FakeBoards::board(const std::string& name) const {
    std::lock_guard lock(mutex_);
    for (const WebBoard& board : boards_)
        if (board.listing.name == name)
            return board;
    return std::nullopt;
}

void FakeBoards::switchRelay(const std::string& name, int relay, RelayAction action, Done done) {
    // Captures by value, since with a reply delay it runs on the worker after this call has
    // returned. The board is looked up and checked only then, so one that goes offline during the
    // delay gets the Offline answer. `relay` is used as an index and must be 0 to 3.
    auto run = [this, name, relay, action, done] {
        WebResult result;
        WebEvent event;
        {
            std::lock_guard lock(mutex_);
            WebBoard* board = find(name);
            if (!board) {
                result = {WebFault::UnknownBoard, "no board \"" + name + "\"", std::nullopt};
            } else if (!board->listing.online) {
                result = {WebFault::Offline, "board \"" + name + "\" is offline", std::nullopt};
            } else if (board->listing.line.empty() ? false : scanning_[board->listing.line]) {
                result = {WebFault::LineBusy, "line \"" + board->listing.line + "\" is being scanned", std::nullopt};
            } else {
                bool& on = board->relays[relay];
                // Toggle inverts the present state, On gives true and any other action false.
                on = action == RelayAction::Toggle ? !on : action == RelayAction::On;
                result.board = *board;
                event.board = *board;
            }
        }
        if (result.fault == WebFault::None)
            emit(event);
        done(result);
    };
    if (settings_.replyDelay.count() == 0)
        run();
    else
        later(settings_.replyDelay, run);
}

// A length passed in wins over the board's own pulseMs for the relay; if the one chosen is 0, the
// request is bad, even for a board that is offline. The condition below also stores the length in
// `ms`, which later times the off.
void FakeBoards::pulseRelay(const std::string& name, int relay, std::optional<std::chrono::milliseconds> length,
                            Done done) {
    WebResult result;
    WebEvent event;
    std::chrono::milliseconds ms{0};
    {
        std::lock_guard lock(mutex_);
        WebBoard* board = find(name);
        if (!board) {
            result = {WebFault::UnknownBoard, "no board \"" + name + "\"", std::nullopt};
        } else if (ms = length.value_or(std::chrono::milliseconds(board->description.pulseMs[relay])); ms.count() == 0) {
            result = {WebFault::BadRequest,
                      "relay " + std::to_string(relay) + " of board " + name + " has no pulse_ms", std::nullopt};
        } else if (!board->listing.online) {
            result = {WebFault::Offline, "board \"" + name + "\" is offline", std::nullopt};
        } else {
            board->relays[relay] = true;
            // One bit per relay: relay 2 sets the mask 4. The queued off acts only if it still
            // finds this bit.
            board->pulsing |= static_cast<std::uint8_t>(1U << relay);
            result.board = *board;
            event.board = *board;
        }
    }
    if (result.fault != WebFault::None)
        return done(result);
    emit(event);
    // Queued by name and not by pointer, because boards_ may have moved its elements or lost this
    // one by the time the pulse ends.
    later(ms, [this, name, relay] {
        WebEvent off;
        {
            std::lock_guard lock(mutex_);
            WebBoard* board = find(name);
            if (!board || !(board->pulsing & (1U << relay)))
                return;
            board->relays[relay] = false;
            board->pulsing &= static_cast<std::uint8_t>(~(1U << relay));
            off.board = *board;
        }
        emit(off);
    });
    done(result);
}

// Starts a scan and returns at once; progress, finds and the end arrive as events from the worker.
// An empty `line` means every known line.
WebResult FakeBoards::scan(const std::string& line, const std::vector<std::uint8_t>& ids) {
    std::vector<std::string> lines;
    {
        std::lock_guard lock(mutex_);
        if (!line.empty() && std::find(lines_.begin(), lines_.end(), line) == lines_.end())
            return {WebFault::BadRequest, "no line \"" + line + "\"", std::nullopt};
        lines = line.empty() ? lines_ : std::vector<std::string>{line};
        // All lines are checked before the first is marked, so a refused scan leaves no line
        // marked as busy.
        for (const std::string& l : lines)
            if (scanning_[l])
                return {WebFault::LineBusy, "a scan runs on line \"" + l + "\"", std::nullopt};
        for (const std::string& l : lines)
            scanning_[l] = true;
    }
    for (const std::string& l : lines) {
        // One list per line, shared by that line's steps. They all run on the single worker
        // thread, so it needs no lock.
        auto found = std::make_shared<std::vector<std::string>>();
        for (std::size_t i = 0; i < ids.size(); ++i) {
            const std::uint8_t id = ids[i];
            const bool last = i + 1 == ids.size();
            // Steps are spaced from the start of the scan: with a scanStep of 50 ms, three IDs are
            // tried at 50, 100 and 150 ms. The total is captured as a number because `ids` may be
            // gone by then.
            later(settings_.scanStep * static_cast<int>(i + 1), [this, l, id, last, found, i, total = ids.size()] {
                std::optional<WebBoard> added;
                {
                    std::lock_guard lock(mutex_);
                    auto& hidden = hidden_[l];
                    const auto at = std::find(hidden.begin(), hidden.end(), id);
                    const std::string name = mqtt_bridge::foundBoardName(l, id);
                    // If the name made from line and ID is already in use, the board stays hidden
                    // and is not reported.
                    if (at != hidden.end() && !find(name)) {
                        hidden.erase(at);
                        WebBoard board;
                        board.listing = {name, l, "tcp:127.0.0.1:20108", id, 0, "2.1", true, true};
                        boards_.push_back(board);
                        added = board;
                        found->push_back(name);
                    }
                }
                if (added) {
                    WebEvent event;
                    event.kind = WebEvent::Kind::Found;
                    event.board = *added;
                    emit(event);
                }
                WebEvent progress;
                progress.kind = WebEvent::Kind::ScanProgress;
                progress.line = l;
                progress.checked = static_cast<int>(i + 1);
                progress.total = static_cast<int>(total);
                progress.found = *found;
                emit(progress);
                if (last) {
                    {
                        std::lock_guard lock(mutex_);
                        // Cleared before ScanEnd goes out, so whoever reacts to that event can
                        // scan the line again.
                        scanning_[l] = false;
                    }
                    WebEvent end;
                    end.kind = WebEvent::Kind::ScanEnd;
                    end.line = l;
                    end.found = *found;
                    emit(end);
                }
            });
        }
    }
    return {};
}

// The first failed check decides the answer: unknown board, configured board, unusable or reserved
// name, then name taken. Renaming a board to its present name passes and still sends a Renamed
// event.
void FakeBoards::rename(const std::string& from, const std::string& to, Done done) {
    WebResult result;
    WebEvent event;
    {
        std::lock_guard lock(mutex_);
        WebBoard* board = find(from);
        if (!board)
            result = {WebFault::UnknownBoard, "no board \"" + from + "\"", std::nullopt};
        else if (!board->listing.found)
            result = {WebFault::NotFound, "\"" + from + "\" is configured in the file; rename it there", std::nullopt};
        else if (const std::string reason = mqtt_bridge::unsafeNameReason(to); !reason.empty() || to == "bridge")
            result = {WebFault::BadName, "\"" + to + "\" " + (reason.empty() ? "is reserved" : reason), std::nullopt};
        else if (to != from && find(to))
            result = {WebFault::NameTaken, "the name \"" + to + "\" is taken", std::nullopt};
        else {
            board->listing.name = to;
            result.board = *board;
            event.kind = WebEvent::Kind::Renamed;
            event.from = from;
            event.board = *board;
        }
    }
    if (result.fault == WebFault::None)
        emit(event);
    done(result);
}

// Only found boards can be removed. The pointer from find() is turned into an index for the erase:
// the third board is 2 past data(). The event carries just the name, as the board no longer
// exists.
void FakeBoards::remove(const std::string& name, Done done) {
    WebResult result;
    {
        std::lock_guard lock(mutex_);
        WebBoard* board = find(name);
        if (!board)
            result = {WebFault::UnknownBoard, "no board \"" + name + "\"", std::nullopt};
        else if (!board->listing.found)
            result = {WebFault::NotFound, "\"" + name + "\" is configured in the file; remove it there", std::nullopt};
        else
            boards_.erase(boards_.begin() + (board - boards_.data()));
    }
    if (result.fault == WebFault::None) {
        WebEvent event;
        event.kind = WebEvent::Kind::Removed;
        event.name = name;
        emit(event);
    }
    done(result);
}

// Replaces the whole description, and only once descriptionProblem() has nothing to object to; a
// refused one leaves the board as it was.
void FakeBoards::describe(const std::string& name, const mqtt_bridge::BoardDescription& description, Done done) {
    WebResult result;
    WebEvent event;
    {
        std::lock_guard lock(mutex_);
        WebBoard* board = find(name);
        if (!board)
            result = {WebFault::UnknownBoard, "no board \"" + name + "\"", std::nullopt};
        else if (!board->listing.found)
            result = {WebFault::NotFound, "\"" + name + "\" is configured in the file; describe it there", std::nullopt};
        else if (const std::string problem = mqtt_bridge::descriptionProblem(description); !problem.empty())
            result = {WebFault::BadRequest, problem, std::nullopt};
        else {
            board->description = description;
            result.board = *board;
            event.board = *board;
        }
    }
    if (result.fault == WebFault::None)
        emit(event);
    done(result);
}

// IDs count up from 1 and are not reused, so an old ID cannot remove a newer listener.
int FakeBoards::subscribe(Listener listener) {
    std::lock_guard lock(listenersMutex_);
    listeners_[nextListener_] = std::move(listener);
    return nextListener_++;
}

// Once this returns, the listener is not called again, so what it refers to may be destroyed. An
// unknown ID does nothing.
void FakeBoards::unsubscribe(int id) {
    std::lock_guard lock(listenersMutex_);
    listeners_.erase(id);
}

} // namespace web_support
