#include "halvane/device/detail/ndt7_http_get.hpp"

#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/version.hpp>

namespace halvane::ndt7_detail {
namespace {

namespace http = beast::http;

template <class Stream>
class HttpGetSession : public HttpGet, public std::enable_shared_from_this<HttpGetSession<Stream>> {
  public:
    HttpGetSession(net::any_io_executor strand, std::shared_ptr<ssl::context> tls, bool verifyHost,
                   Ndt7Url url, std::map<std::string, std::string> headers,
                   std::chrono::milliseconds ioTimeout, Done done)
        : resolver_(strand),
          watchdog_(strand),
          tls_(std::move(tls)),
          verifyHost_(verifyHost),
          url_(std::move(url)),
          headers_(std::move(headers)),
          ioTimeout_(ioTimeout),
          done_(std::move(done)) {
        if constexpr (isTls<Stream>)
            stream_.emplace(strand, *tls_);
        else
            stream_.emplace(strand);
    }

    void run() {
        auto self = this->shared_from_this();
        watchdog_.start(ioTimeout_, [self] {
            self->fail(Ndt7Error{Ndt7ErrorCode::locateFailed,
                                 "Locate request to " + self->url_.hostHeader() + " timed out"});
        });
        connectStream(*stream_, resolver_, url_, verifyHost_, watchdog_,
                      [self](std::optional<Ndt7Error> error) {
                          if (error) {
                              error->code = error->code == Ndt7ErrorCode::tlsFailed
                                                ? Ndt7ErrorCode::tlsFailed
                                                : Ndt7ErrorCode::locateFailed;
                              self->fail(std::move(*error));
                              return;
                          }
                          self->send();
                      });
    }

    void abort() override {
        done_ = nullptr;
        finish();
    }

  private:
    void send() {
        if (!done_)
            return;
        request_.method(http::verb::get);
        request_.target(url_.target);
        request_.version(11);
        request_.set(http::field::host, url_.hostHeader());
        request_.set(http::field::accept, "application/json");
        request_.set(http::field::connection, "close");
        for (const auto& [name, value] : headers_)
            request_.set(name, value);
        auto self = this->shared_from_this();
        http::async_write(*stream_, request_,
                          [self](const boost::system::error_code& ec, std::size_t) {
                              if (ec) {
                                  self->fail(self->ioError("sending to", ec));
                                  return;
                              }
                              self->watchdog_.touch();
                              self->receive();
                          });
    }

    void receive() {
        if (!done_)
            return;
        parser_.body_limit(kHttpGetBodyLimit);
        auto self = this->shared_from_this();
        http::async_read(*stream_, buffer_, parser_,
                         [self](const boost::system::error_code& ec, std::size_t) {
                             if (ec) {
                                 self->fail(self->ioError("reading from", ec));
                                 return;
                             }
                             auto& message = self->parser_.get();
                             HttpGetResponse response;
                             response.status = message.result_int();
                             response.location = std::string(message[http::field::location]);
                             response.body = std::move(message.body());
                             self->succeed(std::move(response));
                         });
    }

    Ndt7Error ioError(const char* what, const boost::system::error_code& ec) const {
        return Ndt7Error{Ndt7ErrorCode::locateFailed, std::string("Locate request failed ") + what +
                                                          " " + url_.hostHeader() + ": " +
                                                          describe(ec)};
    }

    void succeed(HttpGetResponse response) {
        auto done = std::move(done_);
        done_ = nullptr;
        finish();
        if (done)
            done(std::move(response));
    }

    void fail(Ndt7Error error) {
        auto done = std::move(done_);
        done_ = nullptr;
        finish();
        if (done)
            done(unexpected(std::move(error)));
    }

    void finish() {
        watchdog_.stop();
        resolver_.cancel();
        closeStream(*stream_);
    }

    tcp::resolver resolver_;
    Watchdog watchdog_;
    std::shared_ptr<ssl::context> tls_;
    bool verifyHost_;
    Ndt7Url url_;
    std::map<std::string, std::string> headers_;
    std::chrono::milliseconds ioTimeout_;
    Done done_;
    std::optional<Stream> stream_;
    beast::flat_buffer buffer_;
    http::request<http::empty_body> request_;
    http::response_parser<http::string_body> parser_;
};

}  // namespace

std::shared_ptr<HttpGet> HttpGet::start(net::any_io_executor strand,
                                        std::shared_ptr<ssl::context> tls, bool verifyHost,
                                        Ndt7Url url, std::map<std::string, std::string> headers,
                                        std::chrono::milliseconds ioTimeout, Done done) {
    if (url.secure()) {
        auto session = std::make_shared<HttpGetSession<TlsStream>>(
            strand, std::move(tls), verifyHost, std::move(url), std::move(headers), ioTimeout,
            std::move(done));
        session->run();
        return session;
    }
    auto session = std::make_shared<HttpGetSession<PlainStream>>(strand, nullptr, verifyHost,
                                                                 std::move(url), std::move(headers),
                                                                 ioTimeout, std::move(done));
    session->run();
    return session;
}

}  // namespace halvane::ndt7_detail
