#include "bridge.h"

#include "discovery.h"
#include "frame.h"
#include "log.h"
#include "text.h"

#include <algorithm>
#include <cstdio>

namespace mqtt_bridge {

namespace {

using Clock = std::chrono::steady_clock;

// Four bits written 3..0, as the board's own tools show them.
std::string bits(std::uint8_t value) {
    std::string text;
    for (int k = kRelayCount - 1; k >= 0; --k) // relays and inputs alike
        text += (value >> k & 1) ? '1' : '0';
    return text;
}

// The board's own words for a refusal, or the status code when it has none.
std::string refusal(const client::Exchange& exchange) {
    std::string text = exchange.statusText();
    if (text.empty() && exchange.reply) {
        char code[32];
        std::snprintf(code, sizeof code, "status 0x%02X", exchange.reply->status);
        text = code;
    }
    return text;
}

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
    void operator()(const std::string& topic, std::string_view payload, bool retain = true) {
        if (sending_)
            sending_ = publisher_.publish(topic, payload, retain);
    }

private:
    Publisher& publisher_;
    bool sending_ = true;
};

struct Bridge::Board {
    Board(const BoardConfig& boardConfig, const BridgeConfig& bridgeConfig)
        : config(boardConfig), retry(bridgeConfig.retryInterval, bridgeConfig.retryMaxInterval) {}
    const BoardConfig& config;
    std::size_t local = 0; // index among its link's boards
    GrowingInterval retry; // used by the link's worker thread only

    // Guards what follows and keeps this board's publications in order.
    std::mutex mutex;
    bool online = false;
    std::optional<client::BoardState> state; // last known
    std::string version;
    std::string lastProblem; // logged once until the board answers again
};

struct Bridge::Link {
    client::LinkAddress address;
    std::string name;
    std::vector<Board*> boards;
    // Used by the worker thread only.
    std::unique_ptr<client::ByteLink> byteLink;
    std::unique_ptr<client::BoardClient> client;
    bool down = false;
    std::string openProblem;        // why it last could not be opened, logged once per change
    const Board* current = nullptr; // the board spoken to, for frame logs
    std::unique_ptr<LinkWorker> worker;
};

Bridge::Bridge(const BridgeConfig& config, Publisher& publisher)
    : config_(config), publisher_(publisher), topics_(config.baseTopic, config.broker.clientId) {
    for (const client::LinkAddress& address : config_.links) {
        auto link = std::make_unique<Link>();
        link->address = address;
        link->name = describeLink(address);
        links_.push_back(std::move(link));
    }
    for (const BoardConfig& boardConfig : config_.boards) {
        auto board = std::make_unique<Board>(boardConfig, config_);
        Link& link = *links_.at(boardConfig.linkIndex);
        board->local = link.boards.size();
        link.boards.push_back(board.get());
        boards_.push_back(std::move(board));
    }
    for (auto& link : links_) {
        Link* raw = link.get();
        link->worker = std::make_unique<LinkWorker>(
            link->boards.size(), config_.queueLength,
            [this, raw](const LinkQueue::Job& job) { runJob(*raw, job); });
    }
}

Bridge::~Bridge() {
    stop();
}

std::vector<std::string> Bridge::subscriptions() const {
    std::vector<std::string> patterns;
    for (const auto& board : boards_)
        patterns.push_back(topics_.relaySetPattern(board->config.name));
    return patterns;
}

void Bridge::start() {
    const auto now = Clock::now();
    for (auto& link : links_) {
        for (std::size_t local = 0; local < link->boards.size(); ++local)
            link->worker->schedulePoll(local, now);
        link->worker->start();
    }
}

void Bridge::stop() {
    for (auto& link : links_)
        link->worker->stop();
    for (auto& link : links_) {
        link->client.reset();
        link->byteLink.reset();
    }
}

void Bridge::logOnce(Priority priority, const std::string& key, const std::string& line) {
    std::vector<std::string> lines;
    {
        std::lock_guard lock(repeatMutex_);
        lines = repeats_.admit(key, line, Clock::now());
    }
    for (const std::string& text : lines)
        Log::write(priority, text);
}

std::string Bridge::retryText(const Board& board) const {
    return "trying again in " + seconds(board.retry.next()) + ", at doubling intervals up to " +
           seconds(config_.retryMaxInterval);
}

std::vector<std::pair<std::string, std::string>> Bridge::farewell() const {
    std::vector<std::pair<std::string, std::string>> messages;
    for (const auto& board : boards_)
        messages.emplace_back(topics_.availability(board->config.name), std::string(kOffline));
    messages.emplace_back(topics_.bridgeAvailability(), std::string(kOffline));
    return messages;
}

void Bridge::publishAll() {
    publisher_.publish(topics_.bridgeAvailability(), kOnline, true);
    for (auto& board : boards_) {
        std::lock_guard lock(board->mutex);
        Batch batch(publisher_);
        if (config_.discovery)
            publishDiscoveryLocked(batch, *board);
        if (board->state) {
            const client::BoardState state = *board->state;
            publishStateLocked(batch, *board, state, true);
        }
        if (!board->version.empty())
            batch(topics_.version(board->config.name), board->version);
        batch(topics_.availability(board->config.name), board->online ? kOnline : kOffline);
    }
}

void Bridge::publishDiscoveryLocked(Batch& batch, Board& board) {
    for (const DiscoveryMessage& message :
         discoveryMessages(topics_, config_.discoveryPrefix, board.config.name, board.version))
        batch(message.topic, message.payload);
}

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
    board.state = state;
}

