/*
 * Keeps received bytes in shared storage between begin_ and end_. Writes go behind end_, and
 * consumption only moves begin_, so regions handed out stay untouched.
 */
#include "protocol/recv_buffer.hpp"

#include <algorithm>
#include <cassert>
#include <cstring>

namespace vantrel::protocol {

RecvBuffer::RecvBuffer(std::size_t capacity) {
  // A zero capacity leaves storage_ null, spare() is then an empty span, and the first reserve
  // allocates.
  if (capacity == 0) return;
  storage_ = std::make_shared_for_overwrite<std::uint8_t[]>(capacity);
  cap_ = capacity;
}

std::span<std::uint8_t> RecvBuffer::spare() {
  // The buffer rewinds only when use_count is 1, so bytes handed out by split_to are never
  // overwritten.
  if (begin_ == end_ && begin_ != 0 && storage_unique()) begin_ = end_ = 0;
  return {storage_.get() + end_, cap_ - end_};
}

void RecvBuffer::commit(std::size_t n) {
  assert(n <= spare_capacity());
  end_ += n;
}

void RecvBuffer::reserve(std::size_t additional) {
  if (spare_capacity() >= additional) return;
  const std::size_t len = size();
  const std::size_t needed = len + additional;
  if (storage_unique() && cap_ >= needed) {
    std::memmove(storage_.get(), storage_.get() + begin_, len);
  } else {
    // Storage still shared keeps its size; storage outgrown doubles at least.
    const std::size_t new_cap = std::max(needed, storage_unique() ? 2 * cap_ : cap_);
    auto fresh = std::make_shared_for_overwrite<std::uint8_t[]>(new_cap);
    if (len != 0) std::memcpy(fresh.get(), storage_.get() + begin_, len);
    storage_ = std::move(fresh);
    cap_ = new_cap;
  }
  begin_ = 0;
  end_ = len;
}

void RecvBuffer::extend(std::span<const std::uint8_t> bytes) {
  if (bytes.empty()) return;
  reserve(bytes.size());
  std::memcpy(storage_.get() + end_, bytes.data(), bytes.size());
  end_ += bytes.size();
}

Bytes RecvBuffer::split_to(std::size_t n) {
  assert(n <= size());
  const std::uint8_t* p = storage_.get() + begin_;
  begin_ += n;
  // The aliasing shared_ptr keeps the whole storage alive while the view points at its own first
  // byte.
  return Bytes(std::shared_ptr<const void>(storage_, p), p, n);
}

void RecvBuffer::advance(std::size_t n) {
  assert(n <= size());
  begin_ += n;
}

}  // namespace vantrel::protocol
