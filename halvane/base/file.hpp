#pragma once
// Reading a whole file, for the few small ones the library and the command take from disk.
#include <string>

#include "halvane/base/expected.hpp"

namespace halvane {

// The file's bytes as they stand, or the errno of the open or read that failed (a directory
// opens but fails its read: EISDIR).
Expected<std::string, int> readWholeFile(const std::string& path);

}  // namespace halvane
