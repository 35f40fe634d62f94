/*
 * Runs a link's jobs one at a time on a single thread, which sleeps until the queue's next due
 * time or a notification. One mutex guards the queue, the posted tasks and the stop flag. Tasks
 * and the executor run with it released, so they may call back into this class to push or schedule
 * more work. runDue() does the same work on the caller's thread for a given time.
 */
#include "link_worker.h"

namespace mqtt_bridge {

LinkWorker::LinkWorker(std::size_t boards, std::size_t maxQueuedPerBoard, Executor executor)
    : queue_(boards, maxQueuedPerBoard), executor_(std::move(executor)) {}

LinkWorker::~LinkWorker() {
    stop();
}

// Does nothing while a thread is still joinable; after stop() has joined it, a new one can start
// and finds the queued work still there.
void LinkWorker::start() {
    std::lock_guard lock(mutex_);
    if (thread_.joinable())
        return;
    stopping_ = false;
    thread_ = std::thread([this] { run(); });
}

void LinkWorker::stop() {
    {
        std::lock_guard lock(mutex_);
        // Set under the mutex so that the change cannot fall between the loop's test and its wait,
        // where the notification would be lost.
        stopping_ = true;
    }
    wake_.notify_all();
    // A thread cannot join itself: called from a task or the executor, stop() only sets the flag,
    // and the loop ends when that call returns.
    if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id())
        thread_.join();
}

std::optional<Command> LinkWorker::push(std::size_t board, const Command& command) {
    std::optional<Command> dropped;
    {
        std::lock_guard lock(mutex_);
        dropped = queue_.push(board, command);
    }
    wake_.notify_all();
    return dropped;
}

// Removing work needs no notification; at worst the thread wakes at the old time, finds nothing
// and waits again.
std::vector<Command> LinkWorker::takeCommands(std::size_t board) {
    std::lock_guard lock(mutex_);
    return queue_.takeCommands(board);
}

void LinkWorker::schedulePoll(std::size_t board, LinkQueue::Clock::time_point due) {
    {
        std::lock_guard lock(mutex_);
        queue_.schedulePoll(board, due);
    }
    wake_.notify_all();
}

std::size_t LinkWorker::addBoard() {
    std::lock_guard lock(mutex_);
    return queue_.addBoard();
}

void LinkWorker::cancelPoll(std::size_t board) {
    std::lock_guard lock(mutex_);
    queue_.cancelPoll(board);
}

void LinkWorker::scheduleCommand(std::size_t board, const Command& command, LinkQueue::Clock::time_point due) {
    {
        std::lock_guard lock(mutex_);
        queue_.scheduleCommand(board, command, due);
    }
    wake_.notify_all();
}

void LinkWorker::cancelScheduled(std::size_t board, int relay) {
    std::lock_guard lock(mutex_);
    queue_.cancelScheduled(board, relay);
}

void LinkWorker::addScan(const std::vector<std::uint8_t>& ids) {
    {
        std::lock_guard lock(mutex_);
        queue_.addScan(ids);
    }
    wake_.notify_all();
}

void LinkWorker::cancelScan() {
    std::lock_guard lock(mutex_);
    queue_.cancelScan();
}

// Sends no notification; when called from the executor, the loop reads the new hold before it next
// waits.
void LinkWorker::holdScan(std::uint8_t id, LinkQueue::Clock::time_point until) {
    std::lock_guard lock(mutex_);
    queue_.holdScan(id, until);
}

std::size_t LinkWorker::scanLeft() {
    std::lock_guard lock(mutex_);
    return queue_.scanLeft();
}

void LinkWorker::post(std::function<void()> task) {
    {
        std::lock_guard lock(mutex_);
        tasks_.push_back(std::move(task));
    }
    wake_.notify_all();
}

void LinkWorker::runDue(LinkQueue::Clock::time_point now) {
    while (true) {
        std::function<void()> task;
        std::optional<LinkQueue::Job> job;
        {
            std::lock_guard lock(mutex_);
            if (!tasks_.empty()) {
                task = std::move(tasks_.front());
                tasks_.pop_front();
            } else {
                // `now` stays fixed for the whole call, so a poll rescheduled for later ends the
                // loop, while one set at or before `now` runs again here.
                job = queue_.next(now);
            }
        }
        if (task)
            task();
        else if (job)
            executor_(*job);
        else
            return;
    }
}

void LinkWorker::run() {
    std::unique_lock lock(mutex_);
    // The flag is tested between jobs, so a stop lets the current one finish and leaves the rest
    // queued.
    while (!stopping_) {
        if (!tasks_.empty()) {
            auto task = std::move(tasks_.front());
            tasks_.pop_front();
            lock.unlock();
            task();
            lock.lock();
            // Starting over puts newly posted tasks ahead of the next queue job.
            continue;
        }
        if (auto job = queue_.next(LinkQueue::Clock::now())) {
            lock.unlock();
            executor_(*job);
            lock.lock();
            continue;
        }
        // The wait needs no predicate: after any wake-up, even a spurious one, the loop looks at
        // the flag, tasks and queue afresh.
        if (auto due = queue_.nextDue())
            wake_.wait_until(lock, *due);
        else
            wake_.wait(lock);
    }
}

} // namespace mqtt_bridge
