/*
 * Gives the transport's own I/O errors a Boost error category, and writes a whole buffer through a
 * TransportStream by calling write_some repeatedly. Each call resumes after the bytes already
 * accepted, and the first error, or a write that accepts nothing, ends the loop.
 */
#include "client/src/connection/transport_stream.hpp"

#include <string>

namespace vantrel::client {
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
  static const IoCategory category;
  return category;
}

// NOLINTNEXTLINE(cppcoreguidelines-avoid-reference-coroutine-parameters): awaited at once by the stream's owner
asio::awaitable<std::expected<void, error_code>> write_all(TransportStream& stream,
                                                           std::span<const std::uint8_t> data) {
  while (!data.empty()) {
    auto n = co_await stream.write_some(data);
    if (!n) co_return std::unexpected(n.error());
    // Accepting zero bytes of non-empty data makes no progress, so without this check the loop
    // would spin forever.
    if (*n == 0) co_return std::unexpected(make_error_code(IoError::WriteZero));
    data = data.subspan(*n);
  }
  co_return std::expected<void, error_code>{};
}

}  // namespace vantrel::client
