// The built binary given a server endpoint or a peer id no connection can
// use: start-up refuses it before anything else happens, while a server
// that the same address could reach waits in vain.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "tests/e2e/client_binary.hpp"

namespace vantrel::testing {
namespace {

std::string refusal(const std::string& endpoint, const std::string& cause) {
  return "Error: Invalid server endpoint \"" + endpoint +
         "\": expected host:port or [IPv6 address]:port with a port from 1 to 65535\n\nCaused by:\n    " + cause + "\n";
}

// The server listens on 443, the port a fallback takes from an endpoint
// without one: a run that went on would reach it through the fallback.
// Blanks around the address were retried forever as a name nobody knows.
TEST_F(ClientBinary, SettingsNoConnectionCanUseEndTheStartUpBeforeAnyConnection) {
  server_ = net_.start_server(ServerSettings().on_port(443));
  const std::string server = kServerAddress;
  // config_text ends in the [client] table.
  const std::string with_fallback = config_text(server) + "fallbacks = [\"" + server + "\"]\n";
  const std::vector<std::string> connect = {
      "connect",      "--peer-id",          kPeerId,   "--identity", net_.identity().seed_hex,
      "--server-pub", std::string(64, '0'), "--server"};
  struct Row {
    const char* name;
    std::vector<std::string> args;
    std::string err;
  };
  auto connect_to = [&](const std::string& endpoint) {
    std::vector<std::string> args = connect;
    args.push_back(endpoint);
    return args;
  };
  // Each file row its own file, the owner's alone as write_config makes it.
  auto config_file = [&](const std::string& name, const std::string& text) {
    const std::string path = dir_.file(name);
    std::ofstream(path, std::ios::binary) << text;
    std::filesystem::permissions(path, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    return std::vector<std::string>{"--config", path};
  };
  const std::string long_peer_id(65'398, 'p');
  std::string with_long_peer_id = config_text(server + ":443");
  with_long_peer_id.replace(with_long_peer_id.find(kPeerId), std::string(kPeerId).size(), long_peer_id);
  const std::string peer_id_refusal =
      "Error: peer_id of 65398 bytes is too long: the handshake carries at most 65397\n";
  auto host_refusal = [](const std::string& endpoint, const std::string& host) {
    return refusal(endpoint, "host \"" + host + "\" is neither an IP address nor a host name");
  };
  const Row rows[] = {
      {"file: no port, a fallback on the server's address",
       {"--config", write_config(with_fallback)},
       refusal(server, "no port")},
      {"connect: no port", connect_to(server), refusal(server, "no port")},
      {"connect: port 0", connect_to(server + ":0"),
       refusal(server + ":0", "port \"0\" is not a number from 1 to 65535")},
      {"connect: IPv6 without brackets", connect_to("2001:db8::1:443"),
       refusal("2001:db8::1:443", "more than one ':' (an IPv6 address goes in brackets)")},
      {"file: a blank before the address", config_file("blank.toml", config_text(" " + server + ":443")),
       host_refusal(" " + server + ":443", " " + server)},
      {"connect: a word after the address", connect_to(server + " junk:443"),
       host_refusal(server + " junk:443", server + " junk")},
      {"connect: a blank in the name", connect_to("a b:443"), host_refusal("a b:443", "a b")},
      {"file: a peer id longer than the handshake carries", config_file("long-peer-id.toml", with_long_peer_id),
       peer_id_refusal},
      {"connect: a peer id longer than the handshake carries",
       {"connect", "--peer-id", long_peer_id, "--identity", net_.identity().seed_hex, "--server-pub",
        std::string(64, '0'), "--server", server + ":443"},
       peer_id_refusal},
  };
  const std::string before = Topology::route_table();
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto& client = run_client(row.args, net_.client_environment());
    EXPECT_EQ(client.wait_exit(kTimeout), 1) << diagnostics();
    EXPECT_EQ(client.err(), row.err);
    EXPECT_EQ(client.out(), "") << "no log line: no pre-resolution, no attempt";
  }
  EXPECT_FALSE(server_->wait_for("accepted from=", 1s)) << diagnostics();
  EXPECT_EQ(Topology::route_table(), before);
}

}  // namespace
}  // namespace vantrel::testing
