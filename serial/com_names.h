// Which device a port name such as "COM3" opens on this system: the rule lives with the
// serial port of the programs without a window (port/port_names.h), the window uses the same.
#pragma once

#include "port_names.h"

namespace serial {

using port::resolveComName;

} // namespace serial
