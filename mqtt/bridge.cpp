/*
 * Connects relay boards on serial and other links to an MQTT broker. handleMessage() checks
 * incoming messages on the caller's thread and hands commands and requests to the worker of the
 * board's link, whose jobs come back as polls, switch commands, scan tries or posted calls. What
 * the boards answer is kept in Board::state under the board's mutex and published retained, the
 * state before the availability. Mutexes are taken in the order list or state file, registry,
 * board, repeat filter; functions ending in Locked expect the caller to hold the lock. Boards and
 * links are not freed before the Bridge, so raw pointers to them stay valid.
 */
#include "bridge.h"

#include "discovery.h"
#include "frame.h"
#include "log.h"
#include "requests.h"
#include "scan_timing.h"
#include "text.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace mqtt_bridge {

namespace {

using Clock = std::chrono::steady_clock;

// Four bits written 3..0, as the board's own tools show them.
std::string bits(std::uint8_t value) {
    // With four relays, 0x05 gives "0101": the highest index is written first, so relay 0 is the
    // rightmost digit.
    std::string text;
    for (int k = kRelayCount - 1; k >= 0; --k) // relays and inputs alike
        text += (value >> k & 1) ? '1' : '0';
    return text;
}

// The board's own words for a refusal, or the status code when it has none.
std::string refusal(const client::Exchange& exchange) {
    std::string text = exchange.statusText();
    // A reply without words of its own, with status 6 for instance, becomes "status 0x06". With
    // neither words nor a reply the text stays empty.
    if (text.empty() && exchange.reply) {
        char code[32];
        std::snprintf(code, sizeof code, "status 0x%02X", exchange.reply->status);
        text = code;
    }
    return text;
}

// Why an exchange got no answer: nothing came, or what came was none (bytes that
// make no frame, a frame from another address, a reply too short for the command).
std::string noAnswerText(const client::Exchange& exchange, const std::string& what) {
    // Silence is told apart from bytes that made no answer: the first points to a board that is
    // away, the second to one that may be there but is not understood.
    if (exchange.receivedBytes == 0)
        return "no answer " + what;
    std::string text = "no valid answer " + what + ": " + std::to_string(exchange.receivedBytes) +
                       " byte" + (exchange.receivedBytes == 1 ? "" : "s") + " came";
    if (exchange.ignored.empty())
        return text + ", no valid frame among them";
    text += ", among them " + exchange.ignored.front();
    // Only the first ignored frame is described, the others are counted: an ignoredCount of 3 adds
    // "and 2 more frames not taken", a count of 2 "and 1 more frame not taken".
    if (exchange.ignoredCount > 1)
        text += " and " + std::to_string(exchange.ignoredCount - 1) + " more frame" +
                (exchange.ignoredCount == 2 ? "" : "s") + " not taken";
    return text;
}

// %g leaves out trailing zeros: 3000 ms reads "3 s" and 1500 ms "1.5 s". The division is done in
// double, since an integer one would lose the half second.
std::string seconds(std::chrono::milliseconds interval) {
    char text[32];
    std::snprintf(text, sizeof text, "%g s", static_cast<double>(interval.count()) / 1000.0);
    return text;
}

} // namespace

// Messages that belong together (a board's state, version and "online"), sent
// in order while the connection holds. Once one is not sent, the rest are not
// either: the next connection's publishAll() sends them all, in order, and an
// "online" that got through alone would come before the state it vouches for.
class Bridge::Batch {
public:
    explicit Batch(Publisher& publisher) : publisher_(publisher) {}
    // Retained unless told otherwise, so that a client subscribing later gets the last value at
    // once from the broker.
    void operator()(const std::string& topic, std::string_view payload, bool retain = true) {
        if (sending_)
            sending_ = publisher_.publish(topic, payload, retain);
    }

private:
    Publisher& publisher_;
    // Turns false at the first publish that fails and is not set back, so each group of messages
    // needs a Batch of its own; publishAll() makes one per board.
    bool sending_ = true;
};

// One board, configured or found by a scan. boards_ owns it and its link's list points to it; a
// removal only marks the slot, so pointers and indexes held by queued jobs stay valid. When both
// the registry and a board are locked, the registry comes first.
struct Bridge::Board {
    Board(BoardConfig boardConfig, const BridgeConfig& bridgeConfig)
        : config(std::move(boardConfig)), retry(bridgeConfig.retryInterval, bridgeConfig.retryMaxInterval) {}
    // Its name changes on a rename: on its link's thread, with the registry's
    // lock and its own held.
    BoardConfig config;
    bool found = false;   // found on a line, not configured
    // Made from the line's name and the board's ID for a found board, empty for a configured one.
    // A rename leaves it alone, so the discovery topics stay the same.
    std::string key;      // the name it was found under, kept for Home Assistant's IDs
    bool removed = false; // forgotten over MQTT; the slot stays in its link's queue
    // The same index addresses this board in the link's worker (schedulePoll, push, takeCommands).
    // Both sides only grow, and must grow together.
    std::size_t local = 0; // index among its link's boards
    GrowingInterval retry; // used by the link's worker thread only

    // Guards what follows and keeps this board's publications in order.
    std::mutex mutex;
    // Changed only by jobs of the board's link, so a job may read it once under the lock and rely
    // on it until it changes it itself.
    bool online = false;
    // Kept when the board goes offline, so that commands it cannot carry out can still be answered
    // with the last state; only a removal empties it.
    std::optional<client::BoardState> state; // last known
    std::string version;
    std::string lastProblem; // logged once until the board answers again
};

// One physical link with the boards on it. The client, the scan fields and the open or broken
// state are used without a lock, which holds only as long as the worker's jobs alone touch them.
struct Bridge::Link {
    client::LinkAddress address;
    std::string name;
    // Indexed by Board::local. Removed boards keep their place, so loops over this list must test
    // the removed flag.
    std::vector<Board*> boards;
    // Used by the worker thread only.
    std::unique_ptr<client::ByteLink> byteLink;
    std::unique_ptr<client::BoardClient> client;
    // Set when opening fails or an exchange breaks the link, cleared by the next successful open.
    // poll() reads it to choose the plain retry interval over the board's growing one.
    bool down = false;
    std::string openProblem;        // why it last could not be opened, logged once per change
    const Board* current = nullptr; // the board spoken to, for frame logs
    std::unique_ptr<LinkWorker> worker;
    const LineConfig* line = nullptr; // set when the link is a [[line]]
    // The scan under way: used by the worker thread only.
    std::optional<relay::ScanTiming> scanTiming;
    // The requests waiting on this link's scan. One that arrives during a scan joins it, so
    // several can be answered by the same finishScan().
    std::vector<std::shared_ptr<ScanRun>> scanRuns;
    Clock::time_point scanStarted;
    // Names of the new boards, for the closing log line only; the answers to requests are gathered
    // in each ScanRun.
    std::vector<std::string> scanFound;
};

