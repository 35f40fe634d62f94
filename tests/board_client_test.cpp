// The board client against scripted peers: a TCP listener on loopback and a
// pseudo-terminal pair, each answering requests with the bytes a case asks for
// (split, late, behind noise, from another board, or not at all).
#include "board_client.h"
#include "board_runner.h"
#include "frame.h"
#include "streaming_peer.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <pty.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <thread>

using namespace std::chrono_literals;
using client::Outcome;
using Bytes = std::vector<std::uint8_t>;

namespace {

Bytes reply(std::uint8_t address, std::uint8_t status, Bytes data) {
    Bytes frame{relay::kFrameStart, address, status, static_cast<std::uint8_t>(data.size())};
    // resize + copy: GCC 12 warns falsely (-Warray-bounds) about insert here.
    frame.resize(frame.size() + data.size());
    std::copy(data.begin(), data.end(), frame.end() - static_cast<std::ptrdiff_t>(data.size()));
    frame.push_back(relay::xorOf(frame.data() + 1, frame.size() - 1));
    frame.push_back(relay::kFrameEnd);
    return frame;
}

Bytes concat(std::initializer_list<Bytes> parts) {
    Bytes all;
    for (const auto& p : parts)
        all.insert(all.end(), p.begin(), p.end());
    return all;
}

// What the peer does after reading one 7-byte request.
struct Step {
    enum Kind { Send, Pause, Close, Reset, Ignore } kind;
    Bytes bytes{};
    int ms = 0;
};
using Script = std::vector<Step>; // one script per request; Ignore = read the request and say nothing

bool readRequest(int fd, Bytes& request) {
    request.clear();
    while (request.size() < relay::kRequestLength) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 5000) <= 0)
            return false;
        std::uint8_t b[16];
        const ssize_t n = ::read(fd, b, relay::kRequestLength - request.size());
        if (n <= 0)
            return false;
        request.insert(request.end(), b, b + n);
    }
    return true;
}

void play(int fd, const Script& script, bool tcp) {
    for (const Step& step : script) {
        switch (step.kind) {
        case Step::Send:
            (void)!::write(fd, step.bytes.data(), step.bytes.size());
            break;
        case Step::Pause:
            std::this_thread::sleep_for(std::chrono::milliseconds(step.ms));
            break;
        case Step::Close:
            ::shutdown(fd, SHUT_RDWR);
            break;
        case Step::Reset:
            if (tcp) {
                linger hard{1, 0}; // close with RST
                ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
                ::close(fd);
            }
            break;
        case Step::Ignore:
            break;
        }
    }
}

// A TCP peer on 127.0.0.1 that plays one script per request it reads.
class TcpPeer {
public:
    explicit TcpPeer(std::vector<Script> scripts) {
        listen_ = posix_support::listenOnLoopback(1, port_);
        thread_ = std::thread([this, scripts = std::move(scripts)] {
            const int fd = ::accept(listen_, nullptr, nullptr);
            bool reset = false;
            for (const Script& script : scripts) {
                Bytes request;
                if (!readRequest(fd, request))
                    break;
                requests_.push_back(request);
                play(fd, script, true);
                for (const Step& s : script)
                    reset = reset || s.kind == Step::Reset;
                if (reset)
                    break;
            }
            // Hold the connection until the client is done with it.
            if (!reset) {
                pollfd p{fd, POLLIN, 0};
                ::poll(&p, 1, 5000);
                ::close(fd);
            }
        });
    }
    ~TcpPeer() {
        ::shutdown(listen_, SHUT_RDWR);
        thread_.join();
        ::close(listen_);
    }
    client::LinkAddress address() const {
        return client::parseTcpAddress("127.0.0.1:" + std::to_string(port_));
    }
    const std::vector<Bytes>& requests() const { return requests_; }

private:
    int listen_ = -1;
    std::uint16_t port_ = 0;
    std::thread thread_;
    std::vector<Bytes> requests_;
};

const Bytes kStateReply = reply(5, 0x00, {0xFE, 0xF5}); // input 0 on; relays 1 and 3 on

struct ReplyCase {
    const char* name;
    std::vector<Script> scripts;
    int retries;
    Outcome outcome;
    int tries;
};

