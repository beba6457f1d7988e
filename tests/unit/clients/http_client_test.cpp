#include "halvane/clients/http_client.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <charconv>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <thread>

#include "halvane/clients/detail/trust_store.hpp"
#include "halvane/platform/main_queue.hpp"
#include "tests/support/test_http_server.hpp"
#include "tests/support/wait.hpp"

extern char** environ;

using namespace halvane;
using namespace halvane::test;
using namespace std::chrono_literals;

namespace {

// A proxy from the environment would carry loopback requests elsewhere; set before any thread.
[[maybe_unused]] const bool kNoProxy = [] {
    for (const char* name : {"http_proxy", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"})
        unsetenv(name);
    setenv("NO_PROXY", "*", 1);
    return true;
}();

constexpr std::size_t kCap = 8 * 1024 * 1024;

// Every completion, by tag, with whether it ran on the main queue.
class Recorder : public std::enable_shared_from_this<Recorder> {
  public:
    struct Call {
        HttpResult result;
        bool onMainQueue = false;
    };

    HttpSession::Completion completion(int tag) {
        return [self = shared_from_this(), tag](HttpResult result) {
            bool onMain = MainQueue::isCurrent();
            std::lock_guard lock(self->mutex_);
            self->calls_[tag].push_back(Call{std::move(result), onMain});
        };
    }

    std::size_t total() const {
        std::lock_guard lock(mutex_);
        std::size_t n = 0;
        for (const auto& [tag, calls] : calls_)
            n += calls.size();
        return n;
    }

    bool waitForTotal(std::size_t n, std::chrono::milliseconds deadline = 5s) const {
        return waitUntil([&] { return total() >= n; }, deadline);
    }

    std::vector<Call> calls(int tag) const {
        std::lock_guard lock(mutex_);
        auto it = calls_.find(tag);
        return it == calls_.end() ? std::vector<Call>{} : it->second;
    }

    // The one result of `tag`; fails the test unless it completed exactly once, on the main queue.
    HttpResult only(int tag) const {
        auto all = calls(tag);
        EXPECT_EQ(all.size(), 1u) << "completions of request " << tag;
        if (all.empty())
            return HttpResult{};
        EXPECT_TRUE(all.front().onMainQueue);
        return all.front().result;
    }

  private:
    mutable std::mutex mutex_;
    std::map<int, std::vector<Call>> calls_;
};

// Lets everything already posted to the main queue run.
void drainMainQueue() {
    MainQueue::sync([] {});
}

std::string query(std::string_view target, std::string_view key) {
    auto q = target.find('?');
    if (q == std::string_view::npos)
        return {};
    std::string_view rest = target.substr(q + 1);
    while (!rest.empty()) {
        auto amp = rest.find('&');
        std::string_view pair = rest.substr(0, amp);
        if (pair.substr(0, pair.find('=')) == key)
            return std::string(pair.substr(std::min(pair.size(), key.size() + 1)));
        if (amp == std::string_view::npos)
            break;
        rest.remove_prefix(amp + 1);
    }
    return {};
}

std::size_t number(const std::string& text, std::size_t fallback) {
    std::size_t n = fallback;
    std::from_chars(text.data(), text.data() + text.size(), n);
    return n;
}

// The routes every test here uses.
TestHttpResponse route(const TestHttpRequest& r) {
    std::string_view path = std::string_view(r.target).substr(0, r.target.find('?'));
    if (path == "/hello") {
        auto response = TestHttpResponse::text("hello");
        response.headers.emplace_back("X-Server", "test");
        return response;
    }
    if (path == "/echo")
        return TestHttpResponse::text(r.body);
    if (path.starts_with("/status/")) {
        int status = static_cast<int>(number(std::string(path.substr(8)), 500));
        bool empty = query(r.target, "empty") == "1" || status == 204 || status == 205;
        return TestHttpResponse::text(empty ? "" : "status " + std::to_string(status), status);
    }
    if (path == "/slow") {
        auto response = TestHttpResponse::text("slow");
        response.delay = std::chrono::milliseconds(number(query(r.target, "ms"), 5000));
        return response;
    }
    if (path == "/hang") {
        TestHttpResponse response;
        response.hang = true;
        return response;
    }
    if (path == "/close") {
        TestHttpResponse response;
        response.closeWithoutAnswer = true;
        return response;
    }
    if (path == "/big") {
        TestHttpResponse response;
        response.generatedBodySize = number(query(r.target, "n"), 0);
        response.sendContentLength = query(r.target, "length") != "0";
        return response;
    }
    if (path == "/redirect")
        return TestHttpResponse::redirect(query(r.target, "to"));
    if (path == "/loop")
        return TestHttpResponse::redirect("/loop");
    if (path.starts_with("/n/"))
        return TestHttpResponse::text(std::string(path.substr(3)));
    return TestHttpResponse::text("not found", 404);
}

HttpErrorCode codeOf(const HttpResult& result) {
    return result.error ? result.error->code : static_cast<HttpErrorCode>(-1);
}

std::string codeText(const HttpResult& result) {
    return result.error
               ? std::string(describe(result.error->code)) + " (" + result.error->message + ")"
               : "ok";
}

class HttpClientTest : public ::testing::Test {
  protected:
    // One request, waited for; it must complete exactly once on the main queue.
    HttpResult fetch(HttpRequest request, std::chrono::milliseconds sessionTimeout = 5s) {
        HttpSession session(sessionTimeout);
        auto recorder = std::make_shared<Recorder>();
        session.request(std::move(request), recorder->completion(0));
        EXPECT_TRUE(recorder->waitForTotal(1, 10s)) << "no completion";
        drainMainQueue();
        return recorder->only(0);
    }

    HttpResult get(const std::string& url) { return fetch(HttpRequest{.url = url}); }

    TestHttpServer server{route};
};

TEST_F(HttpClientTest, GetDeliversStatusHeadersAndBodyAsSent) {
    HttpResult result = fetch(
        HttpRequest{.url = server.url("/hello?x=1"),
                    .headers = {{"api-key", "secret"}, {"X-Empty", ""}, {"Accept", "text/plain"}}});

    ASSERT_TRUE(result.ok()) << codeText(result);
    ASSERT_TRUE(result.response && result.body);
    EXPECT_EQ(result.response->statusCode, 200);
    EXPECT_EQ(*result.body, "hello");
    auto& headers = result.response->headers;
    EXPECT_NE(std::find(headers.begin(), headers.end(),
                        std::pair<std::string, std::string>("X-Server", "test")),
              headers.end());

    auto seen = server.requests();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].method, "GET");
    EXPECT_EQ(seen[0].target, "/hello?x=1");
    EXPECT_EQ(seen[0].header("API-KEY"), "secret");
    EXPECT_EQ(seen[0].header("x-empty"), "");
    EXPECT_EQ(seen[0].header("Accept"), "text/plain");
    EXPECT_EQ(seen[0].headerCount("Accept"), 1u);
    EXPECT_EQ(seen[0].body, "");
}

TEST_F(HttpClientTest, HeadAsksWithoutBodyAndIgnoresTheAnnouncedSize) {
    HttpResult hello = fetch(HttpRequest{.url = server.url("/hello"), .method = HttpMethod::head});
    ASSERT_TRUE(hello.ok()) << codeText(hello);
    EXPECT_EQ(hello.response->statusCode, 200);
    EXPECT_EQ(*hello.body, "");

    // A HEAD answer announcing more than the cap is not a body over the cap.
    HttpResult big = fetch(HttpRequest{.url = server.url("/big?n=" + std::to_string(kCap * 2)),
                                       .method = HttpMethod::head});
    EXPECT_TRUE(big.ok()) << codeText(big);

    auto seen = server.requests();
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].method, "HEAD");
    EXPECT_EQ(seen[1].method, "HEAD");
}

