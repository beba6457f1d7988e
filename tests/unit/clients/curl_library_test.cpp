#include "halvane/clients/detail/curl_library.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

using namespace halvane::detail;

TEST(CurlLibrary, LoadsLibcurlOrSaysWhyNot) {
    struct Case {
        const char* soname;
        const char* error;  // null: loads
    };
    const Case cases[] = {
        {kCurlSoname, nullptr},
        {"libhalvane-no-such-library.so.1", "cannot load libhalvane-no-such-library.so.1: "},
        {"libc.so.6", "libc.so.6 has no curl_global_init (too old a libcurl)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.soname);
        auto curl = loadCurlLibrary(c.soname);
        if (c.error == nullptr) {
            ASSERT_TRUE(curl) << curl.error();
            // A handle made and freed through the loaded functions.
            CURLU* url = curl->url();
            ASSERT_NE(url, nullptr);
            EXPECT_EQ(curl->url_set(url, CURLUPART_URL, "http://192.0.2.1/", 0), CURLUE_OK);
            curl->url_cleanup(url);
        } else {
            ASSERT_FALSE(curl);
            EXPECT_EQ(curl.error().rfind(c.error, 0), 0u) << curl.error();
        }
    }
}

TEST(CurlLibrary, TheCommandStartsWithoutIt) {
    // The dynamic loader's list of what the command needs at start, direct or not.
    std::FILE* pipe = ::popen("ldd " HALVANE_CLI_PATH, "r");
    ASSERT_NE(pipe, nullptr);
    std::string out;
    char buffer[4096];
    while (std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe))
        out.append(buffer, n);
    ASSERT_EQ(::pclose(pipe), 0) << out;
    EXPECT_NE(out.find("libc.so"), std::string::npos) << out;
    EXPECT_EQ(out.find("libcurl"), std::string::npos) << out;
}
