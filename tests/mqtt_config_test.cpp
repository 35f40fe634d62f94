// The bridge's configuration, topic and payload rules, and discovery payloads.
#include "config.h"
#include "discovery.h"
#include "tls_check.h"
#include "topics.h"
#include "web_setup.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <set>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace {

using mqtt_bridge::BridgeConfig;
using mqtt_bridge::ConfigError;
using mqtt_bridge::parseConfig;

std::string errorOf(const std::string& text) {
    try {
        parseConfig(text, "mqtt.toml");
    } catch (const ConfigError& error) {
        return error.what();
    }
    return "(no error)";
}

const char* const kBoard = "[[board]]\nname = \"pumps\"\nid = 1\nserial = \"/dev/ttyUSB0\"\n";

struct BadConfig {
    const char* what;
    std::string text;
    std::string location; // "mqtt.toml:LINE: KEY:" the message must start with
    std::string reason;   // a part of the message
};

class MalformedConfig : public testing::TestWithParam<BadConfig> {};

TEST_P(MalformedConfig, OneErrorNamesFileLineAndKey) {
    const BadConfig& bad = GetParam();
    const std::string message = errorOf(bad.text);
    EXPECT_EQ(message.rfind(bad.location, 0), 0u) << bad.what << ": " << message;
    EXPECT_NE(message.find(bad.reason), std::string::npos) << bad.what << ": " << message;
    EXPECT_EQ(message.find('\n'), std::string::npos) << "one line: " << message;
}