TEST_F(HttpClientTest, PostSendsTheBodyAndOnlyTheCallersContentType) {
    struct Case {
        std::string body;
        std::vector<std::pair<std::string, std::string>> headers;
        std::optional<std::string> contentType;  // as the server must see it
    };
    std::vector<Case> cases = {
        {R"({"a":1})",
         {{"Content-Type", "application/json"}, {"api-key", "k"}},
         "application/json"},
        {"plain", {}, std::nullopt},
        // Large enough that curl would otherwise wait for "100 Continue".
        {std::string(2 * 1024 * 1024, 'p'),
         {{"content-type", "application/octet-stream"}},
         "application/octet-stream"},
        {"", {}, std::nullopt},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE("case " + std::to_string(i));
        HttpResult result = fetch(HttpRequest{.url = server.url("/echo"),
                                              .method = HttpMethod::post,
                                              .headers = c.headers,
                                              .body = c.body});
        ASSERT_TRUE(result.ok()) << codeText(result);
        EXPECT_EQ(result.body->size(), c.body.size());
        EXPECT_TRUE(*result.body == c.body);

        auto seen = server.requests();
        ASSERT_EQ(seen.size(), i + 1);
        const TestHttpRequest& request = seen.back();
        EXPECT_EQ(request.method, "POST");
        EXPECT_TRUE(request.body == c.body);
        EXPECT_EQ(request.header("Content-Type"), c.contentType);
        EXPECT_LE(request.headerCount("Content-Type"), 1u);
        EXPECT_FALSE(request.header("Expect"));
    }
}

