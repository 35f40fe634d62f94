// The list of boards and the one rule for their names: the configuration, the
// state file and a rename take the same names and refuse the same ones.
#include "board_registry.h"
#include "config.h"
#include "mqtt_fixture.h"
#include "state_file.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

namespace {

using mqtt_bridge::BoardRegistry;
using mqtt_bridge::checkBoardName;
using mqtt_bridge::NameCheck;
using Problem = NameCheck::Problem;

TEST(BoardNameRule, Table) {
    const struct {
        const char* name;
        std::vector<std::string> others;
        Problem problem;
        const char* other; // the name it clashes with
    } cases[] = {
        {"pumps", {}, Problem::None, ""},
        {"bus1-3.hall_2", {"pumps"}, Problem::None, ""},
        {"bridge2", {}, Problem::None, ""},
        {"", {}, Problem::Syntax, ""},
        {"a/b", {}, Problem::Syntax, ""},
        {"a+", {}, Problem::Syntax, ""},
        {"..", {}, Problem::Syntax, ""},
        {"p\xc3\xa4", {}, Problem::Syntax, ""},
        {"bridge", {}, Problem::Reserved, ""},
        {"pumps", {"fan", "pumps"}, Problem::Taken, "pumps"},
        {"Pumps", {"pumps"}, Problem::SameSlug, "pumps"},
        {"line1.pump", {"Line1_Pump"}, Problem::SameSlug, "Line1_Pump"},
        {"_pumps_", {"pumps"}, Problem::SameSlug, "pumps"},
        // An exact clash is told as such, although the slug clashes too.
        {"pumps", {"PUMPS", "pumps"}, Problem::Taken, "pumps"},
    };
    for (const auto& c : cases) {
        const NameCheck check = checkBoardName(c.name, c.others);
        EXPECT_EQ(check.problem, c.problem) << c.name;
        EXPECT_EQ(check.other, c.other) << c.name;
        EXPECT_EQ(static_cast<bool>(check), c.problem == Problem::None) << c.name;
        EXPECT_EQ(mqtt_bridge::nameCheckText(c.name, check).empty(), c.problem == Problem::None) << c.name;
    }
}

mqtt_bridge::BoardConfig boardNamed(const std::string& name, std::uint8_t id, std::size_t link = 0) {
    mqtt_bridge::BoardConfig config;
    config.name = name;
    config.id = id;
    config.linkIndex = link;
    config.lineName = "bus1";
    return config;
}

TEST(BoardRegistry, FoundBoardsGetTheFirstFreeDefaultNameAndTakeBackTheirSlot) {
    BoardRegistry registry;
    registry.add(boardNamed("Bus1-4", 9), false); // a configured board whose slug is bus1-4's
    mqtt_bridge::LineConfig line;
    line.name = "bus1";
    line.linkIndex = 0;
    bool reused = true;
    const auto first = registry.adopt(line, {}, 4, reused);
    EXPECT_FALSE(reused);
    EXPECT_EQ(registry[first].config.name, "bus1-4-2");
    EXPECT_EQ(registry[first].key, "bus1-4") << "Home Assistant's IDs follow the ID, not the name";
    EXPECT_TRUE(registry[first].found);
    EXPECT_EQ(registry.freeFoundName("bus1", 4), "bus1-4-3");

    EXPECT_FALSE(registry.rename(first, "bus1-4")) << "the configured Bus1-4's slug";
    EXPECT_EQ(registry[first].config.name, "bus1-4-2") << "a refused rename changes nothing";
    EXPECT_TRUE(registry.rename(first, "pumps"));
    EXPECT_TRUE(registry.rename(first, "pumps")) << "its own name is no clash";
    EXPECT_EQ(registry.find("pumps"), first);

    registry.remove(first);
    EXPECT_FALSE(registry.find("pumps"));
    EXPECT_TRUE(registry.check("pumps")) << "a removed board's name is free";
    const auto again = registry.adopt(line, {}, 4, reused);
    EXPECT_TRUE(reused);
    EXPECT_EQ(again, first);
    EXPECT_EQ(registry[again].config.name, "bus1-4-2");
    EXPECT_FALSE(registry[again].removed);

    // A board moved to ID 9 (its key stays) and described, then forgotten: the board
    // found at 9 afterwards takes the slot but nothing of it, as after a restart.
    registry.setId(again, 9);
    mqtt_bridge::BoardDescription pump;
    pump.relays[0] = "pump";
    registry.describe(again, pump);
    registry.remove(again);
    const auto other = registry.adopt(line, {}, 9, reused);
    EXPECT_TRUE(reused);
    EXPECT_EQ(other, again);
    EXPECT_EQ(registry[other].config.name, "bus1-9");
    EXPECT_EQ(registry[other].key, "bus1-9");
    EXPECT_EQ(registry[other].config.description, mqtt_bridge::BoardDescription{});
}

// The three readers agree: a second board's name the configuration refuses, the
// state file refuses, and a rename does too.
TEST(BoardNameRule, ConfigurationStateFileAndRenameAgree) {
    const struct {
        const char* name;
        bool taken;
    } cases[] = {
        {"hall", true}, {"Pumps", false}, {"pumps", false}, {"bridge", false}, {"a.b", true}, {"PUMPS.", false},
    };
    mqtt_support::TempDir dir;
    for (const auto& c : cases) {
        bool configTakes = true;
        try {
            mqtt_bridge::parseConfig(std::string("[[board]]\nname = \"pumps\"\nid = 1\nserial = \"COM1\"\n") +
                                         "[[board]]\nname = \"" + c.name + "\"\nid = 2\nserial = \"COM1\"\n",
                                     "mqtt.toml");
        } catch (const mqtt_bridge::ConfigError&) {
            configTakes = false;
        }
        mqtt_bridge::StateRecords records;
        std::string reason;
        const bool stateTakes = mqtt_bridge::StateFile::parse(
            std::string(R"({"boards": [{"line": "bus1", "id": 1, "name": "pumps"}, )") +
                R"({"line": "bus1", "id": 2, "name": ")" + c.name + "\"}]}",
            records, reason);
        BoardRegistry registry;
        registry.add(boardNamed("pumps", 1), true);
        const auto second = registry.add(boardNamed("b2", 2), true);
        const bool renameTakes = static_cast<bool>(registry.rename(second, c.name));
        EXPECT_EQ(configTakes, c.taken) << c.name;
        EXPECT_EQ(stateTakes, c.taken) << c.name << ": " << reason;
        EXPECT_EQ(renameTakes, c.taken) << c.name;
    }
}

