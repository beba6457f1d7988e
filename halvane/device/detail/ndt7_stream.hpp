#pragma once
// Internal to the ndt7 client: what the Locate request and the WebSocket directions share. A
// stream is a Beast tcp_stream or an ssl_stream over one; the connect chain (resolve, TCP, TLS)
// is written once for both. Everything here runs on one strand per test.
#include <utility>  // Boost 1.74 asio needs std::exchange declared first under C++20

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>

#include "halvane/base/expected.hpp"
#include "halvane/device/ndt7_client.hpp"
#include "halvane/device/ndt7_locate.hpp"

namespace halvane::ndt7_detail {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace ssl = boost::asio::ssl;
using tcp = net::ip::tcp;
using Clock = std::chrono::steady_clock;
using PlainStream = beast::tcp_stream;
using TlsStream = beast::ssl_stream<beast::tcp_stream>;

template <class Stream>
inline constexpr bool isTls = std::is_same_v<Stream, TlsStream>;

// A client context that trusts the system store plus `caBundle`, verifying peers unless told not
// to. The error names the bundle that could not be loaded.
Expected<std::shared_ptr<ssl::context>, std::string> makeTlsContext(bool skipVerification,
                                                                    const std::string& caBundle);

// Fires `expired` once on its executor when no touch() came within the time-out. Cheap to touch
// per message: the timer is re-armed only when it fires.
class Watchdog {
  public:
    explicit Watchdog(net::any_io_executor executor);
    ~Watchdog();
    void start(std::chrono::milliseconds timeout, std::function<void()> expired);
    void touch();
    void stop();

  private:
    struct State;
    std::shared_ptr<State> state_;
};

using ConnectDone = std::function<void(std::optional<Ndt7Error>)>;

// Resolves the URL's host, connects, and for TLS streams sets SNI, the host-name check and runs
// the handshake. `stream` and `resolver` must outlive the chain (the owner's shared_ptr rides in
// `done`). Each finished step touches the watchdog.
template <class Stream>
void connectStream(Stream& stream, tcp::resolver& resolver, const Ndt7Url& url, bool verifyHost,
                   Watchdog& watchdog, ConnectDone done);

// Closes the socket under a stream: pending operations on it complete with an error.
template <class Stream>
void closeStream(Stream& stream) {
    beast::get_lowest_layer(stream).close();
}

std::string describe(const boost::system::error_code& ec);

// Bytes written to a TCP socket that its peer has not acknowledged yet (queued or in flight);
// 0 when the kernel cannot tell.
std::int64_t unacknowledgedBytes(int fd);

// ---- implementation of the template ----

template <class Stream>
void connectStream(Stream& stream, tcp::resolver& resolver, const Ndt7Url& url, bool verifyHost,
                   Watchdog& watchdog, ConnectDone done) {
    const std::string where = url.host + ":" + std::to_string(url.port);
    resolver.async_resolve(
        url.host, std::to_string(url.port),
        [&stream, &watchdog, url, where, verifyHost, done = std::move(done)](
            const boost::system::error_code& ec, const tcp::resolver::results_type& results) {
            if (ec) {
                done(Ndt7Error{Ndt7ErrorCode::connectionFailed,
                               "Could not resolve " + url.host + ": " + describe(ec)});
                return;
            }
            watchdog.touch();
            beast::get_lowest_layer(stream).async_connect(
                results, [&stream, &watchdog, url, where, verifyHost, done](
                             const boost::system::error_code& ec2, const tcp::endpoint&) {
                    if (ec2) {
                        done(Ndt7Error{Ndt7ErrorCode::connectionFailed,
                                       "Could not connect to " + where + ": " + describe(ec2)});
                        return;
                    }
                    watchdog.touch();
                    boost::system::error_code ignored;
                    beast::get_lowest_layer(stream).socket().set_option(tcp::no_delay(true),
                                                                        ignored);
                    if constexpr (isTls<Stream>) {
                        boost::system::error_code addressError;
                        net::ip::make_address(url.host, addressError);
                        // SNI carries names only (RFC 6066 section 3), never address literals.
                        // SSL_set_tlsext_host_name, spelled out: the macro casts in C style.
                        if (addressError &&
                            SSL_ctrl(stream.native_handle(), SSL_CTRL_SET_TLSEXT_HOSTNAME,
                                     TLSEXT_NAMETYPE_host_name,
                                     static_cast<void*>(const_cast<char*>(url.host.c_str()))) !=
                                1) {
                            done(Ndt7Error{Ndt7ErrorCode::tlsFailed,
                                           "Could not set the TLS server name " + url.host});
                            return;
                        }
                        if (verifyHost)
                            stream.set_verify_callback(ssl::host_name_verification(url.host));
                        stream.async_handshake(
                            ssl::stream_base::client,
                            [&watchdog, where, done](const boost::system::error_code& ec3) {
                                if (ec3) {
                                    done(Ndt7Error{Ndt7ErrorCode::tlsFailed,
                                                   "TLS handshake with " + where +
                                                       " failed: " + describe(ec3)});
                                    return;
                                }
                                watchdog.touch();
                                done(std::nullopt);
                            });
                    } else {
                        (void)verifyHost;
                        done(std::nullopt);
                    }
                });
        });
}

}  // namespace halvane::ndt7_detail
