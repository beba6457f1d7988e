#include "halvane/device/detail/ndt7_direction.hpp"

#include <algorithm>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <cstring>
#include <random>
#include <vector>

#include "halvane/base/tcp_info.hpp"

namespace halvane::ndt7_detail {
namespace {

namespace http = beast::http;
namespace websocket = beast::websocket;

constexpr std::size_t kDownloadReadSize = std::size_t{256} << 10;

std::string seconds(std::chrono::milliseconds d) {
    auto ms = d.count();
    if (ms % 1000 == 0)
        return std::to_string(ms / 1000) + " s";
    return std::to_string(ms) + " ms";
}

std::string kindName(Ndt7TestKind kind) {
    return kind == Ndt7TestKind::download ? "Download" : "Upload";
}

std::vector<char> randomPayload(std::size_t size) {
    std::vector<char> data(size);
    std::mt19937_64 generator{std::random_device{}()};
    for (std::size_t i = 0; i + 8 <= size; i += 8) {
        std::uint64_t word = generator();
        std::memcpy(data.data() + i, &word, 8);
    }
    return data;
}

template <class Stream>
class DirectionSession : public Direction,
                         public std::enable_shared_from_this<DirectionSession<Stream>> {
  public:
    DirectionSession(net::any_io_executor strand, std::shared_ptr<ssl::context> tls,
                     const Ndt7Settings& settings, Ndt7TestKind kind, Ndt7Url url,
                     DirectionEvents events, Done done)
        : resolver_(strand),
          watchdog_(strand),
          deadline_(strand),
          ticker_(strand),
          tls_(std::move(tls)),
          settings_(settings),
          kind_(kind),
          url_(std::move(url)),
          events_(std::move(events)),
          done_(std::move(done)) {
        if constexpr (isTls<Stream>)
            ws_.emplace(strand, *tls_);
        else
            ws_.emplace(strand);
    }

    void run() {
        auto self = this->shared_from_this();
        watchdog_.start(settings_.timeouts.ioTimeout, [self] { self->ioTimedOut(); });
        deadline_.expires_after(directionTimeout());
        deadline_.async_wait([self](const boost::system::error_code& ec) {
            if (!ec)
                self->deadlineReached();
        });
        ++pending_;
        connectStream(ws_->next_layer(), resolver_, url_, !settings_.skipTLSCertificateVerification,
                      watchdog_, [self](std::optional<Ndt7Error> error) {
                          --self->pending_;
                          if (error) {
                              self->end(std::move(error));
                              return;
                          }
                          self->handshake();
                      });
    }

    void abort() override { end(Ndt7Error{Ndt7ErrorCode::cancelled, kNdt7CancelledText}); }

  private:
    std::chrono::milliseconds directionTimeout() const {
        return kind_ == Ndt7TestKind::download ? settings_.timeouts.downloadTimeout
                                               : settings_.timeouts.uploadTimeout;
    }

    std::string requestedProtocol() const {
        for (const auto& [name, value] : settings_.headers) {
            if (beast::iequals(name, beast::string_view(ndt7::headerProtocolKey.data(),
                                                        ndt7::headerProtocolKey.size())))
                return value;
        }
        return {};
    }

    void handshake() {
        if (ending_) {
            maybeFinish();
            return;
        }
        auto headers = settings_.headers;
        auto userAgent = settings_.clientName + "/" + settings_.clientVersion;
        ws_->set_option(websocket::stream_base::decorator(
            [headers, userAgent](websocket::request_type& request) {
                request.set(http::field::user_agent, userAgent);
                for (const auto& [name, value] : headers)
                    request.set(name, value);
            }));
        // Our own watchdog and deadline bound every step; Beast's timers stay off.
        ws_->set_option(websocket::stream_base::timeout{websocket::stream_base::none(),
                                                        websocket::stream_base::none(), false});
        ws_->read_message_max(settings_.readLimit);
        ws_->auto_fragment(false);
        ws_->write_buffer_bytes(std::size_t{64} << 10);
        auto self = this->shared_from_this();
        ++pending_;
        ws_->async_handshake(response_, url_.hostHeader(), url_.target,
                             [self](const boost::system::error_code& ec) {
                                 --self->pending_;
                                 self->handshakeDone(ec);
                             });
    }

    void handshakeDone(const boost::system::error_code& ec) {
        if (ending_) {
            maybeFinish();
            return;
        }
        const std::string where = url_.hostHeader();
        if (ec == websocket::error::upgrade_declined) {
            end(Ndt7Error{Ndt7ErrorCode::upgradeRejected,
                          where + " refused the WebSocket upgrade (HTTP " +
                              std::to_string(response_.result_int()) + ")"});
            return;
        }
        if (ec) {
            end(Ndt7Error{Ndt7ErrorCode::connectionFailed,
                          "WebSocket handshake with " + where + " failed: " + describe(ec)});
            return;
        }
        // RFC 6455 section 4.1: a client must fail the connection unless the server selected
        // the subprotocol it asked for; ndt7 servers echo it.
        auto wanted = requestedProtocol();
        if (!wanted.empty() && response_[http::field::sec_websocket_protocol] != wanted) {
            end(Ndt7Error{Ndt7ErrorCode::subprotocolRejected,
                          where + " did not accept the subprotocol " + wanted});
            return;
        }
        watchdog_.touch();
        established_ = true;
        start_ = Clock::now();
        events_.running(kind_, true);
        scheduleTick(start_ + settings_.timeouts.measurement);
        if (kind_ == Ndt7TestKind::download) {
            readBuffer_.resize(kDownloadReadSize);
            readSome();
        } else {
            // Binary messages hold 1 KiB to 16 MiB; we start at 8 KiB.
            payload_ = randomPayload(std::clamp(settings_.maxUploadMessageSize,
                                                ndt7::initialMessageSize, ndt7::readLimit));
            messageSize_ = std::min(ndt7::initialMessageSize, payload_.size());
            ws_->binary(true);
            readMessage();
            writeNext();
        }
    }

    // ---- download: count every byte as it arrives; text messages are server measurements.

    void readSome() {
        auto self = this->shared_from_this();
        ++pending_;
        ws_->async_read_some(net::buffer(readBuffer_),
                             [self](const boost::system::error_code& ec, std::size_t n) {
                                 --self->pending_;
                                 self->numBytes_ += static_cast<std::int64_t>(n);
                                 if (self->ending_) {
                                     self->maybeFinish();
                                     return;
                                 }
                                 if (ec) {
                                     self->peerEnded(ec);
                                     return;
                                 }
                                 self->watchdog_.touch();
                                 if (self->ws_->got_text()) {
                                     self->text_.append(self->readBuffer_.data(), n);
                                     if (self->ws_->is_message_done()) {
                                         self->serverMeasurement(self->text_);
                                         self->text_.clear();
                                     }
                                 }
                                 self->readSome();
                             });
    }

    // ---- upload: write while the time lasts; read for pings, server measurements and Close.

    void readMessage() {
        auto self = this->shared_from_this();
        ++pending_;
        ws_->async_read(inBuffer_, [self](const boost::system::error_code& ec, std::size_t) {
            --self->pending_;
            if (self->ending_) {
                self->maybeFinish();
                return;
            }
            if (ec) {
                self->peerEnded(ec);
                return;
            }
            if (self->ws_->got_binary()) {
                // Binary messages flow only towards the server during an upload.
                self->end(Ndt7Error{
                    Ndt7ErrorCode::protocolViolation,
                    self->url_.hostHeader() + " sent a binary message during the upload"});
                return;
            }
            auto data = self->inBuffer_.cdata();
            self->serverMeasurement(
                std::string_view(static_cast<const char*>(data.data()), data.size()));
            self->inBuffer_.consume(self->inBuffer_.size());
            self->readMessage();
        });
    }

    void writeNext() {
        auto self = this->shared_from_this();
        ++pending_;
        ws_->async_write(net::buffer(payload_.data(), messageSize_),
                         [self](const boost::system::error_code& ec, std::size_t n) {
                             --self->pending_;
                             if (self->ending_ || self->closing_) {
                                 self->maybeFinish();
                                 return;
                             }
                             if (ec) {
                                 self->peerEnded(ec);
                                 return;
                             }
                             self->watchdog_.touch();
                             self->numBytes_ += static_cast<std::int64_t>(n);
                             self->messageSize_ = nextNdt7UploadMessageSize(
                                 self->messageSize_, self->numBytes_, self->payload_.size());
                             if (Clock::now() - self->start_ >= self->settings_.uploadDuration)
                                 self->closeUpload();
                             else
                                 self->writeNext();
                         });
    }

    // The client ends the upload with a Close (1000) and lets the server close the TCP
    // connection first; the pending read sees the server's Close.
    void closeUpload() {
        closing_ = true;
        auto self = this->shared_from_this();
        ++pending_;
        ws_->async_close(websocket::close_code::normal,
                         [self](const boost::system::error_code& ec) {
                             --self->pending_;
                             if (ec && !self->ending_)
                                 self->peerEnded(ec);
                             else
                                 self->maybeFinish();
                         });
    }

    // ---- measurements

    void scheduleTick(Clock::time_point at) {
        auto self = this->shared_from_this();
        ticker_.expires_at(at);
        ticker_.async_wait([self, at](const boost::system::error_code& ec) {
            if (ec || self->ending_)
                return;
            self->clientMeasurement();
            auto next = at + self->settings_.timeouts.measurement;
            auto now = Clock::now();
            while (next <= now)
                next += self->settings_.timeouts.measurement;
            self->scheduleTick(next);
        });
    }

    void clientMeasurement() {
        Ndt7Measurement m;
        auto elapsed = std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - start_);
        std::int64_t bytes = numBytes_;
        if (kind_ == Ndt7TestKind::upload) {
            // What the kernel still holds has not reached the server: counting it would add the
            // send buffer and the link's queue to the rate, most of all in the first seconds.
            auto held = unacknowledgedBytes(beast::get_lowest_layer(*ws_).socket().native_handle());
            bytes = std::max<std::int64_t>(0, numBytes_ - held);
        }
        m.appInfo = Ndt7AppInfo{elapsed.count(), bytes};
        m.tcpInfo = ownTcpInfo(elapsed.count());
        m.origin = Ndt7Origin::client;
        m.test = kind_;
        events_.measurement(Ndt7Origin::client, kind_, std::move(m));
    }

