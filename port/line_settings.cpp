#include "line_settings.h"

namespace port {
namespace {

struct SpeedCode {
    std::uint32_t baud;
    unsigned code;
};

constexpr SpeedCode kStandardSpeeds[] = {
    {50, B50},       {75, B75},         {110, B110},       {134, B134},       {150, B150},
    {200, B200},     {300, B300},       {600, B600},       {1200, B1200},     {1800, B1800},
    {2400, B2400},   {4800, B4800},     {9600, B9600},     {19200, B19200},   {38400, B38400},
    {57600, B57600}, {115200, B115200}, {230400, B230400}, {460800, B460800}, {921600, B921600},
};

// The termios speed code (B9600 ...) of a standard rate, or 0 (B0) for any other rate;
// and back, 0 for a code that is no standard rate.
unsigned termiosSpeedCode(std::uint32_t baud) {
    for (const auto& s : kStandardSpeeds)
        if (s.baud == baud)
            return s.code;
    return 0;
}

std::uint32_t baudOfTermiosSpeedCode(unsigned code) {
    for (const auto& s : kStandardSpeeds)
        if (s.code == code)
            return s.baud;
    return 0;
}

} // namespace

std::uint32_t speedOf(const termios2& t) {
    const unsigned code = t.c_cflag & CBAUD;
    if (code == BOTHER)
        return t.c_ospeed;
    const std::uint32_t baud = baudOfTermiosSpeedCode(code);
    return baud != 0 ? baud : t.c_ospeed;
}

void setSpeed(termios2& t, std::uint32_t baud) {
    const unsigned standard = termiosSpeedCode(baud);
    const unsigned code = standard != 0 ? standard : BOTHER;
    t.c_cflag &= ~(CBAUD | (CBAUD << IBSHIFT)); // input speed follows the output speed
    t.c_cflag |= code;
    t.c_ispeed = baud;
    t.c_ospeed = baud;
}

void makeRaw(termios2& t) {
    t.c_iflag &= ~(BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL | IXANY | IUCLC | IMAXBEL |
                   IGNPAR);
    // A break on the line is no data: without IGNBRK it would be read as a 0x00
    // byte. The driver still counts it, so the clear-error call reports it.
    t.c_iflag |= IGNBRK;
    t.c_oflag &= ~OPOST;
    t.c_lflag &= ~(ECHO | ECHOE | ECHOK | ECHONL | ICANON | ISIG | IEXTEN);
    t.c_cflag |= CREAD | CLOCAL; // CLOCAL: a carrier drop must not hang the line up
    t.c_cc[VMIN] = 0;
    t.c_cc[VTIME] = 0;
}

} // namespace port
