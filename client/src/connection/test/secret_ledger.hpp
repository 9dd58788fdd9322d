// Records the life of every SecretBuffer while it exists: tests check with
// it that key material ends as zeros, also when its owner was abandoned.
#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <span>
#include <vector>

#include "protocol/secret.hpp"

namespace vantrel::client::test {

class SecretLedger : public protocol::SecretObserver {
 public:
  SecretLedger() { protocol::set_secret_observer(this); }
  ~SecretLedger() override { protocol::set_secret_observer(nullptr); }
  SecretLedger(const SecretLedger&) = delete;
  SecretLedger& operator=(const SecretLedger&) = delete;

  void created(const std::uint8_t* data, std::size_t size) override {
    std::lock_guard l(mu_);
    live_[data] = size;
    sizes_.push_back(size);
  }
  void wiped(std::span<const std::uint8_t> bytes) override {
    {
      std::lock_guard l(mu_);
      if (live_.erase(bytes.data()) != 1) ++unknown_;
      if (!std::ranges::all_of(bytes, [](std::uint8_t b) { return b == 0; })) ++not_zero_;
    }
    changed_.notify_all();
  }
  // Buffers created since the ledger exists and not yet wiped.
  std::map<const std::uint8_t*, std::size_t> live() const {
    std::lock_guard l(mu_);
    return live_;
  }
  // Waits until every buffer has been wiped, or `timeout` has passed;
  // whether none is left. Woken by each wipe.
  bool wait_all_wiped(std::chrono::milliseconds timeout) const {
    std::unique_lock l(mu_);
    return changed_.wait_for(l, timeout, [this] { return live_.empty(); });
  }
  // The sizes of every buffer created, in order.
  std::vector<std::size_t> sizes() const {
    std::lock_guard l(mu_);
    return sizes_;
  }
  // Wipes that left a non-zero byte, and wipes of buffers made before the ledger.
  int not_zero() const {
    std::lock_guard l(mu_);
    return not_zero_;
  }
  int unknown() const {
    std::lock_guard l(mu_);
    return unknown_;
  }

 private:
  mutable std::mutex mu_;  // guards the fields below
  mutable std::condition_variable changed_;
  std::map<const std::uint8_t*, std::size_t> live_;
  std::vector<std::size_t> sizes_;
  int not_zero_ = 0, unknown_ = 0;
};

}  // namespace vantrel::client::test
