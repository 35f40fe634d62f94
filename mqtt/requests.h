// The bridge's request API, the parts without I/O: reading a request's JSON,
// the answer's form, ID ranges, the names of found boards and the list of boards.
//
//   <base>/bridge/<client id>/request/scan    {"line": "bus1", "ids": "1-254", "transaction": ...}
//   <base>/bridge/<client id>/request/rename  {"from": "bus1-3", "to": "pumps"}
//   <base>/bridge/<client id>/request/remove  {"board": "bus1-3", "block": true}
//   <base>/bridge/<client id>/request/set-id  {"board": "bus1-3", "id": 7}
//   <base>/bridge/<client id>/request/describe
//       {"board": "bus1-3", "relays": ["pump", "", "", "door"], "inputs": [...],
//        "pulse_ms": [0, 0, 0, 800], "momentary": [3]}
//
// each answered on response/<name> with {"status": "ok", "data": {...}} or
// {"status": "error", "data": {}, "error": "..."}, and the request's
// "transaction" (any JSON value) echoed when it had one.
#pragma once

#include "config.h"
#include "json.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace mqtt_bridge {

// Requests longer than this are answered with an error unread.
inline constexpr std::size_t kMaxRequestPayload = 4096;

struct Request {
    common::Json body = common::Json::object(); // the payload's object ({} when empty)
    std::optional<common::Json> transaction;
    std::string error; // set when the payload is not a JSON object
};

Request parseRequest(std::string_view payload);

// {"status": "ok", "data": data, "transaction": ...} as one line of JSON.
std::string okResponse(const common::Json& data, const std::optional<common::Json>& transaction);
std::string errorResponse(const std::string& error, const std::optional<common::Json>& transaction);

// The "ids" of a scan request: "A-B", "N" or a number, within 1-254. False with
// the reason in `error`.
bool parseIdRange(const common::Json& value, std::vector<std::uint8_t>& ids, std::string& error);
// "1-254" or "7".
std::string idRangeText(const std::vector<std::uint8_t>& ids);


// One board in the retained list of boards.
struct BoardListing {
    std::string name;
    std::string line; // "" for a board on a link that is no [[line]]
    std::string link; // "serial:/dev/ttyUSB0@9600", "tcp:host:20108"
    std::uint8_t id = 0;
    int rate = 0; // 0 on TCP
    std::string version;
    bool online = false;
    bool found = false;
    bool duplicateId = false; // more than one board answers its ID (listed only then)
};

// One board of that list, as the web API shows it too.
common::Json listingJson(const BoardListing& board);
std::string boardsList(const std::vector<BoardListing>& boards);

// A description's keys as request/describe and the state file hold them (only
// those that differ from none: {} for an empty description).
common::Json descriptionJson(const BoardDescription& description);
// The keys of `body` that describe a board ("relays", "inputs", "pulse_ms",
// "momentary") over `description`; the keys left out keep what it had. False
// with the reason in `error`, `description` then unchanged.
bool parseDescription(const common::Json& body, BoardDescription& description, std::string& error);

} // namespace mqtt_bridge
