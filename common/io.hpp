// Writing everything: the one loop for byte streams and the one for
// blocking descriptors. A write that takes no byte would make either loop
// spin; it fails with IoError::WriteZero instead.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string_view>
#include <type_traits>

#include <boost/asio/awaitable.hpp>
#include <boost/system/error_code.hpp>

#include "common/asio.hpp"
#include "common/error.hpp"

namespace vantrel {
// I/O errors of our own making.
enum class IoError { WriteZero = 1 };
}  // namespace vantrel

template <>
struct boost::system::is_error_code_enum<vantrel::IoError> : std::true_type {};

namespace vantrel {

const boost::system::error_category& io_category();
// IoError::WriteZero: a write that took no byte. Its message is "write zero".
inline boost::system::error_code make_error_code(IoError e) { return {static_cast<int>(e), io_category()}; }

// Writes every byte of `data` to `stream`, write after write. The stream's
// write_some(data) yields the number of bytes it took or its error code.
template <class Stream>
  requires requires(Stream& s, std::span<const std::uint8_t> data) { s.write_some(data); }
// NOLINTNEXTLINE(cppcoreguidelines-avoid-reference-coroutine-parameters): every caller awaits it at once
asio::awaitable<std::expected<void, boost::system::error_code>> write_all(Stream& stream,
                                                                          std::span<const std::uint8_t> data) {
  while (!data.empty()) {
    auto n = co_await stream.write_some(data);
    if (!n) co_return std::unexpected(n.error());
    if (*n == 0) co_return std::unexpected(make_error_code(IoError::WriteZero));
    data = data.subspan(*n);
  }
  co_return std::expected<void, boost::system::error_code>{};
}

// Writes every byte of `data` to the blocking descriptor `fd`, write after
// write; an interrupted write is made again. Errors carry the errno.
Result<void> write_all(int fd, std::string_view data);

}  // namespace vantrel
