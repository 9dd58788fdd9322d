// The device and reader tasks: on a real interface in a namespace of the
// test's own (run as root), and on the channel fake where the kernel cannot
// be made to misbehave.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <span>
#include <system_error>
#include <thread>

#include "common/runtime.hpp"
#include "common/test/log_capture.hpp"
#include "platform/src/tun/test/fake_tun.hpp"
#include "platform/src/tun/tun_device.hpp"
#include "platform/src/tun/tun_test_util.hpp"
#include "tests/support/netns.hpp"

namespace vantrel::platform {
namespace {

using offload_test::kAck;
using offload_test::kSyn;
using offload_test::TcpFields;
using test::address_v4;
using namespace std::chrono_literals;

const std::string kTarget(kTunLog.name());
const address_v4 kTunAddr({10, 99, 0, 1});
const address_v4 kPeerAddr({10, 99, 0, 2});  // routed into the interface by its /24
constexpr std::uint16_t kMtu = 1400;

std::uint16_t be16(const IpPacket& p, std::size_t at) { return static_cast<std::uint16_t>(p[at] << 8 | p[at + 1]); }

// A real interface with its device task running.
class KernelPumpTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto dev = create_tun_device(net::IpAddress(kTunAddr), kMtu);
    ASSERT_TRUE(dev) << dev.error().full();
    cap.clear();
    auto inbound = channel<IpPacket>(1024);
    auto outbound = channel<IpPacket>(1024);
    inbound_tx = std::move(inbound.first);
    outbound_rx = std::move(outbound.second);
    task = spawn(strand, std::move(*dev).run(std::move(inbound.second), std::move(outbound.first)));
  }

  std::vector<std::string> tun_log() { return cap.messages(std::nullopt, kTarget); }

  test::OwnNetns netns;
  log::Capture cap;
  Runtime rt{2};
  asio::any_io_executor strand = rt.strand();  // the device task's
  Sender<IpPacket> inbound_tx;
  Receiver<IpPacket> outbound_rx;
  JoinHandle<Unit> task;
};

// The next packet from the outbound channel must be the UDP datagram the
// host sent from kTunAddr:5000 to kPeerAddr:9000 with `payload`.
void expect_host_datagram(Receiver<IpPacket>& outbound_rx, const std::vector<std::uint8_t>& payload) {
  auto p = test::receive_within(outbound_rx);
  ASSERT_TRUE(p) << "no packet for a payload of " << payload.size();
  ASSERT_EQ(p->size(), 28 + payload.size()) << "one packet of its exact length";
  EXPECT_EQ((*p)[0], 0x45);
  EXPECT_EQ(be16(*p, 2), p->size());
  EXPECT_EQ((*p)[9], 17);
  EXPECT_EQ(address_v4({(*p)[16], (*p)[17], (*p)[18], (*p)[19]}), kPeerAddr);
  EXPECT_EQ(be16(*p, 20), 5000);
  EXPECT_EQ(be16(*p, 22), 9000);
  EXPECT_TRUE(std::equal(payload.begin(), payload.end(), p->begin() + 28));
}

TEST_F(KernelPumpTest, HostPacketsComeOutInOrderEachWhole) {
  test::UdpSocket host({{kTunAddr, 5000}});
  // Up to a datagram that fills the MTU exactly.
  const std::vector<std::size_t> sizes = {0, 1, 100, kMtu - 28, 513, 2};
  for (std::size_t i = 0; i < sizes.size(); ++i) host.send_to(kPeerAddr, 9000, test::pattern(sizes[i], i));
  for (std::size_t i = 0; i < sizes.size(); ++i) {
    SCOPED_TRACE(i);
    expect_host_datagram(outbound_rx, test::pattern(sizes[i], i));
  }
  EXPECT_FALSE(test::receive_within(outbound_rx, 200ms)) << "nothing else crossed the interface";
  EXPECT_EQ(tun_log(), std::vector<std::string>{"TUN device loop started"});
}

