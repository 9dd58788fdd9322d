/*
 * Works out where the trusted root certificates live, reads them, and returns the DER bytes of
 * each one with repeats removed. load_native_certs takes the sources from SSL_CERT_FILE and
 * SSL_CERT_DIR, or else from probe_cert_sources run with real file-system checks, and passes them
 * to load_cert_sources. load_cert_sources reads the PEM bundle, then the hashed-name directory,
 * keeps one error only for the case where nothing loaded, and removes repeats with a set ordered
 * by DerLess. PEM text is split into lines by next_line, block boundaries are found by
 * boundary_label, and block bodies are decoded by libsodium. Files are read with POSIX open and
 * read.
 */
#include "client/src/connection/root_certs.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <expected>
#include <set>
#include <system_error>

#include <fmt/format.h>
#include <sodium.h>

namespace vantrel::client {

namespace fs = std::filesystem;

namespace {
// Any strict order does for spotting repeats. By size, then bytes: the
// vector's own <=> trips a g++ 12 -O3 false positive (-Wstringop-overread)
// inside libstdc++.
struct DerLess {
  // Sizes are compared first, so memcmp only ever sees two vectors of equal length.
  bool operator()(const CertDer& a, const CertDer& b) const {
    if (a.size() != b.size()) return a.size() < b.size();
    // Two empty vectors compare equal here without memcmp being called on their data, which may be
    // null.
    return !a.empty() && std::memcmp(a.data(), b.data(), a.size()) < 0;
  }
};
}  // namespace

const std::vector<std::string_view> kCertSearchDirs = {
    "/var/ssl",         "/usr/share/ssl", "/usr/local/ssl", "/usr/local/openssl", "/usr/local/etc/openssl",
    "/usr/local/share", "/usr/lib/ssl",   "/usr/ssl",       "/etc/openssl",       "/etc/pki/ca-trust/extracted/pem",
    "/etc/pki/tls",     "/etc/ssl",       "/etc/certs",     "/opt/etc/ssl",
};

const std::vector<std::string_view> kCertBundleNames = {
    "cert.pem",
    "certs.pem",
    "ca-bundle.pem",
    "cacert.pem",
    "ca-certificates.crt",
    "certs/ca-certificates.crt",
    "certs/ca-root-nss.crt",
    "certs/ca-bundle.crt",
    "CARootCertificates.pem",
    "tls-ca-bundle.pem",
};

// Any non-null pointer counts as set, so an empty variable gives the path "" and its load fails
// later instead of falling back to the search.
std::optional<CertSources> env_cert_sources(const char* ssl_cert_file, const char* ssl_cert_dir) {
  if (ssl_cert_file == nullptr && ssl_cert_dir == nullptr) return std::nullopt;
  CertSources s;
  s.from_env = true;
  if (ssl_cert_file != nullptr) s.file = fs::path(ssl_cert_file);
  if (ssl_cert_dir != nullptr) s.dir = fs::path(ssl_cert_dir);
  return s;
}

CertSources probe_cert_sources(const std::function<bool(const fs::path&)>& is_dir,
                               const std::function<bool(const fs::path&)>& exists) {
  CertSources found;
  for (std::string_view d : kCertSearchDirs) {
    const fs::path dir(d);
    if (!is_dir(dir)) continue;
    // Once a bundle is found, later directories are only checked for a "certs" subdirectory.
    if (!found.file) {
      for (std::string_view name : kCertBundleNames) {
        if (exists(dir / name)) {
          found.file = dir / name;
          break;
        }
      }
    }
    // This is checked even when the bundle came from under "certs/" (for example
    // certs/ca-certificates.crt), so that one directory can supply both sources.
    if (!found.dir && is_dir(dir / "certs")) found.dir = dir / "certs";
    if (found.file && found.dir) break;
  }
  return found;
}

// For example, "5ed36f99.0" passes: it has 10 characters, '.' at index 8, hex digits before it and
// one decimal digit after it. "5ed36f99.10" fails the size check.
bool is_hashed_cert_name(std::string_view name) {
  if (name.size() != 10 || name[8] != '.') return false;
  const auto is_hex = [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); };
  return std::all_of(name.begin(), name.begin() + 8, is_hex) && name[9] >= '0' && name[9] <= '9';
}

