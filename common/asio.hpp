// The one name of Boost.Asio in this tree: `asio::` inside namespace vantrel
// and every namespace below it. Headers that use it include this one.
#pragma once

namespace boost::asio {}

namespace vantrel {
namespace asio = boost::asio;
}  // namespace vantrel
