/*
 * Starts programs as child processes with pipes on their standard streams, and finds loopback
 * ports and program paths for the tests. Both runner classes go through spawn() and keep the
 * parent's pipe ends. BoardRunner holds a line-by-line dialogue: its constructor reads up to
 * "ready", after which each command() writes one line and reads one back. RunningProgram gathers
 * output through readSome(), which waitFor() and finish() drive, and finish() reaps the child. In
 * both, a pid_ of -1 means there is no child to signal or wait for.
 */
#include "board_runner.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <optional>

namespace posix_support {
namespace {

using Clock = std::chrono::steady_clock;


// A variable that is set but empty counts as unset, so the fallback is used.
std::string fromEnvironmentOr(const char* name, const std::string& fallback) {
    const char* value = std::getenv(name);
    return value && *value ? value : fallback;
}

// Never negative, because poll() takes a negative timeout as "wait forever". At 0 poll() still
// reports data that has already arrived.
int msLeft(Clock::time_point deadline) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}


} // namespace

// A failed exec does not show in the return value: the child then exits with 127, which the caller
// sees only when it reaps it.
pid_t spawn(const std::string& program, const std::vector<std::string>& arguments, int in, int out,
            int err, const std::map<std::string, std::string>& environment) {
    std::vector<std::string> all{program};
    all.insert(all.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv;
    // These pointers lead into the strings of `all`, which must not change from here until the
    // exec.
    for (auto& a : all)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    // The environment is built before fork: the child only calls async-signal-safe functions.
    std::vector<std::string> variables;
    for (char** e = environ; *e; ++e) {
        const std::string entry = *e;
        // An inherited entry that `environment` overrides is left out, so no name appears twice:
        // with {"TZ", "UTC"} given, an inherited "TZ=..." is skipped.
        if (!environment.count(entry.substr(0, entry.find('='))))
            variables.push_back(entry);
    }
    for (const auto& [name, value] : environment)
        variables.push_back(name + "=" + value);
    std::vector<char*> envp;
    for (auto& v : variables)
        envp.push_back(v.data());
    envp.push_back(nullptr);
    const pid_t pid = ::fork();
    if (pid != 0)
        return pid;
    const int null = ::open("/dev/null", O_RDWR);
    ::dup2(in >= 0 ? in : null, 0);
    ::dup2(out >= 0 ? out : null, 1);
    ::dup2(err >= 0 ? err : null, 2);
    ::execve(program.c_str(), argv.data(), envp.data());
    ::_exit(127);
}

std::string programDir() {
    char path[PATH_MAX];
    // readlink() does not terminate the string, so the length it returns is what bounds the path.
    const ssize_t n = ::readlink("/proc/self/exe", path, sizeof path - 1);
    if (n <= 0)
        return ".";
    std::string self(path, static_cast<std::size_t>(n));
    return self.substr(0, self.rfind('/'));
}

std::uint16_t freeTcpPort() {
    const int probe = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (probe < 0)
        return 0;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    // The zeroed port makes bind() pick a free one, and getsockname() tells which. Closing the
    // socket afterwards frees the port for the program that is to use it.
    const bool named =
        ::bind(probe, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0 &&
        ::getsockname(probe, reinterpret_cast<sockaddr*>(&address), &length) == 0;
    ::close(probe);
    return named ? ntohs(address.sin_port) : 0;
}

// Unlike freeTcpPort(), this keeps the socket open, so the port stays taken until the caller
// closes it. `port` is left unchanged on failure.
int listenOnLoopback(int backlog, std::uint16_t& port) {
    const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listener < 0)
        return -1;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (::bind(listener, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listener, backlog) != 0 ||
        ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        ::close(listener);
        return -1;
    }
    port = ntohs(address.sin_port);
    return listener;
}

std::string boardProgram() {
    return fromEnvironmentOr("TOLVANE_BOARD", programDir() + "/../board/tolvane-board");
}

std::string ctlProgram() {
    return fromEnvironmentOr("TOLVANE_CTL", programDir() + "/../ctl/tolvanectl");
}

BoardRunner::BoardRunner(const std::vector<std::string>& arguments, bool quiet) {
    int in[2], out[2];
    // Close-on-exec keeps these ends out of other children, where a stray write end would hold
    // back the end of file. The copies dup2() makes in the child lack the flag and survive the
    // exec.
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) {
        failure_ = std::string("pipe: ") + std::strerror(errno);
        return;
    }
    std::vector<std::string> all = arguments;
    if (quiet)
        all.push_back("--quiet");
    // The child's ends are closed here right after the start, so reading meets end of file once
    // the board exits. If the fork failed, that happens at once and the loop below reports the
    // failure.
    pid_ = spawn(boardProgram(), all, in[0], out[1], quiet ? -1 : 2, {});
    ::close(in[0]);
    ::close(out[1]);
    toBoard_ = in[1];
    fromBoard_ = out[0];
    for (;;) {
        // The wait applies to each line anew, not to the whole start.
        const std::string line = nextLine();
        if (line.empty()) {
            failure_ = "no 'ready' from " + boardProgram();
            return;
        }
        if (line == "ready") {
            ready_ = true;
            return;
        }
        if (line.rfind("tcp ", 0) == 0)
            tcpPort_ = static_cast<std::uint16_t>(std::atoi(line.substr(line.rfind(':') + 1).c_str()));
        else if (line.rfind("pty /dev/", 0) == 0)
            ptySlave_ = line.substr(4);
    }
}

