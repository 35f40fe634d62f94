// Relay board frames: 0x68, address, command/status, length n, n data bytes,
// XOR check over address..last data byte, 0x16.
//
// Pure code: no Qt, no I/O, so the board simulator can share it.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

namespace relay {

inline constexpr std::uint8_t kFrameStart = 0x68;
inline constexpr std::uint8_t kFrameEnd = 0x16;
inline constexpr std::size_t kFrameOverhead = 6; // start, address, code, length, check, end
inline constexpr std::size_t kRequestLength = 7; // every request carries one data byte

// Offsets of the fields.
inline constexpr std::size_t kOffAddress = 1;
inline constexpr std::size_t kOffCode = 2; // command in a request, status in a reply
inline constexpr std::size_t kOffLength = 3;
inline constexpr std::size_t kOffData = 4;

namespace cmd {
inline constexpr std::uint8_t SetId = 0xA0;
inline constexpr std::uint8_t SetBaud = 0xA1;
inline constexpr std::uint8_t RelayOn = 0xA2;
inline constexpr std::uint8_t RelayOff = 0xA3;
inline constexpr std::uint8_t ReadVersion = 0xA6;
inline constexpr std::uint8_t ReadState = 0xA7;
inline constexpr std::uint8_t Reset = 0xA8;
} // namespace cmd

namespace status {
inline constexpr std::uint8_t Ok = 0x00;
inline constexpr std::uint8_t ResetFailed = 0x01;
inline constexpr std::uint8_t BadLength = 0x80;
inline constexpr std::uint8_t BadCheck = 0x81;
inline constexpr std::uint8_t UnknownCommand = 0x82;
inline constexpr std::uint8_t BadParameter = 0x83;
} // namespace status

// Baud rate indices carried by cmd::SetBaud (0 = 4800 ... 5 = 115200).
inline constexpr std::array<int, 6> kBaudRates = {4800, 9600, 19200, 38400, 57600, 115200};

// XOR of `count` bytes.
std::uint8_t xorOf(const std::uint8_t* bytes, std::size_t count);

// The 7-byte request 68, address, code, 01, parameter, check, 16.
std::array<std::uint8_t, kRequestLength> buildRequest(std::uint8_t address, std::uint8_t code,
                                                      std::uint8_t parameter);

// Outcome of checking a received frame, in the order the checks are made.
enum class FrameCheck {
    Ok,
    BadStartOrEnd, // empty, first byte not 0x68 or last byte not 0x16
    TooShort,      // fewer than 6 bytes
    BadCheck,      // XOR over offsets 1 .. L-2 (check byte included) is not zero
    BadLength,     // length field + 6 differs from the frame length
};

FrameCheck checkFrame(const std::uint8_t* bytes, std::size_t count);

// Status-line text of a non-zero reply status, or nullptr when the status has none.
const char* statusText(std::uint8_t status);

// Data bytes a status-0 reply must carry for the success handling of `command`:
// the state reply holds the input and the relay byte; the version text is taken
// from whatever data the reply has, and the other replies carry nothing read.
std::size_t replyDataNeeded(std::uint8_t command);

// The version reply's text is at most this many data bytes long.
inline constexpr std::size_t kVersionTextMax = 16;

// "68 01 A6 01 00 A6 16": two upper-case hex digits per byte, single spaces between.
std::string frame_text(const std::uint8_t* bytes, std::size_t count);

} // namespace relay
