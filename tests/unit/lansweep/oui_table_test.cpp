#include "halvane/lansweep/detail/oui_table.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <string>

using namespace halvane;

namespace halvane {
const VendorTable* fixtureOuiTable();  // tests/CMakeLists.txt builds it from HALVANE_OUI_FIXTURE
}

namespace {

std::set<std::string> keysOf(const VendorDictionary& d) {
    std::set<std::string> keys;
    for (const VendorEntry& e : d.entries())
        keys.emplace(d.text().substr(e.key, e.keySize));
    return keys;
}

// Both give the same vendor (or none) for every key either holds.
void expectSameVendors(const VendorDictionary& a, const VendorDictionary& b) {
    EXPECT_EQ(a.size(), b.size());
    auto keys = keysOf(a);
    keys.merge(keysOf(b));
    for (const auto& key : keys)
        ASSERT_EQ(a.vendorForKey(key), b.vendorForKey(key)) << key;
}

// The table, as if built from `path` as that file is now.
VendorTable tableFor(const VendorTable& table, const std::string& path) {
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
    VendorTable copy = table;
    copy.source = path;
    copy.sourceSize = static_cast<std::uint64_t>(st.st_size);
    copy.sourceModifiedNs =
        static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
    return copy;
}

}  // namespace

TEST(OuiTable, TheGeneratedTableGivesWhatTheFileGives) {
    const VendorTable* table = fixtureOuiTable();
    ASSERT_NE(table, nullptr);
    EXPECT_EQ(table->source, HALVANE_OUI_FIXTURE);
    auto fromFile = VendorDictionary::load(HALVANE_OUI_FIXTURE);
    ASSERT_TRUE(fromFile) << fromFile.error();
    auto fromTable = loadVendorDictionary(HALVANE_OUI_FIXTURE, table);
    ASSERT_TRUE(fromTable) << fromTable.error();
    EXPECT_TRUE(fromTable->fromBuiltInTable());
    expectSameVendors(*fromTable, *fromFile);
    // Names that need escaping in the generated source come through byte for byte.
    EXPECT_EQ(fromTable->vendorForKey("00-1E-FC"), "JSC \"MASSA-K\"");
    EXPECT_EQ(fromTable->vendorForKey("3C-5A-B4"),
              "Soci\xc3\xa9t\xc3\xa9 G\xc3\xa9n\xc3\xa9rale 1\\2 ?\?= Ltd");
    EXPECT_EQ(fromTable->vendorForKey("18-FE-34"), "Tab\tInside Inc");
    EXPECT_EQ(fromTable->vendorForKey("00-22-72"), "American Micro-Fuel Device Corp.");
    EXPECT_EQ(fromTable->vendorForKey("70-B3-D5"), std::nullopt);
}

TEST(OuiTable, TheTableStandsInOnlyForItsOwnUnchangedFile) {
    const VendorTable* fixture = fixtureOuiTable();
    ASSERT_NE(fixture, nullptr);
    auto dir =
        std::filesystem::temp_directory_path() / ("halvane-oui-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    auto copy = (dir / "oui.csv").string();
    std::filesystem::copy_file(HALVANE_OUI_FIXTURE, copy);
    const VendorTable table = tableFor(*fixture, copy);

    auto same = loadVendorDictionary(copy, &table);
    ASSERT_TRUE(same) << same.error();
    EXPECT_TRUE(same->fromBuiltInTable());

    auto other = (dir / "other.csv").string();
    std::filesystem::copy_file(copy, other);
    auto elsewhere = loadVendorDictionary(other, &table);
    ASSERT_TRUE(elsewhere) << elsewhere.error();
    EXPECT_FALSE(elsewhere->fromBuiltInTable());
    expectSameVendors(*elsewhere, *same);

    EXPECT_FALSE(loadVendorDictionary(copy, nullptr)->fromBuiltInTable());

    // The same size, a new modification time: read again, even with equal content.
    std::filesystem::last_write_time(
        copy, std::filesystem::last_write_time(copy) + std::chrono::seconds(5));
    auto touched = loadVendorDictionary(copy, &table);
    ASSERT_TRUE(touched) << touched.error();
    EXPECT_FALSE(touched->fromBuiltInTable());

    // Changed content: what the file says now, not what the table says.
    std::ofstream(copy, std::ios::app) << "MA-L,F4BD9F,Added Later Inc,Addr\r\n";
    auto changed = loadVendorDictionary(copy, &table);
    ASSERT_TRUE(changed) << changed.error();
    EXPECT_FALSE(changed->fromBuiltInTable());
    EXPECT_EQ(changed->vendorForKey("F4-BD-9F"), "Added Later Inc");

    std::filesystem::remove(copy);
    EXPECT_FALSE(loadVendorDictionary(copy, &table));  // gone: an error, as without a table
    std::filesystem::remove_all(dir);
}

TEST(OuiTable, TheBuiltInTableGivesWhatItsRegistryGives) {
    const VendorTable* table = builtInOuiTable();
    if (table == nullptr)
        GTEST_SKIP() << "this build found no registry to build in";
    std::string source(table->source);
    auto builtIn = loadVendorDictionary(source);
    ASSERT_TRUE(builtIn) << builtIn.error();
    if (!builtIn->fromBuiltInTable())
        GTEST_SKIP() << source << " changed since the build";
    auto fromFile = VendorDictionary::load(source);
    ASSERT_TRUE(fromFile) << fromFile.error();
    EXPECT_GT(builtIn->size(), 30000u);
    expectSameVendors(*builtIn, *fromFile);
}