TEST_F(HttpClientTest, ValidationAndRequiredBody) {
    struct Case {
        std::string path;
        HttpMethod method;
        bool validate;
        bool requireBody;
        std::optional<HttpErrorCode> error;
        long status;
        std::string body;
    };
    const std::vector<Case> cases = {
        {"/status/200", HttpMethod::get, true, false, std::nullopt, 200, "status 200"},
        {"/status/204", HttpMethod::get, true, true, std::nullopt, 204, ""},
        {"/status/205", HttpMethod::get, false, true, std::nullopt, 205, ""},
        {"/status/404", HttpMethod::get, true, false, HttpErrorCode::statusUnacceptable, 404,
         "status 404"},
        {"/status/500", HttpMethod::get, true, true, HttpErrorCode::statusUnacceptable, 500,
         "status 500"},
        // Without validation a 404 with a body is an answer like any other.
        {"/status/404", HttpMethod::get, false, true, std::nullopt, 404, "status 404"},
        {"/status/200?empty=1", HttpMethod::get, false, true, HttpErrorCode::emptyBody, 200, ""},
        {"/status/200?empty=1", HttpMethod::get, false, false, std::nullopt, 200, ""},
        {"/status/200?empty=1", HttpMethod::head, true, true, std::nullopt, 200, ""},
        {"/status/200?empty=1", HttpMethod::post, true, true, HttpErrorCode::emptyBody, 200, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path + " validate=" + std::to_string(c.validate) +
                     " requireBody=" + std::to_string(c.requireBody));
        HttpResult result = fetch(HttpRequest{.url = server.url(c.path),
                                              .method = c.method,
                                              .validate = c.validate,
                                              .requireBody = c.requireBody});
        if (c.error) {
            ASSERT_FALSE(result.ok());
            EXPECT_EQ(result.error->code, *c.error) << codeText(result);
            EXPECT_NE(result.error->message.find(std::to_string(c.status)), std::string::npos)
                << result.error->message;
        } else {
            EXPECT_TRUE(result.ok()) << codeText(result);
        }
        // The answer that caused a validation error is kept.
        ASSERT_TRUE(result.response && result.body);
        EXPECT_EQ(result.response->statusCode, c.status);
        EXPECT_EQ(*result.body, c.body);
    }
}

