// The board service on given time points (runDueJobs), with its boards in
// memory: the events every front door sees, in order, and the answers to its
// commands while polls and scans run.
#include "board_service.h"
#include "board_state.h"
#include "config.h"
#include "frame.h"
#include "log.h"
#include "mqtt_fixture.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using mqtt_bridge::BoardEvent;
using mqtt_bridge::BoardService;
using mqtt_bridge::RelayAction;
using mqtt_bridge::Result;
using Kind = BoardEvent::Kind;

// The boards on one wire; a board that is away does not answer.
struct Wire {
    struct Board {
        board::BoardState state;
        bool present = true;
    };
    std::vector<Board> boards;
    std::function<void()> onRequest; // called as each request goes out
    // Once: the board at `from` answers the next request to ID `on` as if it were
    // its own, its reply heard amid that exchange (as a reply that came late).
    struct Stray {
        std::uint8_t on = 0;
        std::uint8_t from = 0;
    };
    std::optional<Stray> stray;
    Board& at(std::uint8_t id) {
        for (Board& board : boards)
            if (board.state.id == id)
                return board;
        throw std::logic_error("no board " + std::to_string(id));
    }
};

class MemoryLink final : public client::ByteLink {
public:
    explicit MemoryLink(Wire& wire) : wire_(wire) {}
    void send(std::span<const std::uint8_t> bytes, const client::InterruptCheck&) override {
        if (wire_.onRequest)
            wire_.onRequest();
        for (Wire::Board& board : wire_.boards)
            if (board.present)
                if (auto answer = board::answerRequest(board.state, bytes)) {
                    inbox_.insert(inbox_.end(), answer->reply.begin(), answer->reply.end());
                    board::applyEffect(board.state, answer->effect);
                }
        if (wire_.stray && bytes.size() == relay::kRequestLength && bytes[relay::kOffAddress] == wire_.stray->on) {
            const auto request =
                relay::buildRequest(wire_.stray->from, bytes[relay::kOffCode], bytes[relay::kOffData]);
            if (auto answer = board::answerRequest(wire_.at(wire_.stray->from).state, request))
                inbox_.insert(inbox_.end(), answer->reply.begin(), answer->reply.end());
            wire_.stray.reset();
        }
    }
    bool receive(std::vector<std::uint8_t>& out, common::Deadline deadline) override {
        if (inbox_.empty()) {
            // Nobody answers: the reply's wait runs out, as on a wire.
            std::this_thread::sleep_for(std::chrono::milliseconds(std::max(deadline.pollMs(), 0)));
            return false;
        }
        out.insert(out.end(), inbox_.begin(), inbox_.end());
        inbox_.clear();
        return true;
    }
    void discardInput() override { inbox_.clear(); }
    void setBaud(int) override {}
    bool isSerial() const override { return false; }
    int pollDescriptor() const override { return -1; }

private:
    Wire& wire_;
    std::vector<std::uint8_t> inbox_;
};

// Every event and answer as one short line, in the order they came.
class Recorder final : public mqtt_bridge::BoardListener {
public:
    void boardEvent(const BoardEvent& event) override {
        const std::string& name = event.board.name;
        switch (event.kind) {
        case Kind::Added: add("added " + name); break;
        case Kind::Renamed: add("renamed " + event.from + " " + name); break;
        case Kind::Removed: add("removed " + name); break;
        case Kind::Online: add("online " + name + " relays " + std::to_string(event.board.state->relays)); break;
        case Kind::Offline: add("offline " + name); break;
        case Kind::StateChanged: add("state " + name + " inputs " + std::to_string(event.board.state->inputs)); break;
        case Kind::CommandAnswered:
            add("command " + name + " relay " + std::to_string(event.relay) + (event.result.ok() ? " ok" : " not sent") +
                " relays " + (event.board.state ? std::to_string(event.board.state->relays) : "?") +
                (event.pulseOff ? " (pulse off)" : ""));
            break;
        case Kind::Described: add("described " + name); break;
        case Kind::BoardsChanged: add("boards"); break;
        case Kind::ScanStarted: add("scan " + event.line + " of " + std::to_string(event.total)); break;
        case Kind::ScanProgress:
            add("tried " + std::to_string(event.tried));
            if (onProgress)
                onProgress(event);
            break;
        case Kind::ScanFound: add("found " + name + " on " + event.line); break;
        case Kind::ScanDone: add("scan done " + event.reason); break;
        case Kind::DuplicateId: add("duplicate " + name + ": " + event.reason); break;
        }
    }
    void add(const std::string& line) { lines.push_back(line); }
    // The lines since the last call, one per line of text.
    std::string take() {
        std::string text;
        for (const std::string& line : lines)
            text += line + "\n";
        lines.clear();
        return text;
    }
    // An answer to a command, in the same record.
    BoardService::Answer answer(const std::string& what) {
        return [this, what](const Result& result) {
            add(what + ": " + (result.ok() ? std::string("ok") : result.error));
        };
    }
    std::vector<std::string> lines;
    std::function<void(const BoardEvent&)> onProgress;
};

