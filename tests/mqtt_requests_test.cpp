// The bridge's request API and state file without a broker: request payloads,
// answers, ID ranges, the list of boards, request topics, the bridge's own
// discovery, and the state file's reading, writing and damage.
#include "discovery.h"
#include "json.h"
#include "requests.h"
#include "state_file.h"
#include "topics.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>

namespace {

using common::Json;
using mqtt_bridge::FoundBoardRecord;
using mqtt_bridge::StateFile;
using mqtt_bridge::StateRecords;

// Every outcome comes back in the parsed request itself: a refusal fills its error, and a good
// request leaves error empty and carries body and, when given, transaction. Text that is empty or
// only white space counts as an empty object, so a bare publish to a request topic is a request
// without arguments.
TEST(MqttRequests, PayloadsAnswersAndTheTransaction) {
    EXPECT_TRUE(mqtt_bridge::parseRequest("").error.empty()) << "an empty request is {}";
    EXPECT_TRUE(mqtt_bridge::parseRequest(" \n").body.empty());
    // Valid JSON of another type ([1], 42), an object cut short and a bare word all get the same
    // text, so a caller can't tell a syntax error from a wrong type.
    for (const char* bad : {"[1]", "\"scan\"", "{\"line\":", "42", "scan"})
        EXPECT_EQ(mqtt_bridge::parseRequest(bad).error, "the request is not a JSON object") << bad;
    const auto request = mqtt_bridge::parseRequest(R"({"line": "bus1", "transaction": {"n": [1, 2]}})");
    ASSERT_TRUE(request.error.empty());
    // The transaction is optional and is dereferenced on the next line, so a missing one has to
    // end the test here. It may be any JSON value, here a nested object, and comes back as it was
    // sent.
    ASSERT_TRUE(request.transaction);
    EXPECT_EQ(*request.transaction, Json::parse(R"({"n": [1, 2]})"));
    EXPECT_EQ(request.body["line"], "bus1");

    // The answers are compared as text, so the order of the members and the absence of spaces are
    // checked too, not just the values.
    EXPECT_EQ(mqtt_bridge::okResponse({{"from", "a"}}, Json(7)),
              R"({"status":"ok","data":{"from":"a"},"transaction":7})");
    // Without a transaction the member is left out altogether instead of being null, and data is
    // present as {} even in an error.
    EXPECT_EQ(mqtt_bridge::errorResponse("no board", std::nullopt),
              R"({"status":"error","data":{},"error":"no board"})");
    // A transaction is written as JSON, not pasted in: the string t"1 has its quote escaped, which
    // keeps the answer parseable.
    EXPECT_EQ(mqtt_bridge::errorResponse("x", Json("t\"1")),
              R"({"status":"error","data":{},"error":"x","transaction":"t\"1"})");
}

// Each value makes a round trip: parseIdRange turns it into a list of IDs and idRangeText writes
// that list back in its shortest form. So "100-100" is expected as "100", and the JSON number 9 as
// "9".
TEST(MqttRequests, IdRanges) {
    // Strings and numbers are both taken, null is not. The ends 1 and 254 are in range while 0 and
    // 255 are out, whether alone or as one end of a range. A range that runs backwards (9-3),
    // lacks an end, holds spaces or has a third part is refused as a whole, never trimmed to its
    // valid part.
    const struct {
        Json value;
        std::string range; // "" when refused
    } cases[] = {
        {"1-254", "1-254"}, {"7", "7"},       {9, "9"},       {"100-100", "100"}, {"0-3", ""},
        {"1-255", ""},      {"9-3", ""},      {"a-b", ""},    {"1-", ""},         {"-5", ""},
        {"", ""},           {255, ""},        {Json(), ""},   {"1 - 5", ""},      {"3-4-5", ""},
    };
    for (const auto& c : cases) {
        std::vector<std::uint8_t> ids;
        std::string error;
        const bool ok = mqtt_bridge::parseIdRange(c.value, ids, error);
        EXPECT_EQ(ok, !c.range.empty()) << c.value.dump() << " " << error;
        if (ok) {
            EXPECT_EQ(mqtt_bridge::idRangeText(ids), c.range);
        } else {
            // The permitted range is named in every refusal, also for a plain syntax error such as
            // "a-b", so the sender learns what would be taken.
            EXPECT_NE(error.find("within 1-254"), std::string::npos) << error;
        }
    }
}

