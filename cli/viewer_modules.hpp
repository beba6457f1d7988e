#pragma once
// The viewer's ES modules joined into one script, for the report page that opens from disk: a
// browser loads no module from a file:// page, and the page's policy admits only its inline
// scripts. The modules keep to a plain form that joining preserves: each imports only named
// bindings, as `import {a, b} from './x.js';`, from a module beside it; exports only by `export`
// before a top-level declaration; and no two declare the same top-level name.
#include <string>
#include <string_view>

#include "cli/report_page.hpp"
#include "halvane/base/expected.hpp"

namespace halvane::cli {

// The module `entry` of the viewer with every module it imports, each once, imported ones first
// (in the order of the import lines), without their import lines and `export` words: one module
// script that runs as the modules do. An error names a module that is missing or imported in
// a cycle, an import that is not of the plain form, a name imported but not exported, and a
// top-level name declared twice.
Expected<std::string, std::string> joinModules(const ViewerFiles& viewer, std::string_view entry);

}  // namespace halvane::cli
