/*
 * Runs a simulated relay board that answers clients over one TCP connection, a pseudo-terminal, or
 * both, from a single thread. start() opens the links and prints their addresses, then run() loops
 * around poll(): received bytes go to the link's responder, which hands back timed actions that
 * send bytes, change a board's state or cut the connection. Both links work on the same boards and
 * reply settings, which commands on standard input can also change. installSignalHandlers() has to
 * come before run() for a stop signal to end the loop in an orderly way.
 */
#include "board_server.h"

#include "cli.h"
#include "deadline.h"
#include "frame.h"
#include "host_port.h"
#include "text.h"
#include "tty.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cctype>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>
#include <utility>

namespace board {

namespace {

// Read end first, write end second. Until installSignalHandlers() fills it both are -1, and poll()
// skips a negative descriptor, so run() also works without the handlers.
int signalPipe[2] = {-1, -1};

// Runs in signal context, so it does no more than an async-signal-safe write. errno is put back
// because the interrupted code may be about to read it. The pipe is non-blocking: when it is full
// the byte is lost instead of the handler hanging, which does no harm since run() stops at the
// first byte.
void onStopSignal(int signal) {
    const int savedErrno = errno;
    const auto byte = static_cast<unsigned char>(signal);
    [[maybe_unused]] ssize_t ignored = ::write(signalPipe[1], &byte, 1);
    errno = savedErrno;
}

// Output that nobody takes is dropped past this, so a silent reader cannot eat memory.
constexpr std::size_t kMaxQueuedOutput = 4u << 20;
// The qualified call reaches the span version in the enclosing namespace; without the qualifier
// this function would be a candidate for its own call.
std::string hexForLog(const std::string& bytes) {
    return board::hexForLog(
        std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

// The time of day of a log line: the board's log covers one run.
std::string timestamp(bool microseconds) {
    common::IsoTimeForm form;
    form.date = false;
    form.fractionDigits = microseconds ? 6 : 3;
    form.zone = false;
    return common::isoTime(std::chrono::system_clock::now(), form);
}

// Not padded to two digits: 0x0F gives "0xF" and 0 gives "0x0". The longest result, "0xFF", fits
// the buffer with room to spare.
std::string hexByte(std::uint8_t byte) {
    char text[8];
    std::snprintf(text, sizeof text, "0x%X", byte);
    return text;
}

// Gathers the reply settings, with one fault set for each entry of boardIds. With IDs 1,2 and two
// fault entries for ID 2, the result is an empty set at index 0 and the two merged at index 1.
// Without boardIds the list stays empty, so code indexing it must go by its own size.
ReplySettings settingsOf(const Options& options) {
    ReplySettings settings;
    settings.faults = options.faults;
    settings.faultsOnce = options.faultsOnce;
    settings.setIdReply = options.setIdReply;
    settings.boardsOverlap = options.boardsOverlap;
    // By board index, in the order of --boards.
    for (std::uint8_t id : options.boardIds) {
        FaultSet own;
        for (const auto& [faultId, faults] : options.boardFaults)
            if (faultId == id)
                own.merge(faults);
        settings.boardFaults.push_back(own);
    }
    return settings;
}

// The result has at least one element, which the constructor relies on when it takes
// boards_.front(). With several IDs every board starts as a copy of the same state and differs in
// its ID alone. The order matches settingsOf(), so one index means the same board in both lists.
std::vector<BoardState> boardsOf(const Options& options) {
    if (options.boardIds.empty())
        return {options.state};
    std::vector<BoardState> boards;
    for (std::uint8_t id : options.boardIds) {
        boards.push_back(options.state);
        boards.back().id = id;
    }
    return boards;
}

// F_SETFL replaces the whole set of status flags, so the present ones are read first and kept. The
// flag belongs to the open file description and therefore also affects other descriptors or
// processes sharing it.
bool setNonBlocking(int fd) {
    const int flags = fcntl(fd, F_GETFL);
    return flags >= 0 && fcntl(fd, F_SETFL, flags | O_NONBLOCK) == 0;
}

// Any family other than AF_INET is read as IPv6. The host stays "?" if the conversion fails.
std::string addressText(const sockaddr_storage& address) {
    char host[INET6_ADDRSTRLEN] = "?";
    if (address.ss_family == AF_INET) {
        const auto& v4 = reinterpret_cast<const sockaddr_in&>(address);
        inet_ntop(AF_INET, &v4.sin_addr, host, sizeof host);
        return common::hostPortText(host, ntohs(v4.sin_port));
    }
    const auto& v6 = reinterpret_cast<const sockaddr_in6&>(address);
    inet_ntop(AF_INET6, &v6.sin6_addr, host, sizeof host);
    return common::hostPortText(host, ntohs(v6.sin6_port));
}

} // namespace

// The pipe is made before the handlers are installed, since a signal may arrive at once and the
// handler writes to it. On failure no handler has been changed.
bool installSignalHandlers(std::string& error) {
    if (pipe2(signalPipe, O_NONBLOCK | O_CLOEXEC) != 0) {
        error = std::string("cannot create the signal pipe: ") + std::strerror(errno);
        return false;
    }
    struct sigaction action {};
    action.sa_handler = onStopSignal;
    sigemptyset(&action.sa_mask);
    for (int signal : {SIGTERM, SIGINT, SIGHUP})
        common::catchUnlessIgnored(signal, action);
    // A client that went away must show up as a write error, not end the board.
    std::signal(SIGPIPE, SIG_IGN);
    return true;
}

// The callbacks given to the links capture this, so the object must stay at its address for as
// long as the links live.
BoardServer::BoardServer(Options options)
    : options_(std::move(options)), boards_(boardsOf(options_)), state_(boards_.front()),
      settings_(settingsOf(options_)),
      tcp_("tcp", boards_, settings_, options_.frameTimeoutMs, [this](const std::string& l) { log(l); }),
      pty_("pty", boards_, settings_, options_.frameTimeoutMs, [this](const std::string& l) { log(l); }) {
    // A real board hears only noise from a line at another rate.
    pty_.responder.setLineCheck([this](std::size_t board) -> std::optional<std::string> {
        // Compared for each board at the time of the check, because a client can change the line
        // rate and a request can change a board's rate. A line at 19200 with board 2 at 9600 gives
        // "line at 19200 baud, board 2 at 9600: not understood, no reply"; equal rates give no
        // text, which lets the request through.
        const int lineRate = ptyRate();
        const int boardRate = relay::kBaudRates[boards_[board].baudIndex];
        if (lineRate == boardRate)
            return std::nullopt;
        return "line at " + (lineRate > 0 ? std::to_string(lineRate) : std::string("an unknown rate")) +
               " baud, board " + std::to_string(boards_[board].id) + " at " +
               std::to_string(boardRate) + ": not understood, no reply";
    });
    // An unread stderr pipe must not stall the board: log lines that do not fit are
    // dropped instead (counted and reported once the pipe takes lines again).
    struct stat info {};
    // Done for a pipe alone; a terminal or a file keeps its blocking writes. If standard output is
    // the same pipe it becomes non-blocking too, which say() allows for.
    if (fstat(STDERR_FILENO, &info) == 0 && S_ISFIFO(info.st_mode))
        setNonBlocking(STDERR_FILENO);
}

BoardServer::~BoardServer() {
    stopPty();
}

// Index i names the same board in both lists, as settingsOf() and boardsOf() follow the same ID
// order. Boards without faults of their own are left out, so the text may be empty.
std::string BoardServer::boardFaultsText() const {
    std::string text;
    for (std::size_t i = 0; i < settings_.boardFaults.size(); ++i)
        if (!settings_.boardFaults[i].empty())
            text += ", board " + std::to_string(boards_[i].id) + " faults " +
                    settings_.boardFaults[i].describe();
    return text;
}

std::string BoardServer::idList() const {
    std::string ids;
    for (const BoardState& b : boards_) {
        if (!ids.empty())
            ids += ',';
        ids += std::to_string(b.id);
    }
    return ids;
}

// The log file is opened first so that lines logged while the links are set up already go there.
// The addresses are printed before "ready", so a program that waits for that word has them all by
// then. After a failure, links opened so far stay open until the destructor.
bool BoardServer::start(std::string& error) {
    if (!options_.logFile.empty()) {
        logFile_.reset(::open(options_.logFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0644));
        if (!logFile_) {
            error = "cannot open the log " + common::shortened(options_.logFile) + ": " + std::strerror(errno);
            return false;
        }
    }
    if (options_.tcp && !startTcp(error))
        return false;
    if (options_.pty && !startPty(error))
        return false;

    if (listenFd_) {
        // Asks the kernel for the bound address instead of repeating the option, so the line shows
        // the numeric host and the port really in use.
        sockaddr_storage bound{};
        socklen_t length = sizeof bound;
        getsockname(listenFd_.get(), reinterpret_cast<sockaddr*>(&bound), &length);
        say("tcp " + addressText(bound));
    }
    if (pty_.fd) {
        if (ptyLinked_)
            say("pty " + options_.ptyLink);
        say("pty " + ptySlavePath_);
    }
    log("board ID " + idList() + ", baud index " +
        std::to_string(state_.baudIndex) + ", faults " + settings_.faults.describe() +
        ", next request " + settings_.faultsOnce.describe() + boardFaultsText());
    say("ready");
    return true;
}

// Uses the first address that the lookup returns and tries no other. listenFd_ is set at the very
// end, so a failed attempt leaves it untouched and the local descriptor closes itself.
bool BoardServer::startTcp(std::string& error) {
    std::string host, port;
    if (!splitHostPort(*options_.tcp, host, port, error))
        return false;
    const std::string where = "cannot listen on " + *options_.tcp + ": ";

    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
    addrinfo* found = nullptr;
    if (int rc = getaddrinfo(host.c_str(), port.c_str(), &hints, &found); rc != 0) {
        error = where + gai_strerror(rc);
        return false;
    }
    common::UniqueFd fd(socket(found->ai_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (!fd) {
        error = where + std::strerror(errno);
        freeaddrinfo(found);
        return false;
    }
    // Allows a restart while old connections linger in TIME_WAIT; a port that another
    // program listens on still fails to bind.
    const int on = 1;
    setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    const bool bound = bind(fd.get(), found->ai_addr, found->ai_addrlen) == 0;
    // Saved at once because freeaddrinfo() may change errno. Below, listen() runs only after a
    // successful bind, so errno belongs to listen() when bound is true and the saved value counts
    // otherwise.
    const int bindErrno = errno;
    freeaddrinfo(found);
    if (!bound || listen(fd.get(), 4) != 0) {
        const int code = bound ? errno : bindErrno;
        error = where + std::strerror(code);
        if (code == EADDRINUSE)
            error += " (another program is using the port; choose another with --tcp)";
        return false;
    }
    listenFd_ = std::move(fd);
    return true;
}

// Opens the master for the board and a slave path for the client, then optionally a symbolic link
// to that path. The members are filled step by step; on a later failure stopPty(), called by the
// destructor, closes what was opened.
bool BoardServer::startPty(std::string& error) {
    common::UniqueFd master(posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC));
    if (!master || grantpt(master.get()) != 0 || unlockpt(master.get()) != 0) {
        error = std::string("cannot open a pseudo-terminal: ") + std::strerror(errno);
        return false;
    }
    char name[128];
    if (ptsname_r(master.get(), name, sizeof name) != 0) {
        error = std::string("cannot name the pseudo-terminal: ") + std::strerror(errno);
        return false;
    }
    setNonBlocking(master.get());
    pty_.fd = std::move(master);
    ptySlavePath_ = name;

    // The board keeps the slave open itself: without any slave open the master only
    // reports hang-ups, and the raw settings below would not survive between clients.
    ptySlaveFd_.reset(::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC | O_NONBLOCK));
    if (!ptySlaveFd_) {
        error = "cannot open " + ptySlavePath_ + ": " + std::strerror(errno);
        return false;
    }
    // Raw line: no echo (the board would read its own replies back), no translation of
    // 0x0D/0x0A, no signals from 0x03 and the like.
    termios settings{};
    tcgetattr(ptySlaveFd_.get(), &settings);
    cfmakeraw(&settings);
    // CLOCAL ignores modem control lines and CREAD enables receiving. With VMIN 1 and VTIME 0, a
    // blocking read on the slave waits for the first byte and then returns without a timer.
    settings.c_cflag |= CLOCAL | CREAD;
    settings.c_cc[VMIN] = 1;
    settings.c_cc[VTIME] = 0;
    tcsetattr(ptySlaveFd_.get(), TCSANOW, &settings);
    // Starts the line at the board's own rate, so a client that leaves the speed alone passes the
    // line check.
    setPtySpeed(state_.baudIndex);

    const std::string& link = options_.ptyLink;
    if (link.empty())
        return true;
    struct stat info {};
    // lstat() looks at the link itself, so a link whose pseudo-terminal is long gone is still
    // found and replaced. A regular file or device at that path is refused and not deleted.
    if (lstat(link.c_str(), &info) == 0) {
        if (!S_ISLNK(info.st_mode)) {
            error = "cannot link " + link + " to " + ptySlavePath_ +
                    ": it exists and is not a symbolic link (left as it is)";
            return false;
        }
        // A link left behind by an earlier run.
        if (::unlink(link.c_str()) != 0) {
            error = "cannot replace the link " + link + ": " + std::strerror(errno);
            return false;
        }
        log("replaced the old link " + link);
    }
    if (::symlink(ptySlavePath_.c_str(), link.c_str()) != 0) {
        error = "cannot link " + link + " to " + ptySlavePath_ + ": " + std::strerror(errno);
        return false;
    }
    // Set only once the link exists, since stopPty() takes it as leave to remove the path.
    ptyLinked_ = true;
    return true;
}

// Can be called again without effect, as the flag is cleared and the descriptors are reset.
void BoardServer::stopPty() {
    if (ptyLinked_) {
        // Remove the link only while it is still ours.
        char target[256];
        // readlink() adds no terminating zero, so the text is built from the returned length. If
        // another board has since pointed the link at its own terminal, the target differs and the
        // link stays.
        const ssize_t length = readlink(options_.ptyLink.c_str(), target, sizeof target - 1);
        if (length >= 0 && std::string(target, static_cast<std::size_t>(length)) == ptySlavePath_)
            ::unlink(options_.ptyLink.c_str());
        ptyLinked_ = false;
    }
    ptySlaveFd_.reset();
    pty_.fd.reset();
}

// Each pass carries out what is due, builds the poll list afresh, sleeps until an event or the
// next due time, then serves the events. Due actions come first so that the wake-up time is worked
// out from what remains. Returns 0 after a quit command or a stop signal and 1 when poll() fails.
int BoardServer::run() {
    while (!quit_) {
        for (Link* link : {&tcp_, &pty_})
            if (link->fd)
                runDueActions(*link);
        if (quit_)
            break;

        std::vector<pollfd> fds;
        fds.push_back({signalPipe[0], POLLIN, 0});
        // This is the index the entry gets if it is added. If it is not, the same index falls to a
        // later entry or past the end, so each use below checks that the entry is really there.
        const std::size_t stdinAt = fds.size();
        if (stdinOpen_)
            fds.push_back({STDIN_FILENO, POLLIN, 0});
        const std::size_t listenAt = fds.size();
        // While a client is connected the listener is left out, so further clients wait in the
        // listen queue and one is served at a time.
        if (listenFd_ && !tcp_.fd)
            fds.push_back({listenFd_.get(), POLLIN, 0});
        // Index 0 is the signal pipe, so 0 can stand for a link that was not polled in this pass.
        std::size_t linkAt[2] = {0, 0};
        Link* links[2] = {&tcp_, &pty_};
        common::Deadline wake = common::Deadline::never();
        for (int i = 0; i < 2; ++i) {
            Link& link = *links[i];
            if (!link.fd)
                continue;
            linkAt[i] = fds.size();
            // POLLOUT is asked for only while output waits; an idle link is nearly always writable
            // and would wake poll() without pause.
            fds.push_back(
                {link.fd.get(), static_cast<short>(POLLIN | (link.out.empty() ? 0 : POLLOUT)), 0});
            // A link waiting to close gets no wake-up time: runDueActions() skips it, so an
            // overdue action would make poll() return at once again and again.
            std::optional<Clock::time_point> due =
                link.closeWhenFlushed ? std::nullopt : link.responder.wakeAt();
            if (due)
                wake = wake.earlier(*due);
        }

        if (::poll(fds.data(), fds.size(), wake.pollMs()) < 0) {
            if (errno == EINTR)
                continue;
            log(std::string("poll failed: ") + std::strerror(errno));
            return 1;
        }
        if (fds[0].revents & POLLIN) {
            unsigned char signal = 0;
            if (::read(signalPipe[0], &signal, 1) == 1) {
                log("stopping on signal " + std::to_string(signal));
                return 0;
            }
        }
        if (stdinOpen_ && fds[stdinAt].revents) {
            // POLLNVAL means that descriptor 0 is not open, so it is dropped from polling without
            // a read. Hang-ups go to readStdin(), which sees the end of input there.
            if (fds[stdinAt].revents & POLLNVAL)
                stdinOpen_ = false;
            else
                readStdin();
        }
        // When the listener was not added, listenAt may be the index of a link's entry; comparing
        // descriptors keeps that link's events from being taken for a new client.
        if (listenAt < fds.size() && fds[listenAt].fd == listenFd_.get() && fds[listenAt].revents)
            acceptClient();
        for (int i = 0; i < 2; ++i) {
            Link& link = *links[i];
            if (linkAt[i] == 0 || !link.fd || fds[linkAt[i]].fd != link.fd.get())
                continue;
            const short events = fds[linkAt[i]].revents;
            if (events & POLLOUT)
                flushLink(link);
            // The descriptor is checked again because flushLink() may just have closed the client.
            // Hang-ups and errors also lead to a read, whose result tells how the connection
            // ended.
            if (link.fd && (events & (POLLIN | POLLHUP | POLLERR)))
                readLink(link);
        }
    }
    return 0;
}

// Called while no client is connected, as run() polls the listener only then. closeTcpClient() has
// emptied the output queue and the closing flag, so nothing meant for the previous client reaches
// this one.
void BoardServer::acceptClient() {
    sockaddr_storage peer{};
    socklen_t length = sizeof peer;
    common::UniqueFd fd(accept4(listenFd_.get(), reinterpret_cast<sockaddr*>(&peer), &length,
                                SOCK_NONBLOCK | SOCK_CLOEXEC));
    if (!fd)
        return; // the client gave up in between; poll will tell about the next one
    // Split replies must leave as two segments, not be merged by Nagle's algorithm.
    const int on = 1;
    setsockopt(fd.get(), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    tcp_.fd = std::move(fd);
    tcpClientName_ = addressText(peer);
    log("tcp client " + tcpClientName_ + " connected");
}

// One read per wake-up; if more than 4096 bytes wait, poll() reports the link again in the next
// pass, after due actions had their turn.
void BoardServer::readLink(Link& link) {
    std::uint8_t buffer[4096];
    const ssize_t count = ::read(link.fd.get(), buffer, sizeof buffer);
    if (count > 0) {
        link.responder.receive(std::span(buffer, static_cast<std::size_t>(count)), Clock::now());
        return;
    }
    if (count < 0 && (errno == EAGAIN || errno == EINTR))
        return;
    if (&link == &tcp_) {
        // The error text is a temporary that lives until this call returns, so closeTcpClient()
        // must not keep the pointer.
        closeTcpClient(false, count == 0
                                  ? "disconnected"
                                  : (std::string("read error: ") + std::strerror(errno)).c_str());
    } else {
        // Cannot happen while the board holds the slave open; do not spin on it anyway.
        log(std::string("pty read error: ") + std::strerror(errno));
        usleep(100000);
    }
}

// Writes until the queue is empty or the kernel takes no more; what remains goes out when run()
// sees POLLOUT. A partial write removes just the bytes taken: 3 of 8 written leaves the last 5
// queued.
void BoardServer::flushLink(Link& link) {
    while (!link.out.empty()) {
        const ssize_t written = ::write(link.fd.get(), link.out.data(), link.out.size());
        if (written > 0) {
            link.out.erase(0, static_cast<std::size_t>(written));
            continue;
        }
        if (written < 0 && (errno == EAGAIN || errno == EINTR))
            return;
        if (&link == &tcp_) {
            closeTcpClient(false, (std::string("write error: ") + std::strerror(errno)).c_str());
        } else {
            log(std::string("pty write error: ") + std::strerror(errno) + "; output dropped");
            link.out.clear();
        }
        return;
    }
    // Reached only with an empty queue, so the bytes sent before a close fault are handed to the
    // kernel before the connection ends.
    if (link.closeWhenFlushed && &link == &tcp_)
        closeTcpClient(false, "closed by the close fault");
}

// The one place that ends a client connection. It returns early without a client, so a second call
// neither logs nor applies anything twice.
void BoardServer::closeTcpClient(bool reset, const char* why) {
    if (!tcp_.fd)
        return;
    if (reset) {
        // Zero linger time turns close() into a reset (RST) instead of an orderly FIN.
        linger hard{1, 0};
        setsockopt(tcp_.fd.get(), SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
    }
    tcp_.fd.reset();
    log("tcp client " + tcpClientName_ + " " + why);
    tcpClientName_.clear();
    // What the pending requests asked for still happens; only their bytes are lost.
    for (const Action& action : tcp_.responder.drop())
        apply(action.effect, action.board);
    tcp_.out.clear();
    tcp_.closeWhenFlushed = false;
}

// Carries out the link's due actions in the order the responder gives them. An action can close
// the connection halfway through, so the descriptor is checked before each one.
void BoardServer::runDueActions(Link& link) {
    if (link.closeWhenFlushed)
        return;
    for (Action& action : link.responder.due(Clock::now())) {
        if (!link.fd) {
            // The connection went while carrying out the actions: only state changes remain.
            if (action.kind == Action::Kind::Apply)
                apply(action.effect, action.board);
            continue;
        }
        switch (action.kind) {
        case Action::Kind::Send:
            send(link, action.bytes, action.label);
            break;
        case Action::Kind::Apply:
            if (!action.label.empty())
                log(link.name + "   " + action.label);
            apply(action.effect, action.board);
            break;
        case Action::Kind::Close:
        case Action::Kind::Reset:
            if (&link != &tcp_) {
                log("pty   no connection to close on a pseudo-terminal: no reply");
                break;
            }
            if (action.kind == Action::Kind::Reset) {
                closeTcpClient(true, "reset by the reset fault");
            } else {
                // The flag is set before flushing: with nothing queued flushLink() closes the
                // client right here, otherwise the flush that empties the queue does. A reset does
                // not wait and discards the queued bytes.
                link.closeWhenFlushed = true;
                flushLink(link);
            }
            break;
        }
    }
}

// Queues the bytes and tries to write them at once, without waiting for the next poll().
void BoardServer::send(Link& link, const std::string& bytes, const std::string& label) {
    log(link.name + " > " + hexForLog(bytes) + (label.empty() ? "" : " " + label));
    // The old bytes go and the new ones are kept. The limit is 4194304 bytes: with 4194300 waiting
    // and 8 more to send, the sum is 4194308, so the 4194300 are dropped and the 8 are queued.
    if (link.out.size() + bytes.size() > kMaxQueuedOutput) {
        log(link.name + "   nobody reads: " + std::to_string(link.out.size()) +
            " waiting bytes dropped");
        link.out.clear();
    }
    link.out += bytes;
    flushLink(link);
}

// The index is the board's position in boards_, not its ID. Called for due actions and also for
// those still pending when a client goes, so state changes do not depend on the reply being
// delivered.
void BoardServer::apply(const Effect& effect, std::size_t index) {
    BoardState& board = boards_[index];
    // Named by its ID before the effect (a new ID is said in the line itself), never by
    // its place in --boards.
    const std::string who = boards_.size() > 1 ? "board " + std::to_string(board.id) + ": " : "";
    applyEffect(board, effect);
    switch (effect.kind) {
    case Effect::Kind::SetId:
        log(who + "board ID is now " + std::to_string(board.id));
        break;
    case Effect::Kind::SetBaud:
        // There is one line for all boards, so it follows the board changed last, even if the
        // request came over TCP. Boards left at another rate then fail the line check on the
        // pseudo-terminal.
        setPtySpeed(board.baudIndex);
        log(who + "baud index is now " + std::to_string(board.baudIndex) + " (" +
            std::to_string(relay::kBaudRates[board.baudIndex]) + ")");
        break;
    case Effect::Kind::RelaysOn:
    case Effect::Kind::RelaysOff:
    case Effect::Kind::Reset:
        log(who + "relays are now " + hexByte(board.relays));
        break;
    case Effect::Kind::None:
        break;
    }
}

void BoardServer::setPtySpeed(std::uint8_t baudIndex) {
    if (!ptySlaveFd_)
        return;
    // An index that yields no positive rate falls back to the default rate.
    const int rate = relay::baudRateForIndex(baudIndex);
    port::setLineRate(ptySlaveFd_.get(),
                      static_cast<std::uint32_t>(rate > 0 ? rate : relay::kDefaultBaud));
}

// Reads the rate from the slave, whose settings are shared with the client, so it shows what the
// client has set. Gives -1 without a pseudo-terminal or when the rate is not one a board can use.
int BoardServer::ptyRate() const {
    if (!ptySlaveFd_)
        return -1;
    const auto rate = static_cast<int>(port::lineRate(ptySlaveFd_.get()));
    return relay::isBoardBaud(rate) ? rate : -1;
}

// Input may arrive in any pieces, so an unfinished line waits in stdinBuffer_: "id 5\nsta" runs
// "id 5" and keeps "sta" until "te\n" completes it.
void BoardServer::readStdin() {
    char buffer[4096];
    const ssize_t count = ::read(STDIN_FILENO, buffer, sizeof buffer);
    if (count < 0 && (errno == EAGAIN || errno == EINTR))
        return;
    if (count <= 0) {
        // No more commands, but the board goes on serving until it is told to stop.
        stdinOpen_ = false;
        log("standard input closed; the board keeps running");
        // A last line without a newline is still carried out. The exchange empties the buffer as
        // it passes the text on.
        if (!stdinBuffer_.empty())
            command(std::exchange(stdinBuffer_, {}));
        return;
    }
    stdinBuffer_.append(buffer, static_cast<std::size_t>(count));
    std::size_t newline;
    // Checking quit_ each time leaves the lines after a quit command unread.
    while (!quit_ && (newline = stdinBuffer_.find('\n')) != std::string::npos) {
        std::string line = stdinBuffer_.substr(0, newline);
        stdinBuffer_.erase(0, newline + 1);
        command(line);
    }
}

// Carries out one command line and answers on standard output. Blank lines and those starting with
// # get no answer; state and quit give their own line, and the others end with "ok" or "error" and
// a reason. Successful ones that end with "ok" are also logged.
void BoardServer::command(const std::string& rawLine) {
    std::string line = rawLine;
    while (!line.empty() && std::isspace(static_cast<unsigned char>(line.back())))
        line.pop_back();
    const std::size_t begin = line.find_first_not_of(" \t");
    if (begin == std::string::npos || line[begin] == '#')
        return;
    line.erase(0, begin);
    const std::size_t space = line.find_first_of(" \t");
    const std::string word = line.substr(0, space);
    std::string rest = space == std::string::npos ? "" : line.substr(space + 1);
    // Drops further blanks before the argument, so "relays   0x3" gives the word "relays" and the
    // rest "0x3". If nothing but blanks is left, all of it is erased.
    rest.erase(0, rest.find_first_not_of(" \t") == std::string::npos
                      ? rest.size()
                      : rest.find_first_not_of(" \t"));

    std::string error;
    bool ok = true;
    if (word == "state") {
        say(stateLine());
        return;
    } else if (word == "quit" || word == "exit") {
        say("bye");
        quit_ = true;
        return;
    } else if (word == "help") {
        std::string help = helpText();
        std::size_t pos = 0, end;
        while ((end = help.find('\n', pos)) != std::string::npos) {
            say(help.substr(pos, end - pos));
            pos = end + 1;
        }
    } else if (word == "inputs") {
        ok = parseMask(rest, state_.inputs, error);
    } else if (word == "relays") {
        ok = parseMask(rest, state_.relays, error);
    } else if (word == "id") {
        ok = parseId(rest, state_.id, error);
    } else if (word == "baud") {
        ok = parseBaudIndex(rest, state_.baudIndex, error);
        // The line rate moves along with the board's, otherwise a client that leaves the speed
        // alone would no longer be understood.
        if (ok)
            setPtySpeed(state_.baudIndex);
    } else if (word == "version") {
        ok = parseVersionText(rest, state_.version, error);
    } else if (word == "fault") {
        const bool once = rest == "once" || rest.starts_with("once ");
        const std::string words = once ? rest.substr(4) : rest;
        // Empties the lasting set and the one for the next request; the sets given to single
        // boards stay as they are.
        if (rest == "clear" || rest == "none") {
            settings_.faults = FaultSet();
            settings_.faultsOnce = FaultSet();
        } else if (words.find_first_not_of(" \t,") == std::string::npos) {
            ok = false;
            error = "fault needs fault words, \"once\" and words, or \"clear\"";
        } else {
            ok = parseFaults(words, once ? settings_.faultsOnce : settings_.faults, error);
        }
    } else {
        ok = false;
        error = "unknown command \"" + word + "\" (try help)";
    }
    if (ok) {
        log("command: " + line);
        say("ok");
    } else {
        say("error " + error);
    }
}

// One line of key=value fields. rate is what the board is set to and pty-rate what the line is set
// to now; when they differ, requests on the pseudo-terminal go unanswered.
std::string BoardServer::stateLine() const {
    const int rate = ptyRate();
    return "state id=" + std::to_string(state_.id) + " baud=" + std::to_string(state_.baudIndex) +
           " rate=" + std::to_string(relay::kBaudRates[state_.baudIndex]) +
           " pty-rate=" + (rate > 0 ? std::to_string(rate) : std::string("none")) +
           " relays=" + hexByte(state_.relays) + " inputs=" + hexByte(state_.inputs) +
           " tcp-client=" + (tcpClientName_.empty() ? std::string("none") : tcpClientName_) +
           " faults=" + settings_.faults.describe() + " once=" + settings_.faultsOnce.describe() +
           " version=\"" + versionDisplay(state_.version) + "\"";
}

// Writes to the log file if there is one, otherwise to standard error. A line that finds the pipe
// full is counted, not retried, so logging does not hold up replies.
void BoardServer::log(const std::string& line) {
    if (options_.quiet)
        return;
    const int out = logFile_ ? logFile_.get() : STDERR_FILENO;
    // The count goes out before the new line, so the gap shows where it happened. If the note does
    // not fit either, the current line is counted as well: 3 lost lines become 4 and the next call
    // tries again.
    if (logDrops_ > 0) {
        const std::string note = timestamp(options_.logMicroseconds) + " (" +
                                 std::to_string(logDrops_) + " log lines dropped)\n";
        if (::write(out, note.data(), note.size()) < 0) {
            ++logDrops_;
            return;
        }
        logDrops_ = 0;
    }
    const std::string text = timestamp(options_.logMicroseconds) + " " + line + "\n";
    // Lines are short enough to be written whole (pipe writes up to 4096 bytes are atomic).
    if (::write(out, text.data(), text.size()) < 0 && errno == EAGAIN)
        ++logDrops_;
}

// Unlike log(), this waits for a slow reader, because programs depend on these answers. Partial
// writes continue where they stopped, and a full pipe is tried again after at most a second,
// during which the board serves nothing else.
void BoardServer::say(const std::string& line) {
    const std::string text = line + "\n";
    std::size_t done = 0;
    while (done < text.size()) {
        const ssize_t written = ::write(STDOUT_FILENO, text.data() + done, text.size() - done);
        if (written > 0) {
            done += static_cast<std::size_t>(written);
        } else if (written < 0 && errno == EAGAIN) {
            // Standard output may share a non-blocking pipe with standard error.
            pollfd out{STDOUT_FILENO, POLLOUT, 0};
            ::poll(&out, 1, 1000);
        } else if (!(written < 0 && errno == EINTR)) {
            return; // nobody reads standard output any more; the board goes on
        }
    }
}

} // namespace board