TEST(MqttRequests, TopicsAndTheBoardsList) {
    const mqtt_bridge::Topics topics("home/relays", "host-1");
    // The + stands for exactly one topic level, which makes a single subscription enough for all
    // of this bridge's requests.
    EXPECT_EQ(topics.requestPattern(), "home/relays/bridge/host-1/request/+");
    EXPECT_EQ(topics.parseRequest("home/relays/bridge/host-1/request/scan"), "scan");
    // MQTT's + also matches an empty level, so a broker may deliver the first of these and
    // parseRequest has to refuse it itself. The others have a level too many, another bridge's
    // name, a board's command topic, and this bridge's own answers, which must not be read as
    // requests.
    for (const char* other : {"home/relays/bridge/host-1/request/", "home/relays/bridge/host-1/request/a/b",
                              "home/relays/bridge/host-2/request/scan", "home/relays/pumps/relay/0/set",
                              "home/relays/bridge/host-1/response/scan"})
        EXPECT_FALSE(topics.parseRequest(other)) << other;
    EXPECT_EQ(mqtt_bridge::foundBoardName("bus1", 3), "bus1-3");

    // The fields are filled by position, and the last flag decides between "found" and
    // "configured". An empty line, a rate of 0 and an empty version mean unknown or not applicable
    // and are listed as null, as the second board shows.
    mqtt_bridge::BoardListing found{"pumps", "bus1", "serial:/dev/ttyUSB0@9600", 3, 9600, "V1", true, true};
    mqtt_bridge::BoardListing configured{"gate", "", "tcp:conv:20108", 9, 0, "", false, false};
    EXPECT_EQ(Json::parse(mqtt_bridge::boardsList({found, configured})), Json::parse(R"([
        {"name": "pumps", "line": "bus1", "link": "serial:/dev/ttyUSB0@9600", "id": 3, "rate": 9600,
         "version": "V1", "online": true, "origin": "found"},
        {"name": "gate", "line": null, "link": "tcp:conv:20108", "id": 9, "rate": null,
         "version": null, "online": false, "origin": "configured"}])"));
}

// The bridge as a device: a button that asks for a scan, a sensor of boards online.
TEST(MqttRequests, BridgeDiscovery) {
    const mqtt_bridge::Topics topics("tolvane", "host-1");
    const auto messages = mqtt_bridge::bridgeDiscoveryMessages(topics, "homeassistant");
    // The messages are read by index below, button first and sensor second, so a wrong count must
    // stop the test before that.
    ASSERT_EQ(messages.size(), 2u);
    EXPECT_EQ(messages[0].topic, "homeassistant/button/tolvane_bridge_host-1/scan/config");
    const Json button = Json::parse(messages[0].payload);
    EXPECT_EQ(button["name"], "Scan for boards");
    EXPECT_EQ(button["command_topic"], "tolvane/bridge/host-1/request/scan");
    // Home Assistant publishes this payload as it stands when the button is pressed, so it is fed
    // to the bridge's own request parser to show that the two ends fit.
    EXPECT_EQ(mqtt_bridge::parseRequest(button["payload_press"].get<std::string>()).error, "");
    EXPECT_EQ(button["availability"][0]["topic"], "tolvane/bridge/host-1/availability");
    const Json sensor = Json::parse(messages[1].payload);
    EXPECT_EQ(messages[1].topic, "homeassistant/sensor/tolvane_bridge_host-1/boards_online/config");
    EXPECT_EQ(sensor["state_topic"], "tolvane/bridge/host-1/boards_online");
    // Home Assistant groups entities by their device block, so both messages must carry the same
    // one to appear as a single device.
    EXPECT_EQ(sensor["device"], button["device"]);

    // A found board's IDs follow its key: a rename changes topics, not IDs.
    const auto before = mqtt_bridge::discoveryMessages(topics, "homeassistant", "bus1-3", "V1", "bus1-3");
    // The two calls differ only in the board's name; the last argument, the key, stays bus1-3. Any
    // difference between the two lists therefore comes from the rename.
    const auto after = mqtt_bridge::discoveryMessages(topics, "homeassistant", "pumps", "V1", "bus1-3");
    ASSERT_EQ(before.size(), after.size());
    for (std::size_t i = 0; i < before.size(); ++i) {
        // The config topic must stay the same too: under a new topic the old config would remain
        // beside the new one, with two configs claiming one unique_id.
        EXPECT_EQ(before[i].topic, after[i].topic);
        if (before[i].payload.empty())
            continue; // no button on a relay without a pulse
        const Json old = Json::parse(before[i].payload);
        const Json renamed = Json::parse(after[i].payload);
        EXPECT_EQ(old["unique_id"], renamed["unique_id"]);
        EXPECT_EQ(old["device"]["identifiers"], renamed["device"]["identifiers"]);
        // The state topic is built from the name, so Home Assistant needs the new config after a
        // rename or it goes on listening to the old topic.
        EXPECT_NE(old["state_topic"], renamed["state_topic"]);
        EXPECT_EQ(renamed["device"]["name"], "pumps");
    }
}

