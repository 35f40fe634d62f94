// The thread of one link: runs the LinkQueue's jobs one after the other, and
// sleeps until a command comes in or the next poll is due.
#pragma once

#include "link_queue.h"

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

namespace mqtt_bridge {

class LinkWorker {
public:
    // Runs on the worker thread, without the queue's lock: it may push,
    // schedule polls and take commands.
    using Executor = std::function<void(const LinkQueue::Job&)>;

    LinkWorker(std::size_t boards, std::size_t maxQueuedPerBoard, Executor executor);
    ~LinkWorker();
    LinkWorker(const LinkWorker&) = delete;
    LinkWorker& operator=(const LinkWorker&) = delete;

    void start();
    // Waits for the job under way, then ends the thread. Queued commands stay unrun.
    void stop();

    // See LinkQueue::push: returns the command dropped to make room, if any.
    std::optional<Command> push(std::size_t board, const Command& command);
    std::vector<Command> takeCommands(std::size_t board);
    void schedulePoll(std::size_t board, LinkQueue::Clock::time_point due);
    std::size_t addBoard();
    void cancelPoll(std::size_t board);
    // See LinkQueue::scheduleCommand.
    void scheduleCommand(std::size_t board, const Command& command, LinkQueue::Clock::time_point due);
    void cancelScheduled(std::size_t board, int relay);
    void addScan(const std::vector<std::uint8_t>& ids);
    void cancelScan();
    void holdScan(std::uint8_t id, LinkQueue::Clock::time_point until);
    std::size_t scanLeft();

    // Runs `task` on the worker thread before the next job (changes to the
    // link's boards are made there, between requests).
    void post(std::function<void()> task);

    // For a worker whose thread was not started: runs the posted tasks and the
    // jobs due at `now` on the caller's thread (the fuzz target drives it so,
    // without timing).
    void runDue(LinkQueue::Clock::time_point now);

private:
    void run();

    std::mutex mutex_;
    std::condition_variable wake_;
    LinkQueue queue_;
    Executor executor_;
    std::deque<std::function<void()>> tasks_;
    bool stopping_ = false;
    std::thread thread_;
};

} // namespace mqtt_bridge
