#include "discovery.h"

#include <cstdio>
#include <initializer_list>

namespace mqtt_bridge {

std::string jsonString(std::string_view text) {
    std::string out = "\"";
    for (char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        switch (c) {
        case '"':
            out += "\\\"";
            break;
        case '\\':
            out += "\\\\";
            break;
        default:
            if (byte < 0x20 || byte == 0x7F) {
                char escaped[8];
                std::snprintf(escaped, sizeof escaped, "\\u%04x", byte);
                out += escaped;
            } else {
                // UTF-8 passes through as it is.
                out += c;
            }
        }
    }
    out += '"';
    return out;
}

namespace {

// Home Assistant's object and node IDs allow letters, digits, '_' and '-'.
std::string idPart(std::string_view text) {
    std::string out;
    for (char c : text) {
        const bool allowed = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                             (c >= '0' && c <= '9') || c == '_' || c == '-';
        out += allowed ? c : '_';
    }
    return out;
}

// Builds one JSON object field by field: values are JSON text already (a string
// from jsonString, a nested object, an array, true/false).
class JsonObject {
public:
    JsonObject& add(std::string_view key, std::string_view jsonValue) {
        text_ += text_.size() == 1 ? "" : ",";
        text_ += jsonString(key);
        text_ += ':';
        text_ += jsonValue;
        return *this;
    }
    JsonObject& addString(std::string_view key, std::string_view value) {
        return add(key, jsonString(value));
    }
    std::string text() const { return text_ + '}'; }

private:
    std::string text_ = "{";
};

// "a/b/c": parts joined with '/'.
std::string joinTopic(std::initializer_list<std::string_view> parts) {
    std::string topic;
    for (std::string_view part : parts) {
        if (!topic.empty())
            topic += '/';
        topic += part;
    }
    return topic;
}

// What every entity of a board carries: its availability topics and its device.
void addCommon(JsonObject& entity, const std::string& availability, const std::string& device) {
    entity.add("availability", availability)
        .addString("availability_mode", "all")
        .addString("payload_available", kOnline)
        .addString("payload_not_available", kOffline)
        .add("device", device);
}

} // namespace

std::vector<DiscoveryMessage> discoveryMessages(const Topics& topics, const std::string& prefix,
                                                const std::string& board,
                                                const std::string& version) {
    // The base topic is part of the IDs: two bridges with different bases may
    // have boards of the same name on one broker.
    std::string node = idPart(topics.base());
    node += '_';
    node += idPart(board);
    std::string identifiers = "[";
    identifiers += jsonString(node);
    identifiers += ']';
    JsonObject device;
    device.add("identifiers", identifiers)
        .addString("name", board)
        .addString("model", "4-relay board")
        .addString("manufacturer", "tolvane");
    if (!version.empty())
        device.addString("sw_version", version);
    // Who published the entity: Home Assistant logs it and shows it with the device.
    JsonObject originBlock;
    originBlock.addString("name", "tolvane-mqtt").addString("sw_version", kBridgeVersion);
    const std::string origin = originBlock.text();
    std::string availability = "[";
    availability += JsonObject().addString("topic", topics.bridgeAvailability()).text();
    availability += ',';
    availability += JsonObject().addString("topic", topics.availability(board)).text();
    availability += ']';

    // One entity of the board: "relay_2" / "Relay 2" and so on.
    // The entity ID Home Assistant gives it at first ("switch.pumps_relay_0"); the
    // user may rename it there, the unique ID stays.
    const auto entity = [&](const char* domain, const char* kind, const char* title, int k,
                            JsonObject& payload) {
        const std::string object = std::string(kind) + '_' + std::to_string(k);
        payload.addString("name", std::string(title) + ' ' + std::to_string(k))
            .addString("unique_id", node + '_' + object)
            .addString("default_entity_id",
                       std::string(domain) + '.' + entitySlug(board + '_' + object))
            .add("origin", origin);
        return object;
    };

    std::vector<DiscoveryMessage> messages;
    for (int k = 0; k < kRelayCount; ++k) {
        JsonObject payload;
        const std::string object = entity("switch", "relay", "Relay", k, payload);
        payload.addString("state_topic", topics.relay(board, k))
            .addString("command_topic", topics.relaySet(board, k))
            .addString("payload_on", kOn)
            .addString("payload_off", kOff)
            .addString("state_on", kOn)
            .addString("state_off", kOff)
            .add("optimistic", "false")
            .add("retain", "false");
        addCommon(payload, availability, device.text());
        messages.push_back({joinTopic({prefix, "switch", node, object, "config"}), payload.text()});
    }
    for (int k = 0; k < kInputCount; ++k) {
        JsonObject payload;
        const std::string object = entity("binary_sensor", "input", "Input", k, payload);
        payload.addString("state_topic", topics.input(board, k))
            .addString("payload_on", kOn)
            .addString("payload_off", kOff);
        addCommon(payload, availability, device.text());
        messages.push_back(
            {joinTopic({prefix, "binary_sensor", node, object, "config"}), payload.text()});
    }
    return messages;
}

} // namespace mqtt_bridge
