// What a link does next. One link (a serial line or a TCP connection) carries one
// request at a time, so the boards on it take turns:
//
// - commands come before polls, taken one at a time from the boards in turn, so a
//   board with a long queue cannot hold up the others' commands;
// - a poll that is due still gets its turn after kCommandsBeforePoll commands,
//   so a stream of commands cannot stop the inputs from being read;
// - of the due polls, the one due longest goes first;
// - a command scheduled for a time (a pulse's off) goes first once it is due,
//   before the other commands and the polls, so that a pulse lasts as long as asked;
// - a scan's tries come last, one ID at a time, so that a command waits behind at
//   most one try.
//
// Pure bookkeeping with no clock or thread of its own: LinkWorker drives it.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <vector>

namespace mqtt_bridge {

struct Command {
    int relay = 0;
    bool on = false;
    bool toggle = false; // switch to the opposite of the state known when it runs
    std::uint64_t ticket = 0; // the caller's, to find its answer by
    std::uint32_t pulseMs = 0; // on, then off after so long (scheduled once the on is taken)
    bool pulseOff = false;     // the off of a pulse (from the schedule, or left by the last run)
    bool evenOffline = false;  // sent although the board is not online yet (the offs at the start)
};

class LinkQueue {
public:
    using Clock = std::chrono::steady_clock;
    static constexpr int kCommandsBeforePoll = 4;

    struct Job {
        enum class Kind { Command, Poll, ScanTry };
        Kind kind = Kind::Poll;
        std::size_t board = 0; // index among this link's boards
        Command command;
        std::uint8_t id = 0; // ScanTry: the ID to try
    };

    LinkQueue(std::size_t boards, std::size_t maxQueuedPerBoard);

    std::size_t boards() const { return commands_.size(); }
    // One more board (found by a scan); returns its index.
    std::size_t addBoard();

    // Takes the command. When the board's queue is full, its oldest command is
    // dropped to make room and returned: the newest says what is wanted now,
    // and the oldest has already waited longest.
    std::optional<Command> push(std::size_t board, const Command& command);
    // Removes and returns the board's waiting commands.
    std::vector<Command> takeCommands(std::size_t board);
    std::size_t queued(std::size_t board) const { return commands_[board].size(); }

    // The board's next poll; a board has at most one. A poll handed out by next()
    // is not due again until scheduled anew.
    void schedulePoll(std::size_t board, Clock::time_point due);

    // The job to run at `now`, or nullopt when there is nothing to do yet.
    std::optional<Job> next(Clock::time_point now);

    // When the earliest scheduled poll (or held scan) is due; nullopt when none is.
    std::optional<Clock::time_point> nextPollDue() const;
    // The same for the polls and the scheduled commands: when there may be work.
    std::optional<Clock::time_point> nextDue() const;

    // The command runs at `due`, before the other jobs then. A board's relay has
    // at most one: a later one for the same relay takes its place.
    void scheduleCommand(std::size_t board, const Command& command, Clock::time_point due);
    // Drops the board's scheduled command for `relay` (-1: all of the board's).
    void cancelScheduled(std::size_t board, int relay);
    std::size_t scheduled() const { return scheduled_.size(); }
    // The board's poll, if one is scheduled, is dropped (a board forgotten).
    void cancelPoll(std::size_t board);

    // IDs to try, in this order after those already waiting; an ID already
    // waiting is not added again.
    void addScan(const std::vector<std::uint8_t>& ids);
    // Drops the IDs not tried yet.
    void cancelScan();
    // `id` could not be tried (the line is not there): it goes first again, and no
    // scan try is handed out before `until`.
    void holdScan(std::uint8_t id, Clock::time_point until);
    std::size_t scanLeft() const { return scanIds_.size(); }

private:
    std::vector<std::deque<Command>> commands_;
    std::vector<std::optional<Clock::time_point>> pollDue_;
    std::size_t maxQueued_;
    std::size_t commandCursor_ = 0;
    int commandsWhilePollDue_ = 0;
    std::deque<std::uint8_t> scanIds_;
    struct Scheduled {
        std::size_t board;
        Command command;
        Clock::time_point due;
    };
    std::vector<Scheduled> scheduled_;
    std::optional<Clock::time_point> scanHold_;
};

} // namespace mqtt_bridge
