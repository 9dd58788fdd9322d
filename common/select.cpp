/*
 * Picks select's random start index from a generator kept per thread.
 */
#include "common/select.hpp"

namespace vantrel::detail {

std::size_t random_index(std::size_t n) {
  thread_local std::minstd_rand rng{std::random_device{}()};
  // n of 0 or 1 gives 0 without drawing, because a range from 0 to n-1 would be empty for n of 0.
  return n <= 1 ? 0 : std::uniform_int_distribution<std::size_t>(0, n - 1)(rng);
}

}  // namespace vantrel::detail
