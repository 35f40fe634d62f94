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
#include <sys/stat.h>
#include <unistd.h>

namespace mqtt_bridge {

namespace {

constexpr int kFormat = 1;

std::string errnoText(const std::string& what) {
    return what + ": " + std::strerror(errno);
}

bool writeAll(int fd, const std::string& text) {
    std::size_t done = 0;
    while (done < text.size()) {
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

std::string StateFile::format(const std::vector<FoundBoardRecord>& boards,
                              const std::vector<PendingOffRecord>& pendingOffs) {
    common::Json list = common::Json::array();
    for (const FoundBoardRecord& board : boards) {
        common::Json record{{"line", board.line}, {"id", board.id}, {"name", board.name}};
        record.update(descriptionJson(board.description));
        list.push_back(std::move(record));
    }
    common::Json root{{"format", kFormat}, {"boards", std::move(list)}};
    if (!pendingOffs.empty()) {
        common::Json offs = common::Json::array();
        for (const PendingOffRecord& off : pendingOffs)
            offs.push_back({{"board", off.board}, {"id", off.id}, {"relays", off.relays}});
        root["pending_offs"] = std::move(offs);
    }
    return root.dump(1, '\t') + "\n";
}

bool StateFile::parse(const std::string& text, std::vector<FoundBoardRecord>& boards,
                      std::string& reason) {
    std::vector<PendingOffRecord> pendingOffs;
    return parse(text, boards, pendingOffs, reason);
}

bool StateFile::parse(const std::string& text, std::vector<FoundBoardRecord>& boards,
                      std::vector<PendingOffRecord>& pendingOffs, std::string& reason) {
    boards.clear();
    pendingOffs.clear();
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
    std::vector<std::string> names;
    std::set<std::pair<std::string, int>> places;
    for (const common::Json& entry : root["boards"]) {
        const std::size_t index = boards.size();
        const std::string where = "boards[" + std::to_string(index) + "]";
        if (!entry.is_object() || !entry.contains("line") || !entry["line"].is_string() ||
            !entry.contains("id") || !entry["id"].is_number_integer() || !entry.contains("name") ||
            !entry["name"].is_string()) {
            reason = where + " is not {\"line\": ..., \"id\": ..., \"name\": ...}";
            return false;
        }
        const auto id = entry["id"].get<std::int64_t>();
        FoundBoardRecord board{entry["line"].get<std::string>(), 0, entry["name"].get<std::string>(), {}};
        if (!relay::isDeviceId(id)) {
            reason = where + ": ID " + std::to_string(id) + " is not " + std::to_string(relay::kMinDeviceId) +
                     " to " + std::to_string(relay::kMaxDeviceId);
            return false;
        }
        board.id = static_cast<std::uint8_t>(id);
        // The names the configuration and a rename would take, and only those.
        const NameCheck check = checkBoardName(board.name, names);
        if (board.line.empty() || check.problem == NameCheck::Problem::Syntax) {
            reason = where + ": the name or the line is not valid";
            return false;
        }
        if (check.problem == NameCheck::Problem::Taken || !places.insert({board.line, id}).second) {
            reason = where + ": the name or the line and ID come twice";
            return false;
        }
        if (!check) {
            reason = where + ": " + nameCheckText(board.name, check);
            return false;
        }
        std::string problem;
        if (!parseDescription(entry, board.description, problem)) {
            reason = where + ": " + problem;
            return false;
        }
        names.push_back(board.name);
        boards.push_back(std::move(board));
    }
    if (root.contains("pending_offs")) {
        const common::Json& offs = root["pending_offs"];
        if (!offs.is_array()) {
            reason = "\"pending_offs\" is not a list";
            return false;
        }
        for (const common::Json& entry : offs) {
            const std::string where = "pending_offs[" + std::to_string(pendingOffs.size()) + "]";
            const auto relayNumber = [](const common::Json& item) {
                return item.is_number_integer() && item.get<std::int64_t>() >= 0 &&
                       item.get<std::int64_t>() < relay::kRelayCount;
            };
            if (!entry.is_object() || !entry.contains("board") || !entry["board"].is_string() ||
                !entry.contains("id") || !entry["id"].is_number_integer() ||
                !relay::isDeviceId(entry["id"].get<std::int64_t>()) || !entry.contains("relays") ||
                !entry["relays"].is_array() || !std::all_of(entry["relays"].begin(), entry["relays"].end(), relayNumber)) {
                reason = where + " is not {\"board\": ..., \"id\": 1-254, \"relays\": [0-3, ...]}";
                return false;
            }
            pendingOffs.push_back({entry["board"].get<std::string>(),
                                   static_cast<std::uint8_t>(entry["id"].get<int>()),
                                   entry["relays"].get<std::vector<int>>()});
        }
    }
    return true;
}

StateFile::Loaded StateFile::load() const {
    Loaded loaded;
    const std::string file = path();
    std::ifstream in(file, std::ios::binary);
    if (!in) {
        if (errno != ENOENT)
            loaded.problem = "state file " + errnoText(file + " cannot be read") +
                             "; the boards found earlier are not known";
        return loaded;
    }
    std::ostringstream text;
    text << in.rdbuf();
    std::string reason;
    if (parse(text.str(), loaded.boards, loaded.pendingOffs, reason))
        return loaded;
    loaded.boards.clear();
    loaded.pendingOffs.clear();
    // "...damaged-20261215T223000": local time, with no ':' in the file name.
    common::IsoTimeForm compact;
    compact.basic = true;
    compact.zone = false;
    const std::string aside = file + ".damaged-" + common::isoTime(std::chrono::system_clock::now(), compact);
    loaded.problem = "state file " + file + " is damaged (" + reason + ")";
    if (::rename(file.c_str(), aside.c_str()) == 0)
        loaded.problem += "; moved aside to " + aside;
    else
        loaded.problem += "; " + errnoText("it cannot be moved aside");
    loaded.problem += "; the boards found earlier are forgotten until found again";
    return loaded;
}

std::string StateFile::save(const std::vector<FoundBoardRecord>& boards,
                            const std::vector<PendingOffRecord>& pendingOffs) const {
    if (::mkdir(directory_.c_str(), 0755) != 0 && errno != EEXIST)
        return errnoText("state directory " + directory_ + " cannot be made");
    const std::string file = path();
    const std::string fresh = file + ".new";
    const std::string text = format(boards, pendingOffs);
    {
        common::UniqueFd fd(::open(fresh.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
        if (!fd)
            return errnoText(fresh + " cannot be written");
        if (!writeAll(fd.get(), text) || ::fsync(fd.get()) != 0) {
            const std::string reason = errnoText(fresh + " cannot be written");
            ::unlink(fresh.c_str());
            return reason;
        }
    }
    if (::rename(fresh.c_str(), file.c_str()) != 0) {
        const std::string reason = errnoText(fresh + " cannot replace " + file);
        ::unlink(fresh.c_str());
        return reason;
    }
    // The rename itself lasts only once the directory is on the disk.
    common::UniqueFd directory(::open(directory_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (directory)
        ::fsync(directory.get());
    return {};
}

} // namespace mqtt_bridge
