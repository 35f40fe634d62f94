/*
 * Turns the text of a TOML configuration into a checked BridgeConfig, or throws a ConfigError
 * whose text gives the source, the line where known, the key path and the reason. loadConfig reads
 * the file and passes its text to parseConfig, which parses it and hands the root table to
 * readConfig. From there each section is wrapped in a Table, which refuses unknown keys at once
 * and then yields typed, range-checked values; a key left out keeps the default already in the
 * config. Lines are read before boards, because a board may name a line and because both share one
 * numbering of links. The first fault ends the load, so a caller gets a complete configuration or
 * none.
 */
#include "config.h"
#include "board_registry.h"

#include "discovery.h"
#include "frame.h"
#include "host_port.h"

#include "log.h"
#include "port_names.h"
#include "text.h"
#include "topics.h"

#include <toml++/toml.h>

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <array>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <unistd.h>
#include <utility>

namespace mqtt_bridge {

namespace {

// Where a fault is: the file, the line, the key path.
class Reporter {
public:
    // Must outlive the Table objects built with it, since they keep a reference to it.
    explicit Reporter(std::string source) : source_(std::move(source)) {}

    // Declared noreturn so that callers can use a value straight after their check without an else
    // branch. The text comes out as "mqtt.toml:12: broker.port: expected ...".
    [[noreturn]] void fail(const toml::source_region& where, const std::string& key,
                           const std::string& message) const {
        std::string text = source_;
        // Positions in toml++ count from 1; 0 means the node has no known place in the text, and
        // then the line number is left out.
        if (where.begin.line > 0)
            text += ":" + std::to_string(where.begin.line);
        text += ": ";
        // Keys may be quoted TOML strings holding anything: one line, escaped.
        if (!key.empty())
            text += common::printable(key, 100) + ": ";
        text += message;
        throw ConfigError(text);
    }

    const std::string& source() const { return source_; }

private:
    std::string source_;
};

// Words for the "found ..." half of a type fault. The article is part of the text, so callers
// append it as it is. The default covers the date, time and date-time types.
std::string typeName(const toml::node& node) {
    switch (node.type()) {
    case toml::node_type::string:
        return "a string";
    case toml::node_type::integer:
        return "an integer";
    case toml::node_type::floating_point:
        return "a number with a fraction";
    case toml::node_type::boolean:
        return "true/false";
    case toml::node_type::table:
        return "a table";
    case toml::node_type::array:
        return "an array";
    default:
        return "a date or time";
    }
}

// For values that come from the file: shortened to kLogTextLimit, so that a huge string cannot
// fill the message.
std::string quotedText(std::string_view text) {
    std::string out = "\"";
    // Letters beyond ASCII as written; control bytes and broken UTF-8 escaped.
    out += common::shortened(text, kLogTextLimit);
    out += '"';
    return out;
}

// One TOML table with the keys it may hold; unknown keys are faults (a typo
// would otherwise silently leave a default in place).
class Table {
public:
    // The check runs during construction, so a misspelt key is reported before a value of the
    // table is read. The fault points at the key's own line, and the message lists the known keys
    // in the order given here. The list is used only within the constructor, so a temporary
    // initializer list is fine.
    Table(const Reporter& reporter, const toml::table& table, std::string path,
          std::initializer_list<std::string_view> known)
        : reporter_(reporter), table_(table), path_(std::move(path)) {
        for (auto&& [key, node] : table_) {
            if (std::find(known.begin(), known.end(), key.str()) == known.end()) {
                std::string list;
                for (auto name : known)
                    list += (list.empty() ? "" : ", ") + std::string(name);
                reporter_.fail(key.source(), keyPath(key.str()),
                               "unknown key (known here: " + list + ")");
            }
        }
    }

    // The root table has an empty path, which gives "log_level" there, but "broker.port" or
    // "board[0].name" in the tables below it.
    std::string keyPath(std::string_view key) const {
        return path_.empty() ? std::string(key) : path_ + "." + std::string(key);
    }

    const toml::node* find(std::string_view key) const { return table_.get(key); }

    // Points at the key's value when the key is present and at the table itself when it is
    // missing, so it also serves for faults about absent keys.
    [[noreturn]] void fail(std::string_view key, const std::string& message) const {
        const toml::node* node = find(key);
        reporter_.fail(node ? node->source() : table_.source(), keyPath(key), message);
    }

    // These three readers share one pattern: nullopt means the key is absent and the caller keeps
    // its default, while a value of the wrong type does not return at all. An empty string is a
    // value here; callers that do not want one check for it themselves.
    std::optional<std::string> string(std::string_view key) const {
        const toml::node* node = find(key);
        if (!node)
            return std::nullopt;
        if (!node->is_string())
            fail(key, "expected a string, found " + typeName(*node));
        return node->as_string()->get();
    }

    std::optional<bool> boolean(std::string_view key) const {
        const toml::node* node = find(key);
        if (!node)
            return std::nullopt;
        if (!node->is_boolean())
            fail(key, "expected true or false, found " + typeName(*node));
        return node->as_boolean()->get();
    }

    // Both bounds are inclusive. The comparison is made in 64 bits, so callers may cast the result
    // to a narrower type as long as the bounds they pass fit into it. There is no conversion from
    // other types: 5.0 is refused as a number with a fraction.
    std::optional<std::int64_t> integer(std::string_view key, std::int64_t low,
                                        std::int64_t high) const {
        const toml::node* node = find(key);
        if (!node)
            return std::nullopt;
        const std::string range = std::to_string(low) + " to " + std::to_string(high);
        if (!node->is_integer())
            fail(key, "expected an integer from " + range + ", found " + typeName(*node));
        const std::int64_t value = node->as_integer()->get();
        if (value < low || value > high)
            fail(key, "expected an integer from " + range + ", found " + std::to_string(value));
        return value;
    }

