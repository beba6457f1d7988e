#include "halvane/lansweep/detail/vendor_dictionary.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

using namespace halvane;

namespace {

// Rows as the IEEE registry writes them: CRLF line ends, commas and doubled quotes inside quoted
// fields, and an address that runs over two lines.
const std::string kRegistry =
    "Registry,Assignment,Organization Name,Organization Address\r\n"
    "MA-L,002272,American Micro-Fuel Device Corp.,2181 Buchanan Loop Ferndale WA US 98248 \r\n"
    "MA-L,F4BD9E,\"Cisco Systems, Inc\",80 West Tasman Drive San Jose CA US 94568 \r\n"
    "MA-L,001EFC,\"JSC \"\"MASSA-K\"\"\",\"15, A, Pirogovskaya nab. Saint-Petersburg RU \"\r\n"
    "MA-L,C404D8,Aviva Links Inc.,\"160 E Tasman Dr\r\nSTE 102 SAN JOSE CA US 95134 \"\r\n"
    "MA-L,3CB07E,\"Arounds Intelligent Equipment Co., Ltd.\",\"Room 701~703,\r\nShenzhen CN \"\r\n"
    "MA-M,70B3D5,IEEE Registration Authority,445 Hoes Lane Piscataway NJ US 08554 \r\n"
    "MA-L,a0b1c2,Lower Case Corp,Nowhere \r\n"
    "MA-L,XYZ123,Not Hex Ltd,Nowhere \r\n"
    "MA-L,002272,Second Claim Inc,Elsewhere \r\n"
    "MA-L,0A0B0C,  Padded Name  ,Somewhere\r\n";

std::filesystem::path writeTemp(const std::string& name, const std::string& content) {
    auto path = std::filesystem::temp_directory_path() /
                ("halvane-vendor-" + std::to_string(getpid()) + "-" + name);
    std::ofstream(path, std::ios::binary) << content;
    return path;
}

struct Lookup {
    const char* key;
    std::optional<std::string> vendor;
};

void expectLookups(const VendorDictionary& dictionary, const std::vector<Lookup>& lookups) {
    for (const auto& l : lookups)
        EXPECT_EQ(dictionary.vendorForKey(l.key), l.vendor) << l.key;
}

}  // namespace

TEST(VendorDictionary, ReadsTheIeeeRegistryCsv) {
    auto dictionary = VendorDictionary::fromOuiCsv(kRegistry);
    ASSERT_TRUE(dictionary) << dictionary.error();
    expectLookups(*dictionary, {
                                   {"00-22-72", "American Micro-Fuel Device Corp."},
                                   {"F4-BD-9E", "Cisco Systems, Inc"},
                                   {"00-1E-FC", "JSC \"MASSA-K\""},
                                   {"C4-04-D8", "Aviva Links Inc."},
                                   {"3C-B0-7E", "Arounds Intelligent Equipment Co., Ltd."},
                                   {"A0-B1-C2", "Lower Case Corp"},
                                   {"0A-0B-0C", "Padded Name"},
                                   {"70-B3-D5", std::nullopt},  // an MA-M block, not a vendor
                                   {"f4-bd-9e", std::nullopt},  // keys are upper case
                                   {"F4:BD:9E", std::nullopt},
                                   {"99-99-99", std::nullopt},
                               });
    // Only the rows above that name a three-octet vendor, each once.
    EXPECT_EQ(dictionary->size(), 7u);
}

TEST(VendorDictionary, CsvEdgeCases) {
    struct Case {
        const char* what;
        std::string csv;
        std::vector<Lookup> lookups;
        bool loads;
    };
    const std::vector<Case> cases = {
        {"rows without a header",
         "MA-L,112233,No Header Inc,Addr\n",
         {{"11-22-33", "No Header Inc"}},
         true},
        {"LF line ends, no final newline",
         "Registry,Assignment,Organization Name\nMA-L,445566,Lf",
         {{"44-55-66", "Lf"}},
         true},
        {"columns in another order",
         "Organization Name,Assignment\n\"Moved, Ltd\",778899\n",
         {{"77-88-99", "Moved, Ltd"}},
         true},
        {"an unclosed quote runs to the end",
         "MA-L,ABCDEF,Kept Inc,Addr\nMA-L,123456,\"Open,Addr\nMA-L,654321,Swallowed,Addr\n",
         {{"AB-CD-EF", "Kept Inc"},
          {"12-34-56", "Open,Addr\nMA-L,654321,Swallowed,Addr"},
          {"65-43-21", std::nullopt}},
         true},
        {"byte order mark",
         "\xEF\xBB\xBFRegistry,Assignment,Organization Name\nMA-L,010203,Bom",
         {{"01-02-03", "Bom"}},
         true},
        {"no usable row", "Registry,Assignment,Organization Name\nMA-L,12,Short\n", {}, false},
        {"empty", "", {}, false},
        {"not a registry", "\x01\x02\x03,\xff\xfe", {}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto dictionary = VendorDictionary::fromOuiCsv(c.csv);
        ASSERT_EQ(dictionary.hasValue(), c.loads);
        if (dictionary)
            expectLookups(*dictionary, c.lookups);
    }
}

TEST(VendorDictionary, ReadsAPropertyList) {
    const std::string plist = R"(<?xml version="1.0" encoding="UTF-8"?>
<!DOCTYPE plist PUBLIC "-//Apple//DTD PLIST 1.0//EN" "http://www.apple.com/DTDs/PropertyList-1.0.dtd">
<plist version="1.0">
<dict>
    <key>00-03-93</key>
    <string>Apple, Inc.</string>
    <key>00-1B-63</key><string>Johnson &amp; Johnson</string>
    <!-- a comment between entries -->
    <key>00-00-0C</key>
    <integer>12</integer>
    <key>AA-BB-CC</key>
    <string>First</string>
    <key>AA-BB-CC</key>
    <string>Last</string>
    <key>DD-EE-FF</key>
    <string/>
</dict>
</plist>)";
    auto dictionary = VendorDictionary::fromPropertyList(plist);
    ASSERT_TRUE(dictionary) << dictionary.error();
    expectLookups(*dictionary, {
                                   {"00-03-93", "Apple, Inc."},
                                   {"00-1B-63", "Johnson & Johnson"},
                                   {"00-00-0C", std::nullopt},  // not a name
                                   {"AA-BB-CC", "Last"},
                                   {"DD-EE-FF", ""},
                                   {"00-00-00", std::nullopt},
                               });
    EXPECT_EQ(dictionary->size(), 5u);

    const std::vector<std::pair<const char*, std::string>> broken = {
        {"not XML", "<plist><dict><key>A</key>"},
        {"no dictionary", "<plist><array/></plist>"},
        {"empty", ""},
    };
    for (const auto& [what, text] : broken)
        EXPECT_FALSE(VendorDictionary::fromPropertyList(text)) << what;
}