    // Our socket's view, as a server would report its own: the upload's RTT under load.
    std::optional<Ndt7TcpInfo> ownTcpInfo(std::int64_t elapsedUs) {
        auto sample = readTcpInfo(beast::get_lowest_layer(*ws_).socket().native_handle());
        if (!sample)
            return std::nullopt;
        Ndt7TcpInfo info;
        info.busyTime = sample->busyTime;
        info.bytesAcked = sample->bytesAcked;
        info.bytesReceived = sample->bytesReceived;
        info.bytesSent = sample->bytesSent;
        info.bytesRetrans = sample->bytesRetrans;
        info.elapsedTime = elapsedUs;
        info.minRTT = sample->minRtt;
        info.rtt = sample->rtt;
        info.rttVar = sample->rttVar;
        return info;
    }

    void serverMeasurement(std::string_view text) {
        if (auto m = parseNdt7Measurement(text))
            events_.measurement(Ndt7Origin::server, kind_, std::move(*m));
    }

    // ---- ending

    // The connection ended from the other side (Close, EOF, reset, ...). ndt7 wants an abrupt
    // end after data to count as a finished test; nothing moved at all is a failure.
    void peerEnded(const boost::system::error_code& ec) {
        if (numBytes_ > 0) {
            end(std::nullopt);
            return;
        }
        if (ec == websocket::error::closed) {
            end(Ndt7Error{
                Ndt7ErrorCode::transferFailed,
                url_.hostHeader() + " closed the " + kindName(kind_) + " before any data moved"});
            return;
        }
        end(Ndt7Error{Ndt7ErrorCode::transferFailed,
                      kindName(kind_) + " from " + url_.hostHeader() + " failed: " + describe(ec)});
    }

