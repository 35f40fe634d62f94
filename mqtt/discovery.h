// Home Assistant MQTT discovery: one retained config message per relay (a switch)
// and per input (a binary sensor), each with the board's device block, so that a
// hub finds the boards without configuration of its own.
//
// An entity is available only while both the bridge and its board are online
// (availability_mode "all"): the bridge's topic carries the connection's last
// will, the board's topic tells whether the board answers.
#pragma once

#include "topics.h"

#include <string>
#include <vector>

namespace mqtt_bridge {

inline constexpr const char* kBridgeVersion = TOLVANE_VERSION;

struct DiscoveryMessage {
    std::string topic;
    std::string payload; // JSON
};

// `version` may be empty while the board has not been read yet.
std::vector<DiscoveryMessage> discoveryMessages(const Topics& topics, const std::string& prefix,
                                                const std::string& board,
                                                const std::string& version);

// Text as a JSON string literal, quotes included.
std::string jsonString(std::string_view text);

} // namespace mqtt_bridge
