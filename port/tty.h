// A terminal device as both serial sides open and close it: the window's serial calls
// and the port of the programs without a window go through these, so that a device is
// claimed, refused and let go in one way.
#pragma once

#include <cstdint>
#include <string>

namespace port {

// Does `path` name a device that carries the system console (listed in `consolesFile`), or the
// console or controlling-terminal alias (/dev/console, /dev/tty)? Such a device is refused
// with EBUSY before it is opened: the system holds it, and raw mode would wreck the console.
bool isSystemConsole(const std::string& path, const std::string& consolesFile = "/proc/consoles");

// Opens the terminal at `path` for reading and writing, non-blocking, without making it the
// controlling terminal, and claims it: an advisory lock that other serial programs honour
// (flock) and the tty's exclusive mode. Returns the descriptor, or -1 with `error` set:
// EBUSY for a console (isSystemConsole) or a port another program holds, ENOTTY for a file
// that is no terminal, else the reason open() gave.
int openClaimed(const std::string& path, const std::string& consolesFile, int& error);

// Lets a claimed device go. Output still queued is dropped first: Linux lets a close wait
// up to 30 s for it to drain, all that time under a line that flow control holds. Returns
// 0, or the error close() gave (the descriptor is released all the same).
int releaseAndClose(int fd);

// The line rate of the terminal `fd` (0 when it cannot be read), and setting it: both
// speeds, any rate the driver takes. setLineRate returns 0 or the error.
std::uint32_t lineRate(int fd);
int setLineRate(int fd, std::uint32_t baud);

} // namespace port
