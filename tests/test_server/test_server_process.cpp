/*
 * Launches the test server binary behind an optional prefix command, waits for its "listening
 * port=" line to learn the port, and stops it on destruction. Also generates Ed25519 identities
 * with libsodium.
 */
#include "tests/test_server/test_server_process.hpp"

#include <array>
#include <span>
#include <stdexcept>

#include <sodium.h>

namespace vantrel::testing {
namespace {
// The prefix comes first, then the server binary, then its arguments, e.g.
// {"ip","netns","exec","ns1"} gives ip netns exec ns1 <server> args.
std::vector<std::string> server_argv(std::vector<std::string> argv, const std::vector<std::string>& args) {
  argv.push_back(VANTREL_TEST_SERVER_PATH);
  argv.insert(argv.end(), args.begin(), args.end());
  return argv;
}
}  // namespace

TestServer::TestServer(const std::vector<std::string>& args, TestServerLaunch launch)
    : host_(std::move(launch.host)),
      process_(server_argv(std::move(launch.prefix), args), ChildOptions{.env = {}, .cwd = {}, .merge_stderr = true}) {
  const auto line = wait_for("listening port=", 20s);
  if (!line) {
    // The destructor does not run when a constructor throws, so the child is stopped here.
    stop();
    throw std::runtime_error("vantrel-test-server did not start:\n" + process_.out());
  }
  // Everything after the first '=' is parsed, so "listening port=40123" gives 40123.
  port_ = static_cast<std::uint16_t>(std::stoul(line->substr(line->find('=') + 1)));
}

TestServer::~TestServer() { stop(); }

std::string TestServer::endpoint() const { return host_ + ":" + std::to_string(port_); }

TestIdentity TestIdentity::generate() {
  if (sodium_init() < 0) throw std::runtime_error("sodium_init");
  std::array<unsigned char, crypto_sign_SEEDBYTES> seed;
  std::array<unsigned char, crypto_sign_PUBLICKEYBYTES> pk;
  std::array<unsigned char, crypto_sign_SECRETKEYBYTES> sk;
  randombytes_buf(seed.data(), seed.size());
  crypto_sign_seed_keypair(pk.data(), sk.data(), seed.data());
  const auto hex = [](std::span<const unsigned char> b) {
    // sodium_bin2hex writes a terminating NUL, needing 2n+1 bytes; pop_back drops it.
    std::string out(b.size() * 2 + 1, '\0');
    sodium_bin2hex(out.data(), out.size(), b.data(), b.size());
    out.pop_back();
    return out;
  };
  return {hex(seed), hex(pk)};
}

}  // namespace vantrel::testing