// Names and pulses change what Home Assistant shows, never the IDs it keeps the
// entities by; a momentary relay is a button alone, its switch removed.
TEST(MqttRequests, DescribedDiscoveryKeepsTheIds) {
    const mqtt_bridge::Topics topics("tolvane", "host-1");
    // The position in each list is the relay or input number. Relay 1 has a pulse but stays a
    // switch, relay 3 is momentary with a pulse, and relay 2 has neither name nor pulse, which
    // covers the fallback name.
    mqtt_bridge::BoardDescription description;
    description.relays = {"pump", "valve", "", "door"};
    description.inputs = {"float", "", "", ""};
    description.pulseMs = {0, 2000, 0, 800};
    description.momentary = {false, false, false, true};
    const auto plain = mqtt_bridge::discoveryMessages(topics, "homeassistant", "bus1-3", "V1", "bus1-3");
    const auto named =
        mqtt_bridge::discoveryMessages(topics, "homeassistant", "bus1-3", "V1", "bus1-3", description);
    // Both lists are equally long because an entity that a board doesn't have is still sent, with
    // an empty payload. That is what lets the loop pair the messages by index.
    ASSERT_EQ(plain.size(), named.size());
    std::map<std::string, std::string> names; // by unique_id
    for (std::size_t i = 0; i < plain.size(); ++i) {
        EXPECT_EQ(plain[i].topic, named[i].topic);
        // Some messages have a payload on one side only: relay 3's switch is empty once described,
        // and the pulse buttons of relays 1 and 3 are empty before. Those can't be parsed and have
        // no counterpart to compare.
        if (!plain[i].payload.empty() && !named[i].payload.empty()) {
            const Json before = Json::parse(plain[i].payload);
            const Json after = Json::parse(named[i].payload);
            EXPECT_EQ(before["unique_id"], after["unique_id"]);
            EXPECT_EQ(before["default_entity_id"], after["default_entity_id"]);
        }
        if (!named[i].payload.empty()) {
            const Json entity = Json::parse(named[i].payload);
            // Keyed by unique_id, the result doesn't depend on the message order, and an entity
            // too many or too few shows as a difference in the map.
            names[entity["unique_id"]] = entity["name"];
        }
    }
    // Relay 1 has a switch and a button, so its button is told apart as "valve pulse". Relay 3 has
    // only the button, which takes the plain name "door". Unnamed ones fall back to their kind and
    // number.
    EXPECT_EQ(names, (std::map<std::string, std::string>{
                         {"tolvane_bus1-3_relay_0", "pump"},
                         {"tolvane_bus1-3_relay_1", "valve"},
                         {"tolvane_bus1-3_relay_2", "Relay 2"},
                         {"tolvane_bus1-3_input_0", "float"},
                         {"tolvane_bus1-3_input_1", "Input 1"},
                         {"tolvane_bus1-3_input_2", "Input 2"},
                         {"tolvane_bus1-3_input_3", "Input 3"},
                         {"tolvane_bus1-3_relay_1_pulse", "valve pulse"},
                         {"tolvane_bus1-3_relay_3_pulse", "door"},
                     }))
        << "relay 3 is momentary: no switch";
    // The topic must still be sent for a switch that is gone, since only an empty config makes
    // Home Assistant drop it; leaving the message out would keep the old switch.
    EXPECT_EQ(named[3].topic, "homeassistant/switch/tolvane_bus1-3/relay_3/config");
    EXPECT_EQ(named[3].payload, "") << "a switch published before is removed";
    EXPECT_EQ(named[11].topic, "homeassistant/button/tolvane_bus1-3/relay_3_pulse/config");
    const Json door = Json::parse(named[11].payload);
    // The button has no topic of its own: it publishes PULSE to the same set topic that a switch
    // for relay 3 would use.
    EXPECT_EQ(door["command_topic"], "tolvane/bus1-3/relay/3/set");
    EXPECT_EQ(door["payload_press"], "PULSE");
    EXPECT_EQ(door["availability_mode"], "all");
}

