#pragma once
// The DNS-SD error codes our resolver reports (values of the public dns_sd.h), and the mapping
// from c-ares statuses onto them, so clients see the same codes on every platform.
#include <cstdint>

namespace halvane::dnssd {

constexpr std::int32_t kNoError = 0;
constexpr std::int32_t kUnknown = -65537;
constexpr std::int32_t kNoSuchName = -65538;
constexpr std::int32_t kNoMemory = -65539;
constexpr std::int32_t kBadParam = -65540;
constexpr std::int32_t kBadState = -65542;
constexpr std::int32_t kUnsupported = -65544;
constexpr std::int32_t kRefused = -65553;
constexpr std::int32_t kNoSuchRecord = -65554;
constexpr std::int32_t kTransient = -65562;
constexpr std::int32_t kServiceNotRunning = -65563;
constexpr std::int32_t kNoRouter = -65566;
constexpr std::int32_t kTimeout = -65568;

// The DNS-SD code for a c-ares status (ARES_SUCCESS gives kNoError).
std::int32_t errorFromAresStatus(int aresStatus);

}  // namespace halvane::dnssd
