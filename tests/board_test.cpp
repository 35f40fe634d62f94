// tolvane-board driven as a separate process: requests and replies over TCP and a
// pseudo-terminal, faults, garbage in the stream, and its command line.
#include "frame.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <optional>
#include <poll.h>
#include <sstream>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <termios.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using Bytes = std::vector<std::uint8_t>;
using namespace std::chrono_literals;

constexpr int kWaitMs = 10000; // generous: the machine may be busy building

// "68 01 A7" -> the bytes.
Bytes hex(const std::string& text) {
    Bytes bytes;
    std::istringstream words(text);
    std::string word;
    while (words >> word)
        bytes.push_back(static_cast<std::uint8_t>(std::stoul(word, nullptr, 16)));
    return bytes;
}

std::string show(const Bytes& bytes) {
    return relay::frame_text(bytes.data(), bytes.size());
}

QString boardProgram() {
    const QString fromEnvironment = qEnvironmentVariable("TOLVANE_BOARD");
    if (!fromEnvironment.isEmpty())
        return fromEnvironment;
    return QCoreApplication::applicationDirPath() + "/../board/tolvane-board";
}

// One running board with its standard streams.
class Board {
public:
    explicit Board(QStringList arguments, std::function<void()> childSetup = {}) {
        if (!logDir_.isValid())
            return;
        if (!QFileInfo(boardProgram()).isExecutable()) {
            ADD_FAILURE() << "no tolvane-board at " << boardProgram().toStdString()
                          << " (build the target, or set TOLVANE_BOARD)";
            return;
        }
        process_.setProgram(boardProgram());
        process_.setArguments(arguments);
        process_.setStandardErrorFile(logDir_.filePath("board.log"));
        if (childSetup)
            process_.setChildProcessModifier(childSetup);
        process_.start();
        if (!process_.waitForStarted(kWaitMs))
            return;
        for (std::optional<QString> next = nextLine(); next; next = nextLine()) {
            const QString& text = *next;
            output << text;
            if (text.startsWith("tcp ")) {
                const QString address = text.mid(4);
                tcpPort = address.mid(address.lastIndexOf(':') + 1).toUShort();
            } else if (text.startsWith("pty ")) {
                ptyPaths << text.mid(4);
            } else if (text == "ready") {
                ready = true;
                break;
            }
        }
    }

    ~Board() {
        if (process_.state() != QProcess::NotRunning) {
            process_.kill();
            process_.waitForFinished(kWaitMs);
        }
    }

    // The next line on standard output, or empty after the wait or at exit.
    QString line(int waitMs = kWaitMs) { return nextLine(waitMs).value_or(QString()); }

    std::optional<QString> nextLine(int waitMs = kWaitMs) {
        const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(waitMs);
        while (!process_.canReadLine()) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                until - std::chrono::steady_clock::now());
            if (left.count() <= 0 || process_.state() == QProcess::NotRunning)
                return std::nullopt;
            process_.waitForReadyRead(static_cast<int>(std::min<long long>(left.count(), 200)));
        }
        return QString::fromUtf8(process_.readLine()).trimmed();
    }

    QString command(const QString& text) {
        process_.write((text + "\n").toUtf8());
        process_.waitForBytesWritten(kWaitMs);
        return line();
    }

    // Sends a signal and returns the exit code, or -1 when it does not exit in time.
    int stop(int signal = SIGTERM) {
        ::kill(static_cast<pid_t>(process_.processId()), signal);
        if (!process_.waitForFinished(kWaitMs))
            return -1;
        return process_.exitStatus() == QProcess::NormalExit ? process_.exitCode() : -1;
    }

    // Waits for the board to end by itself (it failed to start).
    int exitCode() {
        if (process_.state() != QProcess::NotRunning && !process_.waitForFinished(kWaitMs))
            return -1;
        return process_.exitCode();
    }

    QString log() const {
        QFile file(logDir_.filePath("board.log"));
        return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QString();
    }

    QProcess& process() { return process_; }

    bool ready = false;
    QStringList output; // standard output up to "ready" (or up to the exit)
    quint16 tcpPort = 0;
    QStringList ptyPaths;

