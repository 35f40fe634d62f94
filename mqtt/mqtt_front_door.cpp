/*
 * Connects MQTT topics with the board service: incoming messages become calls on service_, and the
 * service's events become publications through publisher_. After a connection, subscriptions()
 * gives the patterns to listen on and publishAll() sends the whole state; from then on
 * boardEvent() sends what changes. A command passes from handleMessage() to service_, and its
 * answer normally returns as a CommandAnswered event, while a request is answered on a response
 * topic from the callback handed to the service. lastBoardsList_ keeps an unchanged board list
 * from being sent twice, and clientFaults_ decides which complaints about clients' messages reach
 * the log.
 */
#include "mqtt_front_door.h"

#include "discovery.h"
#include "frame.h"
#include "log.h"
#include "requests.h"
#include "text.h"

#include <algorithm>

namespace mqtt_bridge {

namespace {
using Clock = std::chrono::steady_clock;
} // namespace

// Messages that belong together (a board's state, version and "online"), sent
// in order while the connection holds. Once one is not sent, the rest are not
// either: the next connection's publishAll() sends them all, in order, and an
// "online" that got through alone would come before the state it vouches for.
class MqttFrontDoor::Batch {
public:
    // `paced`: part of the full publication after a connection (Publisher::republish).
    explicit Batch(Publisher& publisher, bool paced = false)
        : publisher_(publisher), paced_(paced) {}
    // Only a retained message can take the paced way, as republish() has no retain flag; an
    // unretained one goes out through publish() even in a paced batch. The first false from either
    // call makes the later calls on this batch do nothing.
    void operator()(const std::string& topic, std::string_view payload, bool retain = true) {
        if (sending_)
            sending_ = paced_ && retain ? publisher_.republish(topic, payload)
                                        : publisher_.publish(topic, payload, retain);
    }

private:
    Publisher& publisher_;
    bool paced_;
    // Nothing sets this back to true, so each group of messages needs a Batch of its own.
    bool sending_ = true;
};

// topics_ is built from config_, and members are initialised in the order the class declares them,
// so config_ has to be declared before topics_.
MqttFrontDoor::MqttFrontDoor(BoardService& service, Publisher& publisher)
    : service_(service), config_(service.config()), publisher_(publisher),
      topics_(config_.baseTopic, config_.broker.clientId) {
    // Done in the body, when the members are set: boardEvent() needs publisher_, topics_ and
    // config_ from the first event on.
    service_.addListener(*this);
}

// Built from the boards served at the time of the call. Boards that come, go or change their name
// later are followed by the subscribe and unsubscribe calls in boardEvent().
std::vector<std::string> MqttFrontDoor::subscriptions() const {
    // The retained list of boards the broker holds tells which boards this
    // bridge published before (clearPhantoms).
    std::vector<std::string> patterns{topics_.requestPattern(), topics_.bridgeTopic("boards")};
    for (const BoardInfo& board : service_.boards())
        patterns.push_back(topics_.relaySetPattern(board.name));
    return patterns;
}

// Topic and payload pairs in the form MqttConnection::stop() takes. The order matters as in a
// Batch: each board first, then the list and the count, and the bridge's own availability at the
// end. The boards are a copy, so marking them offline below changes only the text of the list.
std::vector<std::pair<std::string, std::string>> MqttFrontDoor::farewell() const {
    std::vector<std::pair<std::string, std::string>> messages;
    std::vector<BoardInfo> boards = service_.boards();
    for (const BoardInfo& board : boards)
        messages.emplace_back(topics_.availability(board.name), std::string(kOffline));
    // The list and the count say so too: nobody answers for the boards any more.
    for (BoardInfo& board : boards)
        board.online = false;
    messages.emplace_back(topics_.bridgeTopic("boards"), boardsListText(boards));
    messages.emplace_back(topics_.bridgeTopic("boards_online"), "0");
    messages.emplace_back(topics_.bridgeAvailability(), std::string(kOffline));
    return messages;
}

// Compares the list the broker kept with the boards served now and clears the topics of those that
// are gone. The payload is outside data, so entries without a usable name are skipped one by one
// and the rest are still handled.
void MqttFrontDoor::clearPhantoms(std::string_view payload) {
    // The last argument turns exceptions off: text that is not JSON, an empty payload included,
    // gives a discarded value, which is no array and ends the method at the next test.
    const common::Json list = common::Json::parse(payload.begin(), payload.end(), nullptr, false);
    if (!list.is_array())
        return;
    const std::vector<BoardInfo> served = service_.boards();
    // Two boards with the same result share their Home Assistant entities; a board without a key
    // is known by its name.
    const auto keyOf = [](const BoardInfo& board) { return board.key.empty() ? board.name : board.key; };
    for (const common::Json& entry : list) {
        if (!entry.is_object() || !entry.contains("name") || !entry["name"].is_string())
            continue;
        BoardInfo gone;
        gone.name = entry["name"].get<std::string>();
        // The name is about to become part of topics that are published to, so one that
        // unsafeNameReason() objects to is passed over. So is a board still served, whose topics
        // are in use.
        if (!unsafeNameReason(gone.name).empty() ||
            std::any_of(served.begin(), served.end(), [&](const BoardInfo& board) { return board.name == gone.name; }))
            continue;
        // A found board's Home Assistant IDs follow the name it was found under.
        const bool found = entry.value("origin", "") == "found";
        // Both arms give a value, not a reference into the list: a missing member becomes JSON
        // null, which fails the type tests below. The const reference keeps that temporary alive
        // to the end of the loop body.
        const common::Json& line = entry.contains("line") ? entry["line"] : common::Json();
        const common::Json& id = entry.contains("id") ? entry["id"] : common::Json();
        // The ID is tested as a 64-bit number before it is narrowed: 257 cast to eight bits would
        // be 1 and give the key of another board. The type test comes first because get() throws
        // for a value that is no number.
        if (found && line.is_string() && id.is_number_integer() && relay::isDeviceId(id.get<std::int64_t>()))
            gone.key = foundBoardName(line.get<std::string>(), static_cast<std::uint8_t>(id.get<std::int64_t>()));
        // discoveryMessages() is given the version along with the key, so the listed one is
        // carried over for clearBoardTopics().
        if (entry.contains("version") && entry["version"].is_string())
            gone.version = entry["version"].get<std::string>();
        // A board that was listed under one name and is now served under another with the same key
        // still uses the same discovery topics. Clearing them would take away the served board's
        // entities, so then only the old name's state topics go.
        const bool entities = std::none_of(served.begin(), served.end(),
                                           [&](const BoardInfo& board) { return keyOf(board) == keyOf(gone); });
        Log::notice("board " + gone.name + " was published before and is not served now: its retained topics" +
                    (entities && config_.discovery ? " and Home Assistant entities" : "") + " are cleared");
        clearBoardTopics(gone, gone.name, entities);
    }
}

// The order is the order of sending: the bridge's availability, its discovery messages, each board
// as a batch, and the list with its count at the end. All of it goes through republish(), so it is
// paced.
void MqttFrontDoor::publishAll() {
    service_.quietly([this] {
        publisher_.republish(topics_.bridgeAvailability(), kOnline);
        if (config_.discovery)
            for (const DiscoveryMessage& message : bridgeDiscoveryMessages(topics_, config_.discoveryPrefix))
                publisher_.republish(message.topic, message.payload);
        for (const BoardInfo& board : service_.boards()) {
            // One batch per board: a message that is not sent holds back the rest of that board
            // only, and the next board is tried afresh.
            Batch batch(publisher_, true);
            publishBoard(batch, board);
        }
        // Forced, because the text may equal lastBoardsList_ from the connection before and would
        // then be left out here.
        publishBoardsList(true, true);
    });
}

// Availability goes last, so that whoever sees "online" already has the entities, the state and
// the version. A board whose state is not known yet still gets its availability.
void MqttFrontDoor::publishBoard(Batch& batch, const BoardInfo& board) {
    if (config_.discovery)
        publishDiscovery(batch, board);
    if (board.state)
        publishState(batch, board, std::nullopt, true);
    // An empty version is left out because an empty retained payload is how MQTT deletes a
    // retained message.
    if (!board.version.empty())
        batch(topics_.version(board.name), board.version);
    batch(topics_.availability(board.name), board.online ? kOnline : kOffline);
}

void MqttFrontDoor::publishDiscovery(Batch& batch, const BoardInfo& board) {
    for (const DiscoveryMessage& message :
         discoveryMessages(topics_, config_.discoveryPrefix, board.name, board.version, board.key,
                           board.description))
        batch(message.topic, message.payload);
}

// Sends one message per relay and input: all of them if `all` is set or there is no earlier state
// to compare with, otherwise only those whose bit differs. Without a current state nothing is
// sent.
void MqttFrontDoor::publishState(Batch& batch, const BoardInfo& board,
                                 const std::optional<client::BoardState>& before, bool all) {
    if (!board.state)
        return;
    const client::BoardState& state = *board.state;
    // XOR leaves a 1 for each relay that changed, and the shift binds tighter than the &. With
    // relays 0101 before and 0111 now the difference is 0010, so only relay 1 is published, as ON.
    for (int k = 0; k < kRelayCount; ++k)
        if (all || !before || ((before->relays ^ state.relays) >> k & 1))
            batch(topics_.relay(board.name, k), onOff(state.relays >> k & 1));
    for (int k = 0; k < kInputCount; ++k)
        if (all || !before || ((before->inputs ^ state.inputs) >> k & 1))
            batch(topics_.input(board.name, k), onOff(state.inputs >> k & 1));
}

// Publishes the relay's state as `board` has it, so that a client waiting on the topic gets an
// answer even if nothing was switched. With no state known there is nothing to say and the topic
// is left alone.
void MqttFrontDoor::answerUnchanged(const BoardInfo& board, int relay) {
    if (board.state)
        publisher_.publish(topics_.relay(board.name, relay), onOff(board.state->relays >> relay & 1), true);
}

// An empty retained payload makes the broker drop the message it keeps for a topic. `name` is
// separate from the board because after a rename the old name's topics must go while `board`
// already bears the new one. No Batch is used: every topic is tried, even if an earlier one was
// not sent.
void MqttFrontDoor::clearBoardTopics(const BoardInfo& board, const std::string& name, bool discovery) {
    for (int k = 0; k < kRelayCount; ++k)
        publisher_.publish(topics_.relay(name, k), "", true);
    for (int k = 0; k < kInputCount; ++k)
        publisher_.publish(topics_.input(name, k), "", true);
    publisher_.publish(topics_.version(name), "", true);
    publisher_.publish(topics_.availability(name), "", true);
    // The messages are built only for their topics; the payloads are replaced by empty ones. That
    // works only if name, key and the rest lead to the same topics as when they were published.
    if (discovery && config_.discovery)
        for (const DiscoveryMessage& message :
             discoveryMessages(topics_, config_.discoveryPrefix, name, board.version, board.key,
                               board.description))
            publisher_.publish(message.topic, "", true);
}

void MqttFrontDoor::boardEvent(const BoardEvent& event) {
    const BoardInfo& board = event.board;
    using Kind = BoardEvent::Kind;
    switch (event.kind) {
    case Kind::Added:
        // Only the subscription is made here; the new board's topics are filled by its later
        // events or by publishAll().
        publisher_.subscribe(topics_.relaySetPattern(board.name));
        break;
    case Kind::Renamed: {
        // The discovery topics stay (they follow the board's key): their new
        // payloads move Home Assistant's entities to the new topics.
        clearBoardTopics(board, event.from, false);
        // `board` has the new name here and event.from the old one. The old topics are emptied
        // before this batch fills the new ones, and the command subscription moves last.
        Batch batch(publisher_);
        publishBoard(batch, board);
        publisher_.unsubscribe(topics_.relaySetPattern(event.from));
        publisher_.subscribe(topics_.relaySetPattern(board.name));
        break;
    }
    case Kind::Removed:
        clearBoardTopics(board, board.name, true);
        publisher_.unsubscribe(topics_.relaySetPattern(board.name));
        break;
    case Kind::Online: {
        Batch batch(publisher_);
        // Sent in full and not as a difference: the retained topics may date from before the board
        // was lost. The availability closes the batch, so "online" never precedes the state it
        // stands for.
        publishState(batch, board, std::nullopt, true);
        // The version is part of what discoveryMessages() is given, so the discovery messages are
        // sent again only when it changed.
        if (event.versionChanged && config_.discovery)
            publishDiscovery(batch, board);
        batch(topics_.version(board.name), board.version);
        batch(topics_.availability(board.name), kOnline);
        break;
    }
    case Kind::Offline:
        // The relay and input topics keep their last values; the retained availability tells that
        // they are no longer current. The event after it is unretained and carries the reason.
        publisher_.publish(topics_.availability(board.name), kOffline, true);
        publishEvent({{"event", "lost"}, {"board", board.name}, {"reason", event.reason}});
        break;
    case Kind::StateChanged: {
        Batch batch(publisher_);
        // event.before is the state to compare with, so only the relays and inputs that differ are
        // sent.
        publishState(batch, board, event.before, false);
        break;
    }
    case Kind::CommandAnswered:
        // Every command is answered on the relay's topic, also one that changed
        // nothing or was not sent.
        answerUnchanged(board, event.relay);
        // The relay's topic can show that a pulse did not end as planned, but not why; the event
        // adds the reason.
        if (event.pulseOff && !event.result.ok())
            publishEvent({{"event", "pulse_off_late"},
                          {"board", board.name},
                          {"relay", event.relay},
                          {"reason", event.result.error}});
        break;
    case Kind::Described: {
        // The entities' names and buttons change; their IDs stay.
        Batch batch(publisher_);
        if (config_.discovery)
            publishDiscovery(batch, board);
        break;
    }
    case Kind::BoardsChanged:
        // Not forced: if the text is the same as the one last sent, nothing goes out.
        publishBoardsList();
        break;
    case Kind::ScanFound:
        publishEvent(common::Json{{"event", "found"}, {"board", board.name}, {"line", event.line}, {"id", board.id}});
        break;
    case Kind::DuplicateId:
        publishEvent(common::Json{{"event", "duplicate_id"}, {"board", board.name}, {"line", board.line},
                                  {"id", board.id}, {"reason", event.reason}});
        break;
    case Kind::ScanStarted:
    case Kind::ScanProgress:
    case Kind::ScanDone:
        // Scan progress is not published over MQTT; whoever requested a scan gets its result from
        // the callback in handleRequest().
        break;
    }
}

// Logs whatever lines clientFaults_ gives back for this kind at this moment, which may be none or
// several. `kind` should come from a bounded set, such as fixed words and names of served boards:
// text chosen freely by a client belongs in `line`, or each message could open a new kind.
void MqttFrontDoor::clientFault(const std::string& kind, const std::string& line) {
    for (const std::string& text : clientFaults_.admit(kind, line, Clock::now()))
        Log::warning(text);
}

// Gives clientFaults_ a chance to hand out lines without a new fault arriving, so it has to be
// called from time to time.
void MqttFrontDoor::flushClientFaults() {
    for (const std::string& text : clientFaults_.flush(Clock::now()))
        Log::warning(text);
}

void MqttFrontDoor::handleMessage(const std::string& topic, std::string_view payload, bool retain) {
    service_.quietly([&] { handleMessageQuietly(topic, payload, retain); });
}

// Sorts a message by topic: a request, the bridge's own board list, or a relay command. A command
// is then tested for board, length, retain flag, relay and payload, in that order. Failures up to
// the relay are only logged; a bad payload for a valid relay is also answered with the relay's
// state, since there is then a topic to answer on.
void MqttFrontDoor::handleMessageQuietly(const std::string& topic, std::string_view payload, bool retain) {
    if (auto request = topics_.parseRequest(topic)) {
        handleRequest(*request, payload, retain);
        return;
    }
    if (topic == topics_.bridgeTopic("boards")) {
        // Retained: what the broker kept from before this connection. The
        // bridge's own lists since come back unretained and say nothing new.
        if (retain)
            clearPhantoms(payload);
        return;
    }
    const auto set = topics_.parseSet(topic);
    if (!set) {
        clientFault("other topic", "ignored a message on " + common::printable(topic, 200) +
                                       " (not a command topic of this bridge)");
        return;
    }
    const std::optional<BoardInfo> board = service_.board(set->board);
    if (!board) {
        clientFault("unknown board", "ignored a command for the unknown board " +
                                         common::printable(set->board, kLogTextLimit) + " on " +
                                         common::printable(topic, 200));
        return;
    }
    // Refers into the local `board`, which therefore has to stay in scope as long as the name is
    // used.
    const std::string& name = board->name;
    // Tested before the payload is parsed or quoted in a log line.
    if (payload.size() > kMaxCommandPayload) {
        clientFault(name + " long payload",
                    "board " + name + ": dropped a message of " + std::to_string(payload.size()) + " bytes on " +
                        common::printable(topic, 200) + " (commands are at most " +
                        std::to_string(kMaxCommandPayload) + " bytes)");
        return;
    }
    if (retain) {
        // A retained command would switch the relay again at every connection.
        clientFault(name + " retained", "board " + name + ": ignored a retained command on " +
                                            common::printable(topic, 200) +
                                            " (publish commands without the retain flag)");
        return;
    }
    const auto relay = parseRelayIndex(set->relay);
    if (!relay) {
        clientFault(name + " relay", "board " + name + ": ignored a command for relay \"" +
                                         common::printable(set->relay, kLogTextLimit) + "\" (relays are 0 to " +
                                         std::to_string(kRelayCount - 1) + ")");
        return;
    }
    // There are three outcomes: no value means this is no pulse and the switch words are tried
    // below; a value with an error is a badly written pulse; a value without `ms` is a plain
    // PULSE, whose length is left to the service.
    if (const auto pulse = parsePulsePayload(payload)) {
        if (!pulse->error.empty()) {
            clientFault(name + " payload", "board " + name + ": ignored the payload \"" +
                                               common::printable(payload, kLogTextLimit) + "\" on relay " +
                                               std::to_string(*relay) + "/set (" + pulse->error +
                                               "); answered with the unchanged state");
            answerUnchanged(*board, *relay);
            return;
        }
        Log::debug("board " + name + ": command relay " + std::to_string(*relay) + " PULSE" +
                   (pulse->ms ? ":" + std::to_string(*pulse->ms) : std::string()));
        const int k = *relay;
        // The lambda holds copies of the name and the relay, because it may run after this method
        // has returned. It acts only on BadRequest, a pulse that was never sent; other outcomes
        // are answered through the CommandAnswered event, and answering here too would publish
        // twice.
        service_.pulseRelay(name, k,
                            pulse->ms ? std::optional(std::chrono::milliseconds(*pulse->ms)) : std::nullopt,
                            [this, name, k](const Result& result) {
                                // Refused before it was sent (no length, out of range): the
                                // relay's topic says it is unchanged.
                                if (result.kind != Result::Kind::BadRequest)
                                    return;
                                clientFault(name + " pulse", "board " + name + ": " + result.error);
                                // Looked up again, as the board may have been removed or renamed
                                // since the command came; then there is no topic left to answer
                                // on.
                                if (const auto known = service_.board(name))
                                    answerUnchanged(*known, k);
                            });
        return;
    }
    // Reached only if the payload is no pulse. No value means it is none of ON, OFF and TOGGLE
    // either.
    const auto action = parseSwitchPayload(payload);
    if (!action) {
        clientFault(name + " payload", "board " + name + ": ignored the payload \"" +
                                           common::printable(payload, kLogTextLimit) + "\" on relay " +
                                           std::to_string(*relay) +
                                           "/set (expected ON, OFF, TOGGLE, PULSE or PULSE:MS); answered with the unchanged state");
        answerUnchanged(*board, *relay);
        return;
    }
    const char* const actionText = *action == SwitchAction::Toggle ? "TOGGLE"
                                   : *action == SwitchAction::On   ? "ON"
                                                                   : "OFF";
    Log::debug("board " + name + ": command relay " + std::to_string(*relay) + " " + actionText);
    // The answer is the relay's topic, published on the CommandAnswered event.
    service_.switchRelay(name, *relay,
                         *action == SwitchAction::Toggle ? RelayAction::Toggle
                         : *action == SwitchAction::On   ? RelayAction::On
                                                         : RelayAction::Off,
                         nullptr);
}

// The request's name becomes part of the topic, so handleRequest() calls this only after
// unsafeNameReason() has passed the name. Unretained: an answer is for the client waiting now, not
// for one that subscribes later.
void MqttFrontDoor::respond(const std::string& request, const std::string& payload) {
    publisher_.publish(topics_.bridgeTopic("response/" + request), payload, false);
}

// Unretained, since an event tells of a moment: a client that subscribes later must not take an
// old one for new.
void MqttFrontDoor::publishEvent(const common::Json& event) {
    publisher_.publish(topics_.bridgeTopic("event"), common::jsonCompact(event), false);
}

// Used for the live list and for the farewell, so both have the same form. publishBoardsList()
// compares this text to find changes, so a field added here also causes a new publication whenever
// it changes. clearPhantoms() reads the list back on a later connection.
std::string MqttFrontDoor::boardsListText(const std::vector<BoardInfo>& boards) {
    std::vector<BoardListing> listings;
    for (const BoardInfo& board : boards) {
        BoardListing listing;
        listing.name = board.name;
        listing.line = board.line;
        listing.link = board.link;
        listing.id = board.id;
        listing.rate = board.rate;
        listing.found = board.found;
        listing.version = board.version;
        listing.online = board.online;
        listing.duplicateId = board.duplicateId;
        listings.push_back(std::move(listing));
    }
    return boardsList(listings);
}

// The boards are read once, so the list and the count describe the same moment. `force` skips the
// comparison with the last text, and `paced` sends through republish() as part of the full
// publication.
void MqttFrontDoor::publishBoardsList(bool force, bool paced) {
    const std::vector<BoardInfo> boards = service_.boards();
    const auto online = std::count_if(boards.begin(), boards.end(), [](const BoardInfo& board) { return board.online; });
    const std::string text = boardsListText(boards);
    if (!force && text == lastBoardsList_)
        return;
    const auto send = [&](const std::string& topic, const std::string& payload) {
        return paced ? publisher_.republish(topic, payload)
                     : publisher_.publish(topic, payload, true);
    };
    // The count is tried only if the list went out, and the text is remembered only if both did.
    // Otherwise a later call with the same boards would find nothing new and leave the broker with
    // half of the pair.
    if (send(topics_.bridgeTopic("boards"), text) &&
        send(topics_.bridgeTopic("boards_online"), std::to_string(online)))
        lastBoardsList_ = text;
    else
        lastBoardsList_.clear(); // sent in full on the next connection
}

// Checks a request step by step and hands it to the service, whose callback sends the answer.
// Until the name has been checked, refusals are only logged, as there is no topic to answer on.
// Later refusals go through fail(), which logs and answers, while troubles that are not the
// client's doing are only answered.
void MqttFrontDoor::handleRequest(const std::string& request, std::string_view payload, bool retain) {
    const std::string shown = common::printable(request, kLogTextLimit);
    if (retain) {
        clientFault("retained request",
                    "ignored a retained request " + shown + " (publish requests without the retain flag)");
        return;
    }
    if (!unsafeNameReason(request).empty()) {
        clientFault("odd request", "ignored the request \"" + shown + "\"");
        return;
    }
    if (payload.size() > kMaxRequestPayload) {
        // The payload has not been parsed at this point, so there is no transaction to return with
        // the error.
        respond(request, errorResponse("the request is longer than " + std::to_string(kMaxRequestPayload) + " bytes",
                                       std::nullopt));
        return;
    }
    const Request parsed = parseRequest(payload);
    // One kind of fault per request name the bridge knows: the names are the
    // client's to choose.
    const bool known = request == "scan" || request == "rename" || request == "remove" || request == "set-id" ||
                       request == "describe";
    const std::string faultKind = "request " + (known ? request : std::string("unknown")) + " refused";
    // Everything is captured by copy because the service's callbacks keep this lambda beyond the
    // end of this method. It returns nothing, so `return fail(...)` reports and leaves in one
    // statement.
    const auto fail = [this, request, shown, faultKind, transaction = parsed.transaction](const std::string& error) {
        clientFault(faultKind, "request " + shown + " refused: " + error);
        respond(request, errorResponse(error, transaction));
    };
    if (!parsed.error.empty())
        return fail(parsed.error);
    const common::Json& body = parsed.body;
    // A key the bridge does not know is a mistake (a misspelt "ids" would scan
    // every ID): refused, with the keys it knows.
    if (known) {
        // The last arm stands for "describe" without testing for it. A request name added to
        // `known` needs an arm of its own here, or it would be held to the keys of a description.
        const std::vector<std::string> keys = request == "scan"     ? std::vector<std::string>{"line", "ids"}
                                              : request == "rename" ? std::vector<std::string>{"from", "to"}
                                              : request == "remove" ? std::vector<std::string>{"board", "block"}
                                              : request == "set-id" ? std::vector<std::string>{"board", "id"}
                                                                    : std::vector<std::string>{
                                                                          "board", "relays", "inputs", "pulse_ms",
                                                                          "momentary"};
        // "transaction" is accepted in every request, which is why it is not in the lists above.
        for (const auto& item : body.items())
            if (item.key() != "transaction" && std::find(keys.begin(), keys.end(), item.key()) == keys.end()) {
                std::string list;
                for (const std::string& key : keys)
                    list += "\"" + key + "\", ";
                return fail("unknown key \"" + common::shortened(item.key(), kLogTextLimit) + "\" in a " + request +
                            " request (known: " + list + "\"transaction\")");
            }
    }
    // False both for a missing key and for a value that is no string, with `value` untouched.
    // contains() has to come first: operator[] on a const JSON object requires the key to exist.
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
        std::string lineWanted;
        // The line may be left out, so only one that is given with the wrong type is refused.
        if (body.contains("line") && !text("line", lineWanted))
            return fail("\"line\" expects the name of a [[line]]");
        if (const std::string problem = service_.scanLineProblem(lineWanted); !problem.empty())
            return fail(problem);
        std::vector<std::uint8_t> ids;
        std::string error;
        // Without "ids" the text of the full range goes through the same parser, so the default
        // and a range written by the client are treated alike.
        if (!parseIdRange(body.contains("ids") ? body["ids"] : common::Json(relay::deviceIdRangeText()), ids, error))
            return fail(error);
        // A scan of one ID asks for that board by name: found again if blocked. A
        // range sweeps past a blocked ID.
        if (ids.size() == 1)
            service_.unblockIds(lineWanted, ids);
        // Only an unknown line counts as the client's mistake and is logged as a fault; other
        // failures of the scan are just answered. `fail` and the transaction are copies, as the
        // scan may end long after this method has returned.
        service_.scan(lineWanted, ids, [this, fail, transaction = parsed.transaction](const ScanResult& result) {
            if (result.result.kind == Result::Kind::UnknownLine)
                return fail(result.result.error);
            if (!result.result.ok())
                return respond("scan", errorResponse(result.result.error, transaction));
            common::Json found = common::Json::array();
            for (const BoardInfo& board : result.found)
                found.push_back({{"name", board.name},
                                 {"line", board.line},
                                 {"id", board.id},
                                 {"version", board.version.empty() ? common::Json(nullptr) : common::Json(board.version)}});
            const common::Json data{
                {"lines", result.lines}, {"ids", result.ids}, {"found", found}, {"seconds", result.seconds}};
            respond("scan", okResponse(data, transaction));
        });
        return;
    }
    // These three share the reading of the board's name and the sorting of results; only the keys
    // and the call to the service differ.
    if (request == "rename" || request == "remove" || request == "set-id") {
        const bool rename = request == "rename";
        std::string from, to;
        if (!text(rename ? "from" : "board", from))
            return fail(rename             ? "a rename needs {\"from\": \"NAME\", \"to\": \"NEW NAME\"}"
                        : request == "remove" ? "a removal needs {\"board\": \"NAME\"}"
                                              : "a change of ID needs {\"board\": \"NAME\", \"id\": N}");
        if (rename && !text("to", to))
            return fail("a rename needs {\"from\": \"NAME\", \"to\": \"NEW NAME\"}");
        if (request == "remove" && body.contains("block") && !body["block"].is_boolean())
            return fail("\"block\" expects true or false");
        // The key, its type and the range are tested in this order, each test relying on the one
        // before. The range is checked at 64 bits, so the cast to int further down cannot lose
        // anything.
        if (request == "set-id" && (!body.contains("id") || !body["id"].is_number_integer() ||
                                    !relay::isDeviceId(body["id"].get<std::int64_t>())))
            return fail("a change of ID needs {\"board\": \"NAME\", \"id\": N}, N within " +
                        relay::deviceIdRangeText());
        const auto transaction = parsed.transaction;
        // Sorts the outcome: success returns `data`, the listed kinds are answered without a
        // client fault, and whatever is left goes through fail(). A new Result kind therefore
        // counts as the client's mistake until it is listed here.
        const auto answer = [this, fail, request, transaction](const Result& result, common::Json data) {
            if (result.ok())
                respond(request, okResponse(data, transaction));
            else if (result.kind == Result::Kind::Changed || result.kind == Result::Kind::NotSaved ||
                     result.kind == Result::Kind::NoAnswer || result.kind == Result::Kind::Offline ||
                     result.kind == Result::Kind::Refused)
                respond(request, errorResponse(result.error, transaction)); // not the client's fault
            else
                fail(result.error);
        };
        if (rename) {
            service_.rename(from, to, [answer, from, to](const Result& result) {
                answer(result, {{"from", from}, {"to", to}});
            });
        } else if (request == "set-id") {
            const int id = static_cast<int>(body["id"].get<std::int64_t>());
            service_.setId(from, id, [answer, from, id](const Result& result) {
                answer(result, {{"board", from}, {"id", id}});
            });
        } else if (!body.contains("block")) {
            // Leaving "block" out differs from false: the name goes to remove() even if no such
            // board is served, and the answer does not mention "block".
            service_.remove(from, [answer, from](const Result& result) { answer(result, {{"board", from}}); });
        } else if (body["block"].get<bool>()) {
            service_.block(from, [answer, from](const Result& result) {
                answer(result, {{"board", from}, {"block", true}});
            });
        } else {
            // A board the bridge serves is removed; one blocked under that name is let back.
            const auto done = [answer, from](const Result& result) {
                answer(result, {{"board", from}, {"block", false}});
            };
            // Decided by whether the name is served now: a served board is removed, any other name
            // is taken for a blocked one.
            if (service_.board(from))
                service_.remove(from, done);
            else
                service_.unblock(from, done);
        }
        return;
    }
    if (request == "describe") {
        std::string name;
        if (!text("board", name))
            return fail("a description needs {\"board\": \"NAME\", \"relays\": [...], \"inputs\": [...], "
                        "\"pulse_ms\": [...], \"momentary\": [...]}");
        const std::optional<BoardInfo> current = service_.board(name);
        if (!current)
            return fail("no board is named \"" + common::printable(name, kLogTextLimit) + "\"");
        // Starts from the present description, so whatever parseDescription() does not touch keeps
        // its value.
        BoardDescription description = current->description;
        std::string error;
        if (!parseDescription(body, description, error))
            return fail(error);
        const auto transaction = parsed.transaction;
        // The answer shows the description as it was requested, from the copy held by the lambda,
        // and not one read back from the service.
        service_.describe(name, description, [this, fail, name, description, transaction](const Result& result) {
            common::Json data = descriptionJson(description);
            data["board"] = name;
            if (result.ok())
                respond("describe", okResponse(data, transaction));
            else if (result.kind == Result::Kind::Changed || result.kind == Result::Kind::NotSaved)
                respond("describe", errorResponse(result.error, transaction)); // not the client's fault
            else
                fail(result.error);
        });
        return;
    }
    // Reached only by names outside `known`, since each branch above returns. The name has passed
    // unsafeNameReason(), so the refusal can go to its own response topic.
    fail("unknown request \"" + shown + "\" (known: scan, rename, remove, set-id, describe)");
}

} // namespace mqtt_bridge
