// Hostile and broken clients, and a server killed in mid-stream: what must still hold.
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <soci/postgresql/soci-postgresql.h>
#include <soci/soci.h>
#include <soci/sqlite3/soci-sqlite3.h>
#include <atomic>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "halvane/report/report.hpp"
#include "server/store.hpp"
#include "server/submission.hpp"
#include "tests/server/server_fixture.hpp"
#include "tests/support/wait.hpp"

using namespace halvane;
using namespace halvane::test;
using namespace std::chrono_literals;
using json = nlohmann::json;

namespace {

void raiseDescriptorLimit() {
    rlimit limit{};
    getrlimit(RLIMIT_NOFILE, &limit);
    limit.rlim_cur = limit.rlim_max;
    setrlimit(RLIMIT_NOFILE, &limit);
}

struct Row {
    std::string token;
    std::string record;
    std::string payload;
};

// Every stored report, read straight from the database.
std::vector<Row> storedRows(const std::string& db) {
    auto url = server::DatabaseUrl::parse(db);
    soci::session sql;
    if (url->backend == server::Backend::sqlite)
        sql.open(soci::sqlite3, "db=" + url->connect);
    else
        sql.open(soci::postgresql, url->connect);
    std::vector<Row> rows;
    soci::rowset<soci::row> result = (sql.prepare << "SELECT token, record, payload FROM reports");
    for (const auto& r : result)
        rows.push_back({r.get<std::string>(0), r.get<std::string>(1), r.get<std::string>(2)});
    return rows;
}

std::string tokenOf(const std::string& answer) {
    auto response = ReportResponse::fromJson(answer);
    if (!response)
        return "";
    auto at = response->data.find("verification_token=");
    return at == std::string::npos ? "" : response->data.substr(at + 19);
}

}  // namespace

// Content-Length promises more than comes: a 400, nothing stored, the server still answers.
TEST_P(ServerTest, TruncatedBodyIsRefusedAndNotStored) {
    auto server = startServer();
    const std::string record = sampleRecord();
    RawClient client(server->port());
    ASSERT_TRUE(client.connected());
    ASSERT_TRUE(client.send("POST /api/v1/report/ HTTP/1.1\r\nHost: x\r\napi-key: " + key +
                            "\r\nContent-Length: " + std::to_string(record.size()) + "\r\n\r\n" +
                            record.substr(0, record.size() / 2)));
    client.shutdownWrite();
    ASSERT_TRUE(client.closedByServer(10s));
    EXPECT_EQ(client.received.rfind("HTTP/1.1 400", 0), 0u) << client.received;
    EXPECT_NE(client.received.find("the request is truncated"), std::string::npos);
    EXPECT_TRUE(storedRows(db).empty());
    EXPECT_EQ(submit(server->port(), record, key).status, 201);
}

// One byte a second: dropped when the request's deadline passes, while others are served.
TEST_P(ServerTest, SlowClientIsDroppedWhileOthersAreServed) {
    auto server = startServer({"--read-timeout", "2"});
    const std::string record = sampleRecord();
    const std::string request = "POST /api/v1/report/ HTTP/1.1\r\nHost: x\r\napi-key: " + key +
                                "\r\nContent-Length: " + std::to_string(record.size()) +
                                "\r\n\r\n" + record;
    RawClient slow(server->port());
    ASSERT_TRUE(slow.connected());
    std::atomic<bool> dropped{false};
    auto started = std::chrono::steady_clock::now();
    std::chrono::steady_clock::duration droppedAfter{};
    std::thread trickle([&] {
        for (std::size_t i = 0; i < request.size() && i < 20; ++i) {
            if (!slow.send(request.substr(i, 1)) || slow.closedByServer(1s)) {
                droppedAfter = std::chrono::steady_clock::now() - started;
                dropped = true;
                return;
            }
        }
    });
    // Meanwhile the server answers everyone else at once.
    for (int i = 0; i < 3; ++i) {
        auto t0 = std::chrono::steady_clock::now();
        EXPECT_EQ(submit(server->port(), record, key).status, 201);
        EXPECT_LT(std::chrono::steady_clock::now() - t0, 1500ms);
    }
    trickle.join();
    ASSERT_TRUE(dropped) << "the slow client was still connected after 20 s";
    EXPECT_GE(droppedAfter, 1500ms);
    EXPECT_LT(droppedAfter, 6s);
    EXPECT_EQ(slow.received, "") << "nothing is answered to a request that never arrived";
    EXPECT_EQ(storedRows(db).size(), 3u);
}

