#pragma once
// Files the command writes (the record, the report page): private to the user (0600), written
// whole to a temporary file beside the target and renamed into place. A symbolic link, a FIFO or
// a device at the target is refused rather than followed, opened or truncated.
#include <optional>
#include <string>

namespace halvane::cli {

// Why `path` cannot be written by writePrivateFile, or nothing. Checked before a long scan so
// that its record is not lost at the end; it creates nothing.
std::optional<std::string> privateFileProblem(const std::string& path);

// Writes `body` to `path` (mode 0600). An existing regular file is replaced by the rename, never
// truncated in place (a hard link to it keeps its old bytes). The reason on failure; nothing is
// left behind then.
std::optional<std::string> writePrivateFile(const std::string& path, const std::string& body);

}  // namespace halvane::cli