private:
    QTemporaryDir logDir_;
    QProcess process_;
};

// A TCP connection or an open pseudo-terminal slave, read and written as bytes.
class Stream {
public:
    static Stream tcp(quint16 port) {
        Stream stream(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(stream.fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
            ::close(stream.fd_);
            stream.fd_ = -1;
        }
        return stream;
    }

    static Stream pty(const QString& path) {
        Stream stream(::open(path.toLocal8Bit().constData(), O_RDWR | O_NOCTTY | O_CLOEXEC));
        if (stream.fd_ >= 0) {
            termios settings{};
            tcgetattr(stream.fd_, &settings);
            cfmakeraw(&settings);
            tcsetattr(stream.fd_, TCSANOW, &settings);
            tcflush(stream.fd_, TCIOFLUSH);
        }
        return stream;
    }

    Stream(Stream&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    Stream& operator=(Stream&& other) noexcept {
        if (this != &other) {
            if (fd_ >= 0)
                ::close(fd_);
            fd_ = std::exchange(other.fd_, -1);
        }
        return *this;
    }
    ~Stream() {
        if (fd_ >= 0)
            ::close(fd_);
    }

    bool isOpen() const { return fd_ >= 0; }
    int fd() const { return fd_; }

    void write(const Bytes& bytes) {
        std::size_t done = 0;
        while (done < bytes.size()) {
            const ssize_t count = ::write(fd_, bytes.data() + done, bytes.size() - done);
            if (count <= 0)
                return;
            done += static_cast<std::size_t>(count);
        }
    }

    // Up to `count` bytes; fewer when the wait ends or the stream does.
    Bytes read(std::size_t count, int waitMs = kWaitMs) {
        Bytes bytes;
        const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(waitMs);
        while (bytes.size() < count) {
            const Bytes some = readSome(until, count - bytes.size());
            if (some.empty())
                break;
            bytes.insert(bytes.end(), some.begin(), some.end());
        }
        return bytes;
    }

    // What one read call returns once something is there (at most `limit` bytes).
    Bytes readSome(std::chrono::steady_clock::time_point until, std::size_t limit = 4096) {
        lastRead_ = -ETIMEDOUT;
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            until - std::chrono::steady_clock::now());
        pollfd in{fd_, POLLIN, 0};
        if (left.count() <= 0 || ::poll(&in, 1, static_cast<int>(left.count())) <= 0)
            return {};
        Bytes bytes(limit);
        const ssize_t count = ::read(fd_, bytes.data(), bytes.size());
        lastRead_ = count < 0 ? -errno : count;
        bytes.resize(count > 0 ? static_cast<std::size_t>(count) : 0);
        return bytes;
    }

    // Result of the last read call: bytes read, 0 at the end of the stream, -errno
    // (-ETIMEDOUT when nothing came).
    ssize_t lastRead() const { return lastRead_; }

private:
    explicit Stream(int fd) : fd_(fd) {}
    int fd_;
    ssize_t lastRead_ = 0;
};

// Sends each request and compares the next bytes with the expected reply. A request
// expected to get no reply is checked by the reply to the following one: had the board
// answered it, those bytes would come first.
struct Exchange {
    const char* what;
    const char* request;
    const char* reply; // empty: no reply
};

void runExchanges(Stream& stream, const std::vector<Exchange>& table) {
    for (const Exchange& step : table) {
        SCOPED_TRACE(step.what);
        stream.write(hex(step.request));
        const Bytes expected = hex(step.reply);
        if (!expected.empty()) {
            EXPECT_EQ(show(stream.read(expected.size())), show(expected));
        }
    }
}

constexpr const char* kOk = "68 01 00 01 00 00 16";
constexpr const char* kReadState = "68 01 A7 01 00 A7 16";
constexpr const char* kStateInputs02 = "68 01 00 02 FA FF 06 16"; // inputs 0 and 2, no relay

enum class Link { Tcp, Pty };

std::string linkName(const testing::TestParamInfo<Link>& info) {
    return info.param == Link::Tcp ? "Tcp" : "Pty";
}

class BoardOverLink : public testing::TestWithParam<Link> {
protected:
    Stream open(Board& board) {
        if (GetParam() == Link::Tcp)
            return Stream::tcp(board.tcpPort);
        return Stream::pty(board.ptyPaths.value(0));
    }
};

TEST_P(BoardOverLink, AnswersEachCommandAndError) {
    Board board({"--tcp", "127.0.0.1:0", "--pty", "--inputs", "0101"});
    ASSERT_TRUE(board.ready) << board.log().toStdString();
    Stream stream = open(board);
    ASSERT_TRUE(stream.isOpen());

    runExchanges(
        stream,
        {
            {"read state: inputs 0 and 2 on, relays off (active-low)", kReadState, kStateInputs02},
            {"relays 0 and 3 on", "68 01 A2 01 09 AB 16", kOk},
            {"state shows relays 0 and 3", kReadState, "68 01 00 02 FA F6 0F 16"},
            {"relay 0 off", "68 01 A3 01 01 A2 16", kOk},
            {"state shows relay 3", kReadState, "68 01 00 02 FA F7 0E 16"},
            {"relay mask with bit 4", "68 01 A2 01 10 B2 16", "68 01 83 01 00 83 16"},
            {"baud index 6", "68 01 A1 01 06 A7 16", "68 01 83 01 00 83 16"},
            {"baud index FF", "68 01 A1 01 FF 5E 16", "68 01 83 01 00 83 16"},
            {"ID 0", "68 01 A0 01 00 A0 16", "68 01 83 01 00 83 16"},
            {"ID 255", "68 01 A0 01 FF 5F 16", "68 01 83 01 00 83 16"},
            {"unknown command A4", "68 01 A4 01 00 A4 16", "68 01 82 01 00 82 16"},
            {"bad check byte", "68 01 A7 01 00 00 16", "68 01 81 01 00 81 16"},
            {"no data byte", "68 01 A6 00 A7 16", "68 01 80 01 00 80 16"},
            {"two data bytes", "68 01 A6 02 00 00 A5 16", "68 01 80 01 00 80 16"},
            {"another board's ID", "68 02 A7 01 00 A4 16", ""},
            {"address 0 is not a broadcast", "68 00 A7 01 00 A6 16", ""},
            {"reset", "68 01 A8 01 00 A8 16", kOk},
            {"reset switched the relays off", kReadState, kStateInputs02},
            {"version text, padded with zero bytes", "68 01 A6 01 00 A6 16",
             "68 01 00 10 54 4F 4C 56 41 4E 45 2D 42 20 56 31 2E 30 00 00 6C 16"},
            {"baud 38400", "68 01 A1 01 03 A2 16", kOk},
            {"new ID 5, answered from the new ID", "68 01 A0 01 05 A5 16", "68 05 00 01 00 04 16"},
            {"the old ID is no longer answered", kReadState, ""},
            {"the new ID is", "68 05 A7 01 00 A3 16", "68 05 00 02 FA FF 02 16"},
        });

    const QString state = board.command("state");
    EXPECT_TRUE(
        state.startsWith("state id=5 baud=3 rate=38400 pty-rate=38400 relays=0x0 inputs=0x5 "))
        << state.toStdString();
    if (GetParam() == Link::Pty) {
        termios settings{};
        ASSERT_EQ(tcgetattr(stream.fd(), &settings), 0);
        EXPECT_EQ(cfgetospeed(&settings), speed_t(B38400)) << "the board's line follows set-baud";
    }
}

// Garbage before a request must never cost the request its reply.
TEST_P(BoardOverLink, FindsTheRequestBehindGarbage) {
    Board board({"--tcp", "127.0.0.1:0", "--pty", "--frame-timeout", "200"});
    ASSERT_TRUE(board.ready) << board.log().toStdString();
    Stream stream = open(board);
    ASSERT_TRUE(stream.isOpen());

    const std::string request = " 68 01 A7 01 00 A7 16";
    const char* const reply = "68 01 00 02 FF FF 03 16";
    struct Case {
        const char* what;
        std::string garbage;
    };
    const Case cases[] = {
        {"bytes that start no frame", "01 02 03 16 16 FF"},
        {"a start byte with an impossible length", "68 01 A6 FF"},
        {"a false start whose end byte is wrong", "68 01 A6 01 00 A6 17"},
        {"a false start that would swallow the request", "68 01 A6 05"},
        {"several start bytes", "68 68 68"},
        {"a torn frame, dropped after the frame time-out", "68 01 A6 0A 00"},
        {"a frame for another board", "68 02 A7 01 00 A4 16"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        stream.write(hex(c.garbage + request));
        EXPECT_EQ(show(stream.read(8)), reply);
    }

    // A random burst and the torn-frame rule are the responder's tests; here the
    // link only has to carry on.
    runExchanges(stream, {{"after the garbage", kReadState, reply}});
    EXPECT_TRUE(board.command("state").startsWith("state id=1 "));
}

INSTANTIATE_TEST_SUITE_P(Links, BoardOverLink, testing::Values(Link::Tcp, Link::Pty), linkName);

class BoardFaults : public testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(board.ready) << board.log().toStdString();
        ASSERT_TRUE(stream.isOpen());
    }
    void fault(const QString& words) { ASSERT_EQ(board.command("fault " + words), "ok"); }