BoardRunner::~BoardRunner() {
    if (toBoard_ >= 0)
        ::close(toBoard_);
    if (fromBoard_ >= 0)
        ::close(fromBoard_);
    // The check matters: kill() with -1 would signal every process it may reach.
    if (pid_ > 0) {
        ::kill(pid_, SIGTERM);
        int status = 0;
        ::waitpid(pid_, &status, 0);
    }
}

// Returns "" on timeout, error or end of file, so an empty line from the board looks the same to
// callers. An unfinished line stays in pending_ for the next call.
std::string BoardRunner::nextLine(std::chrono::milliseconds wait) {
    const auto deadline = Clock::now() + wait;
    for (;;) {
        // Looked at before polling, since one read may bring several lines: after "tcp
        // ...\nready\n" the second is already here and poll() might wait in vain.
        const std::size_t newline = pending_.find('\n');
        if (newline != std::string::npos) {
            std::string line = pending_.substr(0, newline);
            pending_.erase(0, newline + 1);
            return line;
        }
        pollfd p{fromBoard_, POLLIN, 0};
        if (::poll(&p, 1, msLeft(deadline)) <= 0)
            return "";
        char buffer[512];
        const ssize_t n = ::read(fromBoard_, buffer, sizeof buffer);
        if (n <= 0)
            return "";
        pending_.append(buffer, static_cast<std::size_t>(n));
    }
}

// The answer is simply the next unread line, so the pairing relies on the board writing exactly
// one line per command.
std::string BoardRunner::command(const std::string& line) {
    const std::string text = line + "\n";
    if (::write(toBoard_, text.data(), text.size()) != static_cast<ssize_t>(text.size()))
        return "";
    return nextLine();
}

void BoardRunner::kill() {
    if (pid_ > 0) {
        ::kill(pid_, SIGKILL);
        int status = 0;
        ::waitpid(pid_, &status, 0);
        // Once reaped, the pid may be given to another process; this keeps the destructor from
        // signalling it.
        pid_ = -1;
    }
}