namespace {

constexpr std::string_view kBegin = "-----BEGIN ";
constexpr std::string_view kEnd = "-----END ";
constexpr std::string_view kDashes = "-----";

// The next line of `text` from `pos` without its line end; advances `pos`.
std::string_view next_line(std::string_view text, std::size_t& pos) {
  // If there is no '\n', the line runs to the end of the text and pos becomes text.size(), which
  // ends the caller's loops.
  const std::size_t eol = text.find('\n', pos);
  std::string_view line = text.substr(pos, eol == std::string_view::npos ? std::string_view::npos : eol - pos);
  pos = eol == std::string_view::npos ? text.size() : eol + 1;
  // The CR is dropped so that CRLF files match the boundary lines exactly.
  if (line.ends_with('\r')) line.remove_suffix(1);
  return line;
}

// The label of a "-----BEGIN X-----" or "-----END X-----" line.
std::optional<std::string_view> boundary_label(std::string_view line, std::string_view prefix) {
  while (!line.empty() && (line.back() == ' ' || line.back() == '\t')) line.remove_suffix(1);
  if (!line.starts_with(prefix) || !line.ends_with(kDashes) || line.size() < prefix.size() + kDashes.size()) {
    return std::nullopt;
  }
  // What lies between the prefix and the trailing dashes: "-----BEGIN CERTIFICATE-----" gives
  // "CERTIFICATE".
  return line.substr(prefix.size(), line.size() - prefix.size() - kDashes.size());
}

Result<CertDer> decode_base64(std::string_view body) {
  // Every four base64 characters decode to at most three bytes, and whitespace in the body only
  // makes the buffer bigger. A 4-character body gets 6 bytes of room, and the buffer is then cut
  // to the decoded length.
  CertDer der(body.size() / 4 * 3 + 3);
  std::size_t len = 0;
  const char* end = nullptr;
  // Spaces, tabs and line ends are ignored so that bodies spread over several lines decode. end
  // must reach the end of the body, so trailing junk fails, and so does unpadded input such as
  // "AQI".
  if (sodium_init() < 0 ||
      sodium_base642bin(der.data(), der.size(), body.data(), body.size(), " \t\r\n", &len, &end,
                        sodium_base64_VARIANT_ORIGINAL) != 0 ||
      end != body.data() + body.size()) {
    return fail("invalid base64 in CERTIFICATE block");
  }
  der.resize(len);
  return der;
}

}  // namespace

Result<std::vector<CertDer>> pem_certificates(std::string_view pem) {
  std::vector<CertDer> out;
  std::size_t pos = 0;
  while (pos < pem.size()) {
    auto label = boundary_label(next_line(pem, pos), kBegin);
    if (!label) continue;
    const std::size_t body_start = pos;
    std::size_t body_end = pos;
    bool terminated = false;
    while (pos < pem.size()) {
      // body_end is the start of the line about to be tested, so when that line is the matching
      // END, the body stops just before it.
      body_end = pos;
      auto end_label = boundary_label(next_line(pem, pos), kEnd);
      // An END line with a different label does not close the block and is treated as part of the
      // body.
      if (end_label && *end_label == *label) {
        terminated = true;
        break;
      }
    }
    // Blocks with other labels, including "TRUSTED CERTIFICATE", are skipped before their
    // termination or base64 is checked.
    if (*label != "CERTIFICATE") continue;
    // An unmatched BEGIN uses up the rest of the text in the inner loop, so nothing after it can
    // be parsed anyway.
    if (!terminated) return fail("unterminated CERTIFICATE block");
    auto der = decode_base64(pem.substr(body_start, body_end - body_start));
    if (!der) return std::unexpected(std::move(der.error()));
    out.push_back(std::move(*der));
  }
  return out;
}

namespace {

std::expected<std::string, std::error_code> read_file(const fs::path& path) {
  // O_CLOEXEC stops the descriptor from leaking into child processes started by exec.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(std::error_code(errno, std::generic_category()));
  std::string text;
  char buf[16384];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    // A read interrupted by a signal is simply retried.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // errno is saved before close, because close may overwrite it.
      const int err = errno;
      ::close(fd);
      return std::unexpected(std::error_code(err, std::generic_category()));
    }
    if (n == 0) break;
    text.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return text;
}

