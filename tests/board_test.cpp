// tolvane-board driven as a separate process (fork and exec, no Qt): requests and
// replies over TCP and a pseudo-terminal, faults, garbage in the stream, and its
// command line.
#include "board_runner.h"
#include "frame.h"

#include <gtest/gtest.h>

#include <sys/wait.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <regex>
#include <utility>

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

// An upper limit rather than a pause: the waits below return as soon as they have what they need,
// so a passing test rarely spends it.
constexpr int kWaitMs = 10000; // generous: the machine may be busy building

// "68 01 A7" -> the bytes.
Bytes hex(const std::string& text) {
    // Words are split at any white space, so doubled spaces do no harm, and empty text gives no
    // bytes, which runExchanges takes as "no reply". A word that is not hexadecimal makes
    // std::stoul throw and fails the test.
    Bytes bytes;
    std::istringstream words(text);
    std::string word;
    while (words >> word)
        bytes.push_back(static_cast<std::uint8_t>(std::stoul(word, nullptr, 16)));
    return bytes;
}

// Frames are compared as text, so that a failed EXPECT_EQ prints both of them readably.
std::string show(const Bytes& bytes) {
    return relay::frame_text(bytes.data(), bytes.size());
}

// A temporary directory, removed with what is in it.
class TempDir {
public:
    TempDir() {
        // mkdtemp writes the chosen name over the six X, so this has to be a writable array and
        // not a pointer to a literal. If it fails, path_ stays empty and isValid() tells the
        // caller.
        char pattern[] = "/tmp/tolvane-board-test-XXXXXX";
        if (::mkdtemp(pattern))
            path_ = pattern;
    }
    ~TempDir() {
        if (!path_.empty())
            std::filesystem::remove_all(path_);
    }
    bool isValid() const { return !path_.empty(); }
    std::string filePath(const std::string& name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

bool has(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

// The separator goes before a word once there is text, so {"--id", "0"} with " " gives "--id 0"
// with nothing left over at the ends.
std::string joined(const std::vector<std::string>& words, const char* separator) {
    std::string text;
    for (const std::string& word : words)
        text += (text.empty() ? "" : separator) + word;
    return text;
}

// One running board (fork and exec) with its standard input and output on pipes and
// its standard error in a file. `childSetup` runs in the child before the exec.
class Board {
public:
    // Returns when the board has printed "ready", when its output ends, or when a line takes
    // longer than kWaitMs. A failed start does not throw: `ready` stays false, so a test checks it
    // before using the port or the paths.
    explicit Board(std::vector<std::string> arguments, std::function<void()> childSetup = {}) {
        if (!logDir_.isValid())
            return;
        const std::string program = posix_support::boardProgram();
        // Checked before the fork, because afterwards a missing program would show up merely as a
        // child that exits with 127.
        if (::access(program.c_str(), X_OK) != 0) {
            ADD_FAILURE() << "no tolvane-board at " << program << " (build the target, or set TOLVANE_BOARD)";
            return;
        }
        int in[2], out[2];
        // With O_CLOEXEC the exec closes the child's original pipe ends, while the dup2 copies,
        // which do not inherit the flag, stay open. Otherwise the board would itself hold the
        // writing end of its standard input, and closeInput() could never bring it to end of
        // input.
        if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0)
            return;
        // A file needs no reader, so the board cannot block on a full pipe while a test looks
        // elsewhere, and the text is still there after it has exited.
        const int log = ::open(logDir_.filePath("board.log").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        // The strings are complete before argv takes pointers into them: a later insert could move
        // them and leave those pointers dangling.
        std::vector<std::string> all{program};
        all.insert(all.end(), arguments.begin(), arguments.end());
        std::vector<char*> argv;
        for (std::string& word : all)
            argv.push_back(word.data());
        argv.push_back(nullptr);
        pid_ = ::fork();
        if (pid_ == 0) {
            ::dup2(in[0], STDIN_FILENO);
            ::dup2(out[1], STDOUT_FILENO);
            ::dup2(log, STDERR_FILENO);
            // Runs after the dup2 calls, so it can close or replace the descriptors just put in
            // place; done earlier, its work on standard input would be overwritten. If the exec
            // fails, _exit ends the child without running the test program's exit handlers or
            // flushing its copied buffers a second time.
            if (childSetup)
                childSetup();
            ::execv(program.c_str(), argv.data());
            ::_exit(127);
        }
        ::close(in[0]);
        ::close(out[1]);
        ::close(log);
        // The parent has closed the child's ends by now. If it still held out[1], nextLine would
        // sit out its whole wait when the board exits instead of seeing the end of output.
        toBoard_ = in[1];
        fromBoard_ = out[0];
        // Comes after the two descriptors are stored, so that the destructor closes them even when
        // the fork failed.
        if (pid_ < 0)
            return;
        // Every line is kept in `output`, the "ready" line included. A board that never gets
        // ready, as with --help, ends the loop through the end of its output, and then `output`
        // holds all it printed.
        for (std::optional<std::string> next = nextLine(); next; next = nextLine()) {
            const std::string& text = *next;
            output.push_back(text);
            if (text.starts_with("tcp ")) {
                tcpPort = static_cast<std::uint16_t>(std::stoi(text.substr(text.rfind(':') + 1)));
            } else if (text.starts_with("pty ")) {
                ptyPaths.push_back(text.substr(4));
            } else if (text == "ready") {
                ready = true;
                break;
            }
        }
    }

    ~Board() {
        // SIGKILL also ends a board that ignores other signals, and the wait afterwards reaps it
        // so that no zombie remains. A board already reaped is left alone, since its process ID
        // may belong to another process by now.
        if (pid_ > 0 && !exited_) {
            ::kill(pid_, SIGKILL);
            wait(kWaitMs);
        }
        closeInput();
        if (fromBoard_ >= 0)
            ::close(fromBoard_);
    }

    // A copy would kill the same process and close the same descriptors a second time.
    Board(const Board&) = delete;
    Board& operator=(const Board&) = delete;

    // The next line on standard output, or nothing after the wait or at its end.
    std::optional<std::string> nextLine(int waitMs = kWaitMs) {
        // One deadline covers all rounds of the loop, so output that trickles in without a newline
        // cannot stretch the wait.
        const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(waitMs);
        for (;;) {
            // The buffer is looked at before the pipe, because one read may bring several lines.
            // Those left over are returned by later calls, even after the board has exited.
            const std::size_t end = pending_.find('\n');
            if (end != std::string::npos) {
                std::string line = pending_.substr(0, end);
                pending_.erase(0, end + 1);
                while (!line.empty() && (line.back() == '\r' || line.back() == ' '))
                    line.pop_back();
                return line;
            }
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                until - std::chrono::steady_clock::now());
            pollfd p{fromBoard_, POLLIN, 0};
            // poll comes before read because read alone would block without a limit. A remainder
            // below one millisecond is cut to 0 and counts as expired.
            if (fromBoard_ < 0 || left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0)
                return std::nullopt;
            char buffer[4096];
            const ssize_t n = ::read(fromBoard_, buffer, sizeof buffer);
            // Zero is the end of output. A last piece without a newline stays in pending_ and is
            // not returned as a line.
            if (n <= 0)
                return std::nullopt;
            pending_.append(buffer, static_cast<std::size_t>(n));
        }
    }

    // An empty string stands for a blank line as well as for no line at all; where the difference
    // matters, nextLine tells them apart.
    std::string line(int waitMs = kWaitMs) { return nextLine(waitMs).value_or(std::string()); }

    // Sends one command and takes the next output line as its answer. This relies on one line per
    // command and on no earlier line being left unread, or each answer would be matched with the
    // wrong command.
    std::string command(const std::string& text) {
        const std::string line = text + "\n";
        if (toBoard_ < 0 || ::write(toBoard_, line.data(), line.size()) != static_cast<ssize_t>(line.size()))
            return {};
        return this->line();
    }

    // Its standard input ends (the board reads end of input).
    void closeInput() {
        // May be called twice: the -1 set below keeps the destructor from closing a descriptor
        // number that has since been reused, and makes command() return an empty string.
        if (toBoard_ >= 0)
            ::close(toBoard_);
        toBoard_ = -1;
    }

    // Sends a signal and returns the exit code, or -1 when it does not exit in time.
    int stop(int signal = SIGTERM) {
        // Once the process is reaped its ID may be given to another one, so no signal is sent and
        // the stored result is returned.
        if (pid_ <= 0 || exited_)
            return exitCode();
        ::kill(pid_, signal);
        return wait(kWaitMs) ? status_ : -1;
    }

    // Waits for the board to end by itself: its exit code, -1 when it did not end
    // in time or ended by a signal.
    int exitCode(int waitMs = kWaitMs) { return pid_ > 0 && wait(waitMs) ? status_ : -1; }

    std::string log() const {
        std::ifstream file(logDir_.filePath("board.log"));
        return std::string((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    }

    pid_t pid() const { return pid_; }

    bool ready = false;
    std::vector<std::string> output; // standard output up to "ready" (or up to the exit)
    // The tests ask for port 0, which lets the system pick a free one, so the real number is known
    // only from the board's "tcp" line.
    std::uint16_t tcpPort = 0;
    // In the order printed. With --pty PATH the link comes first and the /dev/pts device second.
    std::vector<std::string> ptyPaths;

private:
    bool wait(int waitMs) {
        // waitpid has no time limit, so the state is polled without blocking every 5 ms until the
        // deadline.
        const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(waitMs);
        while (!exited_) {
            int status = 0;
            const pid_t done = ::waitpid(pid_, &status, WNOHANG);
            if (done == pid_) {
                // From here on pid_ is no longer ours: exited_ keeps waitpid and kill from being
                // called with it again, and later calls return the stored status_.
                exited_ = true;
                // Death by a signal becomes -1, the same value as a time-out, so a test that
                // expects 0 fails in both cases.
                status_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
                break;
            }
            // The deadline is tested after waitpid, so a board that has already ended is noticed
            // even with no time left. An error of waitpid also ends the loop, since repeating it
            // would not help.
            if (done < 0 || std::chrono::steady_clock::now() >= until)
                return false;
            std::this_thread::sleep_for(5ms);
        }
        return true;
    }

    // Removed after the destructor's body has run, which is after the board was stopped, so the
    // log file outlives the process writing it.
    TempDir logDir_;
    pid_t pid_ = -1;
    int toBoard_ = -1;
    int fromBoard_ = -1;
    // Bytes read from the board but not yet returned as lines.
    std::string pending_;
    bool exited_ = false;
    // Meaningful once exited_ is set; until then -1.
    int status_ = -1;
};

// A TCP connection or an open pseudo-terminal slave, read and written as bytes.
class Stream {
public:
    // Success means that the kernel completed the connection, not that the board accepted it: a
    // client may still be waiting in the listen queue. A failed connect gives a stream whose
    // isOpen() is false.
    static Stream tcp(std::uint16_t port) {
        // Close-on-exec keeps a board started later from inheriting the connection, which would
        // hold it open after this side closed it.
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

    static Stream pty(const std::string& path) {
        // O_NOCTTY keeps the terminal from becoming the controlling terminal of the test process.
        Stream stream(::open(path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC));
        if (stream.fd_ >= 0) {
            // Raw mode is needed for binary frames. In the usual line mode the terminal would hold
            // bytes back until a newline, echo them, and treat some as control characters: 16, the
            // end byte of each frame, is Ctrl-V.
            termios settings{};
            tcgetattr(stream.fd_, &settings);
            cfmakeraw(&settings);
            tcsetattr(stream.fd_, TCSANOW, &settings);
            // Flushed after the switch, so that bytes queued under the old settings do not stand
            // before the first reply.
            tcflush(stream.fd_, TCIOFLUSH);
        }
        return stream;
    }

    // The source is left with -1, so its destructor does not close the descriptor that now belongs
    // to this object.
    Stream(Stream&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    Stream& operator=(Stream&& other) noexcept {
        // Assigning a stream to itself would otherwise close the descriptor it is about to keep.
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

    // One write call may take just a part of the bytes, so the loop sends the rest. An error is
    // not reported here; it shows up as a missing reply in the next read.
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
        // A reply may arrive in several pieces, so they are gathered under one common deadline.
        Bytes bytes;
        const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(waitMs);
        while (bytes.size() < count) {
            // Asks for no more than is still missing. Surplus bytes stay in the kernel for the
            // next read, and that is how an unexpected reply becomes visible in runExchanges.
            const Bytes some = readSome(until, count - bytes.size());
            if (some.empty())
                break;
            bytes.insert(bytes.end(), some.begin(), some.end());
        }
        return bytes;
    }

    // What one read call returns once something is there (at most `limit` bytes).
    Bytes readSome(std::chrono::steady_clock::time_point until, std::size_t limit = 4096) {
        // Set first, so that the early return below reports a time-out; a read that takes place
        // overwrites it.
        lastRead_ = -ETIMEDOUT;
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            until - std::chrono::steady_clock::now());
        pollfd in{fd_, POLLIN, 0};
        if (left.count() <= 0 || ::poll(&in, 1, static_cast<int>(left.count())) <= 0)
            return {};
        Bytes bytes(limit);
        const ssize_t count = ::read(fd_, bytes.data(), bytes.size());
        // errno is saved at once, before another call can change it. An empty result can mean
        // time-out, end of stream or error, and this value tells which.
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

// A step without a reply costs no waiting time. If it is the last of the table, it is checked only
// by whatever the caller reads from the stream next.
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

// A frame is 68, ID, command or status, length, data, check byte, 16. The check byte is the XOR of
// everything from the ID to the last data byte: here 01^00^01^00 = 00.
constexpr const char* kOk = "68 01 00 01 00 00 16";
// Check byte: 01^A7^01^00 = A7.
constexpr const char* kReadState = "68 01 A7 01 00 A7 16";
// Data is one byte for the inputs and one for the relays, with a 0 bit meaning on: inputs 0 and 2
// are 0x05, inverted FA, and no relay gives FF. Check byte: 01^00^02^FA^FF = 06.
constexpr const char* kStateInputs02 = "68 01 00 02 FA FF 06 16"; // inputs 0 and 2, no relay

enum class Link { Tcp, Pty };

// Puts the link's name instead of an index at the end of each test name, so a failure shows at
// once which link it concerns.
std::string linkName(const testing::TestParamInfo<Link>& info) {
    return info.param == Link::Tcp ? "Tcp" : "Pty";
}

class BoardOverLink : public testing::TestWithParam<Link> {
protected:
    Stream open(Board& board) {
        if (GetParam() == Link::Tcp)
            return Stream::tcp(board.tcpPort);
        return Stream::pty((board.ptyPaths.empty() ? std::string() : board.ptyPaths[0]));
    }
};

TEST_P(BoardOverLink, AnswersEachCommandAndError) {
    // The mask is read as a binary number, so the rightmost digit is input 0: 0101 is 0x5, inputs
    // 0 and 2.
    Board board({"--tcp", "127.0.0.1:0", "--pty", "--inputs", "0101"});
    ASSERT_TRUE(board.ready) << board.log();
    Stream stream = open(board);
    ASSERT_TRUE(stream.isOpen());

    // The steps share one board and build on each other, so their order matters. Relays 0 and 3 on
    // are 0x09, sent as F6; with relay 0 off again 0x08 is left, sent as F7. The refused ID
    // changes must have no effect, since the later steps still address ID 1. The ID change comes
    // near the end because it puts an end to requests for 01.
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

    // The rest of the line depends on the client and its port, so just the beginning is compared.
    const std::string state = board.command("state");
    EXPECT_TRUE(
        state.starts_with("state id=5 baud=3 rate=38400 pty-rate=38400 relays=0x0 inputs=0x5 "))
        << state;
    // Stream::pty sets raw mode but no speed, so a speed of 38400 seen here was set by the board.
    if (GetParam() == Link::Pty) {
        termios settings{};
        ASSERT_EQ(tcgetattr(stream.fd(), &settings), 0);
        EXPECT_EQ(cfgetospeed(&settings), speed_t(B38400)) << "the board's line follows set-baud";
    }
}

// Garbage before a request must never cost the request its reply.
TEST_P(BoardOverLink, FindsTheRequestBehindGarbage) {
    // A short time-out, because the torn-frame case gets its reply only after it has run out.
    Board board({"--tcp", "127.0.0.1:0", "--pty", "--frame-timeout", "200"});
    ASSERT_TRUE(board.ready) << board.log();
    Stream stream = open(board);
    ASSERT_TRUE(stream.isOpen());

    // The leading space keeps the last garbage byte and the first request byte apart when the two
    // texts are joined.
    const std::string request = " 68 01 A7 01 00 A7 16";
    const char* const reply = "68 01 00 02 FF FF 03 16";
    struct Case {
        const char* what;
        std::string garbage;
    };
    // Two cases look alike but differ. After "68 01 A6 05" the request's seven bytes exactly fill
    // five data bytes, check byte and end byte; the end byte fits, but the XOR is 6D and not A7,
    // so the request has to be found inside the rejected frame. After "68 01 A6 0A 00" ten data
    // bytes, a check byte and an end byte are announced and four bytes never come, so the board
    // waits for the time-out.
    const Case cases[] = {
        {"bytes that start no frame", "01 02 03 16 16 FF"},
        {"a start byte with an impossible length", "68 01 A6 FF"},
        {"a false start whose end byte is wrong", "68 01 A6 01 00 A6 17"},
        {"a false start that would swallow the request", "68 01 A6 05"},
        {"several start bytes", "68 68 68"},
        {"a torn frame, dropped after the frame time-out", "68 01 A6 0A 00"},
        {"a frame for another board", "68 02 A7 01 00 A4 16"},
    };
    // The cases share one stream, so a surplus reply to one of them would spoil the comparison in
    // the next.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        stream.write(hex(c.garbage + request));
        EXPECT_EQ(show(stream.read(8)), reply);
    }

    // A random burst and the torn-frame rule are the responder's tests; here the
    // link only has to carry on.
    runExchanges(stream, {{"after the garbage", kReadState, reply}});
    // The ID is unchanged, so none of the garbage was carried out as a set-ID request.
    EXPECT_TRUE(board.command("state").starts_with("state id=1 "));
}

INSTANTIATE_TEST_SUITE_P(Links, BoardOverLink, testing::Values(Link::Tcp, Link::Pty), linkName);

class BoardFaults : public testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(board.ready) << board.log();
        ASSERT_TRUE(stream.isOpen());
    }
    // Waits for "ok", so the fault is in force before the test sends its next request; without
    // that, the pipe and the link could overtake each other. The ASSERT leaves this helper alone,
    // and the test itself goes on after a failure.
    void fault(const std::string& words) { ASSERT_EQ(board.command("fault " + words), "ok"); }

    // Declared before `stream`, whose initialiser needs the port: members are initialised in the
    // order of their declaration.
    Board board{{"--tcp", "127.0.0.1:0", "--pty", "--inputs", "0101"}};
    Stream stream = Stream::tcp(board.tcpPort);
};

TEST_F(BoardFaults, ChangeTheReplyBytesOnce) {
    struct Case {
        const char* fault;
        std::size_t garbage; // bytes before the reply
        const char* reply;
    };
    // With status 83 the check byte is computed anew: 01^83^02^FA^FF = 85. With bad-check the
    // right value 06 is inverted to F9.
    const Case cases[] = {
        {"status:83", 0, "68 01 83 02 FA FF 85 16"}, // check byte still right
        {"bad-check", 0, "68 01 00 02 FA FF F9 16"}, // check byte inverted
        {"garbage:5", 5, kStateInputs02},            // garbage, then the reply
        {"garbage:300,delay:100", 300, kStateInputs02},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.fault);
        fault(std::string("once ") + c.fault);
        stream.write(hex(kReadState));
        const Bytes expected = hex(c.reply);
        const Bytes got = stream.read(c.garbage + expected.size());
        ASSERT_EQ(got.size(), c.garbage + expected.size());
        // Garbage must contain neither a start nor an end byte, or a reader could take a part of
        // it for a frame.
        for (std::size_t i = 0; i < c.garbage; ++i)
            EXPECT_TRUE(got[i] != relay::kFrameStart && got[i] != relay::kFrameEnd) << i;
        EXPECT_EQ(show(Bytes(got.begin() + c.garbage, got.end())), show(expected));
        // One-shot: the next reply is normal again.
        runExchanges(stream, {{"next request", kReadState, kStateInputs02}});
    }
}

TEST_F(BoardFaults, SplitReplyComesInTwoChunksAfterTheGap) {
    fault("once split:1000:3");
    // Taken before the request is sent, so the measured time cannot come out shorter than the
    // board's gap.
    const auto sent = std::chrono::steady_clock::now();
    stream.write(hex(kReadState));
    // readSome, because read() would join the two pieces and hide the split after three bytes.
    const Bytes first = stream.readSome(sent + std::chrono::milliseconds(kWaitMs));
    EXPECT_EQ(show(first), "68 01 00");
    const Bytes rest = stream.read(5);
    // Only a lower limit is checked; an upper one would fail on a busy machine.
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
    // Both one-shot faults act on the same request: four bytes of garbage are sent and no reply.
    // The garbage gives the test something to wait for, and a reply sent after it would stand
    // before the state read next.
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
    // An orderly close makes read return 0, while a reset makes it fail with ECONNRESET.
    for (Case c : {Case{"close", 0}, Case{"reset", -ECONNRESET}}) {
        SCOPED_TRACE(c.fault);
        fault(std::string("once ") + c.fault);
        stream.write(hex("68 01 A2 01 01 A3 16"));
        EXPECT_TRUE(stream.readSome(std::chrono::steady_clock::now() + 10s).empty());
        EXPECT_EQ(stream.lastRead(), c.readResult);
        // The next client is served, and the request did its work.
        stream = Stream::tcp(board.tcpPort);
        ASSERT_TRUE(stream.isOpen());
        runExchanges(stream, {{"relay 0 is on", kReadState, "68 01 00 02 FA FE 07 16"}});
        // Leaves the relays as they were, so the second round does not pass thanks to the first
        // one's relay.
        runExchanges(stream, {{"relay 0 off again", "68 01 A3 01 01 A2 16", kOk}});
    }
}

TEST_F(BoardFaults, CloseOnThePseudoTerminalOnlySwallowsTheReply) {
    // A pseudo-terminal has no connection to end, so the same open stream must get the reply to
    // the next request.
    Stream pty = Stream::pty((board.ptyPaths.empty() ? std::string() : board.ptyPaths[0]));
    ASSERT_TRUE(pty.isOpen());
    fault("once close");
    runExchanges(pty, {{"closed", kReadState, ""}, {"next", kReadState, kStateInputs02}});
}

TEST_F(BoardFaults, PersistentFaultsStayUntilCleared) {
    // The request is sent twice to show that the fault is not used up by the first. Check byte:
    // 01^01^01^00 = 01.
    fault("status:01");
    runExchanges(stream, {{"first", "68 01 A8 01 00 A8 16", "68 01 01 01 00 01 16"},
                          {"second", "68 01 A8 01 00 A8 16", "68 01 01 01 00 01 16"}});
    EXPECT_TRUE(has(board.command("state"), " faults=status:01 once=none "));
    fault("clear");
    runExchanges(stream, {{"cleared", "68 01 A8 01 00 A8 16", kOk}});
}

TEST_F(BoardFaults, CommandsOnStandardInput) {
    // The masks are given in three notations: plain binary digits, 0x and 0b. 1010 is 0xA, inputs
    // 1 and 3, which the reply shows inverted as F5.
    EXPECT_EQ(board.command("inputs 1010"), "ok");
    runExchanges(stream, {{"inputs 1 and 3", kReadState, "68 01 00 02 F5 FF 09 16"}});
    EXPECT_EQ(board.command("inputs 0xF"), "ok");
    EXPECT_EQ(board.command("relays 0b0011"), "ok");
    EXPECT_EQ(board.command("id 7"), "ok");
    EXPECT_EQ(board.command("version AB&C"), "ok");
    const std::string state = board.command("state");
    // Compared up to the client's port, which the system chooses anew for each connection.
    EXPECT_TRUE(state.starts_with("state id=7 baud=1 rate=9600 pty-rate=9600 relays=0x3 "
                                 "inputs=0xF tcp-client=127.0.0.1:"))
        << state;
    EXPECT_TRUE(state.ends_with(" faults=none once=none version=\"AB&C\"")) << state;
    // Several of these lie just past a limit: ID 255, baud index 6, five binary digits for four
    // inputs, and a version text of 17 characters where the reply has room for 16. The board has
    // to survive them all, as the "quit" below still needs its answer.
    for (const char* bad :
         {"inputs 2", "inputs 10000", "id 255", "baud 6", "fault bogus", "fault split", "fault",
          "fault once", "version 12345678901234567", "launch"}) {
        SCOPED_TRACE(bad);
        EXPECT_TRUE(board.command(bad).starts_with("error ")) << bad;
    }
    // No signal is sent: exitCode() merely waits for the board to end on its own.
    EXPECT_EQ(board.command("quit"), "bye");
    EXPECT_EQ(board.exitCode(), 0);
}

TEST(BoardStartFaults, FaultOptionsApplyFromTheFirstRequest) {
    // The one-shot fault joins the lasting one for the first request: status 01 has the check byte
    // 01, inverted FE. The second request has the lasting fault alone: 00 becomes FF.
    Board board({"--tcp", "127.0.0.1:0", "--fault-once", "status:01", "--fault", "bad-check"});
    ASSERT_TRUE(board.ready) << board.log();
    Stream stream = Stream::tcp(board.tcpPort);
    runExchanges(stream, {{"once and always", "68 01 A8 01 00 A8 16", "68 01 01 01 00 FE 16"},
                          {"always", "68 01 A8 01 00 A8 16", "68 01 00 01 00 FF 16"}});
}

TEST(BoardTcp, ServesOneClientAtATime) {
    Board board({"--tcp", "127.0.0.1:0"});
    ASSERT_TRUE(board.ready) << board.log();
    Stream first = Stream::tcp(board.tcpPort);
    runExchanges(first, {{"first client", kReadState, "68 01 00 02 FF FF 03 16"}});
    Stream second = Stream::tcp(board.tcpPort);
    ASSERT_TRUE(second.isOpen()) << "the second waits in the listen queue";
    // The request waits in the socket's buffer until the board accepts this client.
    second.write(hex(kReadState));
    runExchanges(first, {{"still the first", kReadState, "68 01 00 02 FF FF 03 16"}});
    { Stream gone = std::move(first); }
    // The block above moved the first stream into a local object, whose end closed the connection.
    EXPECT_EQ(show(second.read(8)), "68 01 00 02 FF FF 03 16") << "served after the first left";
}

// Tests without a terminal or with standard input closed must not stop the board.
TEST(BoardStandardInput, EndOfInputOrClosedInputKeepsItRunning) {
    struct Case {
        const char* what;
        std::function<void()> childSetup;
    };
    // With descriptor 0 closed, the next file or socket the board opens may get that number. In
    // the second case end of input comes while the board is already running, in the third it is
    // there from the start.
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
        ASSERT_TRUE(board.ready) << board.log();
        board.closeInput();
        // Gives the board time to notice the end of its input, so that the requests below meet it
        // afterwards.
        std::this_thread::sleep_for(200ms);
        Stream tcp = Stream::tcp(board.tcpPort);
        runExchanges(tcp, {{"tcp", kReadState, "68 01 00 02 FF FF 03 16"}});
        Stream pty = Stream::pty((board.ptyPaths.empty() ? std::string() : board.ptyPaths[0]));
        runExchanges(pty, {{"pty", kReadState, "68 01 00 02 FF FF 03 16"}});
        EXPECT_EQ(board.stop(), 0);
    }
}

TEST(BoardCommandLine, HelpAndBadOptions) {
    // There is no "ready" line here, so the constructor reads up to the end of the output and
    // `output` holds the whole help text.
    Board help({"--help"});
    EXPECT_EQ(help.exitCode(), 0);
    const std::string text = joined(help.output, "\n");
    for (const char* word : {"--tcp HOST:PORT", "--pty [PATH]", "--fault F", "--fault-once F",
                             "split:MS", "bad-check", "status:HH", "no-reply", "garbage:N", "close",
                             "reset", "delay:MS", "inputs MASK", "state", "quit"})
        EXPECT_TRUE(has(text, word)) << word;

    // A bad command line ends with exit code 2, while a port or path that cannot be used ends with
    // 1, as the tests below expect.
    for (const std::vector<std::string>& arguments :
         std::vector<std::vector<std::string>>{{"--bogus"}, {"--id", "0"}, {"--tcp", "nowhere"},
                                               {"--inputs", "16"}, {"--fault", "split:x"}}) {
        Board bad(arguments);
        EXPECT_EQ(bad.exitCode(), 2) << joined(arguments, " ");
        EXPECT_TRUE(bad.log().starts_with("tolvane-board: ")) << bad.log();
    }
}

// Every program answers --version; a start of a long option is not taken for the
// option (it once took --version for --version-text).
TEST(BoardCommandLine, VersionAndLongOptionsWrittenInFull) {
    for (const char* option : {"--version", "-V"}) {
        Board version({option});
        EXPECT_EQ(version.exitCode(), 0) << option << version.log();
        ASSERT_EQ(version.output.size(), 1) << option;
        EXPECT_TRUE(std::regex_match(version.output[0], std::regex("tolvane-board \\d+\\.\\d+\\.\\d+")))
            << version.output[0];
    }
    Board shortened({"--version-t", "X"});
    EXPECT_EQ(shortened.exitCode(), 2);
    EXPECT_TRUE(shortened.log().starts_with(
        "tolvane-board: unknown option '--version-t': options are written in full (--version-text); "
        "see 'tolvane-board --help'\n"))
        << shortened.log();
}

// Started under nohup or as a background job, with SIGINT and SIGHUP ignored, the
// board leaves them ignored and goes on serving; SIGTERM still stops it.
TEST(BoardSignals, StopSignalsIgnoredAtTheStartStayIgnored) {
    // An ignored signal stays ignored across exec, unlike one with a handler, so setting it in the
    // child is enough.
    Board board({"--tcp", "127.0.0.1:0"}, [] {
        ::signal(SIGINT, SIG_IGN);
        ::signal(SIGHUP, SIG_IGN);
    });
    ASSERT_TRUE(board.ready) << board.log();
    for (int signal : {SIGINT, SIGHUP})
        ::kill(board.pid(), signal);
    Stream tcp = Stream::tcp(board.tcpPort);
    runExchanges(tcp, {{"after SIGINT and SIGHUP", kReadState, "68 01 00 02 FF FF 03 16"}});
    EXPECT_EQ(board.stop(SIGTERM), 0);
}

TEST(BoardCommandLine, LogUsecTimesFramesToTheMicrosecond) {
    Board board({"--tcp", "127.0.0.1:0", "--log-usec"});
    ASSERT_TRUE(board.ready) << board.log();
    Stream tcp = Stream::tcp(board.tcpPort);
    runExchanges(tcp, {{"tcp", kReadState, "68 01 00 02 FF FF 03 16"}});
    // Stopped before the log is read, so the lines looked for have been written by then.
    EXPECT_EQ(board.stop(), 0);
    const std::string log = board.log();
    for (const char* frame : {"(^|\n)\\d\\d:\\d\\d:\\d\\d\\.\\d{6} tcp < 68 01 A7 01 00 A7 16(\n|$)",
                              "(^|\n)\\d\\d:\\d\\d:\\d\\d\\.\\d{6} tcp > 68 01 00 02 FF FF 03 16(\n|$)"})
        EXPECT_TRUE(std::regex_search(log, std::regex(frame)))
            << frame << "\n"
            << log;
}

// Boards of --boards are named in the log by their IDs, never by their place in the list.
TEST(BoardCommandLine, SeveralBoardsAreLoggedByTheirIds) {
    Board board({"--tcp", "127.0.0.1:0", "--boards", "3,5"});
    ASSERT_TRUE(board.ready) << board.log();
    Stream tcp = Stream::tcp(board.tcpPort);
    // Relay 1 is bit 1 of the mask, hence 0x2 in the log. The board taking ID 7 replies from 7 but
    // is logged under 3, the ID it had when asked.
    runExchanges(tcp, {{"relay 1 of board 5", "68 05 A2 01 02 A4 16", "68 05 00 01 00 04 16"},
                       {"board 3 takes ID 7", "68 03 A0 01 07 A5 16", "68 07 00 01 00 06 16"}});
    EXPECT_EQ(board.stop(), 0);
    const std::string log = board.log();
    EXPECT_TRUE(has(log, "board 5: relays are now 0x2")) << log;
    EXPECT_TRUE(has(log, "board 3: board ID is now 7")) << log;
    EXPECT_FALSE(has(log, "board 1:") || has(log, "board 2:")) << log;
}

TEST(BoardCommandLine, PortInUseIsAnError) {
    // Stays alive to the end of the test, so its port remains taken while the second board starts.
    Board first({"--tcp", "127.0.0.1:0"});
    ASSERT_TRUE(first.ready);
    Board second({"--tcp", "127.0.0.1:" + std::to_string(first.tcpPort)});
    EXPECT_FALSE(second.ready);
    EXPECT_EQ(second.exitCode(), 1);
    EXPECT_TRUE(has(second.log(), "in use")) << second.log();
}

TEST(BoardCommandLine, PtyLinkIsMadeReplacedAndRemoved) {
    TempDir dir;
    ASSERT_TRUE(dir.isValid());
    const std::string link = dir.filePath("board");
    // A dangling link, such as a killed board would leave behind. The first round has to replace
    // it; the second starts without a link, as the first one's exit removed it.
    ASSERT_EQ(::symlink("/nonexistent/stale", link.c_str()), 0);

    for (int signal : {SIGTERM, SIGINT}) {
        Board board({"--pty", link});
        ASSERT_TRUE(board.ready) << board.log();
        ASSERT_EQ(board.ptyPaths.size(), 2);
        EXPECT_EQ(board.ptyPaths[0], link);
        EXPECT_TRUE(board.ptyPaths[1].starts_with("/dev/pts/"));
        std::error_code error;
        // The overload with an error code does not throw: a missing link gives an empty path and
        // an ordinary test failure.
        EXPECT_EQ(std::filesystem::read_symlink(link, error).string(), board.ptyPaths[1]) << "stale link replaced";
        Stream stream = Stream::pty(link);
        runExchanges(stream, {{"through the link", kReadState, "68 01 00 02 FF FF 03 16"}});
        EXPECT_EQ(board.stop(signal), 0);
        // symlink_status looks at the link itself. Following it would lead to a device that goes
        // away with the board, and a link left behind would look like a missing file.
        EXPECT_FALSE(std::filesystem::is_symlink(std::filesystem::symlink_status(link))) << "link removed on exit";
    }
}

TEST(BoardCommandLine, PtyPathThatCannotBeLinkedIsAnError) {
    TempDir dir;
    ASSERT_TRUE(dir.isValid());
    const std::string file = dir.filePath("taken");
    // The temporary stream is closed at the end of this statement, so the text is in the file
    // before a board starts.
    std::ofstream(file) << "keep me";
    // Two different obstacles: an ordinary file where the link should go, and a directory that
    // does not exist.
    for (const std::string& path : {file, dir.filePath("missing/board")}) {
        Board board({"--pty", path});
        EXPECT_FALSE(board.ready);
        EXPECT_EQ(board.exitCode(), 1) << path;
        EXPECT_TRUE(has(board.log(), "cannot link " + path)) << board.log();
    }
    // An existing file must not be replaced the way a stale link is, so its content is checked
    // too.
    std::ifstream taken(file);
    EXPECT_EQ(std::string((std::istreambuf_iterator<char>(taken)), std::istreambuf_iterator<char>()), "keep me");
}

} // namespace
