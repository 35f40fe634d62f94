// The TCP client against plain sockets on 127.0.0.1: connect and failure events, Active,
// reading with and without the handler taking the bytes, orderly close versus reset, the bound
// on a connect that gets no answer, and the client's own exception when an error handler
// leaves the code set.
#include "client_socket.h"
#include "fake_clock.h"
#include "message_box.h"
#include "silent_listener.h"

#include <gtest/gtest.h>

#include <QTest>

#include <arpa/inet.h>
#include <cerrno>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <exception>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace {

using platform::BoxRequest;
using platform::ESocketError;
using platform::TClientSocket;
using platform::TErrorEvent;

// Upper bound in milliseconds for one wait, whether it polls a far-end socket or runs the Qt event
// loop. The waits return as soon as their condition holds, so the full time is spent only when
// something expected does not happen.
constexpr int kWaitMs = 10000;

// A file descriptor closed on destruction.
class Fd {
public:
    explicit Fd(int fd = -1) : fd_(fd) {}
    // The source is left at -1, so its destructor does not close the descriptor that now belongs
    // here.
    Fd(Fd&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
    // Swapping hands the old descriptor to the right-hand object. When that is a temporary, as in
    // `fd_ = Fd()`, its destruction closes the old descriptor at the end of the statement; Peer
    // relies on this to close its connection.
    Fd& operator=(Fd&& other) noexcept {
        std::swap(fd_, other.fd_);
        return *this;
    }
    ~Fd() {
        if (fd_ >= 0)
            ::close(fd_);
    }
    int get() const { return fd_; }
    bool valid() const { return fd_ >= 0; }
    int release() { return std::exchange(fd_, -1); }

private:
    int fd_;
};

// Port 0 asks the system to choose a port when the address is bound. Wider numbers are cut to
// their low 16 bits by the cast.
sockaddr_in loopback(int port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<uint16_t>(port));
    return address;
}

// Reads back, in host byte order, the port the system gave a socket that was bound to port 0.
int boundPort(int fd) {
    sockaddr_in address{};
    socklen_t length = sizeof address;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    return ntohs(address.sin_port);
}

// A port on 127.0.0.1 where nothing listens (chosen by the system, then released).
int freePort() {
    Fd probe(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    const sockaddr_in address = loopback(0);
    ::bind(probe.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address);
    // The result is computed before `probe` is destroyed, so the socket is still open when its
    // port is read and the port is released right after. The socket was never put into listening
    // state.
    return boundPort(probe.get());
}

// An orderly close, a reset or a socket error also makes poll return a positive count, so true
// means that the next recv or accept will not block, not that there are bytes. A timeout gives
// false.
bool readableWithin(int fd, int timeoutMs) {
    pollfd watch{fd, POLLIN, 0};
    return ::poll(&watch, 1, timeoutMs) > 0;
}

// The far end of one connection.
class Peer {
public:
    explicit Peer(Fd fd) : fd_(std::move(fd)) {}
    bool valid() const { return fd_.valid(); }

    void write(const std::string& bytes) {
        // MSG_NOSIGNAL turns a send on a broken connection into an error result instead of a
        // SIGPIPE that would end the test process. The ASSERT leaves only this function, so the
        // calling test goes on after a failure.
        ASSERT_EQ(::send(fd_.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL),
                  static_cast<ssize_t>(bytes.size()));
    }
    // Collects chunks until at least `count` bytes are there, since TCP may split what was sent in
    // one call. The result is shorter after end of stream, an error or a timeout, and can be
    // longer than `count` if more had already arrived.
    std::string read(size_t count) {
        std::string bytes;
        while (bytes.size() < count && readableWithin(fd_.get(), kWaitMs)) {
            char chunk[256];
            const ssize_t got = ::recv(fd_.get(), chunk, sizeof chunk, 0);
            if (got <= 0)
                break;
            bytes.append(chunk, static_cast<size_t>(got));
        }
        return bytes;
    }
    // True when the client's end is gone (end of stream or reset) within the wait.
    bool seesEnd() {
        // Bytes still queued are read and dropped first, because the end shows only behind them:
        // recv then gives 0 for an orderly close and -1 for a reset.
        while (readableWithin(fd_.get(), kWaitMs)) {
            char chunk[256];
            if (::recv(fd_.get(), chunk, sizeof chunk, 0) <= 0)
                return true;
        }
        return false;
    }
    void closeOrderly() { fd_ = Fd(); }
    void reset() {
        // Lingering switched on with a time of zero makes the close below send a reset instead of
        // the normal end of stream, which is what sets this apart from closeOrderly.
        const linger abortive{1, 0};
        ::setsockopt(fd_.get(), SOL_SOCKET, SO_LINGER, &abortive, sizeof abortive);
        fd_ = Fd();
    }

private:
    Fd fd_;
};

class Listener {
public:
    // The backlog lets the kernel complete connections before accept is called. The tests depend
    // on that: they run in one thread, wait for the client's connect event first and fetch the far
    // end afterwards.
    Listener() : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
        const sockaddr_in address = loopback(0);
        ::bind(fd_.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address);
        ::listen(fd_.get(), 8);
    }
    int port() const { return boundPort(fd_.get()); }
    // The next connection made to this listener, or an invalid peer if none comes in time.
    Peer accept(int timeoutMs = kWaitMs) {
        if (!readableWithin(fd_.get(), timeoutMs))
            return Peer(Fd());
        return Peer(Fd(::accept4(fd_.get(), nullptr, nullptr, SOCK_CLOEXEC)));
    }

private:
    Fd fd_;
};