TEST_F(KernelPumpTest, InboundPacketsReachTheHostInOrder) {
  test::UdpSocket host({{kTunAddr, 7000}});
  const std::vector<std::size_t> sizes = {1, 200, kMtu - 28, 0, 64};
  for (std::size_t i = 0; i < sizes.size(); ++i) {
    ASSERT_TRUE(inbound_tx.try_send(test::udp_packet(kPeerAddr, 6000, kTunAddr, 7000, test::pattern(sizes[i], i))));
  }
  for (std::size_t i = 0; i < sizes.size(); ++i) {
    EXPECT_EQ(host.receive(), std::optional(test::pattern(sizes[i], i))) << i;
  }
  EXPECT_TRUE(cap.messages(log::Level::Error, kTarget).empty());
}

TEST_F(KernelPumpTest, RefusedWriteIsLoggedAndTheNextPacketGoesThrough) {
  test::UdpSocket host({{kTunAddr, 7000}});
  IpPacket good = test::udp_packet(kPeerAddr, 6000, kTunAddr, 7000, test::pattern(40, 1));
  std::vector<std::uint8_t> version5(good.begin(), good.end());
  version5[0] = 0x55;
  const std::vector<IpPacket> refused = {
      Bytes::from(std::move(version5)),
      Bytes::from(std::vector<std::uint8_t>(20, 0)),
      Bytes::from(std::vector<std::uint8_t>{0xf0}),
  };
  for (std::size_t i = 0; i < refused.size(); ++i) {
    SCOPED_TRACE(i);
    auto next = test::pattern(10 + i, i);
    ASSERT_TRUE(inbound_tx.try_send(refused[i]));
    ASSERT_TRUE(inbound_tx.try_send(test::udp_packet(kPeerAddr, 6000, kTunAddr, 7000, next)));
    EXPECT_EQ(host.receive(), std::optional(next));
  }
  const std::string line = "TUN write error: " + std::error_code(EINVAL, std::generic_category()).message();
  EXPECT_EQ(cap.messages(log::Level::Error, kTarget), std::vector<std::string>(refused.size(), line));
  EXPECT_FALSE(task.ready());
}

// A peer can make every packet it sends fail here: the log keeps the first
// lines of a flood and, once the task ends, the count of the rest; every
// good packet behind the flood is still written.
TEST_F(KernelPumpTest, AFloodOfRefusedWritesIsLoggedBoundedAndThePumpGoesOn) {
  test::UdpSocket host({{kTunAddr, 7000}});
  const IpPacket junk = Bytes::from(std::vector<std::uint8_t>{0x00});  // no IP version: refused
  for (std::size_t round = 0; round < 2; ++round) {
    for (int i = 0; i < 1000; ++i) ASSERT_TRUE(inbound_tx.try_send(junk));
    auto next = test::pattern(10 + round, round);
    ASSERT_TRUE(inbound_tx.try_send(test::udp_packet(kPeerAddr, 6000, kTunAddr, 7000, next)));
    EXPECT_EQ(host.receive(), std::optional(next));
  }
  vantrel::testing::sh_ok("ip link del tun0");
  ASSERT_TRUE(test::ends_within(task));

  const std::string line = "TUN write error: " + std::error_code(EINVAL, std::generic_category()).message();
  std::vector<std::string> expected(5, line);
  expected.push_back("TUN read error: " + std::error_code(EBADFD, std::generic_category()).message());
  expected.push_back("TUN write error — 1995 more in 10s not logged");
  EXPECT_EQ(cap.messages(log::Level::Error, kTarget), expected);
}

// The closed channel leaves the wait instead of waking it over and over.
TEST_F(KernelPumpTest, ClosedInboundChannelKeepsForwarding) {
  inbound_tx.reset();
  test::UdpSocket host({{kTunAddr, 5000}});
  for (std::uint8_t i = 0; i < 3; ++i) {
    host.send_to(kPeerAddr, 9000, test::pattern(50, i));
    expect_host_datagram(outbound_rx, test::pattern(50, i));
  }
  // Having passed the last packet on, the device task waits again: a turn
  // queued behind its own runs. Woken over and over, it would never let it.
  ASSERT_TRUE(test::caught_up_within(strand)) << "the idle device task spins";
  // And it stays idle: nothing crosses, next to no CPU time goes.
  const auto cpu_before = test::process_cpu_time();
  EXPECT_FALSE(test::receive_within(outbound_rx, 500ms)) << "nothing else crossed the interface";
  EXPECT_LT(test::process_cpu_time() - cpu_before, 100ms) << "the idle device task spins";
  EXPECT_FALSE(task.ready());
  EXPECT_EQ(tun_log(), std::vector<std::string>{"TUN device loop started"});
}

