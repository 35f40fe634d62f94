// The device side of the bridge: the links and their workers, the polls, the
// relay commands, the scans of [[line]]s, the state file, and the list of boards
// with their names (BoardRegistry). It knows no topic and no payload of any front
// door: a front door (MQTT, a web page) turns what its clients send into the
// commands below and what the service tells its listeners into its own messages.
//
// A board is online while it answers its state reads. When it stops, refuses
// them or its link breaks, it goes offline and is tried again after the retry
// interval, then at doubling intervals up to the longest (a link that cannot be
// opened: every retry interval); when it answers again its state and version are
// read before it is online. While it is offline a command for it is answered at
// once with its unchanged state.
//
// A board that is away is tried once (no second try), so that one try holds a
// shared line for at most one reply timeout; commands go before polls and
// retries, so a live board's command waits behind at most one such try. On a
// [[line]] the service also finds boards (board_scan.cpp): one ID per job, after
// the commands and due polls. Found boards are named "<line>-<id>" and kept with
// their names in the state file.
//
// Threads. Each link has one worker thread (LinkWorker); everything that speaks to
// a link's boards, and every change to them (renames, removals, found boards),
// runs there, one job at a time. Commands may come from any thread. One mutex
// guards the registry and what is known of each board; it is never held while a
// link is spoken to, nor while a listener or a callback runs. Listeners' events
// and the commands' answers are delivered one at a time, in the order the
// changes were made, on whichever thread made the last of them (a link's thread,
// or the caller's when a command is answered at once); a listener or a callback
// may call the service, also its commands.
#pragma once