// Turns an error event into text so that errors share one list with "connect", "read" and
// "disconnect", and a single comparison checks both kind and order.
std::string eventName(TErrorEvent event) {
    switch (event) {
    case TErrorEvent::eeGeneral:
        return "error eeGeneral";
    case TErrorEvent::eeSend:
        return "error eeSend";
    case TErrorEvent::eeReceive:
        return "error eeReceive";
    case TErrorEvent::eeConnect:
        return "error eeConnect";
    case TErrorEvent::eeDisconnect:
        return "error eeDisconnect";
    case TErrorEvent::eeAccept:
        return "error eeAccept";
    case TErrorEvent::eeLookup:
        return "error eeLookup";
    }
    return "error ?";
}

using Events = std::vector<std::string>;

class ClientSocketTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Boxes are recorded rather than shown, so tests can check their text. The hook captures
        // this fixture, so it has to be replaced again before the fixture goes away.
        previousHook_ = platform::setMessageBoxHook(
            [this](const BoxRequest& request) { boxes.push_back(request); });
        fresh();
    }
    void TearDown() override {
        // The client must go first, while the records its handlers write to still exist. Left to
        // member destruction it would go after them, because it is declared before them.
        client.reset();
        platform::setMessageBoxHook(previousHook_);
    }

    // A new client with recording handlers and empty records (for each case of a table).
    void fresh() {
        // The old client is destroyed before the records are cleared, so nothing it might still
        // add can leak into the next case.
        client.reset();
        events.clear();
        errorCodes.clear();
        waitingSeen.clear();
        received.clear();
        boxes.clear();
        keepErrorCode = false;
        // Starts as true so that a later check for false passes only if the disconnect handler ran
        // and saw the client inactive.
        activeInDisconnect = true;
        client = std::make_unique<TClientSocket>();
        client->OnConnect = [this](TClientSocket*) { events.push_back("connect"); };
        client->OnDisconnect = [this](TClientSocket* socket) {
            events.push_back("disconnect");
            activeInDisconnect = socket->Active();
        };
        // The code arrives by reference and is recorded before it is changed. Setting it to 0
        // tells the client that the error is dealt with; with keepErrorCode it stays set and the
        // client raises its own exception.
        client->OnError = [this](TClientSocket*, TErrorEvent event, int& errorCode) {
            events.push_back(eventName(event));
            errorCodes.push_back(errorCode);
            if (!keepErrorCode)
                errorCode = 0;
        };
        client->OnRead = [this](TClientSocket* socket) {
            events.push_back("read");
            takeWaiting(*socket);
        };
    }

    // What a read handler does with the bytes: take up to `limit` of them into `received`.
    void takeWaiting(TClientSocket& socket, int limit = 1000) {
        // The waiting count is recorded before the limit applies: with 7 bytes waiting and a limit
        // of 3, waitingSeen gets 7 and `received` grows by 3. A negative result from ReceiveBuf
        // counts as nothing taken.
        const int waiting = socket.ReceiveLength();
        waitingSeen.push_back(waiting);
        std::string chunk(static_cast<size_t>(std::min(waiting, limit)), '\0');
        const int got = socket.ReceiveBuf(chunk.data(), static_cast<int>(chunk.size()));
        received.append(chunk.data(), static_cast<size_t>(std::max(got, 0)));
    }

    int count(const std::string& event) const {
        return static_cast<int>(std::count(events.begin(), events.end(), event));
    }
    // Runs the Qt event loop, without which the client's notifications would not be delivered.
    // `times` is the total since the records were last cleared, not a number of further events.
    bool waitFor(const std::string& event, int times = 1) {
        return QTest::qWaitFor([&] { return count(event) >= times; }, kWaitMs);
    }
    void aim(const QString& host, int port) {
        client->SetHost(host);
        client->SetPort(port);
    }
    // Connects to `listener` and returns the far end.
    Peer connectTo(Listener& listener) {
        aim(QStringLiteral("127.0.0.1"), listener.port());
        client->SetActive(true);
        // EXPECT is used because an ASSERT cannot return from a function with a result. The caller
        // checks the returned peer's validity where it needs the connection.
        EXPECT_TRUE(waitFor("connect"));
        return listener.accept();
    }

    std::unique_ptr<TClientSocket> client;
    Events events;
    std::vector<int> errorCodes;
    std::vector<int> waitingSeen;
    std::string received;
    std::vector<BoxRequest> boxes;
    bool keepErrorCode = false;
    bool activeInDisconnect = true;