// The device task ends at the first packet it cannot forward and so releases
// the write half; the reader ends at its following send and releases the read
// half, which removes the interface.
TEST_F(KernelPumpTest, GoneOutboundReceiverEndsBothTasksSilently) {
  outbound_rx.reset();
  test::UdpSocket host({{kTunAddr, 5000}});
  host.send_to(kPeerAddr, 9000, test::pattern(20, 1));
  ASSERT_TRUE(test::ends_within(task));
  EXPECT_TRUE(test::interface_info("tun0")) << "the reader still holds the interface";
  host.send_to(kPeerAddr, 9000, test::pattern(20, 2));
  EXPECT_TRUE(test::eventually([] { return !test::interface_info("tun0"); }));
  EXPECT_EQ(tun_log(), std::vector<std::string>{"TUN device loop started"});
}

// The kernel fails the pending read once the interface is deleted under it.
TEST_F(KernelPumpTest, DeletedInterfaceEndsReaderThenDeviceTask) {
  vantrel::testing::sh_ok("ip link del tun0");
  ASSERT_TRUE(test::ends_within(task));
  EXPECT_EQ(tun_log(), (std::vector<std::string>{
                           "TUN device loop started",
                           "TUN read error: " + std::error_code(EBADFD, std::generic_category()).message(),
                           "TUN reader task exited",
                       }));
}

// The next TCP segment out of the interface; nullopt after 5 s.
std::optional<std::pair<TcpFields, std::vector<std::uint8_t>>> next_tcp(Receiver<IpPacket>& outbound_rx,
                                                                        IpPacket* raw = nullptr) {
  while (auto p = test::receive_within(outbound_rx, 5s)) {
    if (auto tcp = test::parse_tcp(*p)) {
      if (raw) *raw = *p;
      return tcp;
    }
  }
  return std::nullopt;
}

const std::vector<std::uint8_t> kMssOption = {2, 4, (kMtu - 40) >> 8, (kMtu - 40) & 0xff};

// The interface takes the kernel's TCP segmentation: the host's stream
// still leaves it as whole segments no larger than the MTU, each with both
// checksums right, in order, carrying exactly the bytes sent.
TEST_F(KernelPumpTest, HostTcpStreamLeavesAsWholeSegments) {
  test::HostTcp host;
  const sockaddr_in peer = test::socket_address(kPeerAddr, 9000);
  const std::vector<std::uint8_t> data = test::pattern(300000, 3);
  std::thread client([&] {
    if (::connect(host.fd(), reinterpret_cast<const sockaddr*>(&peer), sizeof peer) != 0) return;
    for (std::size_t at = 0; at < data.size();) {
      const ssize_t n = ::send(host.fd(), data.data() + at, data.size() - at, MSG_NOSIGNAL);
      if (n <= 0) return;
      at += static_cast<std::size_t>(n);
    }
  });
  auto syn = next_tcp(outbound_rx);
  ASSERT_TRUE(syn && syn->first.flags == kSyn);
  const TcpFields host_side = syn->first;
  constexpr std::uint32_t kPeerIsn = 5000;
  const auto reply = [&](std::uint8_t flags, std::uint32_t ack, std::vector<std::uint8_t> options = {}) {
    ASSERT_TRUE(inbound_tx.try_send(Bytes::from(offload_test::tcp_packet({.src = kPeerAddr,
                                                                          .sport = 9000,
                                                                          .dst = kTunAddr,
                                                                          .dport = host_side.sport,
                                                                          .options = std::move(options),
                                                                          .id = 0,
                                                                          .seq = kPeerIsn + (flags & kSyn ? 0 : 1),
                                                                          .ack = ack,
                                                                          .flags = flags,
                                                                          .window = 65535}))));
  };
  reply(kSyn | kAck, host_side.seq + 1, kMssOption);

  std::vector<std::uint8_t> got;
  std::uint32_t next = host_side.seq + 1;
  while (got.size() < data.size()) {
    IpPacket raw;
    auto seg = next_tcp(outbound_rx, &raw);
    ASSERT_TRUE(seg) << "the stream stopped after " << got.size() << " bytes";
    EXPECT_LE(raw.size(), kMtu);
    EXPECT_TRUE(offload_test::ip_checksum_holds(raw.span()) && offload_test::transport_checksum_holds(raw.span()))
        << "at " << got.size();
    const auto& [fields, payload] = *seg;
    if (payload.empty()) continue;
    // A retransmission may repeat bytes; nothing may be skipped.
    const std::uint32_t seen = next - fields.seq;
    ASSERT_LE(fields.seq - host_side.seq, next - host_side.seq) << "a gap at " << got.size();
    if (seen < payload.size()) {
      got.insert(got.end(), payload.begin() + seen, payload.end());
      next += static_cast<std::uint32_t>(payload.size() - seen);
    }
    reply(kAck, next);
  }
  client.join();
  EXPECT_EQ(got, data);
  EXPECT_TRUE(cap.messages(log::Level::Error, kTarget).empty());
}

