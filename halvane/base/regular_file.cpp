#include "halvane/base/regular_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace halvane {

std::string sizeText(std::size_t bytes) {
    constexpr std::size_t kib = 1024;
    constexpr std::size_t mib = 1024 * kib;
    if (bytes >= mib && bytes % mib == 0)
        return std::to_string(bytes / mib) + " MiB";
    if (bytes >= kib && bytes % kib == 0)
        return std::to_string(bytes / kib) + " KiB";
    return std::to_string(bytes) + " bytes";
}

Expected<std::string, std::string> readRegularFile(const std::string& path, std::size_t maxBytes) {
    // O_NONBLOCK: opening a FIFO with no writer must not wait for one. The type is checked on the
    // open descriptor, so the file cannot be swapped between the check and the read.
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd < 0)
        return unexpected(std::string(std::strerror(errno)));
    struct stat info {};
    if (fstat(fd, &info) != 0) {
        std::string error = std::strerror(errno);
        close(fd);
        return unexpected(error);
    }
    if (!S_ISREG(info.st_mode)) {
        close(fd);
        return unexpected(
            std::string(S_ISDIR(info.st_mode) ? "is a directory" : "not a regular file"));
    }
    auto tooLarge = [&] { return unexpected("larger than " + sizeText(maxBytes)); };
    if (static_cast<unsigned long long>(info.st_size) > maxBytes) {
        close(fd);
        return tooLarge();
    }
    // The size may grow while we read: never read past the cap, whatever fstat said.
    std::string text;
    char chunk[16384];
    for (;;) {
        ssize_t n = read(fd, chunk, sizeof chunk);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            std::string error = std::strerror(errno);
            close(fd);
            return unexpected(error);
        }
        if (n == 0)
            break;
        if (text.size() + static_cast<std::size_t>(n) > maxBytes) {
            close(fd);
            return tooLarge();
        }
        text.append(chunk, static_cast<std::size_t>(n));
    }
    close(fd);
    return text;
}

}  // namespace halvane
