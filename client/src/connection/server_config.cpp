#include "client/src/connection/server_config.hpp"

#include <array>
#include <optional>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "common/log.hpp"
#include "common/net.hpp"

namespace vantrel::client {
namespace {

constexpr log::Target kLog("vantrel_client::connection");

using boost::asio::ip::address;

std::uint16_t load_be16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] << 8 | p[1]); }

// The address of `type` (4 or 6) at the front of `bytes`, which holds enough.
address address_at(std::uint8_t type, const std::uint8_t* bytes) {
  if (type == 4) return boost::asio::ip::address_v4({bytes[0], bytes[1], bytes[2], bytes[3]});
  boost::asio::ip::address_v6::bytes_type b;
  std::copy_n(bytes, 16, b.begin());
  return boost::asio::ip::address_v6(b);
}

std::size_t address_size(std::uint8_t type) { return type == 4 ? 4 : type == 6 ? 16 : 0; }

// Reads the record front to back; `p` is the read position.
class Reader {
 public:
  explicit Reader(std::span<const std::uint8_t> r) : r_(r) {}
  std::size_t left() const { return r_.size() - p_; }

  Result<address> assigned_ip();
  Result<std::uint16_t> u16(const char* missing);
  std::vector<std::string> routes(std::uint16_t count);
  std::vector<address> address_list();

 private:
  std::span<const std::uint8_t> r_;
  std::size_t p_ = 0;
};

Result<address> Reader::assigned_ip() {
  if (left() == 0) return fail("ServerHello missing IP type");
  const std::uint8_t type = r_[0];
  if (type != 4 && type != 6) return fail(fmt::format("ServerHello invalid IP type: {}", type));
  if (left() < 1 + address_size(type)) return fail(type == 4 ? "ServerHello short IPv4" : "ServerHello short IPv6");
  p_ = 1 + address_size(type);
  return address_at(type, &r_[1]);
}

Result<std::uint16_t> Reader::u16(const char* missing) {
  if (left() < 2) return fail(missing);
  p_ += 2;
  return load_be16(&r_[p_ - 2]);
}

std::vector<std::string> Reader::routes(std::uint16_t count) {
  std::vector<std::string> out;
  for (std::uint16_t i = 0; i < count && left() > 0; ++i) {
    const std::uint8_t type = r_[p_++];
    const std::size_t size = address_size(type);
    // An unknown type, or a known one cut short, ends the list just past the type byte.
    if (size == 0 || left() < size + 1) break;
    out.push_back(fmt::format("{}/{}", net::address_text(address_at(type, &r_[p_])), r_[p_ + size]));
    p_ += size + 1;
  }
  return out;
}

std::vector<address> Reader::address_list() {
  std::vector<address> out;
  if (left() < 2) return out;
  const std::uint16_t count = load_be16(&r_[p_]);
  p_ += 2;
  for (std::uint16_t i = 0; i < count && left() > 0; ++i) {
    const std::uint8_t type = r_[p_++];
    const std::size_t size = address_size(type);
    if (size == 0) break;
    // An entry cut short yields nothing; the next entry starts after its type byte.
    if (left() < size) continue;
    out.push_back(address_at(type, &r_[p_]));
    p_ += size;
  }
  return out;
}

std::vector<std::string> texts(const std::vector<address>& addresses) {
  std::vector<std::string> out;
  for (const auto& a : addresses) out.push_back(net::address_text(a));
  return out;
}

}  // namespace

Result<ServerConfig> parse_server_config(std::span<const std::uint8_t> record) {
  Reader in(record);
  ServerConfig config;
  auto ip = in.assigned_ip();
  if (!ip) return std::unexpected(std::move(ip.error()));
  config.assigned_ip = *ip;
  auto mtu = in.u16("ServerHello missing MTU");
  if (!mtu) return std::unexpected(std::move(mtu.error()));
  config.mtu = *mtu;
  auto route_count = in.u16("ServerHello missing route count");
  if (!route_count) return std::unexpected(std::move(route_count.error()));
  config.routes = in.routes(*route_count);
  config.dns_servers = in.address_list();
  config.fallbacks = in.address_list();
  kLog.debug("Server Config: MTU={}, Routes={}, DNS={}, Fallbacks={}", config.mtu, config.routes,
             fmt::format("[{}]", fmt::join(texts(config.dns_servers), ", ")),
             fmt::format("[{}]", fmt::join(texts(config.fallbacks), ", ")));
  return config;
}

}  // namespace vantrel::client