// request/describe's keys over what a board has: those left out stay.
TEST(MqttRequests, Descriptions) {
    // The base matters to the outcome. "momentary": [3] is taken only because relay 3 keeps the
    // base's pulse of 800, while [0] is refused because relay 0's pulse is 0. The check thus runs
    // on the merged description, not on the request alone.
    mqtt_bridge::BoardDescription base;
    base.relays = {"a", "b", "c", "d"};
    base.pulseMs = {0, 0, 0, 800};
    // A list that is given replaces the whole old list, so it needs all four entries; empty names
    // and zeros clear it. Parts without content are left out of the result, hence {} in the third
    // case. momentary is a list of relay numbers in JSON, but four flags in the description.
    const struct {
        const char* body;
        const char* error; // "" when taken
        const char* result; // descriptionJson of what it makes, when taken
    } cases[] = {
        {R"({})", "", R"({"relays":["a","b","c","d"],"pulse_ms":[0,0,0,800]})"},
        {R"({"inputs": ["float", "", "", ""], "momentary": [3]})", "",
         R"({"relays":["a","b","c","d"],"inputs":["float","","",""],"pulse_ms":[0,0,0,800],"momentary":[3]})"},
        {R"({"relays": ["", "", "", ""], "pulse_ms": [0, 0, 0, 0]})", "", R"({})"},
        {R"({"relays": ["a", "b"]})", "\"relays\" expects four names", ""},
        {R"({"inputs": [1, 2, 3, 4]})", "\"inputs\" expects four names", ""},
        {R"({"pulse_ms": [0, 0, 0, 5]})", "\"pulse_ms\" expects four lengths", ""},
        {R"({"pulse_ms": [0, 0, 0, 3600001]})", "\"pulse_ms\" expects four lengths", ""},
        {R"({"momentary": [4]})", "\"momentary\" expects a list of relay numbers", ""},
        {R"({"momentary": [0]})", "momentary relay 0 needs a pulse_ms", ""},
        {R"({"relays": ["a\nb", "", "", ""]})", "relay 0's name holds a control character", ""},
    };
    for (const auto& c : cases) {
        // A fresh copy for each case, as parseDescription writes into the description it is given.
        mqtt_bridge::BoardDescription description = base;
        std::string error;
        const bool taken = mqtt_bridge::parseDescription(Json::parse(c.body), description, error);
        if (std::string(c.error).empty()) {
            EXPECT_TRUE(taken) << c.body << ": " << error;
            EXPECT_EQ(common::jsonCompact(mqtt_bridge::descriptionJson(description)), c.result) << c.body;
        } else {
            EXPECT_FALSE(taken) << c.body;
            EXPECT_NE(error.find(c.error), std::string::npos) << c.body << ": " << error;
            // A refusal is all or nothing: even when the fault is found after some keys were read,
            // the caller's description is as it was.
            EXPECT_EQ(description, base) << "unchanged: " << c.body;
        }
    }
}

// Gives each test a new temporary directory and removes it afterwards. The tests put the state
// file in a "state" directory below it, which is not made here, so that a missing directory can be
// tested as well.
class StateFileTest : public testing::Test {
protected:
    void SetUp() override {
        // mkdtemp writes the final name over the X's, so this has to be a writable array and not a
        // pointer to a literal.
        char pattern[] = "/tmp/tolvane-state-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        dir_ = pattern;
    }
    void TearDown() override {
        // The overload with an error code doesn't throw, so a failed clean-up can't fail a test.
        std::error_code ignored;
        std::filesystem::remove_all(dir_, ignored);
    }
    std::vector<std::string> files() const {
        std::vector<std::string> names;
        for (const auto& entry : std::filesystem::directory_iterator(dir_ + "/state"))
            names.push_back(entry.path().filename().string());
        // A directory is listed in no fixed order; sorting makes the result comparable. The
        // listing throws if the state directory doesn't exist yet, so call this after a save.
        std::sort(names.begin(), names.end());
        return names;
    }
    std::string dir_;
};