private:
    platform::MessageBoxHook previousHook_;
};

TEST_F(ClientSocketTest, ActiveOnlyFromTheConnectEventByAddressNameOrWidePortNumber) {
    struct Case {
        QString host;
        int portAbove16Bits;
    };
    // The third case adds 3 * 65536 to the port: 40000 would become 236608, and the client must
    // still reach 40000 by using only the low 16 bits.
    for (const Case& c : {Case{"127.0.0.1", 0}, Case{"localhost", 0}, Case{"127.0.0.1", 3}}) {
        SCOPED_TRACE(c.host.toStdString() + " +" + std::to_string(c.portAbove16Bits));
        fresh();
        Listener listener;
        EXPECT_EQ(client->SendBuf("x", 1), 0); // not connected: nothing sent
        aim(c.host, listener.port() + c.portAbove16Bits * 0x10000);
        client->SetActive(true);
        // The event loop has not run since SetActive, so the connect event cannot have been
        // delivered yet, however fast the loopback connection is.
        EXPECT_FALSE(client->Active()) << "an attempt under way is not active";
        ASSERT_TRUE(waitFor("connect"));
        EXPECT_TRUE(client->Active());
        Peer peer = listener.accept();
        ASSERT_TRUE(peer.valid());

        EXPECT_EQ(client->SendBuf("\x68\x01\xA7", 3), 3);
        EXPECT_EQ(peer.read(3), "\x68\x01\xA7");
        EXPECT_EQ(events, Events{"connect"});
        EXPECT_TRUE(boxes.empty());
    }
}

