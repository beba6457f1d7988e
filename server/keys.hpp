#pragma once
// Secrets: API keys and report tokens are 128 random bits from OpenSSL's generator, written as
// 32 lowercase hex digits; keys are stored as their SHA-256.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace halvane::server {

// None when the generator fails (it then must not be trusted for secrets).
std::optional<std::string> randomHex(std::size_t bytes = 16);
std::string sha256Hex(std::string_view text);
// 32 lowercase hex digits: the only form a token we issued can have.
bool looksLikeToken(std::string_view text);

}  // namespace halvane::server
