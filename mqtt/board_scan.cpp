// The scans of [[line]]s: one ID per job, after the commands and due polls, each
// try waiting as the protocol core's scan rule says. A board that answers is
// added to the registry as "<line>-<id>" and polled from then on.
#include "board_service.h"
#include "board_service_parts.h"

#include "frame.h"
#include "requests.h"
#include "scan_timing.h"
#include "text.h"

#include <algorithm>
#include <utility>
#include <cmath>
#include <cstdio>

namespace mqtt_bridge {

namespace {

using Clock = std::chrono::steady_clock;

std::string refusalText(const client::Exchange& exchange) {
    std::string text = exchange.statusText();
    if (text.empty() && exchange.reply) {
        char code[32];
        std::snprintf(code, sizeof code, "status 0x%02X", exchange.reply->status);
        text = code;
    }
    return text;
}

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
    const bool running = link.scanTiming.has_value();
    if (!running)
        link.scanTried = 0;
    link.worker->addScan(ids);
    {
        std::lock_guard lock(mutex_);
        run->lines.push_back(link.line->name);
        link.scanning = true;
        BoardEvent event;
        event.kind = running ? BoardEvent::Kind::ScanProgress : BoardEvent::Kind::ScanStarted;
        event.line = link.line->name;
        event.tried = link.scanTried;
        event.total = link.scanTried + link.worker->scanLeft();
        emitLocked(std::move(event));
    }
    link.scanRuns.push_back(std::move(run));
    if (running)
        return; // the scan under way takes these IDs too
    link.scanTiming.emplace(link.address.kind == client::LinkAddress::Kind::Serial ? link.address.baud : 0);
    link.scanStarted = Clock::now();
    link.scanFound.clear();
    Log::notice("line " + link.line->name + ": scanning IDs " + idRangeText(ids) + " on " + link.name +
                " (a try waits " + std::to_string(link.scanTiming->tryWait().count()) + " ms)");
}

void BoardService::finishScan(Link& link, const std::string& failure) {
    link.worker->cancelScan();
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
    link.scanTiming.reset();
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
    for (const auto& run : std::exchange(link.scanRuns, {})) {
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
}

void BoardService::scanTry(Link& link, std::uint8_t id) {
    if (!link.scanTiming)
        return; // the scan was stopped
    ++link.scanTried;
    const auto last = [&] {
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
    };
    // A board known there is polled anyway.
    bool known;
    {
        std::lock_guard lock(mutex_);
        known = std::any_of(link.boards.begin(), link.boards.end(), [&](const Board* board) {
            const BoardEntry& entry = registry_[board->index];
            return !entry.removed && entry.config.id == id;
        }) || blockedLocked(link, id); // a blocked ID is left alone
    }
    if (known)
        return last();
    if (!ensureOpen(link))
        return finishScan(link, "the line cannot be opened: " + link.openProblem);
    link.current.clear();
    link.client->setRetries(0);
    const std::chrono::milliseconds wait = link.scanTiming->tryWait();
    client::BoardState state;
    client::Exchange read;
    std::string version;
    client::Exchange versionRead;
    try {
        link.client->setTimeout(wait);
        read = link.client->readState(id, state);
        if (read.outcome != client::Outcome::NoReply) {
            link.scanTiming->replied(read.elapsed);
            // The board is known to be there: the version gets the usual wait.
            link.client->setTimeout(std::max(config_.replyTimeout, link.scanTiming->tryWait()));
            versionRead = link.client->readVersion(id, version);
        }
        link.client->setTimeout(config_.replyTimeout);
    } catch (const client::LinkError& error) {
        linkBroken(link, error.what());
        return finishScan(link, std::string("the line broke: ") + error.what());
    }
    if (read.outcome == client::Outcome::NoReply)
        return last();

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
        goOffline(link, board->local, "it refuses state reads: " + refusalText(read));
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
    last();
}

} // namespace mqtt_bridge
