// What the command writes (record, report page) and what it reads (records, deployments): files
// private to the user, written through a temporary file and a rename, and nothing but regular
// files read, up to a cap.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <set>
#include <sstream>

#include "cli/private_file.hpp"
#include "halvane/base/regular_file.hpp"
#include "tests/support/lab_backend.hpp"

using namespace halvane;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

std::string contentOf(const fs::path& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

std::set<std::string> namesIn(const fs::path& dir) {
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir))
        names.insert(entry.path().filename().string());
    return names;
}

// Runs f on a thread of its own: a call that blocks (on a FIFO, say) fails the test instead of
// hanging it.
template <class F>
auto withinSeconds(F f) {
    auto task = std::async(std::launch::async, f);
    EXPECT_EQ(task.wait_for(5s), std::future_status::ready) << "it blocked";
    return task.get();
}

}  // namespace

TEST(PrivateFile, IsWrittenWholeWithMode0600AndReplacesARegularFileWithoutTruncatingIt) {
    test::TempDir dir;
    const auto path = dir / "record.json";
    ::umask(022);
    ASSERT_EQ(cli::writePrivateFile(path.string(), "first"), std::nullopt);
    EXPECT_EQ(contentOf(path), "first");
    EXPECT_EQ(fs::status(path).permissions(), fs::perms::owner_read | fs::perms::owner_write);

    // Another name for the old file keeps its bytes: the new one is renamed over the name, the
    // old file is not truncated in place.
    fs::create_hard_link(path, dir / "kept");
    fs::permissions(path, fs::perms::owner_all | fs::perms::group_read | fs::perms::others_read);
    ASSERT_EQ(cli::writePrivateFile(path.string(), "second"), std::nullopt);
    EXPECT_EQ(contentOf(path), "second");
    EXPECT_EQ(contentOf(dir / "kept"), "first");
    EXPECT_EQ(fs::status(path).permissions(), fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_EQ(namesIn(dir.path()), (std::set<std::string>{"record.json", "kept"}));

    // A relative name goes to the working directory.
    const auto before = fs::current_path();
    fs::current_path(dir.path());
    EXPECT_EQ(cli::writePrivateFile("here.html", "<p>"), std::nullopt);
    fs::current_path(before);
    EXPECT_EQ(contentOf(dir / "here.html"), "<p>");
}

TEST(PrivateFile, ALinkAFifoOrADirectoryAtTheTargetIsRefusedAndLeftAsItWas) {
    test::TempDir dir;
    const auto victim = dir / "victim";
    std::ofstream(victim) << "precious";
    fs::create_symlink(victim, dir / "link");
    fs::create_symlink(dir / "nowhere", dir / "dangling");
    ASSERT_EQ(mkfifo((dir / "fifo").c_str(), 0600), 0);
    fs::create_directory(dir / "folder");
    struct Case {
        std::string name;
        const char* says;
    };
    const Case cases[] = {
        {"link", "is a symbolic link"},
        {"dangling", "is a symbolic link"},
        {"fifo", "is not a regular file"},
        {"folder", "is a directory"},
        {"missing/out.json", "No such file or directory"},
    };
    const auto before = namesIn(dir.path());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = (dir / c.name).string();
        EXPECT_NE(cli::privateFileProblem(path), std::nullopt);
        auto problem = withinSeconds([&] { return cli::writePrivateFile(path, "attack"); });
        ASSERT_NE(problem, std::nullopt);
        EXPECT_NE(problem->find(c.says), std::string::npos) << *problem;
    }
    EXPECT_EQ(contentOf(victim), "precious");
    EXPECT_FALSE(fs::exists(dir / "nowhere"));
    EXPECT_TRUE(fs::is_fifo(fs::symlink_status(dir / "fifo")));
    // No temporary file stays behind.
    EXPECT_EQ(namesIn(dir.path()), before);
}

TEST(RegularFile, OnlyARegularFileUpToTheCapIsRead) {
    test::TempDir dir;
    std::ofstream(dir / "small") << "12345";
    std::ofstream(dir / "large") << std::string(1025, 'x');
    fs::create_symlink(dir / "small", dir / "link");
    ASSERT_EQ(mkfifo((dir / "fifo").c_str(), 0600), 0);
    struct Case {
        std::string path;
        std::string text;  // what is read, or
        std::string says;  // why not
    };
    const Case cases[] = {
        {(dir / "small").string(), "12345", ""},
        // A link to a regular file is read: only what it names counts.
        {(dir / "link").string(), "12345", ""},
        {(dir / "large").string(), "", "larger than 1 KiB"},
        {(dir / "fifo").string(), "", "not a regular file"},
        {"/dev/zero", "", "not a regular file"},
        {dir.path().string(), "", "is a directory"},
        {(dir / "missing").string(), "", "No such file or directory"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        auto read = withinSeconds([&] { return readRegularFile(c.path, 1024); });
        if (c.says.empty()) {
            ASSERT_TRUE(read) << read.error();
            EXPECT_EQ(*read, c.text);
        } else {
            ASSERT_FALSE(read);
            EXPECT_EQ(read.error(), c.says);
        }
    }
    EXPECT_EQ(sizeText(16 * 1024 * 1024), "16 MiB");
    EXPECT_EQ(sizeText(1000), "1000 bytes");
}