INSTANTIATE_TEST_SUITE_P(
    Table, MalformedConfig,
    testing::Values(
        BadConfig{"unterminated string", "base_topic = \"tolvane\n" + std::string(kBoard),
                  "mqtt.toml:1: base_topic:", "column"},
        BadConfig{"key given twice", std::string(kBoard) + "id = 2\n", "mqtt.toml:5: id:", ""},
        BadConfig{"misspelt broker key", "[broker]\nhots = \"x\"\n" + std::string(kBoard),
                  "mqtt.toml:2: broker.hots:", "unknown key"},
        BadConfig{"port as text", "[broker]\nport = \"1883\"\n" + std::string(kBoard),
                  "mqtt.toml:2: broker.port:", "expected an integer from 1 to 65535, found a string"},
        BadConfig{"port out of range", "[broker]\nport = 70000\n" + std::string(kBoard),
                  "mqtt.toml:2: broker.port:", "found 70000"},
        BadConfig{"keepalive zero", "[broker]\nkeepalive = 0\n" + std::string(kBoard),
                  "mqtt.toml:2: broker.keepalive:", "from 5 to 3600"},
        BadConfig{"back-off cap below its first step",
                  "[broker]\nreconnect_ms = 2000\nreconnect_max_ms = 500\n" + std::string(kBoard),
                  "mqtt.toml:3: broker.reconnect_max_ms:", "not be below reconnect_ms (2000 ms)"},
        BadConfig{"password twice",
                  "[broker]\nusername = \"u\"\npassword = \"p\"\npassword_file = \"/f\"\n" +
                      std::string(kBoard),
                  "mqtt.toml:4: broker.password_file:", "not both"},
        BadConfig{"password without user", "[broker]\npassword_file = \"/f\"\n" + std::string(kBoard),
                  "mqtt.toml:2: broker.password_file:", "needs a username"},
        BadConfig{"unsafe client ID", "[broker]\nclient_id = \"a/b\"\n" + std::string(kBoard),
                  "mqtt.toml:2: broker.client_id:", "'/'"},
        BadConfig{"broker not a table", "broker = \"localhost\"\n" + std::string(kBoard),
                  "mqtt.toml:1: broker:", "expected a table"},
        BadConfig{"wildcard in base topic", "base_topic = \"home/#\"\n" + std::string(kBoard),
                  "mqtt.toml:1: base_topic:", "wildcard '#'"},
        BadConfig{"empty level in base topic", "base_topic = \"home//relays\"\n" + std::string(kBoard),
                  "mqtt.toml:1: base_topic:", "empty topic level"},
        BadConfig{"broker's own topics", "base_topic = \"$SYS/x\"\n" + std::string(kBoard),
                  "mqtt.toml:1: base_topic:", "'$'"},
        BadConfig{"discovery as text", "discovery = \"yes\"\n" + std::string(kBoard),
                  "mqtt.toml:1: discovery:", "true or false"},
        BadConfig{"no boards", "base_topic = \"x\"\n", "mqtt.toml: board:", "no boards"},
        BadConfig{"board as a number", "board = 5\n", "mqtt.toml:1: board:", "[[board]]"},
        BadConfig{"board without ID", "[[board]]\nname = \"a\"\nserial = \"/dev/ttyUSB0\"\n",
                  "mqtt.toml:1: board[0].id:", "missing"},
        BadConfig{"board without name", "[[board]]\nid = 3\nserial = \"/dev/ttyUSB0\"\n",
                  "mqtt.toml:1: board[0].name:", "missing"},
        BadConfig{"ID 255", "[[board]]\nname = \"a\"\nid = 255\nserial = \"COM1\"\n",
                  "mqtt.toml:3: board[0].id:", "from 1 to 254"},
        BadConfig{"no link", "[[board]]\nname = \"a\"\nid = 2\n", "mqtt.toml:1: board[0].serial:",
                  "missing"},
        BadConfig{"two links", "[[board]]\nname = \"a\"\nid = 2\nserial = \"COM1\"\nhost = \"h\"\n",
                  "mqtt.toml:5: board[0].host:", "not both"},
        BadConfig{"serial not a device", "[[board]]\nname = \"a\"\nid = 2\nserial = \"ttyUSB0\"\n",
                  "mqtt.toml:4: board[0].serial:", "device path"},
        BadConfig{"odd baud rate",
                  "[[board]]\nname = \"a\"\nid = 2\nserial = \"COM2\"\nbaud = 9601\n",
                  "mqtt.toml:5: board[0].baud:", "found 9601"},
        // Far outside any integer: the type is looked at before a conversion.
        BadConfig{"baud a huge float",
                  "[[board]]\nname = \"a\"\nid = 2\nserial = \"COM2\"\nbaud = 19e200\n",
                  "mqtt.toml:5: board[0].baud:", "found a number with a fraction"},
        BadConfig{"port on a serial board",
                  "[[board]]\nname = \"a\"\nid = 2\nserial = \"COM2\"\nport = 20108\n",
                  "mqtt.toml:5: board[0].port:", "TCP link"},
        BadConfig{"poll too fast", std::string(kBoard) + "poll_ms = 5\n",
                  "mqtt.toml:5: board[0].poll_ms:", "from 20 to 3600000"},
        BadConfig{"misspelt board key", std::string(kBoard) + "pol_ms = 100\n",
                  "mqtt.toml:5: board[0].pol_ms:", "unknown key"},
        BadConfig{"reserved name", "[[board]]\nname = \"bridge\"\nid = 1\nserial = \"COM1\"\n",
                  "mqtt.toml:2: board[0].name:", "reserved"},
        BadConfig{"name used twice",
                  std::string(kBoard) + "[[board]]\nname = \"pumps\"\nid = 2\nhost = \"h\"\n",
                  "mqtt.toml:6: board[1].name:", "used twice"},
        BadConfig{"names that become one ID",
                  std::string(kBoard) + "[[board]]\nname = \"line1.pump\"\nid = 2\nhost = \"h\"\n"
                  "[[board]]\nname = \"Line1_Pump\"\nid = 3\nhost = \"h\"\n",
                  "mqtt.toml:10: board[2].name:",
                  "board names \"line1.pump\" (line 5) and \"Line1_Pump\" (line 9) both become the "
                  "ID \"line1_pump\""},
        BadConfig{"longest retry below the first", "retry_ms = 5000\nretry_max_ms = 1000\n" + std::string(kBoard),
                  "mqtt.toml:2: retry_max_ms:", "shorter than retry_ms"},
        BadConfig{"parser's text quoting a line end", "queue_length = i\n" + std::string(kBoard),
                  "mqtt.toml:1: queue_length:", "saw 'i\\x0A'"},
        BadConfig{"unknown log level", "log_level = \"verbose\"\n" + std::string(kBoard),
                  "mqtt.toml:1: log_level:",
                  "expected \"error\", \"warning\", \"notice\", \"info\" or \"debug\", found \"verbose\""},
        BadConfig{"no room for a command", "queue_length = 0\n" + std::string(kBoard),
                  "mqtt.toml:1: queue_length:", "from 1 to 10000"},
        BadConfig{"ID twice on one line",
                  std::string(kBoard) + "[[board]]\nname = \"fans\"\nid = 1\nserial = \"/dev/ttyUSB0\"\n",
                  "mqtt.toml:7: board[1].id:", "already used"},
        BadConfig{"ID twice on one converter",
                  "[[board]]\nname = \"a\"\nid = 9\nhost = \"Conv\"\n"
                  "[[board]]\nname = \"b\"\nid = 9\nhost = \"conv\"\nport = 20108\n",
                  "mqtt.toml:7: board[1].id:", "already used"},
        BadConfig{"two rates on one line",
                  std::string(kBoard) +
                      "[[board]]\nname = \"fans\"\nid = 2\nserial = \"/dev/ttyUSB0\"\nbaud = 19200\n",
                  "mqtt.toml:9: board[1].baud:", "one rate"},
        BadConfig{"line without name", "[[line]]\nserial = \"/dev/ttyUSB0\"\n",
                  "mqtt.toml:1: line[0].name:", "missing"},
        BadConfig{"line name too long for found names",
                  "[[line]]\nname = \"" + std::string(61, 'a') + "\"\nserial = \"COM1\"\n",
                  "mqtt.toml:2: line[0].name:", "<line>-<id>"},
        BadConfig{"unsafe line name", "[[line]]\nname = \"bus 1\"\nserial = \"COM1\"\n",
                  "mqtt.toml:2: line[0].name:", "a space"},
        BadConfig{"line without link", "[[line]]\nname = \"bus1\"\nscan = true\n",
                  "mqtt.toml:1: line[0].serial:", "missing: the line's link"},
        BadConfig{"scan as text", "[[line]]\nname = \"bus1\"\nserial = \"COM1\"\nscan = \"yes\"\n",
                  "mqtt.toml:4: line[0].scan:", "true or false"},
        BadConfig{"misspelt line key", "[[line]]\nname = \"bus1\"\nserial = \"COM1\"\nscna = true\n",
                  "mqtt.toml:4: line[0].scna:", "unknown key"},
        BadConfig{"line baud on TCP", "[[line]]\nname = \"bus1\"\nhost = \"h\"\nbaud = 9600\n",
                  "mqtt.toml:4: line[0].baud:", "serial link"},
        BadConfig{"line name twice",
                  "[[line]]\nname = \"bus1\"\nserial = \"COM1\"\n[[line]]\nname = \"bus1\"\nserial = \"COM2\"\n",
                  "mqtt.toml:5: line[1].name:", "used twice"},
        BadConfig{"two lines on one device",
                  "[[line]]\nname = \"a\"\nserial = \"COM1\"\n[[line]]\nname = \"b\"\nserial = \"COM1\"\n",
                  "mqtt.toml:6: line[1].serial:", "one [[line]] per line"},
        BadConfig{"line as a number", "line = 5\n", "mqtt.toml:1: line:", "[[line]]"},
        BadConfig{"board on an unknown line",
                  "[[line]]\nname = \"bus1\"\nserial = \"COM1\"\n[[board]]\nname = \"a\"\nid = 2\nline = \"bus2\"\n",
                  "mqtt.toml:7: board[0].line:", "no [[line]] is named \"bus2\" (lines: bus1)"},
        BadConfig{"board with a line and a device",
                  "[[line]]\nname = \"bus1\"\nserial = \"COM1\"\n[[board]]\nname = \"a\"\nid = 2\nline = \"bus1\"\nserial = \"COM1\"\n",
                  "mqtt.toml:8: board[0].serial:", "belongs to the [[line]] table"},
        BadConfig{"board ID twice on a line",
                  "[[line]]\nname = \"bus1\"\nserial = \"COM1\"\n[[board]]\nname = \"a\"\nid = 2\nline = \"bus1\"\n"
                  "[[board]]\nname = \"b\"\nid = 2\nserial = \"COM1\"\n",
                  "mqtt.toml:10: board[1].id:", "already used"},
        // A board found at ID 5 on bus1 keeps the discovery IDs "bus1-5" (even when renamed).
        BadConfig{"configured name of a found board",
                  "[[line]]\nname = \"bus1\"\nserial = \"COM1\"\n[[board]]\nname = \"bus1-5\"\nid = 5\nserial = \"COM2\"\n",
                  "mqtt.toml:5: board[0].name:", "is what a board found at ID 5 on line \"bus1\" is known by"},
        BadConfig{"found board's name at another ID",
                  "[[line]]\nname = \"bus1\"\nserial = \"COM1\"\n[[board]]\nname = \"bus1-5\"\nid = 6\nline = \"bus1\"\n",
                  "mqtt.toml:5: board[0].name:", "choose another name"},
        BadConfig{"relative state directory", "state_directory = \"state\"\n" + std::string(kBoard),
                  "mqtt.toml:1: state_directory:", "absolute"}),
    [](const testing::TestParamInfo<BadConfig>& info) {
        std::string name;
        for (const char* c = info.param.what; *c; ++c)
            name += std::isalnum(static_cast<unsigned char>(*c)) ? *c : '_';
        return name;
    });

