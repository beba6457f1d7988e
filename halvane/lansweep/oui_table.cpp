#include "halvane/lansweep/detail/oui_table.hpp"

#include <sys/stat.h>

namespace halvane {
namespace {

bool unchangedSinceBuild(const std::string& path, const VendorTable& table) {
    if (path != table.source)
        return false;
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0)
        return false;
    auto modifiedNs =
        static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
    return static_cast<std::uint64_t>(st.st_size) == table.sourceSize &&
           modifiedNs == table.sourceModifiedNs;
}

}  // namespace

Expected<VendorDictionary, std::string> loadVendorDictionary(const std::string& path,
                                                             const VendorTable* builtIn) {
    if (builtIn && unchangedSinceBuild(path, *builtIn))
        return VendorDictionary::fromTable(*builtIn);
    return VendorDictionary::load(path);
}

}  // namespace halvane
