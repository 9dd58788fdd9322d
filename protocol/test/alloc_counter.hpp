// Counts the global operator new calls made by the current thread while an
// AllocationCount is alive. Link alloc_counter.cpp into the test binary.
#pragma once

#include <cstddef>

namespace vantrel::protocol::test {

class AllocationCount {
 public:
  AllocationCount();
  ~AllocationCount();
  AllocationCount(const AllocationCount&) = delete;
  AllocationCount& operator=(const AllocationCount&) = delete;
  std::size_t count() const;
};

}  // namespace vantrel::protocol::test