TEST_F(ClientSocketTest, FailedAttemptIsAnErrorEventAndTheNextActivationTriesAgain) {
    struct Case {
        QString host;
        const char* event;
        int errorCode;
    };
    // The first case is refused because nothing listens on the port; the second fails in the name
    // lookup, before the port matters.
    for (const Case& c : {Case{"127.0.0.1", "error eeConnect", ECONNREFUSED},
                          Case{"bad host name", "error eeLookup", 1}}) {
        SCOPED_TRACE(c.event);
        fresh();
        aim(c.host, freePort());
        client->SetActive(true);
        ASSERT_TRUE(waitFor(c.event));
        EXPECT_EQ(events, Events{c.event});
        EXPECT_EQ(errorCodes, std::vector<int>{c.errorCode});
        EXPECT_FALSE(client->Active());

        client->SetActive(true);
        // A total of two means that the second activation made a fresh attempt and reported its
        // own failure.
        ASSERT_TRUE(waitFor(c.event, 2));
        EXPECT_FALSE(client->Active());

        Listener listener;
        events.clear();
        // connectTo sets a new host and port, which replaces the failing target. The returned peer
        // is closed at once, but no event loop runs before the check below, so no disconnect is
        // recorded yet.
        connectTo(listener);
        EXPECT_EQ(events, Events{"connect"});
        EXPECT_TRUE(boxes.empty()) << "the handler cleared the code";
    }
}

TEST_F(ClientSocketTest, SecondActivationWhileConnectingStartsAnotherAttemptToTheNewTarget) {
    // The target changes between the two activations: the connection must end up at the
    // second one, with one connect event, and the first attempt must leave nothing open.
    for (const QString& host : {QStringLiteral("127.0.0.1"), QStringLiteral("localhost")}) {
        SCOPED_TRACE(host.toStdString());
        fresh();
        Listener first;
        Listener second;
        aim(host, first.port());
        client->SetActive(true);
        aim(host, second.port());
        // No event loop runs between the two activations, so the first attempt is still pending
        // here. The name case also covers a target change around the host lookup.
        client->SetActive(true);
        ASSERT_TRUE(waitFor("connect"));
        QTest::qWait(200); // room for a stray second event
        EXPECT_EQ(events, Events{"connect"});

        Peer peer = second.accept();
        ASSERT_TRUE(peer.valid());
        peer.write("via second");
        ASSERT_TRUE(QTest::qWaitFor([&] { return received == "via second"; }, kWaitMs));
        // Whether the kernel completed the first connection before it was dropped is a matter of
        // timing, so both outcomes are accepted; if it did, its far end must see the close.
        if (Peer abandoned = first.accept(100); abandoned.valid()) {
            EXPECT_TRUE(abandoned.seesEnd()) << "the abandoned attempt's socket is closed";
        }
    }
}

TEST_F(ClientSocketTest, DeactivationWhileConnectingLetsTheAttemptGoOn) {
    for (const QString& host : {QStringLiteral("127.0.0.1"), QStringLiteral("localhost")}) {
        SCOPED_TRACE(host.toStdString());
        fresh();
        Listener listener;
        aim(host, listener.port());
        client->SetActive(true);
        // Deactivation acts only on an established connection: here it neither cancels the pending
        // attempt nor raises an event.
        client->SetActive(false);
        EXPECT_TRUE(events.empty());
        ASSERT_TRUE(waitFor("connect"));
        EXPECT_TRUE(client->Active());
        EXPECT_EQ(events, Events{"connect"});
    }
}

TEST_F(ClientSocketTest,
       UserDeactivationClosesWithDisconnectAndReactivationWhileConnectedIsIgnored) {
    Listener listener;
    Peer peer = connectTo(listener);
    ASSERT_TRUE(peer.valid());

    client->SetActive(true);
    // connectTo has already taken the first connection off the backlog, so a valid peer here would
    // be a second one.
    EXPECT_FALSE(listener.accept(200).valid()) << "no second connection";
    EXPECT_TRUE(client->Active());

    client->SetActive(false);
    // The disconnect event is raised inside SetActive(false), as no event loop runs in between.
    // The extra parentheses keep the macro from splitting its arguments at the comma inside the
    // braces.
    EXPECT_EQ(events, (Events{"connect", "disconnect"}));
    EXPECT_FALSE(activeInDisconnect);
    EXPECT_FALSE(client->Active());
    EXPECT_TRUE(peer.seesEnd());

    // Deactivating a closed client does nothing, so the list of events stays as it was.
    client->SetActive(false);
    EXPECT_EQ(client->SendBuf("x", 1), 0);
    EXPECT_EQ(events, (Events{"connect", "disconnect"}));
}

