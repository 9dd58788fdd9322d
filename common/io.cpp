/*
 * Gives IoError codes a boost category and writes a whole buffer to a blocking descriptor by
 * calling ::write until the view is empty.
 */
#include "common/io.hpp"

#include <unistd.h>

#include <cerrno>
#include <string>

namespace vantrel {
namespace {

class IoCategory : public boost::system::error_category {
 public:
  const char* name() const noexcept override { return "vantrel.io"; }
  std::string message(int ev) const override {
    switch (static_cast<IoError>(ev)) {
      case IoError::WriteZero: return "write zero";
    }
    return "unknown I/O error";
  }
};

}  // namespace

const boost::system::error_category& io_category() {
  // A single static instance, so every code made by make_error_code names the same category.
  static const IoCategory category;
  return category;
}

Result<void> write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    // A write interrupted by a signal is retried rather than reported.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(Error::from_errno(errno));
    // Zero bytes taken would leave data unchanged and loop forever, so it fails as WriteZero.
    if (n == 0) return std::unexpected(Error::from(make_error_code(IoError::WriteZero)));
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return ok();
}

}  // namespace vantrel
