// Certificates made at run time with the openssl command: a test CA and a
// server certificate it signed, in a temporary directory that goes with the
// object.
#pragma once

#include <string>
#include <vector>

namespace vantrel::testing {

class TestPki {
 public:
  // The server certificate names DNS:vpn.test, DNS:localhost, IP:127.0.0.1
  // and IP:::1 and is signed by the CA. Throws when openssl fails.
  TestPki();
  ~TestPki();
  TestPki(const TestPki&) = delete;
  TestPki& operator=(const TestPki&) = delete;

  const std::string& dir() const { return dir_; }
  std::string path(const std::string& name) const { return dir_ + "/" + name; }
  std::string ca_file() const { return path("ca.pem"); }
  std::string server_cert() const { return path("server.pem"); }
  std::string server_key() const { return path("server.key"); }
  // The server's --tls-cert/--tls-key arguments.
  std::vector<std::string> server_args() const;

  // Writes `text` to dir/name (making its directories) and returns the path.
  std::string write(const std::string& name, const std::string& text) const;
  std::string read(const std::string& name) const;

 private:
  std::string dir_;
};

}  // namespace vantrel::testing
