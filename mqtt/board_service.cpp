/*
 * Polls and switches relay boards through one worker per link, and keeps found boards, blocked IDs
 * and relays on for a pulse in a state file. submit() queues a command under a ticket for the
 * link's worker; changes to found boards run one after another through sequence() and go on in a
 * link job by stepOnLink(). Events and answers are put into due_ under mutex_ and called by
 * deliver() after it is released, so they may call the service again. Where locks nest, saveMutex_
 * or deliverMutex_ comes before mutex_, and methods ending in Locked expect mutex_ held, except in
 * the constructor, before the workers exist. registry_ and boards_ share one index, which stays
 * valid because a removed board keeps its place.
 */
#include "board_service.h"
#include "board_service_parts.h"

#include "frame.h"
#include "text.h"

#include <algorithm>
#include <utility>
#include <cstdio>

namespace mqtt_bridge {

namespace {

using Clock = std::chrono::steady_clock;

// As the request API and the logs say it.
std::string switchedWord(bool on) {
    return on ? "ON" : "OFF";
}

// A line for each relay and input that is not as it was.
void logChanges(const std::string& name, const client::BoardState& before, const client::BoardState& after) {
    // The XOR leaves a 1 where a bit changed, and the shift binds tighter than the &. With relays
    // 0101 before and 0110 after it is 0011: relay 0 is logged as OFF and relay 1 as ON, relays 2
    // and 3 not at all.
    for (int k = 0; k < relay::kRelayCount; ++k)
        if ((before.relays ^ after.relays) >> k & 1)
            Log::info("board " + name + ": relay " + std::to_string(k) + " " + switchedWord(after.relays >> k & 1) +
                      " (read from the board)");
    for (int k = 0; k < relay::kInputCount; ++k)
        if ((before.inputs ^ after.inputs) >> k & 1)
            Log::info("board " + name + ": input " + std::to_string(k) + " " + switchedWord(after.inputs >> k & 1));
}

// Four bits written 3..0, as the board's own tools show them.
std::string bits(std::uint8_t value) {
    std::string text;
    // Counting down puts relay 0 at the right end: the value 5 gives "0101", relays 0 and 2 on.
    for (int k = relay::kRelayCount - 1; k >= 0; --k) // relays and inputs alike
        text += (value >> k & 1) ? '1' : '0';
    return text;
}

// Why an exchange got no answer: nothing came, or what came was none (bytes that
// make no frame, a frame from another address, a reply too short for the command).
std::string noAnswerText(const client::Exchange& exchange, const std::string& what) {
    if (exchange.receivedBytes == 0)
        return "no answer " + what;
    std::string text = "no valid answer " + what + ": " + std::to_string(exchange.receivedBytes) +
                       " byte" + (exchange.receivedBytes == 1 ? "" : "s") + " came";
    if (exchange.ignored.empty())
        return text + ", no valid frame among them";
    text += ", among them " + exchange.ignored.front();
    // ignoredCount includes the frame quoted above, hence the minus one: a count of 2 gives "and 1
    // more frame", a count of 3 "and 2 more frames".
    if (exchange.ignoredCount > 1)
        text += " and " + std::to_string(exchange.ignoredCount - 1) + " more frame" +
                (exchange.ignoredCount == 2 ? "" : "s") + " not taken";
    return text;
}

std::string seconds(std::chrono::milliseconds interval) {
    char text[32];
    // %g drops trailing zeros, so 1500 ms reads "1.5 s" and 5000 ms "5 s". It keeps six
    // significant digits, enough for a log line but not for computing with.
    std::snprintf(text, sizeof text, "%g s", static_cast<double>(interval.count()) / 1000.0);
    return text;
}

// The service whose deliveries this thread is making, if any.
thread_local const void* delivering = nullptr;

} // namespace

// The board's own words for a refusal, or the status code when it has none.
std::string refusal(const client::Exchange& exchange) {
    // An exchange with neither a status text nor a reply gives an empty string, so callers use
    // this after a BoardError rather than after silence, for which there is noAnswerText().
    std::string text = exchange.statusText();
    if (text.empty() && exchange.reply) {
        char code[32];
        std::snprintf(code, sizeof code, "status 0x%02X", exchange.reply->status);
        text = code;
    }
    return text;
}

BoardService::BoardService(const BridgeConfig& config)
    : config_(config), stateFile_(config.stateDirectory) {
    // The links are built in the order of config_.links, since lines and boards refer to them by
    // linkIndex. Each is held by pointer, so its address stays the same when links_ grows; jobs
    // and callbacks keep references to it.
    for (const client::LinkAddress& address : config_.links) {
        auto link = std::make_unique<Link>();
        link->address = address;
        link->name = describeLink(address);
        links_.push_back(std::move(link));
    }
    // The link points into config_.lines, so that list must not be changed while the service
    // lives.
    for (const LineConfig& line : config_.lines)
        links_.at(line.linkIndex)->line = &line;
    // Configured boards go in before the found ones of the state file, so that a found board with
    // the same name or the same ID on a link gives way to the configured one.
    for (const BoardConfig& boardConfig : config_.boards)
        attachLocked(registry_.add(boardConfig, false));
    restoreFoundBoards();
    // The workers come last because each is told how many boards its link has. Until then
    // link.worker is null, which is how attachLocked() knows not to announce a board to it.
    for (auto& link : links_) {
        Link* raw = link.get();
        link->worker = std::make_unique<LinkWorker>(
            link->boards.size(), config_.queueLength,
            [this, raw](const LinkQueue::Job& job) { runJob(*raw, job); });
    }
}

BoardService::~BoardService() {
    // The workers must be stopped before the members go, since their jobs use links_, boards_ and
    // registry_.
    stop();
}

void BoardService::addListener(BoardListener& listener) {
    // No lock is taken here, nor by the deliveries that walk listeners_. Add listeners before
    // start(), and keep them alive as long as the service may deliver.
    listeners_.push_back(&listener);
}

BoardService::Index BoardService::attachLocked(Index index) {
    // A board has two numbers: index, its place in registry_ and boards_, and local, its place in
    // link.boards and in the link's worker. With two boards already on the link the new one gets
    // local 2. The worker has to learn of it here, or later calls with that number would not match
    // its own list. boards_ owns the board; link.boards only points to it.
    auto board = std::make_unique<Board>(index, config_);
    Link& link = *links_.at(registry_[index].config.linkIndex);
    board->local = link.boards.size();
    if (link.worker)
        link.worker->addBoard();
    link.boards.push_back(board.get());
    if (boards_.size() <= index)
        boards_.resize(index + 1);
    boards_[index] = std::move(board);
    return index;
}

void BoardService::start() {
    // Everything for the first round is scheduled before the workers start. The offs for relays
    // that a pulse left on are put in ahead of the polls, as they are to go out without waiting
    // for a board to come online.
    scheduleStartScans();
    scheduleStartOffs();
    const auto at = now();
    for (auto& link : links_) {
        for (std::size_t local = 0; local < link->boards.size(); ++local)
            link->worker->schedulePoll(local, at);
        link->worker->start();
    }
    started_ = true;
}

void BoardService::runDueJobs(SteadyClock::time_point at) {
    // Runs the service without the workers' threads: the caller supplies the time, and now()
    // returns it from here on, so intervals and pulses follow the caller's clock. The first call
    // schedules what start() would have; later calls only run what is due. Not to be mixed with
    // start().
    manual_ = true;
    manualNow_ = at;
    if (!started_) {
        scheduleStartScans();
        scheduleStartOffs();
        for (auto& link : links_)
            for (std::size_t local = 0; local < link->boards.size(); ++local)
                link->worker->schedulePoll(local, at);
        started_ = true;
    }
    for (auto& link : links_)
        link->worker->runDue(at);
    deliver();
}

void BoardService::stop() {
    // All workers stop before any link is closed, so no job is left using a client. The client is
    // built on *byteLink and therefore has to go first.
    for (auto& link : links_)
        link->worker->stop();
    for (auto& link : links_) {
        link->client.reset();
        link->byteLink.reset();
    }
}

SteadyClock::time_point BoardService::now() const {
    // Due times must come from here and not from Clock::now(), or jobs would be scheduled on
    // another clock than the one runDueJobs() is driven by.
    return manual_ ? manualNow_ : Clock::now();
}

// Events and answers.

BoardInfo BoardService::infoLocked(Index index) const {
    // Builds a copy of what is known of a board, so that an event still shows the moment it was
    // made when a listener gets it later. It works for a removed board too, because its entry and
    // its Board stay in place.
    const BoardEntry& entry = registry_[index];
    const Board& board = *boards_[index];
    const Link& link = *links_[entry.config.linkIndex];
    BoardInfo info;
    info.name = entry.config.name;
    info.key = entry.key;
    info.line = link.line ? link.line->name : std::string();
    info.link = link.name;
    info.id = entry.config.id;
    // Only a serial link has a baud rate; 0 means that the rate does not apply.
    info.rate = link.address.kind == client::LinkAddress::Kind::Serial ? link.address.baud : 0;
    info.found = entry.found;
    info.online = board.online;
    info.version = board.version;
    info.state = board.state;
    info.description = entry.config.description;
    info.pulsing = board.pulsing;
    info.duplicateId = board.duplicateId;
    return info;
}

// Only queues: the listeners are called by the next deliver(). Callers pass an empty event, {}, to
// say that the boards changed, after the event that tells what happened to a single one.
void BoardService::emitLocked(BoardEvent event) {
    due_.push_back([this, event = std::move(event)] {
        for (BoardListener* listener : listeners_)
            listener->boardEvent(event);
    });
}

// An empty answer is allowed and drops the result, so callers with nobody waiting need no check of
// their own.
void BoardService::answerLocked(const Answer& answer, Result result) {
    if (answer)
        due_.push_back([answer, result = std::move(result)] { answer(result); });
}

// Tells the listeners and the one who asked. due_ is worked off in order, so the listeners hear of
// the command before its sender does. The result is copied into the event first, as the last line
// moves it away.
void BoardService::answerCommandLocked(Index index, int relay, Result result, const Answer& answer) {
    BoardEvent event;
    event.kind = BoardEvent::Kind::CommandAnswered;
    event.board = infoLocked(index);
    event.relay = relay;
    event.result = result;
    emitLocked(std::move(event));
    answerLocked(answer, std::move(result));
}

// Taking an answer also erases it, so a command is answered once even if two paths reach it. A
// ticket that is not there gives an empty answer, which answerLocked() ignores.
BoardService::Answer BoardService::takePendingLocked(std::uint64_t ticket) {
    const auto found = pending_.find(ticket);
    if (found == pending_.end())
        return {};
    Answer answer = std::move(found->second);
    pending_.erase(found);
    return answer;
}

// Works off due_ in order, with one thread at a time holding deliverMutex_. Must not be called
// with mutex_ held, as it takes that lock itself. A listener or answer that calls the service gets
// here again on the same thread; it returns at once, since locking deliverMutex_ a second time
// would hang, and what it queued is taken by the loop already running.
void BoardService::deliver() {
    if (delivering == this)
        return; // the loop below, further up this thread's stack, takes it
    std::lock_guard turn(deliverMutex_);
    delivering = this;
    // Cleared however the loop ends, or this thread would never deliver again.
    struct Clear {
        ~Clear() { delivering = nullptr; }
    } clear;
    while (true) {
        // Declared outside the locked block so that the call, and the end of whatever it captured,
        // happen with mutex_ free.
        std::function<void()> next;
        {
            std::lock_guard lock(mutex_);
            if (due_.empty())
                break;
            next = std::move(due_.front());
            due_.pop_front();
        }
        next();
    }
}

// Runs a task while no other thread can deliver. What was due goes out first, then the task runs
// under deliverMutex_ but without mutex_, so it may call the service. Marking this thread as
// delivering makes a deliver() inside the task return at once; what it queued goes out at the end.
// Called from within a delivery, the thread has the turn already and just runs the task.
void BoardService::quietly(const std::function<void()>& task) {
    if (delivering == this) {
        task();
        return;
    }
    deliver();
    {
        std::lock_guard turn(deliverMutex_);
        delivering = this;
        task();
        delivering = nullptr;
    }
    deliver(); // what fell due meanwhile
}

// repeats_ decides by key what is written now, which may be no line or several. The key names the
// kind of trouble, the line its present text. It goes by the real clock even under runDueJobs().
void BoardService::logOnceLocked(Priority priority, const std::string& key, const std::string& line) {
    for (const std::string& text : repeats_.admit(key, line, Clock::now()))
        Log::write(priority, text);
}

void BoardService::logOnce(Priority priority, const std::string& key, const std::string& line) {
    // For callers that do not hold mutex_; those that do must use logOnceLocked(), or they would
    // wait for themselves.
    std::lock_guard lock(mutex_);
    logOnceLocked(priority, key, line);
}

std::string BoardService::retryText(const Board& board) const {
    // Only looks at the next interval. The backoff itself moves on in poll(), by retry.failed(),
    // after goOffline() has logged this text, so the time named is the one then used.
    return "trying again in " + seconds(board.retry.next()) + ", at doubling intervals up to " +
           seconds(config_.retryMaxInterval);
}

// Queries.

std::vector<BoardInfo> BoardService::boards() const {
    std::lock_guard lock(mutex_);
    std::vector<BoardInfo> list;
    // Removed boards keep their entry so that the other indexes do not shift, and have to be
    // skipped wherever the registry is walked.
    for (Index index = 0; index < registry_.size(); ++index)
        if (!registry_[index].removed)
            list.push_back(infoLocked(index));
    return list;
}

std::optional<BoardInfo> BoardService::board(std::string_view name) const {
    std::lock_guard lock(mutex_);
    if (const auto index = registry_.find(name))
        return infoLocked(*index);
    return std::nullopt;
}

std::vector<LineInfo> BoardService::lines() const {
    std::lock_guard lock(mutex_);
    std::vector<LineInfo> list;
    for (const LineConfig& line : config_.lines)
        list.push_back({line.name, links_[line.linkIndex]->name, links_[line.linkIndex]->scanning});
    return list;
}

// Commands.

void BoardService::switchRelay(std::string_view name, int relay, RelayAction action, Answer answer) {
    // For Toggle, on is false here and means nothing yet: command() works out the direction when
    // the command's turn comes. The nullopt tells submit() that this is no pulse.
    submit(name, relay, Command{relay, action == RelayAction::On, action == RelayAction::Toggle, 0}, std::nullopt,
           std::move(answer));
}

void BoardService::pulseRelay(std::string_view name, int relay, std::optional<std::chrono::milliseconds> length,
                              Answer answer) {
    Command command{relay, true, false, 0};
    command.pulseMs = 0; // set from `length` or the relay's own once the board is known
    // A length of 0 stands for the relay's own pulse length, so leaving it out and passing 0 come
    // to the same. The value is wrapped in the optional either way, which is what marks the
    // command as a pulse.
    submit(name, relay, command, length.value_or(std::chrono::milliseconds(0)), std::move(answer));
}

std::string BoardService::pulseProblemLocked(Index index, int relay, std::chrono::milliseconds length,
                                             Command& command) const {
    // Returns an empty string when the pulse is fine, and only then sets command.pulseMs. The
    // relay must have been checked before, as it indexes pulseMs. With 500 set for the relay, a
    // length of 0 takes 500 and a length of 250 takes 250; with 0 for both there is nothing to use
    // and the caller has to give one. The limits apply to either source.
    const BoardConfig& config = registry_[index].config;
    const auto ms = length.count() > 0 ? length.count() : config.description.pulseMs[relay];
    if (ms == 0)
        return "relay " + std::to_string(relay) + " of board " + config.name +
               " has no pulse_ms: give the length (PULSE:MS)";
    if (ms < BoardDescription::kMinPulseMs || ms > BoardDescription::kMaxPulseMs)
        return "a pulse is " + std::to_string(BoardDescription::kMinPulseMs) + " to " +
               std::to_string(BoardDescription::kMaxPulseMs) + " ms, not " + std::to_string(ms);
    command.pulseMs = static_cast<std::uint32_t>(ms);
    return {};
}

void BoardService::submit(std::string_view name, int relay, Command command,
                          std::optional<std::chrono::milliseconds> pulse, Answer answer) {
    {
        // Checks on the caller's thread and answers at once what cannot be queued. The order
        // matters: the board must be known before its description is read, and the relay in range
        // before pulseProblemLocked() indexes with it. That call also fills in command.pulseMs, so
        // it is more than a check.
        std::lock_guard lock(mutex_);
        const auto index = registry_.find(name);
        if (!index) {
            answerLocked(answer, {Result::Kind::UnknownBoard,
                                  "no board is named \"" + common::printable(name, kLogTextLimit) + "\""});
        } else if (relay < 0 || relay >= relay::kRelayCount) {
            answerLocked(answer, {Result::Kind::BadRequest, "relays are 0 to " + std::to_string(relay::kRelayCount - 1)});
        } else if (const std::string problem = pulse ? pulseProblemLocked(*index, relay, *pulse, command) : "";
                   !problem.empty()) {
            answerLocked(answer, {Result::Kind::BadRequest, problem});
        } else {
            Board& board = *boards_[*index];
            const std::string& boardName = registry_[*index].config.name;
            Link& link = *links_[registry_[*index].config.linkIndex];
            // Commands are not kept for a board that is offline: sent much later, they could
            // switch a relay nobody expects to move any more. The event still carries the last
            // state known.
            if (!board.online) {
                logOnceLocked(Priority::Info, boardName + " offline command",
                              "board " + boardName + ": offline, commands are not sent" +
                                  (board.state ? "; answered with the state it had"
                                               : " (its state is not known yet)"));
                answerCommandLocked(*index, relay, {Result::Kind::Offline, "board " + boardName + " is offline"},
                                    answer);
            } else {
                // The answer stays here and the command carries only its ticket, so each way a
                // command can end, run, dropped, offline or removed, finds the answer by
                // takePendingLocked(). The worker's job needs mutex_ for that and so cannot look
                // before it is stored.
                const std::uint64_t ticket = ++nextTicket_;
                pending_[ticket] = std::move(answer);
                command.ticket = ticket;
                // A full queue makes room by giving up its oldest command. Busy therefore goes to
                // the sender of that one, with its relay and ticket, while the command given here
                // is in the queue and gets its answer later.
                if (const auto dropped = link.worker->push(board.local, command)) {
                    logOnceLocked(Priority::Warning, boardName + " queue full",
                                  "board " + boardName + ": " + std::to_string(config_.queueLength) +
                                      " commands wait (queue_length); the oldest waiting command was dropped "
                                      "and answered with the relay's state");
                    answerCommandLocked(*index, dropped->relay,
                                        {Result::Kind::Busy, "board " + boardName + ": too many commands wait"},
                                        takePendingLocked(dropped->ticket));
                }
            }
        }
    }
    // Has to come after the block above, since deliver() takes mutex_ itself.
    deliver();
}

// Lets one change to the found boards finish before the next begins. A step returns true when it
// is done, and false when it goes on in a link's job that calls runSteps() at its end. Until then
// stepRunning_ stays set, and further steps are only added to the list.
void BoardService::sequence(std::function<bool()> step) {
    {
        std::lock_guard lock(mutex_);
        steps_.push_back(std::move(step));
        if (stepRunning_)
            return;
        stepRunning_ = true;
    }
    runSteps();
}

void BoardService::runSteps() {
    while (true) {
        std::function<bool()> step;
        {
            // The list is found empty and the flag cleared under one lock. Otherwise a step added
            // in between would see the flag still set, leave the work to this loop, and stay in
            // the list until another one came.
            std::lock_guard lock(mutex_);
            if (steps_.empty()) {
                stepRunning_ = false;
                return;
            }
            step = std::move(steps_.front());
            steps_.pop_front();
        }
        if (!step())
            return; // it calls runSteps() when done
    }
}

std::optional<BoardService::Index> BoardService::foundBoardStep(Lock& lock, const std::string& name,
                                                                std::string_view configured, const Answer& answer) {
    // Finds a board that a scan found, for a step that wants to change it. On success the lock is
    // still held and the index returned. On failure the answer is given and the lock already
    // released, so the caller must return true without touching shared data again. The configured
    // text tells the user what to do for a board from the configuration instead.
    const auto index = registry_.find(name);
    const std::string shown = common::printable(name, kLogTextLimit);
    if (!index)
        answerStep(lock, answer, {Result::Kind::UnknownBoard, "no board is named \"" + shown + "\""});
    else if (!registry_[*index].found)
        answerStep(lock, answer,
                   {Result::Kind::NotAllowed, "\"" + shown + "\" is a configured board: " + std::string(configured)});
    else
        return index;
    return std::nullopt;
}

// Ends a step with an answer. It gives up the caller's lock before delivering and returns true, so
// that a step can end with a plain return answerStep(...).
bool BoardService::answerStep(Lock& lock, const Answer& answer, Result result) {
    answerLocked(answer, std::move(result));
    lock.unlock();
    deliver();
    return true;
}

// Hands the rest of a step to the link's worker, so that it does not run beside a poll or command
// on that link. Called with mutex_ held, which the caller's Lock releases on return. The work must
// therefore take its own locks and look at the board again, as time has passed. Afterwards the
// answer is delivered and the sequence goes on; the false returned here keeps runSteps() from
// doing that too early.
bool BoardService::stepOnLink(Index index, std::function<void(Link&)> work) {
    Link& link = *links_[registry_[index].config.linkIndex];
    link.worker->post([this, &link, work = std::move(work)] {
        work(link);
        deliver();
        runSteps();
    });
    return false;
}

void BoardService::rename(const std::string& from, const std::string& to, Answer answer) {
    sequence([this, from, to, answer] {
        Lock lock(mutex_);
        const auto index =
            foundBoardStep(lock, from, "rename it in the configuration file and restart the bridge", answer);
        if (!index)
            return true;
        // A name in use, or one that makes the same slug as another, is reported as NameTaken; any
        // other problem with the text is BadName.
        if (const NameCheck check = registry_.check(to, *index); !check)
            return answerStep(lock, answer,
                              {check.problem == NameCheck::Problem::Taken ||
                                       check.problem == NameCheck::Problem::SameSlug
                                   ? Result::Kind::NameTaken
                                   : Result::Kind::BadName,
                               nameCheckText(to, check)});
        // Keeping the same name is no clash with anything, so the test against the configured
        // lines is left out for it.
        if (to != from)
            if (std::string clash = foundNameClash(to, config_.lines, registry_[*index].config.linkIndex,
                                                   registry_[*index].config.id);
                !clash.empty())
                return answerStep(lock, answer, {Result::Kind::NameTaken, std::move(clash)});
        // The job copies all it needs, because the step that holds these captures may be gone
        // before the job runs.
        return stepOnLink(*index, [this, index = *index, from, to, answer](Link&) {
            renameOnLink(index, from, to, answer);
        });
    });
}

void BoardService::remove(const std::string& name, Answer answer) {
    removeBoard(name, false, std::move(answer));
}

void BoardService::block(const std::string& name, Answer answer) {
    removeBoard(name, true, std::move(answer));
}

void BoardService::removeBoard(const std::string& name, bool block, Answer answer) {
    // Forgetting and blocking differ only in whether removeOnLink() also writes a block record.
    // The work is done in the link's job, since polls, pulses and waiting commands of the board
    // have to end with it.
    sequence([this, name, block, answer] {
        Lock lock(mutex_);
        const auto index =
            foundBoardStep(lock, name, "remove it in the configuration file and restart the bridge", answer);
        if (!index)
            return true;
        return stepOnLink(*index, [this, index = *index, name, block, answer](Link& link) {
            removeOnLink(link, index, name, block, answer);
        });
    });
}

void BoardService::unblock(const std::string& name, Answer answer) {
    // Needs no link, so the step is finished when it returns. The block is taken out of a copy,
    // the copy is saved, and only then does blocked_ change: if the file cannot be written, the
    // block stays in memory as well.
    sequence([this, name, answer] {
        {
            std::lock_guard save(saveMutex_);
            std::lock_guard lock(mutex_);
            StateRecords records = stateLocked();
            const auto at = std::find_if(records.blocked.begin(), records.blocked.end(),
                                         [&](const BlockedRecord& record) { return record.name == name; });
            if (at == records.blocked.end()) {
                answerLocked(answer, {Result::Kind::UnknownBoard,
                                      "no board is named \"" + common::printable(name, kLogTextLimit) +
                                          "\", nor blocked under that name"});
            } else {
                // Copied before the erase, which leaves the iterator pointing at something else.
                const BlockedRecord lifted = *at;
                records.blocked.erase(at);
                if (commitLocked(records, "the block of " + name + " stays", answer)) {
                    blocked_ = records.blocked;
                    Log::notice("line " + lifted.line + ": ID " + std::to_string(lifted.id) + " (" + name +
                                ") is no longer blocked: scans find it again");
                    answerLocked(answer, {});
                }
            }
        }
        deliver();
        return true;
    });
}

void BoardService::unblockIds(const std::string& line, const std::vector<std::uint8_t>& ids) {
    // An empty line means all lines: with IDs 3 and 5 and no line, every block on 3 or 5 is
    // lifted, with a line only those on it. Unlike unblock() it does not go through the sequence
    // and has no one to answer, so a failed save is only logged and leaves the blocks as they
    // were.
    std::lock_guard save(saveMutex_);
    std::lock_guard lock(mutex_);
    StateRecords records = stateLocked();
    std::vector<BlockedRecord> lifted;
    std::erase_if(records.blocked, [&](const BlockedRecord& record) {
        const bool asked = (line.empty() || record.line == line) &&
                           std::find(ids.begin(), ids.end(), record.id) != ids.end();
        if (asked)
            lifted.push_back(record);
        return asked;
    });
    // Without a match the file is not written at all.
    if (lifted.empty())
        return;
    if (!commitLocked(records, "the blocked IDs stay blocked", nullptr))
        return;
    blocked_ = records.blocked;
    for (const BlockedRecord& record : lifted)
        Log::notice("line " + record.line + ": ID " + std::to_string(record.id) + " (" + record.name +
                    ") is no longer blocked: a scan asks for it");
}

std::vector<BlockedRecord> BoardService::blocked() const {
    std::lock_guard lock(mutex_);
    return blocked_;
}

void BoardService::setId(const std::string& name, int id, Answer answer) {
    sequence([this, name, id, answer] {
        Lock lock(mutex_);
        const auto index = foundBoardStep(lock, name,
                                          "change its ID with tolvanectl set-id and in the "
                                          "configuration file, and restart the bridge",
                                          answer);
        if (!index)
            return true;
        // Must come before the cast to std::uint8_t further down, which would turn 260 into 4 and
        // so into another ID.
        if (!relay::isDeviceId(id))
            return answerStep(lock, answer, {Result::Kind::BadRequest, "IDs are " + relay::deviceIdRangeText()});
        const BoardEntry& entry = registry_[*index];
        Link& link = *links_[entry.config.linkIndex];
        // The board has that ID already: answered as done, without writing the file or bothering
        // the board.
        if (id == entry.config.id)
            return answerStep(lock, answer, {});
        // IDs need to differ only among the boards of one link, so others are not looked at.
        // Removed boards do not hold their ID. This catches the boards known here; setIdOnLink()
        // also asks the line for one that is not.
        for (const Board* other : link.boards) {
            const BoardEntry& known = registry_[other->index];
            if (!known.removed && known.config.id == id)
                return answerStep(lock, answer,
                                  {Result::Kind::IdTaken, "ID " + std::to_string(id) + " on " +
                                                              (link.line ? "line " + link.line->name : link.name) +
                                                              " is the board " + known.config.name + "'s"});
        }
        return stepOnLink(*index, [this, index = *index, name, id, answer](Link& onLink) {
            setIdOnLink(onLink, index, name, static_cast<std::uint8_t>(id), answer);
        });
    });
}

void BoardService::describe(const std::string& name, const BoardDescription& description, Answer answer) {
    sequence([this, name, description, answer] {
        Lock lock(mutex_);
        const auto index = foundBoardStep(lock, name,
                                          "describe it in the configuration file (relays, inputs, "
                                          "pulse_ms, momentary) and restart the bridge",
                                          answer);
        if (!index)
            return true;
        // Checked before going to the link, so that a bad description is answered without waiting
        // for the link's jobs.
        if (const std::string problem = descriptionProblem(description); !problem.empty())
            return answerStep(lock, answer, {Result::Kind::BadRequest, problem});
        return stepOnLink(*index, [this, index = *index, name, description, answer](Link&) {
            describeOnLink(index, name, description, answer);
        });
    });
}

void BoardService::describeOnLink(Index index, const std::string& name, const BoardDescription& description,
                                  const Answer& answer) {
    // The state file first, as for renames: a description that would not last is not taken.
    std::lock_guard save(saveMutex_);
    std::lock_guard lock(mutex_);
    // The board was looked up in describe(), before this job waited its turn, so the index is
    // trusted only if the entry still has the same name and is not removed.
    const BoardEntry& entry = registry_[index];
    if (entry.removed || entry.config.name != name) {
        answerLocked(answer, {Result::Kind::Changed, "no board is named \"" + name + "\" any more"});
        return;
    }
    if (entry.config.description == description) {
        answerLocked(answer, {});
        return;
    }
    // stateLocked() gives a copy. The change is made there, saved, and brought into the registry
    // only once the file holds it; returning early needs no undoing.
    StateRecords records = stateLocked();
    for (FoundBoardRecord& record : records.boards)
        if (record.name == name)
            record.description = description;
    if (!commitLocked(records, "the description of " + name + " is not taken; it keeps the one it had", answer))
        return;
    registry_.describe(index, description);
    BoardEvent event;
    event.kind = BoardEvent::Kind::Described;
    event.board = infoLocked(index);
    emitLocked(std::move(event));
    Log::notice("board " + name + ": described anew (names and pulses)");
    emitLocked({});
    answerLocked(answer, {});
}

void BoardService::renameOnLink(Index index, const std::string& from, const std::string& to,
                                const Answer& answer) {
    {
        // The state file first: a rename that would not last is not made.
        std::lock_guard save(saveMutex_);
        std::lock_guard lock(mutex_);
        // Checked again: a scan may have found a board of that name meanwhile.
        const BoardEntry& entry = registry_[index];
        if (entry.removed || entry.config.name != from || !registry_.check(to, index)) {
            answerLocked(answer, {Result::Kind::Changed, "\"" + from + "\" cannot be renamed to \"" + to +
                                                             "\" any more: the boards changed meanwhile"});
            return;
        }
        StateRecords records = stateLocked();
        for (FoundBoardRecord& record : records.boards)
            if (record.name == from)
                record.name = to;
        // A relay on for a pulse is noted in the file under the board's name. If it kept the old
        // one, restoreFoundBoards() would not find the board after a restart and would leave the
        // relay on.
        for (PendingOffRecord& off : records.pendingOffs)
            if (off.board == from)
                off.board = to;
        if (!commitLocked(records, "the rename of " + from + " to " + to + " is not made; " + from +
                                       " keeps its name",
                          answer))
            return;
        registry_.rename(index, to);
        BoardEvent event;
        event.kind = BoardEvent::Kind::Renamed;
        event.board = infoLocked(index);
        event.from = from;
        emitLocked(std::move(event));
        Log::notice("board " + from + " renamed to " + to);
        emitLocked({});
        answerLocked(answer, {});
    }
}

void BoardService::removeOnLink(Link& link, Index index, const std::string& name, bool block,
                                const Answer& answer) {
    {
        std::lock_guard save(saveMutex_);
        std::lock_guard lock(mutex_);
        // Runs in the link's job, so no poll or command of this board is under way on the link.
        // The file comes first: when it cannot be written nothing has been taken down yet, and the
        // board simply stays.
        const BoardEntry& entry = registry_[index];
        if (entry.removed || entry.config.name != name) {
            answerLocked(answer, {Result::Kind::Changed, "no board is named \"" + name + "\" any more"});
            return;
        }
        StateRecords records = stateLocked();
        std::erase_if(records.boards, [&](const FoundBoardRecord& record) { return record.name == name; });
        // Its relays are no longer switched for it, nor off at the next start.
        std::erase_if(records.pendingOffs, [&](const PendingOffRecord& off) { return off.board == name; });
        if (block)
            records.blocked.push_back({link.line ? link.line->name : std::string(), entry.config.id, name});
        if (!commitLocked(records, "the removal of " + name + " is not made; it stays", answer))
            return;
        blocked_ = records.blocked;
        BoardEvent event;
        event.kind = BoardEvent::Kind::Removed;
        // Taken before the removal and the resets below, so the listeners see the board as it was.
        // The event itself is queued after the answers to the waiting commands.
        event.board = infoLocked(index);
        registry_.remove(index);
        Board& board = *boards_[index];
        link.worker->cancelPoll(board.local);
        // The -1 stands in place of a relay number: all pulses of the board end here, not just
        // one. The bits are cleared with them, and an off that still runs finds its bit gone and
        // does nothing.
        link.worker->cancelScheduled(board.local, -1);
        board.pulsing = board.offWaiting = board.offTold = 0;
        // Commands still in the queue would lose their answers if they were just dropped, so each
        // is answered as for a board that does not exist.
        for (const Command& command : link.worker->takeCommands(board.local))
            answerCommandLocked(index, command.relay, {Result::Kind::UnknownBoard, "board " + name + " was removed"},
                                takePendingLocked(command.ticket));
        // The Board stays at its index. Clearing it keeps an old state, version or backoff from
        // being taken for a present one.
        board.online = false;
        board.state.reset();
        board.version.clear();
        board.lastProblem.clear();
        board.retry.succeeded();
        board.duplicateId = false;
        board.stateBefore.reset();
        board.flipsBack = 0;
        emitLocked(std::move(event));
        Log::notice(block ? "board " + name + " forgotten, and its ID " + std::to_string(event.board.id) +
                                " blocked: scans leave it alone until the block is lifted"
                          : "board " + name + " forgotten (a scan finds it again)");
        emitLocked({});
        answerLocked(answer, {});
    }
}

void BoardService::setIdOnLink(Link& link, Index index, const std::string& name, std::uint8_t to,
                               const Answer& answer) {
    // Asks whether the new ID is free, writes the file, tells the board, and reads it back at the
    // new ID. From 3 to 7: an answer at 7 before the change ends it as taken; a board that then
    // answers at 3 but not at 7 has the file put back to 3; one that answers at neither is kept at
    // 7, with NoAnswer as the result. mutex_ is held only for short stretches, as the exchanges
    // wait for replies.
    std::uint8_t from;
    {
        std::lock_guard lock(mutex_);
        const BoardEntry& entry = registry_[index];
        if (entry.removed || entry.config.name != name) {
            answerLocked(answer, {Result::Kind::Changed, "no board is named \"" + name + "\" any more"});
            return;
        }
        from = entry.config.id;
    }
    // Takes mutex_ itself, so it may be called only where the lock is free.
    const auto answerWith = [&](Result result) {
        std::lock_guard lock(mutex_);
        answerLocked(answer, std::move(result));
    };
    if (!ensureOpen(link))
        return answerWith({Result::Kind::Offline, "board " + name + ": its link cannot be opened"});
    const std::string where = link.line ? "line " + link.line->name : link.name;
    // The file as it is, and as it will be: written before the board is told,
    // put back when the board does not take the new ID.
    StateRecords after;
    bool written = false; // `after` is in the file
    // Puts the file back to what the registry holds (the board did not take the new
    // ID): not the copy taken before, which would undo what other links saved meanwhile.
    const auto putBack = [&] {
        // Gives the old ID as long as registry_.setId() has not run, which is so at each place
        // that calls this. It takes both locks, so neither may be held.
        std::lock_guard save(saveMutex_);
        std::lock_guard lock(mutex_);
        if (const std::string problem = stateFile_.save(stateLocked()); !problem.empty())
            Log::error("state file not written: " + problem + "; it says ID " + std::to_string(to) + " for " + name +
                       ", which the board did not take: the next start looks for it there");
    };
    try {
        link.current = name;
        // Silence is the good result here, and more tries would only make the other boards on the
        // link wait longer for it.
        link.client->setRetries(0);
        client::BoardState state;
        const client::Exchange taken = link.client->readState(to, state);
        if (taken.answeredAt(to)) {
            link.current.clear();
            return answerWith({Result::Kind::IdTaken, "ID " + std::to_string(to) + " on " + where +
                                                          " is taken: a board answers at it; give that board "
                                                          "another ID first"});
        }
        {
            std::lock_guard save(saveMutex_);
            std::lock_guard lock(mutex_);
            after = stateLocked();
            // The file leaves the key empty when it is the default name for the line and ID. That
            // default changes with the ID, so the test has to be made again: a key that was the
            // default at ID 3 must be written out once the board is at 7, or the next start would
            // derive a different one.
            const std::string key = registry_[index].key;
            for (FoundBoardRecord& record : after.boards)
                if (record.name == name) {
                    record.id = to;
                    record.key = key == BoardRegistry::defaultName(record.line, to) ? std::string() : key;
                }
            for (PendingOffRecord& off : after.pendingOffs)
                if (off.board == name)
                    off.id = to;
            // The board is about to live at this ID, so a block on it for the same line is lifted
            // in the same save.
            std::erase_if(after.blocked, [&](const BlockedRecord& record) {
                return record.id == to && link.line && record.line == link.line->name;
            });
            if (!commitLocked(after, "the ID of " + name + " is not changed", answer)) {
                link.current.clear();
                return;
            }
            written = true;
        }
        // Only a refusal proves that the ID did not change. Silence does not: the board may have
        // taken the ID and its reply been lost, so the reads below decide.
        const client::Exchange told = link.client->setId(from, to);
        const bool answered = told.outcome != client::Outcome::NoReply;
        if (told.outcome == client::Outcome::BoardError) {
            link.current.clear();
            putBack();
            return answerWith({Result::Kind::Refused, "board " + name + " refused the new ID " +
                                                          std::to_string(to) + ": " + refusal(told)});
        }
        // One read with no retry, then, if that fails, one with a retry: up to three tries before
        // the board is taken not to be at the new ID.
        client::Exchange check = link.client->readState(to, state);
        if (check.outcome != client::Outcome::Ok) {
            link.client->setRetries(1);
            check = link.client->readState(to, state);
        }
        link.current.clear();
        // Ask at the old ID before giving up. An answer there settles that the change failed; none
        // leaves it open, and the new ID, already in the file, is kept.
        if (check.outcome != client::Outcome::Ok) {
            client::BoardState old;
            if (link.client->readState(from, old).outcome == client::Outcome::Ok) {
                putBack();
                return answerWith({Result::Kind::NoAnswer, "board " + name + " did not take the new ID " +
                                                               std::to_string(to) + ": it answers at ID " +
                                                               std::to_string(from) + " still"});
            }
            Log::warning("board " + name + ": " + (answered ? "took" : "was sent") + " the new ID " +
                         std::to_string(to) + " but does not answer from it (nor from " + std::to_string(from) +
                         "); it is polled at " + std::to_string(to));
        }
        {
            std::lock_guard lock(mutex_);
            // From here on stateLocked() yields the new ID, and polls read it from the registry.
            registry_.setId(index, to);
            blocked_ = after.blocked;
            boardsChanged_ = true;
            Log::notice("board " + name + ": ID " + std::to_string(from) + " changed to " + std::to_string(to) + " on " +
                        where);
            emitLocked({});
            if (check.outcome == client::Outcome::Ok)
                answerLocked(answer, {});
            else
                answerLocked(answer, {Result::Kind::NoAnswer, "board " + name + " was sent the new ID " +
                                                                  std::to_string(to) + " but does not answer from it"});
        }
        // A save by another link meanwhile wrote the ID the registry had then.
        saveState();
    } catch (const client::LinkError& error) {
        link.current.clear();
        linkBroken(link, error.what());
        // The board keeps the ID the bridge knows it by: the file says so again.
        if (written)
            putBack();
        return answerWith({Result::Kind::Offline, "board " + name + ": its link broke: " + error.what() +
                                                      "; its ID stays " + std::to_string(from)});
    }
}

// Jobs on a link's thread.

void BoardService::runJob(Link& link, const LinkQueue::Job& job) {
    {
        // The common frame of a link's jobs: a beat is queued for the listeners, the job is done,
        // and what it queued is delivered. mutex_ is free while the job runs, since the handlers
        // take it themselves.
        std::lock_guard lock(mutex_);
        due_.push_back([this] {
            for (BoardListener* listener : listeners_)
                listener->beat();
        });
    }
    if (job.kind == LinkQueue::Job::Kind::ScanTry)
        scanTry(link, job.id);
    else if (job.kind == LinkQueue::Job::Kind::Poll)
        poll(link, job.board);
    else
        command(link, job.board, job.command);
    {
        std::lock_guard lock(mutex_);
        // However many boards a job changed, one event tells of it: with a broken link and four
        // boards gone offline, each has its own Offline event and one empty event follows. The
        // exchange reads and clears the flag under the lock, so a change is not announced twice.
        if (std::exchange(boardsChanged_, false))
            emitLocked({});
    }
    deliver();
}

bool BoardService::ensureOpen(Link& link) {
    // Links are opened when a job first needs them, and again after linkBroken() closed them.
    // Called from the link's own jobs, without mutex_. On false the boards of the link are already
    // offline and their commands answered; the caller only has to deal with the one it holds.
    if (link.byteLink)
        return true;
    std::string reason;
    try {
        link.byteLink = openLink_ ? openLink_(link.address) : client::openLink(link.address);
    } catch (const std::exception& error) {
        reason = error.what();
    }
    if (!link.byteLink) {
        // The same reason is logged once, however often the open is tried. openProblem is cleared
        // when the link opens or breaks, so that the next failure is logged again.
        if (reason != link.openProblem)
            Log::error("link " + link.name + " cannot be opened: " + reason + "; trying again every " +
                       seconds(config_.retryInterval));
        link.openProblem = reason;
        link.down = true;
        for (std::size_t local = 0; local < link.boards.size(); ++local) {
            // The flag is read under the lock, but the lock is given up before goOffline(), which
            // takes it again.
            bool removed;
            {
                std::lock_guard lock(mutex_);
                removed = registry_[link.boards[local]->index].removed;
            }
            if (!removed)
                goOffline(link, local, "its link " + link.name + " cannot be opened");
        }
        return false;
    }
    Log::info("link " + link.name + (link.down ? " open again" : " open"));
    link.down = false;
    link.openProblem.clear();
    // No retries by default: the jobs call setRetries() before their exchanges, as how long a
    // silent board may hold up the link depends on what is asked.
    link.client = std::make_unique<client::BoardClient>(*link.byteLink, config_.replyTimeout, 0);
    if (Log::verbose()) {
        link.client->setObserver([&link](bool outgoing, std::span<const std::uint8_t> bytes) {
            // link.current is set around an exchange so that its bytes are logged under the
            // board's name. It must be cleared on each way out, or later traffic would be put down
            // to the wrong board.
            const std::string who = link.current.empty() ? "link " + link.name : "board " + link.current;
            Log::debug(who + (outgoing ? ": > " : ": < ") + relay::frame_text(bytes));
        });
    }
    return true;
}

void BoardService::linkBroken(Link& link, const std::string& reason) {
    Log::error("link " + link.name + " broke: " + reason + "; trying again every " +
               seconds(config_.retryInterval));
    // The client uses the byte link and so goes first. With byteLink null, the next ensureOpen()
    // opens it anew.
    link.client.reset();
    link.byteLink.reset();
    link.down = true;
    link.openProblem.clear();
    const auto retry = now() + config_.retryInterval;
    for (std::size_t local = 0; local < link.boards.size(); ++local) {
        bool removed;
        {
            std::lock_guard lock(mutex_);
            removed = registry_[link.boards[local]->index].removed;
        }
        if (removed)
            continue;
        // Takes each board offline and sets its next poll to the same moment, the first of which
        // tries to open the link. Since the polls are scheduled here, poll() must not schedule
        // another after a LinkError.
        goOffline(link, local, "its link " + link.name + " broke");
        link.worker->schedulePoll(local, retry);
    }
}

void BoardService::goOffline(Link& link, std::size_t local, const std::string& reason) {
    // Marks the board offline and answers the commands that were waiting. They are taken out
    // before mutex_ is locked; one that slips into the queue in between is not lost, since
    // command() finds the board offline and answers it. board.state is kept: it goes out with
    // answers to commands meanwhile, and comeOnline() compares it with the new one.
    Board& board = *link.boards[local];
    const std::vector<Command> dropped = link.worker->takeCommands(local);
    std::lock_guard lock(mutex_);
    const std::string& name = registry_[board.index].config.name;
    if (board.online) {
        board.online = false;
        BoardEvent event;
        event.kind = BoardEvent::Kind::Offline;
        event.board = infoLocked(board.index);
        event.reason = reason;
        emitLocked(std::move(event));
        boardsChanged_ = true;
        Log::warning("board " + name + ": offline: " + reason + "; " + retryText(board));
        board.lastProblem = reason;
    } else if (board.lastProblem != reason) {
        Log::warning("board " + name + ": not reachable: " + reason + "; " + retryText(board));
        board.lastProblem = reason;
    }
    for (const Command& command : dropped)
        answerCommandLocked(board.index, command.relay, {Result::Kind::Offline, "board " + name + " is offline: " + reason},
                            takePendingLocked(command.ticket));
}

void BoardService::comeOnline(Index index, const client::BoardState& state, const std::string& version) {
    // Order matters here: the old state is compared before it is overwritten, the fields are set
    // before infoLocked() copies them into the event, and waiting offs are scheduled once online
    // is true, because pulseOff() puts them off again for a board that is not.
    std::lock_guard lock(mutex_);
    Board& board = *boards_[index];
    const BoardEntry& entry = registry_[index];
    const std::string& name = entry.config.name;
    if (board.state)
        logChanges(name, *board.state, state);
    board.state = state;
    BoardEvent event;
    event.kind = BoardEvent::Kind::Online;
    // Has to be worked out before board.version is set. A board with no version so far counts as
    // changed, so its first time online does too.
    event.versionChanged = version != board.version || board.version.empty();
    board.version = version;
    board.online = true;
    board.lastProblem.clear();
    board.retry.succeeded();
    boardsChanged_ = true;
    event.board = infoLocked(index);
    emitLocked(std::move(event));
    sendWaitingOffsLocked(board, false);
    Log::notice("board " + name + ": online (ID " + std::to_string(entry.config.id) + " on " +
                describeLink(entry.config.link) + ", version \"" + board.version + "\", relays " +
                bits(state.relays) + ", inputs " + bits(state.inputs) + ")");
}

void BoardService::poll(Link& link, std::size_t local) {
    // Reads the board's state once and schedules the next poll itself. What it needs is copied
    // under the lock, as the exchange runs without it. online is the state before the read and
    // decides whether an answer means a change of state or a board coming back.
    Board& board = *link.boards[local];
    const auto started = now();
    bool online;
    std::uint8_t id;
    std::string name;
    std::chrono::milliseconds pollInterval;
    {
        std::lock_guard lock(mutex_);
        online = board.online;
        id = registry_[board.index].config.id;
        name = registry_[board.index].config.name;
        pollInterval = registry_[board.index].config.pollInterval;
    }
    if (ensureOpen(link)) {
        link.current = name;
        // A board that answers gets a second try before it is taken for gone; a
        // board that is away gets one, so that it holds up the others on its line
        // as little as it can.
        link.client->setRetries(online ? 1 : 0);
        try {
            client::BoardState state;
            const client::Exchange read = link.client->readState(id, state);
            heard(link, id, read);
            switch (read.outcome) {
            case client::Outcome::Ok:
                if (online) {
                    std::lock_guard lock(mutex_);
                    if (board.state)
                        noteStateFlipLocked(board, *board.state, state);
                    // Also true when no state was known; event.before is then empty. The new state
                    // is stored before infoLocked(), so the event holds both the old and the new
                    // one.
                    if (board.state != state) {
                        if (board.state)
                            logChanges(name, *board.state, state);
                        BoardEvent event;
                        event.kind = BoardEvent::Kind::StateChanged;
                        event.before = board.state;
                        board.state = state;
                        event.board = infoLocked(board.index);
                        emitLocked(std::move(event));
                    }
                } else {
                    // A board that comes back is asked for its version first, as other firmware
                    // may be on it now. If that read gets no usable answer the board still comes
                    // online, since it has answered the state read; a broken link leaves it
                    // offline.
                    std::string version;
                    const client::Exchange versionRead = link.client->readVersion(id, version);
                    heard(link, id, versionRead);
                    if (versionRead.outcome != client::Outcome::Ok)
                        logOnce(Priority::Warning, name + " version",
                                "board " + name + ": version not read: " +
                                    (versionRead.outcome == client::Outcome::NoReply ? std::string("no answer")
                                                                                      : refusal(versionRead)));
                    comeOnline(board.index, state, relay::versionShown(version));
                }
                break;
            case client::Outcome::BoardError:
                // Its relays and inputs are not known any more: what was
                // told last must not pass for the present state.
                goOffline(link, local, "it refuses state reads: " + refusal(read));
                break;
            case client::Outcome::NoReply:
                goOffline(link, local, noAnswerText(read, "from ID " + std::to_string(id) + " on " + link.name));
                break;
            }
        } catch (const client::LinkError& error) {
            link.current.clear();
            linkBroken(link, error.what());
            return; // linkBroken scheduled the next try
        }
        link.current.clear();
    }
    {
        std::lock_guard lock(mutex_);
        // Read again, as the exchange above may have changed it.
        online = board.online;
    }
    const auto at = now();
    // An online board is timed from the start of the poll, so the length of the read does not add
    // up: with an interval of 1000 ms, a read of 200 ms leaves 800 ms to wait, and one of 1300 ms
    // makes the next poll due now. A link that is down is tried at the fixed retryInterval. A
    // board that is silent on a working link takes the next backoff step, which failed() returns
    // and moves on.
    const auto due = online      ? std::max(started + pollInterval, at)
                     : link.down ? at + config_.retryInterval
                                 : at + board.retry.failed();
    link.worker->schedulePoll(local, due);
}

void BoardService::command(Link& link, std::size_t local, const Command& command) {
    // The end of a pulse has no sender waiting and must not be given up when the board is offline,
    // so it has a path of its own.
    if (command.pulseOff)
        return pulseOff(link, local, command);
    Board& board = *link.boards[local];
    Answer answer;
    std::string name;
    std::uint8_t id;
    bool on = command.on;
    {
        std::lock_guard lock(mutex_);
        // The answer is out of pending_ now, and no one else can give it: each return below has to
        // answer.
        answer = takePendingLocked(command.ticket);
        name = registry_[board.index].config.name;
        id = registry_[board.index].config.id;
        // The board was online when the command was queued but may have gone since.
        if (!board.online) {
            answerCommandLocked(board.index, command.relay, {Result::Kind::Offline, "board " + name + " is offline"},
                                answer);
            return;
        }
        // Decided now and not in submit(), so that waiting commands count. Two toggles queued for
        // a relay that is off: the first switches it on and stores that in board.state, the second
        // sees it on and switches it off. A state not known counts as off.
        if (command.toggle)
            on = !(board.state && (board.state->relays >> command.relay & 1));
    }
    const std::string what = "relay " + std::to_string(command.relay) + " " + switchedWord(on) +
                             (command.toggle           ? " (TOGGLE)"
                              : command.pulseMs > 0 ? " (PULSE " + std::to_string(command.pulseMs) + " ms)"
                                                    : "");
    if (!ensureOpen(link)) {
        std::lock_guard lock(mutex_);
        answerCommandLocked(board.index, command.relay,
                            {Result::Kind::Offline, "board " + name + ": its link cannot be opened"}, answer);
        return;
    }
    // One bit for the relay, so the others are left alone: relay 2 gives 0100.
    const std::uint8_t mask = static_cast<std::uint8_t>(1u << command.relay);
    link.current = name;
    link.client->setRetries(1); // switching a relay on (off) twice does no harm
    client::Exchange exchange;
    try {
        exchange = on ? link.client->relaysOn(id, mask) : link.client->relaysOff(id, mask);
        heard(link, id, exchange);
    } catch (const client::LinkError& error) {
        link.current.clear();
        linkBroken(link, error.what());
        if (command.pulseMs > 0)
            pulseStarted(link, local, command); // the board may have taken the on
        std::lock_guard lock(mutex_);
        answerCommandLocked(board.index, command.relay,
                            {Result::Kind::Offline, "board " + name + ": its link broke: " + error.what()}, answer);
        return;
    }
    link.current.clear();
    // A pulse's off is due in any case but a refusal (the board may have taken an
    // on it did not answer); any other command the board took ends the pulse.
    if (command.pulseMs > 0 ? exchange.outcome != client::Outcome::BoardError
                            : exchange.outcome == client::Outcome::Ok)
        pulseStarted(link, local, command);
    switch (exchange.outcome) {
    case client::Outcome::Ok: {
        std::lock_guard lock(mutex_);
        // The board took the command, so its state is updated without another read. With relays
        // 0101, on for relay 1 gives 0111 and off for relay 0 gives 0100. The next poll then finds
        // no difference and reports no second change; the answer event carries the new state.
        client::BoardState state = board.state.value_or(client::BoardState{});
        state.relays = on ? (state.relays | mask) : (state.relays & ~mask);
        board.state = state;
        // Every command is answered, also one that changed nothing.
        Log::debug("board " + name + ": " + what);
        answerCommandLocked(board.index, command.relay, {}, answer);
        break;
    }
    case client::Outcome::BoardError: {
        const std::string text = "board " + name + ": " + what + " refused by the board: " + refusal(exchange);
        // logOnce() locks mutex_ itself and so comes before the lock.
        logOnce(Priority::Warning, name + " command refused", text);
        std::lock_guard lock(mutex_);
        answerCommandLocked(board.index, command.relay, {Result::Kind::Refused, text}, answer);
        break;
    }
    case client::Outcome::NoReply: {
        const std::string text = noAnswerText(exchange, "to " + what);
        // Answers the commands still waiting in the queue; this one was taken from it already and
        // is answered below. It also needs mutex_ free.
        goOffline(link, local, text);
        std::lock_guard lock(mutex_);
        answerCommandLocked(board.index, command.relay, {Result::Kind::NoAnswer, "board " + name + ": " + text},
                            answer);
        break;
    }
    }
}

// Pulses.

void BoardService::pulseStarted(Link& link, std::size_t local, const Command& command) {
    // Brings the pulse bits in line with a command the board took or may have taken. A pulse sets
    // the relay's bit and schedules its off. A plain command clears it and cancels the off, so an
    // ON during a pulse leaves the relay on for good. A plain command on a relay that is not
    // pulsing changes nothing here and returns before the file is written.
    Board& board = *link.boards[local];
    const auto mask = static_cast<std::uint8_t>(1u << command.relay);
    {
        std::lock_guard lock(mutex_);
        if (command.pulseMs == 0 && !(board.pulsing & mask))
            return;
        if (command.pulseMs > 0) {
            board.pulsing |= mask;
            Command off{command.relay, false, false, 0};
            off.pulseOff = true;
            link.worker->scheduleCommand(local, off, now() + std::chrono::milliseconds(command.pulseMs));
        } else {
            board.pulsing &= ~mask;
            link.worker->cancelScheduled(local, command.relay);
        }
        // Either way an off still owed from an earlier pulse is settled, and a later one may be
        // reported anew.
        board.offWaiting &= ~mask;
        board.offTold &= ~mask;
    }
    // Written now so that a bridge stopped during the pulse finds the relay in the file at its
    // next start. saveState() takes saveMutex_ before mutex_, so the lock above must be gone.
    saveState();
}

void BoardService::pulseOff(Link& link, std::size_t local, const Command& command) {
    // Ends a pulse. The bit in board.pulsing stays set until the board has answered, with a yes or
    // a refusal; until then the relay remains in the state file. If the off cannot be sent or gets
    // no answer, pulseOffLate() notes it for comeOnline() to schedule again.
    Board& board = *link.boards[local];
    const auto mask = static_cast<std::uint8_t>(1u << command.relay);
    std::string name;
    std::uint8_t id;
    bool online;
    {
        std::lock_guard lock(mutex_);
        if (registry_[board.index].removed || !(board.pulsing & mask))
            return; // ended meanwhile
        name = registry_[board.index].config.name;
        id = registry_[board.index].config.id;
        online = board.online;
    }
    const std::string what = "relay " + std::to_string(command.relay) + " OFF (the end of its pulse)";
    // At the start no board has been polled yet and so none is online. evenOffline lets the offs
    // for relays left on go out all the same.
    if (!online && !command.evenOffline)
        return pulseOffLate(board.index, command.relay, "the board is offline");
    if (!ensureOpen(link))
        return pulseOffLate(board.index, command.relay, "its link " + link.name + " cannot be opened");
    link.current = name;
    link.client->setRetries(1);
    client::Exchange exchange;
    try {
        exchange = link.client->relaysOff(id, mask);
    } catch (const client::LinkError& error) {
        link.current.clear();
        linkBroken(link, error.what());
        return pulseOffLate(board.index, command.relay, std::string("its link broke: ") + error.what());
    }
    link.current.clear();
    if (exchange.outcome == client::Outcome::NoReply) {
        const std::string text = noAnswerText(exchange, "to " + what);
        // A board already offline need not be taken offline again; the off was sent to it only
        // because of evenOffline.
        if (online)
            goOffline(link, local, text);
        return pulseOffLate(board.index, command.relay, text);
    }
    {
        std::lock_guard lock(mutex_);
        // Reached after a yes and after a refusal: both end the pulse here, and saveState() below
        // takes the relay out of the file.
        board.pulsing &= ~mask;
        board.offWaiting &= ~mask;
        board.offTold &= ~mask;
        Result result;
        if (exchange.outcome == client::Outcome::Ok) {
            if (board.state)
                board.state->relays &= ~mask;
            Log::info("board " + name + ": " + what + (command.evenOffline ? ", left on when the bridge stopped" : ""));
        } else {
            // Sending it again would be refused again: told, and left to the user.
            result = {Result::Kind::Refused,
                      "board " + name + ": " + what + " refused by the board: " + refusal(exchange)};
            Log::warning(result.error + "; the relay may still be on");
        }
        BoardEvent event;
        event.kind = BoardEvent::Kind::CommandAnswered;
        event.board = infoLocked(board.index);
        event.relay = command.relay;
        event.result = result;
        event.pulseOff = true;
        emitLocked(std::move(event));
    }
    saveState();
}

void BoardService::pulseOffLate(Index index, int relay, const std::string& reason) {
    std::lock_guard lock(mutex_);
    Board& board = *boards_[index];
    const auto mask = static_cast<std::uint8_t>(1u << relay);
    // The bit is what comeOnline() goes by to send the off. offTold keeps the report to one per
    // pulse: if the board comes back and fails again before the off is answered, the relay goes on
    // waiting without another warning or event.
    board.offWaiting |= mask;
    if (board.offTold & mask)
        return;
    board.offTold |= mask;
    const std::string& name = registry_[index].config.name;
    const std::string text = "board " + name + ": relay " + std::to_string(relay) +
                             " OFF at the end of its pulse not sent: " + reason +
                             "; it is sent as soon as the board answers again";
    Log::warning(text);
    BoardEvent event;
    event.kind = BoardEvent::Kind::CommandAnswered;
    event.board = infoLocked(index);
    event.relay = relay;
    event.result = {Result::Kind::Offline, text};
    event.pulseOff = true;
    emitLocked(std::move(event));
}

// With mutex_ held: the offs that wait for the board, due now.
void BoardService::sendWaitingOffsLocked(Board& board, bool evenOffline) {
    Link& link = *links_[registry_[board.index].config.linkIndex];
    // One off per waiting relay: 1001 schedules one for relay 0 and one for relay 3. The bits stay
    // set, as only an answer in pulseOff() settles them, so an off lost on the way is tried again.
    for (int k = 0; k < relay::kRelayCount; ++k)
        if (board.offWaiting >> k & 1) {
            Command off{k, false, false, 0};
            off.pulseOff = true;
            off.evenOffline = evenOffline;
            link.worker->scheduleCommand(board.local, off, now());
        }
}

void BoardService::scheduleStartOffs() {
    // Must run before the first polls. The bits come from restoreFoundBoards(), which sets them
    // for relays the state file lists as on for a pulse.
    std::lock_guard lock(mutex_);
    for (Index index = 0; index < registry_.size(); ++index)
        if (!registry_[index].removed && boards_[index]->offWaiting)
            sendWaitingOffsLocked(*boards_[index], true);
}

// The state file.

void BoardService::restoreFoundBoards() {
    // Called from the constructor, with the configured boards in place and no worker yet. A record
    // that no longer fits is left out or renamed by itself and does not hold up the rest. What is
    // left out here is missing from the next save too, as that is made from the registry and
    // blocked_.
    const StateFile::Loaded loaded = stateFile_.load();
    if (!loaded.problem.empty())
        Log::error(loaded.problem + "; the configured boards start as usual");
    for (const std::string& line : loaded.dropped)
        Log::warning(line + "; the other boards keep their names");
    // Blocks belong to a line by its name; those on lines the configuration no longer has are
    // dropped.
    for (const BlockedRecord& record : loaded.blocked)
        if (std::any_of(config_.lines.begin(), config_.lines.end(),
                        [&](const LineConfig& l) { return l.name == record.line; }))
            blocked_.push_back(record);
    for (const FoundBoardRecord& record : loaded.boards) {
        const auto line = std::find_if(config_.lines.begin(), config_.lines.end(),
                                       [&](const LineConfig& l) { return l.name == record.line; });
        if (line == config_.lines.end()) {
            Log::warning("state file: board " + record.name + " was found on the line " + record.line +
                         ", which the configuration has no more; forgotten");
            continue;
        }
        Link& link = *links_[line->linkIndex];
        // One ID can stand for only one board on a link, so a record whose ID is already taken
        // there is not added.
        const bool taken = std::any_of(link.boards.begin(), link.boards.end(), [&](const Board* board) {
            return registry_[board->index].config.id == record.id;
        });
        if (taken) {
            Log::notice("state file: board " + record.name + " (ID " + std::to_string(record.id) + " on " +
                        record.line + ") is now in the configuration; the configured one is used");
            continue;
        }
        std::string name = record.name;
        // The name was free when it was saved, but the configuration may have taken it since. The
        // board then goes back to its default name from line and ID; if even that does not pass,
        // it is left out.
        if (const NameCheck check = registry_.check(name); !check) {
            const std::string fallback = BoardRegistry::defaultName(record.line, record.id);
            if (check.problem == NameCheck::Problem::Taken)
                Log::warning("state file: the name " + name + " of the board found as " + fallback +
                             " is now a configured board's; it is " + fallback + " again");
            else
                Log::warning("state file: the name " + name + " of the board found as " + fallback +
                             " cannot be kept (" + nameCheckText(name, check) + "); it is " + fallback + " again");
            name = fallback;
            if (!registry_.check(name))
                continue;
        }
        BoardConfig boardConfig;
        boardConfig.name = name;
        boardConfig.id = record.id;
        boardConfig.lineName = record.line;
        boardConfig.linkIndex = line->linkIndex;
        boardConfig.link = link.address;
        boardConfig.description = record.description;
        attachLocked(registry_.add(std::move(boardConfig), true, record.key));
    }
    // Relays a pulse left on: switched off first at the start.
    for (const PendingOffRecord& record : loaded.pendingOffs) {
        // Name and ID must both match, or the off could go to a different board that has since
        // taken the name.
        const auto index = registry_.find(record.board);
        if (!index || registry_[*index].config.id != record.id) {
            Log::warning("state file: board " + record.board + " (ID " + std::to_string(record.id) +
                         ") had relays on for a pulse, but no such board is known now; not switched off");
            continue;
        }
        // Relays 0 and 2 in the record give 0101. Setting offWaiting as well makes
        // scheduleStartOffs() send the offs; pulsing keeps them in the state file until the board
        // has answered.
        Board& board = *boards_[*index];
        for (int relay : record.relays)
            board.pulsing |= static_cast<std::uint8_t>(1u << relay);
        board.offWaiting = board.pulsing;
        Log::notice("board " + record.board + ": " + std::to_string(record.relays.size()) +
                    " relay(s) were on for a pulse when the bridge stopped; switched off first");
    }
}

StateRecords BoardService::stateLocked() const {
    // Builds what the state file is to hold from what is in memory. Boards from the configuration
    // are not listed as boards, but their running pulses are, as a relay left on matters for them
    // too.
    StateRecords records;
    for (Index index = 0; index < registry_.size(); ++index) {
        const BoardEntry& entry = registry_[index];
        if (entry.found && !entry.removed) {
            const Link& link = *links_[entry.config.linkIndex];
            const std::string line = link.line ? link.line->name : std::string();
            // An empty key means the default name for the line and ID; setIdOnLink() follows the
            // same rule when it edits a copy.
            records.boards.push_back({line, entry.config.id, entry.config.name, entry.config.description,
                                      entry.key == BoardRegistry::defaultName(line, entry.config.id) ? std::string()
                                                                                                     : entry.key});
        }
        if (!entry.removed && boards_[index]->pulsing) {
            PendingOffRecord off{entry.config.name, entry.config.id, {}};
            // Bits to numbers: 0110 is saved as relays 1 and 2, the reverse of what
            // restoreFoundBoards() does.
            for (int k = 0; k < relay::kRelayCount; ++k)
                if (boards_[index]->pulsing >> k & 1)
                    off.relays.push_back(k);
            records.pendingOffs.push_back(std::move(off));
        }
    }
    records.blocked = blocked_;
    return records;
}

bool BoardService::commitLocked(const StateRecords& records, const std::string& what, const Answer& answer) {
    // Saves a change before it is made. The caller holds saveMutex_ and mutex_, and brings the
    // records into memory only on true. On false the answer is already queued and the caller just
    // returns. The text in what ends the log line and says what stays as it was.
    const std::string problem = stateFile_.save(records);
    if (problem.empty()) {
        logOnceLocked(Priority::Info, "state file", "state file " + stateFile_.path() + " written");
        return true;
    }
    Log::error("state file not written: " + problem + "; " + what);
    answerLocked(answer, {Result::Kind::NotSaved, "the state file cannot be written (" + problem +
                                                      "): nothing changed"});
    return false;
}

bool BoardService::blockedLocked(const Link& link, std::uint8_t id) const {
    // Blocks are kept by line name, so on a link without a line no ID is blocked.
    return link.line && std::any_of(blocked_.begin(), blocked_.end(), [&](const BlockedRecord& record) {
               return record.id == id && record.line == link.line->name;
           });
}

void BoardService::saveState() {
    // For changes already made in memory, where commitLocked() is for those still to be made.
    // saveMutex_ is taken before the copy, so two links saving at once write in the order they
    // copied and an older copy cannot replace a newer one. mutex_ is free during the write, so the
    // disk does not hold up commands. Call it with neither lock held.
    std::lock_guard save(saveMutex_);
    StateRecords records;
    {
        std::lock_guard lock(mutex_);
        records = stateLocked();
    }
    // A failure is only logged: the next save starts from the whole state again and makes up for
    // it.
    const std::string problem = stateFile_.save(records);
    if (!problem.empty())
        logOnce(Priority::Error, "state file",
                "state file not written: " + problem +
                    " (the boards found since it was last written are not in it: the next start knows only "
                    "those it holds, and renames and removals are refused until it can be written)");
    else
        logOnce(Priority::Info, "state file", "state file " + stateFile_.path() + " written");
}

} // namespace mqtt_bridge
