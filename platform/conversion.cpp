/*
 * Converts text to a 32-bit integer: leading spaces, an optional sign, an optional $, x or 0x that
 * switches to hexadecimal, then digits up to the end. Text that breaks this order, trailing spaces
 * included, throws EConvertError.
 */
#include "conversion.h"

#include "exception.h"

#include <cstdint>

namespace platform {

int StrToInt(const QString& text) {
    const auto fail = [&text]() -> int {
        throw EConvertError(QStringLiteral("'%1' is not a valid integer value").arg(text).toStdString());
    };
    qsizetype i = 0;
    while (i < text.size() && text[i] == QLatin1Char(' '))
        ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == QLatin1Char('-') || text[i] == QLatin1Char('+'))) {
        negative = text[i] == QLatin1Char('-');
        ++i;
    }
    int base = 10;
    if (i < text.size() && text[i] == QLatin1Char('$')) {
        base = 16;
        ++i;
    } else if (i < text.size() && (text[i] == QLatin1Char('x') || text[i] == QLatin1Char('X'))) {
        base = 16;
        ++i;
    } else if (i + 1 < text.size() && text[i] == QLatin1Char('0') &&
               (text[i + 1] == QLatin1Char('x') || text[i + 1] == QLatin1Char('X'))) {
        base = 16;
        i += 2;
    }
    // Catches empty text and a bare sign or prefix, such as "-" or "0x".
    if (i >= text.size())
        return fail();
    std::uint64_t value = 0;
    for (; i < text.size(); ++i) {
        const int digit = QChar(text[i]).isDigit() && text[i].unicode() < 128
                              ? text[i].unicode() - '0'
                          : base == 16 && text[i].toLower() >= QLatin1Char('a') &&
                                  text[i].toLower() <= QLatin1Char('f')
                              ? text[i].toLower().unicode() - 'a' + 10
                              : -1;
        if (digit < 0)
            return fail();
        // Checking the limit after each digit also keeps the 64-bit value from overflowing on long
        // input.
        value = value * base + digit;
        // Decimal must fit a signed 32-bit value; hexadecimal may use all 32 bits.
        const std::uint64_t limit = base == 16 ? 0xFFFFFFFFull : (negative ? 0x80000000ull : 0x7FFFFFFFull);
        if (value > limit)
            return fail();
    }
    const auto bits = static_cast<std::uint32_t>(value);
    // Hexadecimal above 0x7FFFFFFF turns negative here: "$FFFFFFFF" gives -1, and "-$FFFFFFFF"
    // gives 1.
    const auto result = static_cast<std::int32_t>(bits);
    // Negated in 64 bits because 2147483648 does not fit in 32.
    return negative ? static_cast<int>(-static_cast<std::int64_t>(result)) : result;
}

} // namespace platform
