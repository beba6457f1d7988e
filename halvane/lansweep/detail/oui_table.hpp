#pragma once
// The IEEE registry parsed at build time (tools/make_oui_table, from the CSV the build option
// HALVANE_OUI_CSV names) and compiled into the library, so that a sweep need not parse 3 MB of
// CSV at every start.
#include <string>

#include "halvane/base/expected.hpp"
#include "halvane/lansweep/detail/vendor_dictionary.hpp"

namespace halvane {

// The table the build made; null when the build found no registry.
const VendorTable* builtInOuiTable();

// The dictionary in `path`: the built-in table when `path` names the file it was built from and
// that file still has the size and modification time it had then; otherwise the file read now.
Expected<VendorDictionary, std::string> loadVendorDictionary(
    const std::string& path, const VendorTable* builtIn = builtInOuiTable());

}  // namespace halvane
