/*
 * Splits a user's address text into a host and a port, and joins the two again for display. The
 * parser first decides from brackets and colons where the host ends, then checks the host, then
 * the port, so a text with both wrong is reported for its host. The defaults in the rules fill in
 * only a part that the text leaves out. The text is judged by its form alone, with no name lookup,
 * and each refusal is thrown as std::invalid_argument.
 */
#include "host_port.h"

#include "text.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <cctype>
#include <stdexcept>

namespace common {
namespace {

// The longest name DNS can carry, with room for a port and brackets.
constexpr std::size_t kMaxText = 253 + 8;

bool allDigits(std::string_view text) {
    return !text.empty() &&
           std::all_of(text.begin(), text.end(), [](unsigned char c) { return std::isdigit(c); });
}

// inet_pton takes no zone, so only the part before '%' is tested; without a '%', find gives npos
// and substr keeps the whole text.
bool isIpv6Address(std::string_view text) {
    in6_addr address{};
    const std::string bare(text.substr(0, text.find('%'))); // the zone ("%eth0") aside
    return ::inet_pton(AF_INET6, bare.c_str(), &address) == 1;
}

// Digits and dots only, with a dot: no name (a name's last label is never a number),
// so it must be an IPv4 address in four parts of 0-255 ("999.1.1.1" is none).
bool isBadDottedQuad(std::string_view host) {
    // Digits without a dot pass as a possible name, so "8080" is not refused here.
    if (host.find('.') == std::string_view::npos ||
        !std::all_of(host.begin(), host.end(), [](unsigned char c) { return std::isdigit(c) || c == '.'; }))
        return false;
    in_addr address{};
    return ::inet_pton(AF_INET, std::string(host).c_str(), &address) != 1;
}

} // namespace

bool isHostText(std::string_view host) {
    return !host.empty() && !isBadDottedQuad(host) && std::all_of(host.begin(), host.end(), [](unsigned char c) {
        return std::isalnum(c) || c == '.' || c == '-' || c == '_' || c == ':' || c == '%';
    });
}

HostPort parseHostPort(std::string_view text, const HostPortRules& rules) {
    std::string shown(1, '\'');
    shown += shortened(text);
    shown += '\'';
    auto badHost = [&](const std::string& why) {
        return std::invalid_argument("bad host " + shown + ": " + why);
    };
    const long lowestPort = rules.portZero ? 0 : 1;
    const std::string portRange =
        "expected a number from " + std::to_string(lowestPort) + " to 65535";

    std::string_view host = text;
    std::optional<std::string_view> port;
    const std::size_t colon = text.find(':');
    const bool severalColons =
        colon != std::string_view::npos && text.find(':', colon + 1) != std::string_view::npos;
    // A bare "::1" passes this test and matches no branch below, so the whole text stays the host
    // and no port is set.
    if (!text.empty() && text.front() != '[' && severalColons && !isIpv6Address(text))
        throw std::invalid_argument("bad address " + shown +
                                    ": an IPv6 address with a port goes in brackets, [ADDR]:PORT; "
                                    "an IPv4 address or name takes one ':PORT'");
    // The limit covers the whole text: 253 bytes of name, two brackets and ":65535" make 261.
    if (text.size() > kMaxText)
        throw badHost("longer than a host name can be");
    if (!text.empty() && text.front() == '[') {
        const std::size_t close = text.find(']');
        if (close == std::string_view::npos)
            throw badHost("missing ']'");
        // For "[::1]:80" the bracket closes at index 4, so the host is the three characters "::1"
        // and the rest is ":80".
        host = text.substr(1, close - 1);
        const std::string_view rest = text.substr(close + 1);
        if (!rest.empty()) {
            if (rest.front() != ':')
                throw badHost("expected ':PORT' after ']'");
            port = rest.substr(1);
        }
    } else if (colon != std::string_view::npos && !severalColons) {
        // "name:" yields an empty port that still counts as given, so it is refused below instead
        // of taking the default port.
        host = text.substr(0, colon);
        port = text.substr(colon + 1);
    } else if (rules.defaultHost && allDigits(text)) {
        host = *rules.defaultHost;
        port = text;
    }
    // ":80" ends here even with a default host, which serves only a text of digits alone.
    if (host.empty())
        throw badHost("no host name or address");
    // isHostText would refuse this too, but with a less exact message.
    if (isBadDottedQuad(host))
        throw badHost("not an IPv4 address (four numbers from 0 to 255)");
    if (!isHostText(host))
        throw badHost("not a host name or address");

    HostPort result;
    result.host = std::string(host);
    if (!port) {
        if (!rules.defaultPort)
            throw std::invalid_argument("bad address " + shown + ": expected HOST:PORT");
        result.port = *rules.defaultPort;
        return result;
    }
    // At most five digits keep std::stol from overflowing; "00080" is still read as 80.
    if (!allDigits(*port) || port->size() > 5)
        throw std::invalid_argument("bad port in " + shown + ": " + portRange);
    const long value = std::stol(std::string(*port));
    if (value < lowestPort || value > 65535)
        throw std::invalid_argument("bad port in " + shown + ": " + portRange);
    result.port = static_cast<std::uint16_t>(value);
    return result;
}

std::string hostPortText(std::string_view host, std::uint16_t port) {
    const bool v6 = host.find(':') != std::string_view::npos;
    std::string text;
    // The 8 extra bytes hold two brackets and the longest port, ":65535".
    text.reserve(host.size() + 8);
    if (v6)
        text += '[';
    text += host;
    if (v6)
        text += ']';
    text += ':';
    text += std::to_string(port);
    return text;
}

} // namespace common
