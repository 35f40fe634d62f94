/*
 * Works out a simulated board's answer to one request frame and carries out the resulting change.
 * answerRequest() leaves the state as it is and returns the reply together with an Effect; the
 * caller hands that to applyEffect() when the change is to happen, so reply and change can be
 * timed apart.
 */
#include "board_state.h"

#include "frame.h"

#include <string>

namespace board {

std::array<std::uint8_t, kVersionLength> BoardState::defaultVersion() {
    static constexpr char kText[] = "TOLVANE-B V1.0"; // padded with zero bytes to 16
    std::array<std::uint8_t, kVersionLength> version{};
    // sizeof counts the closing zero, 15 here, so the loop copies 14 characters and the last two
    // bytes stay zero.
    for (std::size_t i = 0; i + 1 < sizeof kText && i < kVersionLength; ++i)
        version[i] = static_cast<std::uint8_t>(kText[i]);
    return version;
}

namespace {

std::string parameterProblem(relay::ParameterRule rule) {
    switch (rule) {
    case relay::ParameterRule::DeviceId:
        return "ID outside " + std::to_string(relay::kMinDeviceId) + "-" +
               std::to_string(relay::kMaxDeviceId);
    case relay::ParameterRule::BaudIndex:
        return "baud index above 5";
    case relay::ParameterRule::RelayMask:
        return "relay mask with bits 4-7 set";
    case relay::ParameterRule::Zero:
        break;
    }
    return "bad parameter";
}

} // namespace

// No answer at all means silence: the frame is too short or for another ID. The check byte is good
// when the XOR of everything but the first and last byte is 0: for 68 01 A2 01 00 A2 16,
// 01^A2^01^00^A2 = 0.
std::optional<Answer> answerRequest(const BoardState& state, std::span<const std::uint8_t> frame,
                                    SetIdReply setIdReply) {
    if (frame.size() < relay::kFrameOverhead || frame[relay::kOffAddress] != state.id)
        return std::nullopt;

    Answer answer;
    // A refusal carries one zero data byte and leaves the effect unset, so it changes nothing on
    // the board.
    auto fail = [&](std::uint8_t status, std::string note) {
        answer.reply = relay::buildReply(state.id, status, std::array<std::uint8_t, 1>{0x00});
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
    const relay::CommandInfo* info = relay::findCommand(command);
    if (!info)
        return fail(relay::status::UnknownCommand, "unknown command");
    if (!relay::parameterValid(command, parameter))
        return fail(relay::status::BadParameter, parameterProblem(info->parameter));

    std::vector<std::uint8_t> data{0x00};
    // When the ID changes from 1 to 5, the reply comes from 1, or from 5 with FromNewId.
    std::uint8_t from = state.id;
    switch (command) {
    case relay::cmd::SetId:
        answer.effect = {Effect::Kind::SetId, parameter};
        if (setIdReply == SetIdReply::FromNewId)
            from = parameter;
        break;
    case relay::cmd::SetBaud:
        answer.effect = {Effect::Kind::SetBaud, parameter};
        break;
    case relay::cmd::RelayOn:
        answer.effect = {Effect::Kind::RelaysOn, parameter};
        break;
    case relay::cmd::RelayOff:
        answer.effect = {Effect::Kind::RelaysOff, parameter};
        break;
    case relay::cmd::ReadVersion:
        data.assign(state.version.begin(), state.version.end());
        break;
    case relay::cmd::ReadState: {
        const auto bytes = relay::encodeState({state.inputs, state.relays});
        data.assign(bytes.begin(), bytes.end());
        break;
    }
    case relay::cmd::Reset:
        answer.effect = {Effect::Kind::Reset, 0};
        break;
    }
    answer.reply = relay::buildReply(from, relay::status::Ok, data);
    return answer;
}

// Stores values unchecked; answerRequest() has already refused those out of range.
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
        // Clears only the relays named in the mask: 0x05 with mask 0x04 leaves 0x01. The cast
        // brings ~ back from int to eight bits.
        state.relays &= static_cast<std::uint8_t>(~effect.value);
        break;
    case Effect::Kind::Reset:
        state.relays = 0;
        break;
    }
}

std::string versionDisplay(const std::array<std::uint8_t, kVersionLength>& version) {
    return relay::versionShown(relay::versionText(version.data(), version.size()));
}

} // namespace board
