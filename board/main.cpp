// tolvane-board: a simulated relay board on TCP and/or a pseudo-terminal.
// See --help (board::helpText) for the command line and the control lines.
#include "board_server.h"
#include "cli.h"
#include "options.h"

#include <cstdio>

int main(int argc, char** argv) {
    common::setProgramName("tolvane-board");
    // With a standard stream closed by the caller, a socket or the pseudo-terminal
    // would take its number and be mistaken for it.
    common::guardStandardDescriptors();

    board::Options options;
    std::string error;
    switch (board::parseOptions(argc, argv, options, error)) {
    case board::ParseOutcome::Help:
        std::fputs(board::helpText().c_str(), stdout);
        return 0;
    case board::ParseOutcome::Version:
        std::fputs("tolvane-board " TOLVANE_VERSION "\n", stdout);
        return 0;
    case board::ParseOutcome::Error:
        common::die(2, error + "\nTry 'tolvane-board --help'.");
    case board::ParseOutcome::Run:
        break;
    }
    if (!board::installSignalHandlers(error))
        common::die(1, error);
    board::BoardServer server(std::move(options));
    if (!server.start(error))
        common::die(1, error);
    return server.run();
}
