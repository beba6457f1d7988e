#include "server/options.hpp"

#include <charconv>

#include "server/static_files.hpp"

namespace halvane::server {

Expected<boost::asio::ip::tcp::endpoint, std::string> parseListen(std::string_view text) {
    auto bad = [&] {
        return unexpected("--listen expects ADDRESS:PORT, not \"" + std::string(text) + "\"");
    };
    auto colon = text.rfind(':');
    if (colon == std::string_view::npos)
        return bad();
    std::string_view host = text.substr(0, colon);
    std::string_view portText = text.substr(colon + 1);
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
        host = host.substr(1, host.size() - 2);
    unsigned port = 0;
    auto [end, ec] = std::from_chars(portText.data(), portText.data() + portText.size(), port);
    if (portText.empty() || ec != std::errc() || end != portText.data() + portText.size() ||
        port > 65535) {
        return bad();
    }
    boost::system::error_code error;
    auto address = boost::asio::ip::make_address(std::string(host), error);
    if (error)
        return bad();
    return boost::asio::ip::tcp::endpoint(address, static_cast<unsigned short>(port));
}

Expected<nlohmann::json, std::string> loadQualityHosts(const std::filesystem::path& file) {
    auto text = readRegularFile(file);
    if (!text)
        return unexpected("cannot read " + file.string());
    auto doc = nlohmann::json::parse(*text, nullptr, /*allow_exceptions=*/false);
    if (doc.is_discarded() || !doc.is_array())
        return unexpected(file.string() + ": expected a JSON list of {dns_name, dns_ip}");
    for (const auto& entry : doc) {
        if (!entry.is_object())
            return unexpected(file.string() + ": every entry must be an object");
    }
    return doc;
}

std::filesystem::path defaultViewerDir() {
    std::error_code ec;
    std::filesystem::path installed = HALVANE_VIEWER_DIR;
    if (std::filesystem::is_directory(installed, ec))
        return installed;
    return HALVANE_SOURCE_VIEWER_DIR;
}

std::string urlFor(const boost::asio::ip::tcp::endpoint& endpoint, bool tls) {
    std::string host = endpoint.address().to_string();
    if (endpoint.address().is_v6())
        host = "[" + host + "]";
    return std::string(tls ? "https://" : "http://") + host + ":" + std::to_string(endpoint.port());
}

}  // namespace halvane::server
