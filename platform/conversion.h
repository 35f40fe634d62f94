// Integer conversion of typed text, as the port box needs it: optional leading
// blanks, an optional sign, decimal digits or a hexadecimal number written
// "$4E8C", "0x4E8C" or "x4E8C". Anything else raises EConvertError with
// "'<text>' is not a valid integer value".
#pragma once

#include <QString>

namespace platform {

int StrToInt(const QString& text);

} // namespace platform
