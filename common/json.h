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

} // namespace common