// One line "bus1" in memory with the configured board "pump" (ID 1) and the
// board at ID 4, found before and kept in the state file as "bus1-4".
class ServiceTest : public testing::Test {
protected:
    void SetUp() override {
        mqtt_bridge::Log::init(false);
        mqtt_bridge::Log::setLevel(mqtt_bridge::Priority::Error);
        wire_.boards.resize(2);
        wire_.boards[0].state.id = 1;
        wire_.boards[1].state.id = 4;
        std::ofstream(dir_.file("state.json")) << R"({"boards": [{"line": "bus1", "id": 4, "name": "bus1-4"}]})";
        config_ = mqtt_bridge::parseConfig("retry_ms = 1000\nstate_directory = \"" + dir_.path() +
                                               "\"\n[[line]]\nname = \"bus1\"\nhost = \"memory.invalid\"\n"
                                               "[[board]]\nname = \"pump\"\nid = 1\nline = \"bus1\"\npoll_ms = 1000\n",
                                           "test.toml");
        config_.replyTimeout = 20ms;
        service_ = std::make_unique<BoardService>(config_);
        service_->addListener(events_);
        service_->setLinkOpener([this](const client::LinkAddress&) { return std::make_unique<MemoryLink>(wire_); });
    }
    std::string stateFile() const {
        std::ifstream in(dir_.file("state.json"));
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }

    mqtt_support::TempDir dir_;
    Wire wire_;
    mqtt_bridge::BridgeConfig config_;
    std::unique_ptr<BoardService> service_;
    Recorder events_;
    const std::chrono::steady_clock::time_point t0_ = std::chrono::steady_clock::now();
};

TEST_F(ServiceTest, BoardLostAndBackInOrderAndOfflineCommandsAreAnsweredAtOnce) {
    wire_.at(1).state.relays = 0b0100;
    service_->runDueJobs(t0_);
    EXPECT_EQ(events_.take(), "online pump relays 4\nboards\nonline bus1-4 relays 0\nboards\n")
        << "the list changes once per job";

    wire_.at(1).present = false;
    wire_.at(1).state.inputs = 0b0001; // changed while away: read when it is back
    service_->runDueJobs(t0_ + 1s);
    EXPECT_EQ(events_.take(), "offline pump\nboards\n");
    const auto pump = service_->board("pump");
    ASSERT_TRUE(pump);
    EXPECT_FALSE(pump->online);
    EXPECT_EQ(pump->state->relays, 0b0100) << "the last known state stays known";

    service_->switchRelay("pump", 0, RelayAction::On, events_.answer("switch"));
    EXPECT_EQ(events_.take(), "command pump relay 0 not sent relays 4\nswitch: board pump is offline\n")
        << "answered before the call returned, with the state it had";
    service_->runDueJobs(t0_ + 1500ms);
    EXPECT_EQ(events_.take(), "") << "not tried again before the retry interval";

    wire_.at(1).present = true;
    service_->runDueJobs(t0_ + 2s);
    EXPECT_EQ(events_.take(), "online pump relays 4\nboards\n");
    EXPECT_EQ(service_->board("pump")->state->inputs, 0b0001);
    EXPECT_EQ(wire_.at(1).state.relays, 0b0100) << "the command made while offline was not kept";
}

