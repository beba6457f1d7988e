#pragma once
// A small HTTP/1.1 server for tests, on its own thread. Each connection carries one request
// (answers say "Connection: close"); request bodies need a Content-Length. The handler decides
// the answer and how it is given: delayed, never, cut off, or as a large generated body.
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace halvane::test {

using TestHttpHeaders = std::vector<std::pair<std::string, std::string>>;

struct TestHttpRequest {
    std::string method;
    std::string target;  // as on the request line: "/path?query"
    TestHttpHeaders headers;
    std::string body;

    // The first header of that name, compared without regard to case.
    std::optional<std::string> header(std::string_view name) const;
    // How many headers of that name arrived.
    std::size_t headerCount(std::string_view name) const;
};

struct TestHttpResponse {
    int status = 200;
    TestHttpHeaders headers;
    std::string body;

    std::chrono::milliseconds delay{0};  // wait this long before answering
    bool hang = false;                   // never answer; hold the connection until either side ends
    bool closeWithoutAnswer = false;     // close the connection at once
    // Send a body of this many 'x' bytes, written piece by piece, instead of `body`.
    std::optional<std::size_t> generatedBodySize;
    // false: no Content-Length; the body ends when the server closes the connection.
    bool sendContentLength = true;

    static TestHttpResponse text(std::string body, int status = 200);
    static TestHttpResponse redirect(std::string location, int status = 302);
};

class TestHttpServer {
  public:
    using Handler = std::function<TestHttpResponse(const TestHttpRequest&)>;

    // Binds and listens at once (in the caller's network namespace), then serves on its own
    // thread. Port 0 picks a free one.
    explicit TestHttpServer(Handler handler, const std::string& address = "127.0.0.1",
                            std::uint16_t port = 0);
    ~TestHttpServer();  // stops and joins
    TestHttpServer(const TestHttpServer&) = delete;
    TestHttpServer& operator=(const TestHttpServer&) = delete;

    std::uint16_t port() const { return port_; }
    // "http://127.0.0.1:PORT" followed by path (a leading '/' is added when missing).
    std::string url(std::string_view path = "/") const;

    // Every request received so far, in order of arrival.
    std::vector<TestHttpRequest> requests() const;
    // Connections accepted so far, answered or not.
    std::size_t connectionCount() const;

    // Closes every connection and ends the thread; further requests are refused.
    void stop();

  private:
    class Connection;

    void accept();
    void record(const TestHttpRequest& request);

    Handler handler_;
    std::string host_;
    boost::asio::io_context context_;
    boost::asio::ip::tcp::acceptor acceptor_;
    std::uint16_t port_ = 0;
    std::thread thread_;
    std::vector<std::weak_ptr<Connection>> live_;  // server thread only

    mutable std::mutex mutex_;
    std::vector<TestHttpRequest> requests_;
    std::size_t connections_ = 0;
};

}  // namespace halvane::test
