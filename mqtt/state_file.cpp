/*
 * Keeps the found boards, the pending offs and the blocked places in one JSON file, and holds a
 * lock on its directory. Saving writes a new file beside the old one and renames it into place, so
 * a reader finds either the old text or the new. Loading leaves out single bad entries, but moves
 * the file aside when its root cannot be used. format() and parse() must stay in step: a key that
 * one writes has to be read by the other. The new file's name is fixed, so only one save may run
 * in a directory at a time.
 */
#include "state_file.h"

#include "board_registry.h"
#include "frame.h"
#include "json.h"
#include "requests.h"
#include "text.h"
#include "topics.h"
#include "unique_fd.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <set>
#include <sstream>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace mqtt_bridge {

namespace {

// Written into the file and compared on reading: another number refuses the whole text, while a
// file without one is read as this format.
constexpr int kFormat = 1;

// Reads errno as it is now, so call it before anything else, such as an unlink(), can change it.
std::string errnoText(const std::string& what) {
    return what + ": " + std::strerror(errno);
}

bool writeAll(int fd, const std::string& text) {
    std::size_t done = 0;
    while (done < text.size()) {
        // write() may take only part of the text, or be interrupted before it takes any; the loop
        // goes on from done. A result of 0 counts as a failure, since retrying it might never end.
        const ssize_t written = ::write(fd, text.data() + done, text.size() - done);
        if (written < 0 && errno == EINTR)
            continue;
        if (written <= 0)
            return false;
        done += static_cast<std::size_t>(written);
    }
    return true;
}

} // namespace

StateFile::StateFile(std::string directory) : directory_(std::move(directory)) {}

std::string StateFile::path() const {
    return directory_ + "/" + kFileName;
}

std::string StateFile::format(const StateRecords& records) {
    common::Json list = common::Json::array();
    for (const FoundBoardRecord& board : records.boards) {
        common::Json entry{{"line", board.line}, {"id", board.id}, {"name", board.name}};
        if (!board.key.empty())
            entry["key"] = board.key;
        // The description's keys lie beside line, id and name, not in an object of their own,
        // which lets parse() hand the whole entry to parseDescription().
        entry.update(descriptionJson(board.description));
        list.push_back(std::move(entry));
    }
    common::Json root{{"format", kFormat}, {"boards", std::move(list)}};
    // An empty list is left out, and parse() takes the missing key as empty.
    if (!records.pendingOffs.empty()) {
        common::Json offs = common::Json::array();
        for (const PendingOffRecord& off : records.pendingOffs)
            offs.push_back({{"board", off.board}, {"id", off.id}, {"relays", off.relays}});
        root["pending_offs"] = std::move(offs);
    }
    if (!records.blocked.empty()) {
        common::Json left = common::Json::array();
        for (const BlockedRecord& entry : records.blocked)
            left.push_back({{"line", entry.line}, {"id", entry.id}, {"name", entry.name}});
        root["blocked"] = std::move(left);
    }
    return root.dump(1, '\t') + "\n";
}

namespace {

// One {"line", "id", "name"} entry; "" when it is one, else what is wrong with it.
std::string readStateEntry(const common::Json& entry, std::string& line, std::uint8_t& id, std::string& name) {
    // Each contains() must come before its []: looking up a missing key in a const JSON object is
    // undefined behaviour.
    if (!entry.is_object() || !entry.contains("line") || !entry["line"].is_string() || !entry.contains("id") ||
        !entry["id"].is_number_integer() || !entry.contains("name") || !entry["name"].is_string())
        return "is not {\"line\": ..., \"id\": ..., \"name\": ...}";
    // Stays 64 bits wide until checked: 257 cut to a byte would become 1 and pass for another
    // board's ID. The outputs are set only after that check.
    const auto number = entry["id"].get<std::int64_t>();
    if (!relay::isDeviceId(number))
        return "ID " + std::to_string(number) + " is not " + std::to_string(relay::kMinDeviceId) + " to " +
               std::to_string(relay::kMaxDeviceId);
    line = entry["line"].get<std::string>();
    name = entry["name"].get<std::string>();
    id = static_cast<std::uint8_t>(number);
    return {};
}

// One {"board", "id", "relays"} entry; "" when it is one, else what is wrong with it.
std::string readPendingOff(const common::Json& entry, PendingOffRecord& off) {
    // One bad number refuses the whole entry, so [0, 4] does not become [0]. An empty list passes.
    const auto relayNumber = [](const common::Json& item) {
        return item.is_number_integer() && item.get<std::int64_t>() >= 0 &&
               item.get<std::int64_t>() < relay::kRelayCount;
    };
    if (!entry.is_object() || !entry.contains("board") || !entry["board"].is_string() || !entry.contains("id") ||
        !entry["id"].is_number_integer() || !relay::isDeviceId(entry["id"].get<std::int64_t>()) ||
        !entry.contains("relays") || !entry["relays"].is_array() ||
        !std::all_of(entry["relays"].begin(), entry["relays"].end(), relayNumber))
        return "is not {\"board\": ..., \"id\": 1-254, \"relays\": [0-3, ...]}";
    off = {entry["board"].get<std::string>(), static_cast<std::uint8_t>(entry["id"].get<int>()),
           entry["relays"].get<std::vector<int>>()};
    return {};
}

// The entry as the log shows it: what can be read of it.
std::string stateEntryShown(const common::Json& entry) {
    return common::printable(common::jsonCompact(entry), 120);
}

} // namespace