// One scan request (or the scan at the start), over one or more lines; answered
// when the last of them is done.
struct Bridge::ScanRun {
    bool answer = false; // a request waits for the answer
    std::optional<common::Json> transaction;
    std::string ids;
    Clock::time_point started = Clock::now();
    std::mutex mutex; // guards what follows: each line's thread adds to it
    common::Json lines = common::Json::array();
    common::Json found = common::Json::array();
    std::vector<std::string> failures;
    // Must be set before the first job is posted: each line takes one off when it ends, and the
    // one that reaches 0 sends the answer.
    std::size_t linesLeft = 0;
};

// The order matters. Boards need their link, restored boards need the link's line for their key,
// and the workers are created last with the final number of boards on each link.
Bridge::Bridge(const BridgeConfig& config, Publisher& publisher)
    : config_(config), publisher_(publisher), topics_(config.baseTopic, config.broker.clientId),
      stateFile_(config.stateDirectory) {
    for (const client::LinkAddress& address : config_.links) {
        auto link = std::make_unique<Link>();
        link->address = address;
        link->name = describeLink(address);
        links_.push_back(std::move(link));
    }
    for (const BoardConfig& boardConfig : config_.boards) {
        auto board = std::make_unique<Board>(boardConfig, config_);
        Link& link = *links_.at(boardConfig.linkIndex);
        // Taken before the push, so it is the index the board is about to get.
        board->local = link.boards.size();
        link.boards.push_back(board.get());
        boards_.push_back(std::move(board));
    }
    // The pointer leads into config_.lines, so that vector must not be changed or moved while the
    // Bridge lives.
    for (const LineConfig& line : config_.lines)
        links_.at(line.linkIndex)->line = &line;
    restoreFoundBoards();
    for (auto& link : links_) {
        Link* raw = link.get();
        // Jobs come back through this callback with the link they belong to. The raw pointer is
        // good because links_ owns the Link by unique_ptr.
        link->worker = std::make_unique<LinkWorker>(
            link->boards.size(), config_.queueLength,
            [this, raw](const LinkQueue::Job& job) { runJob(*raw, job); });
    }
}

Bridge::~Bridge() {
    stop();
}

// The patterns to subscribe to on a connection: the requests, and one relay command pattern per
// board under its present name. Boards found, renamed or removed later adjust their own
// subscription.
std::vector<std::string> Bridge::subscriptions() const {
    std::vector<std::string> patterns{topics_.requestPattern()};
    std::lock_guard registry(registryMutex_);
    for (const auto& board : boards_)
        if (!board->removed)
            patterns.push_back(topics_.relaySetPattern(board->config.name));
    return patterns;
}

void Bridge::start() {
    // A line asked to be scanned is, while nothing was found on it. Decided
    // before the links' threads run: they add the boards they find.
    std::vector<Link*> toScan;
    for (auto& link : links_) {
        const bool known = std::any_of(link->boards.begin(), link->boards.end(),
                                       [](const Board* board) { return board->found; });
        if (link->line && link->line->scan && !known)
            toScan.push_back(link.get());
    }
    const auto now = Clock::now();
    for (auto& link : links_) {
        // A first poll that is due at once finds out which boards are there; until it succeeds
        // they count as offline and commands are not sent to them.
        for (std::size_t local = 0; local < link->boards.size(); ++local)
            link->worker->schedulePoll(local, now);
        link->worker->start();
    }
    std::vector<std::uint8_t> ids;
    // The counter is an int, so the loop would also end if the highest ID were 255, where a byte
    // would wrap to 0.
    for (int id = relay::kMinDeviceId; id <= relay::kMaxDeviceId; ++id)
        ids.push_back(static_cast<std::uint8_t>(id));
    for (Link* link : toScan) {
        auto run = std::make_shared<ScanRun>();
        // answer stays false for this run: nobody asked, so finishScan() logs the result and sends
        // no response.
        run->ids = idRangeText(ids);
        run->linesLeft = 1;
        link->worker->post([this, link, ids, run] { startScan(*link, ids, run); });
    }
}

// Runs the due jobs on the caller's thread with the caller's clock, without starting the workers'
// threads. The first call schedules a poll for every board, which start() does otherwise.
void Bridge::runDueJobs(SteadyClock::time_point now) {
    for (auto& link : links_) {
        if (!pollsScheduled_)
            for (std::size_t local = 0; local < link->boards.size(); ++local)
                link->worker->schedulePoll(local, now);
        link->worker->runDue(now);
    }
    pollsScheduled_ = true;
}

void Bridge::stop() {
    // All workers stop before anything is closed, because the client and the byte link have no
    // lock and belong to the worker's jobs.
    for (auto& link : links_)
        link->worker->stop();
    for (auto& link : links_) {
        // The client was built on the byte link, so it has to go first.
        link->client.reset();
        link->byteLink.reset();
    }
}

// Writes what the filter lets through for this key. The lock covers the filter only and is
// released before writing, so a slow log does not hold up the other threads.
void Bridge::logOnce(Priority priority, const std::string& key, const std::string& line) {
    std::vector<std::string> lines;
    {
        std::lock_guard lock(repeatMutex_);
        lines = repeats_.admit(key, line, Clock::now());
    }
    for (const std::string& text : lines)
        Log::write(priority, text);
}

// The same for faults of MQTT clients, in a filter of their own. The kind must come from a limited
// set, such as a board's name plus a word, and not from text a client can vary freely, or the
// filter would gain an entry per message.
void Bridge::clientFault(const std::string& kind, const std::string& line) {
    std::vector<std::string> lines;
    {
        std::lock_guard lock(repeatMutex_);
        lines = clientFaults_.admit(kind, line, Clock::now());
    }
    for (const std::string& text : lines)
        Log::warning(text);
}

// Writes counts that have fallen due although no further fault came. runJob() calls it before each
// job, so the polls keep it going.
void Bridge::flushClientFaults() {
    std::vector<std::string> lines;
    {
        std::lock_guard lock(repeatMutex_);
        lines = clientFaults_.flush(Clock::now());
    }
    for (const std::string& text : lines)
        Log::warning(text);
}

// next() only looks ahead. In poll(), goOffline() logs this text before failed() is called, so the
// wait named here is the one failed() then returns.
std::string Bridge::retryText(const Board& board) const {
    return "trying again in " + seconds(board.retry.next()) + ", at doubling intervals up to " +
           seconds(config_.retryMaxInterval);
}

// Only builds the messages that mark all present boards and then the bridge offline; sending them
// is left to the caller.
std::vector<std::pair<std::string, std::string>> Bridge::farewell() const {
    std::vector<std::pair<std::string, std::string>> messages;
    std::lock_guard registry(registryMutex_);
    for (const auto& board : boards_)
        if (!board->removed)
            messages.emplace_back(topics_.availability(board->config.name), std::string(kOffline));
    messages.emplace_back(topics_.bridgeAvailability(), std::string(kOffline));
    return messages;
}

