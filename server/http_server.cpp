#include "server/http_server.hpp"

#include <array>

#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>

namespace halvane::server {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;

struct Shared {
    HttpServerOptions options;
    Handler handler;
    asio::thread_pool* workers;
    std::shared_ptr<std::atomic<std::size_t>> active;
};

Response refusal(http::status status, const std::string& text) {
    Request none;
    none.version(11);
    Response r = errorResponse(none, status, text);
    r.keep_alive(false);
    return r;
}

template <class Stream>
class Session : public std::enable_shared_from_this<Session<Stream>> {
  public:
    template <class... Args>
    Session(std::shared_ptr<const Shared> shared, tcp::socket socket, Args&&... args)
        : shared_(std::move(shared)), stream_(std::move(socket), std::forward<Args>(args)...) {
        boost::system::error_code ec;
        peer_ = lowest().socket().remote_endpoint(ec).address();
    }
    ~Session() { shared_->active->fetch_sub(1); }

    void start() {
        asio::dispatch(stream_.get_executor(), [self = this->shared_from_this()] {
            if constexpr (kTls) {
                self->lowest().expires_after(self->shared_->options.readTimeout);
                self->stream_.async_handshake(asio::ssl::stream_base::server,
                                              [self](beast::error_code ec) {
                                                  if (!ec)
                                                      self->readHeader();
                                              });
            } else {
                self->readHeader();
            }
        });
    }

  private:
    static constexpr bool kTls = !std::is_same_v<Stream, beast::tcp_stream>;

    beast::tcp_stream& lowest() { return beast::get_lowest_layer(stream_); }

    void readHeader() {
        parser_.emplace();
        parser_->body_limit(shared_->options.maxBody);
        // One deadline for the whole request: a client that trickles bytes cannot extend it.
        lowest().expires_after(shared_->options.readTimeout);
        http::async_read_header(stream_, buffer_, *parser_,
                                [self = this->shared_from_this()](
                                    beast::error_code ec, std::size_t) { self->onHeader(ec); });
    }

    void onHeader(beast::error_code ec) {
        if (ec)
            return failRead(ec, /*started=*/buffer_.size() > 0);
        const auto& header = parser_->get();
        if (beast::iequals(header[http::field::expect], "100-continue")) {
            // curl waits for this before it sends a body of more than 1 KiB.
            asio::async_write(stream_, asio::buffer(kContinue, sizeof kContinue - 1),
                              [self = this->shared_from_this()](beast::error_code e, std::size_t) {
                                  if (e)
                                      return self->close();
                                  self->readBody();
                              });
            return;
        }
        readBody();
    }

    void readBody() {
        http::async_read(stream_, buffer_, *parser_,
                         [self = this->shared_from_this()](beast::error_code ec, std::size_t) {
                             if (ec)
                                 return self->failRead(ec, true);
                             self->dispatchRequest();
                         });
    }

    // A request that could not be read: answered when there is something useful to say,
    // otherwise the connection just ends (time-outs, resets, a client that left).
    void failRead(beast::error_code ec, bool started) {
        if (ec == http::error::body_limit) {
            // The client is still sending the body: closing at once would reset the connection
            // and lose the answer before the client reads it.
            drainBeforeClose_ = true;
            return write(refusal(http::status::payload_too_large, "the body is over 1 MiB"));
        }
        if (ec == beast::error::timeout || ec == http::error::end_of_stream || !started)
            return close();
        if (ec == http::error::partial_message)
            return write(refusal(http::status::bad_request, "the request is truncated"));
        if (ec.category() == http::make_error_code(http::error::end_of_stream).category())
            return write(refusal(http::status::bad_request, "malformed request"));
        close();
    }

    void dispatchRequest() {
        lowest().expires_never();
        auto request = std::make_shared<Request>(parser_->release());
        asio::post(*shared_->workers, [self = this->shared_from_this(), request] {
            auto response =
                std::make_shared<Response>(self->shared_->handler(*request, self->peer_));
            asio::post(self->stream_.get_executor(),
                       [self, response] { self->write(std::move(*response)); });
        });
    }

    void write(Response response) {
        response_ = std::make_shared<Response>(std::move(response));
        lowest().expires_after(shared_->options.writeTimeout);
        http::async_write(stream_, *response_,
                          [self = this->shared_from_this()](beast::error_code ec, std::size_t) {
                              if (ec || !self->response_->keep_alive())
                                  return self->close();
                              self->response_.reset();
                              self->readHeader();
                          });
    }

    void close() {
        if constexpr (kTls) {
            lowest().expires_after(std::chrono::seconds(2));
            stream_.async_shutdown(
                [self = this->shared_from_this()](beast::error_code) { self->lowest().close(); });
        } else {
            beast::error_code ec;
            lowest().socket().shutdown(tcp::socket::shutdown_send, ec);
            if (drainBeforeClose_)
                return drain(0);
            lowest().close();
        }
    }