bool StateFile::parse(const std::string& text, StateRecords& records, std::string& reason,
                      std::vector<std::string>* dropped) {
    // Starts from nothing whatever the caller passed in, and each return of false leaves the
    // records empty.
    records = {};
    const common::Json root = common::Json::parse(text, nullptr, false);
    if (root.is_discarded()) {
        reason = "not JSON";
        return false;
    }
    if (!root.is_object() || !root.contains("boards") || !root["boards"].is_array()) {
        reason = "no \"boards\" list";
        return false;
    }
    if (root.contains("format") && root["format"] != kFormat) {
        reason = "format " + common::printable(root["format"].dump(), 20) + " is not known";
        return false;
    }
    // A bad entry: left out with a line when dropping, else the whole text is refused.
    const auto refuse = [&](const std::string& where, const common::Json& entry, const std::string& problem) {
        // The result says whether parsing may go on. With a dropped list it is true each time, so
        // parse() then fails only on the root checks above. A problem beginning with "is "
        // continues the sentence, as in "boards[2] is not ..."; another one follows a colon, as in
        // "boards[2]: ID 300 ...".
        if (!dropped) {
            reason = where + (problem.starts_with("is ") ? " " : ": ") + problem;
            records = {};
            return false;
        }
        dropped->push_back(where + " " + stateEntryShown(entry) + " left out: " + problem);
        return true;
    };
    std::vector<std::string> names;
    // The line and ID pairs taken so far, shared by the boards and the blocked entries.
    std::set<std::pair<std::string, int>> places;
    std::size_t position = 0;
    for (const common::Json& entry : root["boards"]) {
        // Counts the entries left out too, so the number shown matches the place in the file.
        const std::string where = "boards[" + std::to_string(position++) + "]";
        FoundBoardRecord board;
        std::string problem = readStateEntry(entry, board.line, board.id, board.name);
        // A key equal to the name that foundBoardName() makes of the line and ID is not kept: the
        // board then reads as if it had none, and format() writes none.
        if (problem.empty() && entry.contains("key")) {
            if (!entry["key"].is_string() || !unsafeNameReason(entry["key"].get<std::string>()).empty())
                problem = "the key is not a name";
            else if (entry["key"].get<std::string>() != foundBoardName(board.line, board.id))
                board.key = entry["key"].get<std::string>();
        }
        // The names the configuration and a rename would take, and only those.
        const NameCheck check = problem.empty() ? checkBoardName(board.name, names) : NameCheck{};
        // The first problem found is the one told. An entry that already has one carries a default
        // check, which must not be judged.
        if (!problem.empty()) {
            // as read
        } else if (board.line.empty() || check.problem == NameCheck::Problem::Syntax) {
            problem = "the name or the line is not valid";
        } else if (check.problem == NameCheck::Problem::Taken || places.count({board.line, board.id})) {
            problem = "the name or the line and ID come twice";
        } else if (!check) {
            problem = nameCheckText(board.name, check);
        } else {
            // Leaves problem empty when the description is good, so the test below covers this
            // step as well.
            parseDescription(entry, board.description, problem);
        }
        if (!problem.empty()) {
            if (!refuse(where, entry, problem))
                return false;
            continue;
        }
        // Noted only once the entry has passed everything: one left out reserves neither its name
        // nor its place, and a later good entry may use them. Of two good entries with the same
        // name the first stays. Both notes must come before the move, which empties board.
        places.insert({board.line, board.id});
        names.push_back(board.name);
        records.boards.push_back(std::move(board));
    }
    if (root.contains("pending_offs")) {
        const common::Json& offs = root["pending_offs"];
        if (!offs.is_array()) {
            // When dropping, a value that is no list costs only the pending offs; the boards read
            // above are kept.
            if (!refuse("pending_offs", offs, "is not a list"))
                return false;
        } else {
            position = 0;
            for (const common::Json& entry : offs) {
                const std::string where = "pending_offs[" + std::to_string(position++) + "]";
                PendingOffRecord off;
                if (const std::string problem = readPendingOff(entry, off); !problem.empty()) {
                    if (!refuse(where, entry, problem))
                        return false;
                    continue;
                }
                records.pendingOffs.push_back(std::move(off));
            }
        }
    }
    if (root.contains("blocked")) {
        const common::Json& left = root["blocked"];
        if (!left.is_array()) {
            if (!refuse("blocked", left, "is not a list"))
                return false;
        } else {
            position = 0;
            for (const common::Json& entry : left) {
                const std::string where = "blocked[" + std::to_string(position++) + "]";
                BlockedRecord record;
                std::string problem = readStateEntry(entry, record.line, record.id, record.name);
                // A known board wins over a blocked entry at the same line and ID. Blocked entries
                // join places too, so a repeated one is also left out.
                if (problem.empty() && places.count({record.line, record.id}))
                    problem = "a board is known at that ID";
                if (!problem.empty()) {
                    if (!refuse(where, entry, problem))
                        return false;
                    continue;
                }
                places.insert({record.line, record.id});
                records.blocked.push_back(std::move(record));
            }
        }
    }
    return true;
}