TEST_F(ClientSocketTest, ReadEventRepeatsWhileTheHandlerTakesBytesInPieces) {
    struct Case {
        int piece;
        std::vector<int> waitingSeen;
    };
    // With pieces of 3 the handler finds 7 bytes and takes 3, finds 4 and takes 3, then finds 1
    // and takes it. A piece of 100 empties the queue in one event.
    for (const Case& c : {Case{100, {7}}, Case{3, {7, 4, 1}}}) {
        SCOPED_TRACE(c.piece);
        fresh();
        client->OnRead = [this, piece = c.piece](TClientSocket* socket) {
            events.push_back("read");
            takeWaiting(*socket, piece);
        };
        Listener listener;
        Peer peer = connectTo(listener);
        ASSERT_TRUE(peer.valid());
        // The length is given because the frame contains zero bytes; without it the string would
        // end after the first two.
        const std::string frame("\x68\x01\x00\x01\x00\x68\x16", 7);
        peer.write(frame); // one segment
        ASSERT_TRUE(QTest::qWaitFor([&] { return received.size() == 7; }, kWaitMs));
        // Leaves time for a surplus read event, which would add another entry to waitingSeen.
        QTest::qWait(100);
        EXPECT_EQ(received, frame);
        EXPECT_EQ(waitingSeen, c.waitingSeen);
    }
}

TEST_F(ClientSocketTest, UnreadBytesRaiseNoFurtherReadUntilMoreArriveOrSomethingIsTaken) {
    // This handler only looks at the length and takes nothing, so the bytes pile up in the client.
    client->OnRead = [this](TClientSocket* socket) {
        events.push_back("read");
        waitingSeen.push_back(socket->ReceiveLength());
    };
    Listener listener;
    Peer peer = connectTo(listener);
    ASSERT_TRUE(peer.valid());

    peer.write("abc");
    ASSERT_TRUE(waitFor("read"));
    QTest::qWait(300);
    EXPECT_EQ(count("read"), 1) << "no busy loop over bytes the handler left";

    peer.write("de");
    ASSERT_TRUE(waitFor("read", 2));
    // The 3 bytes left from before plus the 2 new ones.
    EXPECT_EQ(waitingSeen.back(), 5);

    char first = 0;
    // Taking a byte outside the handler, with 4 still waiting, is enough to raise the next read
    // event.
    EXPECT_EQ(client->ReceiveBuf(&first, 1), 1);
    EXPECT_EQ(first, 'a');
    ASSERT_TRUE(waitFor("read", 3));
    EXPECT_EQ(waitingSeen.back(), 4);
}

TEST_F(ClientSocketTest, BytesArrivingBehindAModalBoxOfTheReadHandlerComeAfterItReturns) {
    Listener listener;
    Peer peer = connectTo(listener);
    ASSERT_TRUE(peer.valid());
    int depth = 0;
    int deepest = 0;
    client->OnRead = [&](TClientSocket* socket) {
        ++depth;
        deepest = std::max(deepest, depth);
        events.push_back("read");
        takeWaiting(*socket);
        // Only the first call gets in here; in the second, `received` is already "firstsecond".
        // The new bytes arrive while this handler is still on the stack, so a client that did not
        // hold them back would enter it again and raise `deepest` to 2.
        if (received == "first") {
            peer.write("second");
            QTest::qWait(300); // the event loop runs, as behind a modal box
        }
        --depth;
    };
    peer.write("first");
    ASSERT_TRUE(QTest::qWaitFor([&] { return received == "firstsecond"; }, kWaitMs));
    EXPECT_EQ(deepest, 1) << "read handlers never nest";
    EXPECT_EQ(count("read"), 2);
}

