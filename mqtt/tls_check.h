// A look at the CA file before the broker is asked: a file that is missing,
// unreadable or holds no certificate cannot get better by connecting again.
#pragma once

#include <string>

namespace mqtt_bridge {

// "" when the file is a readable regular file holding at least one PEM
// certificate that parses; else why not ("does not exist", "is a directory",
// "holds no PEM certificate" ...).
std::string caFileProblem(const std::string& path);

} // namespace mqtt_bridge
