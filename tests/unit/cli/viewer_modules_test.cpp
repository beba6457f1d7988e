// The viewer's modules joined into the one script a report page from disk holds.
#include <gtest/gtest.h>

#include "cli/viewer_modules.hpp"

using namespace halvane;

TEST(ViewerModules, JoinsEachModuleOnceAfterWhatItImports) {
    // main imports a part and the helpers; the part imports the helpers too.
    const cli::ViewerFiles viewer{
        "",
        {{"main.js",
          "// the page\nimport {part} from './part.js';\nimport {\n    el,\n    num\n} from "
          "\"./helpers.js\";\n\npart(el, num);\n"},
         {"part.js", "import {el} from './helpers.js';\n\nexport function part() { return el; }\n"},
         {"helpers.js",
          "export function el() {}\nexport const num = 1;\nvar hidden = 2;\n  export_ = 3;"},
         {"unused.js", "export var never = 1;\n"}}};
    auto joined = cli::joinModules(viewer, "main.js");
    ASSERT_TRUE(joined) << joined.error();
    EXPECT_EQ(*joined,
              "// helpers.js\nfunction el() {}\nconst num = 1;\nvar hidden = 2;\n  export_ = 3;\n"
              "// part.js\n\nfunction part() { return el; }\n"
              "// main.js\n// the page\n\npart(el, num);\n");
}

// Each a way the joined script would not run as the modules do, and what the error names.
TEST(ViewerModules, WhatJoiningCannotKeepIsAnError) {
    const struct {
        const char* main;
        const char* other;  // other.js
        const char* names;
    } cases[] = {
        {"import {a} from './gone.js';\n", "", "gone.js"},
        {"import {a} from './other.js';\nexport const b = 1;\n",
         "import {b} from './main.js';\nexport const a = 1;\n", "cycle"},
        {"import * as o from './other.js';\n", "export const a = 1;\n", "import * as o"},
        {"import {a as b} from './other.js';\n", "export const a = 1;\n", "a as b"},
        {"import a from './other.js';\n", "export default 1;\n", "import a"},
        {"import './other.js';\n", "", "import './other.js'"},
        {"import {a} from 'other.js';\n", "export const a = 1;\n", "'other.js'"},
        {"import {a} from '../other.js';\n", "export const a = 1;\n", "'../other.js'"},
        {"import {a} from './other.js'\n", "export const a = 1;\n", "\";\""},
        {"import {a} from './other.js'; a();\n", "export const a = 1;\n", "its line"},
        {"import {a} from './other.js';\n", "export default function a() {}\n", "export default"},
        {"import {a} from './other.js';\n", "const a = 1;\nexport {a};\n", "export {a}"},
        {"import {a} from './other.js';\n", "const a = 1;\n", "a, which other.js"},
        {"import {a} from './other.js';\nfunction b() {}\n",
         "export const a = 1;\nfunction b() {}\n", "b is declared"},
    };
    for (const auto& c : cases) {
        const cli::ViewerFiles viewer{"", {{"main.js", c.main}, {"other.js", c.other}}};
        auto joined = cli::joinModules(viewer, "main.js");
        ASSERT_FALSE(joined) << c.main << "\n" << c.other;
        EXPECT_NE(joined.error().find(c.names), std::string::npos)
            << joined.error() << "\n(expected " << c.names << ")";
    }
}