// Names and pulses of a board's relays and inputs, at the key's own line.
INSTANTIATE_TEST_SUITE_P(
    Descriptions, MalformedConfig,
    testing::Values(
        BadConfig{"relays not a list", std::string(kBoard) + "relays = \"pump\"\n", "mqtt.toml:5: board[0].relays:",
                  "expected a list of four names"},
        BadConfig{"three relay names", std::string(kBoard) + "relays = [\"a\", \"b\", \"c\"]\n",
                  "mqtt.toml:5: board[0].relays:", "found a list of 3"},
        BadConfig{"an input name not text", std::string(kBoard) + "inputs = [\"a\", 2, \"\", \"\"]\n",
                  "mqtt.toml:5: board[0].inputs:", "found an integer at 1"},
        BadConfig{"a name with a line break", std::string(kBoard) + "inputs = [\"a\\nb\", \"\", \"\", \"\"]\n",
                  "mqtt.toml:5: board[0].inputs:", "input 0's name holds a control character"},
        BadConfig{"a pulse too short", std::string(kBoard) + "pulse_ms = [0, 0, 0, 5]\n",
                  "mqtt.toml:5: board[0].pulse_ms:", "found 5 at 3"},
        BadConfig{"a pulse as text", std::string(kBoard) + "pulse_ms = [0, \"1s\", 0, 0]\n",
                  "mqtt.toml:5: board[0].pulse_ms:", "found a string at 1"},
        BadConfig{"a momentary relay out of range", std::string(kBoard) + "pulse_ms = [0, 0, 0, 800]\nmomentary = [4]\n",
                  "mqtt.toml:6: board[0].momentary:", "relay numbers 0 to 3"},
        BadConfig{"a momentary relay without a pulse", std::string(kBoard) + "momentary = [2]\n",
                  "mqtt.toml:5: board[0].momentary:", "momentary relay 2 needs a pulse_ms"}),
    [](const testing::TestParamInfo<BadConfig>& info) {
        std::string name;
        for (const char* c = info.param.what; *c; ++c)
            name += std::isalnum(static_cast<unsigned char>(*c)) ? *c : '_';
        return name;
    });

TEST(MqttConfig, BoardDescriptions) {
    const struct {
        const char* keys;
        std::array<std::string, 4> relays;
        std::array<std::string, 4> inputs;
        std::array<std::uint32_t, 4> pulseMs;
        std::array<bool, 4> momentary;
    } cases[] = {
        {"", {}, {}, {}, {}},
        {"relays = [\"pump\", \"valve\", \"\", \"door\"]\ninputs = [\"float\", \"\", \"\", \"\"]\n"
         "pulse_ms = [0, 0, 0, 800]\nmomentary = [3]\n",
         {"pump", "valve", "", "door"}, {"float", "", "", ""}, {0, 0, 0, 800}, {false, false, false, true}},
        {"pulse_ms = [10, 0, 3600000, 0]\nmomentary = []\n", {}, {}, {10, 0, 3'600'000, 0}, {}},
        {"relays = [\"Pumpe Süd\", \"\", \"\", \"\"]\n", {"Pumpe Süd", "", "", ""}, {}, {}, {}},
    };
    for (const auto& c : cases) {
        const BridgeConfig config = parseConfig(std::string(kBoard) + c.keys, "mqtt.toml");
        const mqtt_bridge::BoardDescription& got = config.boards.at(0).description;
        EXPECT_EQ(got.relays, c.relays) << c.keys;
        EXPECT_EQ(got.inputs, c.inputs) << c.keys;
        EXPECT_EQ(got.pulseMs, c.pulseMs) << c.keys;
        EXPECT_EQ(got.momentary, c.momentary) << c.keys;
    }
}

