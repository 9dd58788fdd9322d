/*
 * Keeps one process-wide observer pointer, null meaning none, and forwards each SecretBuffer
 * creation and wipe to it; the release store pairs with the acquire loads so other threads see the
 * observer fully set up.
 */
#include "protocol/secret.hpp"

#include <atomic>

#include <sodium.h>

namespace vantrel::protocol {
namespace {
std::atomic<SecretObserver*> g_observer{nullptr};
}

void wipe_secret(void* p, std::size_t n) { sodium_memzero(p, n); }

void set_secret_observer(SecretObserver* observer) { g_observer.store(observer, std::memory_order_release); }

namespace detail {

void notify_created(const std::uint8_t* data, std::size_t size) {
  if (auto* o = g_observer.load(std::memory_order_acquire)) o->created(data, size);
}

void notify_wiped(const std::uint8_t* data, std::size_t size) {
  if (auto* o = g_observer.load(std::memory_order_acquire)) o->wiped({data, size});
}

}  // namespace detail
}  // namespace vantrel::protocol