TEST(VendorDictionary, LoadTellsTheFormatByContent) {
    auto plist = writeTemp("plist",
                           "\n  <plist><dict><key>01-02-03</key><string>P</string>"
                           "</dict></plist>");
    auto csv = writeTemp("csv",
                         "\xEF\xBB\xBFRegistry,Assignment,Organization Name\r\n"
                         "MA-L,010203,C\r\n");
    auto binary = writeTemp("bplist", std::string("bplist00\xd1\x01\x02", 11));
    auto empty = writeTemp("empty", "");

    auto fromPlist = VendorDictionary::load(plist.string());
    ASSERT_TRUE(fromPlist) << fromPlist.error();
    EXPECT_EQ(fromPlist->vendorForKey("01-02-03"), "P");
    auto fromCsv = VendorDictionary::load(csv.string());
    ASSERT_TRUE(fromCsv) << fromCsv.error();
    EXPECT_EQ(fromCsv->vendorForKey("01-02-03"), "C");
    EXPECT_FALSE(VendorDictionary::load(binary.string()));
    EXPECT_FALSE(VendorDictionary::load(empty.string()));
    EXPECT_FALSE(VendorDictionary::load("/nonexistent/halvane/data.plist"));

    for (const auto& p : {plist, csv, binary, empty})
        std::filesystem::remove(p);
}

TEST(VendorDictionary, AFileReadInPiecesGivesWhatTheWholeTextGives) {
    // Some 700 KB: many read pieces, with quoted names and addresses that hold commas, doubled
    // quotes and line breaks wherever a piece happens to end; then the same rows behind an
    // unclosed quote early on, which swallows the rest of the file.
    std::string rows = "Registry,Assignment,Organization Name,Organization Address\r\n";
    std::vector<std::string> keys;
    for (int i = 0; i < 6000; ++i) {
        char assignment[8];
        std::snprintf(assignment, sizeof assignment, "%06X", i * 2741 % 0x1000000);
        keys.push_back(std::string{assignment[0], assignment[1], '-', assignment[2], assignment[3],
                                   '-', assignment[4], assignment[5]});
        rows += std::string(i % 7 == 0 ? "MA-M," : "MA-L,") + assignment + ",\"Vendor " +
                std::to_string(i) + ", \"\"Ltd\"\"\",\"" + std::string(i % 61, 'x') + "\r\nFloor " +
                std::to_string(i % 13) + "\"\r\n";
    }
    rows += "MA-L,000000,First Claim,Addr\r\nMA-L,000000,Second Claim,Addr\r\n";
    keys.push_back("00-00-00");
    const std::vector<std::pair<const char*, std::string>> files = {
        {"well formed", rows},
        {"an unclosed quote early", "MA-L,ABCDEF,\"Open,Addr\n" + rows},
    };
    for (const auto& [what, content] : files) {
        SCOPED_TRACE(what);
        auto path = writeTemp("pieces", content);
        auto fromFile = VendorDictionary::load(path.string());
        auto fromText = VendorDictionary::fromOuiCsv(content);
        std::filesystem::remove(path);
        ASSERT_TRUE(fromFile) << fromFile.error();
        ASSERT_TRUE(fromText) << fromText.error();
        EXPECT_EQ(fromFile->size(), fromText->size());
        for (const auto& key : keys)
            ASSERT_EQ(fromFile->vendorForKey(key), fromText->vendorForKey(key)) << key;
    }
    auto whole = VendorDictionary::fromOuiCsv(rows);
    ASSERT_TRUE(whole);
    EXPECT_EQ(whole->vendorForKey("00-00-00"), "First Claim");
    EXPECT_EQ(whole->vendorForKey(keys[1]), "Vendor 1, \"Ltd\"");
    EXPECT_EQ(whole->vendorForKey(keys[7]), std::nullopt);  // an MA-M row
}

TEST(VendorDictionary, LoadsTheInstalledRegistry) {
    const char* path = "/usr/share/ieee-data/oui.csv";
    if (!std::filesystem::exists(path))
        GTEST_SKIP() << "ieee-data is not installed";
    auto dictionary = VendorDictionary::load(path);
    ASSERT_TRUE(dictionary) << dictionary.error();
    EXPECT_GT(dictionary->size(), 30000u);
    EXPECT_EQ(dictionary->vendorForKey("F4-BD-9E"), "Cisco Systems, Inc");
}
