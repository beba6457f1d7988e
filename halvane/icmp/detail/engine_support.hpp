#pragma once
// Pieces the two ping engines share: how they hold their delegate, how a write's outcome becomes
// an error, and the send times they remember per sequence number.
#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <system_error>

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

// What a failed or short write means, or nothing when all `length` bytes went out. `error` is
// the write's errno (errc::noSocket when there was nothing to write to).
inline std::optional<std::error_code> sendFailure(long result, std::error_code error,
                                                  std::size_t length) {
    if (result > 0 && static_cast<std::size_t>(result) == length)
        return std::nullopt;
    if (error)
        return error;
    return errc::shortWrite;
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