    // Reads and drops what the client still sends, up to a bound in bytes and time, so that
    // closing does not turn unread bytes into a reset that destroys the answer already sent.
    void drain(std::size_t drained) {
        constexpr std::size_t kMaxDrained = 4 * 1024 * 1024;
        if (drained == 0)
            lowest().expires_after(std::chrono::seconds(2));
        lowest().async_read_some(asio::buffer(discard_), [self = this->shared_from_this(), drained](
                                                             beast::error_code ec, std::size_t n) {
            if (ec || drained + n > kMaxDrained)
                return self->lowest().close();
            self->drain(drained + n);
        });
    }

    static constexpr char kContinue[] = "HTTP/1.1 100 Continue\r\n\r\n";

    std::shared_ptr<const Shared> shared_;
    Stream stream_;
    asio::ip::address peer_;
    beast::flat_buffer buffer_;
    std::optional<http::request_parser<http::string_body>> parser_;
    std::shared_ptr<Response> response_;
    bool drainBeforeClose_ = false;
    std::array<char, 16384> discard_{};
};

// Over the cap: a 503 and the end, without reading anything.
void refuse(tcp::socket socket, std::chrono::milliseconds timeout) {
    auto stream = std::make_shared<beast::tcp_stream>(std::move(socket));
    auto response = std::make_shared<Response>(
        refusal(http::status::service_unavailable, "too many connections"));
    stream->expires_after(timeout);
    http::async_write(*stream, *response, [stream, response](beast::error_code, std::size_t) {
        beast::error_code ec;
        stream->socket().shutdown(tcp::socket::shutdown_send, ec);
        stream->close();
    });
}

}  // namespace

HttpServer::HttpServer(HttpServerOptions options, Handler handler)
    : options_(std::move(options)),
      handler_(std::move(handler)),
      io_(static_cast<int>(std::max(1u, options_.ioThreads))),
      workers_(std::max(1u, options_.workers)),
      acceptor_(asio::make_strand(io_)),
      active_(std::make_shared<std::atomic<std::size_t>>(0)) {}

HttpServer::~HttpServer() {
    stop();
    workers_.join();
}

Expected<tcp::endpoint, std::string> HttpServer::listen() {
    beast::error_code ec;
    acceptor_.open(options_.listen.protocol(), ec);
    if (!ec)
        acceptor_.set_option(asio::socket_base::reuse_address(true), ec);
    if (!ec)
        acceptor_.bind(options_.listen, ec);
    if (!ec)
        acceptor_.listen(asio::socket_base::max_listen_connections, ec);
    if (ec)
        return unexpected("cannot listen on " + options_.listen.address().to_string() + ":" +
                          std::to_string(options_.listen.port()) + ": " + ec.message());
    return acceptor_.local_endpoint();
}

void HttpServer::accept() {
    auto shared = std::make_shared<const Shared>(Shared{options_, handler_, &workers_, active_});
    struct Loop {
        HttpServer* server;
        std::shared_ptr<const Shared> shared;
        void operator()() {
            server->acceptor_.async_accept(
                asio::make_strand(server->io_),
                [loop = *this](beast::error_code ec, tcp::socket socket) mutable {
                    if (ec == asio::error::operation_aborted)
                        return;
                    if (!ec) {
                        socket.set_option(tcp::no_delay(true), ec);
                        if (loop.server->active_->load() >= loop.shared->options.maxConnections) {
                            refuse(std::move(socket), loop.shared->options.writeTimeout);
                        } else {
                            loop.server->active_->fetch_add(1);
                            if (loop.shared->options.tls) {
                                std::make_shared<Session<beast::ssl_stream<beast::tcp_stream>>>(
                                    loop.shared, std::move(socket), *loop.shared->options.tls)
                                    ->start();
                            } else {
                                std::make_shared<Session<beast::tcp_stream>>(loop.shared,
                                                                             std::move(socket))
                                    ->start();
                            }
                        }
                    } else if (ec == asio::error::no_descriptors) {
                        // Out of file descriptors: wait a moment rather than spin.
                        std::this_thread::sleep_for(std::chrono::milliseconds(50));
                    }
                    loop();
                });
        }
    };
    Loop{this, shared}();
}

void HttpServer::run() {
    accept();
    std::vector<std::thread> threads;
    for (unsigned i = 1; i < std::max(1u, options_.ioThreads); ++i)
        threads.emplace_back([this] { io_.run(); });
    io_.run();
    for (auto& t : threads)
        t.join();
}

void HttpServer::stop() {
    asio::post(acceptor_.get_executor(), [this] {
        beast::error_code ec;
        acceptor_.close(ec);
    });
    io_.stop();
}

}  // namespace halvane::server
