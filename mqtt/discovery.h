// Home Assistant MQTT discovery: one retained config message per relay (a switch,
// and a button for a relay with a pulse length; a momentary relay has the button
// only) and per input (a binary sensor), each with the board's device block, so that a
// hub finds the boards without configuration of its own; and the bridge itself
// as a device with a "Scan for boards" button and the number of boards online.
//
// An entity is available only while both the bridge and its board are online
// (availability_mode "all"): the bridge's topic carries the connection's last
// will, the board's topic tells whether the board answers.
#pragma once

#include "config.h"
#include "topics.h"

#include <string>
#include <string_view>
#include <vector>

namespace mqtt_bridge {

inline constexpr const char* kBridgeVersion = TOLVANE_VERSION;

struct DiscoveryMessage {
    std::string topic;
    std::string payload; // JSON
};

// A name or key as a part of the discovery IDs and topics: characters other than
// letters, digits, '-' and '_' become '_'.
std::string discoveryIdPart(std::string_view text);

// `version` may be empty while the board has not been read yet. `key` makes the
// device's and entities' IDs and the discovery topics; it stays when a found
// board is renamed, so that Home Assistant keeps the entities. Empty: the name.
// The description's names become the entities' names; their IDs stay. An entity
// the description leaves out (the switch of a momentary relay, the button of a
// relay without a pulse) has an empty payload, which removes it from Home
// Assistant when it was there before.
std::vector<DiscoveryMessage> discoveryMessages(const Topics& topics, const std::string& prefix,
                                                const std::string& board,
                                                const std::string& version,
                                                std::string_view key = {},
                                                const BoardDescription& description = {});

// The bridge as a device: a button that asks for a scan of every line, and a
// sensor with the number of boards online.
std::vector<DiscoveryMessage> bridgeDiscoveryMessages(const Topics& topics,
                                                      const std::string& prefix);

} // namespace mqtt_bridge