// Brings a broker up to date with everything known, whatever was sent before. Holding the registry
// throughout keeps boards from being renamed or removed halfway.
void Bridge::publishAll() {
    publisher_.publish(topics_.bridgeAvailability(), kOnline, true);
    if (config_.discovery)
        for (const DiscoveryMessage& message : bridgeDiscoveryMessages(topics_, config_.discoveryPrefix))
            publisher_.publish(message.topic, message.payload, true);
    std::unique_lock registry(registryMutex_);
    for (auto& board : boards_) {
        if (board->removed)
            continue;
        std::lock_guard lock(board->mutex);
        Batch batch(publisher_);
        if (config_.discovery)
            publishDiscoveryLocked(batch, *board);
        // A board never reached has no state and gets only its availability, offline.
        if (board->state) {
            const client::BoardState state = *board->state;
            publishStateLocked(batch, *board, state, true);
        }
        if (!board->version.empty())
            batch(topics_.version(board->config.name), board->version);
        batch(topics_.availability(board->config.name), board->online ? kOnline : kOffline);
    }
    // publishBoardsList() locks the registry itself, and std::mutex must not be locked twice by
    // one thread.
    registry.unlock();
    publishBoardsList(true);
}

void Bridge::publishDiscoveryLocked(Batch& batch, Board& board) {
    for (const DiscoveryMessage& message :
         discoveryMessages(topics_, config_.discoveryPrefix, board.config.name, board.version, board.key))
        batch(message.topic, message.payload);
}

// Compares the new state with the stored one by XOR, which leaves a 1 where a bit differs: relays
// 0101 before and 0111 now give 0010, so only relay 1 is published. With all set everything is
// published, but the log still names just the real changes. The first state ever read logs no
// change, as there is nothing to compare it with.
void Bridge::publishStateLocked(Batch& batch, Board& board, const client::BoardState& state,
                                bool all) {
    const std::string& name = board.config.name;
    const bool known = board.state.has_value();
    for (int k = 0; k < kRelayCount; ++k) {
        const bool on = state.relays >> k & 1;
        const bool changed = !known || ((board.state->relays ^ state.relays) >> k & 1);
        if (all || changed)
            batch(topics_.relay(name, k), onOff(on));
        if (changed && known)
            Log::info("board " + name + ": relay " + std::to_string(k) + " " +
                      std::string(onOff(on)) + " (read from the board)");
    }
    for (int k = 0; k < kInputCount; ++k) {
        const bool on = state.inputs >> k & 1;
        const bool changed = !known || ((board.state->inputs ^ state.inputs) >> k & 1);
        if (all || changed)
            batch(topics_.input(name, k), onOff(on));
        if (changed && known)
            Log::info("board " + name + ": input " + std::to_string(k) + " " +
                      std::string(onOff(on)));
    }
    // Stored last, since both loops above compare against the old state.
    board.state = state;
}

// Repeats the relay's last known value, so that a client which already shows the wanted state is
// set right. With no known state nothing is published.
void Bridge::answerUnchangedLocked(Board& board, int relay) {
    if (board.state)
        publisher_.publish(topics_.relay(board.config.name, relay),
                           onOff(board.state->relays >> relay & 1), true);
}

// Checks from the cheapest to the most specific and stops at the first that fails. Faults are
// logged through clientFault(); only an unreadable payload for a valid relay is also answered with
// the state, because only then is it clear which relay was meant.
void Bridge::handleMessage(const std::string& topic, std::string_view payload, bool retain) {
    if (auto request = topics_.parseRequest(topic)) {
        handleRequest(*request, payload, retain);
        return;
    }
    const auto set = topics_.parseSet(topic);
    if (!set) {
        clientFault("other topic", "ignored a message on " + common::printable(topic, 200) +
                                       " (not a command topic of this bridge)");
        return;
    }
    std::unique_lock registry(registryMutex_);
    Board* const found = findBoardLocked(set->board);
    if (!found) {
        registry.unlock();
        clientFault("unknown board", "ignored a command for the unknown board " +
                                         common::printable(set->board, kLogTextLimit) + " on " +
                                         common::printable(topic, 200));
        return;
    }
    Board& board = *found;
    const std::string name = board.config.name; // a rename may change it meanwhile
    // The board may be used after unlocking because its slot is never freed. A rename or removal
    // can still come in between, which is why the name was copied and online is read under the
    // board's lock.
    registry.unlock();
    if (payload.size() > kMaxCommandPayload) {
        clientFault(name + " long payload",
                    "board " + name + ": dropped a message of " + std::to_string(payload.size()) +
                        " bytes on " + common::printable(topic, 200) + " (commands are at most " +
                        std::to_string(kMaxCommandPayload) + " bytes)");
        return;
    }
    if (retain) {
        // A retained command would switch the relay again at every connection.
        clientFault(name + " retained",
                    "board " + name + ": ignored a retained command on " +
                        common::printable(topic, 200) +
                        " (publish commands without the retain flag)");
        return;
    }
    const auto relay = parseRelayIndex(set->relay);
    if (!relay) {
        clientFault(name + " relay", "board " + name + ": ignored a command for relay \"" +
                                         common::printable(set->relay, kLogTextLimit) +
                                         "\" (relays are 0 to " +
                                         std::to_string(kRelayCount - 1) + ")");
        return;
    }
    const auto action = parseSwitchPayload(payload);
    if (!action) {
        clientFault(name + " payload",
                    "board " + name + ": ignored the payload \"" +
                        common::printable(payload, kLogTextLimit) + "\" on relay " +
                        std::to_string(*relay) +
                        "/set (expected ON, OFF or TOGGLE); answered with the unchanged state");
        std::lock_guard lock(board.mutex);
        answerUnchangedLocked(board, *relay);
        return;
    }
    const char* const actionText = *action == SwitchAction::Toggle ? "TOGGLE"
                                   : *action == SwitchAction::On   ? "ON"
                                                                   : "OFF";
    Log::debug("board " + name + ": command relay " + std::to_string(*relay) + " " + actionText);
    Link& link = *links_[board.config.linkIndex];
    // Held over the check and the push. A command that slips in just after goOffline() emptied the
    // queue is not lost: command() tests online again and answers it.
    std::lock_guard lock(board.mutex);
    if (!board.online) {
        logOnce(Priority::Info, name + " offline command",
                "board " + name + ": offline, commands are not sent" +
                    (board.state ? "; answered with the state it had"
                                 : " (its state is not known yet)"));
        answerUnchangedLocked(board, *relay);
        return;
    }
    // For a toggle the wanted state stays open until command() runs. Two waiting TOGGLEs on a
    // relay that is on thus switch it off and on again, instead of both asking for off.
    Command command{*relay, *action == SwitchAction::On, *action == SwitchAction::Toggle};
    if (const auto dropped = link.worker->push(board.local, command)) {
        logOnce(Priority::Warning, name + " queue full",
                "board " + name + ": " + std::to_string(config_.queueLength) +
                    " commands wait (queue_length); the oldest waiting command was dropped and "
                    "answered with the relay's state");
        // The dropped command may be for another relay than the new one, so the answer goes to
        // dropped->relay.
        answerUnchangedLocked(board, dropped->relay);
    }
}

