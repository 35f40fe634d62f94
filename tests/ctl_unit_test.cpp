// The pure parts of tolvanectl and of the shared command-line support: option
// parsing, the scan's per-try wait, the text helpers and the owning descriptor.
#include "cli.h"
#include "command_line.h"
#include "json.h"
#include "scan_timing.h"
#include "text.h"
#include "unique_fd.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <regex>

using namespace std::chrono_literals;

namespace {

// argv for the parsers, owning its strings.
struct Argv {
    explicit Argv(std::vector<std::string> words) : words_(std::move(words)) {
        for (auto& w : words_)
            pointers_.push_back(w.data());
        pointers_.push_back(nullptr);
    }
    int argc() const { return static_cast<int>(words_.size()); }
    char** argv() { return pointers_.data(); }

private:
    std::vector<std::string> words_;
    std::vector<char*> pointers_;
};

struct Parsed {
    ctl::Parse outcome;
    ctl::Options options;
    std::string error;
};

Parsed parse(std::vector<std::string> words) {
    words.insert(words.begin(), "tolvanectl");
    Argv argv(words);
    Parsed p;
    p.outcome = ctl::parseCommandLine(argv.argc(), argv.argv(), p.options, p.error);
    return p;
}

TEST(ScanTryWait, NeverShorterThanTheFirstTryMarginAndWidenedByTheSlowestBoard) {
    const struct {
        std::chrono::microseconds wire;
        std::optional<std::chrono::microseconds> longest;
        std::optional<std::chrono::milliseconds> given;
        std::chrono::milliseconds wait;
    } cases[] = {
        {15625us, std::nullopt, std::nullopt, 46ms},  // 9600 baud, no board yet: wire + 30 ms
        {15625us, 200us, std::nullopt, 46ms},         // a fast board does not shorten the wait
        {15625us, 40ms, std::nullopt, 96ms},          // a 40 ms board widens it for every later try
        {1303us, 0us, std::nullopt, 32ms},            // 115200 baud
        {0us, std::nullopt, std::nullopt, 30ms},
        {15625us, 40ms, 20ms, 20ms},                  // --timeout replaces the rule
    };
    for (const auto& c : cases)
        EXPECT_EQ(relay::scanTryWait(c.wire, 30ms, c.longest, c.given), c.wait)
            << c.wire.count() << " us wire, longest " << (c.longest ? c.longest->count() : -1);
    // After a fast board, then a slow one, the wait never goes back down.
    std::optional<std::chrono::microseconds> longest;
    std::chrono::milliseconds previous{0};
    for (auto seen : {100us, 40000us, 500us}) {
        longest = std::max(longest.value_or(0us), seen);
        const auto wait = relay::scanTryWait(15625us, 30ms, longest);
        EXPECT_GE(wait, previous);
        EXPECT_GE(wait, std::chrono::ceil<std::chrono::milliseconds>(15625us + *longest));
        previous = wait;
    }
}

TEST(CommandLine, GnuConventionsShortFormsAndTheDoubleDash) {
    // Options before and after the command, short and long, grouped, with '='.
    Parsed p = parse({"state", "-jv", "-t", "127.0.0.1:9", "--id=7", "-T300", "-r", "2"});
    ASSERT_EQ(p.outcome, ctl::Parse::Run) << p.error;
    EXPECT_TRUE(p.options.json);
    EXPECT_TRUE(p.options.verbose);
    EXPECT_EQ(p.options.id, 7);
    EXPECT_EQ(p.options.timeout, 300ms);
    EXPECT_EQ(p.options.retries, 2);
    EXPECT_EQ(p.options.link.port, 9);

    p = parse({"-t", "127.0.0.1", "watch", "-c", "3", "--interval", "50", "-q"});
    ASSERT_EQ(p.outcome, ctl::Parse::Run) << p.error;
    EXPECT_EQ(p.options.count, 3);
    EXPECT_EQ(p.options.interval, 50ms);
    EXPECT_TRUE(p.options.quiet);

    // After "--" a word that looks like an option is an operand.
    p = parse({"-t", "127.0.0.1", "--", "state", "--json"});
    EXPECT_EQ(p.outcome, ctl::Parse::Error);
    EXPECT_EQ(p.error, "unexpected argument '--json' after state");
    p = parse({"-t", "127.0.0.1", "--", "state"});
    EXPECT_EQ(p.outcome, ctl::Parse::Run) << p.error;

    EXPECT_EQ(parse({"-V"}).outcome, ctl::Parse::Version);
    EXPECT_EQ(parse({"--verbose", "-t", "127.0.0.1", "state"}).outcome, ctl::Parse::Run);
    EXPECT_EQ(parse({"state", "--version"}).outcome, ctl::Parse::Version);
    EXPECT_EQ(parse({"-h", "-x"}).outcome, ctl::Parse::Error); // a bad option is still one
    EXPECT_EQ(parse({"--help"}).outcome, ctl::Parse::Help);

    p = parse({"-s", "/dev/ttyUSB0", "-b", "38400", "scan", "-a", "--bauds", "9600,4800"});
    ASSERT_EQ(p.outcome, ctl::Parse::Run) << p.error;
    EXPECT_TRUE(p.options.all);
    EXPECT_EQ(p.options.bauds, (std::vector<int>{9600, 4800}));
    EXPECT_EQ(p.options.link.baud, 38400);
}

TEST(CommandLine, MistakesGiveOneLineEachWithLongArgumentsShortened) {
    const std::string longText(100000, '7');
    const struct {
        std::vector<std::string> args;
        std::string error;
    } cases[] = {
        {{"-t", "127.0.0.1", "-x", "state"}, "unknown option '-x'"},
        {{"-t", "127.0.0.1", "--frobnicate", "state"}, "unknown option '--frobnicate'"},
        // Long options are written in full; a start of one lists what it may stand for.
        {{"-t", "127.0.0.1", "--ver", "state"}, "unknown option '--ver': options are written in full (--verbose, --version)"},
        {{"-t", "127.0.0.1", "--verb", "state"}, "unknown option '--verb': options are written in full (--verbose)"},
        {{"-t", "127.0.0.1", "state", "--inter", "50"}, "unknown option '--inter': options are written in full (--interval)"},
        {{"-t", "127.0.0.1", "--ti=5", "state"}, "unknown option '--ti': options are written in full (--timeout)"},
        // An option after the command is named as written, not the command before it.
        {{"-t", "127.0.0.1", "state", "--frob"}, "unknown option '--frob'"},
        // Control bytes in an argument never reach the terminal as they are.
        {{"-t", "127.0.0.1", "x\x1b[31mRED\x07"}, "unknown command 'x\\x1B[31mRED\\x07'"},
        {{"-t", "127.0.0.1", "--id", "1\n2", "state"}, "ID must be a number from 1 to 254, not '1\\x0A2'"},
        {{"-t", "127.0.0.1", "--json=yes", "state"}, "option --json takes no value"},
        {{"-t", "127.0.0.1", "-i"}, "option -i needs a value"},
        {{"-t", "127.0.0.1", "state", "-c", "0"}, "--count must be a number from 1 to 1000000000, not '0'"},
        {{"-t", "127.0.0.1", "state", "-c", "2"}, "option -c belongs to the watch command"},
        {{"-t", "127.0.0.1", "-q", "-j", "state"}, "--quiet and --json exclude each other"},
        {{"-t", "127.0.0.1:35489:1", "state"},
         "bad address '127.0.0.1:35489:1': an IPv6 address with a port goes in brackets, [ADDR]:PORT; an "
         "IPv4 address or name takes one ':PORT'"},
        // Numbers only, with dots: an IPv4 address, so one out of range is malformed.
        {{"-t", "999.1.1.1", "state"}, "bad host '999.1.1.1': not an IPv4 address (four numbers from 0 to 255)"},
        {{"-t", "127.0.0.1", "set-id", "5", "--force", "state"}, "unexpected argument 'state' after set-id"},
        {{"-t", "127.0.0.1", "state", "--force"}, "option --force belongs to the set-id command"},
        {{"-t", "127.0.0.1", "--id", longText, "state"},
         "ID must be a number from 1 to 254, not '" + std::string(29, '7') + "..." + std::string(28, '7') + "'"},
        {{"-t", "127.0.0.1", longText},
         "unknown command '" + std::string(29, '7') + "..." + std::string(28, '7') + "'"},
        {{"-t", std::string(300, 'h'), "state"},
         "bad host '" + std::string(29, 'h') + "..." + std::string(28, 'h') + "': longer than a host name can be"},
        {{"-t", "127.0.0.1:" + std::string(240, '7'), "state"},
         "bad port in '127.0.0.1:" + std::string(19, '7') + "..." + std::string(28, '7') +
             "': expected a number from 1 to 65535"},
        {{"-t", "127.0.0.1:" + longText, "state"},
         "bad host '127.0.0.1:" + std::string(19, '7') + "..." + std::string(28, '7') +
             "': longer than a host name can be"},
    };
    for (const auto& c : cases) {
        const Parsed p = parse(c.args);
        EXPECT_EQ(p.outcome, ctl::Parse::Error) << c.error;
        EXPECT_EQ(p.error, c.error);
        EXPECT_LT(p.error.size(), 200u);
    }
    // IPv6 without a port needs no brackets; with one it does.
    for (const char* text : {"::1", "fe80::1%lo", "[::1]:20108"})
        EXPECT_EQ(parse({"-t", text, "state"}).outcome, ctl::Parse::Run) << text;
}

// The shared parser as the other programs use it: an option whose value may be left
// out, operands after the options, and its messages.
TEST(SharedOptionParser, OptionalValuesOperandsAndMistakes) {
    const std::vector<common::OptionInfo> options = {{"pty", 0, true, 1, true}, {"id", 'i', true, 2}, {"quiet", 'q', false, 3}};
    auto parse = [&](std::vector<std::string> words, std::vector<std::pair<int, std::string>>& seen) {
        words.insert(words.begin(), "program");
        Argv argv(words);
        return common::parseOptions(argv.argc(), argv.argv(), options,
                                    [&](int key, const std::string& value, const std::string&) {
                                        seen.emplace_back(key, value);
                                    });
    };
    std::vector<std::pair<int, std::string>> seen;
    EXPECT_EQ(parse({"--pty", "/tmp/b", "-qi7"}, seen), std::vector<std::string>{"/tmp/b"});
    EXPECT_EQ(seen, (std::vector<std::pair<int, std::string>>{{1, ""}, {3, ""}, {2, "7"}}));
    seen.clear();
    EXPECT_TRUE(parse({"--pty=/tmp/b", "--", "-q"}, seen) == std::vector<std::string>{"-q"});
    EXPECT_EQ(seen, (std::vector<std::pair<int, std::string>>{{1, "/tmp/b"}}));
    for (const auto& [words, message] : std::vector<std::pair<std::vector<std::string>, std::string>>{
             {{"--quiet=1"}, "option --quiet takes no value"},
             {{"-x"}, "unknown option '-x'"},
             {{"--id"}, "option --id needs a value"},
             {{"-i"}, "option -i needs a value"},
             // "--pt" would be taken by getopt_long as --pty; "--quiet=1" as --quiet.
             {{"--pt", "/tmp/b"}, "unknown option '--pt': options are written in full (--pty)"},
             {{"--qu=1"}, "unknown option '--qu': options are written in full (--quiet)"},
             {{"--i"}, "unknown option '--i': options are written in full (--id)"}}) {
        try {
            parse(words, seen);
            ADD_FAILURE() << message;
        } catch (const common::UsageError& e) {
            EXPECT_EQ(std::string(e.what()), message);
        }
    }
}

TEST(Text, PrintableHexLatin1AndShortened) {
    EXPECT_EQ(common::printable(std::string("V1\x01\xFF", 4)), "V1\\x01\\xFF");
    // The backslash is escaped too, so "\\x41" in the input never reads as "A".
    EXPECT_EQ(common::printable("a\\x41"), "a\\x5Cx41");
    // Cut after the limit (counted in input bytes), with "..." to say so.
    EXPECT_EQ(common::printable("abcdef", 4), "abcd...");
    EXPECT_EQ(common::printable("abcd", 4), "abcd");
    EXPECT_EQ(common::printable(std::string("\x01\x02\x03", 3), 2), "\\x01\\x02...");
    EXPECT_EQ(common::latin1ToUtf8("A\xE9"), "A\xC3\xA9");
    // In JSON the board's bytes come out as \u escapes, the same for every byte.
    EXPECT_EQ(common::jsonLine(common::Json{{"v", common::latin1ToUtf8(std::string("a\"\x01\xE9", 4))}}),
              "{\"v\":\"a\\\"\\u0001\\u00e9\"}\n");
    EXPECT_EQ(common::shortened("short"), "short");
    EXPECT_EQ(common::shortened(std::string(61, 'x')).size(), 60u);
    EXPECT_EQ(common::shortened("abcdefghij", 9), "abc...hij");
}

// Whatever an argument, a host name or a message holds, a terminal gets no control
// sequence from it; text in other scripts stays readable.
TEST(Text, TerminalSafeEscapesControlsAndBytesThatAreNoUtf8) {
    const struct {
        std::string in;
        std::string out;
    } cases[] = {
        {"plain /dev/ttyUSB0", "plain /dev/ttyUSB0"},
        {"x\x1b[31mRED\x07", "x\\x1B[31mRED\\x07"},
        {std::string("nul\0tab\tdel\x7F", 12), "nul\\x00tab\\x09del\\x7F"},
        {"two\nlines\r", "two\\x0Alines\\x0D"},
        {"Gr\xC3\xBC\xC3\x9F""e \xE2\x82\xAC \xF0\x9F\x94\x8C", "Gr\xC3\xBC\xC3\x9F""e \xE2\x82\xAC \xF0\x9F\x94\x8C"},
        // C1 controls written in UTF-8 (CSI is U+009B) and the raw CSI byte.
        {"a\xC2\x9B""31mb \x9B""31m", "a\\xC2\\x9B31mb \\x9B31m"},
        // Overlong, surrogate, past U+10FFFF, cut short at the end.
        {"\xC0\xAF \xED\xA0\x80 \xF4\x90\x80\x80 \xE2\x82", "\\xC0\\xAF \\xED\\xA0\\x80 \\xF4\\x90\\x80\\x80 \\xE2\\x82"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(common::terminalSafe(c.in), c.out) << c.out;
    EXPECT_EQ(common::terminalSafe("first\nsecond\x1b", true), "first\nsecond\\x1B");
    // shortened() cuts first, then escapes: the escapes are never cut in half.
    EXPECT_EQ(common::shortened(std::string(40, '\x1b') + std::string(40, 'z')),
              [] {
                  std::string esc;
                  for (int i = 0; i < 29; ++i)
                      esc += "\\x1B";
                  return esc + "..." + std::string(28, 'z');
              }());
}

TEST(Text, IsoTimeHasDateMillisecondsAndZone) {
    const auto when = std::chrono::system_clock::time_point(1765814250123ms);
    const std::string text = common::isoTime(when);
    EXPECT_TRUE(std::regex_match(text, std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.123[+-]\d\d:\d\d)"))) << text;
}

TEST(UniqueFd, ClosesOnceWhenItsOwnerGoes) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    ::close(fds[1]);
    {
        common::UniqueFd owner(fds[0]);
        common::UniqueFd moved(std::move(owner));
        EXPECT_FALSE(owner.valid());
        EXPECT_EQ(moved.get(), fds[0]);
        EXPECT_GE(::fcntl(fds[0], F_GETFD), 0);
    }
    EXPECT_EQ(::fcntl(fds[0], F_GETFD), -1);
    common::UniqueFd released(::open("/dev/null", O_RDONLY));
    const int raw = released.release();
    EXPECT_GE(::fcntl(raw, F_GETFD), 0);
    ::close(raw);
}

} // namespace