TEST_F(StateFileTest, WrittenWholeReadBackAndAMissingFileIsEmpty) {
    const StateFile file(dir_ + "/state");
    // Neither the file nor its directory exists yet. That is the normal first start, so it gives
    // no boards and no problem, unlike an empty file, which counts as damaged.
    const auto empty = file.load();
    EXPECT_TRUE(empty.boards.empty());
    EXPECT_EQ(empty.problem, "");
    // Every part at once: a description and a key beside each other, pending offs, blocked IDs.
    StateRecords records;
    // The fields are line, ID, name, description and key. ID 3 appears on two lines, which is no
    // clash, since a board is known by line and ID together. The last board sits at ID 77 under
    // the key bus1-5, and an empty key stands for the default one.
    records.boards = {{"bus1", 3, "pumps", {}, ""}, {"bus1", 100, "bus1-100", {}, ""}, {"far", 3, "far-3", {}, ""},
                      {"bus1", 77, "bus1-5", {}, "bus1-5"}};
    records.boards[0].description.relays = {"pump", "", "", "door"};
    records.boards[0].description.pulseMs = {0, 0, 0, 800};
    records.boards[0].description.momentary[3] = true;
    records.boards[3].description.inputs = {"bell", "", "", ""};
    // "mill" is not among the boards above and must still survive the round trip: a pending off
    // doesn't need a board in the same file.
    records.pendingOffs = {{"pumps", 3, {0, 3}}, {"mill", 1, {2}}};
    records.blocked = {{"bus1", 9, "bus1-9"}};
    EXPECT_EQ(file.save(records), "") << "the directory is made";
    EXPECT_EQ(files(), std::vector<std::string>{"state.json"}) << "no new file left behind";
    const auto loaded = file.load();
    EXPECT_EQ(loaded.problem, "");
    EXPECT_TRUE(loaded.dropped.empty());
    // The cast compares only the records, leaving out problem and dropped, which load adds and
    // which are checked on their own above.
    EXPECT_EQ(static_cast<const StateRecords&>(loaded), records);
    // Saving empty records over full ones shows that a save replaces the file and merges nothing
    // from the old content.
    EXPECT_EQ(file.save({}), "");
    EXPECT_EQ(static_cast<const StateRecords&>(file.load()), StateRecords{});

    // A directory that cannot be made: the reason, in one line.
    const StateFile nowhere(dir_ + "/missing/state");
    const std::string problem = nowhere.save(records);
    EXPECT_NE(problem.find("cannot be made"), std::string::npos) << problem;
    EXPECT_EQ(problem.find('\n'), std::string::npos);
}

TEST_F(StateFileTest, DamagedFilesAreMovedAside) {
    // These faults concern the file as a whole, so nothing can be rescued from it. An unknown
    // format is refused although its boards list is well formed; a file without a format is taken,
    // as the tests below rely on.
    const struct {
        const char* text;
        const char* reason;
    } cases[] = {
        {"", "not JSON"},
        {"{\"boards\": [", "not JSON"},
        {"[]", "no \"boards\" list"},
        {"{\"format\": 2, \"boards\": []}", "format 2 is not known"},
    };
    std::filesystem::create_directories(dir_ + "/state");
    const StateFile file(dir_ + "/state");
    for (const auto& c : cases) {
        // The temporary stream is closed at the end of this statement, so the text is on disk
        // before load reads it.
        std::ofstream(file.path()) << c.text;
        const auto loaded = file.load();
        EXPECT_TRUE(loaded.boards.empty()) << c.text;
        EXPECT_NE(loaded.problem.find(std::string("is damaged (") + c.reason), std::string::npos)
            << c.text << ": " << loaded.problem;
        EXPECT_NE(loaded.problem.find("moved aside to " + file.path() + ".damaged-"), std::string::npos)
            << loaded.problem;
        EXPECT_EQ(loaded.problem.find('\n'), std::string::npos);
        // With the damaged file out of the way, the next save can't overwrite what may still be of
        // use in it.
        EXPECT_FALSE(std::filesystem::exists(file.path())) << c.text;
        for (const auto& entry : std::filesystem::directory_iterator(dir_ + "/state"))
            std::filesystem::remove(entry.path());
    }
}