TEST_F(HttpClientTest, TimeOutsEndSlowRequests) {
    struct Case {
        std::string path;
        std::chrono::milliseconds session;
        std::optional<std::chrono::milliseconds> perRequest;
        bool timesOut;
    };
    const std::vector<Case> cases = {
        {"/slow?ms=5000", 200ms, std::nullopt, true},
        {"/hang", 200ms, std::nullopt, true},
        {"/slow?ms=5000", 30s, 200ms, true},  // the request's own time-out is shorter
        {"/slow?ms=300", 100ms, 5s, false},   // ... or longer than the session's
        {"/big?n=100&length=0", 200ms, std::nullopt, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        auto started = std::chrono::steady_clock::now();
        HttpResult result =
            fetch(HttpRequest{.url = server.url(c.path), .timeout = c.perRequest}, c.session);
        auto took = std::chrono::steady_clock::now() - started;
        if (c.timesOut) {
            EXPECT_EQ(codeOf(result), HttpErrorCode::timedOut) << codeText(result);
            // Well before the server would have answered.
            EXPECT_LT(took, 3s);
        } else {
            EXPECT_TRUE(result.ok()) << codeText(result);
        }
    }
}

TEST_F(HttpClientTest, ConnectionFailures) {
    TestHttpServer gone(route);
    std::string closedPort = gone.url("/hello");
    gone.stop();

    EXPECT_EQ(codeOf(get(closedPort)), HttpErrorCode::cannotConnect);
    // The server reads the request and closes without a word.
    HttpResult cut = get(server.url("/close"));
    EXPECT_EQ(codeOf(cut), HttpErrorCode::transport) << codeText(cut);
    EXPECT_FALSE(cut.response);
    EXPECT_FALSE(cut.body);
}

TEST_F(HttpClientTest, RefusesOtherSchemesAndBadRequestsWithoutAnyIo) {
    const std::string port = std::to_string(server.port());
    struct Case {
        std::string url;
        HttpErrorCode error;
        std::vector<std::pair<std::string, std::string>> headers = {};
    };
    const std::vector<Case> cases = {
        {"file:///etc/passwd", HttpErrorCode::unsupportedScheme},
        {"FILE:///etc/hostname", HttpErrorCode::unsupportedScheme},
        {"gopher://127.0.0.1:" + port + "/", HttpErrorCode::unsupportedScheme},
        {"ftp://127.0.0.1:" + port + "/", HttpErrorCode::unsupportedScheme},
        {"dict://127.0.0.1:" + port + "/", HttpErrorCode::unsupportedScheme},
        {"ldap://127.0.0.1:" + port + "/", HttpErrorCode::unsupportedScheme},
        {"unheard-of://127.0.0.1:" + port + "/", HttpErrorCode::unsupportedScheme},
        {"", HttpErrorCode::invalidUrl},
        {"http://", HttpErrorCode::invalidUrl},
        {"127.0.0.1:" + port + "/hello", HttpErrorCode::invalidUrl},
        {"http://127.0.0.1:99999/", HttpErrorCode::invalidUrl},
        {"http://127.0.0.1:" + port + "/a b", HttpErrorCode::invalidUrl},
        {"http://127.0.0.1:" + port + "/a\r\nX-Injected: 1", HttpErrorCode::invalidUrl},
        {"http://[::1", HttpErrorCode::invalidUrl},
        {server.url("/hello"), HttpErrorCode::transport, {{"X-Bad", "a\r\nX-Injected: b"}}},
        {server.url("/hello"), HttpErrorCode::transport, {{"Bad Name", "v"}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.url);
        HttpResult result = fetch(HttpRequest{.url = c.url, .headers = c.headers});
        EXPECT_EQ(codeOf(result), c.error) << codeText(result);
        if (result.error) {
            EXPECT_EQ(result.error->message.find('\n'), std::string::npos);
            EXPECT_FALSE(result.error->message.empty());
        }
    }
    EXPECT_EQ(server.connectionCount(), 0u);
}

TEST_F(HttpClientTest, RedirectsAreFollowedOnlyToHttp) {
    const std::string port = std::to_string(server.port());
    HttpResult followed = get(server.url("/redirect?to=" + server.url("/hello")));
    ASSERT_TRUE(followed.ok()) << codeText(followed);
    EXPECT_EQ(*followed.body, "hello");
    EXPECT_EQ(followed.response->statusCode, 200);
    ASSERT_EQ(server.requests().size(), 2u);
    EXPECT_EQ(server.requests()[1].target, "/hello");

    struct Case {
        std::string to;
        HttpErrorCode error;
    };
    const std::vector<Case> refused = {
        {"file:///etc/passwd", HttpErrorCode::unsupportedScheme},
        {"gopher://127.0.0.1:" + port + "/", HttpErrorCode::unsupportedScheme},
        {"ftp://127.0.0.1:" + port + "/", HttpErrorCode::unsupportedScheme},
    };
    for (const Case& c : refused) {
        SCOPED_TRACE(c.to);
        std::size_t connectionsBefore = server.connectionCount();
        HttpResult result = get(server.url("/redirect?to=" + c.to));
        EXPECT_EQ(codeOf(result), c.error) << codeText(result);
        EXPECT_FALSE(result.body);
        // Only the redirecting request reached the server.
        EXPECT_EQ(server.connectionCount(), connectionsBefore + 1);
    }

    std::size_t before = server.requests().size();
    HttpResult loop = get(server.url("/loop"));
    EXPECT_EQ(codeOf(loop), HttpErrorCode::transport) << codeText(loop);
    EXPECT_EQ(server.requests().size() - before, 11u);  // the first and ten redirects
}

TEST_F(HttpClientTest, BodiesOverTheCapEndTheRequest) {
    struct Case {
        std::size_t size;
        bool announced;  // Content-Length sent, or the body ends at close
        bool tooLarge;
    };
    const std::vector<Case> cases = {
        {kCap, true, false},     {kCap, false, false},    {kCap + 1, true, true},
        {kCap + 1, false, true}, {kCap * 4, false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.size) + (c.announced ? " announced" : " unannounced"));
        HttpResult result =
            get(server.url("/big?n=" + std::to_string(c.size) + (c.announced ? "" : "&length=0")));
        if (c.tooLarge) {
            EXPECT_EQ(codeOf(result), HttpErrorCode::bodyTooLarge) << codeText(result);
            EXPECT_FALSE(result.body);
        } else {
            ASSERT_TRUE(result.ok()) << codeText(result);
            EXPECT_EQ(result.body->size(), c.size);
            EXPECT_EQ(result.body->find_first_not_of('x'), std::string::npos);
        }
    }
}

TEST_F(HttpClientTest, CancelAllRequestsCompletesEachPendingRequestOnce) {
    HttpSession cancelled(10s);
    HttpSession other(10s);
    auto recorder = std::make_shared<Recorder>();
    for (int i = 0; i < 3; ++i)
        cancelled.request(HttpRequest{.url = server.url("/hang")}, recorder->completion(i));
    other.request(HttpRequest{.url = server.url("/slow?ms=300")}, recorder->completion(10));
    ASSERT_TRUE(waitUntil([&] { return server.requests().size() == 4; }));

    cancelled.cancelAllRequests();
    ASSERT_TRUE(waitUntil([&] {
        return !recorder->calls(0).empty() && !recorder->calls(1).empty() &&
               !recorder->calls(2).empty();
    }));
    for (int i = 0; i < 3; ++i) {
        HttpResult result = recorder->only(i);
        EXPECT_EQ(codeOf(result), HttpErrorCode::cancelled) << codeText(result);
    }
    cancelled.cancelAllRequests();  // nothing left to cancel

    // The other session's request is untouched and this one still works.
    cancelled.request(HttpRequest{.url = server.url("/hello")}, recorder->completion(11));
    ASSERT_TRUE(recorder->waitForTotal(5));
    drainMainQueue();
    EXPECT_TRUE(recorder->only(10).ok()) << codeText(recorder->only(10));
    EXPECT_TRUE(recorder->only(11).ok()) << codeText(recorder->only(11));
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(recorder->calls(i).size(), 1u);
}

TEST_F(HttpClientTest, CancelWinsOverAnAnswerNotYetDelivered) {
    HttpSession session(10s);
    auto recorder = std::make_shared<Recorder>();
    // Hold the main queue so that the answer arrives but its completion cannot run yet; an
    // immediate cancel (request never sent) must come out the same.
    MainQueue::sync([&] {
        session.request(HttpRequest{.url = server.url("/hello")}, recorder->completion(0));
        EXPECT_TRUE(waitUntil([&] { return server.requests().size() == 1; }));
        std::this_thread::sleep_for(100ms);
        session.request(HttpRequest{.url = server.url("/hello")}, recorder->completion(1));
        session.cancelAllRequests();
    });
    ASSERT_TRUE(recorder->waitForTotal(2));
    std::this_thread::sleep_for(50ms);
    drainMainQueue();
    for (int tag : {0, 1}) {
        HttpResult result = recorder->only(tag);
        EXPECT_EQ(codeOf(result), HttpErrorCode::cancelled) << codeText(result);
    }
}

TEST_F(HttpClientTest, DestroyedSessionNeverCompletes) {
    auto recorder = std::make_shared<Recorder>();
    // Holding the main queue keeps every completion from running before the session is gone:
    // in flight, answered soon after, refused at once, and answered before the destruction.
    auto session = std::make_unique<HttpSession>(10s);
    MainQueue::sync([&] {
        session->request(HttpRequest{.url = server.url("/hang")}, recorder->completion(0));
        session->request(HttpRequest{.url = server.url("/slow?ms=100")}, recorder->completion(1));
        session->request(HttpRequest{.url = "gopher://127.0.0.1/"}, recorder->completion(2));
        session->request(HttpRequest{.url = server.url("/hello")}, recorder->completion(3));
        EXPECT_TRUE(waitUntil([&] { return server.requests().size() == 3; }));
        std::this_thread::sleep_for(100ms);
        session.reset();
    });

    std::this_thread::sleep_for(300ms);
    drainMainQueue();
    EXPECT_EQ(recorder->total(), 0u);
}

TEST_F(HttpClientTest, DestructorWaitsForARunningCompletion) {
    auto session = std::make_unique<HttpSession>(10s);
    std::atomic<bool> entered{false};
    std::atomic<bool> returned{false};
    session->request(HttpRequest{.url = server.url("/hello")}, [&](HttpResult) {
        entered = true;
        std::this_thread::sleep_for(200ms);
        returned = true;
    });
    ASSERT_TRUE(waitUntil([&] { return entered.load(); }));
    session.reset();  // off the main queue, while the completion runs there
    EXPECT_TRUE(returned.load());
}

TEST_F(HttpClientTest, CompletionMayDestroyItsOwnSession) {
    auto session =
        std::make_shared<std::unique_ptr<HttpSession>>(std::make_unique<HttpSession>(10s));
    std::atomic<int> calls{0};
    (*session)->request(HttpRequest{.url = server.url("/hello")}, [session, &calls](HttpResult r) {
        EXPECT_TRUE(r.ok());
        ++calls;
        session->reset();
    });
    (*session)->request(HttpRequest{.url = server.url("/hang")}, [&calls](HttpResult) { ++calls; });
    ASSERT_TRUE(waitUntil([&] { return calls.load() >= 1; }));
    std::this_thread::sleep_for(50ms);
    drainMainQueue();
    EXPECT_EQ(calls.load(), 1);
}

TEST_F(HttpClientTest, ManyConcurrentRequestsFromManyThreads) {
    constexpr int kThreads = 4;
    constexpr int kPerThread = 40;
    HttpSession session(10s);
    auto recorder = std::make_shared<Recorder>();
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < kPerThread; ++i) {
                int tag = t * kPerThread + i;
                std::string path = "/n/" + std::to_string(tag);
                session.request(HttpRequest{.url = server.url(path)}, recorder->completion(tag));
            }
        });
    }
    for (auto& thread : threads)
        thread.join();
    ASSERT_TRUE(recorder->waitForTotal(kThreads * kPerThread, 20s));
    drainMainQueue();
    for (int tag = 0; tag < kThreads * kPerThread; ++tag) {
        HttpResult result = recorder->only(tag);
        ASSERT_TRUE(result.ok()) << tag << ": " << codeText(result);
        EXPECT_EQ(*result.body, std::to_string(tag));
    }
    EXPECT_EQ(server.requests().size(), static_cast<std::size_t>(kThreads * kPerThread));
}

