// Fuzz target of the protocol core: the streaming frame cutter fed in random
// chunkings under random rules and time steps, the frame check and the builders.
//
// Input: a rules byte, an address byte, then the stream; every byte of the stream
// that is read as a chunk header (see below) cuts it into chunks of 1 to 64 bytes
// with time passing between them. Properties checked beyond the sanitizers:
//  - every frame the cutter takes passes the frame check and the rules;
//  - no cut reports more bytes than were fed, nor more than one frame's length;
//  - a reply built from the input's bytes, fed after the stream (in two chunks at a
//    split point from the input) once the torn-frame wait has passed, is cut back
//    byte for byte;
//  - the cutter's memory is its own fixed object: it holds no heap.
// Built as a libFuzzer program with clang (TOLVANE_FUZZ) and, with any compiler, as
// a replay program that runs the committed seeds (replay_main.cpp).
#include "frame.h"
#include "frame_cutter.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>

namespace {

using namespace std::chrono_literals;

[[noreturn]] void fail(const char* what) {
    std::fprintf(stderr, "core_fuzz: %s\n", what);
    std::abort();
}

struct Checker final : relay::CutSink {
    const relay::CutRules* rules = nullptr;
    std::size_t fed = 0;
    std::size_t covered = 0;
    std::array<std::uint8_t, relay::kMaxFrameLength> lastFrame{};
    std::size_t lastLength = 0;
    std::size_t frames = 0;

    void cut(const relay::Cut& found) override {
        if (found.count > fed)
            fail("a cut covers more bytes than were fed");
        if (found.bytes.size() > relay::kMaxFrameLength)
            fail("a cut hands out more than a frame's length");
        if (found.kind != relay::Cut::Kind::Damaged)
            covered += found.count;
        if (covered > fed)
            fail("the cuts cover more bytes than were fed");
        if (found.kind != relay::Cut::Kind::Frame)
            return;
        const std::uint8_t* frame = found.bytes.data();
        if (relay::checkFrame(frame, found.bytes.size()) != relay::FrameCheck::Ok)
            fail("a frame taken fails the frame check");
        if (frame[relay::kOffLength] > rules->maxDataLength)
            fail("a frame taken is longer than the rules allow");
        if (rules->addresses.any() && !rules->addresses.test(frame[relay::kOffAddress]))
            fail("a frame taken comes from an address the rules turn down");
        if (rules->command && frame[relay::kOffCode] == relay::status::Ok &&
            !relay::replyDataFits(*rules->command, frame[relay::kOffLength]))
            fail("a frame taken lacks the data its command needs");
        ++frames;
        lastLength = found.bytes.size();
        std::copy(found.bytes.begin(), found.bytes.end(), lastFrame.begin());
    }
};

// No 0x68 inside a built frame, so that no frame can start within it.
std::uint8_t noStart(std::uint8_t byte) {
    return byte == relay::kFrameStart ? byte + 1 : byte;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 2)
        return 0;
    const std::uint8_t mode = data[0];
    const std::uint8_t address = data[1];
    data += 2;
    size -= 2;

    relay::CutRules rules;
    if (mode & 0x01) {
        const auto command = relay::kCommands[(mode >> 4) % relay::kCommands.size()].code;
        rules = relay::CutRules::forRequest(relay::buildRequest(address, command, address));
    }
    rules.maxDataLength = (mode & 0x02) ? 16 : relay::kMaxDataLength;
    rules.damagedFrameIsConsumed = (mode & 0x04) != 0;
    rules.tornFrameWait = (mode & 0x08) ? 5ms : 500ms;

    static relay::FrameCutter cutter; // one object, reset per input: no allocation per run
    cutter.reset(rules);
    Checker checker;
    checker.rules = &cutter.rules();
    relay::FrameCutter::TimePoint now{std::chrono::seconds(1)};

    // The stream in chunks: a header byte gives the chunk length (1..64, low six bits)
    // and whether time passes before it (top two bits: none, 1 ms, 10 ms, 1 s).
    std::size_t at = 0;
    while (at < size) {
        const std::uint8_t header = data[at++];
        const std::size_t length = std::min<std::size_t>((header & 0x3F) + 1, size - at);
        static constexpr std::chrono::milliseconds kSteps[] = {0ms, 1ms, 10ms, 1000ms};
        now += kSteps[header >> 6];
        checker.fed += length;
        cutter.feed({data + at, length}, now, checker);
        at += length;
    }

    // A reply built from the input's first bytes, after the torn-frame wait, comes back
    // byte for byte when the rules take it.
    std::array<std::uint8_t, relay::kMaxDataLength> payload{};
    std::size_t payloadLength = std::min<std::size_t>(size, rules.maxDataLength);
    for (std::size_t i = 0; i < payloadLength; ++i)
        payload[i] = noStart(data[i]);
    if (payloadLength == relay::kFrameStart)
        --payloadLength;
    if (rules.command) {
        const relay::DataRule need = relay::findCommand(*rules.command)->replyData;
        payloadLength = std::clamp(payloadLength, need.min, need.max);
    }
    std::array<std::uint8_t, relay::kMaxFrameLength> frame;
    const std::size_t length = relay::writeReply(frame, noStart(address), relay::status::Ok,
                                                 std::span(payload.data(), payloadLength));
    const std::span<const std::uint8_t> built(frame.data(), length);
    if (relay::checkFrame(built.data(), built.size()) != relay::FrameCheck::Ok)
        fail("a built reply fails the frame check");
    const auto request = relay::buildRequest(address, mode, address);
    if (relay::checkFrame(request.data(), request.size()) != relay::FrameCheck::Ok)
        fail("a built request fails the frame check");

    now += std::chrono::duration_cast<std::chrono::milliseconds>(rules.tornFrameWait);
    cutter.expire(now, checker);
    const bool taken = !rules.addresses.any() || rules.addresses.test(built[relay::kOffAddress]);
    const bool echo = rules.echoOf && built.size() == relay::kRequestLength &&
                      std::equal(built.begin(), built.end(), rules.echoOf->begin());
    const std::size_t split = size > 0 ? data[0] % built.size() : 0;
    const std::size_t framesBefore = checker.frames;
    checker.fed += built.size();
    cutter.feed({built.data(), split}, now, checker);
    cutter.feed({built.data() + split, built.size() - split}, now, checker);
    if (taken && !echo) {
        if (checker.frames != framesBefore + 1 || checker.lastLength != built.size() ||
            !std::equal(built.begin(), built.end(), checker.lastFrame.begin()))
            fail("a built reply is not cut back byte for byte");
    } else if (checker.frames != framesBefore) {
        fail("a reply the rules turn down was taken");
    }
    if (cutter.holding())
        fail("bytes are held after a whole frame");
    return 0;
}