// One bad entry costs only itself: the others keep their names, and a line names
// the entry and what is wrong with it. The strict reading (parse without a list
// of dropped entries) still refuses the whole text.
TEST_F(StateFileTest, ABadEntryIsLeftOutAlone) {
    // Each entry stands between two good ones. The two doubles clash with the first in different
    // ways, one by line and ID (bus1, 9) and one by the name "good" alone; in both the earlier
    // entry wins.
    const struct {
        const char* entry;
        const char* reason;
    } cases[] = {
        {R"({"line": "bus1", "id": 0, "name": "a"})", "ID 0 is not 1 to 254"},
        {R"({"line": "bus1", "id": 3})", "is not {\"line\": ..., \"id\": ..., \"name\": ...}"},
        {R"({"line": "bus1", "id": 3, "name": "a/b"})", "the name or the line is not valid"},
        {R"({"line": "bus1", "id": 9, "name": "good"})", "the name or the line and ID come twice"},
        {R"({"line": "bus1", "id": 8, "name": "good"})", "the name or the line and ID come twice"},
        {R"({"line": "bus1", "id": 3, "name": "a", "momentary": [9]})", "\"momentary\" expects"},
        {R"({"line": "bus1", "id": 3, "name": "a", "key": "a/b"})", "the key is not a name"},
        {R"("bus1-3")", "is not {"},
    };
    std::filesystem::create_directories(dir_ + "/state");
    const StateFile file(dir_ + "/state");
    // What must be left in each case, in the order of the file: the entry after the bad one is
    // read as well.
    const std::vector<FoundBoardRecord> good{{"bus1", 9, "good", {}, ""}, {"bus1", 4, "pumps", {}, ""}};
    for (const auto& c : cases) {
        const std::string text = std::string(R"({"boards": [{"line": "bus1", "id": 9, "name": "good"}, )") +
                                 c.entry + R"(, {"line": "bus1", "id": 4, "name": "pumps"}]})";
        std::ofstream(file.path()) << text;
        const auto loaded = file.load();
        EXPECT_EQ(loaded.problem, "") << c.entry;
        EXPECT_EQ(loaded.boards, good) << c.entry;
        ASSERT_EQ(loaded.dropped.size(), 1u) << c.entry;
        const std::string& line = loaded.dropped.front();
        // The index counts entries in the file, not those that were kept, so it leads to the right
        // place when someone opens the file.
        EXPECT_TRUE(line.starts_with("state file " + file.path() + ": boards[1] ")) << line;
        EXPECT_NE(line.find(" left out: " + std::string(c.reason)), std::string::npos) << line;
        EXPECT_EQ(line.find('\n'), std::string::npos) << line;
        EXPECT_TRUE(std::filesystem::exists(file.path())) << "not moved aside: " << c.entry;

        StateRecords strict;
        std::string reason;
        EXPECT_FALSE(StateFile::parse(text, strict, reason)) << c.entry;
        // The strict reading only sees text, so its reason starts at the entry and names no file.
        EXPECT_TRUE(reason.starts_with("boards[1]")) << reason;
    }
}

