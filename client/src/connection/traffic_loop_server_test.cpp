// The traffic loop over real connections: connect_to_server against the
// test server over loopback TCP and TLS, then run_traffic_loop.
#include <signal.h>
#include <stdlib.h>

#include <gtest/gtest.h>

#include "client/src/connection/connection.hpp"
#include "client/src/connection/test/net_fixture.hpp"
#include "client/src/connection/traffic_loop.hpp"
#include "common/block_on.hpp"
#include "common/test/log_capture.hpp"
#include "tests/support/wait.hpp"
#include "tests/test_server/test_pki.hpp"

namespace vantrel::client {
namespace {

using namespace std::chrono_literals;
using vantrel::testing::receive_within;
using vantrel::testing::TestServer;

// Byte i of the packet is tag * 7 + i, cut to 8 bits, so packets of one size differ by tag: tag 2
// starts 14, 15, 16, and tag 0 starts 0, 1, 2.
IpPacket ip_packet(std::size_t n, std::uint32_t tag) {
  std::vector<std::uint8_t> v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<std::uint8_t>(tag * 7 + i);
  return Bytes::from(std::move(v));
}

// A running loop over one connection, with the ends the session would hold.
struct Connection {
  JoinHandle<Result<void>> task;
  Sender<IpPacket> conn_tx;
  Receiver<IpPacket> inbound_rx;
  Sender<Unit> stop_tx;
  // Blocks until the loop's task ends; an aborted task that unwound gives no value rather than a
  // Result.
  std::optional<Result<void>> result() { return block_on(task.join()); }
};

class LoopOverServer : public test::NetTest {
 protected:
  // Points certificate loading at the test PKI's CA file alone, with no directory to fall back on,
  // so the client can verify only the test server's certificate.
  LoopOverServer() {
    setenv("SSL_CERT_FILE", pki_.ca_file().c_str(), 1);
    unsetenv("SSL_CERT_DIR");
  }

  // The PKI's server arguments are added only for TLS, and `extra` goes last, after the base
  // arguments.
  std::unique_ptr<TestServer> server(bool tls, std::vector<std::string> extra = {}) {
    std::vector<std::string> args = server_args();
    if (tls) {
      for (auto& a : pki_.server_args()) args.push_back(a);
    }
    args.insert(args.end(), extra.begin(), extra.end());
    return std::make_unique<TestServer>(args);
  }

  // Connects with TLS or without and starts the loop.
  Connection connect(const TestServer& s, bool tls, std::chrono::milliseconds ping = protocol::PING_INTERVAL) {
    SessionConfig cfg = config(s.endpoint());
    cfg.tls = tls;
    auto connected = block_on(connect_to_server(cfg));
    // On failure the test is marked failed and an empty Connection comes back; its default ends
    // make the calls that follow fail instead of hanging.
    if (!connected) {
      ADD_FAILURE() << connected.error().full();
      return {};
    }
    // The session's queue sizes: 512 outgoing packets and 1024 inbound packets.
    auto [conn_tx, conn_rx] = channel<IpPacket>(512);
    auto [inbound_tx, inbound_rx] = channel<IpPacket>(1024);
    auto [stop_tx, stop_rx] = oneshot();
    auto task = spawn(rt_.strand(),
                      run_traffic_loop(connected->keys, std::move(connected->stream), std::move(connected->received),
                                       std::move(conn_rx), std::move(inbound_tx), std::move(stop_rx), ping));
    return {std::move(task), std::move(conn_tx), std::move(inbound_rx), std::move(stop_tx)};
  }

