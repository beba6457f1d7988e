#include "server/http_server.hpp"

#include <array>

#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>

#include "server/tls.hpp"

namespace halvane::server {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;
using SteadyClock = std::chrono::steady_clock;

struct Shared {
    HttpServerOptions options;
    Handler handler;
    asio::thread_pool* workers;
    std::shared_ptr<ConnectionTable> table;
    std::shared_ptr<std::atomic<std::size_t>> buffered;
};

Response refusal(http::status status, const std::string& text) {
    RequestHeader none;
    none.version(11);
    Response r = errorResponse(none, status, text);
    r.keep_alive(false);
    return r;
}

// Holds `bytes` of the shared budget for bodies; false when they would not fit.
bool reserve(std::atomic<std::size_t>& buffered, std::size_t bytes, std::size_t cap) {
    std::size_t now = buffered.load();
    do {
        if (bytes > cap || now > cap - bytes)
            return false;
    } while (!buffered.compare_exchange_weak(now, now + bytes));
    return true;
}

void logAccess(const Shared& shared, const asio::ip::address& peer, const std::string& method,
               const std::string& target, const Response& response, SteadyClock::time_point began) {
    if (!shared.options.accessLog)
        return;
    AccessEntry entry;
    entry.at = std::chrono::system_clock::now();
    entry.peer = peer;
    entry.method = method;
    entry.target = target;
    entry.status = response.result_int();
    entry.bytes = response.body().size();
    entry.duration =
        std::chrono::duration_cast<std::chrono::microseconds>(SteadyClock::now() - began);
    shared.options.accessLog(entry);
}

template <class Stream>
class Session : public std::enable_shared_from_this<Session<Stream>>, public Sheddable {
  public:
    template <class... Args>
    Session(std::shared_ptr<const Shared> shared, tcp::socket socket, asio::ip::address peer,
            Args&&... args)
        : shared_(std::move(shared)),
          stream_(std::move(socket), std::forward<Args>(args)...),
          peer_(std::move(peer)) {}
    ~Session() override {
        releaseReservation();
        shared_->table->busy(this);
        shared_->table->release(peer_);
    }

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

    // From the connection table, on any thread: an idle keep-alive connection gives its place.
    void shed() override {
        asio::dispatch(stream_.get_executor(), [self = this->shared_from_this()] {
            if (self->waiting_)
                self->lowest().cancel();
        });
    }

  private:
    static constexpr bool kTls = !std::is_same_v<Stream, beast::tcp_stream>;

    beast::tcp_stream& lowest() { return beast::get_lowest_layer(stream_); }

    void readHeader() {
        releaseReservation();
        method_ = target_ = "-";
        head_ = false;
        parser_.emplace();
        parser_->body_limit(shared_->options.maxBody);
        // One deadline for the whole request: a client that trickles bytes cannot extend it.
        lowest().expires_after(shared_->options.readTimeout);
        if (served_ > 0 && buffer_.size() == 0) {
            waiting_ = true;
            shared_->table->idle(this, peer_, this->weak_from_this());
        }
        http::async_read_header(stream_, buffer_, *parser_,
                                [self = this->shared_from_this()](
                                    beast::error_code ec, std::size_t) { self->onHeader(ec); });
    }

    void onHeader(beast::error_code ec) {
        waiting_ = false;
        shared_->table->busy(this);
        began_ = SteadyClock::now();
        if (ec)
            return failRead(ec, /*started=*/buffer_.size() > 0);
        const auto& header = parser_->get();
        method_ = std::string(header.method_string());
        target_ = std::string(header.target());
        head_ = header.method() == http::verb::head;
        const bool get = header.method() == http::verb::get || head_;
        if (get || !shared_->options.preflight)
            return admitBody();
        // The headers are judged on a worker (it may ask the database); nothing more is read
        // from the connection meanwhile.
        auto copy = std::make_shared<RequestHeader>(header.base());
        asio::post(*shared_->workers, [self = this->shared_from_this(), copy] {
            auto verdict = self->shared_->options.preflight(*copy, self->peer_);
            asio::post(self->stream_.get_executor(), [self, verdict = std::move(verdict)]() {
                if (verdict)
                    return self->refuseEarly(*verdict);
                self->admitBody();
            });
        });
    }

    std::size_t announcedBody() const {
        if (auto length = parser_->content_length())
            return static_cast<std::size_t>(*length);
        return parser_->chunked() ? shared_->options.maxBody : 0;
    }