TEST_F(HttpClientTest, DefaultSessionIsSharedAndWorks) {
    EXPECT_EQ(&HttpSession::defaultSession(), &HttpSession::defaultSession());
    auto recorder = std::make_shared<Recorder>();
    HttpSession::defaultSession().request(HttpRequest{.url = server.url("/hello")},
                                          recorder->completion(0));
    ASSERT_TRUE(recorder->waitForTotal(1));
    drainMainQueue();
    EXPECT_TRUE(recorder->only(0).ok());
}

TEST(HttpClientDescribe, NamesEveryCode) {
    EXPECT_EQ(describe(HttpErrorCode::timedOut), "timedOut");
    EXPECT_EQ(describe(HttpErrorCode::unsupportedScheme), "unsupportedScheme");
    EXPECT_EQ(describe(HttpErrorCode::transport), "transport");
}

using HttpClientExitTest = HttpClientTest;

TEST_F(HttpClientExitTest, ExitWithRequestsInFlightIsClean) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            alarm(10);  // a hang at exit fails instead of stalling the suite
            static HttpSession mine(10s);
            mine.request(HttpRequest{.url = server.url("/hang")}, [](HttpResult) { std::abort(); });
            HttpSession::defaultSession().request(HttpRequest{.url = server.url("/hang")},
                                                  [](HttpResult) { std::abort(); });
            waitUntil([&] { return server.requests().size() == 2; }, 5s);
            std::exit(0);
        },
        ::testing::ExitedWithCode(0), "");
}

