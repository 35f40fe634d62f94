// Fuzz target of the bridge's configuration reader (mqtt::parseConfig): any bytes
// as the file. Checks beyond the sanitizers:
//  - a fault is one ConfigError (nothing else escapes) whose text is one line that
//    starts with the file's name and a colon, and stays short whatever the input;
//  - a configuration that is taken holds what the bridge relies on: at least one
//    board or line to serve, at least one front door (MQTT or the web), names that are safe topic levels and differ, IDs 1 to 254 and no ID
//    twice on a link, each board's link among the links, boards with one link key
//    sharing it, a safe base topic and client ID.
// Built as a libFuzzer program with clang (TOLVANE_FUZZ) and, with any compiler, as
// a replay program that runs the committed seeds (replay_main.cpp).
#include "config.h"
#include "topics.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <set>
#include <string>
#include <string_view>
#include <utility>

namespace {

[[noreturn]] void fail(const std::string& what) {
    std::fprintf(stderr, "config_fuzz: %s\n", what.c_str());
    std::abort();
}

void checkTaken(const mqtt_bridge::BridgeConfig& config) {
    if (config.boards.empty() && config.lines.empty())
        fail("a configuration without boards or lines was taken");
    if (!config.mqtt && !config.web)
        fail("a configuration without a front door was taken");
    if (!mqtt_bridge::unsafePrefixReason(config.baseTopic).empty())
        fail("an unsafe base topic was taken: " + config.baseTopic);
    if (!mqtt_bridge::unsafeNameReason(config.broker.clientId).empty())
        fail("an unsafe client ID was taken: " + config.broker.clientId);
    if (config.broker.port < 1 || config.broker.port > 65535)
        fail("a broker port out of range was taken");
    if (config.retryMaxInterval < config.retryInterval)
        fail("retry_max_ms below retry_ms was taken");
    std::set<std::string> names;
    std::set<std::pair<std::size_t, int>> ids;
    for (const mqtt_bridge::BoardConfig& board : config.boards) {
        if (!mqtt_bridge::unsafeNameReason(board.name).empty() || board.name == "bridge")
            fail("an unsafe board name was taken: " + board.name);
        if (!names.insert(board.name).second)
            fail("a board name was taken twice: " + board.name);
        if (board.id < 1 || board.id > 254)
            fail("a device ID out of range was taken");
        if (board.linkIndex >= config.links.size())
            fail("a board's link is not among the links");
        if (!ids.insert({board.linkIndex, board.id}).second)
            fail("one ID was taken twice on a link");
        const client::LinkAddress& link = config.links[board.linkIndex];
        if (link.kind != board.link.kind ||
            (link.kind == client::LinkAddress::Kind::Serial ? link.device != board.link.device ||
                                                                  link.baud != board.link.baud
                                                            : link.port != board.link.port))
            fail("board " + board.name + " shares a link that is not its own");
    }
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const std::string source = "fuzz.toml";
    try {
        checkTaken(mqtt_bridge::parseConfig(text, source));
    } catch (const mqtt_bridge::ConfigError& error) {
        const std::string_view message = error.what();
        if (!message.starts_with(source + ":"))
            fail("a fault's text does not start with the file's name: " + std::string(message));
        if (message.find('\n') != std::string_view::npos)
            fail("a fault's text has more than one line: " + std::string(message));
        if (message.size() > 1000)
            fail("a fault's text is " + std::to_string(message.size()) + " bytes long");
    }
    return 0;
}
