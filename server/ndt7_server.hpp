#pragma once
// ndt7 download and upload tests and a Locate answer naming them, on a listener of their own
// (ws:// or, with the server's TLS, wss://). The tests run on this listener's own Asio threads,
// never on the workers that store reports. Each test is bounded: in time, by a stall time-out
// and by a cap on how many run at once (503 beyond it).
#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "halvane/base/expected.hpp"

namespace halvane::server {

struct Ndt7ServerOptions {
    boost::asio::ip::tcp::endpoint listen;
    std::shared_ptr<boost::asio::ssl::context> tls;  // wss:// when set
    unsigned ioThreads = 2;
    std::size_t maxTests = 8;
    std::chrono::milliseconds downloadDuration{10000};
    // The client ends its upload after about 10 s; one still sending here is cut off.
    std::chrono::milliseconds uploadLimit{15000};
    std::chrono::milliseconds measurementInterval{250};
    // No byte moved for this long ends a test (a client that stopped reading or sending).
    std::chrono::milliseconds ioTimeout{7000};
    std::chrono::milliseconds requestTimeout{10000};  // TLS handshake and the upgrade request
    std::size_t maxMessage = std::size_t{1} << 24;
};

class Ndt7Server {
  public:
    explicit Ndt7Server(Ndt7ServerOptions options);
    ~Ndt7Server();
    Ndt7Server(const Ndt7Server&) = delete;
    Ndt7Server& operator=(const Ndt7Server&) = delete;

    // Binds and listens; the bound address (port 0 picks one).
    Expected<boost::asio::ip::tcp::endpoint, std::string> listen();
    // Serves on threads of its own until stop() or destruction.
    void start();
    void stop();
    std::size_t runningTests() const;
    // "ws://ADDRESS:PORT" (wss with TLS) once listening.
    std::string url() const;

    struct State;  // shared with the connections

  private:
    std::shared_ptr<State> state_;
    boost::asio::io_context io_;
    std::unique_ptr<boost::asio::ip::tcp::acceptor> acceptor_;
    std::vector<std::thread> threads_;
};

// Start-up from the command line: `listenText` empty listens beside the HTTP listener (its
// address, its port + 1, or a free port when that one was 0).
struct Ndt7CommandLine {
    std::string listen;
    bool off = false;
    std::size_t maxTests = 8;
    double seconds = 10;
};
Expected<std::unique_ptr<Ndt7Server>, std::string> startNdt7Server(
    const Ndt7CommandLine& line, const boost::asio::ip::tcp::endpoint& httpListen,
    std::shared_ptr<boost::asio::ssl::context> tls, unsigned ioThreads);

}  // namespace halvane::server