// --- TLS with the deployment's own CA -------------------------------------------------------

// Runs a command line through the shell; true when it succeeded.
bool shell(const std::string& command) {
    return std::system((command + " >/dev/null 2>&1").c_str()) == 0;
}

// A CA, a server certificate for 127.0.0.1 signed by it, and an unrelated second CA.
class TestPki {
  public:
    TestPki() {
        dir_ =
            std::filesystem::temp_directory_path() / ("halvane-pki-" + std::to_string(::getpid()));
        std::filesystem::create_directories(dir_);
        const std::string d = dir_.string();
        const std::string ec = "-newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes";
        std::ofstream(dir_ / "server.ext") << "subjectAltName=IP:127.0.0.1\n"
                                              "basicConstraints=CA:FALSE\n";
        ok_ = shell("openssl req -x509 " + ec + " -keyout " + d + "/ca.key -out " + d +
                    "/ca.pem -days 2 -subj /CN=Halvane-Test-CA") &&
              shell("openssl req -x509 " + ec + " -keyout " + d + "/other.key -out " + d +
                    "/other.pem -days 2 -subj /CN=Halvane-Other-CA") &&
              shell("openssl req " + ec + " -keyout " + d + "/server.key -out " + d +
                    "/server.csr -subj /CN=127.0.0.1") &&
              shell("openssl x509 -req -in " + d + "/server.csr -CA " + d + "/ca.pem -CAkey " + d +
                    "/ca.key -CAcreateserial -days 2 -extfile " + d + "/server.ext -out " + d +
                    "/server.pem");
    }
    ~TestPki() {
        std::error_code ignored;
        std::filesystem::remove_all(dir_, ignored);
    }
    bool ok() const { return ok_; }
    std::string path(const std::string& name) const { return (dir_ / name).string(); }

