#pragma once
// The HTTP/1.1 front: a few threads move bytes (Asio), a few workers run the blocking endpoint
// code. Every connection has a deadline for reading a whole request (a slow or silent client is
// dropped when it passes), bodies are capped, and connections over the cap get a 503.
#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "halvane/base/expected.hpp"
#include "server/api.hpp"

namespace halvane::server {

struct HttpServerOptions {
    boost::asio::ip::tcp::endpoint listen;
    unsigned ioThreads = 2;
    unsigned workers = 4;
    std::size_t maxConnections = 4096;
    std::chrono::milliseconds readTimeout{10000};  // a whole request, from its first byte wait
    std::chrono::milliseconds writeTimeout{10000};
    std::size_t maxBody = kMaxBody;
    std::shared_ptr<boost::asio::ssl::context> tls;  // HTTPS when set
};

using Handler = std::function<Response(const Request&, const boost::asio::ip::address&)>;

class HttpServer {
  public:
    HttpServer(HttpServerOptions options, Handler handler);
    ~HttpServer();
    HttpServer(const HttpServer&) = delete;
    HttpServer& operator=(const HttpServer&) = delete;

    // Binds and listens; the bound address (port 0 picks one).
    Expected<boost::asio::ip::tcp::endpoint, std::string> listen();
    // Serves until stop() (from any thread or a signal handler's strand).
    void run();
    void stop();
    std::size_t connections() const { return active_->load(); }

  private:
    void accept();

    HttpServerOptions options_;
    Handler handler_;
    boost::asio::io_context io_;
    boost::asio::thread_pool workers_;
    boost::asio::ip::tcp::acceptor acceptor_;
    std::shared_ptr<std::atomic<std::size_t>> active_;
};

}  // namespace halvane::server
