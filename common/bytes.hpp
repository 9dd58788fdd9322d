// Bytes: an immutable, shared view of a byte buffer.
//
// Copying a Bytes shares the storage; slicing makes a narrower view of the
// same storage. Packets travel between tasks as Bytes, so no hop copies them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

namespace vantrel {

class Bytes {
 public:
  Bytes() = default;

  // Takes over a vector without copying its bytes.
  static Bytes from(std::vector<std::uint8_t>&& v) {
    auto owner = std::make_shared<std::vector<std::uint8_t>>(std::move(v));
    const std::uint8_t* p = owner->data();
    std::size_t n = owner->size();
    return Bytes(std::move(owner), p, n);
  }
  // Takes over a buffer of which the first `len` bytes are the content.
  static Bytes adopt(std::shared_ptr<std::uint8_t[]> buf, std::size_t len) {
    const std::uint8_t* p = buf.get();
    return Bytes(std::shared_ptr<const void>(std::move(buf), p), p, len);
  }
  static Bytes copy_of(std::span<const std::uint8_t> s) { return from(std::vector<std::uint8_t>(s.begin(), s.end())); }
  static Bytes copy_of(std::string_view s) {
    return copy_of(std::span(reinterpret_cast<const std::uint8_t*>(s.data()), s.size()));
  }
  // A view into storage kept alive by `owner`.
  Bytes(std::shared_ptr<const void> owner, const std::uint8_t* data, std::size_t size)
      : owner_(std::move(owner)), data_(data), size_(size) {}

  const std::uint8_t* data() const { return data_; }
  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  std::span<const std::uint8_t> span() const { return {data_, size_}; }
  std::uint8_t operator[](std::size_t i) const { return data_[i]; }
  const std::uint8_t* begin() const { return data_; }
  const std::uint8_t* end() const { return data_ + size_; }

  // The bytes [offset, offset + len) of this view, sharing its storage.
  Bytes slice(std::size_t offset, std::size_t len) const { return Bytes(owner_, data_ + offset, len); }
  // Whether both views refer to the same storage.
  bool shares_storage_with(const Bytes& o) const { return owner_ == o.owner_; }

  friend bool operator==(const Bytes& a, const Bytes& b) {
    return a.size_ == b.size_ && (a.size_ == 0 || std::memcmp(a.data_, b.data_, a.size_) == 0);
  }

 private:
  std::shared_ptr<const void> owner_;
  const std::uint8_t* data_ = nullptr;
  std::size_t size_ = 0;
};

// One raw IP packet: the item of every packet channel.
using IpPacket = Bytes;

}  // namespace vantrel
