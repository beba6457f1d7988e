#include "server/access_log.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <memory>

namespace halvane::server {
namespace {

constexpr std::string_view kViewPrefix = "/api/v1/view/";
constexpr std::size_t kTokenShown = 6;
constexpr std::size_t kLongestPath = 200;

bool printable(unsigned char c) {
    return c > 0x20 && c < 0x7f && c != '%' && c != '"' && c != '\\';
}

std::string escaped(std::string_view text) {
    static constexpr char digits[] = "0123456789ABCDEF";
    std::string out;
    for (char ch : text) {
        auto c = static_cast<unsigned char>(ch);
        if (printable(c)) {
            out.push_back(ch);
        } else {
            out.push_back('%');
            out.push_back(digits[c >> 4]);
            out.push_back(digits[c & 0x0f]);
        }
    }
    return out;
}

std::string timestamp(std::chrono::system_clock::time_point at) {
    const auto since = at.time_since_epoch();
    std::time_t seconds = std::chrono::duration_cast<std::chrono::seconds>(since).count();
    auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(since).count() % 1000;
    std::tm utc{};
    gmtime_r(&seconds, &utc);
    char buffer[48];
    std::size_t n = std::strftime(buffer, sizeof buffer, "%Y-%m-%dT%H:%M:%S", &utc);
    std::snprintf(buffer + n, sizeof buffer - n, ".%03dZ", static_cast<int>(millis));
    return buffer;
}

}  // namespace

std::string loggedPath(std::string_view target) {
    std::string_view path = target.substr(0, target.find('?'));
    std::string shown;
    if (path.rfind(kViewPrefix, 0) == 0 && path.size() > kViewPrefix.size() + kTokenShown) {
        // Appended in place: GCC's -O2 misreads a temporary + "..." as an overflow (bug 105329).
        shown.assign(path.substr(0, kViewPrefix.size() + kTokenShown));
        shown += "...";
    } else {
        shown = std::string(path.substr(0, kLongestPath));
        if (path.size() > kLongestPath)
            shown += "...";
    }
    return shown.empty() ? "-" : escaped(shown);
}

std::string formatAccessLine(const AccessEntry& e) {
    char duration[32];
    std::snprintf(duration, sizeof duration, "%.1fms",
                  static_cast<double>(e.duration.count()) / 1000.0);
    std::string peer = e.peer.is_unspecified() ? "-" : e.peer.to_string();
    std::string method = e.method.empty() ? "-" : escaped(e.method.substr(0, 16));
    return timestamp(e.at) + " " + peer + " " + method + " " +
           (e.target == "-" ? "-" : loggedPath(e.target)) + " " + std::to_string(e.status) + " " +
           std::to_string(e.bytes) + " " + duration + "\n";
}

Expected<std::unique_ptr<AccessLog>, std::string> AccessLog::open(const std::string& file) {
    int fd = ::open(file.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOCTTY, 0600);
    if (fd < 0)
        return unexpected("--access-log " + file + ": " + std::strerror(errno));
    std::FILE* stream = fdopen(fd, "a");
    if (stream == nullptr) {
        ::close(fd);
        return unexpected("--access-log " + file + ": " + std::strerror(errno));
    }
    auto log = std::make_unique<AccessLog>();
    log->file_ = stream;
    return log;
}

AccessLog::~AccessLog() {
    if (file_ != nullptr)
        std::fclose(file_);
}

void AccessLog::write(const AccessEntry& entry) {
    const std::string line = formatAccessLine(entry);
    std::lock_guard<std::mutex> lock(mutex_);
    std::FILE* out = file_ != nullptr ? file_ : stderr;
    std::fwrite(line.data(), 1, line.size(), out);
    std::fflush(out);
}

}  // namespace halvane::server
