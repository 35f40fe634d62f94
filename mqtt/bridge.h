// The bridge between the boards and the broker: one LinkWorker per link polls
// the boards on it and runs their commands; the broker's messages come in on
// the connection's thread.
//
// A board is online while it answers its state reads. When it stops, refuses
// them or its link breaks, it is published "offline" and tried again after the
// retry interval, then at doubling intervals up to the longest (a link that
// cannot be opened: every retry interval); when it answers again its state and
// version are read and published before "online". While it is offline a
// command for it is answered at once with its unchanged state.
//
// A board that is away is tried once (no second try), so that one try holds a
// shared line for at most one reply timeout; commands go before polls and
// retries, so a live board's command waits behind at most one such try.
//
// On a [[line]] the bridge also finds boards: a scan tries one ID per job, after
// the commands and due polls, each try waiting as the scan rule of the protocol
// core says. Found boards are named "<line>-<id>", kept with their names in the
// state file, and may be renamed or forgotten over the request API (requests.h).
// Changes to a link's boards are made on that link's thread.
#pragma once

#include "backoff.h"
#include "board_client.h"
#include "client_faults.h"
#include "config.h"
#include "link_worker.h"
#include "json.h"
#include "log.h"
#include "state_file.h"
#include "topics.h"

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace mqtt_bridge {

// Where the bridge's messages go (the broker connection, or a test's recorder).
class Publisher {
public:
    virtual ~Publisher() = default;
    // Retained messages are the state. False when the message was not sent (no
    // connection): publishAll() on the next connection makes that good.
    virtual bool publish(const std::string& topic, std::string_view payload, bool retain) = 0;
    // The command topics of boards found, renamed or forgotten while connected
    // (on the next connection subscriptions() has them all).
    virtual void subscribe(const std::string& pattern) { (void)pattern; }
    virtual void unsubscribe(const std::string& pattern) { (void)pattern; }
};

class Bridge {
public:
    Bridge(const BridgeConfig& config, Publisher& publisher);
    ~Bridge();
    Bridge(const Bridge&) = delete;
    Bridge& operator=(const Bridge&) = delete;

    const Topics& topics() const { return topics_; }

    // The topics to subscribe to on every connection.
    std::vector<std::string> subscriptions() const;

    // Starts the links' threads (and the scans of lines with scan = true where no
    // board was found before); the first polls are spread over a poll interval.
    void start();
    // Ends them (the request under way finishes first).
    void stop();

    // Opens the links instead of client::openLink (the fuzz target's boards in
    // memory). Before start().
    using LinkOpener = std::function<std::unique_ptr<client::ByteLink>(const client::LinkAddress&)>;
    void setLinkOpener(LinkOpener opener) { openLink_ = std::move(opener); }
    // Instead of start(): nothing runs by itself; each call runs the jobs due at
    // `now` on the caller's thread (the first call schedules the first polls).
    void runDueJobs(SteadyClock::time_point now);

    // After every connection: the bridge "online", the discovery messages, and
    // every known state, version and availability.
    void publishAll();

    // A message from the broker.
    void handleMessage(const std::string& topic, std::string_view payload, bool retain);

    // The messages that tell that the bridge and its boards are gone (a clean stop).
    std::vector<std::pair<std::string, std::string>> farewell() const;

private:
    struct Board;
    struct Link;
    class Batch;
    struct ScanRun;

    void runJob(Link& link, const LinkQueue::Job& job);
    void poll(Link& link, std::size_t local);
    void command(Link& link, std::size_t local, const Command& command);
    bool ensureOpen(Link& link);
    void linkBroken(Link& link, const std::string& reason);
    void goOffline(Link& link, std::size_t local, const std::string& reason);
    void comeOnline(Board& board, const client::BoardState& state, const std::string& version);
    // Publishes what changed from the known state (everything when `all`).
    void publishStateLocked(Batch& batch, Board& board, const client::BoardState& state, bool all);
    void answerUnchangedLocked(Board& board, int relay);
    void publishDiscoveryLocked(Batch& batch, Board& board);
    // Logs the line unless it repeats the last one under `key` (see RepeatFilter).
    void logOnce(Priority priority, const std::string& key, const std::string& line);
    // A fault in what an MQTT client sent, logged within ClientFaultLog's bounds.
    void clientFault(const std::string& kind, const std::string& line);
    void flushClientFaults();
    std::string retryText(const Board& board) const;

    // Lines, scans and requests (the end of bridge.cpp).
    void restoreFoundBoards();
    Board& addBoardLocked(Link& link, BoardConfig boardConfig, bool found);
    void startScan(Link& link, const std::vector<std::uint8_t>& ids, std::shared_ptr<ScanRun> run);
    void scanTry(Link& link, std::uint8_t id);
    void finishScan(Link& link, const std::string& failure);
    void handleRequest(const std::string& request, std::string_view payload, bool retain);
    void renameOnLink(Board& board, const std::string& from, const std::string& to,
                      const std::optional<common::Json>& transaction);
    void removeOnLink(Link& link, Board& board, const std::string& name,
                      const std::optional<common::Json>& transaction);
    void clearBoardTopicsLocked(Board& board, bool discovery);
    void respond(const std::string& request, const std::string& payload);
    void publishEvent(const common::Json& event);
    // The retained list of boards and the number online, when changed (`force`:
    // in any case).
    void publishBoardsList(bool force = false);
    void saveState();
    Board* findBoardLocked(std::string_view name);
    std::string lineName(const Board& board) const;

    const BridgeConfig& config_;
    Publisher& publisher_;
    Topics topics_;
    std::vector<std::unique_ptr<Board>> boards_;
    std::vector<std::unique_ptr<Link>> links_;
    LinkOpener openLink_;
    bool pollsScheduled_ = false;
    std::mutex repeatMutex_;
    RepeatFilter repeats_;
    ClientFaultLog clientFaults_; // under repeatMutex_ too
    // Guards boards_ (found boards are added on link threads) and every board's
    // name; taken before a board's own mutex.
    mutable std::mutex registryMutex_;
    StateFile stateFile_;
    std::mutex stateMutex_; // one state file write at a time, taken before registryMutex_
    std::atomic<bool> boardsListChanged_{false};
    std::mutex listMutex_; // taken before registryMutex_
    std::string lastBoardsList_;
};

} // namespace mqtt_bridge