  private:
    std::filesystem::path dir_;
    bool ok_ = false;
};

// `openssl s_server -www` on a free loopback port: answers GET with a status page.
class TlsServer {
  public:
    explicit TlsServer(const TestPki& pki) {
        int out[2];
        if (pipe(out) != 0)
            return;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
        posix_spawn_file_actions_addclose(&actions, out[0]);
        // Its handshake failures are expected here and would only clutter the test output.
        posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
        std::string cert = pki.path("server.pem");
        std::string key = pki.path("server.key");
        std::vector<std::string> args = {"openssl", "s_server", "-accept", "127.0.0.1:0", "-cert",
                                         cert,      "-key",     key,       "-www"};
        std::vector<char*> argv;
        for (auto& a : args)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        if (posix_spawnp(&pid_, "openssl", &actions, nullptr, argv.data(), environ) != 0)
            pid_ = -1;
        posix_spawn_file_actions_destroy(&actions);
        close(out[1]);
        // Kept open while the server runs: it writes a line per connection.
        output_ = out[0];
        readPort(output_);
    }
    ~TlsServer() {
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            waitpid(pid_, nullptr, 0);
        }
        close(output_);
    }
    int port() const { return port_; }

  private:
    // s_server prints "ACCEPT 127.0.0.1:PORT" once it listens.
    void readPort(int fd) {
        std::string text;
        auto end = std::chrono::steady_clock::now() + 10s;
        while (port_ == 0 && std::chrono::steady_clock::now() < end) {
            pollfd p{fd, POLLIN, 0};
            if (poll(&p, 1, 100) <= 0)
                continue;
            char buffer[256];
            ssize_t n = read(fd, buffer, sizeof buffer);
            if (n <= 0)
                return;
            text.append(buffer, static_cast<std::size_t>(n));
            auto at = text.find("ACCEPT 127.0.0.1:");
            auto eol = at == std::string::npos ? at : text.find('\n', at);
            if (eol != std::string::npos)
                port_ = std::atoi(text.c_str() + at + 17);
        }
    }

    pid_t pid_ = -1;
    int output_ = -1;
    int port_ = 0;
};

class HttpClientTlsTest : public ::testing::Test {
  protected:
    HttpResult getWithCa(const std::string& url, const std::string& caBundle) {
        HttpSession session(5s, caBundle);
        auto recorder = std::make_shared<Recorder>();
        session.request(HttpRequest{.url = url}, recorder->completion(0));
        EXPECT_TRUE(recorder->waitForTotal(1, 10s));
        drainMainQueue();
        return recorder->only(0);
    }
};