// A refusal shows the character it takes offence at as written (as UTF-8, fit for
// JSON), and escapes only what a terminal or a log would take for something else.
TEST(BoardNameRule, RefusedCharactersAreShownAsWritten) {
    const struct {
        const char* name;
        const char* shown;
        bool utf8 = true; // else TOML itself refuses it
    } cases[] = {
        {"k\xc3\xa4lte", "the name \"k\xc3\xa4lte\" contains '\xc3\xa4' (allowed:"},
        {"pump\xe2\x82\xac", "contains '\xe2\x82\xac'"},
        {"bad\xc3", "contains '\\xC3'", false},       // half a character
        {"x\xc2\x9b" "1m", "contains '\\xC2\\x9B'"}, // a C1 control in UTF-8
    };
    for (const auto& c : cases) {
        const std::string text = mqtt_bridge::nameCheckText(c.name, checkBoardName(c.name, {}));
        EXPECT_NE(text.find(c.shown), std::string::npos) << text;
        bool configRefuses = false;
        try {
            mqtt_bridge::parseConfig(std::string("[[board]]\nname = \"") + c.name + "\"\nid = 1\nserial = \"COM1\"\n",
                                     "mqtt.toml");
        } catch (const mqtt_bridge::ConfigError& error) {
            configRefuses = true;
            const std::string offence = std::string(c.shown).substr(std::string(c.shown).find("contains"));
            if (c.utf8) {
                EXPECT_NE(std::string(error.what()).find(offence), std::string::npos) << error.what();
            }
        }
        EXPECT_TRUE(configRefuses) << c.name;
    }
}

// A rename to the name a board found at another ID gets is refused, as the
// configuration refuses it for a configured board; the board's own is not.
TEST(BoardNameRule, AnotherIdsFoundNameIsRefused) {
    mqtt_bridge::LineConfig bus1;
    bus1.name = "bus1";
    bus1.linkIndex = 0;
    const std::vector<mqtt_bridge::LineConfig> lines{bus1};
    const struct {
        const char* name;
        bool refused;
    } cases[] = {
        {"bus1-5", true}, {"bus1-77", false}, {"bus1-254", true}, {"bus1-255", false}, {"bus1-05", false},
        {"bus1.5", false}, {"bus2-5", false},  {"bus1-5-2", false}, {"pumps", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(!mqtt_bridge::foundNameClash(c.name, lines, 0, 77).empty(), c.refused) << c.name;
    EXPECT_TRUE(mqtt_bridge::foundNameClash("bus1-77", lines, 1, 77).size()) << "the same ID on another link";
    bool configRefuses = false;
    try {
        mqtt_bridge::parseConfig("[[line]]\nname = \"bus1\"\nserial = \"COM1\"\n"
                                 "[[board]]\nname = \"bus1-5\"\nid = 77\nline = \"bus1\"\n",
                                 "mqtt.toml");
    } catch (const mqtt_bridge::ConfigError&) {
        configRefuses = true;
    }
    EXPECT_TRUE(configRefuses);
}

} // namespace