class ReplyFraming : public ::testing::TestWithParam<ReplyCase> {};

TEST_P(ReplyFraming, CutsTheAddressedBoardsReplyOutOfTheStream) {
    const ReplyCase& c = GetParam();
    TcpPeer peer(c.scripts);
    auto link = client::openLink(peer.address());
    client::BoardClient board(*link, 300ms, c.retries);
    client::BoardState state;
    const auto exchange = board.readState(5, state);
    EXPECT_EQ(exchange.outcome, c.outcome);
    if (std::string(c.name) == "version_sized_reply_to_a_state_read") {
        ASSERT_EQ(exchange.ignored.size(), 1u);
        EXPECT_NE(exchange.ignored[0].find("data length"), std::string::npos) << exchange.ignored[0];
    }
    EXPECT_EQ(exchange.tries, c.tries);
    EXPECT_EQ(exchange.request, (Bytes{0x68, 0x05, 0xA7, 0x01, 0x00, 0xA3, 0x16}));
    if (c.outcome == Outcome::Ok) {
        EXPECT_EQ(exchange.reply->frame, kStateReply);
        EXPECT_EQ(state, (client::BoardState{0x01, 0x0A}));
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ReplyFraming,
    ::testing::Values(
        ReplyCase{"whole", {{{Step::Send, kStateReply}}}, 0, Outcome::Ok, 1},
        ReplyCase{"split_in_two_segments",
                  {{{Step::Send, Bytes(kStateReply.begin(), kStateReply.begin() + 3)},
                    {Step::Pause, {}, 80},
                    {Step::Send, Bytes(kStateReply.begin() + 3, kStateReply.end())}}},
                  0, Outcome::Ok, 1},
        // The cutting itself (noise, false starts, echo, other boards) is tested on the
        // cutter; here only that the client takes what the cutter takes.
        ReplyCase{"version_sized_reply_to_a_state_read",
                  {{{Step::Send, concat({reply(5, 0x00, Bytes(16, 'V')), kStateReply})}}}, 0,
                  Outcome::Ok, 1},
        ReplyCase{"success_too_short_for_state", {{{Step::Send, reply(5, 0x00, {0x00})}}}, 0,
                  Outcome::NoReply, 1},
        ReplyCase{"board_error", {{{Step::Send, reply(5, 0x83, {0x00})}}}, 0, Outcome::BoardError, 1},
        ReplyCase{"silent_on_every_retry", {{{Step::Ignore}}, {{Step::Ignore}}}, 1, Outcome::NoReply, 2},
        // Nothing to the first try, the reply to the second.
        ReplyCase{"answered_on_the_retry", {{{Step::Ignore}}, {{Step::Send, kStateReply}}}, 1, Outcome::Ok, 2}),
    [](const auto& info) { return std::string(info.param.name); });

// A version is the board's whole 16-byte field; shorter data is some other reply
// (here a state reply's two bytes) and is passed over, noted, like a frame of
// another board.
TEST(BoardClientVersion, TakesOnlyTheWholeVersionField) {
    Bytes field(16, 0x00);
    std::copy_n("V2.1", 4, field.begin());
    const struct {
        const char* name;
        Bytes sent;
        Outcome outcome;
        std::string version;
        std::size_t ignored;
    } cases[] = {
        {"the field", reply(5, 0x00, field), Outcome::Ok, "V2.1", 0},
        {"an empty text is still a version", reply(5, 0x00, Bytes(16, 0x00)), Outcome::Ok, "", 0},
        {"a state reply, then the version", concat({reply(5, 0x00, {0xFE, 0xF5}), reply(5, 0x00, field)}),
         Outcome::Ok, "V2.1", 1},
        {"two bytes only", reply(5, 0x00, {'O', 'K'}), Outcome::NoReply, "", 1},
        {"no data", reply(5, 0x00, {}), Outcome::NoReply, "", 1},
        {"fifteen bytes", reply(5, 0x00, Bytes(field.begin(), field.end() - 1)), Outcome::NoReply, "", 1},
        // An error status carries no version and is the board's answer.
        {"an error status", reply(5, 0x81, {0x00}), Outcome::BoardError, "", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TcpPeer peer({{{Step::Send, c.sent}}});
        auto link = client::openLink(peer.address());
        client::BoardClient board(*link, 200ms);
        std::string version = "(untouched)";
        const auto exchange = board.readVersion(5, version);
        EXPECT_EQ(exchange.outcome, c.outcome);
        if (c.outcome == Outcome::Ok) {
            EXPECT_EQ(version, c.version);
        }
        ASSERT_EQ(exchange.ignored.size(), c.ignored);
        if (c.ignored) {
            EXPECT_NE(exchange.ignored[0].find("not a version"), std::string::npos) << exchange.ignored[0];
        }
    }
}

TEST(BoardClientErrors, BoardErrorCarriesTheStatusText) {
    const std::pair<std::uint8_t, const char*> table[] = {
        {0x01, "Reset Device Error!"}, {0x80, "Length Error!"},    {0x81, "XOR Error!"},
        {0x82, "Invalid Command!"},    {0x83, "Parameter Error!"}, {0x42, ""}};
    std::vector<Script> scripts;
    for (const auto& [status, text] : table)
        scripts.push_back({{Step::Send, reply(9, status, {0x00})}});
    TcpPeer peer(scripts);
    auto link = client::openLink(peer.address());
    client::BoardClient board(*link, 500ms);
    for (const auto& [status, text] : table) {
        const auto exchange = board.reset(9);
        ASSERT_EQ(exchange.outcome, Outcome::BoardError) << int(status);
        EXPECT_EQ(exchange.reply->status, status);
        EXPECT_EQ(exchange.statusText(), text);
    }
}

TEST(BoardClientErrors, ClosedOrResetConnectionIsALinkError) {
    for (Step::Kind ending : {Step::Close, Step::Reset}) {
        TcpPeer peer({{{Step::Send, {0x68, 0x05}}, {ending}}});
        auto link = client::openLink(peer.address());
        client::BoardClient board(*link, 2000ms, 3);
        client::BoardState state;
        const auto started = std::chrono::steady_clock::now();
        try {
            board.readState(5, state);
            ADD_FAILURE() << "no LinkError";
        } catch (const client::LinkError& e) {
            if (ending == Step::Reset)
                EXPECT_EQ(e.code(), ECONNRESET) << e.what();
            else
                EXPECT_NE(std::string(e.what()).find("closed"), std::string::npos) << e.what();
        }
        // Not after the timeout and its retries: at once.
        EXPECT_LT(std::chrono::steady_clock::now() - started, 1500ms);
        EXPECT_THROW(board.readState(5, state), client::LinkError);
    }
}

// The wait, draining included, ends at the timeout against a peer that never stops
// sending. The bound is loose on purpose: what matters is that the wait ends.
TEST(BoardClientWaits, StreamingPeerIsBoundedByTheTimeout) {
    testing_support::StreamingPeer peer;
    ASSERT_NE(peer.port(), 0);
    const auto started = std::chrono::steady_clock::now();
    {
        auto link = client::openLink(client::parseTcpAddress("127.0.0.1:" + std::to_string(peer.port())));
        client::BoardClient board(*link, 200ms, 1);
        client::BoardState state;
        const auto exchange = board.readState(5, state);
        EXPECT_EQ(exchange.outcome, Outcome::NoReply);
        EXPECT_EQ(exchange.tries, 2);
    }
    EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
}

// The interrupt check is asked while waiting; once it says so, the call ends with
// Interrupted long before the timeout.
TEST(BoardClientWaits, InterruptCheckEndsTheWait) {
    TcpPeer peer(std::vector<Script>{Script{Step{Step::Ignore}}});
    auto link = client::openLink(peer.address());
    client::BoardClient board(*link, 60s);
    int asked = 0;
    board.setInterruptCheck([&] { return ++asked >= 3; });
    const auto started = std::chrono::steady_clock::now();
    client::BoardState state;
    EXPECT_THROW(board.readState(5, state), client::Interrupted);
    EXPECT_EQ(asked, 3);
    EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
}

TEST(BoardClientErrors, RefusedConnectionIsALinkError) {
    // A bound port where nothing listens refuses connections.
    const int bound = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(bound, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    socklen_t length = sizeof a;
    ::getsockname(bound, reinterpret_cast<sockaddr*>(&a), &length);
    try {
        client::openLink(client::parseTcpAddress("127.0.0.1:" + std::to_string(ntohs(a.sin_port))));
        ADD_FAILURE() << "connected";
    } catch (const client::LinkError& e) {
        EXPECT_EQ(e.code(), ECONNREFUSED);
        EXPECT_NE(std::string(e.what()).find("Connection refused"), std::string::npos) << e.what();
    }
    ::close(bound);
}

TEST(TcpAddress, ParsesHostsAndPortsAndRejectsMalformedOnes) {
    struct Case {
        const char* text;
        const char* host; // nullptr: rejected
        std::uint16_t port;
    };
    const Case cases[] = {
        {"localhost", "localhost", 20108},
        {"127.0.0.1:1502", "127.0.0.1", 1502},
        {"[::1]:9", "::1", 9},
        {"[::1]", "::1", 20108},
        {"::1", "::1", 20108},
        {"board-7.lan:65535", "board-7.lan", 65535},
        {"", nullptr, 0},
        {":20108", nullptr, 0},
        {"host:", nullptr, 0},
        {"host:0", nullptr, 0},
        {"host:65536", nullptr, 0},
        {"host:12x", nullptr, 0},
        {"host:-1", nullptr, 0},
        {"[::1", nullptr, 0},
        {"[::1]x", nullptr, 0},
        {"bad host", nullptr, 0},
        {"a;rm -rf", nullptr, 0},
    };
    for (const Case& c : cases) {
        if (c.host) {
            const auto a = client::parseTcpAddress(c.text);
            EXPECT_EQ(a.host, c.host) << c.text;
            EXPECT_EQ(a.port, c.port) << c.text;
        } else {
            EXPECT_THROW(client::parseTcpAddress(c.text), std::invalid_argument) << c.text;
        }
    }
}

// A pseudo-terminal pair: the client opens the slave, the test plays the board on
// the master.
class PtyPair {
public:
    PtyPair() {
        char name[128];
        if (::openpty(&master_, &slave_, name, nullptr, nullptr) == 0)
            path_ = name;
    }
    ~PtyPair() {
        if (master_ >= 0)
            ::close(master_);
        if (slave_ >= 0)
            ::close(slave_);
    }
    int master() const { return master_; }
    const std::string& path() const { return path_; }
    speed_t slaveSpeed() const {
        termios t{};
        ::tcgetattr(slave_, &t);
        return cfgetospeed(&t);
    }
    void closeMaster() {
        ::close(master_);
        master_ = -1;
    }

private:
    int master_ = -1;
    int slave_ = -1; // held so that the line settings outlive the client's close
    std::string path_;
};

client::LinkAddress serialAddress(const std::string& device, int baud = 9600) {
    client::LinkAddress a;
    a.kind = client::LinkAddress::Kind::Serial;
    a.device = device;
    a.baud = baud;
    return a;
}

// A loopback listener that never accepts; listen() with the given backlog.
class SilentListener {
public:
    explicit SilentListener(int backlog) {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
        ::listen(fd_, backlog);
        socklen_t length = sizeof a;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &length);
        port_ = ntohs(a.sin_port);
    }
    ~SilentListener() { ::close(fd_); }
    int fd() const { return fd_; }
    client::LinkAddress address() const {
        return client::parseTcpAddress("127.0.0.1:" + std::to_string(port_));
    }
    // Whether a connection waits in the accept queue, within five seconds.
    bool connectionQueued() const {
        pollfd p{fd_, POLLIN, 0};
        return ::poll(&p, 1, 5000) == 1;
    }

private:
    int fd_ = -1;
    std::uint16_t port_ = 0;
};

// A check that says "interrupt" on its third call: called once, it would not end the
// wait, so the wait must wake up to ask it again.
struct ThirdCallInterrupts {
    int asked = 0;
    client::InterruptCheck check() {
        return [this] { return ++asked >= 3; };
    }
};

// Far more than the socket or terminal buffers hold, so that the send waits for room.
void expectSendInterrupted(client::ByteLink& link, std::size_t size) {
    const Bytes flood(size, 0x55);
    ThirdCallInterrupts interrupt;
    // Without the check asked, the send would end after its own limit with a LinkError.
    EXPECT_THROW(link.send(flood, interrupt.check()), client::Interrupted);
    EXPECT_EQ(interrupt.asked, 3);
}

// A peer that takes the connection and never reads: the send waits for room.
TEST(BoardClientWaits, InterruptCheckEndsASendIntoAPeerThatNeverReads) {
    SilentListener listener(1);
    auto link = client::openLink(listener.address());
    ASSERT_TRUE(listener.connectionQueued());
    const int peer = ::accept(listener.fd(), nullptr, nullptr);
    ASSERT_GE(peer, 0);
    expectSendInterrupted(*link, 64u << 20);
    ::close(peer);
}

// The terminal's far end never reads: the line is full, the send waits for room.
TEST(BoardClientWaits, InterruptCheckEndsASendIntoAFullSerialLine) {
    PtyPair pty;
    ASSERT_FALSE(pty.path().empty());
    auto link = client::openLink(serialAddress(pty.path()));
    expectSendInterrupted(*link, 4u << 20);
}

// With the accept queue full (a backlog of 0 holds one connection) the listener drops
// further connection requests, and a connect waits for its whole timeout.
TEST(BoardClientWaits, InterruptCheckEndsAConnectToAFullAcceptQueue) {
    SilentListener listener(0);
    auto filler = client::openLink(listener.address());
    ASSERT_TRUE(listener.connectionQueued());
    ThirdCallInterrupts interrupt;
    try {
        client::openLink(listener.address(), client::kDefaultConnectTimeout, interrupt.check());
        ADD_FAILURE() << "connected although the accept queue is full";
    } catch (const client::Interrupted&) {
        EXPECT_EQ(interrupt.asked, 3);
    }
    // The same connect without a check waits out its timeout.
    EXPECT_THROW(client::openLink(listener.address(), 200ms), client::LinkError);
}

TEST(SerialLink, ExchangesOverAPseudoTerminalAndSetsTheRate) {
    PtyPair pty;
    ASSERT_FALSE(pty.path().empty());
    auto link = client::openLink(serialAddress(pty.path(), 38400));
    EXPECT_TRUE(link->isSerial());
    EXPECT_EQ(pty.slaveSpeed(), B38400);
    link->setBaud(115200);
    EXPECT_EQ(pty.slaveSpeed(), B115200);
    EXPECT_THROW(link->setBaud(14400), std::invalid_argument);

    std::thread boardSide([&] {
        Bytes request;
        if (readRequest(pty.master(), request))
            play(pty.master(), {{Step::Send, {0x55}}, {Step::Pause, {}, 30}, {Step::Send, kStateReply}}, false);
    });
    client::BoardClient board(*link, 1000ms);
    client::BoardState state;
    const auto exchange = board.readState(5, state);
    boardSide.join();
    EXPECT_EQ(exchange.outcome, Outcome::Ok);
    EXPECT_EQ(state, (client::BoardState{0x01, 0x0A}));
}

TEST(SerialLink, FarEndGoneIsALinkError) {
    PtyPair pty;
    auto link = client::openLink(serialAddress(pty.path()));
    client::BoardClient board(*link, 2000ms);
    pty.closeMaster();
    client::BoardState state;
    EXPECT_THROW(board.readState(5, state), client::LinkError);
}

TEST(SerialLink, DeviceThatCannotBeOpenedSaysWhyAndWhatToDo) {
    try {
        client::openLink(serialAddress("/dev/tolvane-no-such-device"));
        ADD_FAILURE() << "opened";
    } catch (const client::LinkError& e) {
        EXPECT_EQ(e.code(), ENOENT);
        EXPECT_NE(std::string(e.what()).find("No such file or directory"), std::string::npos);
        EXPECT_NE(std::string(e.what()).find("plugged in"), std::string::npos);
    }
    // A regular file is no serial device.
    try {
        client::openLink(serialAddress("/proc/self/status"));
        ADD_FAILURE() << "opened";
    } catch (const client::LinkError& e) {
        EXPECT_EQ(e.code(), ENOTTY) << e.what();
    }
    // A port held by another program.
    PtyPair pty;
    auto first = client::openLink(serialAddress(pty.path()));
    try {
        client::openLink(serialAddress(pty.path()));
        ADD_FAILURE() << "opened twice";
    } catch (const client::LinkError& e) {
        EXPECT_EQ(e.code(), EBUSY);
        EXPECT_NE(std::string(e.what()).find("another program"), std::string::npos) << e.what();
    }
    EXPECT_THROW(client::openLink(serialAddress(pty.path(), 14400)), std::invalid_argument);
}

TEST(SerialLink, ComNamesGoThroughTheComRule) {
    PtyPair pty;
    ::setenv("TOLVANE_COM7", pty.path().c_str(), 1);
    auto link = client::openLink(serialAddress("COM7"));
    ::unsetenv("TOLVANE_COM7");
    std::thread boardSide([&] {
        Bytes request;
        if (readRequest(pty.master(), request))
            play(pty.master(), {{Step::Send, reply(1, 0x00, {0x00})}}, false);
    });
    client::BoardClient board(*link, 1000ms);
    EXPECT_EQ(board.reset(1).outcome, Outcome::Ok);
    boardSide.join();
}

// The real board program over both links; Set ID answered from the new ID (the
// default, as a real board may) and from the old one.
TEST(AgainstTheBoard, EveryOperationOverTcpAndPty) {
    for (const char* setIdReply : {"new", "old"}) {
        SCOPED_TRACE(std::string("--set-id-reply ") + setIdReply);
        posix_support::BoardRunner runner(
            {"--tcp", "127.0.0.1:0", "--pty", "--id", "3", "--set-id-reply", setIdReply});
        ASSERT_TRUE(runner.ready()) << runner.failure();
        for (bool tcp : {true, false}) {
            auto link = client::openLink(tcp ? client::parseTcpAddress("127.0.0.1:" + std::to_string(runner.tcpPort()))
                                             : serialAddress(runner.ptySlave()));
            client::BoardClient board(*link, 1000ms);
            runner.command("relays 0000");
            runner.command("inputs 0101");
            EXPECT_EQ(board.relaysOn(3, 0b1001).outcome, Outcome::Ok);
            EXPECT_EQ(board.relaysOff(3, 0b0001).outcome, Outcome::Ok);
            client::BoardState state;
            ASSERT_EQ(board.readState(3, state).outcome, Outcome::Ok);
            EXPECT_EQ(state, (client::BoardState{0b0101, 0b1000}));
            std::string version;
            ASSERT_EQ(board.readVersion(3, version).outcome, Outcome::Ok);
            EXPECT_EQ(version, "TOLVANE-B V1.0");
            EXPECT_EQ(board.request(3, 0xA5, 0).outcome, Outcome::BoardError);
            EXPECT_EQ(board.request(3, 0xA5, 0).statusText(), "Invalid Command!");
            EXPECT_EQ(board.setId(3, 0).statusText(), "Parameter Error!");
            const auto moved = board.setId(3, 77);
            ASSERT_EQ(moved.outcome, Outcome::Ok);
            EXPECT_EQ(moved.reply->address, std::string(setIdReply) == "new" ? 77 : 3);
            ASSERT_EQ(board.readState(77, state).outcome, Outcome::Ok) << "confirmed from the new ID";
            EXPECT_EQ(board.setId(77, 3).outcome, Outcome::Ok);
            EXPECT_EQ(board.reset(3).outcome, Outcome::Ok);
        }
    }
}

// Two boards on one line, one of them with a delay of its own: each answers its own
// reads, the delayed one no sooner than its delay.
TEST(AgainstTheBoard, PerBoardDelayOnASharedLine) {
    posix_support::BoardRunner runner(
        {"--tcp", "127.0.0.1:0", "--boards", "3,100", "--board-fault", "100=delay:40"});
    ASSERT_TRUE(runner.ready()) << runner.failure();
    auto link = client::openLink(client::parseTcpAddress("127.0.0.1:" + std::to_string(runner.tcpPort())));
    client::BoardClient board(*link, 2000ms);
    client::BoardState state;
    const auto slow = board.readState(100, state);
    ASSERT_EQ(slow.outcome, Outcome::Ok);
    EXPECT_EQ(slow.reply->address, 100);
    EXPECT_GE(slow.elapsed, 40ms);
    const auto fast = board.readState(3, state);
    ASSERT_EQ(fast.outcome, Outcome::Ok);
    EXPECT_EQ(fast.reply->address, 3);
}

} // namespace
