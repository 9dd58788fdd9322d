// A recording route client over an in-memory routing table of both
// families, for tests that need no kernel. Adds and deletes answer the way
// the kernel does for what the route manager sends: an add of a route with
// the same destination, prefix, TOS, table and priority fails with -17
// (EEXIST);
// a delete must match a stored route byte for byte, else it fails with -3
// (ESRCH). Each dump holds its family's routes. Unknown link names give an
// empty reply. Any request can be made to fail.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/src/routes/linux/route_client.hpp"

namespace vantrel::platform::testing {

// A route as the kernel dumps it: RTA_TABLE, RTA_DST (unless prefix 0),
// RTA_PRIORITY, RTA_GATEWAY and RTA_OIF when given. Its family is the
// destination's.
struct DumpedRoute {
  boost::asio::ip::address destination;
  std::uint8_t prefix_len = 0;
  std::optional<boost::asio::ip::address> gateway{};
  std::optional<std::uint32_t> priority{};
  std::optional<std::uint32_t> oif{};
  std::uint32_t table = RT_TABLE_MAIN;
  std::uint8_t protocol = RTPROT_STATIC;
  std::uint8_t type = RTN_UNICAST;
  // A route with a TOS shares no slot with one without (`ip route add ...
  // tos 0x10`), so a user's may stand beside ours at the same metric.
  std::uint8_t tos = 0;
};
RouteMessage make_dumped_route(const DumpedRoute& r);

class FakeRouteClient final : public RouteClient {
 public:
  enum class Op { LinkIndex, Dump, DumpIpv6, Add, AddUnreachable, Delete };
  struct Call {
    Op op;
    std::string link{};                             // LinkIndex
    std::optional<RouteAdd> add{};                  // Add
    std::optional<RouteMessage> route{};            // Delete
    std::optional<UnreachableRoute> unreachable{};  // AddUnreachable
  };
  // Returns the error a call should fail with, or nullopt to let it through.
  // Runs after the call is recorded.
  using Injector = std::function<std::optional<NetlinkError>(const Call&)>;

  void set_link(std::string name, std::uint32_t index);
  // Appends a route to the table, in dump order.
  void put_route(RouteMessage route);
  void set_injector(Injector inject);

  std::vector<RouteMessage> routes() const;
  std::vector<Call> calls() const;

  asio::awaitable<NlResult<std::optional<std::uint32_t>>> link_index(std::string name) override;
  asio::awaitable<RouteStream> dump_routes() override;
  asio::awaitable<RouteStream> dump_ipv6_routes() override;
  asio::awaitable<NlResult<void>> add_route(RouteAdd route) override;
  asio::awaitable<NlResult<void>> add_unreachable_route(UnreachableRoute route) override;
  asio::awaitable<NlResult<void>> delete_route(RouteMessage route) override;

 private:
  std::optional<NetlinkError> record(Call call);
  asio::awaitable<RouteStream> dump(Op op, std::uint8_t family);
  NlResult<void> store(RouteMessage body);

  mutable std::mutex mu_;  // guards everything below; tests read while a task runs
  std::map<std::string, std::uint32_t> links_;
  std::vector<RouteMessage> routes_;
  std::vector<Call> calls_;
  Injector inject_;
};

}  // namespace vantrel::platform::testing