    const toml::table& raw() const { return table_; }

    // "mqtt.toml:12: broker.password_file", for a fault found later in what the
    // key names.
    std::string where(std::string_view key) const {
        // Built while the parsed tree still exists. The configuration keeps this text, not a node,
        // because the tree is gone once parseConfig returns.
        std::string text = reporter_.source();
        if (const toml::node* node = find(key); node && node->source().begin.line > 0)
            text += ":" + std::to_string(node->source().begin.line);
        return text + ": " + keyPath(key);
    }

private:
    // Borrowed, not copied: the reporter and the parsed tree must outlive this object. Pointers
    // returned by find lead into the same tree.
    const Reporter& reporter_;
    const toml::table& table_;
    std::string path_;
};

// A missing table gives nullptr and leaves the defaults in place; a key of that name holding
// something else, such as broker = 3, is a fault. The result points into root.
const toml::table* subTable(const Reporter& reporter, const toml::table& root, std::string_view key) {
    const toml::node* node = root.get(key);
    if (!node)
        return nullptr;
    if (!node->is_table())
        reporter.fail(node->source(), std::string(key), "expected a table [" + std::string(key) +
                                                            "], found " + typeName(*node));
    return node->as_table();
}

void readBroker(const Reporter& reporter, const toml::table& raw, BrokerConfig& broker) {
    const Table table(reporter, raw, "broker",
                      {"host", "port", "client_id", "username", "password", "password_file",
                       "ca_file", "keepalive", "reconnect_ms", "reconnect_max_ms"});
    if (auto host = table.string("host")) {
        if (!common::isHostText(*host))
            table.fail("host", "expected a host name or address, found " + quotedText(*host));
        broker.host = *host;
    }
    // Read before port on purpose. A CA file means TLS and moves the default port to 8883, and an
    // explicit port below still wins: ca_file alone gives 8883, ca_file with port = 1884 gives
    // 1884. In the other order the user's port would be overwritten.
    if (auto caFile = table.string("ca_file")) {
        if (caFile->empty())
            table.fail("ca_file", "is empty (leave the key out for a connection without TLS)");
        broker.caFile = *caFile;
        broker.port = 8883;
    }
    if (auto port = table.integer("port", 1, 65535))
        broker.port = static_cast<int>(*port);
    if (auto clientId = table.string("client_id")) {
        if (const std::string reason = unsafeNameReason(*clientId); !reason.empty())
            table.fail("client_id", quotedText(*clientId) + " " + reason +
                                        " (it is also a level of the bridge's availability topic)");
        broker.clientId = *clientId;
    }
    if (auto username = table.string("username"))
        broker.username = *username;
    // The password's value is never repeated in a message.
    if (auto password = table.string("password"))
        broker.password = *password;
    if (auto passwordFile = table.string("password_file")) {
        if (passwordFile->empty())
            table.fail("password_file", "is empty");
        // Relies on password having been read above. An empty password counts as given too, since
        // it is the key's presence that is tested.
        if (broker.password)
            table.fail("password_file", "give either password or password_file, not both");
        broker.passwordFile = *passwordFile;
        broker.passwordFileSource = table.where("password_file");
    }
    // Runs after both password keys, so it holds for either form, and the fault names the one that
    // was used.
    if ((broker.password || !broker.passwordFile.empty()) && broker.username.empty())
        table.fail(broker.password ? "password" : "password_file",
                   "a password needs a username in [broker]");
    if (auto keepAlive = table.integer("keepalive", 5, 3600))
        broker.keepAliveSeconds = static_cast<int>(*keepAlive);
    if (auto first = table.integer("reconnect_ms", 10, 60000))
        broker.reconnectFirst = std::chrono::milliseconds(*first);
    if (auto cap = table.integer("reconnect_max_ms", 10, 3600000))
        broker.reconnectCap = std::chrono::milliseconds(*cap);
    // Compares the final values, so a single key in the file is checked against the default of the
    // other. The fault then falls on the key the user really wrote: reconnect_max_ms if present,
    // else reconnect_ms.
    if (broker.reconnectCap < broker.reconnectFirst)
        table.fail(table.find("reconnect_max_ms") ? "reconnect_max_ms" : "reconnect_ms",
                   "reconnect_max_ms must not be below reconnect_ms (" + std::to_string(broker.reconnectFirst.count()) +
                       " ms)");
}

// --- [web] ---------------------------------------------------------------------------

// "127.0.0.1:8080", "[::1]:8080", "localhost:8080": false when it is none of these.
bool parseListen(const std::string& text, WebConfig& web) {
    // The results are collected in locals and written to web only after every check has passed, so
    // a false return leaves web as it was.
    std::string host;
    std::string port;
    if (text.starts_with("[")) {
        // An IPv6 address holds colons itself, so the end of the host is found by "]:" instead.
        // For "[::1]:8080" that is at position 4: the host is the 3 characters from position 1,
        // "::1", and the port starts at position 6, "8080".
        const std::size_t close = text.find("]:");
        if (close == std::string::npos)
            return false;
        host = text.substr(1, close - 1);
        port = text.substr(close + 2);
        in6_addr v6{};
        if (::inet_pton(AF_INET6, host.c_str(), &v6) != 1)
            return false;
    } else {
        const std::size_t colon = text.rfind(':');
        if (colon == std::string::npos)
            return false;
        host = text.substr(0, colon);
        port = text.substr(colon + 1);
        // inet_pton takes numeric addresses only, so this one name is translated by hand, to the
        // IPv4 loopback address. Other host names are refused by the check below.
        if (host == "localhost")
            host = "127.0.0.1";
        in_addr v4{};
        if (::inet_pton(AF_INET, host.c_str(), &v4) != 1)
            return false;
    }
    // The order matters: with at most five characters, all of them digits, the largest number is
    // 99999, so std::stoi can neither throw nor overflow before the comparison with 65535. Signs
    // and blanks, which std::stoi would accept, are ruled out by the digit test.
    if (port.empty() || port.size() > 5 || port.find_first_not_of("0123456789") != std::string::npos ||
        std::stoi(port) > 65535)
        return false;
    web.address = host;
    web.port = static_cast<std::uint16_t>(std::stoi(port));
    return true;
}

void readWeb(const Reporter& reporter, const toml::table& raw, WebConfig& web) {
    const Table table(reporter, raw, "web", {"listen", "password_file", "cert_file", "key_file", "origin"});
    if (auto listen = table.string("listen"))
        if (!parseListen(*listen, web))
            table.fail("listen", "expected ADDRESS:PORT such as \"127.0.0.1:8080\", \"0.0.0.0:8080\" or "
                                 "\"[::1]:8080\" (IPv6 in brackets), found " + quotedText(*listen));
    if (auto passwordFile = table.string("password_file")) {
        if (passwordFile->empty())
            table.fail("password_file", "is empty");
        web.passwordFile = *passwordFile;
        web.passwordFileSource = table.where("password_file");
    }
    // Has to come before the two assignments below: there an absent key becomes an empty string,
    // and an empty value in the file could no longer be told from a key left out.
    for (const char* key : {"cert_file", "key_file"})
        if (auto file = table.string(key); file && file->empty())
            table.fail(key, "is empty (leave cert_file and key_file out for plain HTTP)");
    web.certFile = table.string("cert_file").value_or("");
    web.keyFile = table.string("key_file").value_or("");
    // True when exactly one of the two is set. The fault names the missing key, and as that key is
    // not in the table, its position is that of the [web] table.
    if (web.certFile.empty() != web.keyFile.empty())
        table.fail(web.certFile.empty() ? "key_file" : "cert_file",
                   "HTTPS needs both cert_file and key_file");
    if (auto origin = table.string("origin")) {
        std::string text = *origin;
        std::transform(text.begin(), text.end(), text.begin(),
                       [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
        // Takes off one slash only, the one that browsers and people like to add after the host. A
        // longer path keeps its slashes in the authority and is refused below.
        if (text.ends_with("/"))
            text.pop_back();
        const std::size_t scheme = text.find("://");
        const std::string schemeName = scheme == std::string::npos ? "" : text.substr(0, scheme);
        const std::string authority = scheme == std::string::npos ? "" : text.substr(scheme + 3);
        // The host without a port ("[::1]:8443" -> "[::1]", "example.org:8443" -> "example.org").
        std::string host = authority;
        // A colon marks a port unless the text ends in a bracket: in "[::1]" the last colon
        // belongs to the address. An empty host has no colon, so back() is not reached on an empty
        // string.
        if (const std::size_t colon = host.rfind(':'); colon != std::string::npos && host.back() != ']')
            host.resize(colon);
        // isHostText gets the bare address, "::1" for "[::1]".
        if (host.starts_with("[") && host.ends_with("]"))
            host = host.substr(1, host.size() - 2);
        if ((schemeName != "http" && schemeName != "https") || host.empty() ||
            authority.find_first_of("/?#@ \t") != std::string::npos || !common::isHostText(host))
            table.fail("origin", "expected the page's address through the proxy, such as "
                                 "\"https://boards.example.org\" (scheme and host, no path), found " +
                                     quotedText(*origin));
        // The normalised text is kept, not the one from the file: lower case, no slash at the end,
        // the port included if there was one. This is also the form of a browser's Origin header.
        web.origin = text;
    }
    // Anyone on the network could switch the relays.
    if (!web.loopback() && web.passwordFile.empty())
        table.fail(table.find("listen") ? "listen" : "password_file",
                   "listening on " + web.listenText() +
                       " (beyond loopback) needs password_file in [web]: anyone on the network could "
                       "switch the relays");
}

// The line whose board found at ID `id` would have the discovery IDs of the configured
// board `board` (found boards keep "<line>-<id>" there through renames), unless that
// is the configured board itself; nullptr when there is none.
const LineConfig* foundBoardClash(const std::vector<LineConfig>& lines, const BoardConfig& board, int& id) {
    // Works backwards from the name: what follows the last dash must be a single device ID written
    // the way std::to_string writes it. If the ID part is "bus1-3", the tail "3" gives ID 3, and
    // the name is then compared with what each line's board at ID 3 would be called. A tail such
    // as "03" differs from "3" and cannot clash.
    const std::string name = discoveryIdPart(board.name);
    const std::size_t dash = name.rfind('-');
    relay::DeviceIdRange range;
    if (dash == std::string::npos ||
        relay::parseDeviceIdRange(std::string_view(name).substr(dash + 1), range) != relay::IdRangeProblem::Ok ||
        name.substr(dash + 1) != std::to_string(range.first))
        return nullptr;
    id = range.first;
    // Needs board.linkIndex to be set already. A board given the very link and ID that its name
    // suggests is that board itself, so the name is fine; with either of them different, two
    // devices would share one discovery ID.
    for (const LineConfig& line : lines)
        if (discoveryIdPart(foundBoardName(line.name, static_cast<std::uint8_t>(id))) == name &&
            (line.linkIndex != board.linkIndex || board.id != id))
            return &line;
    return nullptr;
}

// The text that identifies a link: boards with the same key share it.
std::string linkKey(const client::LinkAddress& link) {
    // The baud rate is left out of the key deliberately: two boards on one device with different
    // rates get the same key, and readConfig can then report the conflict instead of treating them
    // as two links. A device path keeps its case.
    if (link.kind == client::LinkAddress::Kind::Serial)
        return "serial:" + link.device;
    std::string host = link.host;
    // Host names do not depend on case, so "Conv.example" and "conv.example" with the same port
    // are one link. The cast to unsigned char is needed because std::tolower is undefined for
    // negative values.
    std::transform(host.begin(), host.end(), host.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return "tcp:" + host + ":" + std::to_string(link.port);
}

client::LinkAddress readLink(const Reporter& reporter, const toml::node& node, const Table& table,
                             const std::string& owner);

// relays, inputs, pulse_ms and momentary of a [[board]]: lists of four (names,
// lengths) or of relay numbers (momentary).
BoardDescription readDescription(const Table& table) {
    BoardDescription description;
    // Checks the type only and gives nullptr for an absent key, which leaves that part of the
    // description at its defaults. momentary uses it directly, as its length is free.
    const auto list = [&](const char* key, const std::string& expected) -> const toml::array* {
        const toml::node* node = table.find(key);
        if (!node)
            return nullptr;
        if (!node->is_array())
            table.fail(key, "expected " + expected + ", found " + typeName(*node));
        return node->as_array();
    };
    // Adds the exact length. The loops below use the position in the list as the relay or input
    // number, so this check is also what keeps their index within the description's arrays.
    const auto four = [&](const char* key, const std::string& expected) -> const toml::array* {
        const toml::array* array = list(key, expected);
        if (array && array->size() != relay::kRelayCount)
            table.fail(key, "expected " + expected + ", found a list of " + std::to_string(array->size()));
        return array;
    };
    // One pass for each of the two name lists, as their rules are the same. Length and characters
    // of the names are checked further down by descriptionProblem.
    for (const bool relays : {true, false}) {
        const char* key = relays ? "relays" : "inputs";
        const std::string expected = std::string("a list of four names such as [\"pump\", \"\", \"\", \"door\"] "
                                                 "(\"\" keeps the number)");
        if (const toml::array* names = four(key, expected))
            for (std::size_t k = 0; k < names->size(); ++k) {
                const toml::node& item = *names->get(k);
                if (!item.is_string())
                    table.fail(key, "expected " + expected + ", found " + typeName(item) + " at " +
                                        std::to_string(k));
                (relays ? description.relays : description.inputs)[k] = item.as_string()->get();
            }
    }
    const std::string lengths = "a list of four lengths in ms such as [0, 0, 0, 800] (0: no pulse; else " +
                                std::to_string(BoardDescription::kMinPulseMs) + " to " +
                                std::to_string(BoardDescription::kMaxPulseMs) + ")";
    if (const toml::array* pulses = four("pulse_ms", lengths))
        for (std::size_t k = 0; k < pulses->size(); ++k) {
            const toml::node& item = *pulses->get(k);
            // -1 stands for "not an integer": it is neither 0 nor in the allowed range, so one
            // condition catches wrong types and wrong lengths alike. The message asks for the type
            // again, so a real -1 in the file is shown as a number.
            const std::int64_t ms = item.is_integer() ? item.as_integer()->get() : -1;
            if (ms != 0 && (ms < BoardDescription::kMinPulseMs || ms > BoardDescription::kMaxPulseMs))
                table.fail("pulse_ms", "expected " + lengths + ", found " +
                                           (item.is_integer() ? std::to_string(ms) : typeName(item)) + " at " +
                                           std::to_string(k));
            description.pulseMs[k] = static_cast<std::uint32_t>(ms);
        }
    const std::string relayList = "a list of relay numbers 0 to " + std::to_string(relay::kRelayCount - 1) +
                                  " such as [3]";
    if (const toml::array* momentary = list("momentary", relayList))
        for (const toml::node& item : *momentary) {
            // The same use of -1 as for pulse_ms. A number listed twice just sets the same flag
            // again.
            const std::int64_t k = item.is_integer() ? item.as_integer()->get() : -1;
            if (k < 0 || k >= relay::kRelayCount)
                table.fail("momentary", "expected " + relayList + ", found " +
                                            (item.is_integer() ? std::to_string(k) : typeName(item)));
            description.momentary[static_cast<std::size_t>(k)] = true;
        }
    // Runs last because it ties the keys together: a momentary relay needs a pulse length, and
    // pulse_ms may stand after momentary in the file. The key to blame is taken from the first
    // word of the problem, so the wording in descriptionProblem and the prefixes tested here must
    // stay in step.
    if (const std::string problem = descriptionProblem(description); !problem.empty())
        table.fail(problem.starts_with("momentary") ? "momentary" : problem.starts_with("relay") ? "relays" : "inputs",
                   problem);
    return description;
}

// Reads one [[board]] by itself. Whatever depends on other boards or on the lines (duplicate names
// and IDs, the named line's link, linkIndex) is left to readConfig. The index counts from 0 and
// appears in the key path, as in "board[0].name".
BoardConfig readBoard(const Reporter& reporter, const toml::node& node, std::size_t index,
                      std::chrono::milliseconds& minimumPoll) {
    const std::string path = "board[" + std::to_string(index) + "]";
    if (!node.is_table())
        reporter.fail(node.source(), path, "expected a table, found " + typeName(node));
    const Table table(reporter, *node.as_table(), path,
                      {"name", "id", "line", "serial", "baud", "host", "port", "poll_ms", "relays", "inputs", "pulse_ms",
                       "momentary"});
    BoardConfig board;
    auto name = table.string("name");
    if (!name)
        reporter.fail(node.source(), table.keyPath("name"), "missing: every board needs a name");
    // The name alone here; against the other boards' in readConfig.
    const NameCheck check = checkBoardName(*name, {});
    if (check.problem == NameCheck::Problem::Syntax)
        table.fail("name", "board name " + quotedText(*name) + " " + check.reason +
                               " (it is a level of the board's topics)");
    if (check.problem == NameCheck::Problem::Reserved)
        table.fail("name", "board name \"bridge\" is reserved (<base>/bridge/... holds the bridge's "
                           "own availability)");
    board.name = *name;

    auto id = table.integer("id", relay::kMinDeviceId, relay::kMaxDeviceId);
    if (!id)
        reporter.fail(node.source(), table.keyPath("id"),
                      "missing: the board's device ID, " + std::to_string(relay::kMinDeviceId) +
                          " to " + std::to_string(relay::kMaxDeviceId));
    board.id = static_cast<std::uint8_t>(*id);

    if (auto line = table.string("line")) {
        // A line brings its own link, so a link key beside it would be a second, possibly
        // different answer. It is refused rather than ignored.
        for (const char* key : {"serial", "host", "baud", "port"})
            if (table.find(key))
                table.fail(key, std::string(key) + " belongs to the [[line]] table \"" +
                                    common::printable(*line, kLogTextLimit) +
                                    "\"; give either line or the link's own keys");
        // Just the name is noted here. board.link keeps its default until readConfig has looked
        // the line up, so it must not be used before that.
        board.lineName = *line;
    } else {
        board.link = readLink(reporter, node, table, "board");
    }

    if (auto poll = table.integer("poll_ms", 20, 3'600'000))
        board.pollInterval = std::chrono::milliseconds(*poll);
    minimumPoll = std::min(minimumPoll, board.pollInterval);
    board.description = readDescription(table);
    return board;
}

// The link keys of a [[board]] or [[line]] table: serial (and baud) or host (and port).
client::LinkAddress readLink(const Reporter& reporter, const toml::node& node, const Table& table,
                             const std::string& owner) {
    client::LinkAddress link;
    auto serial = table.string("serial");
    auto host = table.string("host");
    if (serial && host)
        table.fail("host", "give either serial or host, not both");
    // After these two checks exactly one of serial and host is set; the else branch below relies
    // on it when it dereferences host without a test of its own.
    if (!serial && !host)
        reporter.fail(node.source(), table.keyPath("serial"),
                      "missing: the " + owner + "'s link, " +
                          (owner == "board" ? "line = \"bus1\", " : "") +
                          "serial = \"/dev/ttyUSB0\" (or \"COM3\") or host = \"converter.example\"");
    if (serial) {
        // The path must be absolute or a COM name. An empty string would fail the other tests as
        // well; it is named first for clarity.
        if (serial->empty() || !(serial->starts_with("/") || port::isComName(*serial)))
            table.fail("serial", "expected a device path such as \"/dev/ttyUSB0\" or COMn (COM1, COM2 ...), "
                                 "found " + quotedText(*serial));
        // A key of the other link kind is a fault, not a leftover to skip: port beside serial, or
        // baud beside host, suggests that the user had a different link in mind.
        if (table.find("port"))
            table.fail("port", "port belongs to a TCP link (host = ...), not to a serial one");
        link.kind = client::LinkAddress::Kind::Serial;
        link.device = *serial;
        link.baud = relay::kDefaultBaud;
        // Read by hand instead of through integer(), because the valid rates are a list and not a
        // range, and the message should show that list.
        if (const toml::node* baud = table.find("baud")) {
            // The type first: converting a float such as 19e200 to an integer is undefined.
            const std::string expected = "expected one of " + relay::baudRateList(", ") + ", found ";
            if (!baud->is_integer())
                table.fail("baud", expected + typeName(*baud));
            const std::int64_t value = baud->as_integer()->get();
            // The range test comes before the cast: 4294976896 is 2 to the power of 32 plus 9600
            // and would shrink to a plausible 9600 in an int of 32 bits.
            if (!std::in_range<int>(value) || !relay::isBoardBaud(static_cast<int>(value)))
                table.fail("baud", expected + std::to_string(value));
            link.baud = static_cast<int>(value);
        }
    } else {
        if (!common::isHostText(*host))
            table.fail("host", "expected a host name or address, found " + quotedText(*host));
        if (table.find("baud"))
            table.fail("baud", "baud belongs to a serial link (serial = ...), not to a TCP one");
        link.kind = client::LinkAddress::Kind::Tcp;
        link.host = *host;
        link.port = client::kDefaultTcpPort;
        if (auto port = table.integer("port", 1, 65535))
            link.port = static_cast<std::uint16_t>(*port);
    }
    return link;
}

// Found boards are named "<line>-<id>": the line's name leaves room for the ID.
constexpr std::size_t kMaxLineNameLength = kMaxNameLength - 4;

// Reads one [[line]] by itself; that its name and its link differ from those of the other lines is
// checked in readConfig.
LineConfig readLine(const Reporter& reporter, const toml::node& node, std::size_t index) {
    const std::string path = "line[" + std::to_string(index) + "]";
    if (!node.is_table())
        reporter.fail(node.source(), path, "expected a table, found " + typeName(node));
    const Table table(reporter, *node.as_table(), path,
                      {"name", "serial", "baud", "host", "port", "scan"});
    LineConfig line;
    auto name = table.string("name");
    if (!name)
        reporter.fail(node.source(), table.keyPath("name"),
                      "missing: every line needs a name (found boards are named <line>-<id>)");
    // The length is looked at only when the name has passed the general rules, so the message
    // gives one reason. The limit is 4 below that for board names: a dash and up to three digits
    // of the ID.
    std::string reason = unsafeNameReason(*name);
    if (reason.empty() && name->size() > kMaxLineNameLength)
        reason = "is longer than " + std::to_string(kMaxLineNameLength) +
                 " characters (found boards are named <line>-<id>)";
    if (!reason.empty())
        table.fail("name", "line name " + quotedText(*name) + " " + reason +
                               " (it begins the names of the boards found on it)");
    line.name = *name;
    line.link = readLink(reporter, node, table, "line");
    if (auto scan = table.boolean("scan"))
        line.scan = *scan;
    return line;
}

// Builds the whole configuration from the parsed root. The order of the sections matters in two
// places: the client ID is filled in after [broker], and the lines come before the boards.
BridgeConfig readConfig(const Reporter& reporter, const toml::table& root) {
    BridgeConfig config;
    // The names of the tables belong in this list too; a new section has to be added here or it is
    // refused as an unknown key.
    const Table top(reporter, root, "",
                    {"base_topic", "discovery", "discovery_prefix", "retry_ms", "retry_max_ms",
                     "reply_timeout_ms", "queue_length", "log_level", "state_directory", "broker",
                     "line", "board", "web"});
    if (auto base = top.string("base_topic")) {
        if (const std::string reason = unsafePrefixReason(*base); !reason.empty())
            top.fail("base_topic", quotedText(*base) + " " + reason);
        config.baseTopic = *base;
    }
    if (auto discovery = top.boolean("discovery"))
        config.discovery = *discovery;
    if (auto prefix = top.string("discovery_prefix")) {
        if (const std::string reason = unsafePrefixReason(*prefix); !reason.empty())
            top.fail("discovery_prefix", quotedText(*prefix) + " " + reason);
        config.discoveryPrefix = *prefix;
    }
    if (auto level = top.string("log_level")) {
        const auto parsed = parseLogLevel(*level);
        if (!parsed)
            top.fail("log_level", "expected \"error\", \"warning\", \"notice\", \"info\" or "
                                  "\"debug\", found " + quotedText(*level));
        config.logLevel = *parsed;
    }
    if (auto retry = top.integer("retry_ms", 100, 600'000))
        config.retryInterval = std::chrono::milliseconds(*retry);
    if (auto retryMax = top.integer("retry_max_ms", 100, 3'600'000))
        config.retryMaxInterval = std::chrono::milliseconds(*retryMax);
    // As with the reconnect times, the values compared may be defaults, and the fault is put on a
    // key that the user wrote when there is one.
    if (config.retryMaxInterval < config.retryInterval)
        top.fail(top.find("retry_max_ms") ? "retry_max_ms" : "retry_ms",
                 "retry_max_ms (" + std::to_string(config.retryMaxInterval.count()) +
                     ") is shorter than retry_ms (" + std::to_string(config.retryInterval.count()) +
                     ")");
    if (auto queue = top.integer("queue_length", 1, 10'000))
        config.queueLength = static_cast<std::size_t>(*queue);
    if (auto timeout = top.integer("reply_timeout_ms", 10, 10'000))
        config.replyTimeout = std::chrono::milliseconds(*timeout);

    if (auto directory = top.string("state_directory")) {
        // A TOML string may hold a NUL byte through an escape, and a path passed on as a C string
        // would end there, naming another directory than the one in the file.
        if (!directory->starts_with("/") || directory->find('\0') != std::string::npos)
            top.fail("state_directory", "expected an absolute directory path, found " + quotedText(*directory));
        config.stateDirectory = *directory;
    }

    if (const toml::table* broker = subTable(reporter, root, "broker"))
        readBroker(reporter, *broker, config.broker);
    // Outside the if above, so it serves a missing [broker] table as well as one without
    // client_id.
    if (config.broker.clientId.empty())
        config.broker.clientId = defaultClientId();

    // The front doors: [web] alone serves the page without a broker; without [web]
    // the broker's table may still be left out (its defaults).
    if (const toml::table* web = subTable(reporter, root, "web")) {
        // The presence of the table is what switches the page on: an empty [web] creates the
        // settings with their defaults, and without the table the optional stays empty.
        config.web.emplace();
        readWeb(reporter, *web, *config.web);
        // With [web], the broker side is used only if [broker] is there, even as an empty table.
        // Without [web] this line is not reached and mqtt keeps its default.
        config.mqtt = root.get("broker") != nullptr;
    }

    // linkKeys, idsOnLink and config.links run in parallel: entry n of each belongs to the same
    // link, and linkIndex is that n. Whoever adds a link must append to all three.
    std::vector<std::string> linkKeys;
    std::vector<std::set<int>> idsOnLink;
    if (const toml::node* lines = root.get("line")) {
        if (!lines->is_array_of_tables())
            reporter.fail(lines->source(), "line", "expected [[line]] tables, found " + typeName(*lines));
        const toml::array& lineList = *lines->as_array();
        for (std::size_t index = 0; index < lineList.size(); ++index) {
            const toml::node& node = *lineList.get(index);
            LineConfig line = readLine(reporter, node, index);
            // Built again only to report faults by key, as the one in readLine is gone. It checks
            // the keys once more, so its list must match the one in readLine: a key added there
            // alone would pass there and be refused here.
            const Table table(reporter, *node.as_table(), "line[" + std::to_string(index) + "]",
                              {"name", "serial", "baud", "host", "port", "scan"});
            for (const LineConfig& other : config.lines) {
                if (other.name == line.name)
                    table.fail("name", "line name " + quotedText(line.name) +
                                           " is used twice (found boards are named after it)");
                // Two lines on one device or one host and port are refused, so each line opens a
                // link of its own and its linkIndex equals its position in config.lines.
                if (linkKey(other.link) == linkKey(line.link))
                    table.fail(table.find("serial") ? "serial" : "host",
                               "the line " + quotedText(other.name) + " is already " +
                                   describeLink(other.link) + "; one [[line]] per line");
            }
            line.linkIndex = linkKeys.size();
            linkKeys.push_back(linkKey(line.link));
            idsOnLink.emplace_back();
            config.links.push_back(line.link);
            config.lines.push_back(std::move(line));
        }
    }

    const toml::node* boards = root.get("board");
    if (!boards && config.lines.empty())
        throw ConfigError(reporter.source() +
                          ": board: no boards; add at least one [[board]] table with name, id "
                          "and a link (serial or host), or a [[line]] table to find them on");
    if (boards && !boards->is_array_of_tables())
        reporter.fail(boards->source(), "board",
                      "expected [[board]] tables, found " + typeName(*boards));
    static const toml::array noBoards;
    const toml::array& list = boards ? *boards->as_array() : noBoards;
    if (boards && list.empty() && config.lines.empty())
        reporter.fail(boards->source(), "board", "no boards in the list");

    std::vector<std::string> names;
    std::map<std::string, std::size_t> lineOf; // name -> its line in the file
    std::chrono::milliseconds minimumPoll{3'600'000};
    for (std::size_t index = 0; index < list.size(); ++index) {
        const toml::node& node = *list.get(index);
        BoardConfig board = readBoard(reporter, node, index, minimumPoll);
        // For reports only, like the one for lines above; its list of keys must be kept the same
        // as in readBoard.
        const Table table(reporter, *node.as_table(), "board[" + std::to_string(index) + "]",
                          {"name", "id", "line", "serial", "baud", "host", "port", "poll_ms", "relays", "inputs", "pulse_ms",
                       "momentary"});
        const std::size_t line = node.source().begin.line;
        // The second check of the name, now against the boards already read, so the later of two
        // clashing boards is the one reported. lineOf supplies the line number of the earlier one;
        // check.other is looked up there by its name.
        const NameCheck check = checkBoardName(board.name, names);
        if (check.problem == NameCheck::Problem::Taken)
            table.fail("name", "board name " + quotedText(board.name) +
                                   " is used twice (names are topic levels and must differ)");
        if (check.problem == NameCheck::Problem::SameSlug)
            table.fail("name", "board names " + quotedText(check.other) + " (line " +
                                   std::to_string(lineOf[check.other]) + ") and " + quotedText(board.name) +
                                   " (line " + std::to_string(line) + ") both become the ID \"" +
                                   entitySlug(board.name) + "\" in Home Assistant; rename one");
        names.push_back(board.name);
        lineOf.emplace(board.name, line);
        if (!board.lineName.empty()) {
            // The lines are complete by now, so the order of [[line]] and [[board]] in the file
            // does not matter. On a miss the message lists the lines there are.
            const auto named = std::find_if(config.lines.begin(), config.lines.end(),
                                            [&](const LineConfig& l) { return l.name == board.lineName; });
            if (named == config.lines.end()) {
                std::string known;
                for (const LineConfig& l : config.lines)
                    known += (known.empty() ? "" : ", ") + l.name;
                table.fail("line", "no [[line]] is named " + quotedText(board.lineName) +
                                       (known.empty() ? std::string(" (there is no [[line]] table)")
                                                      : " (lines: " + known + ")"));
            }
            // From here on a board with a line looks like one that gave the same link itself. Its
            // key is therefore found below, and it gets the line's linkIndex.
            board.link = named->link;
        }
        const std::string key = linkKey(board.link);
        // A linear search, in which the position found is the index wanted. A new link is
        // appended, so earlier indices stay valid; for example, with one line and a first board on
        // another host, the line has index 0 and the board gets 1.
        auto found = std::find(linkKeys.begin(), linkKeys.end(), key);
        if (found == linkKeys.end()) {
            linkKeys.push_back(key);
            idsOnLink.emplace_back();
            config.links.push_back(board.link);
            found = linkKeys.end() - 1;
        }
        board.linkIndex = static_cast<std::size_t>(found - linkKeys.begin());
        int foundId = 0;
        // Comes after linkIndex is set, since foundBoardClash uses it to recognise the board that
        // rightly has this name.
        if (const LineConfig* line = foundBoardClash(config.lines, board, foundId))
            table.fail("name", "board name " + quotedText(board.name) + " is what a board found at ID " +
                                   std::to_string(foundId) + " on line " + quotedText(line->name) +
                                   " is known by in Home Assistant; choose another name (or give this board "
                                   "that line and ID)");
        // The link as first given, by a line or an earlier board. For a new link it is this
        // board's own, and the rate comparison holds trivially.
        const client::LinkAddress& shared = config.links[board.linkIndex];
        if (shared.kind == client::LinkAddress::Kind::Serial && shared.baud != board.link.baud)
            table.fail(table.find("baud") ? "baud" : "serial",
                       "the boards on " + shared.device + " share one line and so one rate: " +
                           std::to_string(shared.baud) + " was given for another board, " +
                           std::to_string(board.link.baud) + " here");
        // insert reports false when the ID is already in the set of this link. The same ID on
        // another link is fine, as device IDs need to differ only among boards that share one.
        if (!idsOnLink[board.linkIndex].insert(board.id).second)
            table.fail("id", "device ID " + std::to_string(board.id) +
                                 " is already used by another board on " + describeLink(shared));
        // Moved from, so board must not be used after this; the checks above have to stay in front
        // of it.
        config.boards.push_back(std::move(board));
    }
    return config;
}

} // namespace

// sourceName is used for messages only; nothing is opened here. The parsed tree lives in this
// function, so what readConfig returns must not point into it.
BridgeConfig parseConfig(std::string_view text, const std::string& sourceName) {
    const Reporter reporter(sourceName);
    toml::table root;
    try {
        root = toml::parse(text, sourceName);
    } catch (const toml::parse_error& error) {
        const toml::source_region& where = error.source();
        // Name the key of the faulty line when it has one.
        std::string key;
        std::size_t line = 1;
        std::size_t start = 0;
        while (line < where.begin.line && start != std::string_view::npos) {
            start = text.find('\n', start);
            if (start != std::string_view::npos)
                ++start;
            ++line;
        }
        if (start != std::string_view::npos) {
            // On a last line without a line end, find gives npos; the difference is then still at
            // least as long as the rest, and substr stops at the end of the text.
            std::string_view lineText = text.substr(start, text.find('\n', start) - start);
            // A line with no equals sign, such as a broken table header, names no key, and the
            // message does without one. Otherwise " port = 80x" gives "port", with the blanks
            // around it taken off.
            const std::size_t equals = lineText.find('=');
            if (equals != std::string_view::npos) {
                std::string_view name = lineText.substr(0, equals);
                while (!name.empty() && (name.front() == ' ' || name.front() == '\t'))
                    name.remove_prefix(1);
                while (!name.empty() && (name.back() == ' ' || name.back() == '\t'))
                    name.remove_suffix(1);
                key = common::printable(name, 40);
            }
        }
        // The parser's text may quote the faulty character itself (a line end, an
        // escape sequence).
        std::string message = common::printable(error.description(), 200);
        if (where.begin.column > 0)
            message += " (column " + std::to_string(where.begin.column) + ")";
        reporter.fail(where, key, message);
    }
    return readConfig(reporter, root);
}

BridgeConfig loadConfig(const std::string& path) {
    // Opened as binary so that the parser sees the bytes as they are in the file.
    std::ifstream file(path, std::ios::binary);
    if (!file)
        throw ConfigError(path + ": cannot be read: " + std::string(std::strerror(errno)));
    // An empty file is no read error: it gives an empty text and an empty table, which readConfig
    // refuses because there are no boards or lines.
    std::ostringstream text;
    text << file.rdbuf();
    if (file.bad())
        throw ConfigError(path + ": read error: " + std::string(std::strerror(errno)));
    return parseConfig(text.str(), path);
}

// Builds an ID from the host name, so that bridges on differently named hosts do not meet under
// one client ID, for which an MQTT broker would drop the earlier connection. If the host name
// cannot be read or is empty, the fixed part stands alone.
std::string defaultClientId() {
    char host[256] = {};
    // One byte less than the buffer: gethostname need not terminate a name it cuts off, and the
    // last zero byte stays in place.
    if (::gethostname(host, sizeof host - 1) != 0)
        host[0] = '\0';
    std::string id = "tolvane-mqtt";
    std::string cleaned;
    for (const char* c = host; *c != '\0' && cleaned.size() < 40; ++c) {
        // The character is compared by hand and not with isalnum, so the result does not depend on
        // the locale. Others become an underscore, "pi 4" turning into "pi_4", and at most 40
        // characters are taken.
        const bool allowed = (*c >= 'A' && *c <= 'Z') || (*c >= 'a' && *c <= 'z') ||
                             (*c >= '0' && *c <= '9') || *c == '-' || *c == '_' || *c == '.';
        cleaned += allowed ? *c : '_';
    }
    if (!cleaned.empty())
        id += "-" + cleaned;
    return id;
}

bool WebConfig::loopback() const {
    in_addr v4{};
    in6_addr v6{};
    if (::inet_pton(AF_INET, address.c_str(), &v4) == 1)
        return (ntohl(v4.s_addr) >> 24) == 127;
    return ::inet_pton(AF_INET6, address.c_str(), &v6) == 1 && IN6_IS_ADDR_LOOPBACK(&v6);
}

std::string WebConfig::listenText() const {
    // A colon occurs in IPv6 addresses only, and the brackets keep it apart from the port: "::1"
    // and 8080 give "[::1]:8080", which parseListen reads back to the same values.
    const bool v6 = address.find(':') != std::string::npos;
    return (v6 ? "[" + address + "]" : address) + ":" + std::to_string(port);
}

// Returns the first problem found, or an empty string when the description is fine. It takes a
// plain BoardDescription and no TOML, so it can check one from any source. The texts begin with
// "relay", "input" or "momentary", which readDescription uses to pick the key.
std::string descriptionProblem(const BoardDescription& description) {
    for (const bool relays : {true, false})
        for (int k = 0; k < relay::kRelayCount; ++k) {
            const std::string& name = (relays ? description.relays : description.inputs)[k];
            const std::string what = std::string(relays ? "relay " : "input ") + std::to_string(k) + "'s name";
            if (name.size() > kMaxNameLength)
                return what + " is longer than " + std::to_string(kMaxNameLength) + " bytes";
            // Taken as unsigned char because the bytes of UTF-8 letters are 0x80 and above: as
            // signed values they would be negative, fall below 0x20 and be refused as control
            // characters.
            if (std::any_of(name.begin(), name.end(), [](unsigned char c) { return c < 0x20 || c == 0x7F; }))
                return what + " holds a control character";
        }
    for (int k = 0; k < relay::kRelayCount; ++k) {
        const std::uint32_t ms = description.pulseMs[k];
        if (ms != 0 && (ms < BoardDescription::kMinPulseMs || ms > BoardDescription::kMaxPulseMs))
            return "relay " + std::to_string(k) + "'s pulse_ms " + std::to_string(ms) + " is not " +
                   std::to_string(BoardDescription::kMinPulseMs) + " to " +
                   std::to_string(BoardDescription::kMaxPulseMs);
        // Reached after the range check, so a length other than 0 is a valid one here. A relay
        // with a pulse length need not be momentary; the rule goes one way.
        if (description.momentary[k] && ms == 0)
            return "momentary relay " + std::to_string(k) + " needs a pulse_ms (how long a press holds it on)";
    }
    return {};
}

std::string describeLink(const client::LinkAddress& link) {
    return link.describe();
}

} // namespace mqtt_bridge