void Bridge::runJob(Link& link, const LinkQueue::Job& job) {
    flushClientFaults(); // counts and summaries that fell due since the last fault
    if (job.kind == LinkQueue::Job::Kind::ScanTry)
        scanTry(link, job.id);
    else if (job.kind == LinkQueue::Job::Kind::Poll)
        poll(link, job.board);
    else
        command(link, job.board, job.command);
    // The flag is cleared before publishing, so a change made meanwhile sets it again and is
    // picked up after a later job. Jobs only set it because they hold a board's lock at that
    // point, which publishBoardsList() needs for itself.
    if (boardsListChanged_.exchange(false))
        publishBoardsList();
}

// Opens the link if it is closed; every exchange has to pass here first. On failure all its boards
// go offline and their waiting commands are answered, but scheduling the next try is the caller's
// business.
bool Bridge::ensureOpen(Link& link) {
    if (link.byteLink)
        return true;
    std::string reason;
    try {
        link.byteLink = openLink_ ? openLink_(link.address) : client::openLink(link.address);
    } catch (const std::exception& error) {
        reason = error.what();
    }
    // Tests the pointer and not the exception, so an opener that returns nothing counts as a
    // failure too.
    if (!link.byteLink) {
        // Written once per reason: a cable missing for an hour gives one line, not one per retry.
        if (reason != link.openProblem)
            Log::error("link " + link.name + " cannot be opened: " + reason +
                       "; trying again every " + seconds(config_.retryInterval));
        link.openProblem = reason;
        link.down = true;
        for (std::size_t local = 0; local < link.boards.size(); ++local)
            if (!link.boards[local]->removed)
                goOffline(link, local, "its link " + link.name + " cannot be opened");
        return false;
    }
    Log::info("link " + link.name + (link.down ? " open again" : " open"));
    link.down = false;
    link.openProblem.clear();
    // Starts with no retries; poll(), command() and scanTry() each set their own number before an
    // exchange.
    link.client = std::make_unique<client::BoardClient>(*link.byteLink, config_.replyTimeout, 0);
    if (Log::verbose()) {
        // The reference to link stays good because the link owns the client that holds this
        // observer. current is looked up at each frame, so the line names the board spoken to at
        // that moment.
        link.client->setObserver([&link](bool outgoing, std::span<const std::uint8_t> bytes) {
            const std::string who =
                link.current ? "board " + link.current->config.name : "link " + link.name;
            Log::debug(who + (outgoing ? ": > " : ": < ") + relay::frame_text(bytes));
        });
    }
    return true;
}

void Bridge::linkBroken(Link& link, const std::string& reason) {
    Log::error("link " + link.name + " broke: " + reason + "; trying again every " +
               seconds(config_.retryInterval));
    link.client.reset();
    link.byteLink.reset();
    link.down = true;
    // Forgotten so that the next failure to open is logged even if its reason is the same as
    // before the break.
    link.openProblem.clear();
    // One time for all boards, so the first poll that falls due reopens the link and the others
    // find it open.
    const auto retry = Clock::now() + config_.retryInterval;
    for (std::size_t local = 0; local < link.boards.size(); ++local) {
        if (link.boards[local]->removed)
            continue;
        goOffline(link, local, "its link " + link.name + " broke");
        link.worker->schedulePoll(local, retry);
    }
}

// Marks a board offline and answers the commands still waiting for it. The offline message and the
// event go out only on the change from online; after that a line is logged only when the reason
// differs. Call it on the link's thread without the board's lock.
void Bridge::goOffline(Link& link, std::size_t local, const std::string& reason) {
    Board& board = *link.boards[local];
    const std::vector<Command> dropped = link.worker->takeCommands(local);
    std::lock_guard lock(board.mutex);
    if (board.online) {
        board.online = false;
        publisher_.publish(topics_.availability(board.config.name), kOffline, true);
        publishEvent({{"event", "lost"}, {"board", board.config.name}, {"reason", reason}});
        boardsListChanged_ = true;
        Log::warning("board " + board.config.name + ": offline: " + reason + "; " +
                     retryText(board));
        board.lastProblem = reason;
    } else if (board.lastProblem != reason) {
        Log::warning("board " + board.config.name + ": not reachable: " + reason + "; " +
                     retryText(board));
        board.lastProblem = reason;
    }
    // The commands will not be carried out, so each gets the relay's last known state instead of
    // silence.
    for (const Command& command : dropped)
        answerUnchangedLocked(board, command.relay);
}

// Publishes state, version and availability in that order in one Batch, so "online" is not sent if
// something it vouches for was not.
void Bridge::comeOnline(Board& board, const client::BoardState& state, const std::string& version) {
    std::lock_guard lock(board.mutex);
    Batch batch(publisher_);
    publishStateLocked(batch, board, state, true);
    // Discovery messages carry the version, so they are sent again when it changes, and also while
    // it is still empty, as on the first contact.
    if (version != board.version || board.version.empty()) {
        board.version = version;
        if (config_.discovery)
            publishDiscoveryLocked(batch, board);
    }
    batch(topics_.version(board.config.name), board.version);
    board.online = true;
    board.lastProblem.clear();
    // The next failure starts again from the first retry interval.
    board.retry.succeeded();
    batch(topics_.availability(board.config.name), kOnline);
    boardsListChanged_ = true;
    Log::notice("board " + board.config.name + ": online (ID " + std::to_string(board.config.id) +
                " on " + describeLink(board.config.link) + ", version \"" + board.version +
                "\", relays " + bits(state.relays) + ", inputs " + bits(state.inputs) + ")");
}

// Reads one board, moves it between online and offline and schedules its next poll. Each path out
// must leave a poll scheduled, or the board would not be asked again.
void Bridge::poll(Link& link, std::size_t local) {
    Board& board = *link.boards[local];
    const auto started = Clock::now();
    bool online;
    {
        std::lock_guard lock(board.mutex);
        online = board.online;
    }
    if (ensureOpen(link)) {
        const std::uint8_t id = board.config.id;
        link.current = &board;
        // A board that answers gets a second try before it is taken for gone; a
        // board that is away gets one, so that it holds up the others on its line
        // as little as it can.
        link.client->setRetries(online ? 1 : 0);
        try {
            client::BoardState state;
            const client::Exchange read = link.client->readState(id, state);
            switch (read.outcome) {
            case client::Outcome::Ok:
                if (online) {
                    std::lock_guard lock(board.mutex);
                    Batch batch(publisher_);
                    publishStateLocked(batch, board, state, false);
                } else {
                    // The version is read only when a board comes back, not at every poll. Failing
                    // to read it does not keep the board offline, as its state was just read.
                    std::string version;
                    const client::Exchange versionRead = link.client->readVersion(id, version);
                    if (versionRead.outcome != client::Outcome::Ok)
                        logOnce(Priority::Warning, board.config.name + " version",
                                "board " + board.config.name + ": version not read: " +
                                    (versionRead.outcome == client::Outcome::NoReply
                                         ? std::string("no answer")
                                         : refusal(versionRead)));
                    comeOnline(board, state, relay::versionShown(version));
                }
                break;
            case client::Outcome::BoardError:
                // Its relays and inputs are not known any more: what was
                // published last must not pass for the present state.
                goOffline(link, local, "it refuses state reads: " + refusal(read));
                break;
            case client::Outcome::NoReply:
                goOffline(link, local,
                          noAnswerText(read, "from ID " + std::to_string(id) + " on " + link.name));
                break;
            }
        } catch (const client::LinkError& error) {
            // Cleared before linkBroken(), so frames of a later exchange are not logged under this
            // board's name.
            link.current = nullptr;
            linkBroken(link, error.what());
            return; // linkBroken scheduled the next try
        }
        link.current = nullptr;
    }
    {
        std::lock_guard lock(board.mutex);
        online = board.online;
    }
    const auto now = Clock::now();
    // Counted from the start of the poll, so the time it took does not add up: with an interval of
    // 1000 ms, a poll of 200 ms is followed by the next 800 ms after its end, and one of 1500 ms
    // at once. A closed link is retried at the fixed interval, since its boards are not at fault;
    // a silent board on an open link waits longer each time.
    const auto due = online      ? std::max(started + board.config.pollInterval, now)
                     : link.down ? now + config_.retryInterval
                                 : now + board.retry.failed();
    link.worker->schedulePoll(local, due);
}

