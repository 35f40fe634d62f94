// The bridge's configuration, read from a TOML file.
//
// Every fault is reported as one ConfigError whose text names the file, the line
// and the key ("mqtt.toml:12: board[1].poll_ms: expected ..."), and nothing starts.
#pragma once

#include "board_client.h"
#include "log.h"

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace mqtt_bridge {

inline constexpr const char* kDefaultConfigPath = "/etc/tolvane/mqtt.toml";

struct BrokerConfig {
    std::string host = "localhost";
    int port = 1883;      // 8883 when a CA file is given and no port
    std::string clientId; // default "tolvane-mqtt-<host name>"
    std::string username;
    std::optional<std::string> password; // from the file itself (password_file is preferred)
    std::string passwordFile;            // read at start, first line
    std::string passwordFileSource;      // "mqtt.toml:7: broker.password_file", for its faults
    std::string caFile;                  // set: TLS, the broker's certificate checked against it
    int keepAliveSeconds = 30;
    // How long a connection may take to be accepted (TCP, TLS and the broker's
    // answer together). Not in the file; tests shorten it.
    std::chrono::milliseconds connectTimeout{10000};
    // The reconnect back-off's first and longest step (reconnect_ms, reconnect_max_ms):
    // each wait is drawn between 0 and its step. The first step is also the step of
    // the tries while the broker cannot be reached.
    std::chrono::milliseconds reconnectFirst{1000};
    std::chrono::milliseconds reconnectCap{30000};
};

// A line the bridge may look for boards on ([[line]]): found boards are named
// "<name>-<id>".
struct LineConfig {
    std::string name;
    client::LinkAddress link;
    bool scan = false; // look for boards at the start when none is known there yet
    std::size_t linkIndex = 0; // into BridgeConfig::links
};

inline constexpr const char* kDefaultStateDirectory = "/var/lib/tolvane-mqtt";

// What a board's relays and inputs are for: names shown instead of the numbers,
// and the relays that give short presses (door openers, gate buttons).
struct BoardDescription {
    static constexpr std::uint32_t kMinPulseMs = 10;
    static constexpr std::uint32_t kMaxPulseMs = 3'600'000;
    std::array<std::string, 4> relays; // "" keeps the number
    std::array<std::string, 4> inputs;
    std::array<std::uint32_t, 4> pulseMs{}; // a relay's own pulse length, 0 for none
    std::array<bool, 4> momentary{};        // pulsed only: a button in Home Assistant, no switch
    bool operator==(const BoardDescription&) const = default;
    bool empty() const { return *this == BoardDescription{}; }
};

// Why `description` cannot be a board's ("momentary relay 3 needs a pulse_ms"), or "".
std::string descriptionProblem(const BoardDescription& description);

struct BoardConfig {
    std::string name;
    std::uint8_t id = 1;
    client::LinkAddress link;
    std::chrono::milliseconds pollInterval{500};
    std::size_t linkIndex = 0; // into BridgeConfig::links
    std::string lineName;      // set when the board names its [[line]] (line = "...")
    BoardDescription description;
};

// The web front door ([web]): the page and the HTTP API.
struct WebConfig {
    std::string address = "127.0.0.1"; // numeric; "localhost" is read as 127.0.0.1
    std::uint16_t port = 8080;          // 0: one the system picks
    std::string passwordFile;           // read at start, first line
    std::string passwordFileSource;     // "mqtt.toml:9: web.password_file", for its faults
    std::string certFile;               // both set: HTTPS
    std::string keyFile;
    // Where the page is reached through a reverse proxy ("https://boards.example.org"):
    // requests from that origin, and its host name on a loopback listener, are taken.
    std::string origin;
    // The listener is on loopback: only this machine reaches it.
    bool loopback() const;
    // "127.0.0.1:8080", "[::1]:8080".
    std::string listenText() const;
};

struct BridgeConfig {
    BrokerConfig broker;
    // The MQTT front door: on unless [web] is given without [broker].
    bool mqtt = true;
    std::optional<WebConfig> web;
    std::string baseTopic = "tolvane";
    bool discovery = true;
    std::string discoveryPrefix = "homeassistant";
    // What is logged: commands and frames only at Debug (--verbose is Debug too).
    Priority logLevel = Priority::Info;
    // How often a board that does not answer (or a link that cannot be opened) is
    // tried again.
    // A board that does not answer (or refuses state reads) is tried after
    // retryInterval, then at doubling intervals up to retryMaxInterval, so that
    // dead boards hardly hold up the live ones on a shared line. A link that
    // cannot be opened is tried every retryInterval.
    std::chrono::milliseconds retryInterval{3000};
    std::chrono::milliseconds retryMaxInterval{60000};
    // Commands that may wait per board; when one more comes, the oldest waiting
    // is dropped (and answered with the relay's state).
    std::size_t queueLength = 256;
    // How long one request waits for the board's reply.
    std::chrono::milliseconds replyTimeout{300};
    // Where the boards found on the lines and their names are kept.
    std::string stateDirectory = kDefaultStateDirectory;
    std::vector<LineConfig> lines;
    std::vector<BoardConfig> boards;
    // The distinct links, the lines' first; boards with the same serial device or
    // TCP host and port share one.
    std::vector<client::LinkAddress> links;
};

class ConfigError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Reads and checks the file. Throws ConfigError.
BridgeConfig loadConfig(const std::string& path);
// The same for text already read; `sourceName` stands for the file in messages.
BridgeConfig parseConfig(std::string_view text, const std::string& sourceName);

// The host's name made into a safe client ID: "tolvane-mqtt-<host>".
std::string defaultClientId();

// "tcp:HOST:PORT" or "serial:DEVICE@BAUD".
std::string describeLink(const client::LinkAddress& link);

} // namespace mqtt_bridge
