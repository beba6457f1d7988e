#pragma once
// The tests that run against both back ends: a fresh database per test, a server on it.
#include <gtest/gtest.h>
#include <unistd.h>

#include <memory>
#include <string>

#include "tests/server/server_harness.hpp"

namespace halvane::test {

class ServerTest : public ::testing::TestWithParam<std::string> {
  protected:
    void SetUp() override {
        if (GetParam() == "postgresql") {
            auto& pg = PostgresInstance::shared();
            if (pg.error().find("not installed") != std::string::npos)
                GTEST_SKIP() << pg.error();
            ASSERT_EQ(pg.error(), "");
            static int counter = 0;
            db =
                pg.createDatabase("t" + std::to_string(getpid()) + "_" + std::to_string(++counter));
        } else {
            db = "sqlite:" + (dir / "halvane.db").string();
        }
    }

    // A server on this test's database; the first start's key lands in `key`.
    std::unique_ptr<ServerProcess> startServer(std::vector<std::string> extra = {}) {
        auto server = std::make_unique<ServerProcess>(db, std::move(extra), dir.path());
        EXPECT_EQ(server->error(), "");
        if (auto first = server->firstKey())
            key = *first;
        return server;
    }

    HttpAnswer submit(std::uint16_t port, const std::string& body, const std::string& apiKey) {
        return httpRequest(port, "POST", "/api/v1/report/",
                           {{"api-key", apiKey}, {"Content-Type", "application/json"}}, body);
    }

    TempDir dir;
    std::string db;
    std::string key;
};

inline std::string backendName(const ::testing::TestParamInfo<std::string>& info) {
    return info.param;
}

}  // namespace halvane::test
