// Reports are committed in groups: every acknowledged one must be stored, and a row that fails
// must fail alone, neither acknowledged nor taking the rest of its group down with it.
#include <atomic>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <thread>

#include "halvane/report/report.hpp"
#include "server/store.hpp"
#include "tests/server/server_fixture.hpp"

using namespace halvane;
using namespace halvane::test;
using json = nlohmann::json;

namespace {

std::unique_ptr<server::Store> openStore(const std::string& db) {
    auto url = server::DatabaseUrl::parse(db);
    EXPECT_TRUE(url);
    auto store = server::Store::open(*url, 2);
    EXPECT_TRUE(store) << (store ? "" : store.error());
    return store ? std::move(*store) : nullptr;
}

std::int64_t makeKey(server::Store& store) {
    auto clear = store.addKey("group");
    EXPECT_TRUE(clear);
    if (!clear)
        return 0;
    auto id = store.findKey(*clear);
    EXPECT_TRUE(id && id->has_value());
    return id && id->has_value() ? **id : 0;
}

server::NewReport report(std::int64_t keyId, const std::string& token) {
    return {keyId, token, server::utcTimestamp(), "{\"record\":\"" + token + "\"}",
            "{\"payload\":\"" + token + "\"}"};
}

std::string token(int n) {
    std::string digits = std::to_string(n);
    return std::string(32 - digits.size(), 'a') + digits;
}

}  // namespace

TEST_P(ServerTest, ManyConcurrentSubmissionsAreAllFoundByTheirTokens) {
    auto server = startServer();
    const auto port = server->port();
    std::mutex mutex;
    std::vector<std::string> acked;
    std::atomic<int> refused{0};
    std::vector<std::thread> clients;
    for (int c = 0; c < 16; ++c) {
        clients.emplace_back([&, c] {
            for (int i = 0; i < 12; ++i) {
                auto answer = submit(port, sampleRecord("c" + std::to_string(c)), key);
                if (answer.status != 201) {
                    ++refused;
                    continue;
                }
                auto response = ReportResponse::fromJson(answer.body);
                ASSERT_TRUE(response);
                std::lock_guard<std::mutex> lock(mutex);
                acked.push_back(response->data.substr(response->data.find('=') + 1));
            }
        });
    }
    for (auto& t : clients)
        t.join();
    EXPECT_EQ(refused.load(), 0);
    ASSERT_EQ(acked.size(), 16u * 12u);
    EXPECT_EQ(std::set<std::string>(acked.begin(), acked.end()).size(), acked.size());
    for (const auto& t : acked)
        EXPECT_EQ(httpRequest(port, "GET", "/api/v1/view/" + t).status, 200) << t;
}

TEST_P(ServerTest, AFailingRowOfAGroupFailsAloneAndTheOthersAreStored) {
    auto store = openStore(db);
    ASSERT_TRUE(store);
    const std::int64_t keyId = makeKey(*store);
    auto first = report(keyId, token(1));
    ASSERT_TRUE(store->insertReport(first));

    // A token already taken breaks the unique index in the middle of the group.
    auto before = report(keyId, token(2));
    auto duplicate = report(keyId, token(1));
    duplicate.record = "{\"record\":\"the second copy\"}";
    auto after = report(keyId, token(3));
    auto results = store->insertReports({&before, &duplicate, &after});
    ASSERT_EQ(results.size(), 3u);
    EXPECT_TRUE(results[0]);
    EXPECT_FALSE(results[1]);
    EXPECT_TRUE(results[2]);

    for (const auto* r : {&before, &after}) {
        auto found = store->findReport(r->token);
        ASSERT_TRUE(found && found->has_value()) << r->token;
        EXPECT_EQ((*found)->record, r->record);
    }
    EXPECT_EQ((*store->findReport(token(2)))->reportId, results[0].value());
    EXPECT_EQ((*store->findReport(token(3)))->reportId, results[2].value());
    EXPECT_EQ((*store->findReport(token(1)))->record, first.record);
    EXPECT_EQ(*store->countReports(), 3);

    // Through the writer's queue from many threads at once, duplicates among them.
    std::vector<server::NewReport> reports;
    for (int i = 0; i < 64; ++i)
        reports.push_back(report(keyId, token(i % 8 == 0 ? 1 : 100 + i)));
    std::vector<std::optional<bool>> stored(reports.size());
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < reports.size(); ++i)
        threads.emplace_back([&, i] { stored[i] = bool(store->insertReport(reports[i])); });
    for (auto& t : threads)
        t.join();
    for (std::size_t i = 0; i < reports.size(); ++i) {
        const bool duplicated = reports[i].token == token(1);
        EXPECT_EQ(stored[i], !duplicated) << i;
        if (!duplicated) {
            auto found = store->findReport(reports[i].token);
            EXPECT_TRUE(found && found->has_value()) << reports[i].token;
        }
    }
    EXPECT_EQ(*store->countReports(), 3 + 56);
}
