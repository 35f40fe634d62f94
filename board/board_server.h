// The board's event loop: TCP listener and client, pseudo-terminal, standard input
// commands, timed reply steps and signals, all on one poll() loop.
#pragma once

#include "board_state.h"
#include "faults.h"
#include "options.h"
#include "responder.h"
#include "unique_fd.h"

#include <chrono>
#include <cstdint>
#include <deque>
#include <string>
#include <vector>

namespace board {

class BoardServer {
public:
    explicit BoardServer(Options options);
    ~BoardServer();
    BoardServer(const BoardServer&) = delete;
    BoardServer& operator=(const BoardServer&) = delete;

    // Opens the links and prints their lines and "ready". False with a message when a
    // link cannot be set up.
    bool start(std::string& error);
    // Serves until quit or a stop signal; returns the exit status.
    int run();

private:
    // The IDs of the simulated boards, "1,5,137".
    std::string idList() const;
    // ", board 100 faults delay:40" for each board with faults of its own.
    std::string boardFaultsText() const;
    using Clock = std::chrono::steady_clock;

    struct Link {
        std::string name; // "tcp" or "pty"
        common::UniqueFd fd;
        Responder responder;
        std::string out; // bytes waiting for the descriptor to take them
        bool closeWhenFlushed = false;
        Link(std::string n, std::vector<BoardState>& boards, ReplySettings& settings, int staleMs,
             Responder::Log log)
            : name(n), responder(std::move(n), boards, settings, std::chrono::milliseconds(staleMs),
                                 std::move(log)) {}
    };

    bool startTcp(std::string& error);
    bool startPty(std::string& error);
    void stopPty();

    void acceptClient();
    void readLink(Link& link);
    void flushLink(Link& link);
    void closeTcpClient(bool reset, const char* why);
    void runDueActions(Link& link);
    void send(Link& link, const std::string& bytes, const std::string& label);
    void apply(const Effect& effect, std::size_t board);
    void setPtySpeed(std::uint8_t baudIndex);
    int ptyRate() const;

    void readStdin();
    void command(const std::string& line);
    std::string stateLine() const;

    void log(const std::string& line);
    void say(const std::string& line);

    Options options_;
    std::vector<BoardState> boards_; // one, or those of --boards; never resized
    BoardState& state_;              // the first: the one standard input speaks to
    ReplySettings settings_;

    common::UniqueFd listenFd_;
    Link tcp_;
    std::string tcpClientName_;
    Link pty_;
    common::UniqueFd ptySlaveFd_;
    std::string ptySlavePath_;
    bool ptyLinked_ = false;

    bool stdinOpen_ = true;
    std::string stdinBuffer_;
    bool quit_ = false;
    bool logDropsReported_ = true;
    std::size_t logDrops_ = 0;
    common::UniqueFd logFile_; // --log; standard error without it
};

// Installs the stop-signal handlers; the loop sees them through a pipe. A stop
// signal ignored at the start (nohup, a background job) stays ignored.
bool installSignalHandlers(std::string& error);

} // namespace board