TEST_F(ServiceTest, CommandDuringAScanGoesBeforeTheNextTry) {
    wire_.boards.push_back({});
    wire_.boards.back().state.id = 3; // a new board
    service_->runDueJobs(t0_);
    events_.take();
    bool sent = false;
    events_.onProgress = [&](const BoardEvent& event) {
        if (event.tried == 1 && !sent) {
            sent = true;
            service_->switchRelay("pump", 2, RelayAction::Toggle, events_.answer("toggle"));
        }
    };
    mqtt_bridge::ScanResult result;
    service_->scan("", {1, 2, 3, 4, 5}, [&](const mqtt_bridge::ScanResult& done) {
        result = done;
        events_.add("scan answered");
    });
    service_->runDueJobs(t0_ + 100ms);
    EXPECT_EQ(events_.take(),
              "scan bus1 of 5\n"
              "tried 1\n" // pump's ID: known, not tried
              "command pump relay 2 ok relays 4\ntoggle: ok\n"
              "tried 2\n"
              "added bus1-3\nonline bus1-3 relays 0\nfound bus1-3 on bus1\ntried 3\nboards\n"
              "tried 4\ntried 5\nscan done \nscan answered\n");
    EXPECT_EQ(wire_.at(1).state.relays, 0b0100);
    EXPECT_TRUE(result.result.ok());
    EXPECT_EQ(result.lines, std::vector<std::string>{"bus1"});
    EXPECT_EQ(result.ids, "1-5");
    ASSERT_EQ(result.found.size(), 1u);
    EXPECT_EQ(result.found[0].name, "bus1-3");
    EXPECT_NE(stateFile().find("\"bus1-3\""), std::string::npos) << stateFile();

    service_->scan("bus9", {1}, [&](const mqtt_bridge::ScanResult& done) { result = done; });
    EXPECT_EQ(result.result.kind, Result::Kind::UnknownLine);
    EXPECT_EQ(result.result.error, "no line is named \"bus9\" (lines: bus1)");
}

TEST_F(ServiceTest, RenameDuringAPollWaitsForItAndChainedRenamesAllApplyInOrder) {
    service_->runDueJobs(t0_);
    events_.take();
    // Made while the poll of bus1-4 is on the wire; its turn comes after it.
    wire_.at(4).state.inputs = 0b1000;
    wire_.onRequest = [&] {
        wire_.onRequest = nullptr;
        service_->rename("bus1-4", "hall", events_.answer("rename 1"));
        service_->rename("hall", "porch", events_.answer("rename 2"));
        service_->rename("porch", "Pump", events_.answer("rename 3"));
        events_.add("asked");
    };
    service_->runDueJobs(t0_ + 1s);
    EXPECT_EQ(events_.take(),
              "asked\n"
              "state bus1-4 inputs 8\n"
              "renamed bus1-4 hall\nboards\nrename 1: ok\n"
              "renamed hall porch\nboards\nrename 2: ok\n"
              "rename 3: the names \"Pump\" and \"pump\" become the same ID in Home Assistant\n");
    EXPECT_FALSE(service_->board("bus1-4"));
    ASSERT_TRUE(service_->board("porch"));
    EXPECT_EQ(service_->board("porch")->key, "bus1-4");
    EXPECT_NE(stateFile().find("\"porch\""), std::string::npos) << stateFile();

    const struct {
        const char* from;
        const char* to;
        Result::Kind kind;
    } refused[] = {
        {"pump", "pumps", Result::Kind::NotAllowed},
        {"nobody", "x", Result::Kind::UnknownBoard},
        {"porch", "bridge", Result::Kind::BadName},
        {"porch", "a/b", Result::Kind::BadName},
        {"porch", "pump", Result::Kind::NameTaken},
    };
    for (const auto& c : refused) {
        std::optional<Result> answer;
        service_->rename(c.from, c.to, [&](const Result& result) { answer = result; });
        ASSERT_TRUE(answer) << c.to << ": a refusal is answered at once";
        EXPECT_EQ(answer->kind, c.kind) << c.to << ": " << answer->error;
    }

    service_->remove("porch", events_.answer("remove"));
    service_->runDueJobs(t0_ + 2s);
    EXPECT_EQ(events_.take(), "removed porch\nboards\nremove: ok\n");
    EXPECT_EQ(stateFile().find("porch"), std::string::npos) << stateFile();
}