void Bridge::answerUnchangedLocked(Board& board, int relay) {
    if (board.state)
        publisher_.publish(topics_.relay(board.config.name, relay),
                           onOff(board.state->relays >> relay & 1), true);
}

void Bridge::handleMessage(const std::string& topic, std::string_view payload, bool retain) {
    if (payload.size() > kMaxCommandPayload) {
        logOnce(Priority::Warning, "long payload",
                "dropped a message of " + std::to_string(payload.size()) + " bytes on " +
                    common::printable(topic, 200) + " (commands are at most " +
                    std::to_string(kMaxCommandPayload) + " bytes)");
        return;
    }
    const auto set = topics_.parseSet(topic);
    if (!set) {
        Log::debug("ignored a message on " + common::printable(topic, 200));
        return;
    }
    const auto found = std::find_if(boards_.begin(), boards_.end(), [&](const auto& board) {
        return board->config.name == set->board;
    });
    if (found == boards_.end()) {
        logOnce(Priority::Warning, "unknown board",
                "ignored a command for the unknown board " +
                    common::printable(set->board, kLogTextLimit) + " on " +
                    common::printable(topic, 200));
        return;
    }
    Board& board = **found;
    const std::string& name = board.config.name;
    if (retain) {
        // A retained command would switch the relay again at every connection.
        logOnce(Priority::Warning, name + " retained",
                "board " + name + ": ignored a retained command on " +
                    common::printable(topic, 200) + " (publish commands without the retain flag)");
        return;
    }
    const auto relay = parseRelayIndex(set->relay);
    if (!relay) {
        logOnce(Priority::Warning, name + " relay",
                "board " + name + ": ignored a command for relay \"" +
                    common::printable(set->relay, kLogTextLimit) + "\" (relays are 0 to " +
                    std::to_string(kRelayCount - 1) + ")");
        return;
    }
    const auto action = parseSwitchPayload(payload);
    if (!action) {
        logOnce(Priority::Warning, name + " payload",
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
    std::lock_guard lock(board.mutex);
    if (!board.online) {
        logOnce(Priority::Info, name + " offline command",
                "board " + name + ": offline, commands are not sent" +
                    (board.state ? "; answered with the state it had"
                                 : " (its state is not known yet)"));
        answerUnchangedLocked(board, *relay);
        return;
    }
    Command command{*relay, *action == SwitchAction::On, *action == SwitchAction::Toggle};
    if (const auto dropped = link.worker->push(board.local, command)) {
        logOnce(Priority::Warning, name + " queue full",
                "board " + name + ": " + std::to_string(config_.queueLength) +
                    " commands wait (queue_length); the oldest waiting command was dropped and "
                    "answered with the relay's state");
        answerUnchangedLocked(board, dropped->relay);
    }
}

void Bridge::runJob(Link& link, const LinkQueue::Job& job) {
    if (job.kind == LinkQueue::Job::Kind::Poll)
        poll(link, job.board);
    else
        command(link, job.board, job.command);
}

bool Bridge::ensureOpen(Link& link) {
    if (link.byteLink)
        return true;
    std::string reason;
    try {
        link.byteLink = client::openLink(link.address);
    } catch (const std::exception& error) {
        reason = error.what();
    }
    if (!link.byteLink) {
        if (reason != link.openProblem)
            Log::error("link " + link.name + " cannot be opened: " + reason +
                       "; trying again every " + seconds(config_.retryInterval));
        link.openProblem = reason;
        link.down = true;
        for (std::size_t local = 0; local < link.boards.size(); ++local)
            goOffline(link, local, "its link " + link.name + " cannot be opened");
        return false;
    }
    Log::info("link " + link.name + (link.down ? " open again" : " open"));
    link.down = false;
    link.openProblem.clear();
    link.client = std::make_unique<client::BoardClient>(*link.byteLink, config_.replyTimeout, 0);
    if (Log::verbose()) {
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
    link.openProblem.clear();
    const auto retry = Clock::now() + config_.retryInterval;
    for (std::size_t local = 0; local < link.boards.size(); ++local) {
        goOffline(link, local, "its link " + link.name + " broke");
        link.worker->schedulePoll(local, retry);
    }
}

void Bridge::goOffline(Link& link, std::size_t local, const std::string& reason) {
    Board& board = *link.boards[local];
    const std::vector<Command> dropped = link.worker->takeCommands(local);
    std::lock_guard lock(board.mutex);
    if (board.online) {
        board.online = false;
        publisher_.publish(topics_.availability(board.config.name), kOffline, true);
        Log::warning("board " + board.config.name + ": offline: " + reason + "; " +
                     retryText(board));
        board.lastProblem = reason;
    } else if (board.lastProblem != reason) {
        Log::warning("board " + board.config.name + ": not reachable: " + reason + "; " +
                     retryText(board));
        board.lastProblem = reason;
    }
    for (const Command& command : dropped)
        answerUnchangedLocked(board, command.relay);
}

void Bridge::comeOnline(Board& board, const client::BoardState& state, const std::string& version) {
    std::lock_guard lock(board.mutex);
    Batch batch(publisher_);
    publishStateLocked(batch, board, state, true);
    if (version != board.version || board.version.empty()) {
        board.version = version;
        if (config_.discovery)
            publishDiscoveryLocked(batch, board);
    }
    batch(topics_.version(board.config.name), board.version);
    board.online = true;
    board.lastProblem.clear();
    board.retry.succeeded();
    batch(topics_.availability(board.config.name), kOnline);
    Log::notice("board " + board.config.name + ": online (ID " + std::to_string(board.config.id) +
                " on " + describeLink(board.config.link) + ", version \"" + board.version +
                "\", relays " + bits(state.relays) + ", inputs " + bits(state.inputs) + ")");
}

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
                          "no answer from ID " + std::to_string(id) + " on " + link.name);
                break;
            }
        } catch (const client::LinkError& error) {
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
    const auto due = online      ? std::max(started + board.config.pollInterval, now)
                     : link.down ? now + config_.retryInterval
                                 : now + board.retry.failed();
    link.worker->schedulePoll(local, due);
}

