/*
 * Checks that a SecretBuffer's storage holds only zeros after it ends, and that the observer hook
 * sees every buffer, copies included, first created and then wiped.
 */
#include "protocol/secret.hpp"

#include <algorithm>
#include <memory>
#include <new>
#include <vector>

#include <gtest/gtest.h>

namespace vantrel::protocol {
namespace {

struct Recorder : SecretObserver {
  std::vector<const std::uint8_t*> created_at;
  std::vector<std::vector<std::uint8_t>> wiped_bytes;
  void created(const std::uint8_t* data, std::size_t) override { created_at.push_back(data); }
  void wiped(std::span<const std::uint8_t> bytes) override { wiped_bytes.emplace_back(bytes.begin(), bytes.end()); }
};

TEST(SecretBuffer, LeavesZerosInItsStorageWhenItEnds) {
  // Raw storage with placement new lets the test read the bytes after the destructor has run,
  // which an ordinary object would not allow.
  alignas(SecretBuffer<48>) std::uint8_t storage[sizeof(SecretBuffer<48>)];
  auto* secret = new (storage) SecretBuffer<48>();
  std::fill_n(secret->data(), 48, 0xA5);
  auto* copy = new SecretBuffer<48>(*secret);
  EXPECT_EQ(copy->span()[47], 0xA5);
  delete copy;
  secret->~SecretBuffer();
  EXPECT_TRUE(std::all_of(std::begin(storage), std::end(storage), [](std::uint8_t b) { return b == 0; }));
}

TEST(SecretBuffer, ObserverSeesEachBufferCreatedAndWiped) {
  Recorder rec;
  set_secret_observer(&rec);
  const std::uint8_t* where = nullptr;
  {
    SecretBuffer<32> a;
    where = a.data();
    std::fill_n(a.data(), 32, 0x11);
    // The copy is the second creation the observer sees; since the wipe runs before notify_wiped,
    // both reports hold 32 zeros.
    SecretBuffer<32> b(a);
    (void)b;
  }
  set_secret_observer(nullptr);
  ASSERT_EQ(rec.created_at.size(), 2u);
  EXPECT_EQ(rec.created_at[0], where);
  ASSERT_EQ(rec.wiped_bytes.size(), 2u);
  for (const auto& bytes : rec.wiped_bytes) {
    EXPECT_EQ(bytes, std::vector<std::uint8_t>(32, 0));
  }
}

}  // namespace
}  // namespace vantrel::protocol
