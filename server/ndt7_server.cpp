#include "server/ndt7_server.hpp"

#include <algorithm>
#include <array>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <cstring>
#include <optional>
#include <random>

#include "server/ndt7_protocol.hpp"
#include "server/options.hpp"

namespace halvane::server {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

using PlainStream = beast::tcp_stream;
using TlsStream = beast::ssl_stream<beast::tcp_stream>;

std::string_view view(beast::string_view text) {
    return {text.data(), text.size()};
}

std::string endpointText(const tcp::endpoint& e) {
    std::string host = e.address().to_string();
    if (e.address().is_v6())
        host = "[" + host + "]";
    return host + ":" + std::to_string(e.port());
}

std::string randomUuid() {
    std::random_device device;
    std::array<std::uint32_t, 4> words{device(), device(), device(), device()};
    static constexpr char hex[] = "0123456789abcdef";
    std::string out;
    for (auto word : words) {
        for (int shift = 28; shift >= 0; shift -= 4)
            out += hex[(word >> shift) & 0xf];
    }
    return out;
}

// The download's load: random bytes (incompressible), shared read-only by every test.
std::shared_ptr<const std::vector<char>> makePayload(std::size_t size) {
    auto data = std::make_shared<std::vector<char>>(size);
    std::mt19937_64 generator{std::random_device{}()};
    for (std::size_t i = 0; i + 8 <= size; i += 8) {
        std::uint64_t word = generator();
        std::memcpy(data->data() + i, &word, 8);
    }
    return data;
}

}  // namespace

struct Ndt7Server::State {
    explicit State(Ndt7ServerOptions o)
        : options(std::move(o)),
          payload(
              makePayload(std::clamp(options.maxMessage, kNdt7InitialMessage, kNdt7MaxMessage))) {}

    // One slot per running test, taken before the upgrade is accepted.
    bool takeSlot() {
        auto running = tests.fetch_add(1) + 1;
        if (running <= options.maxTests)
            return true;
        tests.fetch_sub(1);
        return false;
    }

    Ndt7ServerOptions options;
    // Owned by the server, which outlives every handler (they go with its io_context).
    asio::io_context* io = nullptr;
    tcp::acceptor* acceptor = nullptr;
    std::shared_ptr<const std::vector<char>> payload;
    std::atomic<std::size_t> tests{0};
    tcp::endpoint bound;
};

namespace {

using State = std::shared_ptr<Ndt7Server::State>;

// Gives a test's slot back with the test.
class Slot {
  public:
    explicit Slot(State state) : state_(std::move(state)) {}
    ~Slot() { state_->tests.fetch_sub(1); }
    Slot(const Slot&) = delete;
    Slot& operator=(const Slot&) = delete;

  private:
    State state_;
};

// One accepted test: download sends binary messages and measurements for the test's duration,
// then closes; upload counts what arrives and sends measurements until the client closes or the
// time allowed is over. A binary message from the client during a download ends the test.
template <class Stream>
class TestSession : public std::enable_shared_from_this<TestSession<Stream>> {
  public:
    TestSession(State state, Stream stream, bool download)
        : state_(state),
          slot_(state),
          ws_(std::move(stream)),
          ticker_(ws_.get_executor()),
          download_(download),
          uuid_(randomUuid()),
          messageSize_(std::min(kNdt7InitialMessage, state->payload->size())) {
        boost::system::error_code ec;
        auto& socket = beast::get_lowest_layer(ws_).socket();
        client_ = endpointText(socket.remote_endpoint(ec));
        server_ = endpointText(socket.local_endpoint(ec));
    }

    void accept(const http::request<http::string_body>& request) {
        beast::get_lowest_layer(ws_).expires_never();
        // Our own ticker bounds every step; Beast's timers stay off.
        ws_.set_option(websocket::stream_base::timeout{state_->options.requestTimeout,
                                                       websocket::stream_base::none(), false});
        ws_.set_option(websocket::stream_base::decorator([](websocket::response_type& response) {
            response.set(http::field::sec_websocket_protocol, std::string(kNdt7Subprotocol));
            response.set(http::field::server, "halvane-server");
        }));
        ws_.read_message_max(state_->options.maxMessage);
        ws_.auto_fragment(false);
        lastProgress_ = Clock::now();
        scheduleTick();
        ++pending_;
        ws_.async_accept(request, [self = this->shared_from_this()](beast::error_code ec) {
            --self->pending_;
            self->accepted(ec);
        });
    }

