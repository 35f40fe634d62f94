// Fuzz target of what the MQTT bridge reads from the network: messages from the
// broker (any topic under the base topic, any payload, retained or not) through
// Bridge::handleMessage and the topic parser, with what the bridge publishes
// recorded.
//
// Three boards in memory (the simulated board's own answers, board::answerRequest):
// "pump" (ID 1) and "fan" (ID 2) share one link, "gate" (ID 3) has another. The
// bridge runs without threads; after each message it runs the jobs that are due,
// so a command has reached its board and been answered before the checks:
//  - a valid command (ON, OFF, TOGGLE in any case with white space around, at most
//    16 bytes, not retained, on <base>/<board>/relay/0..3/set) switches that relay
//    of that board and is answered on <base>/<board>/relay/K with its new state;
//    PULSE:MS (10 to 3600000) switches it on: the jobs run at one time point, so
//    a pulse's off never falls due (no board has a pulse_ms: a bare PULSE is none);
//  - a message that names a board's relay but carries no valid command leaves every
//    relay as it was, and one that reaches a relay is answered with its state;
//  - nothing is published under another board's topics, nor for a message that
//    names no configured board; a request (no [[line]] to scan, no board found to
//    rename or remove) is answered on its response topic only;
//  - the topic parser splits exactly the topics it can build again.
// The bridge lives across inputs, so what a message leaves behind piles up over a
// run: libFuzzer's -rss_limit_mb and -malloc_limit_mb bound the memory.
//
// Input: messages, each a flags byte, then its topic pieces and payload (see
// readMessage). Built as a libFuzzer program with clang (TOLVANE_FUZZ) and, with
// any compiler, as a replay program that runs the committed seeds (replay_main.cpp).
#include "board_state.h"
#include "bridge.h"
#include "config.h"
#include "log.h"
#include "topics.h"

#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace {

[[noreturn]] void fail(const std::string& what) {
    std::fprintf(stderr, "bridge_fuzz: %s\n", what.c_str());
    std::abort();
}

// No [[line]]: nothing is scanned, and the state file (in a folder that does not
// exist) is never read, nor written (a pulse's try fails, and says so in the log).
const char* const kConfig = R"(discovery = true
state_directory = "/nonexistent/tolvane-bridge-fuzz"
[broker]
client_id = "fuzz"
[[board]]
name = "pump"
id = 1
host = "link-a.invalid"
poll_ms = 3600000
[[board]]
name = "fan"
id = 2
host = "link-a.invalid"
poll_ms = 3600000
[[board]]
name = "gate"
id = 3
host = "link-b.invalid"
poll_ms = 3600000
)";

struct SimulatedBoard {
    std::string name;
    board::BoardState state;
};

std::vector<SimulatedBoard> boards;

// One wire with some of the boards on it; each answers its own requests at once.
class MemoryLink final : public client::ByteLink {
public:
    explicit MemoryLink(std::vector<SimulatedBoard*> onLine) : onLine_(std::move(onLine)) {}
    void send(std::span<const std::uint8_t> bytes, const client::InterruptCheck&) override {
        lastRequest_ = relay::frame_text(bytes);
        for (SimulatedBoard* board : onLine_)
            if (auto answer = board::answerRequest(board->state, bytes)) {
                inbox_.insert(inbox_.end(), answer->reply.begin(), answer->reply.end());
                board::applyEffect(board->state, answer->effect);
            }
    }
    bool receive(std::vector<std::uint8_t>& out, common::Deadline) override {
        if (inbox_.empty())
            fail("the bridge waits for a reply to " + lastRequest_ +
                 " that the boards in memory did not send");
        out.insert(out.end(), inbox_.begin(), inbox_.end());
        inbox_.clear();
        return true;
    }
    void discardInput() override { inbox_.clear(); }
    void setBaud(int) override {}
    bool isSerial() const override { return false; }
    int pollDescriptor() const override { return -1; }

private:
    std::vector<SimulatedBoard*> onLine_;
    std::vector<std::uint8_t> inbox_;
    std::string lastRequest_;
};

struct Publication {
    std::string topic;
    std::string payload;
};

class Recorder final : public mqtt_bridge::Publisher {
public:
    bool publish(const std::string& topic, std::string_view payload, bool) override {
        sent.push_back({topic, std::string(payload)});
        return true;
    }
    std::vector<Publication> sent;
};

mqtt_bridge::BridgeConfig* config = nullptr;
Recorder* recorder = nullptr;
mqtt_bridge::Bridge* bridge = nullptr;
// The one time point every job runs at.
mqtt_bridge::SteadyClock::time_point jobTime;

const std::string kRequests = "tolvane/bridge/fuzz/request/";
const std::string kResponses = "tolvane/bridge/fuzz/response/";