// Carries out one queued command. Whatever happens, the relay's topic is published again if its
// state is known, so the sender can see the result.
void Bridge::command(Link& link, std::size_t local, const Command& command) {
    Board& board = *link.boards[local];
    // A reference is enough here: a rename is a job of this same link and cannot run in between.
    const std::string& name = board.config.name;
    bool on = command.on;
    {
        std::lock_guard lock(board.mutex);
        // The board may have gone offline after handleMessage() queued the command.
        if (!board.online) {
            answerUnchangedLocked(board, command.relay);
            return;
        }
        // The toggle becomes a plain on or off here, from the latest state. This is also what
        // makes the retry below harmless: sending "on" twice leaves the relay on, toggling twice
        // would not.
        if (command.toggle)
            on = !(board.state && (board.state->relays >> command.relay & 1));
    }
    const std::string what = "relay " + std::to_string(command.relay) + " " +
                             std::string(onOff(on)) + (command.toggle ? " (TOGGLE)" : "");
    if (!ensureOpen(link)) {
        std::lock_guard lock(board.mutex);
        answerUnchangedLocked(board, command.relay);
        return;
    }
    // One bit per relay: relay 2 gives 0x04, and the other relays are left as they are.
    const std::uint8_t mask = static_cast<std::uint8_t>(1u << command.relay);
    link.current = &board;
    link.client->setRetries(1); // switching a relay on (off) twice does no harm
    client::Exchange exchange;
    try {
        exchange = on ? link.client->relaysOn(board.config.id, mask)
                      : link.client->relaysOff(board.config.id, mask);
    } catch (const client::LinkError& error) {
        link.current = nullptr;
        linkBroken(link, error.what());
        // linkBroken() has answered the waiting commands, but this one had already left the queue.
        // The lock is taken only now because goOffline() locks the board itself.
        std::lock_guard lock(board.mutex);
        answerUnchangedLocked(board, command.relay);
        return;
    }
    link.current = nullptr;
    switch (exchange.outcome) {
    case client::Outcome::Ok: {
        std::lock_guard lock(board.mutex);
        // The known state is updated without waiting for the next poll: relays 0101 with relay 1
        // switched on become 0111. The next poll then sees no change, and a following TOGGLE
        // starts from the right value.
        client::BoardState state = board.state.value_or(client::BoardState{});
        state.relays = on ? (state.relays | mask) : (state.relays & ~mask);
        board.state = state;
        // Every command is answered, also one that changed nothing.
        publisher_.publish(topics_.relay(name, command.relay), onOff(on), true);
        Log::debug("board " + name + ": " + what);
        break;
    }
    case client::Outcome::BoardError: {
        logOnce(Priority::Warning, name + " command refused",
                "board " + name + ": " + what + " refused by the board: " + refusal(exchange));
        // A refusal shows that the board is there, so unlike silence it does not take the board
        // offline.
        std::lock_guard lock(board.mutex);
        answerUnchangedLocked(board, command.relay);
        break;
    }
    case client::Outcome::NoReply: {
        goOffline(link, local, noAnswerText(exchange, "to " + what));
        std::lock_guard lock(board.mutex);
        answerUnchangedLocked(board, command.relay);
        break;
    }
    }
}

// Lines, scans and requests.

Bridge::Board* Bridge::findBoardLocked(std::string_view name) {
    // Removed boards are passed over, so their names are free again. The caller holds the
    // registry's lock for the search, but the pointer may be kept after it.
    for (auto& board : boards_)
        if (!board->removed && board->config.name == name)
            return board.get();
    return nullptr;
}

std::string Bridge::lineName(const Board& board) const {
    const Link& link = *links_[board.config.linkIndex];
    return link.line ? link.line->name : std::string();
}

// Puts a board into the link's list, the worker and the registry at the same index. The caller
// holds the registry's lock and, once the workers run, must be on the link's thread, because the
// link's jobs read link.boards without a lock. A found board needs a link that has a line.
Bridge::Board& Bridge::addBoardLocked(Link& link, BoardConfig boardConfig, bool found) {
    boardConfig.linkIndex = static_cast<std::size_t>(
        std::find_if(links_.begin(), links_.end(), [&](const auto& l) { return l.get() == &link; }) -
        links_.begin());
    boardConfig.link = link.address;
    auto board = std::make_unique<Board>(std::move(boardConfig), config_);
    board->found = found;
    // Takes the ID from board->config, as boardConfig was moved from just above.
    board->key = found ? foundBoardName(link.line->name, board->config.id) : std::string();
    board->local = link.boards.size();
    // There is no worker yet while the constructor restores boards; it is then created with the
    // full count and must not be told again.
    if (link.worker)
        link.worker->addBoard();
    link.boards.push_back(board.get());
    boards_.push_back(std::move(board));
    return *boards_.back();
}

// Brings back the boards earlier scans found. The configuration wins: a record is left out if its
// line is gone or its ID is configured on that line, and loses its name if that is taken. An
// unreadable file is logged and does not stop the start.
void Bridge::restoreFoundBoards() {
    const StateFile::Loaded loaded = stateFile_.load();
    if (!loaded.problem.empty())
        Log::error(loaded.problem + "; the configured boards start as usual");
    std::lock_guard registry(registryMutex_);
    for (const FoundBoardRecord& record : loaded.boards) {
        const auto line = std::find_if(config_.lines.begin(), config_.lines.end(),
                                       [&](const LineConfig& l) { return l.name == record.line; });
        if (line == config_.lines.end()) {
            Log::warning("state file: board " + record.name + " was found on the line " + record.line +
                         ", which the configuration has no more; forgotten");
            continue;
        }
        Link& link = *links_[line->linkIndex];
        const bool taken = std::any_of(link.boards.begin(), link.boards.end(), [&](const Board* b) {
            return b->config.id == record.id;
        });
        if (taken) {
            Log::notice("state file: board " + record.name + " (ID " + std::to_string(record.id) +
                        " on " + record.line + ") is now in the configuration; the configured one is used");
            continue;
        }
        std::string name = record.name;
        // A name given by a rename may since have been used in the configuration. The board falls
        // back to the name made from its line and ID, and is left out if that is taken as well.
        if (findBoardLocked(name)) {
            const std::string fallback = foundBoardName(record.line, record.id);
            Log::warning("state file: the name " + name + " of the board found as " + fallback +
                         " is now a configured board's; it is " + fallback + " again");
            name = fallback;
            if (findBoardLocked(name))
                continue;
        }
        BoardConfig boardConfig;
        boardConfig.name = name;
        boardConfig.id = record.id;
        boardConfig.lineName = record.line;
        addBoardLocked(link, std::move(boardConfig), true);
    }
}

