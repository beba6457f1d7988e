#pragma once
// The HTTP/1.1 front: a few threads move bytes (Asio), a few workers run the blocking endpoint
// code. Every connection has a deadline for reading a whole request (a slow or silent client is
// dropped when it passes), bodies are capped, and so are the bytes held for bodies in all.
// Connections are counted per source address and in all; over either cap an idle keep-alive
// connection makes room, and when there is none the new one gets a 503. A request with a body
// is first judged on its headers (the preflight): a refusal is answered before the body is read.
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
#include "server/access_log.hpp"
#include "server/api.hpp"
#include "server/connection_table.hpp"

namespace halvane::server {

struct HttpServerOptions {
    boost::asio::ip::tcp::endpoint listen;
    unsigned ioThreads = 2;
    unsigned workers = 4;
    std::size_t maxConnections = 4096;
    std::size_t maxPerAddress = 64;
    std::size_t maxBuffered = 64 * 1024 * 1024;    // bytes of bodies held at once, all requests
    std::chrono::milliseconds readTimeout{10000};  // a whole request, from its first byte wait
    std::chrono::milliseconds writeTimeout{10000};
    std::size_t maxBody = kMaxBody;
    std::shared_ptr<boost::asio::ssl::context> tls;  // HTTPS when set
    // Run on a worker for a request of any method but GET and HEAD once its headers are in;
    // an answer given is sent at once, without reading the body, and the connection ends.
    std::function<std::optional<Response>(const RequestHeader&, const boost::asio::ip::address&)>
        preflight;
    std::function<void(const AccessEntry&)> accessLog;
};

using Handler = std::function<Response(const Request&, const boost::asio::ip::address&)>;

// What every answer carries, and a HEAD answer's headers without the body.
void finishResponse(Response& response, bool head, bool tls);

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
    std::size_t connections() const { return table_->open(); }

  private:
    void accept();

    HttpServerOptions options_;
    Handler handler_;
    boost::asio::io_context io_;
    boost::asio::thread_pool workers_;
    boost::asio::ip::tcp::acceptor acceptor_;
    std::shared_ptr<ConnectionTable> table_;
};

}  // namespace halvane::server
