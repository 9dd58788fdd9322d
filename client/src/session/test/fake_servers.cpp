/*
 * Records each connect attempt by its endpoint text, then refuses, rejects, hangs or accepts it
 * according to the behaviour set for that endpoint. An accepted attempt gets one end of an
 * in-memory duplex pipe, and the other end is queued on the accepted channel for the test.
 */
#include "client/src/session/test/fake_servers.hpp"

namespace vantrel::client::test {

FakeServers::FakeServers() {
  auto [tx, rx] = channel<DuplexEnd>(64);
  accepted_tx_ = std::move(tx);
  accepted_rx_ = std::move(rx);
  auto [ntx, nrx] = channel<Unit>(1);
  never_tx_ = std::move(ntx);
  never_rx_ = std::move(nrx);
}

void FakeServers::set(const std::string& endpoint, Behaviour behaviour) {
  std::lock_guard l(mu_);
  behaviours_[endpoint] = std::move(behaviour);
}

std::vector<std::string> FakeServers::attempts() const {
  std::lock_guard l(mu_);
  return attempts_;
}

asio::awaitable<Result<HandshakeResult>> FakeServers::connect(SessionConfig config) {
  Behaviour b;
  const std::string endpoint = net::endpoint_text(config.server_endpoint);
  {
    std::lock_guard l(mu_);
    attempts_.push_back(endpoint);
    auto it = behaviours_.find(endpoint);
    // The behaviour is copied under the lock, so a later set call does not change this attempt; an
    // endpoint with no entry keeps the default Behaviour, whose kind is Refuse.
    if (it != behaviours_.end()) b = it->second;
  }
  switch (b.kind) {
    case Kind::Refuse:
      co_return std::unexpected(Error("Connection refused (os error 111)").context("Failed to connect to " + endpoint));
    case Kind::Reject: co_return std::unexpected(rejection_error("unknown peer"));
    case Kind::Hang:
      // Nothing ever sends on never_rx_, so the attempt stays suspended here until its coroutine
      // is abandoned.
      for (;;) co_await never_rx_.async_wait_item(asio::use_awaitable);
    case Kind::Accept: break;
  }
  auto [client_end, server_end] = duplex_pipe();
  (void)accepted_tx_.try_send(std::move(server_end));
  HandshakeResult result;
  result.server_config = b.config;
  result.stream = TransportStream(std::move(client_end));
  co_return result;
}

}  // namespace vantrel::client::test
