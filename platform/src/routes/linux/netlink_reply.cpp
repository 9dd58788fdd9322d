/*
 * Splits a received datagram into netlink messages and keeps only those with the pending request's
 * sequence number and port id. Each kept message becomes a reply: a message body, an error, or an
 * empty value that marks a successful end. collect_replies returns true once take() has seen the
 * message that ends the request, telling the reader to stop.
 */
#include "platform/src/routes/linux/netlink_reply.hpp"

#include <libmnl/libmnl.h>

#include <cstring>

namespace vantrel::platform {
namespace {

// The first int of an NLMSG_ERROR or NLMSG_DONE payload is its result code; a payload shorter than
// an int yields nullopt.
std::optional<int> leading_int(const nlmsghdr* nlh) {
  if (mnl_nlmsg_get_payload_len(nlh) < sizeof(int)) return std::nullopt;
  int v = 0;
  std::memcpy(&v, mnl_nlmsg_get_payload(nlh), sizeof(int));
  return v;
}

// One message of the request in flight; true when it ends the reply.
bool take(const nlmsghdr* nlh, const PendingRequest& req, std::vector<NlReply>& out) {
  switch (nlh->nlmsg_type) {
    case NLMSG_NOOP: return false;
    case NLMSG_ERROR: {
      auto code = leading_int(nlh);
      if (!code) {
        out.emplace_back(std::unexpected(NetlinkError::protocol("error message without an error code")));
      } else if (*code == 0) {
        // Code 0 is an acknowledgement, which ends the reply successfully.
        out.emplace_back(std::nullopt);
      } else {
        out.emplace_back(std::unexpected(NetlinkError::reply(*code)));
      }
      return true;
    }
    case NLMSG_DONE: {
      // Recent kernels carry the dump's own result in NLMSG_DONE.
      auto code = leading_int(nlh);
      if (code && *code < 0) {
        out.emplace_back(std::unexpected(NetlinkError::reply(*code)));
      } else {
        out.emplace_back(std::nullopt);
      }
      return true;
    }
    case NLMSG_OVERRUN: out.emplace_back(std::unexpected(NetlinkError::protocol("overrun"))); return true;
    default: break;
  }
  const auto* body = static_cast<const std::uint8_t*>(mnl_nlmsg_get_payload(nlh));
  out.emplace_back(NlMessage{nlh->nlmsg_type, nlh->nlmsg_flags,
                             std::vector<std::uint8_t>(body, body + mnl_nlmsg_get_payload_len(nlh))});
  // A single non-multipart message with no ack requested is the whole reply, so an end marker
  // follows it; otherwise NLMSG_DONE or the ack ends the reply.
  if ((nlh->nlmsg_flags & NLM_F_MULTI) == 0 && !req.wants_ack) {
    out.emplace_back(std::nullopt);
    return true;
  }
  return false;
}

}  // namespace

bool collect_replies(std::span<const std::uint8_t> datagram, const PendingRequest& req, std::vector<NlReply>& out) {
  int left = static_cast<int>(datagram.size());
  const auto* nlh = reinterpret_cast<const nlmsghdr*>(datagram.data());
  while (mnl_nlmsg_ok(nlh, left)) {
    // Messages with another sequence number, such as the rest of an abandoned dump, are skipped
    // and the walk goes on.
    if (nlh->nlmsg_seq == req.seq && nlh->nlmsg_pid == req.portid && take(nlh, req, out)) return true;
    nlh = mnl_nlmsg_next(nlh, &left);
  }
  return false;
}

}  // namespace vantrel::platform
