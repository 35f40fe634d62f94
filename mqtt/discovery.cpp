#include "discovery.h"

#include <cstdio>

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

std::string field(std::string_view key, std::string_view jsonValue) {
    return jsonString(key) + ":" + std::string(jsonValue);
}

} // namespace

std::vector<DiscoveryMessage> discoveryMessages(const Topics& topics, const std::string& prefix,
                                                const std::string& board,
                                                const std::string& version) {
    // The base topic is part of the IDs: two bridges with different bases may
    // have boards of the same name on one broker.
    const std::string node = idPart(topics.base()) + "_" + idPart(board);
    std::string device = "{" + field("identifiers", "[" + jsonString(node) + "]") + "," +
                         field("name", jsonString(board)) + "," +
                         field("model", jsonString("4-relay board")) + "," +
                         field("manufacturer", jsonString("tolvane"));
    if (!version.empty())
        device += "," + field("sw_version", jsonString(version));
    device += "}";
    const std::string availability =
        field("availability", "[{" + field("topic", jsonString(topics.bridgeAvailability())) +
                                  "},{" + field("topic", jsonString(topics.availability(board))) +
                                  "}]") +
        "," + field("availability_mode", jsonString("all")) + "," +
        field("payload_available", jsonString(kOnline)) + "," +
        field("payload_not_available", jsonString(kOffline));

    std::vector<DiscoveryMessage> messages;
    for (int k = 0; k < kRelayCount; ++k) {
        const std::string object = "relay_" + std::to_string(k);
        const std::string id = node + "_" + object;
        std::string payload = "{" + field("name", jsonString("Relay " + std::to_string(k))) + "," +
                              field("unique_id", jsonString(id)) + "," +
                              field("object_id", jsonString(idPart(board) + "_" + object)) + "," +
                              field("state_topic", jsonString(topics.relay(board, k))) + "," +
                              field("command_topic", jsonString(topics.relaySet(board, k))) + "," +
                              field("payload_on", jsonString(kOn)) + "," +
                              field("payload_off", jsonString(kOff)) + "," +
                              field("state_on", jsonString(kOn)) + "," +
                              field("state_off", jsonString(kOff)) + "," +
                              field("optimistic", "false") + "," + field("retain", "false") + "," +
                              availability + "," + field("device", device) + "}";
        messages.push_back({prefix + "/switch/" + node + "/" + object + "/config", std::move(payload)});
    }
    for (int k = 0; k < kInputCount; ++k) {
        const std::string object = "input_" + std::to_string(k);
        const std::string id = node + "_" + object;
        std::string payload = "{" + field("name", jsonString("Input " + std::to_string(k))) + "," +
                              field("unique_id", jsonString(id)) + "," +
                              field("object_id", jsonString(idPart(board) + "_" + object)) + "," +
                              field("state_topic", jsonString(topics.input(board, k))) + "," +
                              field("payload_on", jsonString(kOn)) + "," +
                              field("payload_off", jsonString(kOff)) + "," + availability + "," +
                              field("device", device) + "}";
        messages.push_back(
            {prefix + "/binary_sensor/" + node + "/" + object + "/config", std::move(payload)});
    }
    return messages;
}

} // namespace mqtt_bridge