// Board names become topic levels: anything that could split a level, match as
// a wildcard or confuse a log line is refused at the name's line.
TEST(MqttConfig, UnsafeBoardNamesAreRefused) {
    const std::string tooLong(65, 'a');
    for (const std::string name :
         {"", "a/b", "/", "lights+", "#", "all#", "two words", "tab\\there", "bell\\u0007",
          "del\\u007f", "$SYS", "caf\\u00e9", "..", ".", tooLong.c_str()}) {
        const std::string message =
            errorOf("[[board]]\nid = 1\nserial = \"COM1\"\nname = \"" + name + "\"\n");
        EXPECT_EQ(message.rfind("mqtt.toml:4: board[0].name: board name", 0), 0u)
            << name << " -> " << message;
    }
    for (const std::string& name : {std::string("a"), std::string("pumps-2"), std::string("Hall_3"),
                                   std::string("v1.2"), std::string(64, 'z')})
        EXPECT_EQ(errorOf("[[board]]\nid = 1\nserial = \"COM1\"\nname = \"" + name + "\"\n"),
                  "(no error)")
            << name;
}

TEST(MqttConfig, PasswordIsNeverRepeated) {
    const std::string message =
        errorOf("[broker]\npassword = \"hunter2-secret\"\n" + std::string(kBoard));
    EXPECT_NE(message.find("needs a username"), std::string::npos) << message;
    EXPECT_EQ(message.find("hunter2"), std::string::npos) << message;
}

TEST(MqttConfig, DefaultsAndSharedLinks) {
    const BridgeConfig config = parseConfig(R"(
[broker]
host = "broker.local"
ca_file = "/etc/ssl/certs/ca.pem"
username = "u"
password_file = "/etc/tolvane/mqtt.password"

[[board]]
name = "pumps"
id = 1
serial = "/dev/ttyUSB0"

[[board]]
name = "fans"
id = 2
serial = "/dev/ttyUSB0"
poll_ms = 250

[[board]]
name = "gate"
id = 1
host = "Converter.local"

[[board]]
name = "door"
id = 2
host = "converter.local"
port = 20108

[[board]]
name = "far"
id = 1
host = "converter.local"
port = 4001
)",
                                            "mqtt.toml");
    EXPECT_EQ(config.baseTopic, "tolvane");
    EXPECT_TRUE(config.discovery);
    EXPECT_EQ(config.discoveryPrefix, "homeassistant");
    EXPECT_EQ(config.broker.port, 8883) << "TLS without a port: the TLS port";
    EXPECT_EQ(config.broker.keepAliveSeconds, 30);
    EXPECT_EQ(config.retryInterval.count(), 3000);
    EXPECT_EQ(config.retryMaxInterval.count(), 60000);
    EXPECT_EQ(config.queueLength, 256u);
    EXPECT_EQ(config.broker.clientId.rfind("tolvane-mqtt", 0), 0u);
    EXPECT_TRUE(mqtt_bridge::unsafeNameReason(config.broker.clientId).empty());
    ASSERT_EQ(config.boards.size(), 5u);
    EXPECT_EQ(config.boards[0].pollInterval.count(), 500);
    EXPECT_EQ(config.boards[1].pollInterval.count(), 250);
    EXPECT_EQ(config.boards[0].link.baud, 9600);
    // One serial line, one converter port (names compared without case), one other port.
    ASSERT_EQ(config.links.size(), 3u);
    EXPECT_EQ(config.boards[0].linkIndex, config.boards[1].linkIndex);
    EXPECT_EQ(config.boards[2].linkIndex, config.boards[3].linkIndex);
    EXPECT_NE(config.boards[2].linkIndex, config.boards[4].linkIndex);
    EXPECT_EQ(config.boards[4].link.port, 4001);
    EXPECT_EQ(config.logLevel, mqtt_bridge::Priority::Info);
    // Where the password file was named, for the faults found when it is read.
    EXPECT_EQ(config.broker.passwordFileSource, "mqtt.toml:6: broker.password_file");
}

TEST(MqttConfig, LogLevels) {
    using mqtt_bridge::Priority;
    const std::pair<const char*, Priority> levels[] = {{"error", Priority::Error},
                                                       {"warning", Priority::Warning},
                                                       {"notice", Priority::Notice},
                                                       {"info", Priority::Info},
                                                       {"debug", Priority::Debug}};
    for (const auto& [name, level] : levels)
        EXPECT_EQ(parseConfig("log_level = \"" + std::string(name) + "\"\n" + kBoard, "mqtt.toml").logLevel,
                  level)
            << name;
}

