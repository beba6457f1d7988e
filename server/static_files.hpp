#pragma once
// The viewer's files: which file a URL path names (never one outside the viewer directory) and
// what type it is served as.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace halvane::server {

// "/" is index.html. Segments are letters, digits, '-', '_' and '.', none starting with '.', so
// no path leaves the directory and no hidden file is served.
std::optional<std::filesystem::path> viewerFile(const std::filesystem::path& dir,
                                                std::string_view urlPath);
// viewerFile, when the file it names is still inside the directory with every symbolic link
// followed: a link in the viewer's directory does not lead out of it.
std::optional<std::filesystem::path> servedViewerFile(const std::filesystem::path& dir,
                                                      std::string_view urlPath);
std::string contentType(const std::filesystem::path& file);
// The whole file; none when it cannot be read or is not a regular file (a FIFO would block).
std::optional<std::string> readRegularFile(const std::filesystem::path& file);

}  // namespace halvane::server
