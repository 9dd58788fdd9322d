// Cancellation, with one meaning everywhere.
//
// A task is cancelled through its cancellation slot: JoinHandle::abort(), a
// select or parallel group that has its answer, a deadline its owner
// watches. The wait it is in then completes with operation_aborted, and the
// task unwinds with the exception system_error(operation_aborted), which
// every owner expects and none reports. Cancellation is never an error
// value. A wait that ends with operation_aborted although its task was not
// cancelled (its object was closed or cancelled by another hand) is an
// error like any other.
#pragma once

#include <exception>

#include <boost/asio/cancellation_state.hpp>
#include <boost/system/error_code.hpp>

#include "common/asio.hpp"

namespace vantrel {

// Whether `ec` says that an operation was cut short by cancellation.
bool is_cancellation(const boost::system::error_code& ec);
// Whether `e` is the exception a cancelled task unwinds with.
bool is_cancellation(const std::exception_ptr& e);

// Unwinds the calling task when it has been cancelled; pass it
// `co_await asio::this_coro::cancellation_state` after a wait that may have
// been cut short.
void throw_if_cancelled(const asio::cancellation_state& state);

}  // namespace vantrel