TEST_F(HttpClientTlsTest, TrustsTheSessionsCaOnTopOfTheSystems) {
    TestPki pki;
    if (!pki.ok())
        GTEST_SKIP() << "openssl could not make the test certificates";
    TlsServer tls(pki);
    ASSERT_NE(tls.port(), 0) << "openssl s_server did not start";
    const std::string url = "https://127.0.0.1:" + std::to_string(tls.port()) + "/";

    HttpResult trusted = getWithCa(url, pki.path("ca.pem"));
    ASSERT_TRUE(trusted.ok()) << codeText(trusted);
    EXPECT_EQ(trusted.response->statusCode, 200);

    struct Case {
        std::string caBundle;
        std::string messageNames;  // part of the message, when it must name something
    };
    const std::vector<Case> refused = {
        {"", ""},                                  // the system's CAs alone do not know ours
        {pki.path("other.pem"), ""},               // an unrelated extra CA does not help
        {pki.path("missing.pem"), "missing.pem"},  // an unreadable bundle fails, naming it
        {pki.path("server.ext"), "server.ext"},    // as does one without a certificate
    };
    for (const Case& c : refused) {
        SCOPED_TRACE(c.caBundle);
        HttpResult result = getWithCa(url, c.caBundle);
        EXPECT_EQ(codeOf(result), HttpErrorCode::tls) << codeText(result);
        if (result.error && !c.messageNames.empty()) {
            EXPECT_NE(result.error->message.find(c.messageNames), std::string::npos);
        }
    }
}

// The certificates a store holds.
std::size_t certificateCount(X509_STORE* store) {
    std::size_t n = 0;
    STACK_OF(X509_OBJECT)* objects = X509_STORE_get0_objects(store);
    for (int i = 0; i < sk_X509_OBJECT_num(objects); ++i)
        n += X509_OBJECT_get_type(sk_X509_OBJECT_value(objects, i)) == X509_LU_X509 ? 1 : 0;
    return n;
}

TEST(TrustStore, HoldsEverySystemCertificateAndTheExtraOnes) {
    TestPki pki;
    if (!pki.ok())
        GTEST_SKIP() << "openssl could not make the test certificates";
    // A stand-in system bundle of two CAs whose file lacks the last line feed.
    std::string system;
    for (const char* name : {"ca.pem", "other.pem"}) {
        std::ifstream in(pki.path(name));
        system.append(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    while (!system.empty() && system.back() == '\n')
        system.pop_back();
    std::ofstream(pki.path("system.pem")) << system;

    struct Case {
        std::string extra;
        std::string system;
        std::size_t certificates;  // 0: an error naming the extra file
    };
    const std::vector<Case> cases = {
        {pki.path("other.pem"), pki.path("system.pem"), 2},  // one already there is kept once
        {pki.path("ca.pem"), pki.path("absent-system.pem"), 1},
        {"", pki.path("system.pem"), 2},
        {pki.path("absent.pem"), pki.path("system.pem"), 0},
        {pki.path("server.ext"), pki.path("system.pem"), 0},  // a file without a certificate
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.extra + " on " + c.system);
        auto store = loadTrustStore(c.extra, c.system);
        if (c.certificates == 0) {
            ASSERT_FALSE(store);
            EXPECT_NE(store.error().find(c.extra), std::string::npos) << store.error();
            continue;
        }
        ASSERT_TRUE(store) << store.error();
        EXPECT_EQ(certificateCount(store->get()), c.certificates);
    }
}

TEST(TrustStore, IsSharedUntilTheExtraFileChanges) {
    TestPki pki;
    if (!pki.ok())
        GTEST_SKIP() << "openssl could not make the test certificates";
    const std::string extra = pki.path("extra.pem");
    std::filesystem::copy_file(pki.path("ca.pem"), extra);
    auto first = sharedTrustStore(extra);
    ASSERT_TRUE(first) << first.error();
    auto again = sharedTrustStore(extra);
    ASSERT_TRUE(again);
    EXPECT_EQ(first->get(), again->get());

    // Another CA appended, and the time set apart from the first write's in case both fall in
    // one clock tick: the store is built again and holds the new CA as well.
    std::ifstream other(pki.path("other.pem"));
    std::ofstream(extra, std::ios::app) << other.rdbuf();
    std::filesystem::last_write_time(
        extra, std::filesystem::last_write_time(extra) + std::chrono::seconds(2));
    auto changed = sharedTrustStore(extra);
    ASSERT_TRUE(changed) << changed.error();
    EXPECT_NE(changed->get(), first->get());
    EXPECT_EQ(certificateCount(changed->get()), certificateCount(first->get()) + 1);

    std::filesystem::remove(extra);
    EXPECT_FALSE(sharedTrustStore(extra));
}

}  // namespace