// A [[line]] alone is a whole configuration: the boards are found on it.
TEST(MqttConfig, LinesAndBoardsOnThem) {
    const BridgeConfig lineOnly = parseConfig("[[line]]\nname = \"bus1\"\nserial = \"/dev/ttyUSB1\"\n"
                                              "baud = 19200\nscan = true\n",
                                              "mqtt.toml");
    EXPECT_TRUE(lineOnly.boards.empty());
    ASSERT_EQ(lineOnly.lines.size(), 1u);
    EXPECT_TRUE(lineOnly.lines[0].scan);
    EXPECT_EQ(lineOnly.lines[0].link.baud, 19200);
    EXPECT_EQ(lineOnly.links.size(), 1u);
    EXPECT_EQ(lineOnly.stateDirectory, "/var/lib/tolvane-mqtt");

    const BridgeConfig config = parseConfig(R"(
state_directory = "/tmp/tolvane-state"
[[line]]
name = "bus1"
serial = "/dev/ttyUSB0"
[[line]]
name = "far"
host = "converter.local"
port = 4001
[[board]]
name = "pumps"
id = 3
line = "bus1"
[[board]]
name = "fans"
id = 4
serial = "/dev/ttyUSB0"
)",
                                            "mqtt.toml");
    EXPECT_EQ(config.stateDirectory, "/tmp/tolvane-state");
    ASSERT_EQ(config.lines.size(), 2u);
    EXPECT_FALSE(config.lines[0].scan);
    EXPECT_EQ(config.lines[1].link.port, 4001);
    ASSERT_EQ(config.boards.size(), 2u);
    EXPECT_EQ(config.boards[0].lineName, "bus1");
    EXPECT_EQ(config.boards[0].link.device, "/dev/ttyUSB0");
    // A board on the line's device by its own keys shares the line's link.
    EXPECT_EQ(config.boards[0].linkIndex, config.lines[0].linkIndex);
    EXPECT_EQ(config.boards[1].linkIndex, config.lines[0].linkIndex);
    EXPECT_EQ(config.links.size(), 2u);

    // The board that a scan would find as bus1-5 may carry that name in the configuration.
    const BridgeConfig itself = parseConfig("[[line]]\nname = \"bus1\"\nserial = \"COM1\"\n"
                                            "[[board]]\nname = \"bus1-5\"\nid = 5\nline = \"bus1\"\n"
                                            "[[board]]\nname = \"bus1-05\"\nid = 6\nline = \"bus1\"\n",
                                            "mqtt.toml");
    EXPECT_EQ(itself.boards.size(), 2u);
}

TEST(MqttConfig, InstalledExampleIsValid) {
    const BridgeConfig config = mqtt_bridge::loadConfig(TOLVANE_MQTT_EXAMPLE);
    ASSERT_EQ(config.boards.size(), 3u);
    EXPECT_EQ(config.links.size(), 2u) << "two boards share the serial line";
    ASSERT_EQ(config.lines.size(), 1u);
    EXPECT_EQ(config.boards[0].linkIndex, config.lines[0].linkIndex);
    EXPECT_FALSE(config.broker.password) << "the example keeps the password in a file";
    EXPECT_FALSE(config.broker.passwordFile.empty());
}

TEST(MqttTopics, CommandTopicsAndPayloads) {
    const mqtt_bridge::Topics topics("plant/relays", "bridge-1");
    EXPECT_EQ(topics.relay("pumps", 2), "plant/relays/pumps/relay/2");
    EXPECT_EQ(topics.relaySetPattern("pumps"), "plant/relays/pumps/relay/+/set");
    EXPECT_EQ(topics.input("pumps", 3), "plant/relays/pumps/input/3");
    EXPECT_EQ(topics.bridgeAvailability(), "plant/relays/bridge/bridge-1/availability");

    const auto set = topics.parseSet("plant/relays/pumps/relay/3/set");
    ASSERT_TRUE(set);
    EXPECT_EQ(set->board, "pumps");
    EXPECT_EQ(set->relay, "3");
    for (const char* other : {"plant/relays/pumps/relay/3", "plant/relays/pumps/relay//set",
                              "plant/relays/pumps/input/3/set", "plant/relay/pumps/relay/3/set",
                              "plant/relays//relay/3/set", "plant/relays/pumps/relay/3/set/x",
                              "plant/relays/pumps/relay/1/2/set"})
        EXPECT_FALSE(topics.parseSet(other)) << other;

    using mqtt_bridge::SwitchAction;
    const std::pair<const char*, SwitchAction> good[] = {
        {"ON", SwitchAction::On},       {"on", SwitchAction::On},         {" On\n", SwitchAction::On},
        {"\tON\r\n", SwitchAction::On}, {"OFF", SwitchAction::Off},       {"off ", SwitchAction::Off},
        {"oFf", SwitchAction::Off},     {"TOGGLE", SwitchAction::Toggle}, {" toggle\n", SwitchAction::Toggle},
    };
    for (const auto& [payload, action] : good)
        EXPECT_EQ(mqtt_bridge::parseSwitchPayload(payload), action) << payload;
    for (const char* bad : {"1", "", " ", "true", "ONN", "O N", "ON OFF", "TOGGLES", "\xC3\x96N"})
        EXPECT_FALSE(mqtt_bridge::parseSwitchPayload(bad)) << bad;
    EXPECT_FALSE(mqtt_bridge::parseSwitchPayload(std::string_view("ON\0", 3)));
    const struct {
        const char* payload;
        bool pulse;
        std::uint32_t ms; // 0: the relay's own
        bool error;
    } pulses[] = {
        {"PULSE", true, 0, false},         {" pulse\n", true, 0, false},     {"PULSE:800", true, 800, false},
        {"Pulse:3600000", true, 3'600'000, false}, {"PULSE:0", true, 0, true}, {"PULSE:", true, 0, true},
        {"PULSE:3600001", true, 0, true},  {"PULSE:1e3", true, 0, true},     {"PULSE:-5", true, 0, true},
        {"PULSE:9", true, 0, true},        {"PULSE:10", true, 10, false},
        {"PULSED", false, 0, false},       {"PULS", false, 0, false},        {"ON", false, 0, false},
    };
    for (const auto& c : pulses) {
        const auto pulse = mqtt_bridge::parsePulsePayload(c.payload);
        ASSERT_EQ(pulse.has_value(), c.pulse) << c.payload;
        if (!pulse)
            continue;
        EXPECT_EQ(!pulse->error.empty(), c.error) << c.payload;
        if (!c.error) {
            EXPECT_EQ(pulse->ms.value_or(0), c.ms) << c.payload;
        }
    }
    EXPECT_EQ(mqtt_bridge::parseRelayIndex("0"), 0);
    EXPECT_EQ(mqtt_bridge::parseRelayIndex("3"), 3);
    for (const char* bad : {"4", "-1", "01", "", "+", "x"})
        EXPECT_FALSE(mqtt_bridge::parseRelayIndex(bad)) << bad;
}