// With the links' threads running: commands from another thread are answered
// each once, in the order they came, and every listener sees the answers in that
// order too.
TEST_F(ServiceTest, ThreadedCommandsAreAnsweredOnceInTheirOrder) {
    struct Counter final : mqtt_bridge::BoardListener {
        void boardEvent(const BoardEvent& event) override {
            if (event.kind == Kind::CommandAnswered && event.board.name == "pump")
                relays.push_back(event.board.state->relays & 1);
        }
        std::vector<int> relays; // on the delivering thread only, one at a time
    } counter;
    service_ = std::make_unique<BoardService>(config_);
    service_->addListener(counter);
    service_->setLinkOpener([this](const client::LinkAddress&) { return std::make_unique<MemoryLink>(wire_); });
    service_->start();
    const auto until = std::chrono::steady_clock::now() + 20s;
    while (!service_->board("pump")->online && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(5ms);
    ASSERT_TRUE(service_->board("pump")->online);

    constexpr int kCommands = 200;
    std::mutex mutex;
    std::condition_variable done;
    std::vector<int> answered;
    for (int k = 0; k < kCommands; ++k)
        service_->switchRelay("pump", 0, RelayAction::Toggle, [&, k](const Result& result) {
            std::lock_guard lock(mutex);
            answered.push_back(result.ok() ? k : -1 - k);
            done.notify_all();
        });
    {
        std::unique_lock lock(mutex);
        ASSERT_TRUE(done.wait_until(lock, until, [&] { return answered.size() >= kCommands; }))
            << answered.size() << " of " << kCommands << " answered";
    }
    service_->stop();
    std::vector<int> expected;
    for (int k = 0; k < kCommands; ++k)
        expected.push_back(k);
    EXPECT_EQ(answered, expected);
    ASSERT_EQ(counter.relays.size(), static_cast<std::size_t>(kCommands));
    for (int k = 0; k < kCommands; ++k)
        ASSERT_EQ(counter.relays[k], (k + 1) % 2) << "answer " << k << " tells the state after it";
    EXPECT_EQ(wire_.at(1).state.relays & 1, 0);
}

// The fixture's boards with pulse lengths: pump's relay 3 pulses for 800 ms.
class PulseTest : public ServiceTest {
protected:
    void SetUp() override {
        ServiceTest::SetUp();
        config_ = mqtt_bridge::parseConfig("retry_ms = 1000\nstate_directory = \"" + dir_.path() +
                                               "\"\n[[line]]\nname = \"bus1\"\nhost = \"memory.invalid\"\n"
                                               "[[board]]\nname = \"pump\"\nid = 1\nline = \"bus1\"\npoll_ms = 1000\n"
                                               "pulse_ms = [0, 0, 0, 800]\n",
                                           "test.toml");
        config_.replyTimeout = 20ms;
        restart();
    }
    // A new service on the same configuration and state directory, as after a
    // bridge killed: the old one sends nothing more.
    void restart() {
        service_.reset();
        service_ = std::make_unique<BoardService>(config_);
        service_->addListener(events_);
        service_->setLinkOpener([this](const client::LinkAddress&) { return std::make_unique<MemoryLink>(wire_); });
    }
    int pumpRelays() { return wire_.at(1).state.relays; }
};

TEST_F(PulseTest, TheOffGoesAtItsTimeBeforeCommandsAndPolls) {
    service_->runDueJobs(t0_);
    events_.take();
    service_->pulseRelay("pump", 3, std::nullopt, events_.answer("pulse"));
    service_->runDueJobs(t0_ + 100ms);
    EXPECT_EQ(events_.take(), "command pump relay 3 ok relays 8\npulse: ok\n");
    EXPECT_EQ(pumpRelays(), 0b1000);
    EXPECT_EQ(service_->board("pump")->pulsing, 0b1000);
    EXPECT_NE(stateFile().find("\"pending_offs\""), std::string::npos) << "kept for a restart: " << stateFile();

    service_->runDueJobs(t0_ + 899ms);
    EXPECT_EQ(pumpRelays(), 0b1000) << "not before its time (800 ms of the relay's own pulse_ms)";

    // Due together at t0 + 1 s: the off (due at 900 ms), a command, pump's poll.
    wire_.at(1).state.inputs = 0b0010;
    service_->switchRelay("pump", 0, RelayAction::On, events_.answer("on"));
    service_->runDueJobs(t0_ + 1s);
    EXPECT_EQ(events_.take(), "command pump relay 3 ok relays 0 (pulse off)\n"
                              "command pump relay 0 ok relays 1\non: ok\n"
                              "state pump inputs 2\n");
    EXPECT_EQ(pumpRelays(), 0b0001);
    EXPECT_EQ(service_->board("pump")->pulsing, 0);
    EXPECT_EQ(stateFile().find("pending_offs"), std::string::npos) << stateFile();
}

TEST_F(PulseTest, LengthsRefusalsAndACommandThatEndsThePulse) {
    service_->runDueJobs(t0_);
    events_.take();
    const struct {
        const char* board;
        int relay;
        std::optional<std::chrono::milliseconds> length;
        const char* answer;
    } refused[] = {
        {"pump", 0, std::nullopt, "relay 0 of board pump has no pulse_ms: give the length (PULSE:MS)"},
        {"pump", 0, 5ms, "a pulse is 10 to 3600000 ms, not 5"},
        {"pump", 0, 3'600'001ms, "a pulse is 10 to 3600000 ms, not 3600001"},
        {"pump", 4, 100ms, "relays are 0 to 3"},
        {"nobody", 0, 100ms, "no board is named \"nobody\""},
    };
    for (const auto& c : refused) {
        std::optional<Result> answer;
        service_->pulseRelay(c.board, c.relay, c.length, [&](const Result& result) { answer = result; });
        ASSERT_TRUE(answer) << c.answer << ": refused at once";
        EXPECT_EQ(answer->error, c.answer);
    }
    service_->runDueJobs(t0_ + 10ms);
    EXPECT_EQ(events_.take(), "");
    EXPECT_EQ(pumpRelays(), 0);

    // A length of its own on a relay without pulse_ms; an ON meanwhile ends it.
    service_->pulseRelay("pump", 1, 300ms, events_.answer("pulse"));
    service_->runDueJobs(t0_ + 20ms);
    service_->switchRelay("pump", 1, RelayAction::On, events_.answer("on"));
    service_->runDueJobs(t0_ + 30ms);
    EXPECT_EQ(events_.take(), "command pump relay 1 ok relays 2\npulse: ok\ncommand pump relay 1 ok relays 2\non: ok\n");
    service_->runDueJobs(t0_ + 500ms);
    EXPECT_EQ(events_.take(), "");
    EXPECT_EQ(pumpRelays(), 0b0010) << "the ON after the pulse says what is wanted";
    EXPECT_EQ(service_->board("pump")->pulsing, 0);
}

// A pulse longer than the retry interval on a board that goes away: its off is
// told once when it cannot be sent, and sent as soon as the board answers.
TEST_F(PulseTest, AnOffThatFindsTheBoardOfflineIsSentWhenItIsBack) {
    service_->runDueJobs(t0_);
    service_->pulseRelay("pump", 2, 5s, events_.answer("pulse"));
    service_->runDueJobs(t0_ + 100ms);
    wire_.at(1).present = false;
    service_->runDueJobs(t0_ + 1s);
    EXPECT_EQ(events_.take(), "online pump relays 0\nboards\nonline bus1-4 relays 0\nboards\n"
                              "command pump relay 2 ok relays 4\npulse: ok\noffline pump\nboards\n");
    std::string events;
    for (auto at = t0_ + 1250ms; at <= t0_ + 14s; at += 250ms) {
        if (at == t0_ + 12s)
            wire_.at(1).present = true; // tried again at 16 s (1, 2, 4, 8 s apart)
        service_->runDueJobs(at);
        events += events_.take();
    }
    EXPECT_EQ(events, "command pump relay 2 not sent relays 4 (pulse off)\n") << "told once, at 5.1 s";
    EXPECT_EQ(pumpRelays(), 0b0100);
    EXPECT_EQ(service_->board("pump")->pulsing, 0b0100);

    service_->runDueJobs(t0_ + 16s);
    EXPECT_EQ(events_.take(), "online pump relays 4\nboards\ncommand pump relay 2 ok relays 0 (pulse off)\n");
    EXPECT_EQ(pumpRelays(), 0);
    EXPECT_EQ(stateFile().find("pending_offs"), std::string::npos) << stateFile();
}

// A bridge killed while a relay is on for a pulse: the next start switches it off
// before anything else; when the board does not answer then, as soon as it does.
TEST_F(PulseTest, ARestartSwitchesAPulsedRelayOffFirst) {
    service_->runDueJobs(t0_);
    service_->pulseRelay("pump", 3, 10min, nullptr);
    service_->runDueJobs(t0_ + 100ms);
    ASSERT_EQ(pumpRelays(), 0b1000);
    restart();
    events_.take();
    const auto t1 = t0_ + 1s;
    service_->runDueJobs(t1);
    EXPECT_EQ(events_.take(), "command pump relay 3 ok relays ? (pulse off)\n"
                              "online pump relays 0\nboards\nonline bus1-4 relays 0\nboards\n");
    EXPECT_EQ(pumpRelays(), 0);
    EXPECT_EQ(stateFile().find("pending_offs"), std::string::npos) << stateFile();

    service_->pulseRelay("pump", 3, 10min, nullptr);
    service_->runDueJobs(t1 + 100ms);
    ASSERT_EQ(pumpRelays(), 0b1000);
    restart();
    wire_.at(1).present = false;
    events_.take();
    service_->runDueJobs(t1 + 1s);
    EXPECT_EQ(events_.take(), "command pump relay 3 not sent relays ? (pulse off)\nonline bus1-4 relays 0\nboards\n");
    wire_.at(1).present = true;
    service_->runDueJobs(t1 + 2s);
    EXPECT_EQ(events_.take(), "online pump relays 8\nboards\ncommand pump relay 3 ok relays 0 (pulse off)\n");
    EXPECT_EQ(pumpRelays(), 0);
}

TEST_F(PulseTest, AFoundBoardIsDescribedAndKeepsItAcrossARestart) {
    service_->runDueJobs(t0_);
    events_.take();
    mqtt_bridge::BoardDescription door;
    door.relays = {"", "", "", "door"};
    door.pulseMs = {0, 0, 0, 500};
    door.momentary[3] = true;
    service_->describe("bus1-4", door, events_.answer("describe"));
    service_->runDueJobs(t0_ + 10ms);
    EXPECT_EQ(events_.take(), "described bus1-4\nboards\ndescribe: ok\n");
    EXPECT_EQ(service_->board("bus1-4")->description, door);
    EXPECT_NE(stateFile().find("\"door\""), std::string::npos) << stateFile();

    std::optional<Result> refused;
    service_->describe("pump", door, [&](const Result& result) { refused = result; });
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->kind, Result::Kind::NotAllowed) << refused->error;

    restart();
    ASSERT_TRUE(service_->board("bus1-4"));
    EXPECT_EQ(service_->board("bus1-4")->description, door);
    service_->runDueJobs(t0_ + 20ms);
    events_.take();
    service_->pulseRelay("bus1-4", 3, std::nullopt, events_.answer("press"));
    service_->runDueJobs(t0_ + 30ms);
    EXPECT_EQ(events_.take(), "command bus1-4 relay 3 ok relays 8\npress: ok\n");
    service_->runDueJobs(t0_ + 530ms);
    EXPECT_EQ(events_.take(), "command bus1-4 relay 3 ok relays 0 (pulse off)\n") << "its own 500 ms";
    EXPECT_EQ(wire_.at(4).state.relays, 0);
}