    Board board{{"--tcp", "127.0.0.1:0", "--pty", "--inputs", "0101"}};
    Stream stream = Stream::tcp(board.tcpPort);
};

TEST_F(BoardFaults, ChangeTheReplyBytesOnce) {
    struct Case {
        const char* fault;
        std::size_t garbage; // bytes before the reply
        const char* reply;
    };
    const Case cases[] = {
        {"status:83", 0, "68 01 83 02 FA FF 85 16"}, // check byte still right
        {"bad-check", 0, "68 01 00 02 FA FF F9 16"}, // check byte inverted
        {"garbage:5", 5, kStateInputs02},            // garbage, then the reply
        {"garbage:300,delay:100", 300, kStateInputs02},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.fault);
        fault(QString("once ") + c.fault);
        stream.write(hex(kReadState));
        const Bytes expected = hex(c.reply);
        const Bytes got = stream.read(c.garbage + expected.size());
        ASSERT_EQ(got.size(), c.garbage + expected.size());
        for (std::size_t i = 0; i < c.garbage; ++i)
            EXPECT_TRUE(got[i] != relay::kFrameStart && got[i] != relay::kFrameEnd) << i;
        EXPECT_EQ(show(Bytes(got.begin() + c.garbage, got.end())), show(expected));
        // One-shot: the next reply is normal again.
        runExchanges(stream, {{"next request", kReadState, kStateInputs02}});
    }
}

