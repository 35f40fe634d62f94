#include "frame.h"

namespace relay {

std::uint8_t xorOf(const std::uint8_t* bytes, std::size_t count) {
    std::uint8_t sum = 0;
    for (std::size_t i = 0; i < count; ++i)
        sum ^= bytes[i];
    return sum;
}

std::array<std::uint8_t, kRequestLength> buildRequest(std::uint8_t address, std::uint8_t code,
                                                      std::uint8_t parameter) {
    std::array<std::uint8_t, kRequestLength> frame{};
    frame[kOffAddress] = address;
    frame[kOffCode] = code;
    frame[kOffLength] = 1;
    frame[kOffData] = parameter;
    frame[5] = xorOf(frame.data() + 1, 4);
    frame[6] = kFrameEnd;
    frame[0] = kFrameStart;
    return frame;
}

FrameCheck checkFrame(const std::uint8_t* bytes, std::size_t count) {
    if (count == 0 || bytes[0] != kFrameStart || bytes[count - 1] != kFrameEnd)
        return FrameCheck::BadStartOrEnd;
    if (count < kFrameOverhead)
        return FrameCheck::TooShort;
    if (xorOf(bytes + 1, count - 2) != 0)
        return FrameCheck::BadCheck;
    if (static_cast<std::size_t>(bytes[kOffLength]) + kFrameOverhead != count)
        return FrameCheck::BadLength;
    return FrameCheck::Ok;
}

const char* statusText(std::uint8_t code) {
    switch (code) {
    case status::ResetFailed:
        return "Reset Device Error!";
    case status::BadLength:
        return "Length Error!";
    case status::BadCheck:
        return "XOR Error!";
    case status::UnknownCommand:
        return "Invalid Command!";
    case status::BadParameter:
        return "Parameter Error!";
    default:
        return nullptr;
    }
}

std::size_t replyDataNeeded(std::uint8_t command) {
    return command == cmd::ReadState ? 2 : 0;
}

std::string frame_text(const std::uint8_t* bytes, std::size_t count) {
    static constexpr char kDigits[] = "0123456789ABCDEF";
    std::string text;
    text.reserve(count * 3);
    for (std::size_t i = 0; i < count; ++i) {
        if (i > 0)
            text.push_back(' ');
        text.push_back(kDigits[bytes[i] >> 4]);
        text.push_back(kDigits[bytes[i] & 0x0F]);
    }
    return text;
}

} // namespace relay
