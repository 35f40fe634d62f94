// The board's responder on given time points: what it sends for each request, when,
// and what it does with garbage and torn frames. No processes, no sockets, no sleeps.
#include "board_state.h"
#include "frame.h"
#include "options.h"
#include "responder.h"

#include <gtest/gtest.h>

#include <random>
#include <sstream>

namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;
using board::Action;
using TimePoint = board::Responder::TimePoint;

const TimePoint t0{std::chrono::seconds(50)};

Bytes hex(const std::string& text) {
    Bytes bytes;
    std::istringstream in(text);
    std::string word;
    while (in >> word)
        bytes.push_back(static_cast<std::uint8_t>(std::stoul(word, nullptr, 16)));
    return bytes;
}

std::string show(const std::string& bytes) {
    return relay::frame_text(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
}

// The responder of one link with its boards, settings and log.
struct Fixture {
    explicit Fixture(std::vector<std::uint8_t> ids = {1},
                     std::chrono::milliseconds frameTimeout = 500ms) {
        for (std::uint8_t id : ids) {
            boards.emplace_back();
            boards.back().id = id;
        }
        settings.boardFaults.resize(boards.size());
        responder.emplace("tcp", boards, settings, frameTimeout,
                          [this](const std::string& line) { log.push_back(line); });
    }

    // Feeds `text` at `now` and carries out the actions due then: the bytes sent, in order.
    std::string exchange(const std::string& text, TimePoint now) {
        const Bytes bytes = hex(text);
        responder->receive(bytes, now);
        return run(now);
    }
    std::string run(TimePoint now) {
        std::string sent;
        for (const Action& action : responder->due(now)) {
            if (action.kind == Action::Kind::Send)
                sent += action.bytes;
            else if (action.kind == Action::Kind::Apply)
                board::applyEffect(boards[action.board], action.effect);
        }
        return show(sent);
    }

    std::vector<board::BoardState> boards;
    board::ReplySettings settings;
    std::vector<std::string> log;
    std::optional<board::Responder> responder;
};

constexpr const char* kReadState = "68 01 A7 01 00 A7 16";
constexpr const char* kStateReply = "68 01 00 02 FF FF 03 16";

TEST(BoardResponder, SetIdIsAnsweredFromTheNewIdOrTheOld) {
    for (auto which : {board::SetIdReply::FromNewId, board::SetIdReply::FromOldId}) {
        Fixture f;
        f.settings.setIdReply = which;
        const bool fromNew = which == board::SetIdReply::FromNewId;
        EXPECT_EQ(f.exchange("68 01 A0 01 05 A5 16", t0),
                  fromNew ? "68 05 00 01 00 04 16" : "68 01 00 01 00 00 16");
        EXPECT_EQ(f.boards[0].id, 5);
        EXPECT_EQ(f.exchange(kReadState, t0), "") << "the old ID is no longer answered";
    }
}

// Garbage before a request never costs the request its reply; each case alone.
TEST(BoardResponder, FindsTheRequestBehindGarbage) {
    const char* garbage[] = {
        "01 02 03 16 16 FF",    // bytes that start no frame
        "68 01 A6 FF",          // a start byte with an impossible length
        "68 01 A6 01 00 A6 17", // a false start whose end byte is wrong
        "68 01 A6 05",          // a false start that would swallow the request
        "68 68 68",             // several start bytes
        "68 02 A7 01 00 A4 16", // a frame for another board
    };
    for (const char* g : garbage) {
        Fixture f;
        EXPECT_EQ(f.exchange(std::string(g) + " " + kReadState, t0), kStateReply) << g;
    }
}

// A torn frame waits for its remaining bytes for the frame time-out after its last
// byte, not longer: at the time-out it is dropped, and a whole request then is answered.
TEST(BoardResponder, TornFrameIsDroppedAtTheFrameTimeout) {
    Fixture f({1}, 200ms);
    EXPECT_EQ(f.exchange("68 01 A7", t0), "");
    EXPECT_EQ(f.responder->wakeAt(), t0 + 200ms);
    EXPECT_EQ(f.exchange("01 00 A7 16", t0 + 199ms), kStateReply) << "in time: completed";

    EXPECT_EQ(f.exchange("68 01 A7 01", t0 + 1s), "");
    EXPECT_EQ(f.run(t0 + 1s + 199ms), "");
    EXPECT_EQ(f.run(t0 + 1s + 200ms), "");
    EXPECT_FALSE(f.responder->wakeAt());
    ASSERT_FALSE(f.log.empty());
    EXPECT_NE(f.log.back().find("dropped an incomplete frame: 68 01 A7 01"), std::string::npos)
        << f.log.back();
    // The rest of the torn request arriving late is noise, and the next request is answered.
    EXPECT_EQ(f.exchange(std::string("00 A7 16 ") + kReadState, t0 + 2s), kStateReply);
}

// A random burst (fixed seed): whatever it makes the board say, after the frame
// time-out the next request gets its reply, and nothing is held.
TEST(BoardResponder, CarriesOnAfterARandomBurst) {
    Fixture f;
    std::mt19937 random(20108);
    std::string burst;
    for (int i = 0; i < 5000; ++i)
        burst += relay::frame_text(
                     std::array<std::uint8_t, 1>{static_cast<std::uint8_t>(random())}.data(), 1) +
                 " ";
    f.exchange(burst, t0);
    f.run(t0 + 500ms);
    EXPECT_EQ(f.exchange(kReadState, t0 + 500ms), kStateReply);
    EXPECT_FALSE(f.responder->wakeAt());
}

// Faults are timed actions: a delay, a split with its gap; a reply in progress holds
// back the next request.
TEST(BoardResponder, FaultsBecomeTimedActions) {
    Fixture f;
    std::string error;
    ASSERT_TRUE(board::parseFaults("delay:30,split:20:3", f.settings.faults, error)) << error;
    EXPECT_EQ(f.exchange(std::string(kReadState) + " " + kReadState, t0), "");
    EXPECT_EQ(f.responder->wakeAt(), t0 + 30ms);
    EXPECT_EQ(f.run(t0 + 30ms), "68 01 00");
    EXPECT_EQ(f.responder->wakeAt(), t0 + 50ms);
    EXPECT_EQ(f.run(t0 + 50ms), "02 FF FF 03 16");
    // The second request is answered only now, with its own delay.
    EXPECT_EQ(f.responder->wakeAt(), t0 + 80ms);
    EXPECT_EQ(f.run(t0 + 80ms), "68 01 00");
    EXPECT_EQ(f.run(t0 + 100ms), "02 FF FF 03 16");
    EXPECT_FALSE(f.responder->wakeAt());
}

// Several boards on one line, each with faults of its own: board 100 answers 40 ms
// late while board 3 answers at once.
TEST(BoardResponder, PerBoardFaultsOnASharedLine) {
    char arg0[] = "tolvane-board", a1[] = "--boards", a2[] = "3,100", a3[] = "--board-fault",
         a4[] = "100=delay:40";
    char* argv[] = {arg0, a1, a2, a3, a4};
    board::Options options;
    std::string error;
    ASSERT_EQ(board::parseOptions(5, argv, options, error), board::ParseOutcome::Run) << error;
    ASSERT_EQ(options.boardFaults.size(), 1u);

    Fixture f({3, 100});
    f.settings.boardFaults[1] = options.boardFaults[0].second;
    EXPECT_EQ(f.exchange("68 03 A7 01 00 A5 16", t0), "68 03 00 02 FF FF 01 16");
    EXPECT_EQ(f.exchange("68 64 A7 01 00 C2 16", t0), "");
    EXPECT_EQ(f.run(t0 + 39ms), "");
    EXPECT_EQ(f.run(t0 + 40ms), "68 64 00 02 FF FF 66 16");

    char b3[] = "7=delay:40";
    char* bad[] = {arg0, a1, a2, a3, b3};
    board::Options other;
    EXPECT_EQ(board::parseOptions(5, bad, other, error), board::ParseOutcome::Error);
    EXPECT_NE(error.find("not in --boards"), std::string::npos) << error;
}

// A link that goes away takes its pending bytes, not what the requests asked for.
TEST(BoardResponder, DroppedLinkKeepsTheChangesOfState) {
    Fixture f;
    std::string error;
    ASSERT_TRUE(board::parseFaults("delay:100", f.settings.faults, error));
    EXPECT_EQ(f.exchange("68 01 A2 01 09 AB 16", t0), "");
    const std::vector<Action> left = f.responder->drop();
    ASSERT_EQ(left.size(), 1u);
    EXPECT_EQ(left[0].kind, Action::Kind::Apply);
    EXPECT_EQ(left[0].effect.kind, board::Effect::Kind::RelaysOn);
    EXPECT_FALSE(f.responder->wakeAt());
}

} // namespace

