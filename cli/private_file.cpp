#include "cli/private_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <random>

namespace halvane::cli {
namespace {

// The directory the file goes in: the part before the last "/", "." without one.
std::string directoryOf(const std::string& path) {
    auto slash = path.find_last_of('/');
    if (slash == std::string::npos)
        return ".";
    if (slash == 0)
        return "/";
    return path.substr(0, slash);
}

std::string baseNameOf(const std::string& path) {
    auto slash = path.find_last_of('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string errnoText() {
    return std::strerror(errno);
}

bool writeAll(int fd, const std::string& body) {
    std::size_t done = 0;
    while (done < body.size()) {
        ssize_t n = write(fd, body.data() + done, body.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

}  // namespace

std::optional<std::string> privateFileProblem(const std::string& path) {
    if (path.empty() || path.back() == '/')
        return std::string("not a file name");
    struct stat info {};
    if (lstat(path.c_str(), &info) == 0) {
        if (S_ISLNK(info.st_mode))
            return std::string("is a symbolic link (not followed)");
        if (S_ISDIR(info.st_mode))
            return std::string("is a directory");
        if (!S_ISREG(info.st_mode))
            return std::string("is not a regular file");
    } else if (errno != ENOENT) {
        return errnoText();
    }
    const std::string dir = directoryOf(path);
    struct stat dirInfo {};
    if (stat(dir.c_str(), &dirInfo) != 0)
        return dir + ": " + errnoText();
    if (!S_ISDIR(dirInfo.st_mode))
        return dir + ": not a directory";
    if (access(dir.c_str(), W_OK | X_OK) != 0)
        return dir + ": " + errnoText();
    return std::nullopt;
}

std::optional<std::string> writePrivateFile(const std::string& path, const std::string& body) {
    if (auto problem = privateFileProblem(path))
        return problem;
    const std::string dir = directoryOf(path);
    std::random_device random;
    std::string temporary;
    int fd = -1;
    for (int attempt = 0; attempt < 16 && fd < 0; ++attempt) {
        temporary =
            dir + "/." + baseNameOf(path) + "." + std::to_string(random() % 1000000) + ".tmp";
        // O_EXCL and O_NOFOLLOW: a name someone else placed there (a link, a FIFO) is never
        // opened; a fresh name is tried instead.
        fd = open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd < 0 && errno != EEXIST)
            return errnoText();
    }
    if (fd < 0)
        return std::string("no temporary file could be made beside it");
    bool written = fchmod(fd, 0600) == 0 && writeAll(fd, body) && fsync(fd) == 0;
    std::string why = written ? "" : errnoText();
    if (close(fd) != 0 && written) {
        written = false;
        why = errnoText();
    }
    // rename() replaces the directory entry: whatever stands at `path` now (even a link placed
    // there since the check) is replaced, never followed.
    if (written && rename(temporary.c_str(), path.c_str()) != 0) {
        written = false;
        why = errnoText();
    }
    if (!written) {
        unlink(temporary.c_str());
        return why;
    }
    return std::nullopt;
}

}  // namespace halvane::cli
