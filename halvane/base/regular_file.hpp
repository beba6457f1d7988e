#pragma once
// Reading a file named by a person (a record, a deployment): only a regular file, and only up to
// a cap, so that /dev/zero, a FIFO or a huge file is refused at once instead of filling memory or
// blocking the command.
#include <cstddef>
#include <string>

#include "halvane/base/expected.hpp"

namespace halvane {

// The file's bytes, or one line saying why not ("not a regular file", "larger than 1 MiB", or
// the open's or read's strerror).
Expected<std::string, std::string> readRegularFile(const std::string& path, std::size_t maxBytes);

// "16 MiB", "1 MiB", "512 KiB", "100 bytes".
std::string sizeText(std::size_t bytes);

}  // namespace halvane
