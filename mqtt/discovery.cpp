/*
 * Builds the MQTT messages that make Home Assistant show boards and the bridge as devices; nothing
 * is published here, the callers get topic and payload pairs. Both builders first derive a node ID
 * from the base topic, then use it in the device block, the unique IDs and the config topics, so
 * these stay in step. Entities are assembled as JSON by small local lambdas and completed with the
 * fields of their kind. An entity that is switched off still yields its message, with an empty
 * payload, so that a retained config from earlier is cleared.
 */
#include "discovery.h"

#include "frame.h"
#include "json.h"

#include <initializer_list>

namespace mqtt_bridge {

namespace {

using common::Json;

// Home Assistant's object and node IDs allow letters, digits, '_' and '-'.
// "a/b/c": parts joined with '/'.
std::string joinTopic(std::initializer_list<std::string_view> parts) {
    std::string topic;
    for (std::string_view part : parts) {
        // The slash goes in only once something is there: "ha", "switch", "home_pumps", "relay_2",
        // "config" give "ha/switch/home_pumps/relay_2/config", and an empty prefix leaves no
        // leading slash.
        if (!topic.empty())
            topic += '/';
        topic += part;
    }
    return topic;
}

// Who published the entity: Home Assistant logs it and shows it with the device.
Json origin() {
    return {{"name", "tolvane-mqtt"}, {"sw_version", kBridgeVersion}};
}

} // namespace

// Works byte by byte, so a two-byte UTF-8 letter becomes "__". Different names can meet in one ID:
// "pump 1" and "pump.1" both give "pump_1".
std::string discoveryIdPart(std::string_view text) {
    std::string out;
    for (char c : text) {
        const bool allowed = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                             (c >= '0' && c <= '9') || c == '_' || c == '-';
        out += allowed ? c : '_';
    }
    return out;
}

// Returns the relays' switches, then the inputs, then the relays' buttons, two messages per relay
// and one per input whatever the description says. The description's arrays hold four entries and
// are indexed unchecked, so neither count may exceed four.
std::vector<DiscoveryMessage> discoveryMessages(const Topics& topics, const std::string& prefix,
                                                const std::string& board,
                                                const std::string& version, std::string_view key,
                                                const BoardDescription& description) {
    // The base topic is part of the IDs: two bridges with different bases may
    // have boards of the same name on one broker.
    std::string node = discoveryIdPart(topics.base());
    // Base "home" and board "pumps" without a key give "home_pumps"; with the key "hall-3" it is
    // "home_hall-3", and a new board name no longer changes it.
    node += '_';
    node += discoveryIdPart(key.empty() ? std::string_view(board) : key);
    Json device{{"identifiers", Json::array({node})},
                {"name", board},
                {"model", std::to_string(relay::kRelayCount) + "-relay board"},
                {"manufacturer", "tolvane"}};
    // An unknown version is left out, not sent as an empty string.
    if (!version.empty())
        device["sw_version"] = version;
    const Json availability = Json::array(
        {Json{{"topic", topics.bridgeAvailability()}}, Json{{"topic", topics.availability(board)}}});

    // One entity of the board: "relay_2" / "Relay 2" and so on.
    // The entity ID Home Assistant gives it at first ("switch.pumps_relay_0"); the
    // user may rename it there, the unique ID stays.
    const auto entity = [&](const char* domain, const char* kind, const char* title, int k,
                            const std::string& given = {}) {
        const std::string object = std::string(kind) + '_' + std::to_string(k);
        // For relay 2 without a given name, the name is "Relay 2" and the unique ID
        // "home_pumps_relay_2". The unique ID is built on the node, the suggested entity ID on the
        // board's name.
        Json payload{{"name", given.empty() ? std::string(title) + ' ' + std::to_string(k) : given},
                     {"unique_id", node + '_' + object},
                     {"default_entity_id", std::string(domain) + '.' + entitySlug(board + '_' + object)},
                     {"origin", origin()}};
        return std::make_pair(object, payload);
    };
    // What every entity of a board carries: its availability topics and its device.
    const auto addCommon = [&](Json& payload) {
        payload["availability"] = availability;
        // "all" needs both topics to say online; one of them offline makes the entity unavailable.
        payload["availability_mode"] = "all";
        payload["payload_available"] = kOnline;
        payload["payload_not_available"] = kOffline;
        payload["device"] = device;
    };

    std::vector<DiscoveryMessage> messages;
    for (int k = 0; k < kRelayCount; ++k) {
        const std::string& relayName = description.relays[k];
        auto [object, payload] = entity("switch", "relay", "Relay", k, relayName);
        const std::string switchTopic = joinTopic({prefix, "switch", node, object, "config"});
        payload["state_topic"] = topics.relay(board, k);
        payload["command_topic"] = topics.relaySet(board, k);
        payload["payload_on"] = kOn;
        payload["payload_off"] = kOff;
        payload["state_on"] = kOn;
        payload["state_off"] = kOff;
        // Home Assistant then waits for the state topic before it shows a change, so a command
        // that did not take effect is not displayed as done.
        payload["optimistic"] = false;
        // A retained command would be delivered again at every new subscription and switch the
        // relay long after the user asked for it.
        payload["retain"] = false;
        addCommon(payload);
        messages.push_back({switchTopic, description.momentary[k] ? std::string() : common::jsonCompact(payload)});
    }
    for (int k = 0; k < kInputCount; ++k) {
        auto [object, payload] = entity("binary_sensor", "input", "Input", k, description.inputs[k]);
        payload["state_topic"] = topics.input(board, k);
        payload["payload_on"] = kOn;
        payload["payload_off"] = kOff;
        addCommon(payload);
        messages.push_back(
            {joinTopic({prefix, "binary_sensor", node, object, "config"}), common::jsonCompact(payload)});
    }
    // The presses, after the switches and sensors: PULSE on the relay's set
    // topic, its length the relay's own.
    for (int k = 0; k < kRelayCount; ++k) {
        const std::string& relayName = description.relays[k];
        const std::string pressed = relayName.empty() ? "Relay " + std::to_string(k) : relayName;
        // A momentary relay named "Gate" gets the button "Gate", as it has no switch beside it;
        // otherwise the button is "Gate pulse" to tell the two apart.
        auto [pulseObject, button] =
            entity("button", "relay", "Relay", k, description.momentary[k] ? pressed : pressed + " pulse");
        // The lambda made the same object and IDs as for the relay's switch. They are replaced
        // with "relay_2_pulse" and the like, since the entities must not share a unique ID.
        pulseObject += "_pulse";
        button["unique_id"] = node + '_' + pulseObject;
        button["default_entity_id"] = "button." + entitySlug(board + '_' + pulseObject);
        button["command_topic"] = topics.relaySet(board, k);
        button["payload_press"] = "PULSE";
        button["retain"] = false;
        addCommon(button);
        messages.push_back({joinTopic({prefix, "button", node, pulseObject, "config"}),
                            description.pulseMs[k] > 0 ? common::jsonCompact(button) : std::string()});
    }
    return messages;
}

std::vector<DiscoveryMessage> bridgeDiscoveryMessages(const Topics& topics,
                                                      const std::string& prefix) {
    // "bridge" is no board's name, so this node is no board's either.
    const std::string node = discoveryIdPart(topics.base()) + "_bridge_" + discoveryIdPart(topics.clientId());
    const Json device{{"identifiers", Json::array({node})},
                      {"name", "tolvane-mqtt " + topics.clientId()},
                      {"model", "MQTT bridge"},
                      {"manufacturer", "tolvane"},
                      {"sw_version", kBridgeVersion}};
    const Json availability = Json::array({Json{{"topic", topics.bridgeAvailability()}}});
    // Unlike a board's entities, these depend on the bridge's own availability topic alone, so no
    // availability mode is set.
    const auto entity = [&](const char* domain, const char* object, const char* name) {
        return Json{{"name", name},
                    {"unique_id", node + '_' + object},
                    {"default_entity_id", std::string(domain) + '.' + entitySlug(node + '_' + object)},
                    {"origin", origin()},
                    {"availability", availability},
                    {"payload_available", kOnline},
                    {"payload_not_available", kOffline},
                    {"device", device}};
    };
    Json button = entity("button", "scan", "Scan for boards");
    button["command_topic"] = topics.bridgeTopic("request/scan");
    button["payload_press"] = "{}";
    // Retained, the press would start another scan whenever the bridge subscribes again.
    button["retain"] = false;
    Json sensor = entity("sensor", "boards_online", "Boards online");
    sensor["state_topic"] = topics.bridgeTopic("boards_online");
    // Marks the number as a momentary reading, for which Home Assistant keeps long-term
    // statistics.
    sensor["state_class"] = "measurement";
    return {{joinTopic({prefix, "button", node, "scan", "config"}), common::jsonCompact(button)},
            {joinTopic({prefix, "sensor", node, "boards_online", "config"}), common::jsonCompact(sensor)}};
}

} // namespace mqtt_bridge