// Segments of one flow that follow one another reach the host socket whole
// and in order; one whose checksum is wrong is dropped by the kernel, as it
// would be alone, and its resent copy fills the gap.
TEST_F(KernelPumpTest, PeerSegmentsReachAHostSocketAndADamagedOneIsDropped) {
  const auto listener = test::HostTcp::listening(kTunAddr, 7000);
  ASSERT_GE(listener.fd(), 0);
  constexpr std::uint32_t kPeerIsn = 9000;
  TcpFields peer{.src = kPeerAddr,
                 .sport = 6000,
                 .dst = kTunAddr,
                 .dport = 7000,
                 .options = kMssOption,
                 .id = 100,
                 .seq = kPeerIsn,
                 .ack = 0,
                 .flags = kSyn,
                 .window = 65535};
  ASSERT_TRUE(inbound_tx.try_send(Bytes::from(offload_test::tcp_packet(peer))));
  auto syn_ack = next_tcp(outbound_rx);
  ASSERT_TRUE(syn_ack && syn_ack->first.flags == (kSyn | kAck));
  peer.options.clear();
  peer.seq = kPeerIsn + 1;
  peer.ack = syn_ack->first.seq + 1;
  peer.flags = kAck;
  ++peer.id;
  ASSERT_TRUE(inbound_tx.try_send(Bytes::from(offload_test::tcp_packet(peer))));
  test::HostTcp conn(::accept4(listener.fd(), nullptr, nullptr, SOCK_CLOEXEC));
  ASSERT_GE(conn.fd(), 0);

  constexpr std::size_t kSegments = 20, kSize = 1000, kDamaged = 7;
  const std::vector<std::uint8_t> data = test::pattern(kSegments * kSize, 5);
  const std::vector<IpPacket> segments = test::tcp_segments(peer, data, kSize);
  std::vector<std::uint8_t> damaged(segments[kDamaged].begin(), segments[kDamaged].end());
  damaged[100] ^= 0x40;
  for (std::size_t i = 0; i < kSegments; ++i) {
    ASSERT_TRUE(inbound_tx.try_send(i == kDamaged ? Bytes::from(std::vector(damaged)) : segments[i]));
  }
  EXPECT_EQ(conn.read(data.size(), 500ms), std::vector(data.begin(), data.begin() + kDamaged * kSize))
      << "the damaged segment was taken, or the segments before it were lost";
  ASSERT_TRUE(inbound_tx.try_send(segments[kDamaged]));
  EXPECT_EQ(conn.read(data.size() - kDamaged * kSize, 5s), std::vector(data.begin() + kDamaged * kSize, data.end()));
  EXPECT_TRUE(cap.messages(log::Level::Error, kTarget).empty());
}

class FakePumpTest : public ::testing::Test {
 protected:
  log::Capture cap;
  Runtime rt{2};
};

