// The kernel device's halves on a real interface in a namespace of the
// test's own (run as root): what the kernel makes of a merged write; and
// the write half's way round a refused one.
#include "platform/src/tun/linux_tun.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <optional>
#include <span>
#include <vector>

#include "common/block_on.hpp"
#include "common/runtime.hpp"
#include "common/test/log_capture.hpp"
#include "platform/src/tun/offload.hpp"
#include "platform/src/tun/tun_device.hpp"
#include "platform/src/tun/tun_test_util.hpp"

namespace vantrel::platform {
namespace {

using offload_test::kAck;
using offload_test::kSyn;
using offload_test::TcpFields;
using test::address_v4;
using namespace std::chrono_literals;

const address_v4 kTunAddr({10, 99, 0, 1});
const address_v4 kPeerAddr({10, 99, 0, 2});
constexpr std::uint16_t kMtu = 1400;

// Reads the interface until a TCP segment comes; nullopt at its end.
// NOLINTNEXTLINE(cppcoreguidelines-avoid-reference-coroutine-parameters): the test outlives the read
asio::awaitable<std::optional<TcpFields>> next_tcp(TunReadHalf& reader) {
  std::vector<std::uint8_t> buf(kMtu + kTunReadHeadroom);
  for (;;) {
    auto n = co_await reader.read(buf);
    if (!n || *n == 0) co_return std::nullopt;
    if (auto tcp = test::parse_tcp(Bytes::copy_of(std::span(buf).first(*n)))) co_return tcp->first;
  }
}

class KernelHalvesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto tun = open_tun(
        rt.context().get_executor(),
        TunSettings{.name = "tun0", .address = kTunAddr, .netmask = address_v4({255, 255, 255, 0}), .mtu = kMtu});
    ASSERT_TRUE(tun) << tun.error().full();
    AsyncTun::Halves halves = std::move(*tun).split();
    reader = std::move(halves.reader);
    writer = std::move(halves.writer);
  }

  // The next TCP segment the host sends into the interface, within 5 s.
  std::optional<TcpFields> next_tcp_from_host() {
    auto read = spawn(rt.strand(), next_tcp(*reader));
    if (!test::ends_within(read, 5s)) return std::nullopt;
    return block_on(read.join()).value_or(std::nullopt);
  }

  void write(const IpPacket& packet) {
    auto written = block_on(writer->write(packet.span()));
    ASSERT_TRUE(written) << written.error().full();
  }

  test::OwnNetns netns;
  log::Capture cap;
  Runtime rt{1};
  std::unique_ptr<TunReadHalf> reader;
  std::unique_ptr<TunWriteHalf> writer;
};

// Consecutive segments of one flow go to the kernel in one write, which it
// takes and delivers whole: were every merged write refused (a wrong
// segment size, say), each segment would still arrive, one write each, and
// only this would tell.
TEST_F(KernelHalvesTest, ConsecutiveSegmentsOfAFlowGoInOneWriteTheKernelTakes) {
  const auto listener = test::HostTcp::listening(kTunAddr, 7000);
  ASSERT_GE(listener.fd(), 0);
  constexpr std::uint32_t kPeerIsn = 9000;
  TcpFields peer{.src = kPeerAddr,
                 .sport = 6000,
                 .dst = kTunAddr,
                 .dport = 7000,
                 .options = {2, 4, 0x05, 0x50},
                 .id = 100,
                 .seq = kPeerIsn,
                 .ack = 0,
                 .flags = kSyn,
                 .window = 65535};
  write(Bytes::from(offload_test::tcp_packet(peer)));
  const auto syn_ack = next_tcp_from_host();
  ASSERT_TRUE(syn_ack && syn_ack->flags == (kSyn | kAck));
  peer.options.clear();
  peer.seq = kPeerIsn + 1;
  peer.ack = syn_ack->seq + 1;
  peer.flags = kAck;
  ++peer.id;
  write(Bytes::from(offload_test::tcp_packet(peer)));
  test::HostTcp conn(::accept4(listener.fd(), nullptr, nullptr, SOCK_CLOEXEC));
  ASSERT_GE(conn.fd(), 0);

  constexpr std::size_t kSegments = 20, kSize = 1000;
  const std::vector<std::uint8_t> data = test::pattern(kSegments * kSize, 5);
  const std::vector<IpPacket> segments = test::tcp_segments(peer, data, kSize);
  const std::uint64_t taken_before = test::rx_packets("tun0");
  std::vector<std::string> failures;
  block_on(writer->write_batch(segments, [&](const Error& e) { failures.push_back(e.full()); }));

  EXPECT_EQ(failures, std::vector<std::string>{});
  EXPECT_EQ(test::rx_packets("tun0") - taken_before, 1u) << "not one write for the run";
  EXPECT_EQ(conn.read(data.size(), 5s), data);
  EXPECT_EQ(cap.messages(log::Level::Warn), std::vector<std::string>{});
}

