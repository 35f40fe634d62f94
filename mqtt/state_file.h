// What the bridge found on its lines, kept across restarts: one small JSON file
// in the state directory,
//
//   {"format": 1, "boards": [{"line": "bus1", "id": 3, "name": "pumps"}, ...],
//    "pending_offs": [{"board": "door", "id": 7, "relays": [3]}]}
//
// A found board's record may also hold its description (as request/describe
// gives it: "relays", "inputs", "pulse_ms", "momentary"). The pending offs are
// the relays a pulse switched on whose off was not sent yet: the next start
// sends them first, so that a restart does not leave a pulsed relay on.
//
// written atomically (a new file, fsync, rename over the old one, fsync of the
// directory), so that a crash leaves either the old file or the new one.
#pragma once

#include "config.h"

#include <cstdint>
#include <string>
#include <vector>

namespace mqtt_bridge {

struct FoundBoardRecord {
    std::string line;
    std::uint8_t id = 0;
    std::string name; // "<line>-<id>" until renamed
    BoardDescription description;
    bool operator==(const FoundBoardRecord&) const = default;
};

// Relays of one board (configured or found) to be switched off at the start.
struct PendingOffRecord {
    std::string board;
    std::uint8_t id = 0; // the board's ID when written: a board of that name at another ID is not meant
    std::vector<int> relays;
    bool operator==(const PendingOffRecord&) const = default;
};

class StateFile {
public:
    static constexpr const char* kFileName = "state.json";

    explicit StateFile(std::string directory);
    std::string path() const;

    struct Loaded {
        std::vector<FoundBoardRecord> boards;
        std::vector<PendingOffRecord> pendingOffs;
        // Set when the file was damaged: one line that says what and where it
        // was moved to. The boards are then empty.
        std::string problem;
    };
    // A missing file holds no boards.
    Loaded load() const;

    // "" when written, else the reason in one line. Makes the directory (one
    // level) when it is missing.
    std::string save(const std::vector<FoundBoardRecord>& boards,
                     const std::vector<PendingOffRecord>& pendingOffs = {}) const;

    // The records as the file holds them, and back; parse returns false with
    // the reason for text that is not a valid state.
    static std::string format(const std::vector<FoundBoardRecord>& boards,
                              const std::vector<PendingOffRecord>& pendingOffs = {});
    static bool parse(const std::string& text, std::vector<FoundBoardRecord>& boards,
                      std::string& reason);
    static bool parse(const std::string& text, std::vector<FoundBoardRecord>& boards,
                      std::vector<PendingOffRecord>& pendingOffs, std::string& reason);

private:
    std::string directory_;
};

} // namespace mqtt_bridge
