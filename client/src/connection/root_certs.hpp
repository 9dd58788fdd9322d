// The system's trusted root certificates, read anew for every TLS attempt.
//
// Where they come from:
//  - SSL_CERT_FILE and/or SSL_CERT_DIR, when either is set (empty counts as
//    set): only those. The file is PEM; in the directory only regular files
//    with a hashed name ("5ed36f99.0") are read, links followed, dangling
//    ones skipped. A failing source is ignored when the other one yielded a
//    certificate; otherwise its error is the result.
//  - otherwise the first bundle file and "certs" directory found under the
//    usual OpenSSL directories; nothing found is an empty list, no error.
// Duplicates are dropped; the first occurrence keeps its place.
//
// The search and the PEM and name rules are plain functions; only
// load_cert_sources and load_native_certs touch the file system.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"

namespace vantrel::client {

using CertDer = std::vector<std::uint8_t>;

struct CertSources {
  std::optional<std::filesystem::path> file;
  std::optional<std::filesystem::path> dir;
  bool from_env = false;  // names the sources in errors as their variables
  friend bool operator==(const CertSources&, const CertSources&) = default;
};

// The sources the two variables name (nullptr: unset); nullopt when both are
// unset, so that the usual locations are searched instead.
std::optional<CertSources> env_cert_sources(const char* ssl_cert_file, const char* ssl_cert_dir);

// The usual OpenSSL directories, in search order, and the bundle names tried
// in each of them.
extern const std::vector<std::string_view> kCertSearchDirs;
extern const std::vector<std::string_view> kCertBundleNames;

// Searches the usual locations: the bundle is the first existing
// dir/name (directories in order, names in order within each); the
// directory is the "certs" subdirectory of the first directory that has one.
// Stops once both are found.
CertSources probe_cert_sources(const std::function<bool(const std::filesystem::path&)>& is_dir,
                               const std::function<bool(const std::filesystem::path&)>& exists);

// "eight hex digits '.' one decimal digit", the names `openssl rehash` gives.
bool is_hashed_cert_name(std::string_view file_name);

// The DER bytes of every "CERTIFICATE" block of a PEM text, in order; other
// blocks and text around blocks are skipped. Fails on a certificate block
// that is unterminated or not valid base64.
Result<std::vector<CertDer>> pem_certificates(std::string_view pem);

// Reads the sources by the rules above.
Result<std::vector<CertDer>> load_cert_sources(const CertSources& sources);

// The sources from the environment, else from the search; then loaded.
Result<std::vector<CertDer>> load_native_certs();

}  // namespace vantrel::client
