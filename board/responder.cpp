/*
 * Turns the bytes read from one link into replies that go out at set times. receive() feeds the
 * cutter, whose finds are queued in requests_ by QueueSink; due() hands out what has come due and
 * answers the next queued request; answer() asks the boards in turn, and answerAs() bends the
 * reply by the faults and files the steps in actions_. That queue is kept sorted by due time, so
 * wakeAt() and due() need to look only at its front.
 */
#include "responder.h"

#include "frame.h"

#include <algorithm>

namespace board {

namespace {

constexpr std::size_t kLogHexBytes = 48;

relay::CutRules requestRules(std::chrono::milliseconds frameTimeout) {
    relay::CutRules rules;
    rules.maxDataLength = kMaxRequestData;
    rules.tornFrameWait = frameTimeout;
    // A damaged request is answered ("bad check byte") and its bytes are used up.
    rules.damagedFrameIsConsumed = true;
    return rules;
}

} // namespace

std::string hexForLog(std::span<const std::uint8_t> bytes) {
    // Exactly 48 bytes are still shown whole; 49 give the first 48 and the dots.
    if (bytes.size() <= kLogHexBytes)
        return relay::frame_text(bytes);
    return relay::frame_text(bytes.first(kLogHexBytes)) + " ...";
}

// Queues the requests the cutter finds and logs what it skips.
class Responder::QueueSink final : public relay::CutSink {
public:
    explicit QueueSink(Responder& owner) : owner_(owner) {}
    void cut(const relay::Cut& found) override {
        switch (found.kind) {
        case relay::Cut::Kind::Frame:
        case relay::Cut::Kind::NotTaken:
        case relay::Cut::Kind::Damaged:
            // Damaged and not-taken frames are queued too, since the boards decide what to reply
            // to them. When the queue is full the newest request is lost and the waiting ones keep
            // their places.
            if (owner_.requests_.size() >= kMaxQueuedRequests) {
                owner_.log(" ! too many requests waiting: dropped " + hexForLog(found.bytes));
                return;
            }
            owner_.requests_.emplace_back(found.bytes.begin(), found.bytes.end());
            return;
        case relay::Cut::Kind::Torn:
            owner_.log(" ! dropped an incomplete frame: " + hexForLog(found.bytes));
            return;
        case relay::Cut::Kind::Noise:
            owner_.log(" ! skipped " + std::to_string(found.count) +
                       " byte(s) that start no frame" +
                       (found.bytes.empty() ? std::string() : ": " + hexForLog(found.bytes)));
            return;
        }
    }

private:
    Responder& owner_;
};

// Boards and settings are held by reference: both must outlive the responder, and a change to them
// shows in the next answer.
Responder::Responder(std::string name, std::vector<BoardState>& boards, ReplySettings& settings,
                     std::chrono::milliseconds frameTimeout, Log log)
    : name_(std::move(name)), boards_(boards), settings_(settings), log_(std::move(log)),
      cutter_(requestRules(frameTimeout)) {}

void Responder::log(const std::string& line) const {
    if (log_)
        log_(name_ + line);
}

void Responder::receive(std::span<const std::uint8_t> bytes, TimePoint now) {
    QueueSink sink(*this);
    cutter_.feed(bytes, now, sink);
}

// Only the front request is looked at, so one that has to wait also holds back those behind it.
// With overlap on, boards 1 and 2 and a reply of board 1 waiting, a request to 2 may go and one to
// 1 may not.
bool Responder::nextRequestMayGo() const {
    if (requests_.empty())
        return false;
    if (actions_.empty())
        return true;
    if (!settings_.boardsOverlap)
        return false;
    const std::uint8_t address = requests_.front()[relay::kOffAddress];
    return std::none_of(actions_.begin(), actions_.end(), [&](const Action& action) {
        return action.board < boards_.size() && boards_[action.board].id == address;
    });
}

std::optional<Responder::TimePoint> Responder::wakeAt() const {
    if (nextRequestMayGo())
        return TimePoint::min();
    if (!actions_.empty())
        return actions_.front().due;
    if (!requests_.empty())
        return TimePoint::min();
    // With nothing queued, only the cutter can still hold work: a frame whose rest has not come.
    return cutter_.tornDeadline();
}

std::vector<Action> Responder::due(TimePoint now) {
    std::vector<Action> out;
    QueueSink sink(*this);
    cutter_.expire(now, sink);
    // Answering a request may add actions due at `now`, so the loop goes back to collect them in
    // the same call. It ends because each further round uses up one request.
    for (;;) {
        while (!actions_.empty() && actions_.front().due <= now) {
            out.push_back(std::move(actions_.front()));
            actions_.pop_front();
        }
        if (!nextRequestMayGo())
            return out;
        const std::vector<std::uint8_t> frame = std::move(requests_.front());
        requests_.pop_front();
        answer(frame, now);
    }
}

std::vector<Action> Responder::drop() {
    std::vector<Action> effects;
    for (Action& action : actions_)
        if (action.kind == Action::Kind::Apply)
            effects.push_back(std::move(action));
    actions_.clear();
    requests_.clear();
    // Without the reset, half a frame from the old connection could be joined to the first bytes
    // of the next one.
    cutter_.reset();
    return effects;
}

void Responder::answer(const std::vector<std::uint8_t>& frame, TimePoint now) {
    log(" < " + relay::frame_text(frame));
    std::optional<Answer> answer;
    std::size_t board = 0;
    for (; board < boards_.size() && !answer; ++board)
        answer = answerRequest(boards_[board], frame, settings_.setIdReply);
    if (!answer) {
        std::string ids;
        for (const BoardState& b : boards_) {
            if (!ids.empty())
                ids += ',';
            ids += std::to_string(b.id);
        }
        log("   not for this board (address " + std::to_string(frame[relay::kOffAddress]) +
            ", board ID " + ids + "): no reply");
        return;
    }
    // The loop steps `board` once more after the answer is found. If board 0 declines and board 1
    // answers, it stops at 2, and this brings it back to 1.
    --board;
    answerAs(board, *answer, now);
    // Boards that share the ID (set to one ID by mistake) answer too, after it.
    for (std::size_t other = board + 1; other < boards_.size(); ++other)
        if (boards_[other].id == boards_[board].id)
            if (std::optional<Answer> again = answerRequest(boards_[other], frame, settings_.setIdReply))
                answerAs(other, *again, now);
}

void Responder::answerAs(std::size_t board, Answer& answerMade, TimePoint now) {
    Answer* answer = &answerMade;
    // A board that cannot understand the line neither replies nor changes its state, and the
    // one-time faults stay for a later answer.
    if (lineCheck_) {
        if (const std::optional<std::string> why = lineCheck_(board)) {
            log("   " + *why);
            return;
        }
    }
    if (!answer->note.empty())
        log("   " + answer->note);

    FaultSet faults = settings_.faults;
    if (board < settings_.boardFaults.size())
        faults.merge(settings_.boardFaults[board]);
    faults.merge(settings_.faultsOnce);
    // Cleared with the first answer made: when two boards share an ID, only the first one to reply
    // gets these faults.
    settings_.faultsOnce = FaultSet();
    if (!faults.empty())
        log("   faults: " + faults.describe());

    std::vector<std::uint8_t>& reply = answer->reply;
    // The check byte is the last but one: index 5 in a reply of 7 bytes.
    const std::size_t checkAt = reply.size() - 2;
    if (faults.forcedStatus) {
        reply[relay::kOffCode] = *faults.forcedStatus;
        // The check is made again over the bytes after the first, so that a forced status arrives
        // in a valid frame. The bad-check fault comes later, or this would undo it.
        reply[checkAt] = relay::xorOf(reply.data() + 1, checkAt - 1);
    }
    if (faults.badCheck)
        reply[checkAt] ^= 0xFF;

    TimePoint at = now + std::chrono::milliseconds(faults.delayMs);
    // In the order due; among actions due at once, in the order added.
    auto add = [&](Action::Kind kind, std::string bytes = {}, std::string label = {}) {
        // Finds the first action due later than `at`. lower_bound would put a new action ahead of
        // those due at the same time, and the state change could overtake its own reply.
        const auto place = std::upper_bound(actions_.begin(), actions_.end(), at,
                                            [](TimePoint due, const Action& action) { return due < action.due; });
        actions_.insert(place, {at, kind, std::move(bytes), std::move(label), answer->effect, board});
    };
    if (faults.garbageBytes)
        add(Action::Kind::Send, garbageBytes(faults.garbageBytes),
            "(garbage, " + std::to_string(faults.garbageBytes) + " bytes)");
    const std::string bytes(reply.begin(), reply.end());
    if (faults.resetConnection || faults.closeConnection) {
        // The request still takes effect although its reply is lost, and it does so before the
        // link goes.
        add(Action::Kind::Apply);
        add(faults.resetConnection ? Action::Kind::Reset : Action::Kind::Close);
        return;
    }
    if (faults.noReply) {
        add(Action::Kind::Apply, {}, "(no reply)");
        return;
    }
    if (faults.splitGapMs) {
        // At least one byte is left for the second part. Without a split point 7 bytes go as 3 and
        // 4; a split point of 20 gives 6 and 1.
        const std::size_t first =
            std::min(faults.splitAt.value_or(bytes.size() / 2), bytes.size() - 1);
        add(Action::Kind::Send, bytes.substr(0, first), "(part 1 of 2)");
        // `add` reads `at` by reference, so this delays the second part and the state change after
        // it.
        at += std::chrono::milliseconds(*faults.splitGapMs);
        add(Action::Kind::Send, bytes.substr(first), "(part 2 of 2)");
    } else {
        add(Action::Kind::Send, bytes);
    }
    // Comes after the last bytes of the reply, so a change of state does not touch a reply still
    // going out.
    add(Action::Kind::Apply);
}

} // namespace board