// Packets read before the end still reach the outbound channel first.
TEST_F(FakePumpTest, EndOfReadingEndsTheReaderThenTheDeviceTask) {
  struct Case {
    const char* name;
    std::optional<Error> read_error;  // none: end of file
    log::Level level;
    std::string line;
  };
  const Case cases[] = {
      {"end of file", std::nullopt, log::Level::Info, "TUN device closed"},
      {"read error", Error("device exploded"), log::Level::Error, "TUN read error: device exploded"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    cap.clear();
    FakeTun fake = make_fake_tun();
    auto [inbound_tx, inbound_rx] = channel<IpPacket>(8);
    auto [outbound_tx, outbound_rx] = channel<IpPacket>(8);
    const IpPacket last = test::udp_packet(kPeerAddr, 1, kTunAddr, 2, test::pattern(30, 3));
    ASSERT_TRUE(fake.reads.try_send(last));
    if (c.read_error) {
      ASSERT_TRUE(fake.reads.try_send(std::unexpected(*c.read_error)));
    } else {
      fake.reads.reset();
    }
    auto task = spawn(rt.strand(), std::move(fake.device).run(std::move(inbound_rx), std::move(outbound_tx)));
    ASSERT_TRUE(test::ends_within(task));
    EXPECT_EQ(outbound_rx.try_receive().value(), last);
    EXPECT_TRUE(outbound_rx.closed());
    auto records = cap.records();
    ASSERT_EQ(records.size(), 3u);
    EXPECT_EQ(records[0].message, "TUN device loop started");
    EXPECT_EQ(records[1].level, c.level);
    EXPECT_EQ(records[1].message, c.line);
    EXPECT_EQ(records[2].level, log::Level::Info);
    EXPECT_EQ(records[2].message, "TUN reader task exited");
    for (const auto& r : records) EXPECT_EQ(r.target, kTarget);
  }
}

// Every read gets a buffer of MTU + 100 bytes.
TEST_F(FakePumpTest, ReadBufferIsMtuPlus100) {
  FakeTun fake = make_fake_tun("tun0", 500);
  auto [inbound_tx, inbound_rx] = channel<IpPacket>(8);
  auto [outbound_tx, outbound_rx] = channel<IpPacket>(8);
  const IpPacket fits = Bytes::from(test::pattern(600, 1));
  ASSERT_TRUE(fake.reads.try_send(fits));
  ASSERT_TRUE(fake.reads.try_send(Bytes::from(test::pattern(601, 2))));
  auto task = spawn(rt.strand(), std::move(fake.device).run(std::move(inbound_rx), std::move(outbound_tx)));
  ASSERT_TRUE(test::ends_within(task));
  EXPECT_EQ(outbound_rx.try_receive().value(), fits);
  EXPECT_TRUE(cap.contains("TUN read error: " + std::error_code(EMSGSIZE, std::generic_category()).message()));
}

// While the device task waits for room on the outbound channel it drops
// nothing and writes nothing.
TEST_F(FakePumpTest, FullOutboundChannelHoldsTheDeviceTask) {
  FakeTun fake = make_fake_tun();
  auto [inbound_tx, inbound_rx] = channel<IpPacket>(8);
  auto [outbound_tx, outbound_rx] = channel<IpPacket>(1);
  std::vector<IpPacket> read;
  for (std::uint8_t i = 0; i < 4; ++i) {
    read.push_back(Bytes::from(test::pattern(40, i)));
    ASSERT_TRUE(fake.reads.try_send(read.back()));
  }
  const asio::any_io_executor strand = rt.strand();
  auto task = spawn(strand, std::move(fake.device).run(std::move(inbound_rx), std::move(outbound_tx)));
  // Once a read finds nothing queued, the reader has handed every packet on;
  // once the device task has taken its turns since, it holds the second one
  // and waits for room on the outbound channel.
  ASSERT_TRUE(test::receive_within(fake.idle_reads));
  ASSERT_TRUE(test::caught_up_within(strand));
  const IpPacket inbound = Bytes::from(test::pattern(70, 9));
  ASSERT_TRUE(inbound_tx.try_send(inbound));
  EXPECT_FALSE(test::receive_within(fake.written, 200ms)) << "no write while the outbound send waits";
  for (const IpPacket& p : read) EXPECT_EQ(test::receive_within(outbound_rx), std::optional(p));
  EXPECT_EQ(test::receive_within(fake.written), std::optional(inbound));
  EXPECT_FALSE(task.ready());
}

}  // namespace
}  // namespace vantrel::platform
