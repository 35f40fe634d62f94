// The support library's "HOST:PORT" parser and text, and its ISO time stamps, on given
// time points and zone offsets.
#include "cli.h"
#include "host_port.h"
#include "text.h"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <stdexcept>
#include <string>

using namespace std::chrono_literals;

namespace {

// Checks parsing and formatting helpers with tables of literal inputs and expected results; every
// input is fixed here, including time points and offsets, so no clock or local zone is read. Two
// small builders supply the rule sets that make one address parser behave as a client's or a
// listener's: the client set below fills in port 20108 when the text names none. Rows that should
// parse are compared field by field, and refused ones by the exact exception text. The later tests
// cover number reading, the host check, the trip from address to text and back, and time stamps
// under several form settings.
common::HostPortRules clientRules() {
    common::HostPortRules rules;
    rules.defaultPort = 20108;
    return rules;
}

common::HostPortRules listenerRules() {
    common::HostPortRules rules;
    rules.defaultHost = "127.0.0.1";
    rules.portZero = true;
    return rules;
}

TEST(HostPort, OneParserServesAClientAndAListener) {
    const struct {
        const char* text;
        bool listener;
        std::optional<common::HostPort> parsed; // nothing: refused
        // Rows that parse leave this out, and the loop reads it only for refused rows.
        const char* error = "";
    } cases[] = {
        {"board-7.lan:65535", false, common::HostPort{"board-7.lan", 65535}},
        {"localhost", false, common::HostPort{"localhost", 20108}},
        {"::1", false, common::HostPort{"::1", 20108}},
        {"fe80::1%eth0", false, common::HostPort{"fe80::1%eth0", 20108}},
        {"[::1]:9", false, common::HostPort{"::1", 9}},
        {"[::1]", false, common::HostPort{"::1", 20108}},
        {"20108", false, common::HostPort{"20108", 20108}}, // a client takes digits for a host
        {"host:0", false, std::nullopt, "bad port in 'host:0': expected a number from 1 to 65535"},
        {"127.0.0.1:80:1", false, std::nullopt,
         "bad address '127.0.0.1:80:1': an IPv6 address with a port goes in brackets, [ADDR]:PORT; an "
         "IPv4 address or name takes one ':PORT'"},
        {":20108", false, std::nullopt, "bad host ':20108': no host name or address"},
        {"a;rm -rf", false, std::nullopt, "bad host 'a;rm -rf': not a host name or address"},
        {"[::1", false, std::nullopt, "bad host '[::1': missing ']'"},
        {"[::1]x", false, std::nullopt, "bad host '[::1]x': expected ':PORT' after ']'"},
        {"host:", false, std::nullopt, "bad port in 'host:': expected a number from 1 to 65535"},
        {"host:-1", false, std::nullopt, "bad port in 'host:-1': expected a number from 1 to 65535"},
        {"", false, std::nullopt, "bad host '': no host name or address"},
        // A listener: port 0 picks a free one, a port alone is on loopback, a host needs a port.
        {"127.0.0.1:0", true, common::HostPort{"127.0.0.1", 0}},
        {"[::1]:20108", true, common::HostPort{"::1", 20108}},
        {"20108", true, common::HostPort{"127.0.0.1", 20108}},
        {"nowhere", true, std::nullopt, "bad address 'nowhere': expected HOST:PORT"},
        {"127.0.0.1:65536", true, std::nullopt,
         "bad port in '127.0.0.1:65536': expected a number from 0 to 65535"},
    };
    for (const auto& c : cases) {
        const auto rules = c.listener ? listenerRules() : clientRules();
        if (c.parsed) {
            const common::HostPort got = common::parseHostPort(c.text, rules);
            EXPECT_EQ(got.host, c.parsed->host) << c.text;
            EXPECT_EQ(got.port, c.parsed->port) << c.text;
            continue;
        }
        try {
            // Reaching the line after this call means nothing was thrown. The failure recorded
            // there is non-fatal, so the remaining rows still run.
            common::parseHostPort(c.text, rules);
            ADD_FAILURE() << "took " << c.text;
        } catch (const std::invalid_argument& e) {
            // The whole message is compared, so rewording an error in the parser means changing
            // its row here too.
            EXPECT_EQ(std::string(e.what()), c.error);
        }
    }
    // A text far longer than a host name: refused in one short line.
    try {
        common::parseHostPort("127.0.0.1:" + std::string(100000, '7'), clientRules());
        ADD_FAILURE() << "took a long text";
    } catch (const std::invalid_argument& e) {
        // The input has over 100,000 characters, so a message under 120 cannot be quoting it in
        // full.
        EXPECT_LT(std::string(e.what()).size(), 120u);
        EXPECT_NE(std::string(e.what()).find("longer than a host name can be"), std::string::npos);
    }
}

// The one number reader of the three programs: digits of the base only, within the
// maximum, an overflow no number.
TEST(Numbers, ReadNumberTakesDigitsOfItsBaseOnly) {
    using common::readNumber;
    // The maximum is inclusive: 254 passes against 254 and 255 does not. The row with ~0ULL rules
    // out refusal by a smaller limit, so its 23 digits have to be caught as an overflow of the
    // 64-bit value.
    const struct {
        const char* text;
        int base;
        unsigned long long maximum;
        std::optional<unsigned long long> value;
    } cases[] = {
        {"254", 10, 254, 254},      {"255", 10, 254, std::nullopt}, {"0", 10, 10, 0},
        {"1F", 16, 255, 31},        {"1f", 16, 255, 31},            {"1010", 2, 15, 10},
        {"102", 2, 15, std::nullopt}, {"", 10, 10, std::nullopt},   {"-1", 10, 10, std::nullopt},
        {"+1", 10, 10, std::nullopt}, {" 1", 10, 10, std::nullopt}, {"0x1F", 16, 255, std::nullopt},
        {"99999999999999999999999", 10, ~0ULL, std::nullopt}, {"1e3", 10, 5000, std::nullopt},
    };
    // Comparing optionals keeps a parsed 0 apart from no number at all.
    for (const auto& c : cases)
        EXPECT_EQ(readNumber(c.text, c.base, c.maximum), c.value) << c.text << " base " << c.base;
    EXPECT_EQ(common::parseNumber("7", 1, 10, "--x"), 7);
    // 0 and 11 sit just outside the inclusive range 1 to 10; the others are a non-digit and a
    // value too big for 64 bits.
    for (const char* bad : {"0", "11", "x", "99999999999999999999"})
        EXPECT_THROW(common::parseNumber(bad, 1, 10, "--x"), common::UsageError) << bad;
}

// A dotted quad is an IPv4 address or nothing: no name is all numbers.
TEST(HostPort, ADottedQuadOutOfRangeIsMalformed) {
    EXPECT_FALSE(common::isHostText("999.1.1.1"));
    EXPECT_FALSE(common::isHostText("1.2.3"));
    EXPECT_TRUE(common::isHostText("192.0.2.7"));
    // One label that is not all digits makes this a name, so the quad rule does not apply.
    EXPECT_TRUE(common::isHostText("10.0.0.1a.example"));
    // Digits without a dot still pass, in line with the client row that takes "20108" as a host.
    EXPECT_TRUE(common::isHostText("1234"));
}

TEST(HostPort, TextPutsAnIpv6AddressInBracketsAndParsesBack) {
    EXPECT_EQ(common::hostPortText("127.0.0.1", 20108), "127.0.0.1:20108");
    EXPECT_EQ(common::hostPortText("board.lan", 1), "board.lan:1");
    EXPECT_EQ(common::hostPortText("::1", 502), "[::1]:502");
    for (const char* host : {"127.0.0.1", "::1", "board.lan"}) {
        // Port 4001 differs from the client default of 20108, so a port lost on the way would show
        // up instead of being filled in.
        const auto back = common::parseHostPort(common::hostPortText(host, 4001), clientRules());
        EXPECT_EQ(back.host, host);
        EXPECT_EQ(back.port, 4001);
    }
}

// One instant is printed under several offsets and forms, so differences between rows come from
// those two inputs alone. The last check sits 1 ms before the epoch: rounding down gives second -1
// plus 999 ms, hence 23:59:59.999, where rounding toward zero would leave a negative fraction.
TEST(IsoTime, GivenOffsetsAndForms) {
    // 2026-12-15T14:03:07.412345Z
    const std::chrono::system_clock::time_point when{1797343387412345us};
    common::IsoTimeForm timeOfDay;
    timeOfDay.date = false;
    timeOfDay.zone = false;
    // Copied after date and zone are switched off, so it inherits both settings and only widens
    // the fraction from three digits to six.
    common::IsoTimeForm micro = timeOfDay;
    micro.fractionDigits = 6;
    common::IsoTimeForm noZone;
    noZone.zone = false;
    // The basic form drops the dashes and colons and also the fraction, as its rows show.
    common::IsoTimeForm basic;
    basic.basic = true;
    common::IsoTimeForm basicNoZone = basic;
    basicNoZone.zone = false;
    const struct {
        // Seconds east of UTC, negative to the west: 5 * 3600 + 30 * 60 is 19800, which moves
        // 14:03 to 19:33 and prints as +05:30.
        int offset;
        common::IsoTimeForm form;
        const char* text;
    } cases[] = {
        {0, {}, "2026-12-15T14:03:07.412+00:00"},
        {5 * 3600 + 30 * 60, {}, "2026-12-15T19:33:07.412+05:30"},
        {-15 * 3600, {}, "2026-12-14T23:03:07.412-15:00"}, // the day before
        {3600, noZone, "2026-12-15T15:03:07.412"},
        {0, timeOfDay, "14:03:07.412"},
        {0, micro, "14:03:07.412345"},
        {-(3 * 3600 + 30 * 60), basic, "20261215T103307-0330"},
        {3600, basicNoZone, "20261215T150307"}, // a file name: no ':'
    };
    for (const auto& c : cases)
        EXPECT_EQ(common::isoTime(when, c.offset, c.form), c.text) << c.text;
    // Before 1970 the fraction still counts up from the whole second.
    EXPECT_EQ(common::isoTime(std::chrono::system_clock::time_point{-1ms}, 0),
              "1969-12-31T23:59:59.999+00:00");
}

} // namespace