// The same for the pending offs and the blocked IDs: a bad one (or a list that is
// none) is left out with a line, the boards and the good ones stay.
TEST_F(StateFileTest, ABadPendingOffOrBlockedIdIsLeftOutAlone) {
    const struct {
        const char* lists;
        const char* where;
        const char* reason;
        // One number serves both lists because each case fills only one of them; the sum is
        // checked below.
        std::size_t kept; // good pending offs and blocked IDs beside the bad one
    } cases[] = {
        {R"("pending_offs": {})", "pending_offs", "is not a list", 0},
        {R"("pending_offs": [{"board": "good", "id": 9, "relays": [4]}])", "pending_offs[0]", "is not {\"board\"", 0},
        {R"("pending_offs": [{"board": "good", "id": 0, "relays": [1]}])", "pending_offs[0]", "is not {\"board\"", 0},
        {R"("pending_offs": [{"board": "good", "id": 9, "relays": [1]}, "x"])", "pending_offs[1]", "is not {", 1},
        {R"("blocked": 3)", "blocked", "is not a list", 0},
        {R"("blocked": [{"line": "bus1", "id": 5}])", "blocked[0]", "is not {\"line\"", 0},
        {R"("blocked": [{"line": "bus1", "id": 5, "name": "bus1-5"}, {"line": "bus1", "id": 9, "name": "x"}])",
         "blocked[1]", "a board is known at that ID", 1},
    };
    std::filesystem::create_directories(dir_ + "/state");
    const StateFile file(dir_ + "/state");
    for (const auto& c : cases) {
        const std::string text = std::string(R"({"boards": [{"line": "bus1", "id": 9, "name": "good"}], )") +
                                 c.lists + "}";
        std::ofstream(file.path()) << text;
        const auto loaded = file.load();
        EXPECT_EQ(loaded.problem, "") << c.lists;
        ASSERT_EQ(loaded.boards.size(), 1u) << c.lists;
        ASSERT_EQ(loaded.dropped.size(), 1u) << c.lists;
        const std::string& line = loaded.dropped.front();
        // A list that is no list at all is named without an index, a bad entry with its own.
        EXPECT_TRUE(line.starts_with("state file " + file.path() + ": " + c.where + " ")) << line;
        EXPECT_NE(line.find(" left out: " + std::string(c.reason)), std::string::npos) << line;
        EXPECT_EQ(loaded.pendingOffs.size() + loaded.blocked.size(), c.kept) << c.lists;

        StateRecords strict;
        std::string reason;
        EXPECT_FALSE(StateFile::parse(text, strict, reason)) << c.lists;
        EXPECT_TRUE(reason.starts_with(c.where)) << reason;
        // The board in this text is good, yet the strict reading hands over nothing when a later
        // list fails, so a caller never gets half a state.
        EXPECT_TRUE(strict.boards.empty());
    }
}

// A board whose ID changed keeps the key it was found under; blocked IDs are kept
// beside the boards, and one that clashes with a board is left out.
TEST_F(StateFileTest, KeysAndBlockedIdsAreKept) {
    const StateFile file(dir_ + "/state");
    StateRecords records;
    // The first board's default key would be bus1-77, so its key bus1-5 has to be stored. The
    // second still has the default and leaves its key empty.
    records.boards = {{"bus1", 77, "bus1-5", {}, "bus1-5"}, {"bus1", 3, "bus1-3", {}, ""}};
    records.blocked = {{"bus1", 9, "bus1-9"}};
    ASSERT_EQ(file.save(records), "");
    const auto loaded = file.load();
    EXPECT_EQ(loaded.boards, records.boards);
    EXPECT_EQ(loaded.blocked, records.blocked);
    EXPECT_TRUE(loaded.dropped.empty());

    // Written straight to the file, in the directory the save above has made. The first blocked
    // entry clashes with the board at ID 3 even though its name differs, and the second has an ID
    // beyond 254.
    std::ofstream(file.path()) << R"({"boards": [{"line": "bus1", "id": 3, "name": "bus1-3", "key": "bus1-3"}],
        "blocked": [{"line": "bus1", "id": 3, "name": "x"}, {"line": "bus1", "id": 300, "name": "y"}]})";
    const auto odd = file.load();
    ASSERT_EQ(odd.boards.size(), 1u);
    // The text spells out bus1-3 as the key, which is just what line bus1 and ID 3 give, so it is
    // read as empty. Records thus compare equal whether or not the default was written out.
    EXPECT_EQ(odd.boards[0].key, "") << "a key that is the default is not kept apart";
    EXPECT_TRUE(odd.blocked.empty());
    ASSERT_EQ(odd.dropped.size(), 2u);
    EXPECT_NE(odd.dropped[0].find("blocked[0]"), std::string::npos) << odd.dropped[0];
    EXPECT_NE(odd.dropped[1].find("blocked[1]"), std::string::npos) << odd.dropped[1];
}

} // namespace
