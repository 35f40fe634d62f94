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
    const board::ParseOutcome parsed = board::parseOptions(argc, argv, options, error);
    if (const auto code = common::answerCommandLine(parsed, board::helpText(), error))
        return *code;
    if (!board::installSignalHandlers(error))
        common::die(1, error);
    board::BoardServer server(std::move(options));
    if (!server.start(error))
        common::die(1, error);
    return server.run();
}
