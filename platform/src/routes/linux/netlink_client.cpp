#include "platform/src/routes/linux/netlink_client.hpp"

#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/runtime.hpp"
#include "platform/src/routes/linux/netlink_reply.hpp"

namespace vantrel::platform {
namespace {

// The kernel sends dump datagrams of at most 32 KiB.
constexpr std::size_t kReceiveBufferSize = 64 * 1024;
constexpr std::size_t kRequestQueue = 16;

using Request = NetlinkRouteClient::Request;
using Descriptor = asio::posix::stream_descriptor;

struct NetlinkSocket {
  Descriptor fd;
  std::uint32_t portid = 0;
};

// Takes ownership of `raw`: registers it with the runtime, binds it and
// learns its port id; closes it on failure.
Result<NetlinkSocket> adopt_socket(int raw, const asio::any_io_executor& ex) {
  Descriptor fd(ex);
  boost::system::error_code ec;
  fd.assign(raw, ec);
  if (ec) {
    ::close(raw);
    return std::unexpected(Error::from(ec));
  }
  // From here on `fd` closes the socket on every return.
  sockaddr_nl local{};
  local.nl_family = AF_NETLINK;
  if (::bind(fd.native_handle(), reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
    return std::unexpected(Error::from_errno(errno));
  }
  socklen_t len = sizeof local;
  if (::getsockname(fd.native_handle(), reinterpret_cast<sockaddr*>(&local), &len) != 0) {
    return std::unexpected(Error::from_errno(errno));
  }
  return NetlinkSocket{std::move(fd), local.nl_pid};
}

// The steps borrow the socket and the buffer of the connection task, which
// awaits each at once.
// NOLINTBEGIN(cppcoreguidelines-avoid-reference-coroutine-parameters)

asio::awaitable<boost::system::error_code> wait_for(Descriptor& fd, Descriptor::wait_type what) {
  auto [ec] = co_await fd.async_wait(what, asio::as_tuple(asio::use_awaitable));
  co_return ec;
}

asio::awaitable<NlResult<void>> send_request(NetlinkSocket& sock, const std::vector<std::uint8_t>& message) {
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  for (;;) {
    const ssize_t n = ::sendto(sock.fd.native_handle(), message.data(), message.size(), 0,
                               reinterpret_cast<const sockaddr*>(&kernel), sizeof kernel);
    if (n >= 0) co_return NlResult<void>{};
    const int err = errno;
    if (err == EINTR) continue;
    if (err != EAGAIN && err != EWOULDBLOCK) co_return std::unexpected(NetlinkError::io("send", err));
    auto ec = co_await wait_for(sock.fd, Descriptor::wait_write);
    if (ec) co_return std::unexpected(NetlinkError::io("send", ec.value()));
  }
}

// The next datagram from the kernel into `buf`; its length.
asio::awaitable<NlResult<std::size_t>> receive_datagram(NetlinkSocket& sock, std::vector<std::uint8_t>& buf) {
  for (;;) {
    sockaddr_nl from{};
    iovec iov{buf.data(), buf.size()};
    msghdr mh{};
    mh.msg_name = &from;
    mh.msg_namelen = sizeof from;
    mh.msg_iov = &iov;
    mh.msg_iovlen = 1;
    const ssize_t n = ::recvmsg(sock.fd.native_handle(), &mh, 0);
    if (n >= 0) {
      if ((mh.msg_flags & MSG_TRUNC) != 0) {
        co_return std::unexpected(NetlinkError::protocol("datagram larger than the receive buffer"));
      }
      if (from.nl_pid != 0) continue;  // only the kernel answers our requests
      co_return static_cast<std::size_t>(n);
    }
    const int err = errno;
    if (err == EINTR) continue;
    if (err != EAGAIN && err != EWOULDBLOCK) co_return std::unexpected(NetlinkError::io("receive", err));
    auto ec = co_await wait_for(sock.fd, Descriptor::wait_read);
    if (ec) co_return std::unexpected(NetlinkError::io("receive", ec.value()));
  }
}

// Sends one request and reads its whole reply, also when nobody listens.
asio::awaitable<void> serve(NetlinkSocket& sock, std::uint32_t seq, Request req, std::vector<std::uint8_t>& buf) {
  nlmsghdr head{};
  std::memcpy(&head, req.message.data(), sizeof head);
  head.nlmsg_seq = seq;
  head.nlmsg_pid = 0;
  std::memcpy(req.message.data(), &head, sizeof head);
  const PendingRequest pending{seq, sock.portid, (head.nlmsg_flags & NLM_F_ACK) != 0};

  auto sent = co_await send_request(sock, req.message);
  if (!sent) {
    (void)req.reply.try_send(std::unexpected(sent.error()));
    co_return;
  }
  std::vector<NlReply> replies;
  for (bool ended = false; !ended;) {
    auto got = co_await receive_datagram(sock, buf);
    if (!got) {
      (void)req.reply.try_send(std::unexpected(got.error()));
      co_return;
    }
    replies.clear();
    ended = collect_replies(std::span<const std::uint8_t>(buf.data(), *got), pending, replies);
    // A requester that stopped listening makes these sends fail; the reply
    // is still read to its end.
    for (auto& r : replies) (void)req.reply.try_send(std::move(r));
  }
}

// NOLINTEND(cppcoreguidelines-avoid-reference-coroutine-parameters)

// The connection task: the only reader and writer of the socket.
asio::awaitable<void> netlink_connection_task(NetlinkSocket sock, Receiver<Request> requests) {
  std::vector<std::uint8_t> buf(kReceiveBufferSize);
  auto seq = static_cast<std::uint32_t>(std::time(nullptr));
  while (auto req = co_await requests.receive()) {
    co_await serve(sock, ++seq, std::move(*req), buf);
  }
}

}  // namespace

Result<std::shared_ptr<NetlinkRouteClient>> NetlinkRouteClient::open() {
  const int raw = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, NETLINK_ROUTE);
  if (raw < 0) return std::unexpected(Error::from_errno(errno));
  auto strand = Runtime::current().strand();
  auto sock = adopt_socket(raw, strand);
  if (!sock) return std::unexpected(std::move(sock.error()));
  auto [tx, rx] = channel<Request>(kRequestQueue);
  // Never joined: the task ends when the last handle is released.
  (void)spawn(strand, netlink_connection_task(std::move(*sock), std::move(rx)));
  return std::make_shared<NetlinkRouteClient>(std::move(tx));
}

asio::awaitable<Receiver<NlReply>> NetlinkRouteClient::request(std::vector<std::uint8_t> message) {
  auto ends = reply_channel();
  Request req{std::move(message), std::move(ends.first)};
  // When the task is gone the request, and with it the reply's only sender,
  // is dropped: the receiver then reports a closed connection.
  (void)co_await requests_.send(std::move(req));
  co_return std::move(ends.second);
}

asio::awaitable<NlResult<std::optional<std::uint32_t>>> NetlinkRouteClient::link_index(std::string name) {
  auto replies = co_await request(encode_link_get(name));
  auto first = co_await replies.receive();
  if (!first) co_return std::unexpected(NetlinkError::closed());
  if (!*first) co_return std::unexpected(std::move(first->error()));
  if (!first->value()) co_return std::optional<std::uint32_t>{};
  const NlMessage& msg = *first->value();
  if (msg.type != RTM_NEWLINK || msg.payload.size() < sizeof(ifinfomsg)) {
    co_return std::unexpected(NetlinkError::protocol("reply to a link request is not a link message"));
  }
  ifinfomsg info{};
  std::memcpy(&info, msg.payload.data(), sizeof info);
  co_return static_cast<std::uint32_t>(info.ifi_index);
}

asio::awaitable<RouteStream> NetlinkRouteClient::dump_routes() {
  auto replies = co_await request(encode_route_dump());
  co_return RouteStream(std::move(replies));
}

asio::awaitable<RouteStream> NetlinkRouteClient::dump_ipv6_routes() {
  auto replies = co_await request(encode_route_dump(AF_INET6));
  co_return RouteStream(std::move(replies), AF_INET6);
}

asio::awaitable<NlResult<void>> NetlinkRouteClient::add_route(RouteAdd route) {
  auto replies = co_await request(encode_route_add(route));
  co_return co_await await_ack(std::move(replies));
}

asio::awaitable<NlResult<void>> NetlinkRouteClient::add_unreachable_route(UnreachableRoute route) {
  auto replies = co_await request(encode_unreachable_route_add(route));
  co_return co_await await_ack(std::move(replies));
}

asio::awaitable<NlResult<void>> NetlinkRouteClient::delete_route(RouteMessage route) {
  auto replies = co_await request(encode_route_delete(route));
  co_return co_await await_ack(std::move(replies));
}

}  // namespace vantrel::platform
