// The board service's own parts, shared by board_service.cpp and board_scan.cpp.
#pragma once

#include "board_service.h"
#include "line_scan.h"

#include <bitset>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace mqtt_bridge {

// The board's own words for a refusal, or the status code when it has none.
std::string refusal(const client::Exchange& exchange);

// What is known of a board beside its entry in the registry.
struct BoardService::Board {
    Board(Index boardIndex, const BridgeConfig& config)
        : index(boardIndex), retry(config.retryInterval, config.retryMaxInterval) {}
    Index index;
    std::size_t local = 0; // among its link's boards
    GrowingInterval retry; // its link's thread only
    // Under the service's mutex.
    bool online = false;
    std::optional<client::BoardState> state;
    std::string version;
    std::string lastProblem; // logged once until the board answers again
    std::uint8_t pulsing = 0;    // relays whose pulse's off is not sent yet (kept in the state file)
    std::uint8_t offWaiting = 0; // of those, the ones due that wait for the board to answer again
    std::uint8_t offTold = 0;    // of those, the ones told already
    bool duplicateId = false; // two boards answer its ID (told once)
    // Its link's thread only: a state that keeps flipping back to the one before.
    std::optional<client::BoardState> stateBefore;
    int flipsBack = 0;
};

struct BoardService::Link {
    client::LinkAddress address;
    std::string name;
    const LineConfig* line = nullptr; // set when the link is a [[line]]
    std::unique_ptr<LinkWorker> worker;
    // The link's thread only (boards: also the constructor).
    std::vector<Board*> boards; // by local index
    std::unique_ptr<client::ByteLink> byteLink;
    std::unique_ptr<client::BoardClient> client;
    bool down = false;
    std::string openProblem; // why it last could not be opened, logged once per change
    std::string current;     // the board spoken to, for frame logs
    std::optional<relay::LineScan> lineScan; // the scan under way
    bool scanHeld = false;                   // its line could not be opened: tried again
    std::bitset<256> answered;               // the last request to each ID got its answer
    std::vector<std::shared_ptr<ScanRun>> scanRuns;
    std::chrono::steady_clock::time_point scanStarted;
    std::vector<std::string> scanFound;
    std::size_t scanTried = 0;
    std::bitset<256> scanTaken; // the IDs tried or waiting in the scan under way
    // Under the service's mutex.
    bool scanning = false;
};

// One scan command (or the scan at the start), over one or more lines; answered
// when the last of them is done. Under the service's mutex.
struct BoardService::ScanRun {
    std::function<void(const ScanResult&)> answer; // none for the start scan
    std::string ids;
    std::chrono::steady_clock::time_point started;
    std::vector<std::string> lines;
    std::vector<BoardInfo> found;
    std::vector<std::string> failures;
    std::size_t linesLeft = 0;
};

} // namespace mqtt_bridge
