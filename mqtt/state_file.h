// What the bridge found on its lines, kept across restarts: one small JSON file
// in the state directory,
//
//   {"format": 1, "boards": [{"line": "bus1", "id": 3, "name": "pumps"}, ...]}
//
// written atomically (a new file, fsync, rename over the old one, fsync of the
// directory), so that a crash leaves either the old file or the new one.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace mqtt_bridge {

struct FoundBoardRecord {
    std::string line;
    std::uint8_t id = 0;
    std::string name; // "<line>-<id>" until renamed
    bool operator==(const FoundBoardRecord&) const = default;
};

class StateFile {
public:
    static constexpr const char* kFileName = "state.json";

    explicit StateFile(std::string directory);
    std::string path() const;

    struct Loaded {
        std::vector<FoundBoardRecord> boards;
        // Set when the file was damaged: one line that says what and where it
        // was moved to. The boards are then empty.
        std::string problem;
    };
    // A missing file holds no boards.
    Loaded load() const;

    // "" when written, else the reason in one line. Makes the directory (one
    // level) when it is missing.
    std::string save(const std::vector<FoundBoardRecord>& boards) const;

    // The records as the file holds them, and back; parse returns false with
    // the reason for text that is not a valid state.
    static std::string format(const std::vector<FoundBoardRecord>& boards);
    static bool parse(const std::string& text, std::vector<FoundBoardRecord>& boards,
                      std::string& reason);

private:
    std::string directory_;
};

} // namespace mqtt_bridge
