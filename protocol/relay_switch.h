// Which relay frames take a board from the relays it has to the relays wanted: the
// one decision behind toggle and an exact set, shared by every program.
//
// Pure code: no I/O, no clock.
#pragma once

#include "frame.h"

#include <cstdint>

namespace relay {

// An off frame for the relays going off, an on frame for those going on; a mask of 0
// is no frame. A relay that stays on is in neither mask, so it never drops on the way.
// The off frame goes first: two relays that must never be on together (a motor's two
// directions) are not, even for a moment.
struct RelaySwitch {
    std::uint8_t off = 0;
    std::uint8_t on = 0;
    bool operator==(const RelaySwitch&) const = default;
};

constexpr RelaySwitch relaySwitch(std::uint8_t current, std::uint8_t wanted) {
    current &= kRelayMask;
    wanted &= kRelayMask;
    return {static_cast<std::uint8_t>(current & ~wanted), static_cast<std::uint8_t>(wanted & ~current)};
}

// Toggling `relays`: each of them the other way, the rest as they are.
constexpr std::uint8_t toggled(std::uint8_t current, std::uint8_t relays) {
    return static_cast<std::uint8_t>((current ^ relays) & kRelayMask);
}

} // namespace relay
