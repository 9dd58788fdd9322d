// TLS against the test server with a CA and certificates made for the run.
#include <stdlib.h>

#include <gtest/gtest.h>

#include "client/src/connection/connection.hpp"
#include "client/src/connection/test/net_fixture.hpp"
#include "client/src/connection/tls_stream.hpp"
#include "common/block_on.hpp"
#include "common/test/log_capture.hpp"
#include "tests/test_server/test_pki.hpp"

namespace vantrel::client {
namespace {

using namespace std::chrono_literals;
using vantrel::testing::TestServer;

// This is the same log target tls_stream.cpp logs to; the tests compare only the Info messages
// captured under it.
constexpr std::string_view kTarget = "vantrel_client::connection";

class Tls : public test::NetTest {
 protected:
  // SSL_CERT_FILE and SSL_CERT_DIR are process-wide, so each test starts by trusting only this
  // run's CA, and rows that need other settings set them again.
  Tls() {
    trust(pki_.ca_file());
    unsetenv("SSL_CERT_DIR");
  }
  // Because ASSERT_EQ is inside a void helper, a failure returns only from trust, not from the
  // calling test.
  static void trust(const std::string& file) { ASSERT_EQ(setenv("SSL_CERT_FILE", file.c_str(), 1), 0); }

  // The test server with TLS, by default on every IPv4 address.
  std::unique_ptr<TestServer> tls_server(std::vector<std::string> extra = {}, std::string listen = "0.0.0.0:0") {
    // The arguments go in this order: the identity's, the PKI's certificate and key, the listen
    // address, and then the test's extras.
    std::vector<std::string> args = server_args();
    for (auto& a : pki_.server_args()) args.push_back(a);
    args.insert(args.end(), {"--listen", listen});
    args.insert(args.end(), extra.begin(), extra.end());
    return std::make_unique<TestServer>(args);
  }
  // sni_host replaces the endpoint's host as the server name; nullopt keeps the host, as the rows
  // below expect.
  SessionConfig tls_config(const std::string& endpoint, std::optional<std::string> sni = std::nullopt) const {
    SessionConfig c = config(endpoint);
    c.tls = true;
    c.sni_host = std::move(sni);
    return c;
  }

  vantrel::testing::TestPki pki_;
};

TEST_F(Tls, TheServerNameIsCheckedAndSentAsSniOnlyWhenItIsADnsName) {
  auto server = tls_server();
  const std::string port = std::to_string(server->port());
  struct Row {
    std::string endpoint;
    std::optional<std::string> sni_host;
    std::string server_saw;  // the server's "sni=" event; empty: no TLS session came up
    std::string name_logged;
    std::string error;  // outermost message; empty: success
  };
  const std::vector<Row> rows = {
      {"localhost:" + port, std::nullopt, "sni=localhost", "localhost", ""},
      {"127.0.0.1:" + port, std::nullopt, "sni=none", "127.0.0.1", ""},  // verified against the IP SAN
      {"127.0.0.1:" + port, "vpn.test", "sni=vpn.test", "vpn.test", ""},
      {"localhost:" + port, "wrong.test", "", "", "TLS handshake failed"},
      {"127.0.0.2:" + port, std::nullopt, "", "", "TLS handshake failed"},  // not in the certificate
  };
  // The server numbers connections from 1, counting the failed ones too, so this counter follows
  // it and lets each row match its own "conn=N" event.
  int conn = 0;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.endpoint + " " + row.sni_host.value_or("(no sni_host)"));
    log::Capture cap;
    ++conn;
    const auto cfg = tls_config(row.endpoint, row.sni_host);
    auto result = block_on(connect_to_server(cfg));
    // A success must produce exactly three Info lines. A failure must have a chain of two: "TLS
    // handshake failed" over its cause.
    if (row.error.empty()) {
      ASSERT_TRUE(result) << result.error().full();
      EXPECT_TRUE(server->wait_for(fmt::format("conn={} tls {}", conn, row.server_saw)));
      EXPECT_EQ(cap.messages(log::Level::Info, kTarget),
                (std::vector<std::string>{fmt::format("Connecting to server at {} (bypass: true)", row.endpoint),
                                          "✅ Connected via TCP",
                                          fmt::format("✅ TLS handshake complete (SNI: {})", row.name_logged)}));
    } else {
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error().message(), row.error);
      EXPECT_EQ(result.error().chain().size(), 2u) << result.error().full();
      EXPECT_TRUE(server->wait_for(fmt::format("conn={} tls failed", conn)));
    }
  }
}

