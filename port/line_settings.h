// Line settings on the kernel's termios2 (any line speed, such as 14400 and 56000),
// shared by the window's serial calls and the port of the programs without a window:
// the one table of termios speed codes, and raw mode.
//
// The kernel's header cannot be mixed with <termios.h>: include this only where the
// device is driven through ioctl (TCGETS2, TCSETS2).
#pragma once

#include <asm/termbits.h>

#include <cstdint>

namespace port {

// The output speed of `t` (input follows it), from its code or, for BOTHER, its number.
std::uint32_t speedOf(const termios2& t);
// Sets both speeds of `t`: the standard code where there is one, else BOTHER with the number.
void setSpeed(termios2& t, std::uint32_t baud);

// Raw mode: no line editing, echo, signals, translation or output processing; a read
// takes what waits and never waits for the line (VMIN = VTIME = 0); a break is no data
// (IGNBRK); CLOCAL, so that a carrier drop does not hang the line up. Framing, parity
// and flow control are left as they are.
void makeRaw(termios2& t);

} // namespace port