// Two boards on one line, the first answering 100 ms late: by default its reply holds
// back the second board's; with boardsOverlap the second answers at once and the
// first when its delay is over. A second request to the slow board still waits for
// its own first reply.
TEST(BoardResponder, BoardsOnOneLineAnswerInOrderOrEachOnItsOwnTime) {
    const std::string toSlow = "68 03 A7 01 00 A5 16";
    const std::string toFast = "68 04 A7 01 00 A2 16";
    const std::string slowReply = "68 03 00 02 FF FF 01 16";
    const std::string fastReply = "68 04 00 02 FF FF 06 16";
    for (bool overlap : {false, true}) {
        Fixture f({3, 4});
        f.settings.boardsOverlap = overlap;
        f.settings.boardFaults[0].delayMs = 100;
        EXPECT_EQ(f.exchange(toSlow, t0), "") << overlap;
        EXPECT_EQ(f.exchange(toFast, t0 + 46ms), overlap ? fastReply : "") << overlap;
        EXPECT_EQ(f.exchange(toSlow, t0 + 60ms), "") << overlap;
        EXPECT_EQ(f.run(t0 + 100ms), overlap ? slowReply : slowReply + " " + fastReply) << overlap;
        EXPECT_EQ(f.run(t0 + 199ms), "") << overlap;
        EXPECT_EQ(f.run(t0 + 200ms), slowReply) << overlap; // the second request's own delay
    }
}
