/*
 * Turns request payloads into checked values, and answers into one line of JSON, without any I/O.
 * A payload is first read into a JSON object; the ID range and description parsers then work on
 * single values or keys of such an object and hand back a refusal as text, which fits
 * errorResponse(). Descriptions go both ways: parseDescription() reads the form descriptionJson()
 * writes, so a change to one needs the same change in the other. Nothing is kept between calls.
 */
#include "requests.h"

#include "frame.h"
#include "text.h"

#include <algorithm>

namespace mqtt_bridge {

namespace {

using common::Json;

std::string response(Json answer, const std::optional<Json>& transaction) {
    // Asks whether a transaction was sent, not what it holds: "transaction": null or false is
    // echoed as it came.
    if (transaction)
        answer["transaction"] = *transaction;
    return common::jsonCompact(answer);
}

} // namespace

Request parseRequest(std::string_view payload) {
    Request request;
    const auto blank = payload.find_first_not_of(" \t\r\n") == std::string_view::npos;
    // A blank payload is a valid request without arguments: the body stays {} and the error stays
    // empty.
    if (blank)
        return request;
    // With exceptions turned off, a syntax error yields a discarded value instead of a throw. Text
    // such as [1] parses but is refused as well, and neither case has a transaction to echo.
    Json body = Json::parse(payload.begin(), payload.end(), nullptr, false);
    if (body.is_discarded() || !body.is_object()) {
        request.error = "the request is not a JSON object";
        return request;
    }
    // Copied out before the move below empties body; the key also stays in request.body.
    if (body.contains("transaction"))
        request.transaction = body["transaction"];
    request.body = std::move(body);
    return request;
}

std::string okResponse(const Json& data, const std::optional<Json>& transaction) {
    return response(Json{{"status", "ok"}, {"data", data}}, transaction);
}

std::string errorResponse(const std::string& error, const std::optional<Json>& transaction) {
    // "data" as in an answer that is ok: one parser reads both.
    return response(Json{{"status", "error"}, {"data", Json::object()}, {"error", error}}, transaction);
}

bool parseIdRange(const Json& value, std::vector<std::uint8_t>& ids, std::string& error) {
    relay::DeviceIdRange range;
    bool ok = false;
    if (value.is_number_integer()) {
        const auto id = value.get<std::int64_t>();
        ok = relay::isDeviceId(id);
        // The cast may mangle a huge number, but range is used only when ok is true.
        range.first = range.last = static_cast<int>(id);
    } else if (value.is_string()) {
        ok = relay::parseDeviceIdRange(value.get<std::string>(), range) == relay::IdRangeProblem::Ok;
    }
    if (!ok) {
        error = "\"ids\" expects \"A-B\" or one ID, within " + relay::deviceIdRangeText();
        if (value.is_string())
            error += ", found \"" + common::printable(value.get<std::string>(), 40) + "\"";
        else if (value.is_number())
            error += ", found " + common::jsonCompact(value);
        return false;
    }
    // Replaced only after the range has passed, so a refusal leaves the caller's list as it was.
    // Both ends count: "3-5" gives 3, 4, 5.
    ids.clear();
    for (int id = range.first; id <= range.last; ++id)
        ids.push_back(static_cast<std::uint8_t>(id));
    return true;
}

// Looks at the two ends only, so the IDs must be ascending and without gaps, as parseIdRange()
// makes them: 3, 4, 5 gives "3-5", but 3, 9 would read "3-9".
std::string idRangeText(const std::vector<std::uint8_t>& ids) {
    if (ids.empty())
        return "";
    if (ids.size() == 1)
        return std::to_string(ids.front());
    return std::to_string(ids.front()) + "-" + std::to_string(ids.back());
}

Json listingJson(const BoardListing& board) {
    // An unknown line, rate or version is written as null, so that its key is still there for a
    // reader.
    Json json{{"name", board.name},
              {"line", board.line.empty() ? Json(nullptr) : Json(board.line)},
              {"link", board.link},
              {"id", board.id},
              {"rate", board.rate > 0 ? Json(board.rate) : Json(nullptr)},
              {"version", board.version.empty() ? Json(nullptr) : Json(board.version)},
              {"online", board.online},
              {"origin", board.found ? "found" : "configured"}};
    if (board.duplicateId)
        json["duplicate_id"] = true;
    return json;
}

std::string boardsList(const std::vector<BoardListing>& boards) {
    Json list = Json::array();
    for (const BoardListing& board : boards)
        list.push_back(listingJson(board));
    return common::jsonCompact(list);
}

Json descriptionJson(const BoardDescription& description) {
    Json out = Json::object();
    const auto names = [](const std::array<std::string, 4>& list) {
        return std::any_of(list.begin(), list.end(), [](const std::string& name) { return !name.empty(); });
    };
    // One name is enough to write all four, the empty ones too: the position tells the relay, and
    // parseDescription() takes only a full list.
    if (names(description.relays))
        out["relays"] = description.relays;
    if (names(description.inputs))
        out["inputs"] = description.inputs;
    if (std::any_of(description.pulseMs.begin(), description.pulseMs.end(), [](std::uint32_t ms) { return ms; }))
        out["pulse_ms"] = description.pulseMs;
    // Flags become relay numbers: with only the last of four set, the list is [3].
    Json momentary = Json::array();
    for (int k = 0; k < relay::kRelayCount; ++k)
        if (description.momentary[k])
            momentary.push_back(k);
    if (!momentary.empty())
        out["momentary"] = std::move(momentary);
    return out;
}

bool parseDescription(const Json& body, BoardDescription& description, std::string& error) {
    // Works on a copy, so a fault in a later key also undoes the good keys before it.
    BoardDescription wanted = description;
    for (const bool relays : {true, false}) {
        const char* key = relays ? "relays" : "inputs";
        if (!body.contains(key))
            continue;
        const Json& list = body[key];
        if (!list.is_array() || list.size() != relay::kRelayCount ||
            !std::all_of(list.begin(), list.end(), [](const Json& item) { return item.is_string(); })) {
            error = std::string("\"") + key + "\" expects four names such as [\"pump\", \"\", \"\", \"door\"]";
            return false;
        }
        for (int k = 0; k < relay::kRelayCount; ++k)
            (relays ? wanted.relays : wanted.inputs)[k] = list[k].get<std::string>();
    }
    if (body.contains("pulse_ms")) {
        const Json& list = body["pulse_ms"];
        // Checked as a signed 64-bit number, so a negative length is refused before the read as 32
        // unsigned bits below.
        const auto length = [](const Json& item) {
            if (!item.is_number_integer())
                return false;
            const auto ms = item.get<std::int64_t>();
            return ms == 0 || (ms >= BoardDescription::kMinPulseMs && ms <= BoardDescription::kMaxPulseMs);
        };
        if (!list.is_array() || list.size() != relay::kRelayCount || !std::all_of(list.begin(), list.end(), length)) {
            error = "\"pulse_ms\" expects four lengths in ms such as [0, 0, 0, 800] (0: no pulse; else " +
                    std::to_string(BoardDescription::kMinPulseMs) + " to " +
                    std::to_string(BoardDescription::kMaxPulseMs) + ")";
            return false;
        }
        for (int k = 0; k < relay::kRelayCount; ++k)
            wanted.pulseMs[k] = list[k].get<std::uint32_t>();
    }
    if (body.contains("momentary")) {
        const Json& list = body["momentary"];
        const auto relayNumber = [](const Json& item) {
            return item.is_number_integer() && item.get<std::int64_t>() >= 0 &&
                   item.get<std::int64_t>() < relay::kRelayCount;
        };
        if (!list.is_array() || !std::all_of(list.begin(), list.end(), relayNumber)) {
            error = "\"momentary\" expects a list of relay numbers 0 to " + std::to_string(relay::kRelayCount - 1) +
                    " such as [3]";
            return false;
        }
        // The list replaces the earlier flags as a whole: [] clears them all, and a number given
        // twice does no harm.
        wanted.momentary = {};
        for (const Json& item : list)
            wanted.momentary[item.get<std::size_t>()] = true;
    }
    // Judges the merged description, including the values kept from before.
    if (const std::string problem = descriptionProblem(wanted); !problem.empty()) {
        error = problem;
        return false;
    }
    description = wanted;
    return true;
}

} // namespace mqtt_bridge