    void ioTimedOut() {
        if (established_ && numBytes_ > 0) {
            end(std::nullopt);
            return;
        }
        std::string what = established_
                               ? kindName(kind_) + " from " + url_.hostHeader() +
                                     ": no data within " + seconds(settings_.timeouts.ioTimeout)
                               : "Timed out connecting to " + url_.hostHeader() +
                                     " (no progress within " +
                                     seconds(settings_.timeouts.ioTimeout) + ")";
        end(Ndt7Error{Ndt7ErrorCode::ioTimeout, std::move(what)});
    }

    void deadlineReached() {
        if (ending_)
            return;
        if (established_ && numBytes_ > 0) {
            end(std::nullopt);
            return;
        }
        end(Ndt7Error{Ndt7ErrorCode::ioTimeout, kindName(kind_) + " from " + url_.hostHeader() +
                                                    " did not finish within " +
                                                    seconds(directionTimeout())});
    }

    // First call wins. Closing the socket makes every pending operation complete; the last one
    // to return finishes the direction.
    void end(std::optional<Ndt7Error> error) {
        if (ending_)
            return;
        ending_ = true;
        error_ = std::move(error);
        if (error_)
            established_ = established_ && error_->code != Ndt7ErrorCode::subprotocolRejected;
        watchdog_.stop();
        deadline_.cancel();
        ticker_.cancel();
        resolver_.cancel();
        closeStream(ws_->next_layer());
        maybeFinish();
    }