#include "backoff.h"
#include "board_client.h"
#include "board_registry.h"
#include "config.h"
#include "link_worker.h"
#include "log.h"
#include "relay_action.h"
#include "state_file.h"

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace mqtt_bridge {

// What is known of one board.
struct BoardInfo {
    std::string name;
    std::string key;  // the name found under ("" for a configured board): Home Assistant's IDs follow it
    std::string line; // its [[line]], "" for a board on another link
    std::string link; // "serial:/dev/ttyUSB0@9600", "tcp:host:20108"
    std::uint8_t id = 0;
    int rate = 0;       // the serial rate, 0 on TCP
    bool found = false; // found by a scan ("origin": found), else configured
    bool online = false;
    std::string version; // "" until read
    std::optional<client::BoardState> state; // relays and inputs, when known
    BoardDescription description; // names, pulse lengths, momentary relays
    std::uint8_t pulsing = 0;     // relays (bits 0..3) a pulse switched on whose off is not sent yet
    bool duplicateId = false; // more than one board answers its ID
};

struct LineInfo {
    std::string name;
    std::string link;
    bool scanning = false;
};

// The answer to a command.
struct Result {
    enum class Kind {
        Ok,
        UnknownBoard, // no board by that name
        UnknownLine,  // no [[line]] by that name, or none at all
        NameTaken,    // a rename to a name another board has (or the same Home Assistant ID)
        BadName,      // a rename to a name the rule refuses (syntax, "bridge")
        NotAllowed,   // a rename or removal of a configured board
        Offline,      // the board is offline (or its link cannot be opened); nothing sent
        Busy,         // dropped: too many commands waited for the board
        Refused,      // the board refused the command
        NoAnswer,     // the board did not answer the command (it is offline now)
        Changed,      // the boards changed between the command's check and its turn
        Failed,       // the line broke or could not be opened during a scan
        BadRequest,   // a relay out of 0..3, a pulse without a length or out of range, an ID out of 1..254
        NotSaved,     // the state file cannot be written: nothing changed
        IdTaken,      // a new ID another board has, or one a board answers at
    };
    Kind kind = Kind::Ok;
    std::string error; // one line, in the request API's words; "" when ok
    bool ok() const { return kind == Kind::Ok; }
};

// The end of a scan.
struct ScanResult {
    Result result; // Failed: `error` names each line that failed
    std::vector<std::string> lines;
    std::string ids; // "1-254"
    std::vector<BoardInfo> found;
    double seconds = 0; // rounded to tenths
};

// What happened, as told to every listener.
struct BoardEvent {
    enum class Kind {
        Added,           // a scan found `board` (before it is online)
        Renamed,         // `from` is `board.name` now
        Removed,         // `board` (as it was) is forgotten
        Online,          // `board` answers; its state and version are fresh
        Offline,         // `board` went offline; `reason` says why
        StateChanged,    // a poll read new relays or inputs: `before` and `board.state`
        CommandAnswered, // a relay command for `board` ended (`relay`, `result`), sent or not
                         // (offline, dropped, refused): `board.state` as after it
        BoardsChanged,   // the list, or a board's online or version, changed (once per job)
        ScanStarted,     // on `line`, `total` IDs
        ScanProgress,    // on `line`, `tried` of `total`
        ScanFound,       // `board` found on `line` (after Added and Online or Offline)
        ScanDone,        // on `line`; `reason` is why it stopped, "" when done
        Described,       // `board.description` changed (request/describe)
        DuplicateId,     // more than one board answers `board`'s ID; `reason` says what showed it
    };
    Kind kind = Kind::BoardsChanged;
    BoardInfo board;
    std::string from;
    std::string reason;
    std::optional<client::BoardState> before; // StateChanged: nullopt when not known
    bool versionChanged = false;               // Online: a version not known before
    int relay = -1;
    Result result;
    bool pulseOff = false; // CommandAnswered: the off at a pulse's end (not ok: it could not be sent yet)
    std::string line;
    std::size_t tried = 0;
    std::size_t total = 0;
};

class BoardListener {
public:
    virtual ~BoardListener() = default;
    virtual void boardEvent(const BoardEvent& event) = 0;
    // Delivered as the events are, before each job of a link: a regular beat for
    // a front door's own bookkeeping (summaries of what its clients did wrong).
    virtual void beat() {}
};


class BoardService {
public:
    explicit BoardService(const BridgeConfig& config);
    ~BoardService();
    BoardService(const BoardService&) = delete;
    BoardService& operator=(const BoardService&) = delete;

    const BridgeConfig& config() const { return config_; }

    // Before start() (or the first runDueJobs()).
    void addListener(BoardListener& listener);
    // Opens the links instead of client::openLink (boards in memory for tests).
    using LinkOpener = std::function<std::unique_ptr<client::ByteLink>(const client::LinkAddress&)>;
    void setLinkOpener(LinkOpener opener) { openLink_ = std::move(opener); }

    // Starts the links' threads (and the scans of lines with scan = true where no
    // board was found before).
    void start();
    // Ends them (the job under way finishes first).
    void stop();
    // Instead of start(): nothing runs by itself; each call runs the jobs due at
    // `now` on the caller's thread (the first call schedules the first polls and
    // the start scans).
    void runDueJobs(SteadyClock::time_point now);

    // Queries: what is known now.
    std::vector<BoardInfo> boards() const;
    std::optional<BoardInfo> board(std::string_view name) const;
    std::vector<LineInfo> lines() const;
    // Why `line` ("" for every line) cannot be scanned, in the request API's
    // words; "" when it can.
    std::string scanLineProblem(std::string_view line) const;

    // Commands: each is answered once through its callback (which may be empty),
    // in the order the answers fall due; what the command changed is told to the
    // listeners before the answer, so board() in the answer sees it. Commands for
    // one board are run in the order they come; renames and removals in the order
    // they come, each checked when its turn comes (a rename of A to B, then of B
    // to C, does both). A refusal found before anything is done (an unknown board,
    // a name taken, an offline board) is answered before the call returns, unless
    // renames or removals wait before it.
    using Answer = std::function<void(const Result&)>;
    // Answered once the board has answered (CommandAnswered to the listeners
    // first, with the state after it); at once, with its unchanged state, when the
    // board is offline.
    void switchRelay(std::string_view board, int relay, RelayAction action, Answer answer);
    // On, then off after `length` (nullopt: the relay's pulse_ms; BadRequest when
    // it has none). Answered as switchRelay() is, once the on is answered. The off
    // runs at its time before the polls and the other commands. When the board is
    // offline then, the off is told once (CommandAnswered with pulseOff, not ok)
    // and sent as soon as the board answers again. Until the off is sent the relay
    // is kept in the state file, so that the next start switches it off first. An
    // ON, OFF or TOGGLE for the relay meanwhile ends the pulse: its off is dropped.
    void pulseRelay(std::string_view board, int relay, std::optional<std::chrono::milliseconds> length,
                    Answer answer);
    // `line` "" for every line; `ids` to try, in this order. A line being scanned
    // takes the IDs it does not have yet; the answer comes when the lines are done.
    void scan(const std::string& line, const std::vector<std::uint8_t>& ids,
              std::function<void(const ScanResult&)> answer);
    void rename(const std::string& from, const std::string& to, Answer answer);
    void remove(const std::string& name, Answer answer);
    // A found board's names and pulses (a configured board's are in the
    // configuration: NotAllowed), kept in the state file; in its turn as renames.
    void describe(const std::string& name, const BoardDescription& description, Answer answer);
    // Removes the board and keeps its ID out of later scans (in the state file).
    void block(const std::string& name, Answer answer);
    // Lets scans find the ID again of the board blocked under `name`.
    void unblock(const std::string& name, Answer answer);
    // The IDs of `ids` blocked on `line` ("" for every line) are scanned again
    // (a scan asks for them by name); at once, on the caller's thread.
    void unblockIds(const std::string& line, const std::vector<std::uint8_t>& ids);
    // The blocked IDs, as the state file keeps them.
    std::vector<BlockedRecord> blocked() const;
    // Gives a found board a new ID (the protocol's Set ID), its name and Home
    // Assistant's IDs kept. The new ID is asked first: a board that answers there
    // (or one the bridge knows there) refuses it before anything is sent.
    void setId(const std::string& name, int id, Answer answer);

    // Runs `task` as one of the deliveries: after those already due, with none
    // meanwhile (a front door's full picture for a new client, which no older event
    // follows; or a front door's own work, kept apart from its listener's without a
    // lock of its own). Answers that fall due in it come after it.
    void quietly(const std::function<void()>& task);

private:
    struct Board;
    struct Link;
    struct ScanRun;
    using Index = BoardRegistry::Index;
    using Lock = std::unique_lock<std::mutex>;

    // Jobs on a link's thread (board_service.cpp).
    void runJob(Link& link, const LinkQueue::Job& job);
    void poll(Link& link, std::size_t local);
    void command(Link& link, std::size_t local, const Command& command);
    void submit(std::string_view name, int relay, Command command, std::optional<std::chrono::milliseconds> pulse,
                Answer answer);
    void pulseOff(Link& link, std::size_t local, const Command& command);
    void pulseOffLate(Index index, int relay, const std::string& reason);
    void pulseStarted(Link& link, std::size_t local, const Command& command);
    void sendWaitingOffsLocked(Board& board, bool evenOffline);
    void scheduleStartOffs();
    bool ensureOpen(Link& link);
    void linkBroken(Link& link, const std::string& reason);
    void goOffline(Link& link, std::size_t local, const std::string& reason);
    void comeOnline(Index index, const client::BoardState& state, const std::string& version);
    void renameOnLink(Index index, const std::string& from, const std::string& to, const Answer& answer);
    void describeOnLink(Index index, const std::string& name, const BoardDescription& description,
                        const Answer& answer);
    void removeBoard(const std::string& name, bool block, Answer answer);
    void removeOnLink(Link& link, Index index, const std::string& name, bool block, const Answer& answer);
    void setIdOnLink(Link& link, Index index, const std::string& name, std::uint8_t to, const Answer& answer);
    void restoreFoundBoards();
    void saveState();
    // The state file's records as they are now.
    StateRecords stateLocked() const;
    // Writes `records` before a change is made (saveMutex_ and mutex_ held): false,
    // with `answer` told that nothing changed, when they cannot be written.
    bool commitLocked(const StateRecords& records, const std::string& what, const Answer& answer);
    bool blockedLocked(const Link& link, std::uint8_t id) const;
    std::string retryText(const Board& board) const;
    void logOnce(Priority priority, const std::string& key, const std::string& line);

    // Renames and removals, one at a time in their order. A step returns true
    // when it is done at once, false when it calls runSteps() once done.
    void sequence(std::function<bool()> step);
    void runSteps();
    // A step's first part, under `lock`: the board `name` if it is a found one, else
    // none, `answer` told why not and `lock` let go (`configured`: what to do instead
    // for a configured board).
    std::optional<Index> foundBoardStep(Lock& lock, const std::string& name, std::string_view configured,
                                        const Answer& answer);
    // A step done at once: `answer` is told `result`, `lock` let go (true, for sequence()).
    bool answerStep(Lock& lock, const Answer& answer, Result result);
    // A step's work on the board's link thread (mutex_ held): the next step runs after it.
    bool stepOnLink(Index index, std::function<void(Link&)> work);
    // The time of jobs: runDueJobs()'s `now`, else the clock's.
    SteadyClock::time_point now() const;

    // Scans (board_scan.cpp).
    void scheduleStartScans();
    void startScan(Link& link, const std::vector<std::uint8_t>& ids, std::shared_ptr<ScanRun> run);
    void scanTry(Link& link, std::uint8_t id);
    void finishScan(Link& link, const std::string& failure);
    bool scanAsk(Link& link, std::uint8_t id, std::chrono::milliseconds wait);
    void adoptFound(Link& link, std::uint8_t id, const client::Exchange& read, const client::BoardState& state,
                    const client::Exchange& versionRead, const std::string& version);
    void holdScan(Link& link, std::uint8_t id, const std::string& reason);
    // The scan's runs end: all, or (`requestsOnly`) those a client waits for.
    void answerScanRuns(Link& link, const std::string& failure, bool requestsOnly);
    // Every exchange on a link: what it heard beside its answer goes to the scan
    // under way, and a second reply to one request tells of a duplicate ID.
    void heard(Link& link, std::uint8_t asked, const client::Exchange& exchange);
    // A poll read `state` where the board had `before`.
    void noteStateFlipLocked(Board& board, const client::BoardState& before, const client::BoardState& state);
    void duplicateLocked(Board& board, const std::string& reason);

    // With mutex_ held.
    Index attachLocked(Index index); // the runtime part of a board new in the registry
    BoardInfo infoLocked(Index index) const;
    // Why a pulse of `length` (0: the relay's own) cannot be; sets command.pulseMs when it can.
    std::string pulseProblemLocked(Index index, int relay, std::chrono::milliseconds length, Command& command) const;
    Answer takePendingLocked(std::uint64_t ticket);
    void logOnceLocked(Priority priority, const std::string& key, const std::string& line);
    void emitLocked(BoardEvent event);
    void answerLocked(const Answer& answer, Result result);
    void answerCommandLocked(Index index, int relay, Result result, const Answer& answer);
    // Delivers what is due, unless this thread delivers already (the outer call
    // goes on with it).
    void deliver();

    const BridgeConfig& config_;
    std::vector<std::unique_ptr<Link>> links_;
    LinkOpener openLink_;
    std::vector<BoardListener*> listeners_;
    bool started_ = false; // polls and start scans scheduled
    bool manual_ = false;  // runDueJobs() drives the links
    SteadyClock::time_point manualNow_;

    mutable std::mutex mutex_; // guards what follows, up to the state file
    BoardRegistry registry_;
    std::vector<std::unique_ptr<Board>> boards_; // by registry index
    std::deque<std::function<void()>> due_;      // deliveries, in order
    RepeatFilter repeats_;
    bool boardsChanged_ = false;
    std::deque<std::function<bool()>> steps_; // renames and removals waiting
    bool stepRunning_ = false;
    std::uint64_t nextTicket_ = 0;
    std::unordered_map<std::uint64_t, Answer> pending_; // queued commands' answers, by ticket
    std::vector<BlockedRecord> blocked_;                 // IDs scans leave alone

    std::mutex deliverMutex_; // one delivery at a time
    std::mutex saveMutex_;    // one state file write at a time, taken before mutex_
    StateFile stateFile_;
    std::vector<PendingOffRecord> startOffs_; // from the state file, until the boards are attached
};

} // namespace mqtt_bridge
