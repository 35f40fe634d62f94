// The board's event loop: TCP listener and client, pseudo-terminal, standard input
// commands, timed reply steps and signals, all on one poll() loop.
#pragma once

#include "board_state.h"
#include "faults.h"
#include "frame_gatherer.h"
#include "options.h"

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
    using Clock = std::chrono::steady_clock;

    // One thing to do for a reply, at a given time.
    struct Step {
        enum class Kind { Send, Apply, Close, Reset };
        Clock::time_point due;
        Kind kind;
        std::string bytes;
        std::string label; // for the log
        Effect effect;
        std::size_t board = 0; // index into boards_
    };

    struct Link {
        std::string name; // "tcp" or "pty"
        int fd = -1;
        FrameGatherer gatherer;
        std::string out; // bytes waiting for the descriptor to take them
        std::deque<Step> steps;
        bool closeWhenFlushed = false;
        explicit Link(std::string n, int staleMs)
            : name(std::move(n)), gatherer(std::chrono::milliseconds(staleMs)) {}
    };

    bool startTcp(std::string& error);
    bool startPty(std::string& error);
    void stopPty();

    void acceptClient();
    void readLink(Link& link);
    void flushLink(Link& link);
    void closeTcpClient(bool reset, const char* why);
    void gatherFrames(Link& link);
    void handleFrame(Link& link, const std::vector<std::uint8_t>& frame);
    void runDueSteps(Link& link);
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

    int listenFd_ = -1;
    Link tcp_;
    std::string tcpClientName_;
    Link pty_;
    int ptySlaveFd_ = -1;
    std::string ptySlavePath_;
    bool ptyLinked_ = false;

    bool stdinOpen_ = true;
    std::string stdinBuffer_;
    bool quit_ = false;
    bool logDropsReported_ = true;
    std::size_t logDrops_ = 0;
};

// Installs the stop-signal handlers; the loop sees them through a pipe.
bool installSignalHandlers(std::string& error);

} // namespace board
