// The seam between the route manager and the kernel's routing tables.
//
// NetlinkRouteClient is the real thing; test/fake_route_client.hpp keeps an
// in-memory table behind the same interface.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "common/asio.hpp"
#include "common/channel.hpp"
#include "platform/src/routes/linux/netlink_error.hpp"
#include "platform/src/routes/linux/route_message.hpp"

namespace vantrel::platform {

// One message of a reply stream, without its nlmsghdr.
struct NlMessage {
  std::uint16_t type = 0;
  std::uint16_t flags = 0;
  std::vector<std::uint8_t> payload;
};

// One event of a reply stream: a message, the clean end (nullopt: the ACK or
// NLMSG_DONE), or an error, which also ends the stream. A stream whose
// channel closes without either was cut off.
using NlReply = NlResult<std::optional<NlMessage>>;

// The routes of one dump of a family, in the kernel's order; routes of
// another family are passed over (a kernel without IPv6 answers an IPv6 dump
// with every family's routes). Dropping the stream before its end discards
// the rest of the dump.
class RouteStream {
 public:
  explicit RouteStream(Receiver<NlReply> replies, std::uint8_t family = AF_INET)
      : replies_(std::move(replies)), family_(family) {}

  // The next route; nullopt at the end of the dump. After an error or the
  // end, every further call returns the end.
  asio::awaitable<NlResult<std::optional<RouteMessage>>> next();

 private:
  Receiver<NlReply> replies_;
  std::uint8_t family_;
  bool finished_ = false;
};

class RouteClient {
 public:
  virtual ~RouteClient() = default;

  // Link get by name: the index from the first link message of the reply;
  // nullopt when the reply holds no message.
  virtual asio::awaitable<NlResult<std::optional<std::uint32_t>>> link_index(std::string name) = 0;
  // IPv4 route dump over every table.
  virtual asio::awaitable<RouteStream> dump_routes() = 0;
  // IPv6 route dump over every table.
  virtual asio::awaitable<RouteStream> dump_ipv6_routes() = 0;
  // Route add; success when the kernel acknowledges it.
  virtual asio::awaitable<NlResult<void>> add_route(RouteAdd route) = 0;
  // IPv6 unreachable route add; success when the kernel acknowledges it.
  virtual asio::awaitable<NlResult<void>> add_unreachable_route(UnreachableRoute route) = 0;
  // Route delete with a dumped route sent back unchanged.
  virtual asio::awaitable<NlResult<void>> delete_route(RouteMessage route) = 0;
};

// A reply channel for one request. Unbounded: the connection task never waits
// for a slow reader, so a caller holding a stream cannot stall the requests
// queued behind it.
std::pair<Sender<NlReply>, Receiver<NlReply>> reply_channel();

// Waits for the end of a reply that should carry no message (an add or a
// delete): success on the ACK.
asio::awaitable<NlResult<void>> await_ack(Receiver<NlReply> replies);

}  // namespace vantrel::platform