    void admitBody() {
        const std::size_t body = announcedBody();
        if (body > shared_->options.maxBody)
            return refuseEarly(refusal(http::status::payload_too_large, "the body is over 1 MiB"));
        if (!reserve(*shared_->buffered, body, shared_->options.maxBuffered)) {
            Response busy = refusal(http::status::service_unavailable, "the server is busy");
            busy.set(http::field::retry_after, "1");
            return refuseEarly(std::move(busy));
        }
        reserved_ = body;
        if (body > 0 && beast::iequals(parser_->get()[http::field::expect], "100-continue")) {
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

    // Refused on its headers: answered now and the connection ends; a body the client still
    // sends is dropped unread (see drain), never held.
    void refuseEarly(Response response) {
        response.keep_alive(false);
        drainBeforeClose_ = parser_->content_length().value_or(0) > 0 || parser_->chunked();
        write(std::move(response));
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
        asio::post(*shared_->workers, [self = this->shared_from_this(), request]() mutable {
            auto response =
                std::make_shared<Response>(self->shared_->handler(*request, self->peer_));
            request.reset();
            asio::post(self->stream_.get_executor(),
                       [self, response] { self->write(std::move(*response)); });
        });
    }

    void write(Response response) {
        releaseReservation();
        finishResponse(response, head_, kTls);
        response_ = std::make_shared<Response>(std::move(response));
        lowest().expires_after(shared_->options.writeTimeout);
        http::async_write(stream_, *response_,
                          [self = this->shared_from_this()](beast::error_code ec, std::size_t) {
                              logAccess(*self->shared_, self->peer_, self->method_, self->target_,
                                        *self->response_, self->began_);
                              ++self->served_;
                              if (ec || !self->response_->keep_alive())
                                  return self->close();
                              self->response_.reset();
                              self->readHeader();
                          });
    }

    void releaseReservation() {
        if (reserved_ > 0)
            shared_->buffered->fetch_sub(reserved_);
        reserved_ = 0;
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
    bool waiting_ = false;  // idle between two requests of a keep-alive connection
    bool head_ = false;
    std::size_t served_ = 0;
    std::size_t reserved_ = 0;  // of the shared budget for bodies
    std::string method_ = "-";
    std::string target_ = "-";
    SteadyClock::time_point began_ = SteadyClock::now();
    std::array<char, 16384> discard_{};
};

// Over the cap: a 503 and the end, without reading anything.
void refuse(tcp::socket socket, const Shared& shared, const asio::ip::address& peer) {
    auto stream = std::make_shared<beast::tcp_stream>(std::move(socket));
    auto response = std::make_shared<Response>(
        refusal(http::status::service_unavailable, "too many connections"));
    finishResponse(*response, false, false);
    logAccess(shared, peer, "-", "-", *response, SteadyClock::now());
    stream->expires_after(shared.options.writeTimeout);
    http::async_write(*stream, *response, [stream, response](beast::error_code, std::size_t) {
        beast::error_code ec;
        stream->socket().shutdown(tcp::socket::shutdown_send, ec);
        stream->close();
    });
}

}  // namespace

void finishResponse(Response& response, bool head, bool tls) {
    response.set("X-Content-Type-Options", "nosniff");
    response.set("Referrer-Policy", "no-referrer");
    if (tls)
        response.set(http::field::strict_transport_security, kStrictTransportSecurity);
    if (head) {
        // The headers a GET would have, its Content-Length included, and no body.
        const auto length = response.body().size();
        response.body().clear();
        response.content_length(length);
    }
}

HttpServer::HttpServer(HttpServerOptions options, Handler handler)
    : options_(std::move(options)),
      handler_(std::move(handler)),
      io_(static_cast<int>(std::max(1u, options_.ioThreads))),
      workers_(std::max(1u, options_.workers)),
      acceptor_(asio::make_strand(io_)),
      table_(std::make_shared<ConnectionTable>(options_.maxConnections, options_.maxPerAddress)) {}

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
    auto shared = std::make_shared<const Shared>(Shared{
        options_, handler_, &workers_, table_, std::make_shared<std::atomic<std::size_t>>(0)});
    struct Loop {
        HttpServer* server;
        std::shared_ptr<const Shared> shared;
        void operator()() {
            server->acceptor_.async_accept(
                asio::make_strand(server->io_),
                [loop = *this](beast::error_code ec, tcp::socket socket) mutable {
                    if (ec == asio::error::operation_aborted)
                        return;
                    if (!ec)
                        loop.start(std::move(socket));
                    else if (ec == asio::error::no_descriptors)
                        // Out of file descriptors: wait a moment rather than spin.
                        std::this_thread::sleep_for(std::chrono::milliseconds(50));
                    loop();
                });
        }
        void start(tcp::socket socket) {
            beast::error_code ec;
            socket.set_option(tcp::no_delay(true), ec);
            auto peer = socket.remote_endpoint(ec).address();
            if (ec)
                return;
            if (!shared->table->admit(peer))
                return refuse(std::move(socket), *shared, peer);
            if (shared->options.tls) {
                std::make_shared<Session<beast::ssl_stream<beast::tcp_stream>>>(
                    shared, std::move(socket), peer, *shared->options.tls)
                    ->start();
            } else {
                std::make_shared<Session<beast::tcp_stream>>(shared, std::move(socket), peer)
                    ->start();
            }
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
