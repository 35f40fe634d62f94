/*
 * Decides which names boards may carry and keeps the table of boards behind them. The free
 * functions judge a name against a list of others, put the verdict into words, and catch a name
 * that belongs to another line and ID. The registry's methods feed the first of these with the
 * names of boards not removed, so naming a found board and renaming one meet the same test.
 * Entries are only appended or flagged, never erased, which keeps an index valid once it has been
 * given out.
 */
#include "board_registry.h"

#include "discovery.h"
#include "frame.h"
#include "log.h"
#include "text.h"
#include "topics.h"

namespace mqtt_bridge {

// The first problem met is the one reported, so the order matters: equal names also have equal
// slugs, and an exact duplicate would be told as SameSlug if that loop ran first. The board being
// named must not be among the others, or its own present name would count as taken.
NameCheck checkBoardName(std::string_view name, const std::vector<std::string>& others) {
    NameCheck check;
    if (std::string reason = unsafeNameReason(name); !reason.empty()) {
        check.problem = NameCheck::Problem::Syntax;
        check.reason = std::move(reason);
        return check;
    }
    if (name == "bridge") {
        check.problem = NameCheck::Problem::Reserved;
        return check;
    }
    for (const std::string& other : others)
        if (other == name) {
            check.problem = NameCheck::Problem::Taken;
            check.other = other;
            return check;
        }
    // Names that differ only in case or punctuation ("line1.pump", "Line1_Pump")
    // give one Home Assistant ID: the second board would never appear.
    const std::string slug = entitySlug(name);
    for (const std::string& other : others)
        if (entitySlug(other) == slug) {
            check.problem = NameCheck::Problem::SameSlug;
            check.other = other;
            return check;
        }
    return check;
}

std::string nameCheckText(std::string_view name, const NameCheck& check) {
    // Letters beyond ASCII as they are (a refusal says which character it takes
    // offence at); control bytes and broken UTF-8 escaped.
    const std::string shown = common::shortened(name, kLogTextLimit);
    switch (check.problem) {
    case NameCheck::Problem::None:
        return {};
    case NameCheck::Problem::Syntax:
        return "the name \"" + shown + "\" " + check.reason;
    case NameCheck::Problem::Reserved:
        return "the name \"bridge\" is reserved for the bridge's own topics";
    case NameCheck::Problem::Taken:
        return "the name \"" + shown + "\" is already a board's";
    case NameCheck::Problem::SameSlug:
        return "the names \"" + shown + "\" and \"" + check.other + "\" become the same ID in Home Assistant";
    }
    return {};
}

std::string foundNameClash(std::string_view name, const std::vector<LineConfig>& lines, std::size_t link,
                           std::uint8_t id) {
    // As the configuration's reader compares them: by their Home Assistant IDs.
    const std::string wanted = discoveryIdPart(name);
    // Only the part after the last dash can be an ID, as a line name may hold dashes itself:
    // "bus-a-5" gives "5".
    const std::size_t dash = wanted.rfind('-');
    if (dash == std::string::npos)
        return {};
    relay::DeviceIdRange range;
    const std::string digits = wanted.substr(dash + 1);
    // The digits must be the plain decimal form of one number; a text such as "05" never equals
    // "5" and so is no found board's name.
    if (relay::parseDeviceIdRange(digits, range) != relay::IdRangeProblem::Ok || digits != std::to_string(range.first))
        return {};
    // With a line "bus1" on link 0, the name "bus1-5" is refused to the board at ID 77 there, but
    // allowed to the one at ID 5, whose own default name it is.
    for (const LineConfig& line : lines)
        if (discoveryIdPart(foundBoardName(line.name, static_cast<std::uint8_t>(range.first))) == wanted &&
            (line.linkIndex != link || range.first != id))
            return "the name \"" + common::shortened(name, kLogTextLimit) + "\" is what a board found at ID " +
                   std::to_string(range.first) + " on line " + line.name +
                   " is named (and known by in Home Assistant); choose another name";
    return {};
}

BoardRegistry::Index BoardRegistry::add(BoardConfig config, bool found, std::string key) {
    BoardEntry entry;
    entry.found = found;
    // Worked out before config is moved from below, since the default name reads its line and ID.
    // A configured board given no key keeps an empty one.
    entry.key = !key.empty() ? std::move(key) : found ? defaultName(config.lineName, config.id) : std::string();
    entry.config = std::move(config);
    entries_.push_back(std::move(entry));
    return entries_.size() - 1;
}

std::optional<BoardRegistry::Index> BoardRegistry::find(std::string_view name) const {
    for (Index index = 0; index < entries_.size(); ++index)
        if (!entries_[index].removed && entries_[index].config.name == name)
            return index;
    return std::nullopt;
}

std::vector<std::string> BoardRegistry::namesBut(std::optional<Index> self) const {
    std::vector<std::string> names;
    // An empty self is unequal to every index, so no board is left out then.
    for (Index index = 0; index < entries_.size(); ++index)
        if (!entries_[index].removed && index != self)
            names.push_back(entries_[index].config.name);
    return names;
}

NameCheck BoardRegistry::check(std::string_view name, std::optional<Index> self) const {
    return checkBoardName(name, namesBut(self));
}

std::string BoardRegistry::defaultName(std::string_view line, std::uint8_t id) {
    return foundBoardName(line, id);
}

std::string BoardRegistry::freeFoundName(std::string_view line, std::uint8_t id) const {
    const std::string base = defaultName(line, id);
    std::string name = base;
    // A NameCheck is true when the name is allowed, so this goes on while there is a problem, a
    // shared slug included. If "bus1-5" is taken, "bus1-5-2" is tried next.
    for (int suffix = 2; !check(name); ++suffix)
        name = base + "-" + std::to_string(suffix);
    return name;
}

BoardRegistry::Index BoardRegistry::adopt(const LineConfig& line, const client::LinkAddress& address,
                                          std::uint8_t id, bool& reused) {
    // Chosen while the old slot is still marked removed, so a forgotten board's former name does
    // not block its return.
    const std::string name = freeFoundName(line.name, id);
    for (Index index = 0; index < entries_.size(); ++index) {
        BoardEntry& entry = entries_[index];
        if (entry.removed && entry.config.linkIndex == line.linkIndex && entry.config.id == id) {
            // Found anew: nothing of the board that was forgotten carries over (the
            // state file did not keep it either), so a restart changes nothing.
            entry.config.name = name;
            entry.config.description = {};
            // The key takes the default name even where the name itself got a suffix.
            entry.key = defaultName(line.name, id);
            entry.removed = false;
            entry.found = true;
            reused = true;
            return index;
        }
    }
    reused = false;
    BoardConfig config;
    config.name = name;
    config.id = id;
    config.lineName = line.name;
    config.linkIndex = line.linkIndex;
    config.link = address;
    return add(std::move(config), true);
}

NameCheck BoardRegistry::rename(Index index, const std::string& to) {
    // Passing the index leaves out the board's present name, so changing only its case is no clash
    // with itself.
    NameCheck verdict = check(to, index);
    if (verdict)
        entries_[index].config.name = to;
    return verdict;
}

void BoardRegistry::remove(Index index) {
    entries_[index].removed = true;
}

} // namespace mqtt_bridge
