#include "server/static_files.hpp"

#include <algorithm>
#include <utility>

#include "halvane/base/file.hpp"

namespace halvane::server {
namespace {

bool goodSegment(std::string_view s) {
    if (s.empty() || s.front() == '.')
        return false;
    for (char c : s) {
        bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                  c == '-' || c == '_' || c == '.';
        if (!ok)
            return false;
    }
    return true;
}

}  // namespace

std::optional<std::filesystem::path> viewerFile(const std::filesystem::path& dir,
                                                std::string_view urlPath) {
    if (urlPath.empty() || urlPath.front() != '/')
        return std::nullopt;
    if (urlPath == "/")
        return dir / "index.html";
    std::filesystem::path file = dir;
    std::string_view rest = urlPath.substr(1);
    while (!rest.empty()) {
        auto slash = rest.find('/');
        std::string_view segment = rest.substr(0, slash);
        if (!goodSegment(segment))
            return std::nullopt;
        file /= std::string(segment);
        rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
        if (slash != std::string_view::npos && rest.empty())
            return std::nullopt;  // a trailing slash names no file
    }
    return file;
}

std::optional<std::filesystem::path> servedViewerFile(const std::filesystem::path& dir,
                                                      std::string_view urlPath) {
    auto file = viewerFile(dir, urlPath);
    if (!file)
        return std::nullopt;
    std::error_code ec;
    const auto root = std::filesystem::canonical(dir, ec);
    if (ec)
        return std::nullopt;
    auto real = std::filesystem::canonical(*file, ec);
    if (ec)
        return std::nullopt;
    auto [inRoot, inReal] = std::mismatch(root.begin(), root.end(), real.begin(), real.end());
    if (inRoot != root.end() || inReal == real.end())
        return std::nullopt;
    return file;
}

std::string contentType(const std::filesystem::path& file) {
    const std::string ext = file.extension().string();
    if (ext == ".html")
        return "text/html; charset=utf-8";
    if (ext == ".js")
        return "text/javascript; charset=utf-8";
    if (ext == ".css")
        return "text/css; charset=utf-8";
    if (ext == ".json")
        return "application/json";
    if (ext == ".svg")
        return "image/svg+xml";
    if (ext == ".png")
        return "image/png";
    if (ext == ".ico")
        return "image/x-icon";
    if (ext == ".txt")
        return "text/plain; charset=utf-8";
    return "application/octet-stream";
}

std::optional<std::string> readRegularFile(const std::filesystem::path& file) {
    std::error_code ec;
    if (!std::filesystem::is_regular_file(file, ec))
        return std::nullopt;
    auto bytes = readWholeFile(file);
    if (!bytes)
        return std::nullopt;
    return std::move(bytes).value();
}

}  // namespace halvane::server
