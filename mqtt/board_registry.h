// The list of boards and their names: the configured ones, those found on lines
// and kept in the state file, and those renamed or forgotten since.
//
// One rule decides which names a board may have (checkBoardName): the
// configuration's reader, the state file's reader, the names found boards get and
// renames all go through it, so a name one of them takes the others take too.
//
// BoardRegistry is plain bookkeeping with no lock of its own: its owner
// (BoardService) guards it. A board keeps its index for its whole life; a board
// forgotten leaves its slot (removed), which a later scan of the same line and
// ID takes again.
#pragma once

#include "config.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace mqtt_bridge {

// Why a name cannot be a board's, or nothing.
struct NameCheck {
    enum class Problem {
        None,
        Syntax,   // not a safe topic level: `reason` says why
        Reserved, // "bridge": <base>/bridge/... is the bridge's own
        Taken,    // `other` has it already
        SameSlug, // `other` becomes the same Home Assistant ID (entitySlug)
    };
    Problem problem = Problem::None;
    std::string reason;
    std::string other;
    explicit operator bool() const { return problem == Problem::None; }
};

// The name rule. `others`: the names of the other boards.
NameCheck checkBoardName(std::string_view name, const std::vector<std::string>& others);

// The rule's verdict in the request API's words ("the name \"x\" is already a board's").
std::string nameCheckText(std::string_view name, const NameCheck& check);

// Why a found board (`line` the index of its link, `id` its ID) cannot be renamed
// to `name`: it is what a board found at another ID gets ("bus1-5" for the board
// at ID 77), so Home Assistant and the next scan would take one for the other.
// "" when it can, in the request API's words.
std::string foundNameClash(std::string_view name, const std::vector<LineConfig>& lines, std::size_t link,
                           std::uint8_t id);

struct BoardEntry {
    BoardConfig config;   // config.name is the board's name now
    bool found = false;   // found on a line, not configured
    std::string key;      // the name it was found under: Home Assistant's IDs follow it
    bool removed = false; // forgotten; the slot stays
};

class BoardRegistry {
public:
    using Index = std::size_t;

    // A configured board, or one the state file kept (its name already checked);
    // `key` "" for "<line>-<id>".
    Index add(BoardConfig config, bool found, std::string key = {});

    std::size_t size() const { return entries_.size(); }
    const BoardEntry& operator[](Index index) const { return entries_[index]; }

    // A board that is not removed, by its exact name.
    std::optional<Index> find(std::string_view name) const;

    // `name` for the board `self` (nullopt: a board not in the list yet).
    NameCheck check(std::string_view name, std::optional<Index> self = std::nullopt) const;

    // "<line>-<id>": the name a board found there starts with.
    static std::string defaultName(std::string_view line, std::uint8_t id);
    // The name a board found at `id` on `line` gets: "<line>-<id>", else the first
    // free of "<line>-<id>-2", "-3", ...
    std::string freeFoundName(std::string_view line, std::uint8_t id) const;

    // A board a scan found: the removed slot of that ID on that link when there is
    // one, else a new one; named freeFoundName(). `reused` says which.
    Index adopt(const LineConfig& line, const client::LinkAddress& address, std::uint8_t id, bool& reused);

    // Checked by the rule; the name changes only when the check passes.
    NameCheck rename(Index index, const std::string& to);
    void describe(Index index, const BoardDescription& description) { entries_[index].config.description = description; }
    void remove(Index index);
    // A new ID for the board; its name and key stay.
    void setId(Index index, std::uint8_t id) { entries_[index].config.id = id; }

private:
    std::vector<std::string> namesBut(std::optional<Index> self) const;
    std::vector<BoardEntry> entries_;
};

} // namespace mqtt_bridge
