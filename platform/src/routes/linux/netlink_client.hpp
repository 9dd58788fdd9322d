// The route client on a NETLINK_ROUTE socket.
//
// One connection task owns the socket and serves requests one at a time: it
// stamps a sequence number, sends, and reads datagrams until that request's
// reply has ended, handing each message to the requester's reply channel.
// When a requester stops listening (a dump dropped early) the task still
// reads that reply to its end and discards it, and replies bearing an
// earlier sequence number are skipped, so no stale message reaches the next
// request. The task ends, closing the socket, once the last client handle
// is gone and the queued requests are served.
#pragma once

#include <memory>

#include "common/error.hpp"
#include "platform/src/routes/linux/route_client.hpp"

namespace vantrel::platform {

class NetlinkRouteClient final : public RouteClient {
 public:
  struct Request {
    std::vector<std::uint8_t> message;  // whole request; its seq is stamped by the task
    Sender<NlReply> reply;
  };

  // Opens a non-blocking, close-on-exec NETLINK_ROUTE datagram socket,
  // registers it with the current runtime and starts the connection task.
  // On failure the socket is closed and the OS error returned.
  static Result<std::shared_ptr<NetlinkRouteClient>> open();

  asio::awaitable<NlResult<std::optional<std::uint32_t>>> link_index(std::string name) override;
  asio::awaitable<RouteStream> dump_routes() override;
  asio::awaitable<RouteStream> dump_ipv6_routes() override;
  asio::awaitable<NlResult<void>> add_route(RouteAdd route) override;
  asio::awaitable<NlResult<void>> add_unreachable_route(UnreachableRoute route) override;
  asio::awaitable<NlResult<void>> delete_route(RouteMessage route) override;

  explicit NetlinkRouteClient(Sender<Request> requests) : requests_(std::move(requests)) {}

 private:
  // Queues `message`; its replies arrive on the returned receiver.
  asio::awaitable<Receiver<NlReply>> request(std::vector<std::uint8_t> message);

  Sender<Request> requests_;
};

}  // namespace vantrel::platform