// The keys of a JSON object's top level (the payloads are built by the bridge:
// strings, nested objects and arrays, true/false).
std::set<std::string> topLevelKeys(const std::string& json) {
    std::set<std::string> keys;
    int depth = 0;
    bool inString = false;
    std::string current;
    bool expectKey = false;
    for (std::size_t i = 0; i < json.size(); ++i) {
        const char c = json[i];
        if (inString) {
            if (c == '\\') {
                current += json[++i];
            } else if (c == '"') {
                inString = false;
                if (depth == 1 && expectKey && i + 1 < json.size() && json[i + 1] == ':')
                    keys.insert(current);
            } else {
                current += c;
            }
            continue;
        }
        if (c == '"') {
            inString = true;
            current.clear();
        } else if (c == '{' || c == '[') {
            ++depth;
            expectKey = c == '{' && depth == 1;
        } else if (c == '}' || c == ']') {
            --depth;
        } else if (c == ',' && depth == 1) {
            expectKey = true;
        } else if (c == ':') {
            expectKey = false;
        }
    }
    return keys;
}

// Discovery as Home Assistant reads it today: only keys it knows for the
// domain, no object_id (ignored since 2026.4), default_entity_id as domain.slug
// and an origin block.
TEST(MqttDiscovery, PayloadsUseHomeAssistantsCurrentKeys) {
    const std::set<std::string> common = {
        "availability", "availability_mode", "payload_available", "payload_not_available",
        "device", "name", "unique_id", "default_entity_id", "origin", "state_topic",
        "payload_on", "payload_off", "qos", "encoding", "icon", "entity_category",
        "enabled_by_default", "device_class", "value_template", "json_attributes_topic"};
    std::map<std::string, std::set<std::string>> known = {
        {"switch", {"command_topic", "state_on", "state_off", "optimistic", "retain",
                    "command_template"}},
        {"binary_sensor", {"expire_after", "force_update", "off_delay"}},
        {"button", {"command_topic", "payload_press", "retain", "command_template"}}};
    for (auto& [domain, keys] : known)
        keys.insert(common.begin(), common.end());

    const mqtt_bridge::Topics topics("tolvane", "host-1");
    mqtt_bridge::BoardDescription pulses;
    pulses.pulseMs = {0, 0, 0, 800};
    const auto messages = mqtt_bridge::discoveryMessages(topics, "homeassistant", "Hall.2-East", "V1", {}, pulses);
    ASSERT_EQ(messages.size(), 12u) << "four switches, four sensors, four buttons (three of them none)";
    for (const auto& message : messages) {
        if (message.payload.empty())
            continue; // a button the board does not have: removed
        const std::string domain = message.topic.substr(14, message.topic.find('/', 14) - 14);
        ASSERT_TRUE(known.count(domain)) << message.topic;
        const auto keys = topLevelKeys(message.payload);
        for (const std::string& key : keys)
            EXPECT_TRUE(known[domain].count(key)) << key << " in " << message.payload;
        for (const char* needed : {"unique_id", "default_entity_id", "origin", "device", "availability"})
            EXPECT_TRUE(keys.count(needed)) << needed << " missing in " << message.payload;
        EXPECT_TRUE(keys.count(domain == "button" ? "command_topic" : "state_topic")) << message.payload;
        EXPECT_FALSE(keys.count("object_id")) << message.payload;
        EXPECT_NE(message.payload.find("\"origin\":{\"name\":\"tolvane-mqtt\",\"sw_version\":\""),
                  std::string::npos)
            << message.payload;
    }
    EXPECT_NE(messages[1].payload.find("\"default_entity_id\":\"switch.hall_2_east_relay_1\""),
              std::string::npos)
        << messages[1].payload;
    EXPECT_NE(messages[7].payload.find("\"default_entity_id\":\"binary_sensor.hall_2_east_input_3\""),
              std::string::npos)
        << messages[7].payload;
    // The unique ID keeps its old form: entities made by earlier versions stay.
    EXPECT_NE(messages[1].payload.find("\"unique_id\":\"tolvane_Hall_2-East_relay_1\""),
              std::string::npos)
        << messages[1].payload;

    for (const auto& [name, slug] : std::map<std::string, std::string>{
             {"pumps", "pumps"}, {"Line1.Pump", "line1_pump"}, {"a--b__c", "a_b_c"},
             {"_x.", "x"}, {"A9-", "a9"}})
        EXPECT_EQ(mqtt_bridge::entitySlug(name), slug) << name;
}

