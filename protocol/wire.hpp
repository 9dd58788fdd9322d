// Big-endian fields, for every format of the tunnel protocol: the frame
// header, the ClientHello, the server configuration record. One reader and
// one writer for all of them, made of common/endian's load and store.
#pragma once

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "common/endian.hpp"

namespace vantrel::protocol {

// Reads fields front to back. A read that needs more bytes than are left
// takes none and yields nullopt: what a short record means is the caller's
// to decide.
class WireReader {
 public:
  explicit WireReader(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}

  std::size_t left() const { return bytes_.size() - at_; }
  // How many bytes the reads so far have taken.
  std::size_t taken() const { return at_; }

  std::optional<std::uint8_t> u8() { return number<std::uint8_t>(); }
  std::optional<std::uint16_t> u16() { return number<std::uint16_t>(); }
  std::optional<std::uint32_t> u32() { return number<std::uint32_t>(); }
  std::optional<std::uint64_t> u64() { return number<std::uint64_t>(); }
  // The next `n` bytes, as a view into the record.
  std::optional<std::span<const std::uint8_t>> bytes(std::size_t n) {
    if (left() < n) return std::nullopt;
    at_ += n;
    return bytes_.subspan(at_ - n, n);
  }

 private:
  template <std::unsigned_integral T>
  std::optional<T> number() {
    if (left() < sizeof(T)) return std::nullopt;
    at_ += sizeof(T);
    return load_be<T>(bytes_.data() + at_ - sizeof(T));
  }

  std::span<const std::uint8_t> bytes_;
  std::size_t at_ = 0;
};

// Appends fields to the end of a byte vector.
class WireWriter {
 public:
  explicit WireWriter(std::vector<std::uint8_t>& out) : out_(out) {}

  WireWriter& u8(std::uint8_t v) { return number(v); }
  WireWriter& u16(std::uint16_t v) { return number(v); }
  WireWriter& u32(std::uint32_t v) { return number(v); }
  WireWriter& u64(std::uint64_t v) { return number(v); }
  WireWriter& bytes(std::span<const std::uint8_t> b) {
    out_.insert(out_.end(), b.begin(), b.end());
    return *this;
  }
  // The bytes of `text`, without a length or terminator.
  WireWriter& text(std::string_view text) {
    out_.insert(out_.end(), text.begin(), text.end());
    return *this;
  }

 private:
  template <std::unsigned_integral T>
  WireWriter& number(T v) {
    std::uint8_t field[sizeof(T)];
    store_be<T>(field, v);
    out_.insert(out_.end(), field, field + sizeof(T));
    return *this;
  }

  std::vector<std::uint8_t>& out_;
};

}  // namespace vantrel::protocol