TEST_F(ClientSocketTest, ThrowingReadHandlerIsShownAndTheSocketStillReads) {
    // Without reading first, "ab" stays queued and is taken later together with "cd"; with reading
    // first, it is taken before the throw. Both ways must end in "abcd", with nothing lost or
    // doubled.
    for (const bool readsBeforeThrowing : {false, true}) {
        SCOPED_TRACE(readsBeforeThrowing);
        fresh();
        bool thrown = false;
        client->OnRead = [&](TClientSocket* socket) {
            events.push_back("read");
            if (!thrown) {
                // Set before the throw so that only the first call fails and later ones read
                // normally.
                thrown = true;
                if (readsBeforeThrowing)
                    takeWaiting(*socket);
                throw platform::Exception("read handler failed");
            }
            takeWaiting(*socket);
        };
        Listener listener;
        Peer peer = connectTo(listener);
        ASSERT_TRUE(peer.valid());
        peer.write("ab");
        ASSERT_TRUE(QTest::qWaitFor([&] { return !boxes.empty(); }, kWaitMs));
        // The box shows the exception's message with a full stop added.
        EXPECT_EQ(boxes.front().text, "read handler failed.");
        EXPECT_EQ(boxes.front().icon, platform::BoxIcon::Error);

        peer.write("cd");
        ASSERT_TRUE(QTest::qWaitFor([&] { return received == "abcd"; }, kWaitMs));
        EXPECT_EQ(boxes.size(), 1u);
    }
}

TEST_F(ClientSocketTest, OrderlyCloseByThePeerDeliversTheBytesThenDisconnectsWithoutError) {
    Listener listener;
    Peer peer = connectTo(listener);
    ASSERT_TRUE(peer.valid());
    peer.write("xy");
    // Closing right after writing means that data and end of stream can both be pending when the
    // client looks, and the bytes must still come first.
    peer.closeOrderly();
    ASSERT_TRUE(waitFor("disconnect"));
    QTest::qWait(100);
    EXPECT_EQ(events, (Events{"connect", "read", "disconnect"}));
    EXPECT_EQ(received, "xy");
    EXPECT_FALSE(client->Active());
    // Calls on the closed client return 0 and add no event; the count of three below confirms it.
    EXPECT_EQ(client->SendBuf("\x68", 1), 0);
    EXPECT_EQ(client->ReceiveLength(), 0);
    EXPECT_EQ(events.size(), 3u);
    EXPECT_TRUE(boxes.empty());
}

TEST_F(ClientSocketTest, ResetByThePeerIsAReceiveErrorThatClosesTheConnection) {
    Listener listener;
    Peer peer = connectTo(listener);
    ASSERT_TRUE(peer.valid());
    bool activeInError = true;
    // Replaces the fixture's handler to record also whether the client still counts as active
    // during the error event. `activeInError` starts as true, so the check for false needs this
    // assignment to have happened.
    client->OnError = [&](TClientSocket* socket, TErrorEvent event, int& errorCode) {
        events.push_back(eventName(event));
        errorCodes.push_back(errorCode);
        activeInError = socket->Active();
        errorCode = 0;
    };
    peer.reset();
    ASSERT_TRUE(waitFor("disconnect"));
    QTest::qWait(100);
    EXPECT_EQ(events, (Events{"connect", "error eeReceive", "disconnect"}));
    EXPECT_EQ(errorCodes, std::vector<int>{ECONNRESET});
    EXPECT_FALSE(activeInError);
    EXPECT_FALSE(activeInDisconnect);
    EXPECT_FALSE(client->Active());

    EXPECT_EQ(client->SendBuf("\x68\x01", 2), 0); // closed: nothing sent, no further event
    EXPECT_EQ(events.size(), 3u);
    EXPECT_TRUE(boxes.empty());
}