TEST_F(BoardFaults, SplitReplyComesInTwoChunksAfterTheGap) {
    fault("once split:1000:3");
    const auto sent = std::chrono::steady_clock::now();
    stream.write(hex(kReadState));
    const Bytes first = stream.readSome(sent + std::chrono::milliseconds(kWaitMs));
    EXPECT_EQ(show(first), "68 01 00");
    const Bytes rest = stream.read(5);
    EXPECT_GE(std::chrono::steady_clock::now() - sent, 1000ms);
    EXPECT_EQ(show(rest), "02 FA FF 06 16");
}

TEST_F(BoardFaults, DelayHoldsTheReplyBack) {
    fault("once delay:700");
    const auto sent = std::chrono::steady_clock::now();
    stream.write(hex(kReadState));
    EXPECT_EQ(show(stream.read(8)), kStateInputs02);
    EXPECT_GE(std::chrono::steady_clock::now() - sent, 700ms);
}

// A swallowed reply still lets the request do its work, as if the reply were lost.
TEST_F(BoardFaults, NoReplyStillSwitchesTheRelays) {
    fault("once no-reply");
    fault("once garbage:4");
    runExchanges(stream, {{"relays 0 and 3 on, reply swallowed", "68 01 A2 01 09 AB 16", ""}});
    EXPECT_EQ(stream.read(4).size(), 4u) << "garbage comes instead of the reply";
    runExchanges(stream, {{"relays 0 and 3 are on", kReadState, "68 01 00 02 FA F6 0F 16"}});
}

