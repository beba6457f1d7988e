#pragma once
// The server's TLS: 1.2 and 1.3 only, and in 1.2 only ECDHE key exchange with AEAD ciphers.
// The certificate and key are read by us first, so that a missing, unreadable, encrypted or
// mismatched file stops the start with its name and the cause (OpenSSL would prompt for a pass
// phrase, or block on a FIFO).
#include <boost/asio/ssl/context.hpp>
#include <filesystem>
#include <memory>
#include <string>

#include "halvane/base/expected.hpp"

namespace halvane::server {

// The TLS 1.2 suites offered; TLS 1.3's own suites are all AEAD with ephemeral keys.
inline constexpr const char* kTls12Ciphers =
    "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256:"
    "ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-RSA-AES256-GCM-SHA384:"
    "ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-CHACHA20-POLY1305";

// Every answer over TLS carries it.
inline constexpr const char* kStrictTransportSecurity = "max-age=31536000";

Expected<std::shared_ptr<boost::asio::ssl::context>, std::string> tlsContext(
    const std::filesystem::path& certificate, const std::filesystem::path& key);

// A PEM file's text: refuses what is not a regular file (without opening a FIFO), what cannot
// be read, and what is over 1 MiB. The error says which and names the file.
Expected<std::string, std::string> readPemFile(const std::filesystem::path& file,
                                               const std::string& what);

}  // namespace halvane::server
