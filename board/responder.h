// What the board sends on one link, and when: requests are cut from the bytes read
// (the protocol core's cutter), answered by the boards sharing the line, and the
// answer turned into timed actions by the faults. No I/O and no clock: the caller
// passes the time in and carries the actions out.
#pragma once

#include "board_state.h"
#include "faults.h"
#include "frame_cutter.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace board {

// Requests carry one data byte; a start announcing more than this is a false start.
inline constexpr std::size_t kMaxRequestData = 16;

// The faults and reply rules shared by the links; the console may change them.
struct ReplySettings {
    FaultSet faults;                   // on every answered request
    FaultSet faultsOnce;               // on the next answered request only
    std::vector<FaultSet> boardFaults; // by board index: added for that board's answers
    SetIdReply setIdReply = SetIdReply::FromNewId;
    // Boards answer each on its own time, as separate boards on one line do: a fast
    // board's reply goes out while a slow board's waits. Off: a reply in progress
    // holds back every next request, so replies keep the order of the requests.
    bool boardsOverlap = false;
};

// One thing to do for a reply, at a given time.
struct Action {
    enum class Kind { Send, Apply, Close, Reset };
    using TimePoint = std::chrono::steady_clock::time_point;
    TimePoint due;
    Kind kind;
    std::string bytes;
    std::string label; // for the log
    Effect effect;
    std::size_t board = 0; // index into the boards
};

class Responder {
public:
    using TimePoint = std::chrono::steady_clock::time_point;
    using Log = std::function<void(const std::string&)>;
    // Why board `index` cannot understand the line now (a pseudo-terminal at another
    // rate), or nothing when it can.
    using LineCheck = std::function<std::optional<std::string>(std::size_t index)>;

    static constexpr std::size_t kMaxQueuedRequests = 64;

    Responder(std::string name, std::vector<BoardState>& boards, ReplySettings& settings,
              std::chrono::milliseconds frameTimeout, Log log);

    void setLineCheck(LineCheck check) { lineCheck_ = std::move(check); }

    // Bytes read from the link at `now`.
    void receive(std::span<const std::uint8_t> bytes, TimePoint now);

    // The actions due at `now`, in order. A reply in progress holds back the next
    // request, so answers keep their order; with boardsOverlap only a request to the
    // board whose reply is in progress waits.
    std::vector<Action> due(TimePoint now);

    // When due() has something to do next: an action, or a torn frame to drop.
    std::optional<TimePoint> wakeAt() const;

    // The link is gone: everything held is dropped; returns the changes of state
    // still pending (what a request asked for still happens, only its bytes are lost).
    std::vector<Action> drop();

    // Whether an action is waiting (a reply in progress).
    bool busy() const { return !actions_.empty(); }

private:
    class QueueSink;
    void answer(const std::vector<std::uint8_t>& frame, TimePoint now);
    // Board `board`'s reply (its faults applied) is queued.
    void answerAs(std::size_t board, Answer& answer, TimePoint now);
    bool nextRequestMayGo() const;
    void log(const std::string& line) const;

    std::string name_;
    std::vector<BoardState>& boards_;
    ReplySettings& settings_;
    Log log_;
    LineCheck lineCheck_;
    relay::FrameCutter cutter_;
    std::deque<std::vector<std::uint8_t>> requests_;
    std::deque<Action> actions_;
};

// Log text of bytes: at most the first 48 as hex, then " ...".
std::string hexForLog(std::span<const std::uint8_t> bytes);

} // namespace board