TEST_F(BoardFaults, CloseAndResetEndTheConnection) {
    struct Case {
        const char* fault;
        ssize_t readResult;
    };
    for (Case c : {Case{"close", 0}, Case{"reset", -ECONNRESET}}) {
        SCOPED_TRACE(c.fault);
        fault(QString("once ") + c.fault);
        stream.write(hex("68 01 A2 01 01 A3 16"));
        EXPECT_TRUE(stream.readSome(std::chrono::steady_clock::now() + 10s).empty());
        EXPECT_EQ(stream.lastRead(), c.readResult);
        // The next client is served, and the request did its work.
        stream = Stream::tcp(board.tcpPort);
        ASSERT_TRUE(stream.isOpen());
        runExchanges(stream, {{"relay 0 is on", kReadState, "68 01 00 02 FA FE 07 16"}});
        runExchanges(stream, {{"relay 0 off again", "68 01 A3 01 01 A2 16", kOk}});
    }
}

TEST_F(BoardFaults, CloseOnThePseudoTerminalOnlySwallowsTheReply) {
    Stream pty = Stream::pty(board.ptyPaths.value(0));
    ASSERT_TRUE(pty.isOpen());
    fault("once close");
    runExchanges(pty, {{"closed", kReadState, ""}, {"next", kReadState, kStateInputs02}});
}

TEST_F(BoardFaults, PersistentFaultsStayUntilCleared) {
    fault("status:01");
    runExchanges(stream, {{"first", "68 01 A8 01 00 A8 16", "68 01 01 01 00 01 16"},
                          {"second", "68 01 A8 01 00 A8 16", "68 01 01 01 00 01 16"}});
    EXPECT_TRUE(board.command("state").contains(" faults=status:01 once=none "));
    fault("clear");
    runExchanges(stream, {{"cleared", "68 01 A8 01 00 A8 16", kOk}});
}

TEST_F(BoardFaults, CommandsOnStandardInput) {
    EXPECT_EQ(board.command("inputs 1010"), "ok");
    runExchanges(stream, {{"inputs 1 and 3", kReadState, "68 01 00 02 F5 FF 09 16"}});
    EXPECT_EQ(board.command("inputs 0xF"), "ok");
    EXPECT_EQ(board.command("relays 0b0011"), "ok");
    EXPECT_EQ(board.command("id 7"), "ok");
    EXPECT_EQ(board.command("version AB&C"), "ok");
    const QString state = board.command("state");
    EXPECT_TRUE(state.startsWith("state id=7 baud=1 rate=9600 pty-rate=9600 relays=0x3 "
                                 "inputs=0xF tcp-client=127.0.0.1:"))
        << state.toStdString();
    EXPECT_TRUE(state.endsWith(" faults=none once=none version=\"AB&C\"")) << state.toStdString();
    for (const char* bad :
         {"inputs 2", "inputs 10000", "id 255", "baud 6", "fault bogus", "fault split", "fault",
          "fault once", "version 12345678901234567", "launch"}) {
        SCOPED_TRACE(bad);
        EXPECT_TRUE(board.command(bad).startsWith("error ")) << bad;
    }
    EXPECT_EQ(board.command("quit"), "bye");
    EXPECT_TRUE(board.process().waitForFinished(kWaitMs));
    EXPECT_EQ(board.process().exitCode(), 0);
}

TEST(BoardStartFaults, FaultOptionsApplyFromTheFirstRequest) {
    Board board({"--tcp", "127.0.0.1:0", "--fault-once", "status:01", "--fault", "bad-check"});
    ASSERT_TRUE(board.ready) << board.log().toStdString();
    Stream stream = Stream::tcp(board.tcpPort);
    runExchanges(stream, {{"once and always", "68 01 A8 01 00 A8 16", "68 01 01 01 00 FE 16"},
                          {"always", "68 01 A8 01 00 A8 16", "68 01 00 01 00 FF 16"}});
}