  private:
    const Ndt7ServerOptions& options() const { return state_->options; }
    int fd() { return beast::get_lowest_layer(ws_).socket().native_handle(); }

    void accepted(beast::error_code ec) {
        if (ec || ended_)
            return end();
        start_ = Clock::now();
        lastProgress_ = start_;
        readSome();
        if (download_)
            writeNext();
    }

    // Reading also answers pings and the client's Close. Text messages (the client's own
    // measurements) are read and dropped.
    void readSome() {
        ++pending_;
        ws_.async_read_some(asio::buffer(readBuffer_),
                            [self = this->shared_from_this()](beast::error_code ec, std::size_t n) {
                                --self->pending_;
                                if (ec || self->ended_)
                                    return self->end();
                                if (self->ws_.got_binary()) {
                                    if (self->download_)
                                        return self->refuseBinary();
                                    self->numBytes_ += static_cast<std::int64_t>(n);
                                }
                                if (n > 0)
                                    self->lastProgress_ = Clock::now();
                                self->readSome();
                            });
    }

    void refuseBinary() {
        // The client broke the protocol: no Close handshake, the test just ends.
        end();
    }

    void writeNext() {
        if (ended_ || writing_)
            return;
        if (closeWanted_)
            return closeNormally();
        if (measurement_) {
            writeText();
            return;
        }
        if (!download_)
            return;
        if (Clock::now() - start_ >= options().downloadDuration)
            return closeNormally();
        writing_ = true;
        ++pending_;
        ws_.binary(true);
        ws_.async_write(asio::buffer(state_->payload->data(), messageSize_),
                        [self = this->shared_from_this()](beast::error_code ec, std::size_t n) {
                            --self->pending_;
                            self->writing_ = false;
                            if (ec || self->ended_)
                                return self->end();
                            self->numBytes_ += static_cast<std::int64_t>(n);
                            self->lastProgress_ = Clock::now();
                            self->messageSize_ = nextNdt7MessageSize(
                                self->messageSize_, self->numBytes_, self->state_->payload->size());
                            self->writeNext();
                        });
    }

    void writeText() {
        text_ = std::move(*measurement_);
        measurement_.reset();
        writing_ = true;
        ++pending_;
        ws_.text(true);
        ws_.async_write(asio::buffer(text_),
                        [self = this->shared_from_this()](beast::error_code ec, std::size_t) {
                            --self->pending_;
                            self->writing_ = false;
                            if (ec || self->ended_)
                                return self->end();
                            self->writeNext();
                        });
    }

    // Close (1000) and wait for the client's Close, which the pending read sees.
    void closeNormally() {
        if (closing_ || ended_)
            return;
        closeWanted_ = true;
        if (writing_)
            return;
        closing_ = true;
        closeDeadline_ = Clock::now() + std::chrono::seconds(2);
        writing_ = true;
        ++pending_;
        ws_.async_close(websocket::close_code::normal,
                        [self = this->shared_from_this()](beast::error_code ec) {
                            --self->pending_;
                            self->writing_ = false;
                            if (ec)
                                self->end();
                        });
    }

    void scheduleTick() {
        ticker_.expires_after(options().measurementInterval);
        ticker_.async_wait([self = this->shared_from_this()](beast::error_code ec) {
            if (ec || self->ended_)
                return;
            self->tick();
        });
    }

    void tick() {
        const auto now = Clock::now();
        if (now - lastProgress_ >= options().ioTimeout || (closing_ && now >= closeDeadline_)) {
            return end();
        }
        if (start_ != Clock::time_point{} && !closing_) {
            if (!download_ && now - start_ >= options().uploadLimit)
                closeWanted_ = true;
            measurement_ = measurement(now);
            writeNext();
        }
        scheduleTick();
    }

    std::string measurement(Clock::time_point now) {
        Ndt7ServerMeasurement m;
        m.download = download_;
        m.elapsed = std::chrono::duration_cast<std::chrono::microseconds>(now - start_);
        m.numBytes = numBytes_;
        m.client = client_;
        m.server = server_;
        m.uuid = uuid_;
        m.tcpInfo = readTcpInfo(fd());
        return encodeNdt7Measurement(m);
    }

