/*
 * Replaces the global operator new and delete with malloc and free, and counts each new, array
 * forms included, only while the calling thread's flag is set; AllocationCount clears the count
 * and sets the flag when it is built, and clears the flag when it ends.
 */
#include "protocol/test/alloc_counter.hpp"

#include <cstdlib>
#include <new>

namespace {
thread_local bool t_counting = false;
thread_local std::size_t t_count = 0;
}  // namespace

void* operator new(std::size_t n) {
  if (t_counting) ++t_count;
  if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
  throw std::bad_alloc();
}
void* operator new[](std::size_t n) { return operator new(n); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }

namespace vantrel::protocol::test {

AllocationCount::AllocationCount() {
  t_count = 0;
  t_counting = true;
}
AllocationCount::~AllocationCount() { t_counting = false; }
std::size_t AllocationCount::count() const { return t_count; }

}  // namespace vantrel::protocol::test
