// RecvBuffer: the growable buffer that received stream bytes wait in until
// the decoder cuts frames out of its front.
//
// Storage is shared, not copied, with what is cut off the front: split_to()
// returns a Bytes view of the consumed bytes, which stays valid however the
// buffer is used or grown afterwards. The buffer only ever writes behind its
// unconsumed bytes, never over a region it has handed out. Growing while a
// view is still held moves only the unconsumed bytes to new storage; storage
// nobody else holds is reused from the front instead.
//
// Not thread-safe: one owner at a time (the handshake, then the traffic loop).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <utility>

#include "common/bytes.hpp"

namespace vantrel::protocol {

class RecvBuffer {
 public:
  RecvBuffer() = default;
  explicit RecvBuffer(std::size_t capacity);
  // A moved-from buffer is empty, without storage.
  RecvBuffer(RecvBuffer&& o) noexcept { *this = std::move(o); }
  RecvBuffer& operator=(RecvBuffer&& o) noexcept {
    storage_ = std::move(o.storage_);
    cap_ = std::exchange(o.cap_, 0);
    begin_ = std::exchange(o.begin_, 0);
    end_ = std::exchange(o.end_, 0);
    return *this;
  }

  // The unconsumed bytes.
  std::span<const std::uint8_t> data() const { return {storage_.get() + begin_, end_ - begin_}; }
  std::size_t size() const { return end_ - begin_; }
  bool empty() const { return begin_ == end_; }
  // Room behind the unconsumed bytes, writable without growing.
  std::size_t spare_capacity() const { return cap_ - end_; }

  // The writable room behind the unconsumed bytes. When the buffer is empty
  // and nobody else holds its storage, it starts over at the front first.
  std::span<std::uint8_t> spare();
  // Makes `n` bytes written into spare() part of the unconsumed bytes.
  void commit(std::size_t n);
  // Ensures spare_capacity() >= additional. Reuses the storage (moving the
  // unconsumed bytes to its front) when nobody else holds it and it is big
  // enough; otherwise allocates once and moves only the unconsumed bytes.
  void reserve(std::size_t additional);
  // Copies `bytes` in behind the unconsumed bytes.
  void extend(std::span<const std::uint8_t> bytes);

  // Consumes the first `n` unconsumed bytes and returns them as a view that
  // shares the storage.
  Bytes split_to(std::size_t n);
  // Consumes the first `n` unconsumed bytes.
  void advance(std::size_t n);

 private:
  bool storage_unique() const { return storage_.use_count() == 1; }

  std::shared_ptr<std::uint8_t[]> storage_;
  std::size_t cap_ = 0;
  std::size_t begin_ = 0;  // first unconsumed byte
  std::size_t end_ = 0;    // one past the last unconsumed byte
};

}  // namespace vantrel::protocol
