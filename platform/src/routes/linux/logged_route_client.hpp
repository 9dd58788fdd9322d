// Every route the program adds or deletes, logged at DEBUG under
// vantrel_platform::routes::linux: the route exactly as the request carries
// it (destination, gateway, device or "no device", metric, table, protocol)
// and how the kernel answered, e.g.
//   Route add (set-up): 198.51.100.7/32 via 192.0.2.1 no device metric 50 table main proto 86 — done
//   Route delete (suspend): 0.0.0.0/0 via 10.8.0.1 dev tun0 metric 50 table main proto 86 — done
//   Route add (resume): unreachable ::/1 no device metric 50 table main proto 86 — already there
//   Route delete (removal): ... — failed: NetlinkError::Reply { code: -3, message: "No such process" }
// The manager and the sweep send every request through one, so the lines
// come from one place and cannot drift from what is sent.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/src/routes/linux/route_client.hpp"

namespace vantrel::platform {

// The interface's name in this process's network namespace; nullopt when it
// is gone.
std::optional<std::string> interface_name(std::uint32_t index);

class LoggedRouteClient final : public RouteClient, public std::enable_shared_from_this<LoggedRouteClient> {
 public:
  using DeviceName = std::function<std::optional<std::string>(std::uint32_t)>;

  // While it lives, the lines name the operation their requests belong to;
  // the one before comes back when it ends.
  class OperationScope {
   public:
    OperationScope(const OperationScope&) = delete;
    OperationScope& operator=(const OperationScope&) = delete;
    ~OperationScope() { client_->operation_ = previous_; }

   private:
    friend class LoggedRouteClient;
    OperationScope(std::shared_ptr<LoggedRouteClient> client, std::string_view previous)
        : client_(std::move(client)), previous_(previous) {}
    std::shared_ptr<LoggedRouteClient> client_;
    std::string_view previous_;
  };

  // Create with std::make_shared: operation() needs the shared owner.
  explicit LoggedRouteClient(std::shared_ptr<RouteClient> inner, DeviceName device_name = interface_name)
      : inner_(std::move(inner)), device_name_(std::move(device_name)) {}

  // `name` ("set-up", "re-add", "new server", "suspend", "resume",
  // "removal", "sweep") must outlive the scope; a string literal does.
  [[nodiscard]] OperationScope operation(std::string_view name);

  asio::awaitable<NlResult<std::optional<std::uint32_t>>> link_index(std::string name) override;
  asio::awaitable<RouteStream> dump_routes() override;
  asio::awaitable<RouteStream> dump_ipv6_routes() override;
  asio::awaitable<NlResult<void>> add_route(RouteAdd route) override;
  asio::awaitable<NlResult<void>> add_unreachable_route(UnreachableRoute route) override;
  asio::awaitable<NlResult<void>> delete_route(RouteMessage route) override;

 private:
  // The request in full; nullopt when DEBUG lines are not shown.
  std::optional<std::string> describe(const RouteMessage& sent) const;
  // The DEBUG line of a described request.
  void report(std::string_view verb, const std::optional<std::string>& sent, const NlResult<void>& answer) const;

  std::shared_ptr<RouteClient> inner_;
  DeviceName device_name_;
  // Set and read on the owner's task only: the manager's requests come one
  // at a time, and the sweep has a client of its own.
  std::string_view operation_;
};

}  // namespace vantrel::platform
