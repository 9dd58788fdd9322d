/*
 * Builds a throwaway PKI at construction: a fresh temporary directory, an extension file for the
 * server certificate, then openssl commands that make a CA and a server certificate it signs; the
 * destructor deletes the directory.
 */
#include "tests/test_server/test_pki.hpp"

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "tests/support/netns.hpp"

namespace vantrel::testing {

TestPki::TestPki() {
  // mkdtemp rewrites the trailing XXXXXX in place, so tmpl holds the created path afterwards.
  char tmpl[] = "/tmp/vantrel-pki-XXXXXX";
  if (mkdtemp(tmpl) == nullptr) throw std::runtime_error("mkdtemp");
  dir_ = tmpl;
  write("server.ext",
        "subjectAltName=DNS:vpn.test,DNS:localhost,IP:127.0.0.1,IP:::1\n"
        "extendedKeyUsage=serverAuth\n"
        "basicConstraints=critical,CA:FALSE\n");
  // The && chain stops at the first failing openssl step, 2>&1 merges its diagnostics into
  // standard output, and both certificates are valid for two days.
  sh_ok("cd " + dir_ +
        " && openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout ca.key -out ca.pem"
        " -days 2 -subj '/CN=Vantrel Test CA' -addext 'basicConstraints=critical,CA:TRUE'"
        " -addext 'keyUsage=critical,keyCertSign,cRLSign' 2>&1"
        " && openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout server.key -out server.csr"
        " -subj '/CN=vpn.test' 2>&1"
        " && openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 2"
        " -extfile server.ext -out server.pem 2>&1");
}

TestPki::~TestPki() {
  std::error_code ec;
  // The error_code overload keeps the destructor from throwing when removal fails.
  std::filesystem::remove_all(dir_, ec);
}

std::vector<std::string> TestPki::server_args() const {
  return {"--tls-cert", server_cert(), "--tls-key", server_key()};
}

std::string TestPki::write(const std::string& name, const std::string& text) const {
  const std::string p = path(name);
  // Nested names such as "sub/file.pem" get their subdirectory created first.
  std::filesystem::create_directories(std::filesystem::path(p).parent_path());
  std::ofstream(p, std::ios::binary) << text;
  return p;
}

std::string TestPki::read(const std::string& name) const {
  // A file that cannot be opened yields an empty string.
  std::ifstream in(path(name), std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

}  // namespace vantrel::testing
