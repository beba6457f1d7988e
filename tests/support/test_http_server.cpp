#include "tests/support/test_http_server.hpp"

#include <algorithm>
#include <array>
#include <boost/asio/buffer.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <cctype>
#include <charconv>

namespace halvane::test {
namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

constexpr std::size_t kMaxHead = 64 * 1024;

bool equalNoCase(std::string_view a, std::string_view b) {
    return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](unsigned char x, unsigned char y) {
        return std::tolower(x) == std::tolower(y);
    });
}

std::string_view trim(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t'))
        text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t'))
        text.remove_suffix(1);
    return text;
}

std::string_view reason(int status) {
    switch (status) {
        case 200:
            return "OK";
        case 204:
            return "No Content";
        case 301:
            return "Moved Permanently";
        case 302:
            return "Found";
        case 400:
            return "Bad Request";
        case 404:
            return "Not Found";
        case 500:
            return "Internal Server Error";
        default:
            return "Status";
    }
}

bool hasHeader(const TestHttpHeaders& headers, std::string_view name) {
    return std::any_of(headers.begin(), headers.end(),
                       [&](const auto& h) { return equalNoCase(h.first, name); });
}

// Parses "METHOD TARGET VERSION" and the header lines; false when they are malformed.
bool parseHead(std::string_view head, TestHttpRequest& request) {
    auto lineEnd = head.find("\r\n");
    std::string_view line = head.substr(0, lineEnd);
    auto firstSpace = line.find(' ');
    auto lastSpace = line.rfind(' ');
    if (firstSpace == std::string_view::npos || lastSpace == firstSpace)
        return false;
    request.method = line.substr(0, firstSpace);
    request.target = line.substr(firstSpace + 1, lastSpace - firstSpace - 1);
    while (lineEnd != std::string_view::npos) {
        head.remove_prefix(lineEnd + 2);
        lineEnd = head.find("\r\n");
        line = head.substr(0, lineEnd);
        if (line.empty())
            continue;
        auto colon = line.find(':');
        if (colon == std::string_view::npos)
            return false;
        request.headers.emplace_back(trim(line.substr(0, colon)), trim(line.substr(colon + 1)));
    }
    return true;
}

}  // namespace

std::optional<std::string> TestHttpRequest::header(std::string_view name) const {
    for (const auto& [key, value] : headers) {
        if (equalNoCase(key, name))
            return value;
    }
    return std::nullopt;
}

std::size_t TestHttpRequest::headerCount(std::string_view name) const {
    return static_cast<std::size_t>(std::count_if(
        headers.begin(), headers.end(), [&](const auto& h) { return equalNoCase(h.first, name); }));
}

TestHttpResponse TestHttpResponse::text(std::string body, int status) {
    TestHttpResponse response;
    response.status = status;
    response.headers = {{"Content-Type", "text/plain"}};
    response.body = std::move(body);
    return response;
}

TestHttpResponse TestHttpResponse::redirect(std::string location, int status) {
    TestHttpResponse response;
    response.status = status;
    response.headers = {{"Location", std::move(location)}};
    return response;
}

class TestHttpServer::Connection : public std::enable_shared_from_this<Connection> {
  public:
    Connection(TestHttpServer& server, tcp::socket socket)
        : server_(server), socket_(std::move(socket)), timer_(socket_.get_executor()) {}

    void start() {
        asio::async_read_until(
            socket_, asio::dynamic_buffer(data_, kMaxHead), "\r\n\r\n",
            [self = shared_from_this()](boost::system::error_code ec, std::size_t headLength) {
                if (!ec)
                    self->onHead(headLength);
            });
    }

    void close() {
        boost::system::error_code ignored;
        timer_.cancel();
        socket_.close(ignored);
    }

  private:
    void onHead(std::size_t headLength) {
        if (!parseHead(std::string_view(data_).substr(0, headLength - 2), request_)) {
            write(TestHttpResponse::text("bad request\n", 400));
            return;
        }
        std::size_t length = 0;
        if (auto text = request_.header("Content-Length")) {
            auto [end, ec] = std::from_chars(text->data(), text->data() + text->size(), length);
            if (ec != std::errc() || end != text->data() + text->size()) {
                write(TestHttpResponse::text("bad content length\n", 400));
                return;
            }
        } else if (request_.header("Transfer-Encoding")) {
            write(TestHttpResponse::text("only Content-Length bodies\n", 501));
            return;
        }
        data_.erase(0, headLength);
        if (data_.size() >= length) {
            onBody(length);
            return;
        }
        asio::async_read(
            socket_, asio::dynamic_buffer(data_), asio::transfer_exactly(length - data_.size()),
            [self = shared_from_this(), length](boost::system::error_code ec, std::size_t) {
                if (!ec)
                    self->onBody(length);
            });
    }

