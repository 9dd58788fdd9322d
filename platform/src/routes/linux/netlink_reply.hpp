// Sorting received netlink messages into the reply stream of the request in
// flight. Pure: the connection task feeds it whole datagrams.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "platform/src/routes/linux/route_client.hpp"

namespace vantrel::platform {

// The request in flight, as its replies identify it.
struct PendingRequest {
  std::uint32_t seq = 0;
  std::uint32_t portid = 0;
  // NLM_F_ACK was asked for: the reply ends with NLMSG_ERROR, also on
  // success. Without it a message that is not part of a dump ends the reply.
  bool wants_ack = false;
};

// Appends to `out` the messages of one datagram that belong to `req`, then
// the end or the error once the reply is complete; messages with another
// sequence number or port (left over from an earlier request) are skipped.
// Returns true when the reply has ended; the rest of the datagram is then
// ignored.
bool collect_replies(std::span<const std::uint8_t> datagram, const PendingRequest& req, std::vector<NlReply>& out);

}  // namespace vantrel::platform
