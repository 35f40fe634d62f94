// What the bridge found on its lines, kept across restarts: one small JSON file
// in the state directory,
//
//   {"format": 1, "boards": [{"line": "bus1", "id": 3, "name": "pumps"}, ...],
//    "pending_offs": [{"board": "door", "id": 7, "relays": [3]}],
//    "blocked": [{"line": "bus1", "id": 9, "name": "bus1-9"}]}
//
// A found board's record may also hold its description (as request/describe
// gives it: "relays", "inputs", "pulse_ms", "momentary"), and a board whose ID
// was changed keeps the key it was found under ("key", only when it is not
// "<line>-<id>"). The pending offs are the relays a pulse switched on whose off
// was not sent yet: the next start sends them first, so that a restart does not
// leave a pulsed relay on. "blocked" are the IDs scans leave alone.
//
// written atomically (a new file, fsync, rename over the old one, fsync of the
// directory), so that a crash leaves either the old file or the new one.
#pragma once

#include "config.h"
#include "unique_fd.h"

#include <cstdint>
#include <string>
#include <vector>

namespace mqtt_bridge {

struct FoundBoardRecord {
    std::string line;
    std::uint8_t id = 0;
    std::string name; // "<line>-<id>" until renamed
    BoardDescription description;
    std::string key;  // the name it was found under, "" when "<line>-<id>"
    bool operator==(const FoundBoardRecord&) const = default;
};

// Relays of one board (configured or found) to be switched off at the start.
struct PendingOffRecord {
    std::string board;
    std::uint8_t id = 0; // the board's ID when written: a board of that name at another ID is not meant
    std::vector<int> relays;
    bool operator==(const PendingOffRecord&) const = default;
};

// An ID on a line that scans leave alone, and the name its board had.
struct BlockedRecord {
    std::string line;
    std::uint8_t id = 0;
    std::string name;
    bool operator==(const BlockedRecord&) const = default;
};

// All the file holds, saved and read as one.
struct StateRecords {
    std::vector<FoundBoardRecord> boards;
    std::vector<PendingOffRecord> pendingOffs;
    std::vector<BlockedRecord> blocked;
    bool operator==(const StateRecords&) const = default;
};

class StateFile {
public:
    static constexpr const char* kFileName = "state.json";

    explicit StateFile(std::string directory);
    std::string path() const;

    struct Loaded : StateRecords {
        // Set when the file was damaged: one line that says what and where it
        // was moved to. The boards are then empty.
        std::string problem;
        // One line for each entry left out (the rest of the file holds).
        std::vector<std::string> dropped;
    };
    // A missing file holds no boards.
    Loaded load() const;

    // "" when written, else the reason in one line. Makes the directory (one
    // level) when it is missing.
    std::string save(const StateRecords& records) const;

    // The records as the file holds them, and back; parse returns false with
    // the reason for text that is not a valid state. With `dropped` a bad entry
    // (of any list) is left out with a line that names it, else it makes the
    // whole text invalid.
    static std::string format(const StateRecords& records);
    static bool parse(const std::string& text, StateRecords& records, std::string& reason,
                      std::vector<std::string>* dropped = nullptr);

private:
    std::string directory_;
};

// One bridge to a state directory: an flock on "<directory>/lock", held while
// the bridge runs (the kernel lets go of it when the process ends, also by kill -9).
class StateDirectoryLock {
public:
    enum class Outcome {
        Held,    // ours now
        Taken,   // another process holds it: `message` says so in one line
        Unknown, // the lock file cannot be made: `message` says why (the bridge runs on)
    };
    Outcome take(const std::string& directory, std::string& message);

private:
    common::UniqueFd fd_;
};

} // namespace mqtt_bridge