// A scan request for a line being scanned joins that scan: no ID is tried twice,
// the scan is not started again, and both are answered when it ends, with what
// it found of their IDs.
TEST_F(ServiceTest, AScanRequestJoinsTheScanUnderWay) {
    wire_.boards.push_back({});
    wire_.boards.back().state.id = 2;
    service_->runDueJobs(t0_);
    events_.take();
    std::vector<mqtt_bridge::ScanResult> results;
    const auto answer = [&](const mqtt_bridge::ScanResult& done) {
        results.push_back(done);
        events_.add("scan answered");
    };
    bool joined = false;
    events_.onProgress = [&](const BoardEvent& event) {
        if (event.tried == 3 && !joined) {
            joined = true;
            service_->scan("bus1", {1, 2, 3, 5, 6}, answer);
        }
    };
    service_->scan("", {1, 2, 3, 5}, answer);
    service_->runDueJobs(t0_ + 100ms);
    EXPECT_EQ(events_.take(),
              "scan bus1 of 4\n"
              "tried 1\n"
              "added bus1-2\nonline bus1-2 relays 0\nfound bus1-2 on bus1\ntried 2\nboards\n"
              "tried 3\n"
              "tried 3\n" // the second request: only ID 6 is new
              "tried 4\ntried 5\nscan done \nscan answered\nscan answered\n");
    ASSERT_EQ(results.size(), 2u);
    for (const auto& result : results) {
        EXPECT_TRUE(result.result.ok()) << result.result.error;
        ASSERT_EQ(result.found.size(), 1u);
        EXPECT_EQ(result.found[0].name, "bus1-2");
    }
}

