/*
 * Turns a request's reply channel into results. next() drains one dump's replies into route
 * messages of its family, and await_ack() waits for the end of a reply that needs only an
 * acknowledgement. Both read NlReply events in order and stop at the first end or error.
 */
#include "platform/src/routes/linux/route_client.hpp"

#include <limits>

namespace vantrel::platform {

// The capacity is the largest size_t, so in practice the channel never fills and a send never
// waits.
std::pair<Sender<NlReply>, Receiver<NlReply>> reply_channel() {
  return channel<NlReply>(std::numeric_limits<std::size_t>::max());
}

asio::awaitable<NlResult<std::optional<RouteMessage>>> RouteStream::next() {
  // Only routes are returned. Other message types and routes of another family loop back for the
  // next reply.
  while (!finished_) {
    auto reply = co_await replies_.receive();
    // The channel closed without an end or an error, so the stream was cut off.
    if (!reply) {
      finished_ = true;
      co_return std::unexpected(NetlinkError::closed());
    }
    if (!*reply) {
      finished_ = true;
      co_return std::unexpected(std::move(reply->error()));
    }
    if (!reply->value()) {
      finished_ = true;
      break;
    }
    NlMessage& msg = *reply->value();
    if (msg.type != RTM_NEWROUTE) continue;
    auto route = RouteMessage::from_payload(std::move(msg.payload));
    if (!route) {
      finished_ = true;
      co_return std::unexpected(NetlinkError::protocol("route message shorter than its header"));
    }
    if (route->header().rtm_family != family_) continue;
    co_return std::move(*route);
  }
  co_return std::nullopt;
}

asio::awaitable<NlResult<void>> await_ack(Receiver<NlReply> replies) {
  for (;;) {
    auto reply = co_await replies.receive();
    if (!reply) co_return std::unexpected(NetlinkError::closed());
    if (!*reply) co_return std::unexpected(std::move(reply->error()));
    // Any message that comes before the end is discarded.
    if (!reply->value()) co_return NlResult<void>{};
  }
}

}  // namespace vantrel::platform