    // Closing the socket completes whatever is pending; the session goes with the last handler.
    void end() {
        if (ended_)
            return;
        ended_ = true;
        ticker_.cancel();
        beast::error_code ec;
        beast::get_lowest_layer(ws_).socket().close(ec);
    }

    State state_;
    Slot slot_;
    websocket::stream<Stream> ws_;
    asio::steady_timer ticker_;
    bool download_;
    std::string uuid_;
    std::string client_;
    std::string server_;

    Clock::time_point start_{};
    Clock::time_point lastProgress_{};
    Clock::time_point closeDeadline_{};
    std::int64_t numBytes_ = 0;
    std::size_t messageSize_;
    int pending_ = 0;
    bool writing_ = false;
    bool closeWanted_ = false;
    bool closing_ = false;
    bool ended_ = false;
    std::optional<std::string> measurement_;
    std::string text_;
    std::array<char, 65536> readBuffer_{};
};

http::response<http::string_body> answer(const http::request<http::string_body>& request,
                                         http::status status, std::string body,
                                         std::string_view type = "text/plain; charset=utf-8") {
    http::response<http::string_body> response{status, request.version()};
    response.set(http::field::server, "halvane-server");
    response.set(http::field::content_type, std::string(type));
    response.set(http::field::cache_control, "no-store");
    response.keep_alive(false);
    response.body() = std::move(body);
    response.prepare_payload();
    return response;
}

// The first exchange on a connection: TLS when configured, one HTTP request within the
// request time-out, then either an HTTP answer and the end, or the WebSocket test.
template <class Stream>
class Connection : public std::enable_shared_from_this<Connection<Stream>> {
  public:
    template <class... Args>
    Connection(State state, tcp::socket socket, Args&&... args)
        : state_(std::move(state)), stream_(std::move(socket), std::forward<Args>(args)...) {}

    void start() {
        asio::dispatch(stream_.get_executor(), [self = this->shared_from_this()] {
            beast::get_lowest_layer(self->stream_)
                .expires_after(self->state_->options.requestTimeout);
            if constexpr (std::is_same_v<Stream, TlsStream>) {
                self->stream_.async_handshake(asio::ssl::stream_base::server,
                                              [self](beast::error_code ec) {
                                                  if (!ec)
                                                      self->read();
                                              });
            } else {
                self->read();
            }
        });
    }

  private:
    void read() {
        parser_.body_limit(4096);
        http::async_read(stream_, buffer_, parser_,
                         [self = this->shared_from_this()](beast::error_code ec, std::size_t) {
                             if (ec)
                                 return;  // the connection just ends
                             self->route(self->parser_.release());
                         });
    }

    void route(http::request<http::string_body> request) {
        request_ = std::move(request);
        const auto which = ndt7Route(view(request_.target()));
        if (which == Ndt7Route::unknown)
            return reply(answer(request_, http::status::not_found, "not found\n"));
        if (request_.method() != http::verb::get)
            return reply(answer(request_, http::status::method_not_allowed, "GET only\n"));
        if (which == Ndt7Route::locate) {
            auto host = ndt7LocateHost(view(request_[http::field::host]));
            return reply(answer(request_, http::status::ok,
                                encodeNdt7Locate(host ? *host : endpointText(state_->bound),
                                                 state_->options.tls != nullptr),
                                "application/json"));
        }
        if (!websocket::is_upgrade(request_))
            return reply(answer(request_, http::status::bad_request,
                                "an ndt7 test is a WebSocket upgrade\n"));
        if (!offersNdt7Subprotocol(view(request_[http::field::sec_websocket_protocol])))
            return reply(answer(request_, http::status::bad_request,
                                "the WebSocket subprotocol must be net.measurementlab.ndt.v7\n"));
        if (!state_->takeSlot())
            return reply(answer(request_, http::status::service_unavailable,
                                "too many speed tests at once; try again later\n"));
        auto session = std::make_shared<TestSession<Stream>>(state_, std::move(stream_),
                                                             which == Ndt7Route::download);
        session->accept(request_);
    }

    void reply(http::response<http::string_body> response) {
        response_ = std::move(response);
        beast::get_lowest_layer(stream_).expires_after(state_->options.requestTimeout);
        http::async_write(stream_, response_,
                          [self = this->shared_from_this()](beast::error_code, std::size_t) {
                              self->shutdown();
                          });
    }

