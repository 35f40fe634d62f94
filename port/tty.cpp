#include "tty.h"

#include "line_settings.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <sstream>

namespace port {

bool isSystemConsole(const std::string& path, const std::string& consolesFile) {
    struct stat device {};
    if (::stat(path.c_str(), &device) != 0 || !S_ISCHR(device.st_mode))
        return false;
    // /dev/tty and /dev/console name other terminals, never a port of their own.
    if (device.st_rdev == makedev(5, 0) || device.st_rdev == makedev(5, 1))
        return true;
    // Lines such as "ttyS0   -W- (EC p a)    4:64": the device number comes last.
    std::ifstream consoles(consolesFile);
    std::string line;
    while (std::getline(consoles, line)) {
        const std::size_t colon = line.rfind(':');
        const std::size_t start = line.find_last_of(" \t", colon);
        if (colon == std::string::npos || start == std::string::npos)
            continue;
        unsigned major = 0;
        unsigned minor = 0;
        std::istringstream numbers(line.substr(start + 1));
        char separator = 0;
        if (numbers >> major >> separator >> minor && device.st_rdev == makedev(major, minor))
            return true;
    }
    return false;
}

int openClaimed(const std::string& path, const std::string& consolesFile, int& error) {
    if (isSystemConsole(path, consolesFile)) {
        error = EBUSY;
        return -1;
    }
    const int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        error = errno;
        return -1;
    }
    auto giveUp = [&](int reason) {
        ::close(fd);
        error = reason;
        return -1;
    };
    termios2 t{};
    if (::ioctl(fd, TCGETS2, &t) != 0)
        return giveUp(errno == EINVAL ? ENOTTY : errno); // not a terminal
    // Other serial programs take this lock too; a port in use is refused.
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0)
        return giveUp(errno == EWOULDBLOCK ? EBUSY : errno);
    if (::ioctl(fd, TIOCEXCL) != 0)
        return giveUp(errno);
    error = 0;
    return fd;
}

int releaseAndClose(int fd) {
    ::ioctl(fd, TCFLSH, TCOFLUSH);
    ::ioctl(fd, TIOCNXCL); // the exclusive mode would outlive us on a pseudo-terminal
    if (::close(fd) != 0 && errno != EINTR)
        return errno;
    return 0;
}

std::uint32_t lineRate(int fd) {
    termios2 t{};
    if (::ioctl(fd, TCGETS2, &t) != 0)
        return 0;
    return speedOf(t);
}

int setLineRate(int fd, std::uint32_t baud) {
    termios2 t{};
    if (::ioctl(fd, TCGETS2, &t) != 0)
        return errno;
    setSpeed(t, baud);
    if (::ioctl(fd, TCSETS2, &t) != 0)
        return errno;
    return 0;
}

} // namespace port
