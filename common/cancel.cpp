/*
 * Recognises cancellation, whether as an error code or as a captured exception, and turns a
 * cancelled state into the system_error(operation_aborted) a cancelled task unwinds with.
 */
#include "common/cancel.hpp"

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>

namespace vantrel {

bool is_cancellation(const boost::system::error_code& ec) { return ec == asio::error::operation_aborted; }

bool is_cancellation(const std::exception_ptr& e) {
  if (!e) return false;
  try {
    // An exception_ptr can be inspected only by rethrowing it; a null pointer or any exception
    // other than system_error counts as no cancellation.
    std::rethrow_exception(e);
  } catch (const boost::system::system_error& error) {
    return is_cancellation(error.code());
  } catch (...) {
    return false;
  }
}

void throw_if_cancelled(const asio::cancellation_state& state) {
  if (state.cancelled() != asio::cancellation_type::none) {
    throw boost::system::system_error(asio::error::operation_aborted);
  }
}

}  // namespace vantrel
