#pragma once
// Internal to the ndt7 client: one small HTTP/1.1 GET (http or https) for the Locate request,
// on the test's strand, with the I/O time-out per step and a capped body.
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include "halvane/base/expected.hpp"
#include "halvane/device/detail/ndt7_stream.hpp"
#include "halvane/device/ndt7_client.hpp"
#include "halvane/device/ndt7_locate.hpp"

namespace halvane::ndt7_detail {

struct HttpGetResponse {
    unsigned status = 0;
    std::string location;  // the Location header, for redirects
    std::string body;
};

class HttpGet {
  public:
    using Done = std::function<void(Expected<HttpGetResponse, Ndt7Error>)>;
    virtual ~HttpGet() = default;
    // Ends the request; `done` hears nothing after this (call on the strand).
    virtual void abort() = 0;

    // Starts the request on `strand`; `done` runs there exactly once unless aborted. `tls` is
    // needed for https only.
    static std::shared_ptr<HttpGet> start(net::any_io_executor strand,
                                          std::shared_ptr<ssl::context> tls, bool verifyHost,
                                          Ndt7Url url, std::map<std::string, std::string> headers,
                                          std::chrono::milliseconds ioTimeout, Done done);
};

inline constexpr std::size_t kHttpGetBodyLimit = std::size_t{1} << 20;

}  // namespace halvane::ndt7_detail