// What the bridge should take as a command, worked out here on its own terms.
struct Expected {
    int board = -1; // named by the topic's board level, -1 for none configured
    int relay = -1; // 0..3 when the topic is that relay's set topic
    enum class Action { None, On, Off, Toggle } action = Action::None;
    std::string mayPublishUnder; // the topics an answer may go to; "" for none
};

Expected expect(const std::string& topic, std::string_view payload, bool retain) {
    Expected result;
    const std::string base = "tolvane/";
    // A request is answered on the response topics, whatever it asks.
    if (topic.starts_with(kRequests))
        result.mayPublishUnder = kResponses;
    if (!topic.starts_with(base))
        return result;
    for (std::size_t k = 0; k < boards.size(); ++k) {
        const std::string prefix = base + boards[k].name + "/";
        if (!topic.starts_with(prefix))
            continue;
        result.board = static_cast<int>(k);
        result.mayPublishUnder = prefix;
        const std::string relayPrefix = prefix + "relay/";
        if (topic.size() == relayPrefix.size() + 5 && topic.starts_with(relayPrefix) &&
            topic.ends_with("/set") && topic[relayPrefix.size()] >= '0' &&
            topic[relayPrefix.size()] <= '3')
            result.relay = topic[relayPrefix.size()] - '0';
    }
    if (result.relay < 0 || retain || payload.size() > 16)
        return result;
    std::string word;
    for (char c : payload)
        if (c != ' ' && c != '\t' && c != '\r' && c != '\n')
            word += (c >= 'a' && c <= 'z') ? static_cast<char>(c - 32) : c;
    // White space only around the word: "O N" is no command.
    const std::size_t first = payload.find_first_not_of(" \t\r\n");
    const std::size_t last = payload.find_last_not_of(" \t\r\n");
    if (first == std::string_view::npos || last - first + 1 != word.size())
        return result;
    if (word == "ON")
        result.action = Expected::Action::On;
    else if (word == "OFF")
        result.action = Expected::Action::Off;
    else if (word == "TOGGLE")
        result.action = Expected::Action::Toggle;
    else if (word.starts_with("PULSE:") && word.size() > 6 && word.size() <= 13 &&
             word.find_first_not_of("0123456789", 6) == std::string::npos) {
        const long ms = std::stol(word.substr(6));
        if (ms >= 10 && ms <= 3'600'000)
            result.action = Expected::Action::On;
    }
    return result;
}

class Reader {
public:
    Reader(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}
    bool empty() const { return at_ >= size_; }
    std::uint8_t byte() { return at_ < size_ ? data_[at_++] : 0; }
    std::string text(std::size_t length) {
        const std::size_t take = std::min(length, size_ - std::min(at_, size_));
        std::string out(reinterpret_cast<const char*>(data_ + at_), take);
        at_ += take;
        return out;
    }

private:
    const std::uint8_t* data_;
    std::size_t size_;
    std::size_t at_ = 0;
};

struct Message {
    std::string topic;
    std::string payload;
    bool retain = false;
};

// flags: bit 0 retained; bits 1-2 the topic's form; bits 3-4 the board (0-2, 3 =
// one not configured); bit 5 the payload repeated to 5000 bytes; bit 6 a request
// instead (the form is not read).
//   form 0: tolvane/<board>/relay/<level>/set     level: length byte, bytes
//   form 1: <topic>                               length: two bytes (little end)
//   form 2: tolvane/<name>/relay/<level>/set      name, level: length byte, bytes
//   form 3: tolvane/<board>/<rest>                rest: length byte, bytes
//   request: tolvane/bridge/fuzz/request/<name>   bits 3-4: scan, rename, remove, or
//                                                 a name (length byte, bytes)
// then the payload: a length byte (255: two more bytes give the length), bytes.
Message readMessage(Reader& in) {
    Message message;
    const std::uint8_t flags = in.byte();
    message.retain = flags & 1;
    const int form = flags >> 1 & 3;
    const int boardIndex = flags >> 3 & 3;
    const std::string board = boardIndex < 3 ? boards[boardIndex].name : std::string("well");
    if (flags & 0x40) {
        static const char* const known[] = {"scan", "rename", "remove"};
        message.topic = kRequests + (boardIndex < 3 ? std::string(known[boardIndex]) : in.text(in.byte()));
    } else switch (form) {
    case 0:
        message.topic = "tolvane/" + board + "/relay/" + in.text(in.byte()) + "/set";
        break;
    case 1: {
        const std::size_t length = in.byte() | static_cast<std::size_t>(in.byte()) << 8;
        message.topic = in.text(length);
        break;
    }
    case 2: {
        const std::string name = in.text(in.byte());
        message.topic = "tolvane/" + name + "/relay/" + in.text(in.byte()) + "/set";
        break;
    }
    default:
        message.topic = "tolvane/" + board + "/" + in.text(in.byte());
        break;
    }
    std::size_t length = in.byte();
    if (length == 255)
        length = in.byte() | static_cast<std::size_t>(in.byte()) << 8;
    message.payload = in.text(length);
    if ((flags & 0x20) && !message.payload.empty())
        while (message.payload.size() < 5000)
            message.payload += message.payload.substr(0, 5000 - message.payload.size());
    return message;
}