TEST_F(ClientSocketTest, ErrorCodeLeftSetRaisesTheClientsOwnSocketError) {
    enum class Failure { Refused, Reset };
    struct Case {
        Failure failure;
        bool keep;
        const char* box; // nullptr: no box
    };
    // The text joins the system's message, the error number and the name of the call that failed.
    // 111 and 104 are the Linux values of ECONNREFUSED and ECONNRESET.
    const Case cases[] = {
        {Failure::Refused, true, "Socket error: Connection refused (111), on API 'connect'"},
        {Failure::Refused, false, nullptr},
        {Failure::Reset, true, "Socket error: Connection reset by peer (104), on API 'recv'"},
        {Failure::Reset, false, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.failure == Failure::Refused ? "refused" : "reset") +
                     (c.keep ? ", kept" : ", cleared"));
        fresh();
        keepErrorCode = c.keep;
        Listener listener;
        // Only the reset case has a far end, hence a pointer that stays empty for the refused one.
        std::unique_ptr<Peer> peer;
        if (c.failure == Failure::Refused) {
            aim(QStringLiteral("127.0.0.1"), freePort());
            client->SetActive(true);
        } else {
            peer = std::make_unique<Peer>(connectTo(listener));
            ASSERT_TRUE(peer->valid());
            peer->reset();
        }
        // Both kinds of failure add an error code, so this one wait serves all cases. The pause
        // after it gives a box time to appear, or to prove absent.
        ASSERT_TRUE(QTest::qWaitFor([&] { return !errorCodes.empty(); }, kWaitMs));
        QTest::qWait(100);
        if (c.box) {
            ASSERT_EQ(boxes.size(), 1u);
            EXPECT_EQ(boxes.front().text, c.box);
            EXPECT_EQ(boxes.front().icon, platform::BoxIcon::Error);
        } else {
            EXPECT_TRUE(boxes.empty());
        }
        if (c.failure == Failure::Reset) {
            // The reset closed the connection (error, then disconnect) before anything threw.
            EXPECT_EQ(events.back(), "disconnect");
            EXPECT_FALSE(client->Active());
            EXPECT_NO_THROW(client->SendBuf("\x68", 1));
        }
    }
}

TEST_F(ClientSocketTest, FailureOfItsOwnCallWhileStartingIsThrownNotAnEvent) {
    Listener listener;
    aim(QStringLiteral("127.0.0.1"), listener.port());

    // No descriptor left for the socket: the lowest free one is beyond the limit.
    rlimit saved{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
    // The system hands out the lowest free descriptor, so opening and closing one shows which
    // comes next. If it is 12, a limit of 12 allows only 0 to 11, which are all in use, and the
    // client's socket call must fail.
    const int lowestFree = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    ASSERT_GE(lowestFree, 0);
    ::close(lowestFree);
    rlimit tight = saved;
    // Only the soft limit is lowered. The hard limit stays, so the process may raise the soft one
    // again without privileges.
    tight.rlim_cur = static_cast<rlim_t>(lowestFree);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &tight), 0);
    // The exception is looked at only once descriptors are back: the sanitizers'
    // runtime may need one to check the object's type.
    std::exception_ptr thrown;
    // Everything is caught here so that the limit is restored whatever the client throws.
    try {
        client->SetActive(true);
    } catch (...) {
        thrown = std::current_exception();
    }
    ::setrlimit(RLIMIT_NOFILE, &saved);
    // Stays empty if nothing was thrown, which then fails the comparison below. An exception of
    // another type leaves this block and fails the test by itself.
    std::string message;
    try {
        if (thrown)
            std::rethrow_exception(thrown);
    } catch (const ESocketError& e) {
        message = e.what();
    }

    EXPECT_EQ(message, "Socket error: Too many open files (24), on API 'socket'");
    EXPECT_FALSE(client->Active());
    QTest::qWait(100);
    EXPECT_TRUE(events.empty());

    // An empty host is likewise reported by an exception from SetActive itself.
    client->SetHost(QString());
    EXPECT_THROW(client->SetActive(true), ESocketError);

    // Neither failed start may leave the client stuck: the same object connects once it has a
    // valid target.
    connectTo(listener);
    EXPECT_EQ(events, Events{"connect"});
}