// Two boards at one ID: two replies to one request, or a state that flips back
// and forth on every poll, is told once, and the board shows it.
TEST_F(ServiceTest, BoardsSharingAnIdAreToldOnce) {
    service_->runDueJobs(t0_);
    events_.take();
    // An input that blinks at half the poll rate is no sign of two boards.
    for (int k = 1; k <= 8; ++k) {
        wire_.at(1).state.inputs = k % 2;
        service_->runDueJobs(t0_ + k * 1s);
    }
    EXPECT_EQ(events_.take().find("duplicate"), std::string::npos);
    // Relays that flip back on every poll, nobody switching them, are.
    for (int k = 1; k <= 8; ++k) {
        wire_.at(1).state.relays = k % 2;
        service_->runDueJobs(t0_ + (8 + k) * 1s);
    }
    std::string told = events_.take();
    const std::string flips = "duplicate pump: its state flips between two readings on every poll\n";
    ASSERT_NE(told.find(flips), std::string::npos) << told;
    EXPECT_EQ(told.find(flips), told.rfind(flips)) << "told once\n" << told;
    EXPECT_TRUE(service_->board("pump")->duplicateId);
    EXPECT_FALSE(service_->board("bus1-4")->duplicateId);

    // Two replies: a second board at ID 4 answers too.
    wire_.boards.push_back(wire_.boards[1]);
    for (int k = 17; k <= 20; ++k)
        service_->runDueJobs(t0_ + k * 1s);
    told = events_.take();
    const std::string twice = "duplicate bus1-4: two replies came to one request\n";
    ASSERT_NE(told.find(twice), std::string::npos) << told;
    EXPECT_EQ(told.find(twice), told.rfind(twice)) << "told once\n" << told;
    EXPECT_TRUE(service_->board("bus1-4")->duplicateId);
}

