#pragma once
// Start-up values: the listening address, the quality-host list, where the viewer lives.
#include <boost/asio/ip/tcp.hpp>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "halvane/base/expected.hpp"

namespace halvane::server {

// "ADDRESS:PORT" or "[IPv6]:PORT".
Expected<boost::asio::ip::tcp::endpoint, std::string> parseListen(std::string_view text);
// A JSON list of {"dns_name", "dns_ip"} objects, answered as they are: the library skips
// entries it cannot use. Anything but a list of objects is refused at start.
Expected<nlohmann::json, std::string> loadQualityHosts(const std::filesystem::path& file);
// The installed viewer if it is there, else the source tree's.
std::filesystem::path defaultViewerDir();
// "http://127.0.0.1:8080" for a bound endpoint ("https" with TLS).
std::string urlFor(const boost::asio::ip::tcp::endpoint& endpoint, bool tls);

}  // namespace halvane::server