TEST(BoardTcp, ServesOneClientAtATime) {
    Board board({"--tcp", "127.0.0.1:0"});
    ASSERT_TRUE(board.ready) << board.log().toStdString();
    Stream first = Stream::tcp(board.tcpPort);
    runExchanges(first, {{"first client", kReadState, "68 01 00 02 FF FF 03 16"}});
    Stream second = Stream::tcp(board.tcpPort);
    ASSERT_TRUE(second.isOpen()) << "the second waits in the listen queue";
    second.write(hex(kReadState));
    runExchanges(first, {{"still the first", kReadState, "68 01 00 02 FF FF 03 16"}});
    { Stream gone = std::move(first); }
    EXPECT_EQ(show(second.read(8)), "68 01 00 02 FF FF 03 16") << "served after the first left";
}

// Tests without a terminal or with standard input closed must not stop the board.
TEST(BoardStandardInput, EndOfInputOrClosedInputKeepsItRunning) {
    struct Case {
        const char* what;
        std::function<void()> childSetup;
    };
    const Case cases[] = {
        {"closed at once", [] { ::close(STDIN_FILENO); }},
        {"a pipe that the test closes", {}},
        {"end of input",
         [] {
             const int null = ::open("/dev/null", O_RDONLY);
             ::dup2(null, STDIN_FILENO);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Board board({"--tcp", "127.0.0.1:0", "--pty"}, c.childSetup);
        ASSERT_TRUE(board.ready) << board.log().toStdString();
        board.process().closeWriteChannel();
        std::this_thread::sleep_for(200ms);
        Stream tcp = Stream::tcp(board.tcpPort);
        runExchanges(tcp, {{"tcp", kReadState, "68 01 00 02 FF FF 03 16"}});
        Stream pty = Stream::pty(board.ptyPaths.value(0));
        runExchanges(pty, {{"pty", kReadState, "68 01 00 02 FF FF 03 16"}});
        EXPECT_EQ(board.stop(), 0);
    }
}

TEST(BoardCommandLine, HelpAndBadOptions) {
    Board help({"--help"});
    EXPECT_EQ(help.exitCode(), 0);
    const QString text = help.output.join('\n');
    for (const char* word : {"--tcp HOST:PORT", "--pty [PATH]", "--fault F", "--fault-once F",
                             "split:MS", "bad-check", "status:HH", "no-reply", "garbage:N", "close",
                             "reset", "delay:MS", "inputs MASK", "state", "quit"})
        EXPECT_TRUE(text.contains(word)) << word;

    for (QStringList arguments :
         {QStringList{"--bogus"}, QStringList{"--id", "0"}, QStringList{"--tcp", "nowhere"},
          QStringList{"--inputs", "16"}, QStringList{"--fault", "split:x"}}) {
        Board bad(arguments);
        EXPECT_EQ(bad.exitCode(), 2) << arguments.join(' ').toStdString();
        EXPECT_TRUE(bad.log().startsWith("tolvane-board: ")) << bad.log().toStdString();
    }
}

// Every program answers --version; a start of a long option is not taken for the
// option (it once took --version for --version-text).
TEST(BoardCommandLine, VersionAndLongOptionsWrittenInFull) {
    for (const char* option : {"--version", "-V"}) {
        Board version({option});
        EXPECT_EQ(version.exitCode(), 0) << option << version.log().toStdString();
        ASSERT_EQ(version.output.size(), 1) << option;
        EXPECT_TRUE(QRegularExpression("^tolvane-board \\d+\\.\\d+\\.\\d+$").match(version.output[0]).hasMatch())
            << version.output[0].toStdString();
    }
    Board shortened({"--version-t", "X"});
    EXPECT_EQ(shortened.exitCode(), 2);
    EXPECT_TRUE(shortened.log().startsWith(
        "tolvane-board: unknown option '--version-t': options are written in full (--version-text); "
        "see 'tolvane-board --help'\n"))
        << shortened.log().toStdString();
}

// Started under nohup or as a background job, with SIGINT and SIGHUP ignored, the
// board leaves them ignored and goes on serving; SIGTERM still stops it.
TEST(BoardSignals, StopSignalsIgnoredAtTheStartStayIgnored) {
    Board board({"--tcp", "127.0.0.1:0"}, [] {
        ::signal(SIGINT, SIG_IGN);
        ::signal(SIGHUP, SIG_IGN);
    });
    ASSERT_TRUE(board.ready) << board.log().toStdString();
    for (int signal : {SIGINT, SIGHUP})
        ::kill(static_cast<pid_t>(board.process().processId()), signal);
    Stream tcp = Stream::tcp(board.tcpPort);
    runExchanges(tcp, {{"after SIGINT and SIGHUP", kReadState, "68 01 00 02 FF FF 03 16"}});
    EXPECT_EQ(board.stop(SIGTERM), 0);
}

TEST(BoardCommandLine, LogUsecTimesFramesToTheMicrosecond) {
    Board board({"--tcp", "127.0.0.1:0", "--log-usec"});
    ASSERT_TRUE(board.ready) << board.log().toStdString();
    Stream tcp = Stream::tcp(board.tcpPort);
    runExchanges(tcp, {{"tcp", kReadState, "68 01 00 02 FF FF 03 16"}});
    EXPECT_EQ(board.stop(), 0);
    const QString log = board.log();
    for (const char* frame : {"^\\d\\d:\\d\\d:\\d\\d\\.\\d{6} tcp < 68 01 A7 01 00 A7 16$",
                              "^\\d\\d:\\d\\d:\\d\\d\\.\\d{6} tcp > 68 01 00 02 FF FF 03 16$"})
        EXPECT_TRUE(
            QRegularExpression(frame, QRegularExpression::MultilineOption).match(log).hasMatch())
            << frame << "\n"
            << log.toStdString();
}

TEST(BoardCommandLine, PortInUseIsAnError) {
    Board first({"--tcp", "127.0.0.1:0"});
    ASSERT_TRUE(first.ready);
    Board second({"--tcp", "127.0.0.1:" + QString::number(first.tcpPort)});
    EXPECT_FALSE(second.ready);
    EXPECT_EQ(second.exitCode(), 1);
    EXPECT_TRUE(second.log().contains("in use")) << second.log().toStdString();
}

TEST(BoardCommandLine, PtyLinkIsMadeReplacedAndRemoved) {
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString link = dir.filePath("board");
    ASSERT_EQ(::symlink("/nonexistent/stale", link.toLocal8Bit().constData()), 0);

    for (int signal : {SIGTERM, SIGINT}) {
        Board board({"--pty", link});
        ASSERT_TRUE(board.ready) << board.log().toStdString();
        ASSERT_EQ(board.ptyPaths.size(), 2);
        EXPECT_EQ(board.ptyPaths[0], link);
        EXPECT_TRUE(board.ptyPaths[1].startsWith("/dev/pts/"));
        EXPECT_EQ(QFileInfo(link).symLinkTarget(), board.ptyPaths[1]) << "stale link replaced";
        Stream stream = Stream::pty(link);
        runExchanges(stream, {{"through the link", kReadState, "68 01 00 02 FF FF 03 16"}});
        EXPECT_EQ(board.stop(signal), 0);
        EXPECT_FALSE(QFileInfo(link).isSymLink()) << "link removed on exit";
    }
}

TEST(BoardCommandLine, PtyPathThatCannotBeLinkedIsAnError) {
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString file = dir.filePath("taken");
    {
        QFile taken(file);
        ASSERT_TRUE(taken.open(QIODevice::WriteOnly));
        taken.write("keep me");
    }
    for (const QString& path : {file, dir.filePath("missing/board")}) {
        Board board({"--pty", path});
        EXPECT_FALSE(board.ready);
        EXPECT_EQ(board.exitCode(), 1) << path.toStdString();
        EXPECT_TRUE(board.log().contains("cannot link " + path)) << board.log().toStdString();
    }
    QFile taken(file);
    ASSERT_TRUE(taken.open(QIODevice::ReadOnly));
    EXPECT_EQ(taken.readAll(), "keep me");
}

} // namespace