// The CA file as --check and the start look at it.
TEST(MqttTls, CaFileProblems) {
    char pattern[] = "/tmp/tolvane-ca-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    const std::string dir = pattern;
    const auto write = [&](const std::string& name, const std::string& text) {
        std::ofstream(dir + "/" + name) << text;
        return dir + "/" + name;
    };
    // A CA certificate made for the test.
    const std::string good = dir + "/good.crt";
    const std::string command = "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes "
                                "-keyout " + dir + "/key.pem -out " + good +
                                " -subj /CN=test-ca -days 2 >/dev/null 2>&1";
    ASSERT_EQ(std::system(command.c_str()), 0) << "openssl is needed for this test";
    std::ifstream goodFile(good);
    const std::string goodText((std::istreambuf_iterator<char>(goodFile)), std::istreambuf_iterator<char>());
    const std::string unreadable = write("unreadable.crt", goodText);
    ::chmod(unreadable.c_str(), 0);
    std::string broken = goodText;
    broken[broken.size() / 2] = broken[broken.size() / 2] == 'A' ? 'B' : 'A';
    broken.insert(broken.size() / 2, "!!");

    struct Case {
        const char* what;
        std::string path;
        std::string problem; // "" for none
    } cases[] = {
        {"a certificate", good, ""},
        {"two certificates", write("two.crt", goodText + goodText), ""},
        {"missing", dir + "/absent.crt", "does not exist"},
        {"a directory", dir, "is a directory"},
        {"empty", write("empty.crt", ""), "holds no PEM certificate"},
        {"garbage", write("garbage.crt", "this is not a certificate\n"), "holds no PEM certificate"},
        {"broken base64", write("broken.crt", broken), "does not parse"},
        {"a key, no certificate",
         write("key-only.pem", "-----BEGIN PRIVATE KEY-----\nAAAA\n-----END PRIVATE KEY-----\n"),
         "holds no PEM certificate"},
    };
    for (const Case& c : cases) {
        const std::string problem = mqtt_bridge::caFileProblem(c.path);
        if (c.problem.empty())
            EXPECT_EQ(problem, "") << c.what;
        else
            EXPECT_NE(problem.find(c.problem), std::string::npos) << c.what << ": " << problem;
    }
    if (::geteuid() != 0) { // root reads every file
        EXPECT_NE(mqtt_bridge::caFileProblem(unreadable).find("cannot be read"), std::string::npos);
    }
    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);
}

TEST(MqttDiscovery, SwitchesAndSensorsWithOneDevice) {
    const mqtt_bridge::Topics topics("tolvane", "host-1");
    const auto messages = mqtt_bridge::discoveryMessages(topics, "homeassistant", "hall.2",
                                                         "V\"1\\2");
    ASSERT_EQ(messages.size(), 12u);
    for (std::size_t i = 8; i < 12; ++i)
        EXPECT_EQ(messages[i].payload, "") << "no pulse_ms, no button: " << messages[i].topic;
    EXPECT_EQ(messages[1].topic, "homeassistant/switch/tolvane_hall_2/relay_1/config");
    EXPECT_EQ(messages[7].topic, "homeassistant/binary_sensor/tolvane_hall_2/input_3/config");
    const std::string& relay = messages[1].payload;
    for (const char* part :
         {"\"state_topic\":\"tolvane/hall.2/relay/1\"",
          "\"command_topic\":\"tolvane/hall.2/relay/1/set\"", "\"unique_id\":\"tolvane_hall_2_relay_1\"",
          "\"payload_on\":\"ON\"", "\"payload_off\":\"OFF\"",
          "{\"topic\":\"tolvane/bridge/host-1/availability\"}",
          "{\"topic\":\"tolvane/hall.2/availability\"}", "\"availability_mode\":\"all\"",
          "\"identifiers\":[\"tolvane_hall_2\"]", "\"sw_version\":\"V\\\"1\\\\2\""})
        EXPECT_NE(relay.find(part), std::string::npos) << part << " in " << relay;
    const std::string& input = messages[7].payload;
    EXPECT_NE(input.find("\"state_topic\":\"tolvane/hall.2/input/3\""), std::string::npos) << input;
    EXPECT_EQ(input.find("command_topic"), std::string::npos) << input;
}

// The web front door's table: the listener, the password's file, HTTPS.
TEST(MqttConfig, WebTable) {
    struct Case {
        const char* what;
        std::string web;
        std::string error; // "" for none; else a part of the one line
        std::string address = "";
        int port = 0;
    };
    const std::vector<Case> cases = {
        {"defaults", "[web]\n", "", "127.0.0.1", 8080},
        {"IPv6 loopback", "[web]\nlisten = \"[::1]:8081\"\n", "", "::1", 8081},
        {"localhost", "[web]\nlisten = \"localhost:9000\"\n", "", "127.0.0.1", 9000},
        {"the system's port", "[web]\nlisten = \"127.0.0.1:0\"\n", "", "127.0.0.1", 0},
        {"LAN with a password", "[web]\nlisten = \"0.0.0.0:8080\"\npassword_file = \"/etc/tolvane/web.password\"\n",
         "", "0.0.0.0", 8080},
        {"LAN without a password", "[web]\nlisten = \"0.0.0.0:8080\"\n",
         "mqtt.toml:2: web.listen: listening on 0.0.0.0:8080 (beyond loopback) needs password_file"},
        {"IPv6 any without a password", "[web]\nlisten = \"[::]:8080\"\n", "needs password_file"},
        {"IPv6 without brackets", "[web]\nlisten = \"::1:8080\"\n", "mqtt.toml:2: web.listen: expected ADDRESS:PORT"},
        {"no port", "[web]\nlisten = \"127.0.0.1\"\n", "IPv6 in brackets"},
        {"port too large", "[web]\nlisten = \"127.0.0.1:70000\"\n", "found \"127.0.0.1:70000\""},
        {"a host name", "[web]\nlisten = \"example.org:80\"\n", "expected ADDRESS:PORT"},
        {"certificate without key", "[web]\ncert_file = \"/c.pem\"\n", "mqtt.toml:2: web.cert_file: HTTPS needs both"},
        {"empty password file", "[web]\npassword_file = \"\"\n", "mqtt.toml:2: web.password_file: is empty"},
        {"misspelt key", "[web]\nlisten_on = \"x\"\n", "mqtt.toml:2: web.listen_on: unknown key"},
        {"web not a table", "web = true\n", "mqtt.toml:1: web: expected a table"},
        {"a proxy's origin", "[web]\norigin = \"https://Boards.example.org/\"\n", "", "127.0.0.1", 8080},
        {"an origin with a path", "[web]\norigin = \"https://example.org/boards\"\n",
         "mqtt.toml:2: web.origin: expected the page's address through the proxy"},
        {"an origin without scheme", "[web]\norigin = \"example.org\"\n", "web.origin: expected"},
    };
    for (const Case& c : cases) {
        const std::string text = c.web + kBoard;
        if (!c.error.empty()) {
            const std::string message = errorOf(text);
            EXPECT_NE(message.find(c.error), std::string::npos) << c.what << ": " << message;
            EXPECT_EQ(message.find('\n'), std::string::npos) << "one line: " << message;
            continue;
        }
        const BridgeConfig config = parseConfig(text, "mqtt.toml");
        ASSERT_TRUE(config.web) << c.what;
        EXPECT_EQ(config.web->address, c.address) << c.what;
        EXPECT_EQ(config.web->port, c.port) << c.what;
        EXPECT_FALSE(config.mqtt) << c.what << ": [web] without [broker] serves no MQTT";
    }
    const BridgeConfig both = parseConfig("[broker]\nhost = \"b\"\n[web]\npassword_file = \"/p\"\n" +
                                              std::string(kBoard), "mqtt.toml");
    EXPECT_TRUE(both.mqtt);
    ASSERT_TRUE(both.web);
    EXPECT_EQ(both.web->passwordFileSource, "mqtt.toml:4: web.password_file");
    EXPECT_EQ(parseConfig("[web]\norigin = \"https://Boards.example.org:8443/\"\n" + std::string(kBoard), "mqtt.toml")
                  .web->origin,
              "https://boards.example.org:8443");
    const BridgeConfig neither = parseConfig(kBoard, "mqtt.toml");
    EXPECT_TRUE(neither.mqtt) << "without [web], MQTT with the broker's defaults, as before";
    EXPECT_FALSE(neither.web);
}

} // namespace