Result<std::vector<CertDer>> load_pem_file(const fs::path& path) {
  auto text = read_file(path);
  if (!text) return std::unexpected(Error::from(text.error()));
  return pem_certificates(*text);
}

// A failure while listing the directory fails the whole directory. A failure on one entry's status
// or content also fails the whole directory, with that entry's path added to the error.
Result<std::vector<CertDer>> load_hashed_dir(const fs::path& dir) {
  std::error_code ec;
  std::vector<fs::path> names;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    if (is_hashed_cert_name(it->path().filename().string())) names.push_back(it->path());
  }
  if (ec) return std::unexpected(Error::from(ec));
  // Sorting by path makes the load order, and so the order in which repeats are dropped,
  // independent of the listing order.
  std::sort(names.begin(), names.end());
  std::vector<CertDer> out;
  for (const fs::path& path : names) {
    const fs::file_status st = fs::status(path, ec);      // follows links
    // A dangling link reports not_found and also sets ec, so this test has to come before the ec
    // check.
    if (st.type() == fs::file_type::not_found) continue;  // a dangling link
    if (ec) return std::unexpected(Error::from(ec).context(fmt::format("could not read \"{}\"", path.string())));
    // Directories and other non-regular entries with hashed names add nothing.
    if (st.type() != fs::file_type::regular) continue;
    auto certs = load_pem_file(path);
    if (!certs)
      return std::unexpected(std::move(certs.error()).context(fmt::format("could not read \"{}\"", path.string())));
    std::move(certs->begin(), certs->end(), std::back_inserter(out));
  }
  return out;
}

}  // namespace

Result<std::vector<CertDer>> load_cert_sources(const CertSources& sources) {
  std::vector<CertDer> all;
  std::optional<Error> first_error;
  if (sources.file) {
    auto certs = load_pem_file(*sources.file);
    if (certs) {
      std::move(certs->begin(), certs->end(), std::back_inserter(all));
    } else {
      first_error = std::move(certs.error())
                        .context(fmt::format("could not load certificate file \"{}\" ({})", sources.file->string(),
                                             sources.from_env ? "SSL_CERT_FILE" : "found in the usual locations"));
    }
  }
  if (sources.dir) {
    auto certs = load_hashed_dir(*sources.dir);
    if (certs) {
      std::move(certs->begin(), certs->end(), std::back_inserter(all));
    } else if (!first_error) {
      first_error = std::move(certs.error())
                        .context(fmt::format("could not load certificate directory \"{}\" ({})", sources.dir->string(),
                                             sources.from_env ? "SSL_CERT_DIR" : "found in the usual locations"));
    }
  }
  // An error is returned only when nothing loaded. Readable sources with no certificates give an
  // empty list.
  if (first_error && all.empty()) return std::unexpected(std::move(*first_error));

  // The file's certificates come first, so a directory copy of a bundle certificate is the one
  // dropped.
  std::set<CertDer, DerLess> seen;
  std::vector<CertDer> unique;
  for (CertDer& der : all) {
    // insert copies der into the set, so moving der into unique afterwards leaves the set's copy
    // intact.
    if (seen.insert(der).second) unique.push_back(std::move(der));
  }
  return unique;
}

Result<std::vector<CertDer>> load_native_certs() {
  // The environment is read again on every call, so changes between TLS attempts take effect.
  auto sources = env_cert_sources(std::getenv("SSL_CERT_FILE"), std::getenv("SSL_CERT_DIR"));
  if (!sources) {
    // The error_code overloads turn a failed stat into "absent" instead of an exception.
    const auto is_dir = [](const fs::path& p) {
      std::error_code ec;
      return fs::is_directory(p, ec);
    };
    const auto exists = [](const fs::path& p) {
      std::error_code ec;
      return fs::exists(p, ec);
    };
    sources = probe_cert_sources(is_dir, exists);
  }
  return load_cert_sources(*sources);
}

}  // namespace vantrel::client
