#include "board_state.h"

#include "frame.h"

#include <cstdio>

namespace board {

std::array<std::uint8_t, kVersionLength> BoardState::defaultVersion() {
    static constexpr char kText[] = "TOLVANE-B V1.0"; // padded with zero bytes to 16
    std::array<std::uint8_t, kVersionLength> version{};
    for (std::size_t i = 0; i + 1 < sizeof kText && i < kVersionLength; ++i)
        version[i] = static_cast<std::uint8_t>(kText[i]);
    return version;
}

std::vector<std::uint8_t> buildReply(std::uint8_t address, std::uint8_t status,
                                     const std::vector<std::uint8_t>& data) {
    std::vector<std::uint8_t> frame;
    frame.reserve(data.size() + relay::kFrameOverhead);
    frame.push_back(relay::kFrameStart);
    frame.push_back(address);
    frame.push_back(status);
    frame.push_back(static_cast<std::uint8_t>(data.size()));
    frame.insert(frame.end(), data.begin(), data.end());
    frame.push_back(relay::xorOf(frame.data() + 1, frame.size() - 1));
    frame.push_back(relay::kFrameEnd);
    return frame;
}

std::optional<Answer> answerRequest(const BoardState& state,
                                    const std::vector<std::uint8_t>& frame) {
    if (frame.size() < relay::kFrameOverhead || frame[relay::kOffAddress] != state.id)
        return std::nullopt;

    Answer answer;
    auto fail = [&](std::uint8_t status, std::string note) {
        answer.reply = buildReply(state.id, status, {0x00});
        answer.note = std::move(note);
        return answer;
    };

    // Check byte first: with a damaged frame no other field can be trusted.
    if (relay::xorOf(frame.data() + 1, frame.size() - 2) != 0)
        return fail(relay::status::BadCheck, "bad check byte");
    // Every command carries exactly one parameter byte.
    if (frame[relay::kOffLength] != 1)
        return fail(relay::status::BadLength, "length field is not 1");

    const std::uint8_t command = frame[relay::kOffCode];
    const std::uint8_t parameter = frame[relay::kOffData];
    std::vector<std::uint8_t> data{0x00};
    switch (command) {
    case relay::cmd::SetId:
        if (parameter < 1 || parameter > 254)
            return fail(relay::status::BadParameter, "ID outside 1-254");
        answer.effect = {Effect::Kind::SetId, parameter};
        break;
    case relay::cmd::SetBaud:
        if (parameter >= relay::kBaudRates.size())
            return fail(relay::status::BadParameter, "baud index above 5");
        answer.effect = {Effect::Kind::SetBaud, parameter};
        break;
    case relay::cmd::RelayOn:
    case relay::cmd::RelayOff:
        if (parameter & ~kRelayMaskBits)
            return fail(relay::status::BadParameter, "relay mask with bits 4-7 set");
        answer.effect = {command == relay::cmd::RelayOn ? Effect::Kind::RelaysOn
                                                        : Effect::Kind::RelaysOff,
                         parameter};
        break;
    case relay::cmd::ReadVersion:
        data.assign(state.version.begin(), state.version.end());
        break;
    case relay::cmd::ReadState:
        data = {activeLow(state.inputs), activeLow(state.relays)};
        break;
    case relay::cmd::Reset:
        answer.effect = {Effect::Kind::Reset, 0};
        break;
    default:
        return fail(relay::status::UnknownCommand, "unknown command");
    }
    answer.reply = buildReply(state.id, relay::status::Ok, data);
    return answer;
}

void applyEffect(BoardState& state, const Effect& effect) {
    switch (effect.kind) {
    case Effect::Kind::None:
        break;
    case Effect::Kind::SetId:
        state.id = effect.value;
        break;
    case Effect::Kind::SetBaud:
        state.baudIndex = effect.value;
        break;
    case Effect::Kind::RelaysOn:
        state.relays |= effect.value;
        break;
    case Effect::Kind::RelaysOff:
        state.relays &= static_cast<std::uint8_t>(~effect.value);
        break;
    case Effect::Kind::Reset:
        state.relays = 0;
        break;
    }
}

std::string versionDisplay(const std::array<std::uint8_t, kVersionLength>& version) {
    std::string text;
    for (std::uint8_t byte : version) {
        if (byte == 0)
            break;
        if (byte >= 0x20 && byte < 0x7F && byte != '"' && byte != '\\') {
            text.push_back(static_cast<char>(byte));
        } else {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\x%02X", byte);
            text += escaped;
        }
    }
    return text;
}

} // namespace board