// A change that the state file cannot keep is not made: the request is answered
// as an error, the board keeps its name and place, and the file holds what it held.
TEST_F(ServiceTest, ChangesTheStateFileCannotKeepAreRefusedAndNothingChanges) {
    service_->runDueJobs(t0_);
    events_.take();
    const std::string kept = stateFile();
    // Where the file is written, a directory: the new file cannot replace it.
    std::filesystem::remove(dir_.file("state.json"));
    std::filesystem::create_directory(dir_.file("state.json"));
    service_->rename("bus1-4", "porch", events_.answer("rename"));
    service_->remove("bus1-4", events_.answer("remove"));
    service_->block("bus1-4", events_.answer("block"));
    mqtt_bridge::BoardDescription door;
    door.relays = {"", "", "", "door"};
    service_->describe("bus1-4", door, events_.answer("describe"));
    service_->runDueJobs(t0_ + 100ms);
    const std::string told = events_.take();
    for (const char* what : {"rename: ", "remove: ", "block: ", "describe: "}) {
        const auto at = told.find(std::string(what) + "the state file cannot be written (");
        ASSERT_NE(at, std::string::npos) << told;
        EXPECT_NE(told.find("): nothing changed\n", at), std::string::npos) << told;
    }
    EXPECT_EQ(told.find("renamed"), std::string::npos) << told;
    EXPECT_EQ(told.find("removed"), std::string::npos) << told;
    EXPECT_EQ(told.find("described"), std::string::npos) << told;
    ASSERT_TRUE(service_->board("bus1-4"));
    EXPECT_EQ(service_->board("bus1-4")->description, mqtt_bridge::BoardDescription{});
    EXPECT_FALSE(service_->board("porch"));
    EXPECT_TRUE(service_->blocked().empty());

    // Writable again: the same requests are made.
    std::filesystem::remove(dir_.file("state.json"));
    std::ofstream(dir_.file("state.json")) << kept;
    service_->rename("bus1-4", "porch", events_.answer("rename"));
    service_->runDueJobs(t0_ + 200ms);
    EXPECT_EQ(events_.take(), "renamed bus1-4 porch\nboards\nrename: ok\n");
    EXPECT_NE(stateFile().find("\"porch\""), std::string::npos) << stateFile();
}