// `tls` and `stealth` are the same switch: either turns TLS on, once.
TEST_F(Tls, EitherFlagTurnsTlsOnOnceAndTheLogCallsItBypass) {
  auto tls = tls_server();
  TestServer plain(server_args());
  struct Row {
    bool tls, stealth;
  };
  // Three of the four rows turn TLS on and go to the TLS server, which therefore sees three
  // sessions. That is why the end checks "conn=3 established" and three "tls sni=" lines.
  for (const Row row : {Row{false, false}, Row{true, false}, Row{false, true}, Row{true, true}}) {
    SCOPED_TRACE(fmt::format("tls={} stealth={}", row.tls, row.stealth));
    const bool bypass = row.tls || row.stealth;
    log::Capture cap;
    SessionConfig cfg = config(bypass ? tls->endpoint() : plain.endpoint());
    cfg.tls = row.tls;
    cfg.stealth = row.stealth;
    auto result = block_on(connect_to_server(cfg));
    ASSERT_TRUE(result) << result.error().full();
    std::vector<std::string> expected = {
        fmt::format("Connecting to server at {} (bypass: {})", cfg.server_endpoint, bypass), "✅ Connected via TCP"};
    if (bypass) expected.push_back("✅ TLS handshake complete (SNI: 127.0.0.1)");
    EXPECT_EQ(cap.messages(log::Level::Info, kTarget), expected);
  }
  ASSERT_TRUE(tls->wait_for("conn=3 established"));
  EXPECT_EQ(tls->lines_with("tls sni=").size(), 3u);
}

TEST_F(Tls, AnUnusableServerNameFailsAfterTheTcpConnectionAndClosesIt) {
  // The listener lets the TCP connect succeed without answering, so only the server-name check can
  // fail, and that happens after the connection exists.
  test::SilentListener peer;
  // The three names are an unclosed IPv6 bracket, a name containing a space, and an IPv4 text with
  // an octet above 255.
  for (const std::string name : {"[2001", "bad name", "1.2.3.256"}) {
    SCOPED_TRACE(name);
    const net::Endpoint endpoint = net::parse_endpoint(peer.endpoint()).value();
    auto attempt = [&]() -> asio::awaitable<Result<void>> {
      auto socket = co_await connect_tcp(endpoint, system_resolver());
      if (!socket) co_return std::unexpected(socket.error());
      auto tls = co_await connect_tls(std::move(*socket), name);
      if (!tls) co_return std::unexpected(tls.error());
      co_return ok();
    };
    auto result = block_on(attempt());
    ASSERT_FALSE(result);
    // The chain has a single element because the parse failure carries no cause.
    EXPECT_EQ(result.error().chain(), std::vector<std::string>{"Invalid SNI hostname"});
    // The connection from this round waits in the backlog; accepting it shows that the client
    // closed it.
    auto accepted = peer.accept(5s);
    ASSERT_TRUE(accepted);
    EXPECT_TRUE(accepted.ends_within(5s));  // closed without a byte of TLS
  }
}

