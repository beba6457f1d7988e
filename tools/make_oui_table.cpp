// Builds the vendor table compiled into the library from the IEEE registry's CSV.
//   make_oui_table CSV OUTPUT FUNCTION
// A registry that cannot be read makes a table of none (the library then reads the file at run
// time) rather than fail the build.
#include <sys/stat.h>

#include <cstdio>
#include <fstream>
#include <string>

#include "halvane/lansweep/detail/vendor_dictionary.hpp"
#include "tools/oui_table_source.hpp"

int main(int argc, char** argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: make_oui_table CSV OUTPUT FUNCTION\n");
        return 2;
    }
    halvane::OuiTableOrigin origin{argv[1]};
    std::string function = argv[3];
    struct stat st {};
    bool found = ::stat(argv[1], &st) == 0;
    if (found) {
        origin.size = static_cast<std::uint64_t>(st.st_size);
        origin.modifiedNs =
            static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
    }
    auto dictionary = halvane::VendorDictionary::load(origin.path);
    if (!dictionary)
        std::fprintf(stderr, "make_oui_table: %s; no built-in table\n", dictionary.error().c_str());
    std::string source =
        halvane::ouiTableSource(dictionary ? &dictionary.value() : nullptr, origin, function);
    std::ofstream out(argv[2], std::ios::binary | std::ios::trunc);
    out << source;
    out.close();
    if (!out) {
        std::fprintf(stderr, "make_oui_table: cannot write %s\n", argv[2]);
        return 1;
    }
    return 0;
}
