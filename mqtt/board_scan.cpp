// The scans of [[line]]s: one ID per job, after the commands and due polls, on the
// protocol core's late-reply rule (relay::LineScan): each try has the short wait,
// and a board heard answering late (by its address, during another exchange) is
// asked again with a long wait. A board that answers is added to the registry as
// "<line>-<id>" and polled from then on.
//
// Also here: boards that share an ID. Two replies to one request, or a state
// that flips back and forth on every poll, are told once per board.
#include "board_service.h"
#include "board_service_parts.h"

#include "frame.h"
#include "requests.h"
#include "line_scan.h"
#include "text.h"

#include <algorithm>
#include <utility>
#include <cmath>
#include <cstdio>

namespace mqtt_bridge {

namespace {

using Clock = std::chrono::steady_clock;

} // namespace

std::string BoardService::scanLineProblem(std::string_view line) const {
    for (const LineConfig& each : config_.lines)
        if (line.empty() || each.name == line)
            return {};
    std::string known;
    for (const LineConfig& each : config_.lines)
        known += (known.empty() ? "" : ", ") + each.name;
    return config_.lines.empty() ? "the configuration has no [[line]] to scan"
                                 : "no line is named \"" + common::printable(line, kLogTextLimit) +
                                       "\" (lines: " + known + ")";
}

void BoardService::scheduleStartScans() {
    // A line asked to be scanned is, while nothing was found on it. Decided
    // before the links' threads run: they add the boards they find.
    std::vector<std::uint8_t> ids;
    for (int id = relay::kMinDeviceId; id <= relay::kMaxDeviceId; ++id)
        ids.push_back(static_cast<std::uint8_t>(id));
    for (auto& link : links_) {
        bool known;
        {
            std::lock_guard lock(mutex_);
            known = std::any_of(link->boards.begin(), link->boards.end(),
                                [&](const Board* board) { return registry_[board->index].found; });
        }
        if (!link->line || !link->line->scan || known)
            continue;
        auto run = std::make_shared<ScanRun>();
        run->ids = idRangeText(ids);
        run->started = now();
        run->linesLeft = 1;
        Link* raw = link.get();
        link->worker->post([this, raw, ids, run] {
            startScan(*raw, ids, run);
            deliver();
        });
    }
}

void BoardService::scan(const std::string& line, const std::vector<std::uint8_t>& ids,
                        std::function<void(const ScanResult&)> answer) {
    std::string problem = scanLineProblem(line);
    const bool badIds = problem.empty() && (ids.empty() || std::any_of(ids.begin(), ids.end(), [](std::uint8_t id) {
                                                return !relay::isDeviceId(id);
                                            }));
    if (badIds)
        problem = "the IDs to scan are " + std::to_string(relay::kMinDeviceId) + " to " +
                  std::to_string(relay::kMaxDeviceId) + ", at least one";
    if (!problem.empty()) {
        {
            std::lock_guard lock(mutex_);
            ScanResult result;
            result.result = {badIds ? Result::Kind::BadRequest : Result::Kind::UnknownLine, problem};
            result.ids = idRangeText(ids);
            if (answer)
                due_.push_back([answer, result] { answer(result); });
        }
        deliver();
        return;
    }
    auto run = std::make_shared<ScanRun>();
    run->answer = std::move(answer);
    run->ids = idRangeText(ids);
    run->started = now();
    std::vector<Link*> lines;
    for (auto& link : links_)
        if (link->line && (line.empty() || link->line->name == line))
            lines.push_back(link.get());
    run->linesLeft = lines.size();
    for (Link* link : lines)
        link->worker->post([this, link, ids, run] {
            startScan(*link, ids, run);
            deliver();
        });
}

void BoardService::startScan(Link& link, const std::vector<std::uint8_t>& ids, std::shared_ptr<ScanRun> run) {
    const bool running = link.lineScan.has_value();
    if (!running) {
        link.scanTried = 0;
        link.scanTaken.reset();
    }
    // A scan under way takes only the IDs it has not had: one request after another
    // neither puts back what was tried nor keeps the scan going.
    std::vector<std::uint8_t> added;
    for (std::uint8_t id : ids)
        if (!link.scanTaken.test(id)) {
            link.scanTaken.set(id);
            added.push_back(id);
        }
    link.worker->addScan(added);
    {
        std::lock_guard lock(mutex_);
        run->lines.push_back(link.line->name);
        if (running) // what the scan found already of the IDs asked counts for this request too
            for (std::uint8_t id : link.lineScan->found())
                if (std::find(ids.begin(), ids.end(), id) != ids.end())
                    for (const Board* board : link.boards)
                        if (!registry_[board->index].removed && registry_[board->index].config.id == id)
                            run->found.push_back(infoLocked(board->index));
        link.scanning = true;
        BoardEvent event;
        event.kind = running ? BoardEvent::Kind::ScanProgress : BoardEvent::Kind::ScanStarted;
        event.line = link.line->name;
        event.tried = link.scanTried;
        event.total = link.scanTried + link.worker->scanLeft();
        emitLocked(std::move(event));
    }
    link.scanRuns.push_back(std::move(run));
    if (running) {
        if (link.worker->scanLeft() == 0)
            finishScan(link, ""); // nothing left to try (no try would end it)
        return; // the scan under way takes these IDs too
    }
    const int baud = link.address.kind == client::LinkAddress::Kind::Serial ? link.address.baud : 0;
    link.lineScan.emplace(relay::kMinDeviceId, relay::kMaxDeviceId, baud);
    link.scanStarted = Clock::now();
    link.scanFound.clear();
    Log::notice("line " + link.line->name + ": scanning IDs " + idRangeText(ids) + " on " + link.name +
                " (a try waits " + std::to_string(link.lineScan->tryWait().count()) +
                " ms; a board heard answering later is asked again)");
}

void BoardService::answerScanRuns(Link& link, const std::string& failure, bool requestsOnly) {
    std::vector<std::shared_ptr<ScanRun>> kept;
    for (auto& run : std::exchange(link.scanRuns, {})) {
        if (requestsOnly && !run->answer) {
            kept.push_back(std::move(run));
            continue;
        }
        if (!failure.empty())
            run->failures.push_back("line " + link.line->name + ": " + failure);
        if (--run->linesLeft > 0 || !run->answer)
            continue;
        ScanResult result;
        result.lines = run->lines;
        result.ids = run->ids;
        result.found = run->found;
        result.seconds = std::round(std::chrono::duration<double>(now() - run->started).count() * 10) / 10;
        std::string error;
        for (const std::string& text : run->failures)
            error += (error.empty() ? "" : "; ") + text;
        if (!error.empty())
            result.result = {Result::Kind::Failed, error};
        due_.push_back([answer = run->answer, result] { answer(result); });
    }
    link.scanRuns = std::move(kept);
}

void BoardService::finishScan(Link& link, const std::string& failure) {
    link.worker->cancelScan();
    if (link.client)
        link.client->setKeepStream(false);
    const double took = std::chrono::duration<double>(Clock::now() - link.scanStarted).count();
    char tookText[32];
    std::snprintf(tookText, sizeof tookText, "%.1f s", took);
    std::string found;
    for (const std::string& name : link.scanFound)
        found += (found.empty() ? " (" : ", ") + name;
    if (!found.empty())
        found += ")";
    if (failure.empty())
        Log::notice("line " + link.line->name + ": scan done in " + tookText + ", " +
                    std::to_string(link.scanFound.size()) + " new boards found" + found);
    else
        Log::error("line " + link.line->name + ": scan stopped after " + tookText + ": " + failure);
    link.lineScan.reset();
    link.scanHeld = false;
    link.scanTaken.reset();
    link.scanFound.clear();
    std::lock_guard lock(mutex_);
    link.scanning = false;
    BoardEvent event;
    event.kind = BoardEvent::Kind::ScanDone;
    event.line = link.line->name;
    event.reason = failure;
    event.tried = link.scanTried;
    event.total = link.scanTried;
    emitLocked(std::move(event));
    answerScanRuns(link, failure, false);
}

void BoardService::holdScan(Link& link, std::uint8_t id, const std::string& reason) {
    // The scan waits for its line (an adapter that shows up late): tried again
    // every retry interval. A client waiting for it is told now.
    if (!link.scanHeld)
        Log::warning("line " + link.line->name + ": " + reason + "; the scan goes on once it opens (tried every " +
                     std::to_string(config_.retryInterval.count()) + " ms)");
    link.scanHeld = true;
    link.worker->holdScan(id, now() + config_.retryInterval);
    std::lock_guard lock(mutex_);
    answerScanRuns(link, reason, true);
}

void BoardService::heard(Link& link, std::uint8_t asked, const client::Exchange& exchange) {
    for (const client::HeardFrame& frame : exchange.others) {
        const bool again = frame.address == asked && exchange.reply && exchange.tries == 1;
        if (again || link.answered.test(frame.address)) {
            // Its request was answered already: a second board answers that ID.
            std::lock_guard lock(mutex_);
            for (Board* board : link.boards) {
                const BoardEntry& entry = registry_[board->index];
                if (!entry.removed && entry.config.id == frame.address)
                    duplicateLocked(*board, "two replies came to one request");
            }
            continue;
        }
        {
            // A blocked ID heard late is not a new board: not asked again.
            std::lock_guard lock(mutex_);
            if (blockedLocked(link, frame.address))
                continue;
        }
        if (link.lineScan &&
            link.lineScan->frame(frame.address, frame.at) == relay::LineScan::Heard::Recheck)
            Log::info("line " + link.line->name + ": ID " + std::to_string(frame.address) +
                      " answered late; asking it again with a longer wait");
    }
    // A retry's answer may be the first try's late reply: only a first try's tells.
    if (asked != 0)
        link.answered.set(asked, exchange.reply.has_value() && exchange.tries == 1);
}

bool BoardService::scanAsk(Link& link, std::uint8_t id, std::chrono::milliseconds wait) {
    relay::LineScan& scan = *link.lineScan;
    link.client->setRetries(0);
    link.client->setTimeout(wait);
    client::BoardState state;
    const client::Exchange read = link.client->readState(id, state);
    scan.sent(id, read.sentAt);
    heard(link, id, read);
    const auto answeredAt = read.sentAt + std::chrono::duration_cast<Clock::duration>(read.elapsed);
    const bool found = read.reply && scan.frame(read.reply->address, answeredAt) == relay::LineScan::Heard::Answer;
    scan.waitEnded(read.reply ? answeredAt : Clock::now());
    std::string version;
    client::Exchange versionRead;
    if (found) {
        // The board is known to be there: the version gets the usual wait at least.
        link.client->setTimeout(std::max(config_.replyTimeout, wait));
        versionRead = link.client->readVersion(id, version);
        heard(link, id, versionRead);
    }
    link.client->setTimeout(config_.replyTimeout);
    if (found)
        adoptFound(link, id, read, state, versionRead, version);
    return found;
}

void BoardService::scanTry(Link& link, std::uint8_t id) {
    if (!link.lineScan)
        return; // the scan was stopped
    if (!ensureOpen(link))
        return holdScan(link, id, "the line cannot be opened: " + link.openProblem);
    if (link.scanHeld) {
        link.scanHeld = false;
        Log::notice("line " + link.line->name + ": open; the scan goes on");
    }
    if (!link.client->keepsStream())
        link.client->setKeepStream(true); // kept from here to the scan's end
    ++link.scanTried;
    // A board known there is polled anyway.
    bool known;
    {
        std::lock_guard lock(mutex_);
        known = std::any_of(link.boards.begin(), link.boards.end(), [&](const Board* board) {
            const BoardEntry& entry = registry_[board->index];
            return !entry.removed && entry.config.id == id;
        }) || blockedLocked(link, id); // a blocked ID is left alone
    }
    link.current.clear();
    try {
        // Before each ID of its own, the re-check due, if any.
        while (const auto step = link.lineScan->recheck())
            scanAsk(link, step->id, step->wait);
        if (!known)
            scanAsk(link, id, link.lineScan->tryWaitFor(id));
        if (link.worker->scanLeft() == 0) {
            // No ID left: the re-checks still due, then listening for late replies
            // to the last IDs asked.
            using Kind = relay::LineScan::Step::Kind;
            for (auto step = link.lineScan->finishing(); step.kind != Kind::Done; step = link.lineScan->finishing()) {
                if (step.kind == Kind::Ask) {
                    scanAsk(link, step.id, step.wait);
                    continue;
                }
                heard(link, 0, link.client->listen(step.wait));
                link.lineScan->waitEnded(Clock::now());
            }
        }
    } catch (const client::LinkError& error) {
        linkBroken(link, error.what());
        --link.scanTried; // tried again once the line is back
        return holdScan(link, id, std::string("the line broke: ") + error.what());
    }
    {
        std::lock_guard lock(mutex_);
        BoardEvent event;
        event.kind = BoardEvent::Kind::ScanProgress;
        event.line = link.line->name;
        event.tried = link.scanTried;
        event.total = link.scanTried + link.worker->scanLeft();
        emitLocked(std::move(event));
    }
    if (link.worker->scanLeft() == 0)
        finishScan(link, "");
}

void BoardService::adoptFound(Link& link, std::uint8_t id, const client::Exchange& read,
                              const client::BoardState& state, const client::Exchange& versionRead,
                              const std::string& version) {
    Board* board = nullptr;
    std::string name;
    {
        std::lock_guard lock(mutex_);
        bool reused = false;
        const Index index = registry_.adopt(*link.line, link.address, id, reused);
        if (!reused)
            attachLocked(index);
        board = boards_[index].get();
        name = registry_[index].config.name;
        BoardEvent event;
        event.kind = BoardEvent::Kind::Added;
        event.board = infoLocked(index);
        emitLocked(std::move(event));
    }
    Log::notice("line " + link.line->name + ": found board " + name + " (ID " + std::to_string(id) +
                ", answered in " + std::to_string(read.elapsed.count() / 1000) + " ms)");
    if (read.outcome == client::Outcome::Ok) {
        comeOnline(board->index, state,
                   relay::versionShown(versionRead.outcome == client::Outcome::Ok ? version : ""));
        std::chrono::milliseconds pollInterval;
        {
            std::lock_guard lock(mutex_);
            pollInterval = registry_[board->index].config.pollInterval;
        }
        link.worker->schedulePoll(board->local, now() + pollInterval);
    } else {
        // It answers but refuses state reads: known, offline, tried again.
        goOffline(link, board->local, "it refuses state reads: " + refusal(read));
        link.worker->schedulePoll(board->local, now() + board->retry.failed());
    }
    {
        std::lock_guard lock(mutex_);
        BoardEvent event;
        event.kind = BoardEvent::Kind::ScanFound;
        event.board = infoLocked(board->index);
        event.line = link.line->name;
        for (const auto& run : link.scanRuns)
            run->found.push_back(event.board);
        emitLocked(std::move(event));
        boardsChanged_ = true;
    }
    link.scanFound.push_back(name);
    saveState();
}

// Boards that share an ID.

void BoardService::noteStateFlipLocked(Board& board, const client::BoardState& before,
                                       const client::BoardState& state) {
    // Two boards at one ID answer in turn, each with its own relays: every poll
    // reads the relays before the last ones again. Only relays count: an input
    // may blink at half the poll rate, but relays change only when switched.
    constexpr int kFlipsTold = 6;
    if (before.relays == state.relays) {
        board.flipsBack = 0;
        return;
    }
    board.flipsBack = board.stateBefore && board.stateBefore->relays == state.relays ? board.flipsBack + 1 : 1;
    board.stateBefore = before;
    if (board.flipsBack >= kFlipsTold)
        duplicateLocked(board, "its state flips between two readings on every poll");
}

void BoardService::duplicateLocked(Board& board, const std::string& reason) {
    if (board.duplicateId)
        return;
    board.duplicateId = true;
    const BoardEntry& entry = registry_[board.index];
    Log::warning("board " + entry.config.name + ": more than one board answers ID " +
                 std::to_string(entry.config.id) + " on " + describeLink(entry.config.link) + " (" + reason +
                 "); give each its own ID");
    BoardEvent event;
    event.kind = BoardEvent::Kind::DuplicateId;
    event.board = infoLocked(board.index);
    event.reason = reason;
    emitLocked(std::move(event));
    boardsChanged_ = true;
}

} // namespace mqtt_bridge