// A descriptor that refuses the merged write but takes each packet alone:
// the run still goes out, one packet per write, and the refusal is one WARN.
// A datagram socket stands in for the interface: it hands over each write
// as it was, and refuses one larger than its send buffer (EMSGSIZE).
TEST(KernelWriteHalfTest, ARefusedMergedWriteGoesOutPacketByPacketWithOneWarning) {
  int fds[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0, fds), 0);
  // The write half owns the one end; the test reads the other.
  struct Receiver {
    int fd;
    ~Receiver() { ::close(fd); }
  } const receiver{fds[1]};
  const timeval limit{5, 0};
  ::setsockopt(receiver.fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  // The smallest buffer the kernel allows, about 4.5 KiB: room for a packet
  // of 1,040 bytes, not for the five of the run in one.
  const int smallest = 1;
  ::setsockopt(fds[0], SOL_SOCKET, SO_SNDBUF, &smallest, sizeof smallest);
  ::fcntl(fds[0], F_SETFL, ::fcntl(fds[0], F_GETFL) | O_NONBLOCK);
  log::Capture cap;
  Runtime rt{1};
  auto writer = tun_write_half(rt.context().get_executor(), fds[0]);
  ASSERT_TRUE(writer) << writer.error().full();

  const std::vector<IpPacket> segments = test::tcp_segments({}, test::pattern(5 * 1000, 1), 1000);
  ASSERT_EQ(plan_writes(segments), (std::vector<WriteRun>{{0, 5}}));
  std::vector<std::string> failures;
  const auto failed = [&](const Error& e) { failures.push_back(e.full()); };
  auto batch = spawn(rt.strand(), (*writer)->write_batch(segments, failed));
  // Read while it writes: the small buffer holds only a few packets.
  for (const IpPacket& segment : segments) {
    std::vector<std::uint8_t> frame(kVnetHeaderSize + 2000);
    const ssize_t n = ::recv(receiver.fd, frame.data(), frame.size(), 0);
    if (n <= 0) {
      ADD_FAILURE() << "a packet did not come";
      break;
    }
    frame.resize(static_cast<std::size_t>(n));
    std::vector<std::uint8_t> expected(std::begin(kPlainVnetHeader), std::end(kPlainVnetHeader));
    expected.insert(expected.end(), segment.begin(), segment.end());
    EXPECT_EQ(frame, expected) << "not the packet alone behind a plain header";
  }
  const bool ended = test::ends_within(batch, 5s);
  if (!ended) rt.shutdown();  // the batch stops here, before what it borrows goes
  ASSERT_TRUE(ended);
  EXPECT_EQ(::recv(receiver.fd, nullptr, 0, MSG_DONTWAIT), -1) << "a write more than the packets";
  EXPECT_EQ(failures, std::vector<std::string>{});
  EXPECT_EQ(cap.messages(log::Level::Warn),
            std::vector<std::string>{"Merged TUN write of 5 segments refused: " +
                                     std::error_code(EMSGSIZE, std::generic_category()).message() +
                                     " — writing them one by one"});
}

}  // namespace
}  // namespace vantrel::platform