  vantrel::testing::TestPki pki_;
};

TEST_F(LoopOverServer, PacketsGoBothWaysAndPingsReachTheServer) {
  for (const bool tls : {false, true}) {
    SCOPED_TRACE(tls ? "TLS" : "TCP");
    auto s = server(tls);
    // A 100 ms Ping interval puts a Ping on the wire long before the test ends, so the server's
    // ping line can be awaited.
    Connection c = connect(*s, tls, 100ms);
    constexpr std::uint32_t kPackets = 300;
    for (std::uint32_t i = 0; i < kPackets; ++i) {
      IpPacket p = ip_packet(1400, i);
      ASSERT_TRUE(block_on(c.conn_tx.send(std::move(p))));
    }
    // The packets must come back whole and in the order they were sent, each checked against a
    // fresh copy of the same tag.
    for (std::uint32_t i = 0; i < kPackets; ++i) ASSERT_EQ(receive_within(c.inbound_rx), ip_packet(1400, i)) << i;
    ASSERT_TRUE(s->wait_for("conn=1 ping"));
    ASSERT_TRUE(c.stop_tx.try_send(Unit{}));
    auto result = c.result();
    ASSERT_TRUE(result && *result);
    const auto closed = s->wait_for("conn=1 closed");
    ASSERT_TRUE(closed);
    // The server's closing line counts the Data frames each way; both must equal the 300 sent, so
    // none was lost or doubled.
    EXPECT_NE(closed->find(fmt::format("data_in={} data_out={}", kPackets, kPackets)), std::string::npos) << *closed;
  }
}

TEST_F(LoopOverServer, HowTheServerEndsTheConnectionDecidesHowTheLoopEnds) {
  struct Row {
    bool tls;
    std::string close_mode;
    bool by_signal;
    std::optional<std::string> error;  // nullopt: success after "Server closed connection"
  };
  // by_signal rows end the connection on SIGUSR1 at once; the other rows use --close-after 0.3. A
  // nullopt error expects success and the "Server closed connection" line.
  const std::vector<Row> rows = {
      {false, "graceful", false, std::nullopt}, {false, "reset", false, "Read error"},
      {true, "graceful", false, std::nullopt},  {true, "drop", false, "Read error"},
      {true, "reset", false, "Read error"},     {false, "graceful", true, std::nullopt},
      {true, "drop", true, "Read error"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(fmt::format("{} {} by {}", row.tls ? "TLS" : "TCP", row.close_mode,
                             row.by_signal ? "SIGUSR1" : "--close-after"));
    log::Capture cap;
    std::vector<std::string> extra = {"--close-mode", row.close_mode};
    if (!row.by_signal) extra.insert(extra.end(), {"--close-after", "0.3"});
    auto s = server(row.tls, extra);
    Connection c = connect(*s, row.tls);
    if (row.by_signal) s->signal(SIGUSR1);
    auto result = c.result();
    ASSERT_TRUE(result.has_value());
    if (row.error) {
      ASSERT_FALSE(*result);
      EXPECT_EQ(result->error().message(), *row.error);
      // A chain of two entries: "Read error" and the I/O error beneath it.
      EXPECT_EQ(result->error().chain().size(), 2u);
      EXPECT_FALSE(cap.contains("Server closed connection"));
    } else {
      EXPECT_TRUE(*result) << result->error().full();
      EXPECT_TRUE(cap.contains("Server closed connection"));
    }
  }
}

// The IPv4 one's-complement checksum of `bytes`.
std::uint16_t checksum(std::span<const std::uint8_t> bytes) {
  // Sums big-endian 16-bit words, folds the carries back in and complements the result: {0x00,
  // 0x01, 0xf2, 0x03} sums to 0xf204 and gives 0x0dfb.
  std::uint32_t sum = 0;
  for (std::size_t i = 0; i + 1 < bytes.size(); i += 2) sum += std::uint32_t(bytes[i] << 8 | bytes[i + 1]);
  // An odd last byte counts as the high half of a word: {0x12} adds 0x1200 and gives 0xedff.
  if (bytes.size() % 2) sum += std::uint32_t(bytes.back() << 8);
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  return static_cast<std::uint16_t>(~sum);
}

// An ICMP echo request from 10.8.0.2 to 10.8.0.1.
IpPacket echo_request(std::uint16_t id, std::uint16_t seq) {
  std::vector<std::uint8_t> p = {0x45,
                                 0,
                                 0,
                                 0,
                                 0,
                                 1,
                                 0x40,
                                 0,
                                 64,
                                 1,
                                 0,
                                 0,
                                 10,
                                 8,
                                 0,
                                 2,
                                 10,
                                 8,
                                 0,
                                 1,
                                 8,
                                 0,
                                 0,
                                 0,
                                 std::uint8_t(id >> 8),
                                 std::uint8_t(id),
                                 std::uint8_t(seq >> 8),
                                 std::uint8_t(seq)};
  // 32 payload bytes after the 28 bytes of headers make a 60-byte packet.
  for (int i = 0; i < 32; ++i) p.push_back(static_cast<std::uint8_t>(i));
  // The total length is written only after the payload is appended, so it covers the whole packet:
  // 60 gives 0 and 60.
  p[2] = std::uint8_t(p.size() >> 8);
  p[3] = std::uint8_t(p.size());
  // Each checksum is computed while its own field still holds the zeros the packet was built with,
  // so the field does not count towards its own sum. The IP sum covers the 20-byte header only,
  // and the ICMP sum covers everything after it.
  const std::uint16_t ip_sum = checksum(std::span(p).first(20));
  p[10] = std::uint8_t(ip_sum >> 8);
  p[11] = std::uint8_t(ip_sum);
  const std::uint16_t icmp_sum = checksum(std::span(p).subspan(20));
  p[22] = std::uint8_t(icmp_sum >> 8);
  p[23] = std::uint8_t(icmp_sum);
  return Bytes::from(std::move(p));
}

// In TUN mode the server's own namespace answers the tunnel's packets.
TEST_F(LoopOverServer, InTunModeTheServersKernelAnswersPings) {
  auto s = server(false, {"--mode", "tun", "--tun-address", "10.8.0.1/24", "--assigned-ip", "10.8.0.2"});
  // The server's log must show the interface up with the expected address before any packet is
  // sent.
  ASSERT_FALSE(s->lines_with("tun name=tun0 address=10.8.0.1/24").empty());
  Connection c = connect(*s, false);
  for (std::uint16_t seq = 1; seq <= 3; ++seq) {
    ASSERT_TRUE(c.conn_tx.try_send(echo_request(0x5678, seq)));
    // The server's kernel also sends packets of its own into a fresh
    // interface (IPv6 neighbour discovery): only the IPv4 answer counts.
    auto reply = receive_within(c.inbound_rx);
    while (reply && !reply->empty() && (*reply)[0] >> 4 != 4) reply = receive_within(c.inbound_rx);
    ASSERT_TRUE(reply) << "no reply to ping " << seq;
    ASSERT_GE(reply->size(), 28u);
    const auto r = reply->span();
    EXPECT_EQ(r[9], 1);                                                                         // ICMP
    EXPECT_TRUE(std::ranges::equal(r.subspan(12, 4), std::vector<std::uint8_t>{10, 8, 0, 1}));  // from
    EXPECT_TRUE(std::ranges::equal(r.subspan(16, 4), std::vector<std::uint8_t>{10, 8, 0, 2}));  // to
    EXPECT_EQ(r[20], 0);                                                                        // echo reply
    // The echo identifier must come back unchanged.
    EXPECT_EQ(r[24] << 8 | r[25], 0x5678);
    EXPECT_EQ(r[26] << 8 | r[27], seq);
  }
  // Dropping the stop sender ends the loop as the stop signal does, with success.
  c.stop_tx.reset();
  auto result = c.result();
  ASSERT_TRUE(result && *result);
}

// The server serves clients one after another and stays up when one goes
// away at any point.
TEST_F(LoopOverServer, TheServerOutlivesClientsThatVanish) {
  auto s = server(true);
  {  // gone before TLS
    // A bare TCP connection, closed at the end of this scope without ever starting TLS; the server
    // must log a TLS failure for it.
    TcpSocket raw(rt_.context());
    raw.connect(net::parse_socket_address(s->endpoint()).value());
  }
  ASSERT_TRUE(s->wait_for("conn=1 tls failed"));
  {  // gone in the middle of the loop
    Connection c = connect(*s, true);
    ASSERT_TRUE(c.conn_tx.try_send(ip_packet(100, 1)));
    ASSERT_TRUE(receive_within(c.inbound_rx));
    // Aborting unwinds the loop mid-traffic, so it gives no result, and the server sees its
    // connection close.
    c.task.abort();
    EXPECT_FALSE(c.result().has_value());
  }
  // The server must have closed connection 2 before the next client comes, since it serves clients
  // one after another.
  ASSERT_TRUE(s->wait_for("conn=2 closed"));
  Connection c = connect(*s, true);
  ASSERT_TRUE(c.conn_tx.try_send(ip_packet(100, 2)));
  EXPECT_EQ(receive_within(c.inbound_rx), ip_packet(100, 2));
  c.stop_tx.reset();
  auto result = c.result();
  ASSERT_TRUE(result && *result);
  // After three clients, one of them never starting TLS and one abandoned, the server still stops
  // with exit code 0.
  EXPECT_EQ(s->stop(), 0);
}

}  // namespace
}  // namespace vantrel::client