StateFile::Loaded StateFile::load() const {
    Loaded loaded;
    const std::string file = path();
    std::ifstream in(file, std::ios::binary);
    if (!in) {
        // No file at all is the normal first start, with nothing loaded and no problem told.
        // Another error is reported, and the file stays where it is.
        if (errno != ENOENT)
            loaded.problem = "state file " + errnoText(file + " cannot be read") +
                             "; the boards found earlier are not known";
        return loaded;
    }
    std::ostringstream text;
    text << in.rdbuf();
    std::string reason;
    // Passed as its StateRecords part, so the reset inside parse() does not touch problem or
    // dropped.
    if (parse(text.str(), loaded, reason, &loaded.dropped)) {
        for (std::string& line : loaded.dropped)
            line = "state file " + file + ": " + line;
        return loaded;
    }
    static_cast<StateRecords&>(loaded) = {};
    loaded.dropped.clear();
    // "...damaged-20261215T223000": local time, with no ':' in the file name.
    common::IsoTimeForm compact;
    compact.basic = true;
    compact.zone = false;
    const std::string aside = file + ".damaged-" + common::isoTime(std::chrono::system_clock::now(), compact);
    loaded.problem = "state file " + file + " is damaged (" + reason + ")";
    // Moved away because the next save() would replace the damaged file and lose what could still
    // be read from it by hand. If the move fails, loading still ends with empty records.
    if (::rename(file.c_str(), aside.c_str()) == 0)
        loaded.problem += "; moved aside to " + aside;
    else
        loaded.problem += "; " + errnoText("it cannot be moved aside");
    loaded.problem += "; the boards found earlier are forgotten until found again";
    return loaded;
}

std::string StateFile::save(const StateRecords& records) const {
    // Makes only the last level of the path; the parent must exist. A directory that is already
    // there is fine.
    if (::mkdir(directory_.c_str(), 0755) != 0 && errno != EEXIST)
        return errnoText("state directory " + directory_ + " cannot be made");
    const std::string file = path();
    const std::string fresh = file + ".new";
    const std::string text = format(records);
    {
        // O_TRUNC clears what an interrupted save may have left under this name. The inner block
        // ends the descriptor's life before the rename.
        common::UniqueFd fd(::open(fresh.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
        if (!fd)
            return errnoText(fresh + " cannot be written");
        // The data must be on the disk before the rename; otherwise a power cut could leave the
        // final name on an incomplete file.
        if (!writeAll(fd.get(), text) || ::fsync(fd.get()) != 0) {
            const std::string reason = errnoText(fresh + " cannot be written");
            ::unlink(fresh.c_str());
            return reason;
        }
    }
    if (::rename(fresh.c_str(), file.c_str()) != 0) {
        // The text is made before unlink(), which may overwrite errno.
        const std::string reason = errnoText(fresh + " cannot replace " + file);
        ::unlink(fresh.c_str());
        return reason;
    }
    // The rename itself lasts only once the directory is on the disk.
    common::UniqueFd directory(::open(directory_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    // Done where possible: the new file is already in place, so a failure here does not turn the
    // save into an error.
    if (directory)
        ::fsync(directory.get());
    return {};
}

StateDirectoryLock::Outcome StateDirectoryLock::take(const std::string& directory, std::string& message) {
    // A file of its own, not the state file: save() replaces that one by rename, and a lock on it
    // would stay with the old file.
    const std::string file = directory + "/lock";
    if (::mkdir(directory.c_str(), 0755) != 0 && errno != EEXIST) {
        message = errnoText("state directory " + directory + " cannot be made");
        return Outcome::Unknown;
    }
    // O_CLOEXEC keeps the descriptor out of programs started later, which would otherwise hold the
    // lock beyond this process. The file itself means nothing when found; only the lock counts,
    // and the kernel releases it even after a crash.
    common::UniqueFd fd(::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644));
    if (!fd) {
        message = errnoText(file + " cannot be made");
        return Outcome::Unknown;
    }
    // LOCK_NB makes a held lock fail at once instead of waiting. Only EWOULDBLOCK means that
    // someone holds it; other errors leave the question open and give Unknown.
    while (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
        if (errno == EINTR)
            continue;
        if (errno == EWOULDBLOCK) {
            message = "another tolvane-mqtt uses the state directory " + directory + " (it holds " + file +
                      "); give each bridge a state_directory of its own";
            return Outcome::Taken;
        }
        message = errnoText(file + " cannot be locked");
        return Outcome::Unknown;
    }
    // The lock lasts as long as this descriptor is open, so it moves into the member rather than
    // ending with the function.
    fd_ = std::move(fd);
    return Outcome::Held;
}

} // namespace mqtt_bridge