// A new ID keeps the board's name and key (Home Assistant's IDs); an ID that is
// another board's, known or only answering there, is refused before anything is
// sent. A board found later at the old ID takes the name with "-2".
TEST_F(ServiceTest, SetIdKeepsNameAndKeyAndRefusesATakenId) {
    wire_.boards.push_back({});
    wire_.boards.back().state.id = 12; // answers, unknown to the bridge
    service_->runDueJobs(t0_);
    events_.take();
    const struct {
        const char* board;
        int id;
        Result::Kind kind;
    } refused[] = {
        {"pump", 5, Result::Kind::NotAllowed},
        {"nobody", 5, Result::Kind::UnknownBoard},
        {"bus1-4", 0, Result::Kind::BadRequest},
        {"bus1-4", 1, Result::Kind::IdTaken}, // pump's
        {"bus1-4", 12, Result::Kind::IdTaken}, // asked first
    };
    for (const auto& c : refused) {
        std::optional<Result> answer;
        service_->setId(c.board, c.id, [&](const Result& result) { answer = result; });
        service_->runDueJobs(t0_ + 100ms);
        ASSERT_TRUE(answer) << c.board << " " << c.id;
        EXPECT_EQ(answer->kind, c.kind) << c.id << ": " << answer->error;
    }
    EXPECT_EQ(wire_.at(4).state.id, 4) << "nothing was sent";
    events_.take();

    service_->setId("bus1-4", 9, events_.answer("set-id"));
    service_->runDueJobs(t0_ + 200ms);
    EXPECT_EQ(events_.take(), "boards\nset-id: ok\n");
    EXPECT_EQ(wire_.boards[1].state.id, 9) << "the board was told";
    const auto moved = service_->board("bus1-4");
    ASSERT_TRUE(moved);
    EXPECT_EQ(moved->id, 9);
    EXPECT_EQ(moved->key, "bus1-4");
    EXPECT_NE(stateFile().find("\"key\": \"bus1-4\""), std::string::npos) << stateFile();
    service_->runDueJobs(t0_ + 2s);
    EXPECT_TRUE(service_->board("bus1-4")->online) << "polled at its new ID";

    // A rename to another ID's name is refused (as the configuration does).
    std::optional<Result> clash;
    service_->rename("bus1-4", "bus1-12", [&](const Result& result) { clash = result; });
    ASSERT_TRUE(clash);
    EXPECT_EQ(clash->kind, Result::Kind::NameTaken);
    EXPECT_NE(clash->error.find("is what a board found at ID 12 on line bus1 is named"), std::string::npos)
        << clash->error;

    // Restarted: the key comes back from the file; a board new at ID 4 is bus1-4-2.
    service_.reset();
    wire_.boards.push_back({});
    wire_.boards.back().state.id = 4;
    service_ = std::make_unique<BoardService>(config_);
    service_->setLinkOpener([this](const client::LinkAddress&) { return std::make_unique<MemoryLink>(wire_); });
    ASSERT_TRUE(service_->board("bus1-4"));
    EXPECT_EQ(service_->board("bus1-4")->key, "bus1-4");
    EXPECT_EQ(service_->board("bus1-4")->id, 9);
    service_->runDueJobs(t0_ + 3s);
    mqtt_bridge::ScanResult result;
    service_->scan("bus1", {4}, [&](const mqtt_bridge::ScanResult& done) { result = done; });
    service_->runDueJobs(t0_ + 4s);
    ASSERT_EQ(result.found.size(), 1u);
    EXPECT_EQ(result.found[0].name, "bus1-4-2");
}

// A board removed with a block is not found by later scans, across a restart,
// until a scan asks for its ID by name or the block is lifted by its name.
TEST_F(ServiceTest, ABlockedIdIsLeftOutOfScansUntilLifted) {
    service_->runDueJobs(t0_);
    service_->block("bus1-4", events_.answer("block"));
    service_->runDueJobs(t0_ + 100ms);
    EXPECT_NE(events_.take().find("removed bus1-4\nboards\nblock: ok\n"), std::string::npos);
    ASSERT_EQ(service_->blocked().size(), 1u);
    EXPECT_NE(stateFile().find("\"blocked\""), std::string::npos) << stateFile();

    const auto scanned = [&](std::chrono::milliseconds at) {
        mqtt_bridge::ScanResult result;
        service_->scan("bus1", {2, 3, 4, 5}, [&](const mqtt_bridge::ScanResult& done) { result = done; });
        service_->runDueJobs(t0_ + at);
        return result.found.size();
    };
    EXPECT_EQ(scanned(200ms), 0u);
    // Nor when it is heard answering amid another ID's try.
    wire_.stray = Wire::Stray{3, 4};
    EXPECT_EQ(scanned(250ms), 0u);
    EXPECT_FALSE(wire_.stray) << "the stray reply was sent";
    service_.reset();
    service_ = std::make_unique<BoardService>(config_);
    service_->setLinkOpener([this](const client::LinkAddress&) { return std::make_unique<MemoryLink>(wire_); });
    EXPECT_EQ(service_->blocked().size(), 1u) << "kept in the state file";
    service_->runDueJobs(t0_ + 300ms);
    EXPECT_EQ(scanned(400ms), 0u);

    std::optional<Result> answer;
    service_->unblock("nobody", [&](const Result& result) { answer = result; });
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->kind, Result::Kind::UnknownBoard);
    service_->unblock("bus1-4", [&](const Result& result) { answer = result; });
    EXPECT_TRUE(answer->ok()) << answer->error;
    EXPECT_TRUE(service_->blocked().empty());
    EXPECT_EQ(scanned(500ms), 1u);

    // Blocked again, then asked for by a scan of that ID.
    service_->block("bus1-4", nullptr);
    service_->runDueJobs(t0_ + 600ms);
    ASSERT_EQ(service_->blocked().size(), 1u);
    service_->unblockIds("bus1", {4});
    EXPECT_TRUE(service_->blocked().empty());
    EXPECT_EQ(stateFile().find("\"blocked\""), std::string::npos) << stateFile();
}

} // namespace