std::uint8_t relaysOf(std::size_t k) {
    return boards[k].state.relays & relay::kRelayMask;
}

void checkMessage(const Message& message) {
    std::array<std::uint8_t, 3> before{};
    for (std::size_t k = 0; k < boards.size(); ++k)
        before[k] = relaysOf(k);
    recorder->sent.clear();

    bridge->handleMessage(message.topic, message.payload, message.retain);
    bridge->runDueJobs(jobTime);

    const Expected expected = expect(message.topic, message.payload, message.retain);
    for (std::size_t k = 0; k < boards.size(); ++k) {
        std::uint8_t want = before[k];
        if (static_cast<int>(k) == expected.board && expected.relay >= 0) {
            const std::uint8_t bit = static_cast<std::uint8_t>(1u << expected.relay);
            if (expected.action == Expected::Action::On)
                want |= bit;
            else if (expected.action == Expected::Action::Off)
                want &= static_cast<std::uint8_t>(~bit);
            else if (expected.action == Expected::Action::Toggle)
                want ^= bit;
        }
        if (relaysOf(k) != want)
            fail("board " + boards[k].name + "'s relays are " + std::to_string(relaysOf(k)) +
                 " after the message on " + message.topic + ", expected " + std::to_string(want));
    }

    const std::string& own = expected.mayPublishUnder;
    for (const Publication& sent : recorder->sent)
        if (own.empty() || !sent.topic.starts_with(own))
            fail("published on " + sent.topic + " for a message on " + message.topic);
    // A command, or a payload that is none, on a relay's set topic is answered
    // with the relay's state (retained and oversized messages are not).
    const bool answered = expected.relay >= 0 && !message.retain && message.payload.size() <= 16;
    if (answered) {
        const std::string topic = own + "relay/" + std::to_string(expected.relay);
        const std::string state(
            mqtt_bridge::onOff(relaysOf(static_cast<std::size_t>(expected.board)) >> expected.relay & 1));
        const Publication* last = nullptr;
        for (const Publication& sent : recorder->sent)
            if (sent.topic == topic)
                last = &sent;
        if (!last || last->payload != state)
            fail("the message on " + message.topic + " was not answered with the relay's state " +
                 state + " on " + topic);
    }

    // The parser splits what it can build again, and nothing else.
    const mqtt_bridge::Topics& topics = bridge->topics();
    if (const auto set = topics.parseSet(message.topic)) {
        if ("tolvane/" + set->board + "/relay/" + set->relay + "/set" != message.topic)
            fail("the topic parser split " + message.topic + " into pieces that do not make it");
        if (set->board.empty() || set->relay.empty() ||
            set->board.find('/') != std::string::npos || set->relay.find('/') != std::string::npos)
            fail("the topic parser gave an empty or split level for " + message.topic);
    } else if (expected.relay >= 0) {
        fail("the topic parser turned down the set topic " + message.topic);
    }
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    mqtt_bridge::Log::init(false);
    config = new mqtt_bridge::BridgeConfig(mqtt_bridge::parseConfig(kConfig, "bridge_fuzz.toml"));
    for (const mqtt_bridge::BoardConfig& board : config->boards) {
        SimulatedBoard simulated{board.name, {}};
        simulated.state.id = board.id;
        boards.push_back(simulated);
    }
    recorder = new Recorder;
    bridge = new mqtt_bridge::Bridge(*config, *recorder);
    bridge->setLinkOpener([](const client::LinkAddress& address) -> std::unique_ptr<client::ByteLink> {
        std::vector<SimulatedBoard*> onLine;
        for (std::size_t k = 0; k < config->boards.size(); ++k)
            if (config->boards[k].link.host == address.host)
                onLine.push_back(&boards[k]);
        return std::make_unique<MemoryLink>(onLine);
    });
    jobTime = mqtt_bridge::SteadyClock::now();
    bridge->runDueJobs(jobTime);
    for (const SimulatedBoard& board : boards) {
        bool online = false;
        for (const Publication& sent : recorder->sent)
            online = online || (sent.topic == "tolvane/" + board.name + "/availability" &&
                                sent.payload == "online");
        if (!online)
            fail("board " + board.name + " did not come online");
    }
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    Reader in(data, size);
    // A bound on the messages per input keeps each run short.
    for (int count = 0; count < 64 && !in.empty(); ++count)
        checkMessage(readMessage(in));
    return 0;
}
