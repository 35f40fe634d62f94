// Helpers for the Qt-free tests: tolvane-board as a child process (its links read
// from its standard output, commands written to its standard input) and other
// programs run to completion with their output and exit status.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <sys/types.h>
#include <vector>

namespace posix_support {

// Generous: the machine may be busy building.
inline constexpr std::chrono::milliseconds kWait{10000};

// Starts `program ARGS...` (fork + exec) with the given descriptors as standard
// input, output and error (-1: /dev/null) and `environment` added to this
// process's. Returns the child's pid, or -1.
pid_t spawn(const std::string& program, const std::vector<std::string>& arguments, int in, int out,
            int err, const std::map<std::string, std::string>& environment = {});

// The directory of the running test program.
std::string programDir();
// A TCP port on 127.0.0.1 that nothing listened on a moment ago (0 if none).
std::uint16_t freeTcpPort();
// A socket listening on 127.0.0.1 at a port of the kernel's choice (`port` set to it), for
// test peers written in the test; -1 when it cannot be had.
int listenOnLoopback(int backlog, std::uint16_t& port);

// $TOLVANE_BOARD, or ../board/tolvane-board beside the test program's directory.
std::string boardProgram();
// $TOLVANE_CTL, or ../ctl/tolvanectl beside the test program's directory.
std::string ctlProgram();

class BoardRunner {
public:
    // Starts `tolvane-board ARGS... --quiet` unless `quiet` is false, and waits for "ready".
    explicit BoardRunner(const std::vector<std::string>& arguments, bool quiet = true);
    ~BoardRunner();
    BoardRunner(const BoardRunner&) = delete;
    BoardRunner& operator=(const BoardRunner&) = delete;

    bool ready() const { return ready_; }
    const std::string& failure() const { return failure_; }
    std::uint16_t tcpPort() const { return tcpPort_; }
    const std::string& ptySlave() const { return ptySlave_; }

    // One command line; the board's one-line answer, or "" when none comes.
    std::string command(const std::string& line);
    // Ends the board at once (SIGKILL).
    void kill();

private:
    std::string nextLine(std::chrono::milliseconds wait = kWait);

    pid_t pid_ = -1;
    int toBoard_ = -1;
    int fromBoard_ = -1;
    std::string pending_;
    bool ready_ = false;
    std::string failure_;
    std::uint16_t tcpPort_ = 0;
    std::string ptySlave_;
};

struct RunResult {
    int exitCode = -1; // 128 + signal when killed by one
    std::string out;
    std::string err;
};

// `program ARGS...` started with no standard input and its standard output and error on
// pipes, read as they come. `environment` entries are added. Killed and reaped when
// still running at its end.
class RunningProgram {
public:
    RunningProgram(const std::string& program, const std::vector<std::string>& arguments,
                   const std::map<std::string, std::string>& environment = {});
    ~RunningProgram();
    RunningProgram(const RunningProgram&) = delete;
    RunningProgram& operator=(const RunningProgram&) = delete;

    // Reads until `done(out, err)` holds, both pipes have ended or `wait` passes; then
    // returns whether it holds.
    bool waitFor(const std::function<bool(const std::string& out, const std::string& err)>& done,
                 std::chrono::milliseconds wait = kWait);
    void signal(int number);
    // Reads to the end of both pipes and reaps the program. Killed when not done within
    // `wait`: what it wrote up to then is kept.
    const RunResult& finish(std::chrono::milliseconds wait = kWait);
    // What it printed so far (and its exit code once finished).
    const RunResult& result() const { return result_; }

private:
    bool outputEnded() const { return out_ < 0 && err_ < 0; }
    bool readSome(int waitMs);

    pid_t pid_ = -1;
    int out_ = -1;
    int err_ = -1;
    RunResult result_;
};

// Runs `program ARGS...` with no standard input, waits for it (killing it after
// `limit`) and returns what it printed. `environment` entries are added. With
// `interruptAfter`, the program gets SIGINT that long after its start.
RunResult run(const std::string& program, const std::vector<std::string>& arguments,
              std::chrono::milliseconds limit = std::chrono::milliseconds(60000),
              const std::map<std::string, std::string>& environment = {},
              std::chrono::milliseconds interruptAfter = std::chrono::milliseconds(-1));

} // namespace posix_support
