// Fixed-size buffers for key material: wiped with sodium_memzero when they
// end, whichever way their owner's scope is left (return, error, or a
// coroutine frame destroyed because its caller abandoned it).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

namespace vantrel::protocol {

// Overwrites `n` bytes at `p` with zeros in a way the compiler keeps.
void wipe_secret(void* p, std::size_t n);

// Test hook: sees every SecretBuffer when it is created and right after it
// has been wiped at its end. Calls may come from any thread.
class SecretObserver {
 public:
  virtual ~SecretObserver() = default;
  virtual void created(const std::uint8_t* data, std::size_t size) = 0;
  virtual void wiped(std::span<const std::uint8_t> bytes) = 0;
};
// Installs `observer` (nullptr: none) for the whole process.
void set_secret_observer(SecretObserver* observer);

namespace detail {
void notify_created(const std::uint8_t* data, std::size_t size);
void notify_wiped(const std::uint8_t* data, std::size_t size);
}  // namespace detail

template <std::size_t N>
class SecretBuffer {
 public:
  SecretBuffer() { detail::notify_created(bytes_.data(), N); }
  SecretBuffer(const SecretBuffer& o) : bytes_(o.bytes_) { detail::notify_created(bytes_.data(), N); }
  SecretBuffer& operator=(const SecretBuffer& o) {
    bytes_ = o.bytes_;
    return *this;
  }
  ~SecretBuffer() {
    wipe_secret(bytes_.data(), N);
    detail::notify_wiped(bytes_.data(), N);
  }

  static constexpr std::size_t size() { return N; }
  std::uint8_t* data() { return bytes_.data(); }
  const std::uint8_t* data() const { return bytes_.data(); }
  std::span<std::uint8_t, N> span() { return bytes_; }
  std::span<const std::uint8_t, N> span() const { return bytes_; }

 private:
  std::array<std::uint8_t, N> bytes_{};
};

}  // namespace vantrel::protocol