    void onBody(std::size_t length) {
        request_.body = data_.substr(0, length);
        server_.record(request_);
        TestHttpResponse response = server_.handler_(request_);
        if (response.closeWithoutAnswer) {
            close();
        } else if (response.hang) {
            drain();
        } else if (response.delay.count() > 0) {
            timer_.expires_after(response.delay);
            timer_.async_wait([self = shared_from_this(),
                               response = std::move(response)](boost::system::error_code ec) {
                if (!ec)
                    self->write(response);
            });
        } else {
            write(response);
        }
    }

    // Reads and discards until the client or the server closes: the connection stays open.
    void drain() {
        socket_.async_read_some(
            asio::buffer(scratch_),
            [self = shared_from_this()](boost::system::error_code ec, std::size_t) {
                if (!ec)
                    self->drain();
            });
    }

    void write(const TestHttpResponse& response) {
        std::size_t bodySize = response.generatedBodySize.value_or(response.body.size());
        std::string head = "HTTP/1.1 " + std::to_string(response.status) + " " +
                           std::string(reason(response.status)) + "\r\n";
        for (const auto& [name, value] : response.headers)
            head += name + ": " + value + "\r\n";
        if (response.sendContentLength && !hasHeader(response.headers, "Content-Length"))
            head += "Content-Length: " + std::to_string(bodySize) + "\r\n";
        head += "Connection: close\r\n\r\n";
        out_ = std::move(head);
        bool withBody = request_.method != "HEAD";
        if (withBody && !response.generatedBodySize)
            out_ += response.body;
        remaining_ = withBody && response.generatedBodySize ? bodySize : 0;
        asio::async_write(socket_, asio::buffer(out_),
                          [self = shared_from_this()](boost::system::error_code ec, std::size_t) {
                              if (!ec)
                                  self->writeGenerated();
                          });
    }

    // The generated body goes out in pieces, so a large one is never held in memory.
    void writeGenerated() {
        if (remaining_ == 0) {
            boost::system::error_code ignored;
            socket_.shutdown(tcp::socket::shutdown_send, ignored);
            drain();  // until the client has read everything and closed
            return;
        }
        static const std::string piece(64 * 1024, 'x');
        std::size_t n = std::min(remaining_, piece.size());
        remaining_ -= n;
        asio::async_write(socket_, asio::buffer(piece.data(), n),
                          [self = shared_from_this()](boost::system::error_code ec, std::size_t) {
                              if (!ec)
                                  self->writeGenerated();
                          });
    }

    TestHttpServer& server_;
    tcp::socket socket_;
    asio::steady_timer timer_;
    std::string data_;
    TestHttpRequest request_;
    std::string out_;
    std::size_t remaining_ = 0;
    std::array<char, 4096> scratch_{};
};

TestHttpServer::TestHttpServer(Handler handler, const std::string& address, std::uint16_t port)
    : handler_(std::move(handler)), host_(address), acceptor_(context_) {
    tcp::endpoint endpoint(asio::ip::make_address(address), port);
    acceptor_.open(endpoint.protocol());
    acceptor_.set_option(tcp::acceptor::reuse_address(true));
    acceptor_.bind(endpoint);
    acceptor_.listen();
    port_ = acceptor_.local_endpoint().port();
    accept();
    thread_ = std::thread([this] { context_.run(); });
}

TestHttpServer::~TestHttpServer() {
    stop();
}

void TestHttpServer::accept() {
    acceptor_.async_accept([this](boost::system::error_code ec, tcp::socket socket) {
        if (ec)
            return;
        {
            std::lock_guard lock(mutex_);
            ++connections_;
        }
        auto connection = std::make_shared<Connection>(*this, std::move(socket));
        std::erase_if(live_, [](const auto& weak) { return weak.expired(); });
        live_.push_back(connection);
        connection->start();
        accept();
    });
}

void TestHttpServer::record(const TestHttpRequest& request) {
    std::lock_guard lock(mutex_);
    requests_.push_back(request);
}

void TestHttpServer::stop() {
    if (!thread_.joinable())
        return;
    // Closing the acceptor and every socket leaves the loop without work, so run() returns.
    asio::post(context_, [this] {
        boost::system::error_code ignored;
        acceptor_.close(ignored);
        for (auto& weak : live_) {
            if (auto connection = weak.lock())
                connection->close();
        }
        live_.clear();
    });
    thread_.join();
}

std::string TestHttpServer::url(std::string_view path) const {
    std::string host = host_.find(':') != std::string::npos ? "[" + host_ + "]" : host_;
    std::string text = "http://" + host + ":" + std::to_string(port_);
    if (path.empty() || path.front() != '/')
        text += '/';
    return text += path;
}

std::vector<TestHttpRequest> TestHttpServer::requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
}

std::size_t TestHttpServer::connectionCount() const {
    std::lock_guard lock(mutex_);
    return connections_;
}

}  // namespace halvane::test