// The server name of "[::1]:port" is the address in the brackets: checked
// against the certificate's IP:::1, and sent as no SNI.
TEST_F(Tls, ABracketedIpv6EndpointConnectsWithTheAddressAsItsServerName) {
  auto server = tls_server({}, "[::1]:0");
  log::Capture cap;
  const std::string endpoint = "[::1]:" + std::to_string(server->port());
  const auto cfg = tls_config(endpoint);
  auto result = block_on(connect_to_server(cfg));
  ASSERT_TRUE(result) << result.error().full();
  EXPECT_EQ(cap.messages(log::Level::Info, kTarget),
            (std::vector<std::string>{"Connecting to server at " + endpoint + " (bypass: true)", "✅ Connected via TCP",
                                      "✅ TLS handshake complete (SNI: ::1)"}));
  EXPECT_TRUE(server->wait_for("conn=1 tls sni=none"));
  EXPECT_TRUE(server->wait_for("conn=1 established"));
}

// The rows check which root sources are used and that loader errors come before later ones.
TEST_F(Tls, TheRootCertificatesDecideAndTheirErrorsComeFirst) {
  auto server = tls_server();
  const std::string endpoint = server->endpoint();
  const std::string ca = pki_.read("ca.pem");
  // A block the store cannot parse as a certificate.
  const std::string junk = "-----BEGIN CERTIFICATE-----\nAAECAwQFBgcICQ==\n-----END CERTIFICATE-----\n";
  // OpenSSL looks up a directory's roots by the subject hash file name "<hash>.0". substr keeps
  // the 8 hex digits without the trailing newline.
  const std::string hash = vantrel::testing::sh_ok("openssl x509 -hash -noout -in " + pki_.ca_file());
  pki_.write("certs/" + hash.substr(0, 8) + ".0", ca);
  struct Row {
    std::string name;
    std::optional<std::string> file, dir;
    std::optional<std::string> sni_host;
    std::string error;  // outermost message; empty: success
  };
  // A file with no certificate loads as an empty store, so it fails only at verification. A
  // missing file with a usable directory still succeeds.
  const std::vector<Row> rows = {
      {"the CA in SSL_CERT_FILE", pki_.ca_file(), std::nullopt, std::nullopt, ""},
      {"the CA by hashed name in SSL_CERT_DIR", std::nullopt, pki_.path("certs"), std::nullopt, ""},
      {"SSL_CERT_FILE names a missing file", pki_.path("missing.pem"), std::nullopt, std::nullopt,
       "Failed to load native certs"},
      {"a missing file before an invalid server name", pki_.path("missing.pem"), std::nullopt, "[2001",
       "Failed to load native certs"},
      {"one unusable certificate behind good ones", pki_.write("junk.pem", ca + junk), std::nullopt, std::nullopt,
       "Failed to add cert"},
      {"no certificate at all: an empty store", pki_.write("none.pem", "nothing\n"), std::nullopt, std::nullopt,
       "TLS handshake failed"},
      {"a missing file is forgiven when the directory yields a certificate", pki_.path("missing.pem"),
       pki_.path("certs"), std::nullopt, ""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // Both variables are reset for each row, so a row never inherits the previous row's roots.
    if (row.file)
      trust(*row.file);
    else
      unsetenv("SSL_CERT_FILE");
    if (row.dir)
      setenv("SSL_CERT_DIR", row.dir->c_str(), 1);
    else
      unsetenv("SSL_CERT_DIR");
    const auto cfg = tls_config(endpoint, row.sni_host);
    auto result = block_on(connect_to_server(cfg));
    if (row.error.empty()) {
      EXPECT_TRUE(result) << result.error().full();
    } else {
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error().message(), row.error);
      // The check is at least two, because loader failures may carry deeper causes.
      EXPECT_GE(result.error().chain().size(), 2u) << result.error().full();
    }
  }
}

