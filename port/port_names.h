// Which device a port name such as "COM3" opens on this system.
#pragma once

#include <string>
#include <string_view>

namespace port {

// Resolves "COMn" (n from 1) to a device path, by this rule:
//
//  1. The environment variable TOLVANE_COMn, when set and not empty, is the path
//     (for example TOLVANE_COM3=/dev/pts/7). It points any COMn at any device.
//  2. Otherwise the USB serial adapters present in `deviceDir` are numbered
//     from COM1 on: first /dev/ttyUSB* and then /dev/ttyACM*, each group in
//     the numeric order of its suffix. With one adapter plugged in, COM1 is it.
//  3. Otherwise (n is larger than the number of adapters) the built-in port
//     /dev/ttyS<n-1>, the usual numbering of the PC's own serial ports.
//
// Returns an empty string for a name that is not "COM" followed by a number
// from 1 up. `deviceDir` is there for tests; the program uses /dev.
// The number after "COM" in a port name ("COM3": 3), or 0 when the name has another form.
int comPortNumber(std::string_view name);
inline bool isComName(std::string_view name) { return comPortNumber(name) > 0; }

std::string resolveComName(const std::string& name, const std::string& deviceDir = "/dev");

} // namespace port