    void maybeFinish() {
        if (!ending_ || pending_ > 0 || !done_)
            return;
        if (established_)
            events_.running(kind_, false);
        auto done = std::move(done_);
        done_ = nullptr;
        done(DirectionResult{established_, numBytes_, error_});
    }

    tcp::resolver resolver_;
    Watchdog watchdog_;
    net::steady_timer deadline_;
    net::steady_timer ticker_;
    std::shared_ptr<ssl::context> tls_;
    Ndt7Settings settings_;
    Ndt7TestKind kind_;
    Ndt7Url url_;
    DirectionEvents events_;
    Done done_;
    std::optional<websocket::stream<Stream>> ws_;
    websocket::response_type response_;

    Clock::time_point start_;
    std::int64_t numBytes_ = 0;
    int pending_ = 0;
    bool established_ = false;
    bool ending_ = false;
    bool closing_ = false;
    std::optional<Ndt7Error> error_;

    std::vector<char> readBuffer_;
    std::string text_;
    beast::flat_buffer inBuffer_;
    std::vector<char> payload_;
    std::size_t messageSize_ = ndt7::initialMessageSize;
};

}  // namespace

std::shared_ptr<Direction> Direction::start(net::any_io_executor strand,
                                            std::shared_ptr<ssl::context> tls,
                                            const Ndt7Settings& settings, Ndt7TestKind kind,
                                            Ndt7Url url, DirectionEvents events, Done done) {
    if (url.secure()) {
        auto session = std::make_shared<DirectionSession<TlsStream>>(
            strand, std::move(tls), settings, kind, std::move(url), std::move(events),
            std::move(done));
        session->run();
        return session;
    }
    auto session = std::make_shared<DirectionSession<PlainStream>>(
        strand, nullptr, settings, kind, std::move(url), std::move(events), std::move(done));
    session->run();
    return session;
}

}  // namespace halvane::ndt7_detail