void Bridge::saveState() {
    // Held from collecting to writing, so of two links saving at once the later snapshot is also
    // written later. The registry is locked for collecting only and does not wait for the disk.
    std::lock_guard state(stateMutex_);
    std::vector<FoundBoardRecord> records;
    {
        std::lock_guard registry(registryMutex_);
        for (const auto& board : boards_)
            if (board->found && !board->removed)
                records.push_back({lineName(*board), board->config.id, board->config.name});
    }
    const std::string problem = stateFile_.save(records);
    if (!problem.empty())
        logOnce(Priority::Error, "state file",
                "state file not written: " + problem +
                    " (the boards found are scanned for again at the next start)");
    else
        logOnce(Priority::Info, "state file", "state file " + stateFile_.path() + " written");
}

void Bridge::publishEvent(const common::Json& event) {
    // Not retained: an event is news for those listening now, and a later subscriber must not take
    // an old one for new.
    publisher_.publish(topics_.bridgeTopic("event"), common::jsonCompact(event), false);
}

void Bridge::respond(const std::string& request, const std::string& payload) {
    publisher_.publish(topics_.bridgeTopic("response/" + request), payload, false);
}

// Publishes the list and the online count if the text differs from what was sent last, or in any
// case with force. The list's lock is held until after sending, so an older list cannot overtake a
// newer one.
void Bridge::publishBoardsList(bool force) {
    std::lock_guard list(listMutex_);
    std::vector<BoardListing> listings;
    int online = 0;
    {
        std::lock_guard registry(registryMutex_);
        for (const auto& board : boards_) {
            if (board->removed)
                continue;
            const Link& link = *links_[board->config.linkIndex];
            BoardListing listing;
            listing.name = board->config.name;
            listing.line = link.line ? link.line->name : std::string();
            listing.link = link.name;
            listing.id = board->config.id;
            // A rate exists only for serial links; others are listed with 0.
            listing.rate = link.address.kind == client::LinkAddress::Kind::Serial ? link.address.baud : 0;
            listing.found = board->found;
            {
                std::lock_guard lock(board->mutex);
                listing.version = board->version;
                listing.online = board->online;
            }
            online += listing.online ? 1 : 0;
            listings.push_back(std::move(listing));
        }
    }
    const std::string text = boardsList(listings);
    if (!force && text == lastBoardsList_)
        return;
    // Remembered only when both messages went out. The second is not tried after a failed first,
    // and the cleared text makes the next call send both again.
    if (publisher_.publish(topics_.bridgeTopic("boards"), text, true) &&
        publisher_.publish(topics_.bridgeTopic("boards_online"), std::to_string(online), true))
        lastBoardsList_ = text;
    else
        lastBoardsList_.clear(); // sent in full on the next connection
}

// Runs as a job of the link. The request is attached and its IDs queued in any case, but the
// timing, the start time and the list of finds are set up only if no scan is running, so as not to
// upset the one under way.
void Bridge::startScan(Link& link, const std::vector<std::uint8_t>& ids, std::shared_ptr<ScanRun> run) {
    const bool running = link.scanTiming.has_value();
    {
        std::lock_guard lock(run->mutex);
        run->lines.push_back(link.line->name);
    }
    link.scanRuns.push_back(std::move(run));
    link.worker->addScan(ids);
    if (running)
        return; // the scan under way takes these IDs too
    link.scanTiming.emplace(link.address.kind == client::LinkAddress::Kind::Serial ? link.address.baud : 0);
    link.scanStarted = Clock::now();
    link.scanFound.clear();
    Log::notice("line " + link.line->name + ": scanning IDs " + idRangeText(ids) + " on " + link.name +
                " (a try waits " + std::to_string(link.scanTiming->tryWait().count()) + " ms)");
}

void Bridge::finishScan(Link& link, const std::string& failure) {
    // Drops the tries that are left, which matters when the scan ends early on a failure.
    link.worker->cancelScan();
    const double seconds =
        std::chrono::duration<double>(Clock::now() - link.scanStarted).count();
    char took[32];
    std::snprintf(took, sizeof took, "%.1f s", seconds);
    std::string found;
    for (const std::string& name : link.scanFound)
        found += (found.empty() ? " (" : ", ") + name;
    if (!found.empty())
        found += ")";
    if (failure.empty())
        Log::notice("line " + link.line->name + ": scan done in " + took + ", " +
                    std::to_string(link.scanFound.size()) + " new boards found" + found);
    else
        Log::error("line " + link.line->name + ": scan stopped after " + took + ": " + failure);
    link.scanTiming.reset();
    link.scanFound.clear();
    // Takes the list out of the link first, so each request is counted down once and a new scan
    // starts with an empty list.
    for (const auto& run : std::exchange(link.scanRuns, {})) {
        std::unique_lock lock(run->mutex);
        if (!failure.empty())
            run->failures.push_back("line " + link.line->name + ": " + failure);
        // The count goes down even when nobody waits for an answer. With two lines the first to
        // end takes it from 2 to 1 and moves on; the second reaches 0 and sends one answer for
        // both.
        if (--run->linesLeft > 0 || !run->answer)
            continue;
        // The duration is rounded to tenths: 12.34 s becomes 123.4, then 123, then 12.3.
        common::Json data{{"lines", run->lines},
                          {"ids", run->ids},
                          {"found", run->found},
                          {"seconds", std::round(std::chrono::duration<double>(Clock::now() - run->started).count() * 10) / 10}};
        std::string error;
        // A single failed line turns the whole answer into an error that names each failure; the
        // boards found were already announced as events.
        for (const std::string& text : run->failures)
            error += (error.empty() ? "" : "; ") + text;
        const auto transaction = run->transaction;
        lock.unlock();
        if (error.empty())
            respond("scan", okResponse(data, transaction));
        else
            respond("scan", errorResponse(error, transaction));
    }
}

