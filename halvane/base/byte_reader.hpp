#pragma once
// The one length-checked way to read packet bytes: every read names its offset and size and
// yields nothing when the buffer is too short, so parsers of outside bytes cannot overrun.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

namespace halvane {

class ByteReader {
  public:
    explicit ByteReader(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}

    std::size_t size() const { return bytes_.size(); }
    std::size_t offset() const { return offset_; }
    std::size_t remaining() const { return bytes_.size() - offset_; }
    std::span<const std::uint8_t> bytes() const { return bytes_; }

    // Reads at a fixed offset; the cursor does not move.
    std::optional<std::uint8_t> u8At(std::size_t at) const {
        if (!fits(at, 1))
            return std::nullopt;
        return bytes_[at];
    }
    std::optional<std::uint16_t> u16At(std::size_t at) const {  // big-endian
        if (!fits(at, 2))
            return std::nullopt;
        return static_cast<std::uint16_t>((bytes_[at] << 8) | bytes_[at + 1]);
    }
    std::optional<std::uint32_t> u32At(std::size_t at) const {  // big-endian
        if (!fits(at, 4))
            return std::nullopt;
        return (std::uint32_t{bytes_[at]} << 24) | (std::uint32_t{bytes_[at + 1]} << 16) |
               (std::uint32_t{bytes_[at + 2]} << 8) | std::uint32_t{bytes_[at + 3]};
    }
    std::optional<std::span<const std::uint8_t>> spanAt(std::size_t at, std::size_t n) const {
        if (!fits(at, n))
            return std::nullopt;
        return bytes_.subspan(at, n);
    }

    // Reads at the cursor and moves it on success.
    std::optional<std::uint8_t> u8() { return advance(u8At(offset_), 1); }
    std::optional<std::uint16_t> u16() { return advance(u16At(offset_), 2); }
    std::optional<std::uint32_t> u32() { return advance(u32At(offset_), 4); }
    std::optional<std::span<const std::uint8_t>> take(std::size_t n) {
        return advance(spanAt(offset_, n), n);
    }
    bool skip(std::size_t n) {
        if (!fits(offset_, n))
            return false;
        offset_ += n;
        return true;
    }

  private:
    bool fits(std::size_t at, std::size_t n) const {
        return at <= bytes_.size() && n <= bytes_.size() - at;
    }
    template <class T>
    std::optional<T> advance(std::optional<T> value, std::size_t n) {
        if (value)
            offset_ += n;
        return value;
    }

    std::span<const std::uint8_t> bytes_;
    std::size_t offset_ = 0;
};

}  // namespace halvane