// A connect that gets no answer ends, on the client's clock, after the bound: an
// error event, and a later activation tries again.
TEST_F(ClientSocketTest, UnansweredConnectIsGivenUpAfterTheBound) {
    testing_support::SilentListener silent;
    if (!silent.ready())
        GTEST_SKIP() << "could not make a listener that drops connects";
    // Declared before the client that uses it, so it is destroyed after it.
    testing_support::FakeClock clock;
    auto timed = std::make_unique<TClientSocket>(clock);
    timed->OnConnect = [this](TClientSocket*) { events.push_back("connect"); };
    timed->OnError = [this](TClientSocket* socket, TErrorEvent event, int& errorCode) {
        events.push_back(eventName(event));
        errorCodes.push_back(errorCode);
        EXPECT_FALSE(socket->Active());
        errorCode = 0;
    };
    timed->SetHost(QStringLiteral("127.0.0.1"));
    timed->SetPort(silent.port());
    timed->SetActive(true);
    // Real time passes and the event loop runs, but the fake clock stands still, so this wait uses
    // up nothing of the bound.
    QTest::qWait(300);
    clock.advance(TClientSocket::kConnectTimeoutMs - 1);
    EXPECT_TRUE(events.empty());

    // The bound is reached exactly here. The error event comes from within advance, as no event
    // loop runs before the check.
    clock.advance(1);
    EXPECT_EQ(events, Events{"error eeConnect"});
    EXPECT_EQ(errorCodes, std::vector<int>{ETIMEDOUT});
    EXPECT_FALSE(timed->Active());
    // Once given up, an attempt reports nothing more, however much time passes.
    clock.advance(3 * TClientSocket::kConnectTimeoutMs);
    EXPECT_EQ(events.size(), 1u);

    // Each attempt gets the whole bound, also one started while another waits.
    timed->SetActive(true);
    clock.advance(TClientSocket::kConnectTimeoutMs / 2);
    timed->SetActive(true);
    // The first of these two attempts is now one and a half bounds old, less 1 ms, and has raised
    // nothing: the second activation replaced it and restarted the time. The next millisecond ends
    // only the second attempt.
    clock.advance(TClientSocket::kConnectTimeoutMs - 1);
    EXPECT_EQ(events.size(), 1u);
    clock.advance(1);
    EXPECT_EQ(events, (Events{"error eeConnect", "error eeConnect"}));

    // A connect that is answered is not ended by the bound.
    Listener listener;
    timed->SetPort(listener.port());
    timed->SetActive(true);
    ASSERT_TRUE(QTest::qWaitFor([&] { return timed->Active(); }, kWaitMs));
    clock.advance(2 * TClientSocket::kConnectTimeoutMs);
    EXPECT_TRUE(timed->Active());
    EXPECT_EQ(events.back(), "connect");
    EXPECT_TRUE(boxes.empty());
}

TEST_F(ClientSocketTest, DestructionClosesWithoutEvents) {
    Listener listener;
    Peer peer = connectTo(listener);
    ASSERT_TRUE(peer.valid());
    // The fixture's disconnect handler is still set, so the final check, which allows just
    // "connect", also shows that destruction does not call it.
    client.reset();
    EXPECT_TRUE(peer.seesEnd());

    client = std::make_unique<TClientSocket>(); // an attempt under way, dropped with its owner
    client->OnConnect = [this](TClientSocket*) { events.push_back("late connect"); };
    aim(QStringLiteral("localhost"), listener.port());
    client->SetActive(true);
    client.reset();
    // Gives a lookup or connection left over from the destroyed client the chance to report; it
    // would show up as "late connect".
    QTest::qWait(200);
    EXPECT_EQ(events, Events{"connect"});
}

} // namespace