void Bridge::command(Link& link, std::size_t local, const Command& command) {
    Board& board = *link.boards[local];
    const std::string& name = board.config.name;
    bool on = command.on;
    {
        std::lock_guard lock(board.mutex);
        if (!board.online) {
            answerUnchangedLocked(board, command.relay);
            return;
        }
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
        std::lock_guard lock(board.mutex);
        answerUnchangedLocked(board, command.relay);
        return;
    }
    link.current = nullptr;
    switch (exchange.outcome) {
    case client::Outcome::Ok: {
        std::lock_guard lock(board.mutex);
        client::BoardState state = board.state.value_or(client::BoardState{});
        state.relays = on ? (state.relays | mask) : (state.relays & ~mask);
        board.state = state;
        // Every command is answered, also one that changed nothing.
        publisher_.publish(topics_.relay(name, command.relay), onOff(on), true);
        Log::info("board " + name + ": " + what);
        break;
    }
    case client::Outcome::BoardError: {
        logOnce(Priority::Warning, name + " command refused",
                "board " + name + ": " + what + " refused by the board: " + refusal(exchange));
        std::lock_guard lock(board.mutex);
        answerUnchangedLocked(board, command.relay);
        break;
    }
    case client::Outcome::NoReply: {
        goOffline(link, local, "no answer to " + what);
        std::lock_guard lock(board.mutex);
        answerUnchangedLocked(board, command.relay);
        break;
    }
    }
}

} // namespace mqtt_bridge