// "TLS handshake failed" says that TLS failed; its cause says why, in words
// a user can act on.
TEST_F(Tls, EveryRefusalKeepsTheOuterMessageAndNamesItsReason) {
  // This makes a server certificate that is already expired, signed by the test CA, and a separate
  // CA that the server's certificate does not chain to.
  vantrel::testing::sh_ok("cd " + pki_.dir() +
                          " && openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days -1"
                          " -extfile server.ext -out expired.pem 2>&1"
                          " && openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes"
                          " -keyout other-ca.key -out other-ca.pem -days 2 -subj '/CN=Someone Else CA' 2>&1");
  auto good = tls_server();
  std::vector<std::string> expired_args = server_args();
  expired_args.insert(expired_args.end(), {"--tls-cert", pki_.path("expired.pem"), "--tls-key", pki_.server_key()});
  auto expired = std::make_unique<TestServer>(expired_args);
  TestServer plain(server_args());
  struct Row {
    std::string name;
    std::string endpoint;
    std::optional<std::string> sni_host;
    std::string trusted;  // SSL_CERT_FILE
    std::string reason;   // expected in the cause
  };
  // Each reason is OpenSSL's verification text, except for the plain-TCP row, which comes from the
  // stream_truncated branch of handshake_error.
  const std::vector<Row> rows = {
      {"an expired certificate", expired->endpoint(), std::nullopt, pki_.ca_file(), "certificate has expired"},
      {"a certificate from a CA nobody trusts", good->endpoint(), std::nullopt, pki_.path("other-ca.pem"),
       "unable to get local issuer certificate"},
      {"a certificate for another name", good->endpoint(), "wrong.test", pki_.ca_file(), "hostname mismatch"},
      {"a server that speaks plain TCP", plain.endpoint(), std::nullopt, pki_.ca_file(),
       "the server closed the connection during the TLS handshake"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    trust(row.trusted);
    const auto cfg = tls_config(row.endpoint, row.sni_host);
    auto result = block_on(connect_to_server(cfg));
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message(), "TLS handshake failed");
    // chain()[1] is the cause directly under "TLS handshake failed".
    ASSERT_EQ(result.error().chain().size(), 2u) << result.error().full();
    EXPECT_NE(result.error().chain()[1].find(row.reason), std::string::npos) << result.error().full();
  }
}

// How the server ends the connection decides what the next read sees: 0
// only after an orderly end, and for TLS only after close_notify.
TEST_F(Tls, AnEndWithoutCloseNotifyIsAReadErrorNotTheEndOfTheStream) {
  struct Row {
    bool tls;
    std::string close_mode;
    bool read_zero;
  };
  // A TLS drop without close_notify is a read error, while a TCP drop is an ordinary end and reads
  // 0. A reset fails the read on both.
  const std::vector<Row> rows = {
      {true, "graceful", true},  {true, "drop", false}, {true, "reset", false},
      {false, "graceful", true}, {false, "drop", true}, {false, "reset", false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(fmt::format("{} {}", row.tls ? "TLS" : "TCP", row.close_mode));
    // The server ends each connection after the given delay, in the row's close mode.
    const std::vector<std::string> extra = {"--close-after", "0.2", "--close-mode", row.close_mode};
    std::unique_ptr<TestServer> server;
    if (row.tls) {
      server = tls_server(extra);
    } else {
      std::vector<std::string> args = server_args();
      args.insert(args.end(), extra.begin(), extra.end());
      server = std::make_unique<TestServer>(args);
    }
    const auto cfg = row.tls ? tls_config(server->endpoint()) : config(server->endpoint());
    auto read_after_close = [&]() -> asio::awaitable<Result<IoResult>> {
      auto connected = co_await connect_to_server(cfg);
      if (!connected) co_return std::unexpected(connected.error());
      std::array<std::uint8_t, 64> buf;
      // The outer Result holds the connection outcome. The read's IoResult is returned inside it,
      // whether it holds a byte count or an error.
      auto read = co_await connected->stream.read_some(buf);
      co_return read;
    };
    auto read = block_on(read_after_close());
    ASSERT_TRUE(read) << read.error().full();
    if (row.read_zero) {
      EXPECT_EQ(*read, IoResult(0u));
    } else {
      // An IoResult with no value is a failed read, as distinct from a read of 0 bytes.
      EXPECT_FALSE(read->has_value()) << "read " << read->value_or(0) << " bytes";
    }
  }
}

}  // namespace
}  // namespace vantrel::client