// A thousand connections that say nothing do not keep the server from others.
TEST_P(ServerTest, ThousandIdleConnectionsDoNotStopOthers) {
    raiseDescriptorLimit();
    auto server = startServer({"--read-timeout", "60"});
    std::vector<std::unique_ptr<RawClient>> idle;
    // From 20 addresses: one address alone may not hold so many.
    std::vector<std::string> sources;
    for (int i = 0; i < 20; ++i)
        sources.push_back("127.0.1." + std::to_string(i + 1));
    for (int i = 0; i < 1000; ++i) {
        idle.push_back(std::make_unique<RawClient>(server->port(), sources[i % 20].c_str()));
        ASSERT_TRUE(idle.back()->connected()) << "connection " << i;
    }
    EXPECT_EQ(httpRequest(server->port(), "GET", "/healthz", {}, {}, 5s).status, 200);
    auto answer = submit(server->port(), sampleRecord(), key);
    EXPECT_EQ(answer.status, 201) << answer.body;
    auto view = httpRequest(server->port(), "GET", "/api/v1/view/" + tokenOf(answer.body));
    EXPECT_EQ(view.status, 200);
    // They are still open: nothing was dropped to make room.
    EXPECT_FALSE(idle.front()->closedByServer(10ms));
    EXPECT_FALSE(idle.back()->closedByServer(10ms));
}

// Over the cap a connection gets a 503 at once; below it again, service resumes.
TEST_P(ServerTest, ConnectionsOverTheCapGetBusyAnswer) {
    auto server = startServer({"--max-connections", "20", "--read-timeout", "60"});
    std::vector<std::unique_ptr<RawClient>> idle;
    for (int i = 0; i < 20; ++i)
        idle.push_back(std::make_unique<RawClient>(server->port()));
    std::this_thread::sleep_for(300ms);  // accepted by now
    auto busy = httpRequest(server->port(), "GET", "/healthz", {}, {}, 5s);
    EXPECT_EQ(busy.status, 503);
    EXPECT_EQ(json::parse(busy.body, nullptr, false)["error"], "too many connections");
    idle.clear();
    EXPECT_TRUE(test::waitUntil(
        [&] { return httpRequest(server->port(), "GET", "/healthz", {}, {}, 5s).status == 200; },
        10s));
}

// kill -9 in the middle of a stream of submissions: every acknowledged report is there and
// viewable after a restart, and no stored row is incomplete.
TEST_P(ServerTest, KillDuringSubmissionsLosesNothingAcknowledged) {
    auto server = startServer();
    struct Acked {
        std::string token;
        std::string record;
    };
    std::mutex mutex;
    std::vector<Acked> acked;
    std::atomic<int> sent{0};
    std::atomic<bool> stop{false};
    std::vector<std::thread> clients;
    const auto port = server->port();
    for (int c = 0; c < 4; ++c) {
        clients.emplace_back([&, c] {
            for (int i = 0; !stop; ++i) {
                std::string record =
                    sampleRecord("client" + std::to_string(c) + "-" + std::to_string(i));
                ++sent;
                auto answer = submit(port, record, key);
                if (answer.status != 201)
                    continue;  // the server is gone: keep trying until told to stop
                std::lock_guard<std::mutex> lock(mutex);
                acked.push_back({tokenOf(answer.body), record});
            }
        });
    }
    const bool enough = test::waitUntil(
        [&] {
            std::lock_guard<std::mutex> lock(mutex);
            return acked.size() >= 40;
        },
        60s);
    server->kill9();
    std::this_thread::sleep_for(200ms);  // submissions keep failing against the dead port
    stop = true;
    for (auto& t : clients)
        t.join();
    ASSERT_TRUE(enough) << acked.size() << " acknowledged";

    auto rows = storedRows(db);
    EXPECT_GE(rows.size(), acked.size());
    EXPECT_LE(rows.size(), static_cast<std::size_t>(sent.load()));
    for (const auto& row : rows) {
        EXPECT_TRUE(server::checkSubmission(row.record)) << "a stored record is incomplete";
        EXPECT_TRUE(json::parse(row.payload, nullptr, false).is_object());
        EXPECT_EQ(row.token.size(), 32u);
    }

    auto restarted = startServer();
    for (const auto& a : acked) {
        auto view = httpRequest(restarted->port(), "GET", "/api/v1/view/" + a.token);
        ASSERT_EQ(view.status, 200) << "acknowledged but lost: " << a.token;
        EXPECT_EQ(json::parse(view.body)["record"], json::parse(a.record));
    }
    EXPECT_EQ(submit(restarted->port(), sampleRecord(), key).status, 201);
}
