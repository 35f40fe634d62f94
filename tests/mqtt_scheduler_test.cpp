// Turn-taking on one link: commands before polls, boards in turn, polls never
// starved.
#include "link_queue.h"
#include "link_worker.h"

#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <string>
#include <thread>

namespace {

using mqtt_bridge::Command;
using mqtt_bridge::LinkQueue;
using Kind = LinkQueue::Job::Kind;
using namespace std::chrono_literals;

// The jobs handed out at `now` until there are none, as "c0" (command for
// board 0), "p1" (poll of board 1) and "s7" (a scan's try of ID 7).
std::string drain(LinkQueue& queue, LinkQueue::Clock::time_point now, int limit = 100) {
    std::string order;
    while (limit-- > 0) {
        const auto job = queue.next(now);
        if (!job)
            break;
        if (!order.empty())
            order += ' ';
        order += job->kind == Kind::Command ? 'c' : job->kind == Kind::Poll ? 'p' : 's';
        order += std::to_string(job->kind == Kind::ScanTry ? job->id : job->board);
    }
    return order;
}

TEST(LinkQueue, CommandsTakeTurnsBetweenBoards) {
    LinkQueue queue(3, 16);
    for (int i = 0; i < 3; ++i)
        queue.push(0, Command{i, true});
    queue.push(1, Command{0, true});
    queue.push(2, Command{0, true});
    queue.push(2, Command{1, true});
    EXPECT_EQ(drain(queue, LinkQueue::Clock::now()), "c0 c1 c2 c0 c2 c0");
}

TEST(LinkQueue, EachBoardsCommandsKeepTheirOrder) {
    LinkQueue queue(2, 16);
    queue.push(1, Command{0, true});
    queue.push(1, Command{0, false});
    queue.push(1, Command{3, true});
    std::string seen;
    while (auto job = queue.next(LinkQueue::Clock::now()))
        seen += std::to_string(job->command.relay) + (job->command.on ? "+" : "-");
    EXPECT_EQ(seen, "0+0-3+");
}

TEST(LinkQueue, CommandsGoFirstButDuePollsAreNotStarved) {
    const auto now = LinkQueue::Clock::now();
    LinkQueue queue(2, 64);
    queue.schedulePoll(1, now - 1ms);
    for (int i = 0; i < 10; ++i)
        queue.push(0, Command{0, i % 2 == 0});
    EXPECT_EQ(drain(queue, now), "c0 c0 c0 c0 p1 c0 c0 c0 c0 c0 c0");

    // A poll that is not due yet waits; the commands do not.
    queue.schedulePoll(0, now + 50ms);
    queue.push(1, Command{2, true});
    EXPECT_EQ(drain(queue, now), "c1");
    EXPECT_EQ(queue.nextPollDue(), now + 50ms);
    EXPECT_EQ(drain(queue, now + 50ms), "p0");
    EXPECT_FALSE(queue.nextPollDue()) << "a poll handed out is not due again until scheduled";
}

// A pulse's off: not before its time, then before waiting commands and due
// polls; one per relay (a later pulse moves it), and cancelled by other commands.
TEST(LinkQueue, ScheduledCommandsGoFirstOnceDue) {
    const auto now = LinkQueue::Clock::now();
    LinkQueue queue(2, 64);
    Command off{3, false};
    off.pulseOff = true;
    queue.scheduleCommand(1, off, now + 500ms);
    EXPECT_EQ(queue.nextDue(), now + 500ms) << "the worker wakes for it";
    queue.schedulePoll(0, now + 800ms);
    EXPECT_EQ(queue.nextDue(), now + 500ms);
    EXPECT_EQ(drain(queue, now + 499ms), "");
    queue.push(0, Command{0, true});
    queue.push(0, Command{1, true});
    EXPECT_EQ(drain(queue, now + 900ms), "c1 c0 c0 p0") << "the off first, then commands, then the poll";
    EXPECT_EQ(queue.scheduled(), 0u);

    queue.scheduleCommand(0, off, now + 1s);
    queue.scheduleCommand(0, off, now + 2s); // the same relay again: moved
    Command other{2, false};
    queue.scheduleCommand(0, other, now + 3s);
    EXPECT_EQ(queue.scheduled(), 2u);
    EXPECT_EQ(drain(queue, now + 1500ms), "");
    queue.cancelScheduled(0, 2);
    EXPECT_EQ(queue.nextDue(), now + 2s);
    queue.cancelScheduled(0, -1);
    EXPECT_FALSE(queue.nextDue());
}

TEST(LinkQueue, LongestDuePollFirst) {
    const auto now = LinkQueue::Clock::now();
    LinkQueue queue(3, 4);
    queue.schedulePoll(0, now - 5ms);
    queue.schedulePoll(1, now - 20ms);
    queue.schedulePoll(2, now - 10ms);
    EXPECT_EQ(drain(queue, now), "p1 p2 p0");
}

// A scan's tries come after commands and due polls, one at a time: a command
// that comes during a scan goes next.
TEST(LinkQueue, ScanTriesComeLastOneAtATime) {
    const auto now = LinkQueue::Clock::now();
    LinkQueue queue(0, 8); // a line with no board known yet
    queue.addScan({1, 2, 3, 4});
    queue.addScan({3, 5}); // 3 waits already
    EXPECT_EQ(queue.scanLeft(), 5u);
    EXPECT_EQ(drain(queue, now, 1), "s1");
    const std::size_t found = queue.addBoard();
    EXPECT_EQ(found, 0u);
    queue.schedulePoll(found, now - 1ms);
    queue.push(found, Command{1, true});
    EXPECT_EQ(drain(queue, now, 3), "c0 p0 s2");
    queue.schedulePoll(found, now + 10ms);
    EXPECT_EQ(drain(queue, now), "s3 s4 s5") << "a poll not yet due does not hold the scan up";
    EXPECT_EQ(drain(queue, now + 10ms), "p0");
    queue.addScan({9, 10});
    queue.cancelScan();
    EXPECT_EQ(queue.scanLeft(), 0u);
    queue.schedulePoll(found, now);
    queue.cancelPoll(found);
    EXPECT_EQ(drain(queue, now), "");
}

// A scan whose line cannot be opened is held: the ID goes first again, no try is
// handed out before the hold ends (polls and commands still are), and the worker
// wakes for it.
TEST(LinkQueue, AHeldScanWaitsForItsTime) {
    const auto now = LinkQueue::Clock::now();
    LinkQueue queue(1, 8);
    queue.addScan({1, 2, 3});
    EXPECT_EQ(drain(queue, now, 1), "s1");
    queue.holdScan(1, now + 300ms);
    EXPECT_EQ(queue.scanLeft(), 3u);
    EXPECT_EQ(queue.nextPollDue(), now + 300ms);
    queue.push(0, Command{2, true});
    queue.schedulePoll(0, now + 100ms);
    EXPECT_EQ(drain(queue, now + 100ms), "c0 p0") << "the board on the line is still served";
    EXPECT_EQ(drain(queue, now + 300ms), "s1 s2 s3");
    EXPECT_EQ(queue.nextPollDue(), std::nullopt);
    queue.addScan({4});
    queue.holdScan(4, now + 1s);
    queue.cancelScan();
    EXPECT_EQ(queue.nextPollDue(), std::nullopt) << "a cancelled scan holds nothing";
}

// A full queue drops its oldest command: the newest says what is wanted now.
TEST(LinkQueue, FullQueueDropsTheOldestAndTakeEmpties) {
    LinkQueue queue(2, 3);
    for (int i = 0; i < 3; ++i)
        EXPECT_FALSE(queue.push(0, Command{i, true}));
    const auto dropped = queue.push(0, Command{3, false});
    ASSERT_TRUE(dropped);
    EXPECT_EQ(dropped->relay, 0);
    EXPECT_FALSE(queue.push(1, Command{0, true})) << "the limit is per board";
    const auto taken = queue.takeCommands(0);
    ASSERT_EQ(taken.size(), 3u);
    EXPECT_EQ(taken[0].relay, 1);
    EXPECT_EQ(taken[2].relay, 3);
    EXPECT_FALSE(taken[2].on);
    EXPECT_EQ(drain(queue, LinkQueue::Clock::now()), "c1");
}

// The worker runs commands pushed from other threads, every one, one at a time.
TEST(LinkWorker, RunsEveryCommandOneAtATime) {
    std::mutex mutex;
    int running = 0;
    int most = 0;
    int done = 0;
    std::vector<int> lastRelay(4, -1);
    bool inOrder = true;
    mqtt_bridge::LinkWorker worker(4, 1000, [&](const LinkQueue::Job& job) {
        {
            std::lock_guard lock(mutex);
            most = std::max(most, ++running);
            if (job.command.relay <= lastRelay[job.board])
                inOrder = false;
            lastRelay[job.board] = job.command.relay;
        }
        std::this_thread::sleep_for(50us);
        std::lock_guard lock(mutex);
        --running;
        ++done;
    });
    worker.start();
    std::vector<std::thread> senders;
    for (std::size_t board = 0; board < 4; ++board)
        senders.emplace_back([&worker, board] {
            for (int i = 0; i < 200; ++i)
                EXPECT_FALSE(worker.push(board, Command{i, true})) << "room for all 200";
        });
    for (auto& sender : senders)
        sender.join();
    for (int i = 0; i < 500; ++i) {
        {
            std::lock_guard lock(mutex);
            if (done == 800)
                break;
        }
        std::this_thread::sleep_for(10ms);
    }
    worker.stop();
    std::lock_guard lock(mutex);
    EXPECT_EQ(done, 800);
    EXPECT_EQ(most, 1);
    EXPECT_TRUE(inOrder);
}

} // namespace
