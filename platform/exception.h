// Base of the program's own exceptions: a message text (UTF-8) and nothing else.
#pragma once

#include <stdexcept>
#include <string>

namespace platform {

class Exception : public std::runtime_error {
public:
    explicit Exception(const std::string& message) : std::runtime_error(message) {}
};

// A text that is not a valid integer.
class EConvertError : public Exception {
public:
    using Exception::Exception;
};

} // namespace platform
