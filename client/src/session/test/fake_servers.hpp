// A scripted stand-in for connect_to_server: per endpoint it refuses,
// rejects, hangs or accepts, and hands the test the server end of every
// accepted connection (an in-memory duplex stream) to play the server with.
#pragma once

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "client/src/connection/handshake.hpp"
#include "client/src/connection/session_config.hpp"
#include "client/src/connection/test/duplex_pipe.hpp"
#include "common/channel.hpp"

namespace vantrel::client::test {

class FakeServers {
 public:
  enum class Kind { Refuse, Reject, Hang, Accept };
  struct Behaviour {
    Kind kind = Kind::Refuse;
    ServerConfig config;  // Accept: what the handshake returns
  };

  FakeServers();
  // Behaviour for later attempts on `endpoint`, as net::endpoint_text writes
  // it (unknown endpoints refuse).
  void set(const std::string& endpoint, Behaviour behaviour);
  // Every endpoint tried so far, in order, as net::endpoint_text writes it.
  std::vector<std::string> attempts() const;
  // The server ends of accepted connections, in order.
  Receiver<DuplexEnd>& accepted() { return accepted_rx_; }

  // The connect seam of the session.
  asio::awaitable<Result<HandshakeResult>> connect(SessionConfig config);

 private:
  mutable std::mutex mu_;
  std::map<std::string, Behaviour> behaviours_;
  std::vector<std::string> attempts_;
  Sender<DuplexEnd> accepted_tx_;
  Receiver<DuplexEnd> accepted_rx_;
  // Never sent on: hanging attempts wait here until they are abandoned.
  Sender<Unit> never_tx_;
  Receiver<Unit> never_rx_;
};

}  // namespace vantrel::client::test