namespace {

// The web front door's secrets as the start reads them, and its one warning.
TEST(MqttConfig, WebSecretsAndTheCleartextWarning) {
    char pattern[] = "/tmp/tolvane-web-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    const std::string dir = pattern;
    std::ofstream(dir + "/web.password") << "s3cret\r\nsecond line\n";
    std::ofstream(dir + "/empty.password") << "\n";
    const auto config = [&](const std::string& web) { return *parseConfig(web + kBoard, "mqtt.toml").web; };

    struct Case {
        const char* what;
        std::string web;
        std::string password; // read
        std::string error;    // a part of the one line; "" for none
        std::map<std::string, std::string> environment = {};
    };
    const std::vector<Case> cases = {
        {"no password on loopback", "[web]\n", "", ""},
        {"the first line, without CR", "[web]\npassword_file = \"" + dir + "/web.password\"\n", "s3cret", ""},
        {"a systemd credential", "[web]\npassword_file = \"${CREDENTIALS_DIRECTORY}/web.password\"\n", "s3cret", "",
         {{"CREDENTIALS_DIRECTORY", dir}}},
        {"a credential run by hand", "[web]\npassword_file = \"${CREDENTIALS_DIRECTORY}/web.password\"\n", "",
         "CREDENTIALS_DIRECTORY is set only when systemd starts"},
        {"a missing file", "[web]\npassword_file = \"" + dir + "/none\"\n", "",
         "mqtt.toml:2: web.password_file: " + dir + "/none cannot be read"},
        {"an empty password beyond loopback",
         "[web]\nlisten = \"0.0.0.0:8080\"\npassword_file = \"" + dir + "/empty.password\"\n", "", "is empty"},
        {"a certificate that is no PEM",
         "[web]\ncert_file = \"" + dir + "/web.password\"\nkey_file = \"" + dir + "/web.password\"\n", "",
         "must be PEM"},
    };
    for (const Case& c : cases) {
        ::unsetenv("CREDENTIALS_DIRECTORY");
        for (const auto& [name, value] : c.environment)
            ::setenv(name.c_str(), value.c_str(), 1);
        mqtt_bridge::WebSecrets secrets;
        std::string error;
        const bool ok = mqtt_bridge::loadWebSecrets(config(c.web), secrets, error);
        EXPECT_EQ(ok, c.error.empty()) << c.what << ": " << error;
        if (ok)
            EXPECT_EQ(secrets.password, c.password) << c.what;
        else
            EXPECT_NE(error.find(c.error), std::string::npos) << c.what << ": " << error;
        EXPECT_EQ(error.find("s3cret"), std::string::npos) << "never the password itself";
    }
    ::unsetenv("CREDENTIALS_DIRECTORY");

    EXPECT_EQ(mqtt_bridge::webCleartextWarning(config("[web]\n")), "") << "loopback: no warning";
    const std::string lan = mqtt_bridge::webCleartextWarning(
        config("[web]\nlisten = \"[::]:8080\"\npassword_file = \"/p\"\n"));
    EXPECT_NE(lan.find("[::]:8080"), std::string::npos) << lan;
    EXPECT_NE(lan.find("cert_file"), std::string::npos) << lan;
    EXPECT_NE(lan.find("reverse proxy"), std::string::npos) << lan;
    EXPECT_EQ(mqtt_bridge::webCleartextWarning(
                  config("[web]\nlisten = \"0.0.0.0:8443\"\npassword_file = \"/p\"\ncert_file = \"/c\"\nkey_file = \"/k\"\n")),
              "")
        << "HTTPS: no warning";
    std::filesystem::remove_all(dir);
}

} // namespace
