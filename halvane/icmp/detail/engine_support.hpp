#pragma once
// Pieces the two ping engines share: how they hold their delegate, how a write's outcome becomes
// an error code, and the send times they remember per sequence number.
#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>

#include "halvane/platform/error.hpp"

namespace halvane::icmp {

// The low 16 bits of a cryptographically random 32-bit number.
std::uint16_t randomIdentifier();

// A failed look-up as the engines report it: CFNetwork "unknown" (2), carrying the resolver's
// getaddrinfo() status under kCFGetAddrInfoFailureKey.
Error hostResolutionError(int addressInfoStatus);

// A delegate held without ownership: a plain pointer (the client outlives the engine or
// detaches first) or a weak_ptr (the engine sees when it is gone).
template <class Delegate>
class DelegateRef {
  public:
    void set(Delegate* delegate) {
        raw_ = delegate;
        weak_.reset();
        isWeak_ = false;
    }
    void set(std::weak_ptr<Delegate> delegate) {
        raw_ = nullptr;
        weak_ = std::move(delegate);
        isWeak_ = true;
    }
    // The delegate to call now (null when none); `keepAlive` holds a weak one for the call.
    Delegate* get(std::shared_ptr<Delegate>& keepAlive) const {
        if (!isWeak_)
            return raw_;
        keepAlive = weak_.lock();
        return keepAlive.get();
    }

  private:
    Delegate* raw_ = nullptr;
    std::weak_ptr<Delegate> weak_;
    bool isWeak_ = false;
};

// The engines' fixed POSIX codes. They are the phone platform's errno numbers and are kept as
// such, so clients see the same codes everywhere; errnos from Linux calls pass through as they are.
inline constexpr int kNoSocketCode = 9;     // EBADF: sending without a socket
inline constexpr int kEmptyReadCode = 32;   // EPIPE: a read that failed without errno, or read 0
inline constexpr int kBadFamilyCode = 43;   // EPROTONOSUPPORT there: neither IPv4 nor IPv6
inline constexpr int kShortWriteCode = 55;  // ENOBUFS there: a write that sent less than asked

// The POSIX code of a failed or short write, or nothing when all `length` bytes went out.
inline std::optional<int> sendFailureCode(long result, int error, std::size_t length) {
    if (result > 0 && static_cast<std::size_t>(result) == length)
        return std::nullopt;
    return error != 0 ? error : kShortWriteCode;
}

// Send times of the most recent sequence numbers (as many as a late reply may lag behind).
class SendTimes {
  public:
    using TimePoint = std::chrono::system_clock::time_point;
    void record(std::uint16_t sequenceNumber, TimePoint at) {
        slots_[sequenceNumber % slots_.size()] = Slot{sequenceNumber, at, true};
    }
    std::optional<TimePoint> at(std::uint16_t sequenceNumber) const {
        const Slot& slot = slots_[sequenceNumber % slots_.size()];
        if (!slot.used || slot.sequenceNumber != sequenceNumber)
            return std::nullopt;
        return slot.at;
    }
    void clear() { slots_ = {}; }

  private:
    struct Slot {
        std::uint16_t sequenceNumber = 0;
        TimePoint at{};
        bool used = false;
    };
    std::array<Slot, 128> slots_{};
};

}  // namespace halvane::icmp
