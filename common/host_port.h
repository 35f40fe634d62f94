// The TCP address "HOST:PORT" as the programs without a window take it from a user and
// show it: one parser and one text for tolvanectl, the simulated board and the bridge.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace common {

struct HostPort {
    std::string host; // a name or address; an IPv6 address without brackets
    std::uint16_t port = 0;
};

// What a program fills in and allows beyond "HOST:PORT" and "[IPV6]:PORT".
struct HostPortRules {
    // "HOST" alone (also a bare IPv6 address) takes this port; without it a port is needed.
    std::optional<std::uint16_t> defaultPort;
    // "PORT" alone (digits only) is a port on this host; without it, it is a host name.
    std::optional<std::string> defaultHost;
    // Port 0 asks the system for a free port: a listener's choice, never a client's.
    bool portZero = false;
};

// Parses `text`. Text with more than one colon outside brackets must be an IPv6 address as
// a whole ("127.0.0.1:80:1" is neither an address with a port nor an IPv6 host). Throws
// std::invalid_argument with one line that quotes the text (shortened when long):
// "bad host 'X': ...", "bad port in 'X': expected a number from 1 to 65535" or
// "bad address 'X': ...".
HostPort parseHostPort(std::string_view text, const HostPortRules& rules);

// Whether `host` can be a host name or an address: letters, digits, '.', '-', '_', and the
// ':' and '%' of an IPv6 address and its zone.
bool isHostText(std::string_view host);

// "HOST:PORT", with an IPv6 address in brackets: "[::1]:20108".
std::string hostPortText(std::string_view host, std::uint16_t port);

} // namespace common
