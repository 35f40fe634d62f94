/*
 * Checks a CA file in two stages: what kind of file the path names, then whether OpenSSL can read
 * its PEM certificates to the end. The second stage depends on OpenSSL's error queue, which is
 * cleared before reading and again before returning.
 */
#include "tls_check.h"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <sys/stat.h>

namespace mqtt_bridge {

namespace {

// unique_ptr calls this only for a non-null pointer, so fclose never gets null.
struct FileCloser {
    void operator()(std::FILE* file) const { std::fclose(file); }
};

// Takes the newest error and empties the queue; the result is empty when none was queued.
std::string openSslReason() {
    const unsigned long code = ERR_peek_last_error();
    ERR_clear_error();
    if (code == 0)
        return {};
    char text[256];
    ERR_error_string_n(code, text, sizeof text);
    return text;
}

} // namespace

std::string caFileProblem(const std::string& path) {
    struct stat status {};
    if (::stat(path.c_str(), &status) != 0)
        return errno == ENOENT ? "does not exist"
                               : std::string("cannot be read: ") + std::strerror(errno);
    if (S_ISDIR(status.st_mode))
        return "is a directory (give the CA certificate's file)";
    // Tested before fopen, which could block on a named pipe.
    if (!S_ISREG(status.st_mode))
        return "is not a regular file";
    std::unique_ptr<std::FILE, FileCloser> file(std::fopen(path.c_str(), "r"));
    if (!file)
        return std::string("cannot be read: ") + std::strerror(errno);
    // Old errors would otherwise be taken for the result of this read.
    ERR_clear_error();
    int certificates = 0;
    // Each certificate returned belongs to this loop, which only counts it and frees it.
    while (X509* certificate = PEM_read_X509(file.get(), nullptr, nullptr, nullptr)) {
        X509_free(certificate);
        ++certificates;
    }
    // The loop ends at the end of the file (a "no start line" error) or at a
    // block that does not parse.
    const unsigned long last = ERR_peek_last_error();
    const bool endOfFile = ERR_GET_REASON(last) == PEM_R_NO_START_LINE;
    if (certificates == 0)
        return endOfFile ? "holds no PEM certificate (\"-----BEGIN CERTIFICATE-----\")"
                         : "holds a certificate that does not parse: " + openSslReason();
    // One broken block refuses the file, even after two good certificates.
    if (last != 0 && !endOfFile)
        return "holds a certificate that does not parse: " + openSslReason();
    ERR_clear_error();
    return {};
}

} // namespace mqtt_bridge