// Asks one ID and, if anything answers, takes the board in. Each way out must pass through last()
// or finishScan(), or the requests waiting on this scan would stay unanswered.
void Bridge::scanTry(Link& link, std::uint8_t id) {
    if (!link.scanTiming)
        return; // the scan was stopped
    // Ends the scan if this was the last ID waiting. It must run after the find is recorded, since
    // finishScan() sends the answer and empties the list of runs.
    const auto last = [&] {
        if (link.worker->scanLeft() == 0)
            finishScan(link, "");
    };
    // A board known there is polled anyway.
    const bool known = std::any_of(link.boards.begin(), link.boards.end(), [&](const Board* board) {
        return !board->removed && board->config.id == id;
    });
    if (known)
        return last();
    if (!ensureOpen(link))
        return finishScan(link, "the line cannot be opened: " + link.openProblem);
    link.current = nullptr;
    // One try per ID: most IDs on a line are empty, and each silent try costs the full wait.
    link.client->setRetries(0);
    const std::chrono::milliseconds wait = link.scanTiming->tryWait();
    client::BoardState state;
    client::Exchange read;
    std::string version;
    client::Exchange versionRead;
    try {
        link.client->setTimeout(wait);
        read = link.client->readState(id, state);
        // A refusal counts as found too, since only a board that is there can refuse.
        if (read.outcome != client::Outcome::NoReply) {
            link.scanTiming->replied(read.elapsed);
            // The board is known to be there: the version gets the usual wait.
            link.client->setTimeout(std::max(config_.replyTimeout, link.scanTiming->tryWait()));
            versionRead = link.client->readVersion(id, version);
        }
        // The client is shared with polls and commands, which expect the configured wait. On a
        // LinkError there is nothing to restore, because linkBroken() discards the client.
        link.client->setTimeout(config_.replyTimeout);
    } catch (const client::LinkError& error) {
        linkBroken(link, error.what());
        return finishScan(link, std::string("the line broke: ") + error.what());
    }
    if (read.outcome == client::Outcome::NoReply)
        return last();

    Board* board = nullptr;
    {
        std::lock_guard registry(registryMutex_);
        std::string name = foundBoardName(link.line->name, id);
        // If the usual name is taken, for example by a renamed board, "-2", "-3" and so on are
        // tried until one is free.
        for (int suffix = 2; findBoardLocked(name); ++suffix)
            name = foundBoardName(link.line->name, id) + "-" + std::to_string(suffix);
        // A board forgotten earlier gets its old slot back, so removing and finding it repeatedly
        // does not make the lists grow. The slot's key still fits, as the line and the ID are the
        // same.
        for (Board* slot : link.boards)
            if (slot->removed && slot->config.id == id)
                board = slot;
        if (board) {
            std::lock_guard lock(board->mutex);
            board->config.name = name;
            board->removed = false;
            board->found = true;
        } else {
            BoardConfig boardConfig;
            boardConfig.name = name;
            boardConfig.id = id;
            boardConfig.lineName = link.line->name;
            board = &addBoardLocked(link, std::move(boardConfig), true);
        }
    }
    const std::string& name = board->config.name;
    // Subscribed before the board is announced as online, so a client that reacts at once is
    // heard.
    publisher_.subscribe(topics_.relaySetPattern(name));
    Log::notice("line " + link.line->name + ": found board " + name + " (ID " + std::to_string(id) +
                ", answered in " + std::to_string(read.elapsed.count() / 1000) + " ms)");
    if (read.outcome == client::Outcome::Ok) {
        comeOnline(*board, state, relay::versionShown(versionRead.outcome == client::Outcome::Ok ? version : ""));
        link.worker->schedulePoll(board->local, Clock::now() + board->config.pollInterval);
    } else {
        // It answers but refuses state reads: known, offline, tried again.
        goOffline(link, board->local, "it refuses state reads: " + refusal(read));
        link.worker->schedulePoll(board->local, Clock::now() + board->retry.failed());
    }
    std::string boardVersion;
    {
        std::lock_guard lock(board->mutex);
        boardVersion = board->version;
    }
    // A version that is not known is given as null, not as an empty text.
    const common::Json found{{"name", name},
                             {"line", link.line->name},
                             {"id", id},
                             {"version", boardVersion.empty() ? common::Json(nullptr) : common::Json(boardVersion)}};
    publishEvent(common::Json{{"event", "found"}, {"board", name}, {"line", link.line->name},
                              {"id", id}});
    link.scanFound.push_back(name);
    for (const auto& run : link.scanRuns) {
        std::lock_guard lock(run->mutex);
        run->found.push_back(found);
    }
    boardsListChanged_ = true;
    saveState();
    last();
}

