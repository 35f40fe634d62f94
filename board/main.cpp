// tolvane-board: a simulated relay board on TCP and/or a pseudo-terminal.
// See --help (board::helpText) for the command line and the control lines.
#include "board_server.h"
#include "options.h"

#include <cstdio>
#include <fcntl.h>
#include <unistd.h>

int main(int argc, char** argv) {
    // With a standard stream closed by the caller, a socket or the pseudo-terminal
    // would take its number and be mistaken for it.
    for (int fd = 0; fd <= 2; ++fd)
        if (fcntl(fd, F_GETFD) < 0)
            ::open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);

    board::Options options;
    std::string error;
    switch (board::parseOptions(argc, argv, options, error)) {
    case board::ParseOutcome::Help:
        std::fputs(board::helpText().c_str(), stdout);
        return 0;
    case board::ParseOutcome::Error:
        std::fprintf(stderr, "tolvane-board: %s\n", error.c_str());
        return 2;
    case board::ParseOutcome::Run:
        break;
    }
    if (!board::installSignalHandlers(error)) {
        std::fprintf(stderr, "tolvane-board: %s\n", error.c_str());
        return 1;
    }
    board::BoardServer server(std::move(options));
    if (!server.start(error)) {
        std::fprintf(stderr, "tolvane-board: %s\n", error.c_str());
        return 1;
    }
    return server.run();
}
