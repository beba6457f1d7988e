#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <variant>

#include "halvane/base/file.hpp"

using namespace halvane;

TEST(File, ReadsEveryByteOrSaysWhyNot) {
    auto dir = std::filesystem::path(testing::TempDir()) / "halvane-file-test";
    std::filesystem::create_directories(dir);
    // Larger than one read, with bytes a text read could mangle.
    std::string binary(40000, 'x');
    binary[0] = '\0';
    binary[20000] = '\r';
    binary.back() = '\xff';
    std::ofstream(dir / "binary", std::ios::binary) << binary;
    std::ofstream(dir / "empty", std::ios::binary).flush();

    struct Case {
        std::string name;
        std::variant<std::string, int> expected;  // the bytes, or the errno
    } cases[] = {
        {"binary", binary},
        {"empty", std::string()},
        {"missing", ENOENT},
        {".", EISDIR},  // a directory opens but cannot be read
    };
    for (const auto& c : cases) {
        auto read = readWholeFile((dir / c.name).string());
        if (const auto* bytes = std::get_if<std::string>(&c.expected)) {
            ASSERT_TRUE(read) << c.name << ": errno " << read.error();
            EXPECT_EQ(*read, *bytes) << c.name;
        } else {
            ASSERT_FALSE(read) << c.name;
            EXPECT_EQ(read.error(), std::get<int>(c.expected)) << c.name;
        }
    }
    std::filesystem::remove_all(dir);
}