// Validates a request and answers errors at once; the work itself is posted to the link's worker,
// which sends the answer when it is done. The first two checks give no answer, the later ones do.
void Bridge::handleRequest(const std::string& request, std::string_view payload, bool retain) {
    const std::string shown = common::printable(request, kLogTextLimit);
    if (retain) {
        clientFault("retained request", "ignored a retained request " + shown +
                                            " (publish requests without the retain flag)");
        return;
    }
    // The name becomes part of the response topic, so it has to be checked before the first
    // respond().
    if (!unsafeNameReason(request).empty()) {
        clientFault("odd request", "ignored the request \"" + shown + "\"");
        return;
    }
    if (payload.size() > kMaxRequestPayload) {
        respond(request, errorResponse("the request is longer than " +
                                           std::to_string(kMaxRequestPayload) + " bytes",
                                       std::nullopt));
        return;
    }
    const Request parsed = parseRequest(payload);
    const auto fail = [&](const std::string& error) {
        // One kind of fault per request name the bridge knows: the names are the
        // client's to choose.
        const bool known = request == "scan" || request == "rename" || request == "remove";
        clientFault("request " + (known ? request : std::string("unknown")) + " refused",
                    "request " + shown + " refused: " + error);
        respond(request, errorResponse(error, parsed.transaction));
    };
    if (!parsed.error.empty())
        return fail(parsed.error);
    const common::Json& body = parsed.body;
    // Gives false both for a missing key and for a value that is no string; value is then
    // unchanged.
    const auto text = [&](const char* key, std::string& value) {
        if (!body.contains(key) || !body[key].is_string())
            return false;
        value = body[key].get<std::string>();
        return true;
    };
    // Like a command, a request is a debug line: what it does (a scan, a rename, a
    // removal) has a line of its own, and a refusal is a client fault.
    Log::debug("request " + shown + ": " + common::printable(payload, 200));

    if (request == "scan") {
        std::vector<Link*> lines;
        std::string lineWanted;
        // Without "line" every line is scanned. A "line" that is no string is refused and not
        // taken as missing, which would scan more than was asked for.
        if (body.contains("line") && !text("line", lineWanted))
            return fail("\"line\" expects the name of a [[line]]");
        for (auto& link : links_)
            if (link->line && (lineWanted.empty() || link->line->name == lineWanted))
                lines.push_back(link.get());
        if (lines.empty()) {
            std::string known;
            for (const LineConfig& line : config_.lines)
                known += (known.empty() ? "" : ", ") + line.name;
            return fail(config_.lines.empty()
                            ? "the configuration has no [[line]] to scan"
                            : "no line is named \"" + common::printable(lineWanted, kLogTextLimit) +
                                  "\" (lines: " + known + ")");
        }
        std::vector<std::uint8_t> ids;
        std::string error;
        if (!parseIdRange(body.contains("ids") ? body["ids"] : common::Json(relay::deviceIdRangeText()), ids, error))
            return fail(error);
        // One run is shared by all chosen lines, so the client gets a single answer. Its fields
        // are filled in before the first post, after which a worker may already be using it.
        auto run = std::make_shared<ScanRun>();
        run->answer = true;
        run->transaction = parsed.transaction;
        run->ids = idRangeText(ids);
        run->linesLeft = lines.size();
        for (Link* link : lines)
            link->worker->post([this, link, ids, run] { startScan(*link, ids, run); });
        return;
    }
    if (request == "rename" || request == "remove") {
        const bool rename = request == "rename";
        std::string from, to;
        if (!text(rename ? "from" : "board", from))
            return fail(rename ? "a rename needs {\"from\": \"NAME\", \"to\": \"NEW NAME\"}"
                               : "a removal needs {\"board\": \"NAME\"}");
        if (rename && !text("to", to))
            return fail("a rename needs {\"from\": \"NAME\", \"to\": \"NEW NAME\"}");
        // Held until the job is posted, so the checks see one consistent set of boards. The set
        // can still change before the job runs, which is why the job checks again.
        std::lock_guard registry(registryMutex_);
        Board* board = findBoardLocked(from);
        const std::string fromShown = common::printable(from, kLogTextLimit);
        if (!board)
            return fail("no board is named \"" + fromShown + "\"");
        // Only found boards are kept in the state file; a configured one would be back under its
        // old name at the next start.
        if (!board->found)
            return fail("\"" + fromShown + "\" is a configured board: " + (rename ? "rename" : "remove") +
                        " it in the configuration file and restart the bridge");
        if (rename) {
            const std::string toShown = common::printable(to, kLogTextLimit);
            if (const std::string reason = unsafeNameReason(to); !reason.empty())
                return fail("the name \"" + toShown + "\" " + reason);
            if (to == "bridge")
                return fail("the name \"bridge\" is reserved for the bridge's own topics");
            const Board* other = findBoardLocked(to);
            // Renaming a board to the name it already has is let through.
            if (other && other != board)
                return fail("the name \"" + toShown + "\" is already a board's");
            // Two different names can give the same slug, and Home Assistant could then not tell
            // the boards' entities apart.
            for (const auto& each : boards_)
                if (!each->removed && each.get() != board && entitySlug(each->config.name) == entitySlug(to))
                    return fail("the names \"" + toShown + "\" and \"" + each->config.name +
                                "\" become the same ID in Home Assistant");
        }
        Link& link = *links_[board->config.linkIndex];
        const auto transaction = parsed.transaction;
        // The texts and the transaction are copied into the job, since it runs after this call has
        // returned. The board is captured by pointer, which its permanent slot allows.
        if (rename)
            link.worker->post([this, board, from, to, transaction] {
                renameOnLink(*board, from, to, transaction);
            });
        else
            link.worker->post([this, &link, board, from, transaction] {
                removeOnLink(link, *board, from, transaction);
            });
        return;
    }
    fail("unknown request \"" + shown + "\" (known: scan, rename, remove)");
}

// An empty retained payload makes the broker delete the retained message, and an empty discovery
// message makes Home Assistant drop the entity. It has to run before the name changes, because the
// topics are built from it.
void Bridge::clearBoardTopicsLocked(Board& board, bool discovery) {
    const std::string& name = board.config.name;
    for (int k = 0; k < kRelayCount; ++k)
        publisher_.publish(topics_.relay(name, k), "", true);
    for (int k = 0; k < kInputCount; ++k)
        publisher_.publish(topics_.input(name, k), "", true);
    publisher_.publish(topics_.version(name), "", true);
    publisher_.publish(topics_.availability(name), "", true);
    if (discovery && config_.discovery)
        for (const DiscoveryMessage& message :
             discoveryMessages(topics_, config_.discoveryPrefix, name, board.version, board.key))
            publisher_.publish(message.topic, "", true);
}

void Bridge::renameOnLink(Board& board, const std::string& from, const std::string& to,
                          const std::optional<common::Json>& transaction) {
    {
        std::lock_guard registry(registryMutex_);
        // Checked again: another request may have come first.
        const Board* other = findBoardLocked(to);
        if (board.removed || board.config.name != from || (other && other != &board)) {
            respond("rename", errorResponse("\"" + from + "\" cannot be renamed to \"" + to +
                                                "\" any more: the boards changed meanwhile",
                                            transaction));
            return;
        }
        std::lock_guard lock(board.mutex);
        // The discovery topics stay (they follow the board's key): their new
        // payloads below move Home Assistant's entities to the new topics.
        clearBoardTopicsLocked(board, false);
        // Changed with the registry and the board both locked, so a thread holding either one
        // reads a whole name.
        board.config.name = to;
        // Everything known is published again under the new name in the usual order, with the
        // availability last.
        Batch batch(publisher_);
        if (config_.discovery)
            publishDiscoveryLocked(batch, board);
        if (board.state) {
            const client::BoardState state = *board.state;
            publishStateLocked(batch, board, state, true);
        }
        if (!board.version.empty())
            batch(topics_.version(to), board.version);
        batch(topics_.availability(to), board.online ? kOnline : kOffline);
    }
    publisher_.unsubscribe(topics_.relaySetPattern(from));
    publisher_.subscribe(topics_.relaySetPattern(to));
    Log::notice("board " + from + " renamed to " + to);
    // saveState() and publishBoardsList() lock the registry themselves, so both have to wait until
    // the block above has released it.
    saveState();
    publishBoardsList();
    respond("rename", okResponse({{"from", from}, {"to", to}}, transaction));
}

// Forgets a found board: its jobs are taken out, its topics cleared and its slot marked for reuse
// by scanTry().
void Bridge::removeOnLink(Link& link, Board& board, const std::string& name,
                          const std::optional<common::Json>& transaction) {
    {
        std::lock_guard registry(registryMutex_);
        if (board.removed || board.config.name != name) {
            respond("remove", errorResponse("no board is named \"" + name + "\" any more", transaction));
            return;
        }
        board.removed = true;
        link.worker->cancelPoll(board.local);
        // The commands are dropped without an answer, as one would put a value back on a topic
        // that is about to be cleared.
        link.worker->takeCommands(board.local);
        std::lock_guard lock(board.mutex);
        clearBoardTopicsLocked(board, true);
        // handleMessage() may have looked up this board before the removal. Finding it offline and
        // without a state, it neither queues a command nor publishes on the cleared topics.
        board.online = false;
        board.state.reset();
        board.version.clear();
        board.lastProblem.clear();
        board.retry.succeeded();
    }
    publisher_.unsubscribe(topics_.relaySetPattern(name));
    Log::notice("board " + name + " forgotten (a scan finds it again)");
    saveState();
    publishBoardsList();
    respond("remove", okResponse({{"board", name}}, transaction));
}

} // namespace mqtt_bridge
