#include "platform/src/tun/test/offload_packets.hpp"

#include <cstring>
#include <utility>

#include "common/endian.hpp"

namespace vantrel::platform::offload_test {

std::uint16_t get16(View b, std::size_t at) { return load_be<std::uint16_t>(b.data() + at); }
std::uint32_t get32(View b, std::size_t at) { return load_be<std::uint32_t>(b.data() + at); }
void set16(Buf& b, std::size_t at, std::uint32_t v) { store_be(b.data() + at, static_cast<std::uint16_t>(v)); }
void set32(Buf& b, std::size_t at, std::uint32_t v) { store_be(b.data() + at, v); }

std::uint32_t ref_sum(View b, std::size_t from, std::size_t to, std::uint32_t sum) {
  for (std::size_t i = from; i < to; i += 2) {
    sum += static_cast<std::uint32_t>(b[i] << 8 | (i + 1 < to ? b[i + 1] : 0));
    sum = (sum & 0xffff) + (sum >> 16);
  }
  return sum;
}
std::uint32_t ref_pseudo(View ip, std::size_t length) {
  std::uint32_t sum = ref_sum(ip, 12, 20);
  sum += ip[9] + static_cast<std::uint32_t>(length);
  return (sum & 0xffff) + (sum >> 16);
}
bool ip_checksum_holds(View p) { return ref_sum(p, 0, std::size_t{p[0] & 0x0fu} * 4) == 0xffff; }
bool transport_checksum_holds(View p) {
  const std::size_t ihl = std::size_t{p[0] & 0x0fu} * 4;
  return ref_sum(p, ihl, p.size(), ref_pseudo(p, p.size() - ihl)) == 0xffff;
}
void fill_checksums(Buf& p) {
  const std::size_t ihl = std::size_t{p[0] & 0x0fu} * 4;
  set16(p, 10, 0);
  set16(p, 10, ~ref_sum(p, 0, ihl) & 0xffff);
  const std::size_t at = ihl + (p[9] == 6 ? 16 : 6);
  set16(p, at, 0);
  set16(p, at, ~ref_sum(p, ihl, p.size(), ref_pseudo(p, p.size() - ihl)) & 0xffff);
}

void seal_for_merge(Buf& p) {
  set16(p, 10, 0);
  set16(p, 10, ~ref_sum(p, 0, 20) & 0xffff);
  set16(p, 36, 0);
  set16(p, 36, ~ref_sum(p, 20, p.size(), ref_pseudo(p, p.size() - 20)) & 0xffff);
}

Buf tcp_packet(const TcpSpec& s, std::size_t payload) {
  const std::size_t ihl = 20 + s.ip_options, thl = 20 + s.tcp_options;
  Buf p(ihl + thl + payload, 0);
  p[0] = static_cast<std::uint8_t>(0x40 | ihl / 4);
  p[1] = 0x02;  // ECT(0)
  set16(p, 2, static_cast<std::uint32_t>(p.size()));
  set16(p, 4, s.id);
  set16(p, 6, 0x4000);
  p[8] = 64;
  p[9] = 6;
  const std::uint8_t addrs[8] = {10, 8, 0, 1, 10, 8, 0, 2};
  std::memcpy(p.data() + 12, addrs, 8);
  for (std::size_t i = 20; i < ihl; ++i) p[i] = 1;  // NOP options
  set16(p, ihl, s.sport);
  set16(p, ihl + 2, 5201);
  set32(p, ihl + 4, s.seq);
  set32(p, ihl + 8, s.ack);
  p[ihl + 12] = static_cast<std::uint8_t>(thl / 4 << 4);
  p[ihl + 13] = s.flags;
  set16(p, ihl + 14, s.window);
  for (std::size_t i = 0; i < s.tcp_options; ++i) p[ihl + 20 + i] = static_cast<std::uint8_t>(i % 3 == 0 ? 1 : 8 + i);
  for (std::size_t i = 0; i < payload; ++i) p[ihl + thl + i] = static_cast<std::uint8_t>((s.seq + i) * 7);
  fill_checksums(p);
  return p;
}

std::vector<Buf> read_all(OffloadReader& reader, const Buf& f, std::size_t room) {
  std::memcpy(reader.frame_buffer().data(), f.data(), f.size());
  reader.take(f.size());
  std::vector<Buf> out;
  while (reader.pending() && out.size() < 1000) {
    Buf b(room);
    b.resize(reader.next(b));
    out.push_back(std::move(b));
  }
  return out;
}

}  // namespace vantrel::platform::offload_test
