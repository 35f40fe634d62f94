// Topic names and payload rules of the bridge.
//
//   <base>/<board>/relay/<k>          ON / OFF, retained
//   <base>/<board>/relay/<k>/set      ON / OFF from clients
//   <base>/<board>/input/<k>          ON / OFF, retained
//   <base>/<board>/version            the board's version text, retained
//   <base>/<board>/availability       online / offline, retained
//   <base>/bridge/<client id>/availability
//                                     online / offline, retained; the connection's
//                                     last will, so it turns offline when the
//                                     bridge dies without saying goodbye
//   <base>/bridge/<client id>/boards  every board, JSON, retained
//   <base>/bridge/<client id>/boards_online
//                                     how many boards answer, retained
//   <base>/bridge/<client id>/event   "found", "lost" and "duplicate_id", JSON
//   <base>/bridge/<client id>/request/<name>   requests from clients (JSON)
//   <base>/bridge/<client id>/response/<name>  their answers (JSON)
#pragma once

#include "frame.h"

#include <optional>
#include <string>
#include <string_view>

namespace mqtt_bridge {

inline constexpr int kRelayCount = relay::kRelayCount;
inline constexpr int kInputCount = relay::kInputCount;

// Payloads on `set` topics longer than this are dropped unread.
inline constexpr std::size_t kMaxCommandPayload = 16;
inline constexpr std::size_t kMaxNameLength = 64;

inline constexpr std::string_view kOn = "ON";
inline constexpr std::string_view kOff = "OFF";
inline constexpr std::string_view kOnline = "online";
inline constexpr std::string_view kOffline = "offline";

// A name used as one topic level (board names, the client ID): 1-64 of
// A-Z a-z 0-9 '-' '_' '.', and not "." or "..". Returns "" when safe, else why not.
std::string unsafeNameReason(std::string_view name);

// "<line>-<id>": the name a board found on a line starts with.
std::string foundBoardName(std::string_view line, std::uint8_t id);

// A topic prefix of one or more levels separated by '/': every level non-empty,
// no wildcards, no control characters, and not starting with '$' (reserved by
// brokers). Returns "" when safe, else why not.
std::string unsafePrefixReason(std::string_view prefix);

std::string_view onOff(bool on);

class Topics {
public:
    Topics(std::string base, std::string clientId);

    const std::string& base() const { return base_; }
    std::string relay(std::string_view board, int k) const;
    std::string relaySet(std::string_view board, int k) const;
    std::string relaySetPattern(std::string_view board) const; // <base>/<board>/relay/+/set
    std::string input(std::string_view board, int k) const;
    std::string version(std::string_view board) const;
    std::string availability(std::string_view board) const;
    std::string bridgeAvailability() const;
    const std::string& clientId() const { return clientId_; }
    // <base>/bridge/<client id>/<rest>
    std::string bridgeTopic(std::string_view rest) const;
    // <base>/bridge/<client id>/request/+
    std::string requestPattern() const;
    // The <name> of <base>/bridge/<client id>/request/<name>; nullopt for any
    // other topic.
    std::optional<std::string> parseRequest(std::string_view topic) const;

    // A topic of the form <base>/<board>/relay/<k>/set, split; nullopt for any
    // other topic. `k` may be out of range: the caller says so in the log.
    struct SetTopic {
        std::string board;
        std::string relay; // the level as received
    };
    std::optional<SetTopic> parseSet(std::string_view topic) const;

private:
    std::string base_;
    std::string clientId_;
};

enum class SwitchAction { Off, On, Toggle };

// A PULSE payload: "PULSE" (no length: the relay's own) or "PULSE:MS", in any
// case with white space around it allowed. nullopt for a payload that is no
// pulse; `error` set for "PULSE:" with a length that is not a whole number of
// 10 to 3600000 ms.
struct PulsePayload {
    std::optional<std::uint32_t> ms;
    std::string error;
};
std::optional<PulsePayload> parsePulsePayload(std::string_view payload);

// "ON", "OFF" and "TOGGLE" in any case, with white space around them allowed
// ("on", " On\n"); anything else nullopt.
std::optional<SwitchAction> parseSwitchPayload(std::string_view payload);

// A name as Home Assistant makes it part of an entity ID: lower case, every run
// of characters other than a-z and 0-9 one '_', none at either end.
// "Line1.Pump" -> "line1_pump".
std::string entitySlug(std::string_view name);

// "0".."3" -> 0..3, else nullopt.
std::optional<int> parseRelayIndex(std::string_view level);

} // namespace mqtt_bridge