    void shutdown() {
        if constexpr (std::is_same_v<Stream, TlsStream>) {
            beast::get_lowest_layer(stream_).expires_after(std::chrono::seconds(2));
            stream_.async_shutdown([self = this->shared_from_this()](beast::error_code) {
                beast::get_lowest_layer(self->stream_).close();
            });
        } else {
            beast::error_code ec;
            stream_.socket().shutdown(tcp::socket::shutdown_send, ec);
            stream_.close();
        }
    }

    State state_;
    Stream stream_;
    beast::flat_buffer buffer_;
    http::request_parser<http::string_body> parser_;
    http::request<http::string_body> request_;
    http::response<http::string_body> response_;
};

void acceptLoop(const State& state) {
    state->acceptor->async_accept(
        asio::make_strand(*state->io), [state](beast::error_code ec, tcp::socket socket) {
            if (ec == asio::error::operation_aborted || !state->acceptor->is_open())
                return;
            if (!ec) {
                socket.set_option(tcp::no_delay(true), ec);
                if (state->options.tls)
                    std::make_shared<Connection<TlsStream>>(state, std::move(socket),
                                                            *state->options.tls)
                        ->start();
                else
                    std::make_shared<Connection<PlainStream>>(state, std::move(socket))->start();
            } else if (ec == asio::error::no_descriptors) {
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
            }
            acceptLoop(state);
        });
}

}  // namespace

Ndt7Server::Ndt7Server(Ndt7ServerOptions options)
    : state_(std::make_shared<State>(std::move(options))),
      io_(static_cast<int>(std::max(1u, state_->options.ioThreads))),
      acceptor_(std::make_unique<tcp::acceptor>(asio::make_strand(io_))) {
    state_->io = &io_;
    state_->acceptor = acceptor_.get();
}

// The members go in reverse: the acceptor, then the io_context with its handlers (the running
// tests, which hold the state), then the state.
Ndt7Server::~Ndt7Server() {
    stop();
}

Expected<tcp::endpoint, std::string> Ndt7Server::listen() {
    beast::error_code ec;
    auto& acceptor = *acceptor_;
    const auto& where = state_->options.listen;
    acceptor.open(where.protocol(), ec);
    if (!ec)
        acceptor.set_option(asio::socket_base::reuse_address(true), ec);
    if (!ec)
        acceptor.bind(where, ec);
    if (!ec)
        acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (ec)
        return unexpected("cannot listen for speed tests on " + endpointText(where) + ": " +
                          ec.message());
    state_->bound = acceptor.local_endpoint();
    return state_->bound;
}

void Ndt7Server::start() {
    acceptLoop(state_);
    for (unsigned i = 0; i < std::max(1u, state_->options.ioThreads); ++i)
        threads_.emplace_back([this] { io_.run(); });
}

void Ndt7Server::stop() {
    asio::post(acceptor_->get_executor(), [state = state_] {
        beast::error_code ec;
        state->acceptor->close(ec);
    });
    io_.stop();
    for (auto& t : threads_)
        t.join();
    threads_.clear();
}

std::size_t Ndt7Server::runningTests() const {
    return state_->tests.load();
}

std::string Ndt7Server::url() const {
    return std::string(state_->options.tls ? "wss://" : "ws://") + endpointText(state_->bound);
}

Expected<std::unique_ptr<Ndt7Server>, std::string> startNdt7Server(
    const Ndt7CommandLine& line, const tcp::endpoint& httpListen,
    std::shared_ptr<asio::ssl::context> tls, unsigned ioThreads) {
    Ndt7ServerOptions options;
    if (line.listen.empty()) {
        options.listen = httpListen;
        if (httpListen.port() != 0)
            options.listen.port(static_cast<unsigned short>(httpListen.port() + 1));
    } else {
        auto where = parseListen(line.listen);
        if (!where)
            return unexpected("--speed-test-listen: " + where.error());
        options.listen = *where;
    }
    options.tls = std::move(tls);
    options.ioThreads = ioThreads;
    options.maxTests = line.maxTests;
    options.downloadDuration = std::chrono::milliseconds(static_cast<long>(line.seconds * 1000));
    options.uploadLimit = options.downloadDuration * 3 / 2;
    auto server = std::make_unique<Ndt7Server>(options);
    if (auto bound = server->listen(); !bound)
        return unexpected(bound.error());
    server->start();
    return server;
}

}  // namespace halvane::server
