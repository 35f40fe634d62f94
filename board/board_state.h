// The simulated board's state and its answer to one request frame.
//
// No I/O here: the server gathers frames from a link, asks answerRequest() what to
// send back, and applies the answer's effect once the reply has gone out.
#pragma once

#include "frame.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace board {

inline constexpr std::size_t kVersionLength = relay::kVersionTextMax;

struct BoardState {
    std::uint8_t id = 1;
    std::uint8_t baudIndex = 1; // index into relay::kBaudRates; 1 = 9600
    std::uint8_t relays = 0;    // bit k set: relay k is on
    std::uint8_t inputs = 0;    // bit k set: input k is on
    std::array<std::uint8_t, kVersionLength> version = defaultVersion();

    static std::array<std::uint8_t, kVersionLength> defaultVersion();
};

// A change of state that a request asks for. It is applied when the reply is sent
// (or when it would have been sent, if a fault swallows the reply).
struct Effect {
    enum class Kind { None, SetId, SetBaud, RelaysOn, RelaysOff, Reset };
    Kind kind = Kind::None;
    std::uint8_t value = 0;
};

struct Answer {
    std::vector<std::uint8_t> reply;
    Effect effect;
    std::string note; // why the board answered with an error status, for the log
};

// Which address a Set ID reply comes from: a real board may answer from its new ID.
enum class SetIdReply { FromNewId, FromOldId };

// Answers one frame cut from the line (start, length and end byte already right).
// Returns nothing when the frame is addressed to another ID; the board stays silent then.
std::optional<Answer> answerRequest(const BoardState& state, std::span<const std::uint8_t> frame,
                                    SetIdReply setIdReply = SetIdReply::FromNewId);

void applyEffect(BoardState& state, const Effect& effect);

// The version text as shown (relay::versionShown).
std::string versionDisplay(const std::array<std::uint8_t, kVersionLength>& version);

} // namespace board
