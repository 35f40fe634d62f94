// The MQTT side of the bridge: turns what the broker delivers into the board
// service's commands, and what the service tells into retained topics, Home
// Assistant's discovery messages, the request API's responses and events, and
// the availability of the bridge and its boards (topics.h, requests.h).
//
// Threads: handleMessage() and publishAll() are called on the broker connection's
// thread, boardEvent(), beat() and the commands' answers on whichever thread the
// service delivers them. All of them run as the service's deliveries
// (BoardService::quietly), one at a time: what the front door keeps itself (the
// last boards list, the client fault log) needs no lock.
#pragma once

#include "board_service.h"
#include "client_faults.h"
#include "config.h"
#include "json.h"
#include "topics.h"

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace mqtt_bridge {

// Where the bridge's messages go (the broker connection, or a test's recorder).
class Publisher {
public:
    virtual ~Publisher() = default;
    // Retained messages are the state. False when the message was not sent (no
    // connection): publishAll() on the next connection makes that good.
    virtual bool publish(const std::string& topic, std::string_view payload, bool retain) = 0;
    // A retained message of publishAll(): the broker connection paces them, and
    // a publish() of the same topic afterwards replaces one not sent yet.
    virtual bool republish(const std::string& topic, std::string_view payload) {
        return publish(topic, payload, true);
    }
    // The command topics of boards found, renamed or forgotten while connected
    // (on the next connection subscriptions() has them all).
    virtual void subscribe(const std::string& pattern) { (void)pattern; }
    virtual void unsubscribe(const std::string& pattern) { (void)pattern; }
};

class MqttFrontDoor final : public BoardListener {
public:
    // Listens to `service` from now on: make it before the service starts.
    MqttFrontDoor(BoardService& service, Publisher& publisher);
    MqttFrontDoor(const MqttFrontDoor&) = delete;
    MqttFrontDoor& operator=(const MqttFrontDoor&) = delete;

    const Topics& topics() const { return topics_; }

    // The topics to subscribe to on every connection.
    std::vector<std::string> subscriptions() const;

    // After every connection: the bridge "online", the discovery messages, and
    // every known state, version and availability, through Publisher::republish
    // (paced; what changes meanwhile is published at once, and wins).
    void publishAll();

    // A message from the broker.
    void handleMessage(const std::string& topic, std::string_view payload, bool retain);

    // The messages that tell that the bridge and its boards are gone (a clean stop).
    std::vector<std::pair<std::string, std::string>> farewell() const;

    void boardEvent(const BoardEvent& event) override;
    void beat() override { flushClientFaults(); }

private:
    class Batch;

    void handleMessageQuietly(const std::string& topic, std::string_view payload, bool retain);
    void handleRequest(const std::string& request, std::string_view payload, bool retain);
    // The board's topics: its state (every relay and input when `all`, else those
    // that differ from `before`), with its version and availability after them.
    void publishState(Batch& batch, const BoardInfo& board, const std::optional<client::BoardState>& before,
                      bool all);
    void publishDiscovery(Batch& batch, const BoardInfo& board);
    void publishBoard(Batch& batch, const BoardInfo& board); // discovery, state, version, availability
    void clearBoardTopics(const BoardInfo& board, const std::string& name, bool discovery);
    void answerUnchanged(const BoardInfo& board, int relay);
    void respond(const std::string& request, const std::string& payload);
    void publishEvent(const common::Json& event);
    // The retained list of boards and the number online, when changed (`force`:
    // in any case).
    void publishBoardsList(bool force = false, bool paced = false);
    static std::string boardsListText(const std::vector<BoardInfo>& boards);
    // The topics of boards in a retained list of boards from before that are not
    // served now (a crash amid a rename, a state file lost): cleared.
    void clearPhantoms(std::string_view payload);
    // A fault in what an MQTT client sent, logged within ClientFaultLog's bounds.
    void clientFault(const std::string& kind, const std::string& line);
    void flushClientFaults();

    BoardService& service_;
    const BridgeConfig& config_;
    Publisher& publisher_;
    Topics topics_;
    ClientFaultLog clientFaults_;
    std::string lastBoardsList_;
};

} // namespace mqtt_bridge
