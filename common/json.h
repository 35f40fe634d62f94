// JSON for the programs' machine-readable output: nlohmann's, with keys kept in
// the order they were set so that each result reads the same every time.
#pragma once

#include <nlohmann/json.hpp>

namespace common {

using Json = nlohmann::ordered_json;

// One line of compact JSON; bytes outside ASCII as \u escapes.
inline std::string jsonLine(const Json& value) {
    return value.dump(-1, ' ', true) + "\n";
}

// Compact JSON for a message to other programs (MQTT payloads): UTF-8 passes through as
// it is, bytes that are no UTF-8 are replaced rather than thrown at.
inline std::string jsonCompact(const Json& value) {
    return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

} // namespace common
