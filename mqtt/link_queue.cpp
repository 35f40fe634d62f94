/*
 * Holds a link's pending work in four stores: command queues and poll times indexed by board, a
 * list of scheduled commands and a list of scan IDs. next() picks one job per call and removes it
 * from its store as it hands it out, so work that should repeat must be put in again. When it has
 * nothing, nextDue() tells the driver how long it may sleep. Board indexes are used unchecked, and
 * callers on several threads must take turns under a lock of their own.
 */
#include "link_queue.h"

#include <algorithm>

namespace mqtt_bridge {

LinkQueue::LinkQueue(std::size_t boards, std::size_t maxQueuedPerBoard)
    : commands_(boards), pollDue_(boards), maxQueued_(maxQueuedPerBoard) {}

// Both vectors grow together because one index serves them; appending leaves the existing boards'
// indexes valid.
std::size_t LinkQueue::addBoard() {
    commands_.emplace_back();
    pollDue_.emplace_back();
    return commands_.size() - 1;
}

void LinkQueue::cancelPoll(std::size_t board) {
    pollDue_[board].reset();
}

void LinkQueue::addScan(const std::vector<std::uint8_t>& ids) {
    for (std::uint8_t id : ids)
        if (std::find(scanIds_.begin(), scanIds_.end(), id) == scanIds_.end())
            scanIds_.push_back(id);
}

void LinkQueue::cancelScan() {
    scanIds_.clear();
    // Without this, an old hold would also delay the next scan's first try.
    scanHold_.reset();
}

void LinkQueue::holdScan(std::uint8_t id, Clock::time_point until) {
    // Removing the ID first keeps the list free of duplicates if it was added again meanwhile.
    scanIds_.erase(std::remove(scanIds_.begin(), scanIds_.end(), id), scanIds_.end());
    scanIds_.push_front(id);
    scanHold_ = until;
}

std::optional<Command> LinkQueue::push(std::size_t board, const Command& command) {
    std::optional<Command> dropped;
    if (commands_[board].size() >= maxQueued_) {
        dropped = commands_[board].front();
        commands_[board].pop_front();
    }
    commands_[board].push_back(command);
    return dropped;
}

std::vector<Command> LinkQueue::takeCommands(std::size_t board) {
    std::vector<Command> taken(commands_[board].begin(), commands_[board].end());
    commands_[board].clear();
    return taken;
}

void LinkQueue::schedulePoll(std::size_t board, Clock::time_point due) {
    pollDue_[board] = due;
}

std::optional<LinkQueue::Clock::time_point> LinkQueue::nextPollDue() const {
    std::optional<Clock::time_point> earliest;
    for (const auto& due : pollDue_)
        if (due && (!earliest || *due < *earliest))
            earliest = due;
    // Only a held scan needs a time here: IDs without a hold are handed out by next() as soon as
    // no command or poll goes first.
    if (scanHold_ && !scanIds_.empty() && (!earliest || *scanHold_ < *earliest))
        earliest = scanHold_;
    return earliest;
}

void LinkQueue::scheduleCommand(std::size_t board, const Command& command, Clock::time_point due) {
    cancelScheduled(board, command.relay);
    scheduled_.push_back({board, command, due});
}

void LinkQueue::cancelScheduled(std::size_t board, int relay) {
    // A negative relay matches every entry of the board.
    std::erase_if(scheduled_, [&](const Scheduled& entry) {
        return entry.board == board && (relay < 0 || entry.command.relay == relay);
    });
}

std::optional<LinkQueue::Clock::time_point> LinkQueue::nextDue() const {
    std::optional<Clock::time_point> earliest = nextPollDue();
    for (const Scheduled& entry : scheduled_)
        if (!earliest || entry.due < *earliest)
            earliest = entry.due;
    return earliest;
}

std::optional<LinkQueue::Job> LinkQueue::next(Clock::time_point now) {
    // A scheduled command due longest goes first: a pulse's length is kept
    // even while commands and polls wait.
    auto scheduled = scheduled_.end();
    // The strict comparison lets the entry added first win when two are due at the same time.
    for (auto entry = scheduled_.begin(); entry != scheduled_.end(); ++entry)
        if (entry->due <= now && (scheduled == scheduled_.end() || entry->due < scheduled->due))
            scheduled = entry;
    if (scheduled != scheduled_.end()) {
        Job job;
        job.kind = Job::Kind::Command;
        job.board = scheduled->board;
        job.command = scheduled->command;
        scheduled_.erase(scheduled);
        return job;
    }

    std::optional<std::size_t> duePoll;
    for (std::size_t board = 0; board < pollDue_.size(); ++board) {
        const auto& due = pollDue_[board];
        if (due && *due <= now && (!duePoll || *due < *pollDue_[*duePoll]))
            duePoll = board;
    }

    const std::size_t count = commands_.size();
    // With a poll due, four commands raise the counter from 0 to 4; the fifth call skips this
    // block and hands out the poll. If no command waits, the poll goes at once.
    if (!duePoll || commandsWhilePollDue_ < kCommandsBeforePoll) {
        for (std::size_t step = 0; step < count; ++step) {
            // With three boards and the cursor at 2, the order is 2, 0, 1; taking from board 0
            // moves the cursor to 1.
            const std::size_t board = (commandCursor_ + step) % count;
            if (commands_[board].empty())
                continue;
            Job job;
            job.kind = Job::Kind::Command;
            job.board = board;
            job.command = commands_[board].front();
            commands_[board].pop_front();
            commandCursor_ = (board + 1) % count;
            if (duePoll)
                ++commandsWhilePollDue_;
            return job;
        }
    }
    if (!duePoll) {
        if (scanHold_ && *scanHold_ > now)
            return std::nullopt;
        // The hold has passed or was never set, so the remaining IDs follow without delay.
        scanHold_.reset();
        if (scanIds_.empty())
            return std::nullopt;
        Job job;
        job.kind = Job::Kind::ScanTry;
        job.id = scanIds_.front();
        scanIds_.pop_front();
        return job;
    }
    pollDue_[*duePoll].reset();
    commandsWhilePollDue_ = 0;
    Job job;
    job.kind = Job::Kind::Poll;
    job.board = *duePoll;
    return job;
}

} // namespace mqtt_bridge