RunningProgram::RunningProgram(const std::string& program, const std::vector<std::string>& arguments,
                               const std::map<std::string, std::string>& environment) {
    int out[2], err[2];
    if (::pipe2(out, O_CLOEXEC) != 0)
        return;
    if (::pipe2(err, O_CLOEXEC) != 0) {
        ::close(out[0]);
        ::close(out[1]);
        // With pid_ and both descriptors still -1, finish() returns at once with exit code -1.
        return;
    }
    pid_ = spawn(program, arguments, -1, out[1], err[1], environment);
    ::close(out[1]);
    ::close(err[1]);
    out_ = out[0];
    err_ = err[0];
}

RunningProgram::~RunningProgram() {
    if (pid_ > 0) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
    }
    for (int fd : {out_, err_})
        if (fd >= 0)
            ::close(fd);
}

bool RunningProgram::waitFor(const std::function<bool(const std::string&, const std::string&)>& done,
                             std::chrono::milliseconds wait) {
    const auto deadline = Clock::now() + wait;
    while (!done(result_.out, result_.err)) {
        const int left = msLeft(deadline);
        // outputEnded() comes first because poll() on two closed pipes would only sleep out the
        // time left. The last check of `done` covers whatever the final read added.
        if (outputEnded() || left <= 0 || !readSome(left))
            return done(result_.out, result_.err);
    }
    return true;
}

void RunningProgram::signal(int number) {
    if (pid_ > 0)
        ::kill(pid_, number);
}

// A second call returns the stored result, as pid_ is -1 by then.
const RunResult& RunningProgram::finish(std::chrono::milliseconds wait) {
    if (pid_ <= 0)
        return result_;
    auto deadline = Clock::now() + wait;
    bool killed = false;
    // The pipes are drained before waitpid(): a child blocked on a full pipe would never exit.
    while (!outputEnded()) {
        if (msLeft(deadline) > 0) {
            readSome(msLeft(deadline));
            continue;
        }
        if (killed)
            break; // a child of its own still holds a pipe
        ::kill(pid_, SIGKILL);
        killed = true;
        deadline = Clock::now() + std::chrono::seconds(1); // for what it wrote before
    }
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
    // An exit with 3 gives 3; an end by SIGKILL (9) gives 137.
    result_.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return result_;
}

// False means nothing was ready in time or poll() failed; reaching the end of a pipe counts as
// true. A pipe that has ended is -1, which poll() ignores.
bool RunningProgram::readSome(int waitMs) {
    pollfd p[2] = {{out_, POLLIN, 0}, {err_, POLLIN, 0}};
    if (::poll(p, 2, waitMs) <= 0)
        return false;
    for (int i = 0; i < 2; ++i) {
        if (p[i].fd < 0 || !p[i].revents)
            continue;
        char buffer[4096];
        const ssize_t n = ::read(p[i].fd, buffer, sizeof buffer);
        // End of file or a real error closes the pipe and marks it ended, while EINTR leaves it
        // open for the next round.
        if (n > 0) {
            (i == 0 ? result_.out : result_.err).append(buffer, static_cast<std::size_t>(n));
        } else if (n == 0 || errno != EINTR) {
            ::close(p[i].fd);
            (i == 0 ? out_ : err_) = -1;
        }
    }
    return true;
}

RunResult run(const std::string& program, const std::vector<std::string>& arguments,
              std::chrono::milliseconds limit, const std::map<std::string, std::string>& environment,
              std::chrono::milliseconds interruptAfter) {
    // Taken before the start, so time spent waiting to interrupt counts against `limit`: of 60000
    // ms with an interrupt after 500, about 59500 remain for finish().
    const auto deadline = Clock::now() + limit;
    RunningProgram running(program, arguments, environment);
    // The default of -1 sends no signal, and neither does a delay that reaches `limit`.
    if (interruptAfter.count() >= 0 && interruptAfter < limit) {
        // Reads meanwhile; a program that has ended already takes no harm from the signal.
        running.waitFor([](const std::string&, const std::string&) { return false; }, interruptAfter);
        running.signal(SIGINT);
    }
    return running.finish(std::chrono::milliseconds(msLeft(deadline)));
}

} // namespace posix_support
