// The master side of a pseudo-terminal pair, for tests of code that opens its slave as
// a serial device.
#pragma once

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <fstream>
#include <string>
#include <vector>

namespace posix_support {

class PseudoTerminal {
public:
    using Bytes = std::vector<std::uint8_t>;

    PseudoTerminal() {
        master_ = posix_openpt(O_RDWR | O_NOCTTY | O_NONBLOCK);
        if (master_ >= 0 && grantpt(master_) == 0 && unlockpt(master_) == 0)
            slavePath = ptsname(master_);
    }
    ~PseudoTerminal() { closeMaster(); }
    PseudoTerminal(const PseudoTerminal&) = delete;
    PseudoTerminal& operator=(const PseudoTerminal&) = delete;

    bool ok() const { return !slavePath.empty(); }
    int master() const { return master_; }

    void write(const Bytes& bytes) const {
        ASSERT_EQ(::write(master_, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    }
    // Reads until `count` bytes came or `timeoutMs` passed without any.
    Bytes read(std::size_t count, int timeoutMs = 2000) const {
        Bytes got;
        while (got.size() < count) {
            pollfd p{master_, POLLIN, 0};
            if (::poll(&p, 1, timeoutMs) <= 0)
                break;
            std::uint8_t chunk[4096];
            const ssize_t n = ::read(master_, chunk, sizeof chunk);
            if (n <= 0)
                break;
            got.insert(got.end(), chunk, chunk + n);
        }
        return got;
    }
    void closeMaster() {
        if (master_ >= 0)
            ::close(master_);
        master_ = -1;
    }

    // Writes `file` in the form of /proc/consoles with this pair's slave among the
    // consoles, as a machine whose system console is that device lists it.
    bool writeConsolesNamingSlave(const std::string& file) const {
        struct stat slave {};
        if (::stat(slavePath.c_str(), &slave) != 0)
            return false;
        std::ofstream(file) << "tty0                 -WU (E  p  )    4:1\n"
                            << "pts/x                -W- (EC p a)    " << major(slave.st_rdev) << ":"
                            << minor(slave.st_rdev) << "\n";
        return true;
    }

    std::string slavePath;

private:
    int master_ = -1;
};

} // namespace posix_support
