/*
 * Checks each rule of the root certificate loader, first as a pure function and then against real
 * files. Table rows cover the environment-variable mapping, the search run with fake is_dir and
 * exists predicates built from string sets, the hashed-name rule, and PEM parsing. The CertFiles
 * fixture writes bundles, hashed files, links and directories into a fresh temporary directory and
 * removes it afterwards. Those tests check the load order and dropped repeats, when one failing
 * source is forgiven, and that load_native_certs rereads the environment and the files on every
 * call.
 */
#include "client/src/connection/root_certs.hpp"

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <set>

#include <gtest/gtest.h>

namespace vantrel::client {
namespace {

namespace fs = std::filesystem;

// A PEM block of `label` around base64 `body`.
std::string block(const std::string& label, const std::string& body) {
  // Lines end in '\n' and the block ends with one, so blocks can be joined into a single PEM text.
  return "-----BEGIN " + label + "-----\n" + body + "\n-----END " + label + "-----\n";
}

TEST(RootCerts, VariablesNameTheOnlySourcesWhenEitherIsSet) {
  struct Row {
    const char* file;
    const char* dir;
    std::optional<CertSources> expected;
  };
  // Each row pairs the two variables with the sources expected from them. Every set row has
  // from_env true, and the empty strings show that "set but empty" still counts.
  const std::vector<Row> rows = {
      {nullptr, nullptr, std::nullopt},
      {"/x/bundle.pem", nullptr, CertSources{"/x/bundle.pem", std::nullopt, true}},
      {nullptr, "/x/certs", CertSources{std::nullopt, "/x/certs", true}},
      {"", nullptr, CertSources{"", std::nullopt, true}},  // set but empty still counts
      {nullptr, "", CertSources{std::nullopt, "", true}},
      {"/x/b.pem", "/x/certs", CertSources{"/x/b.pem", "/x/certs", true}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(std::string(row.file ? row.file : "(unset)") + " " + (row.dir ? row.dir : "(unset)"));
    EXPECT_EQ(env_cert_sources(row.file, row.dir), row.expected);
  }
}

TEST(RootCerts, SearchTakesTheFirstBundleAndTheFirstCertsDirectory) {
  struct Row {
    std::string name;
    std::set<std::string> dirs, files;
    CertSources expected;
  };
  // /usr/lib/ssl comes before /etc/ssl in kCertSearchDirs, and cert.pem comes before
  // certs/ca-bundle.crt in kCertBundleNames, which decides the first rows. In the last row
  // /usr/ssl is not a directory, so its cert.pem is never tried.
  const std::vector<Row> rows = {
      {"nothing anywhere", {}, {}, {}},
      {"Debian layout",
       {"/usr/lib/ssl", "/usr/lib/ssl/certs", "/etc/ssl", "/etc/ssl/certs"},
       {"/usr/lib/ssl/cert.pem", "/etc/ssl/certs/ca-certificates.crt"},
       {"/usr/lib/ssl/cert.pem", "/usr/lib/ssl/certs", false}},
      {"names in their order within one directory",
       {"/etc/pki/tls", "/etc/pki/tls/certs"},
       {"/etc/pki/tls/certs/ca-bundle.crt", "/etc/pki/tls/cert.pem"},
       {"/etc/pki/tls/cert.pem", "/etc/pki/tls/certs", false}},
      {"a name under certs/ counts as a bundle",
       {"/etc/ssl", "/etc/ssl/certs"},
       {"/etc/ssl/certs/ca-certificates.crt"},
       {"/etc/ssl/certs/ca-certificates.crt", "/etc/ssl/certs", false}},
      {"bundle and directory from different places",
       {"/usr/local/ssl", "/etc/ssl", "/etc/ssl/certs"},
       {"/usr/local/ssl/cacert.pem"},
       {"/usr/local/ssl/cacert.pem", "/etc/ssl/certs", false}},
      {"stops once both are found",
       {"/var/ssl", "/var/ssl/certs", "/etc/ssl", "/etc/ssl/certs"},
       {"/var/ssl/cert.pem", "/etc/ssl/cert.pem"},
       {"/var/ssl/cert.pem", "/var/ssl/certs", false}},
      {"a directory alone", {"/opt/etc/ssl", "/opt/etc/ssl/certs"}, {}, {std::nullopt, "/opt/etc/ssl/certs", false}},
      {"files under a directory that does not exist are not looked at",
       {"/etc/ssl"},
       {"/usr/ssl/cert.pem", "/etc/ssl/tls-ca-bundle.pem"},
       {"/etc/ssl/tls-ca-bundle.pem", std::nullopt, false}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const auto is_dir = [&](const fs::path& p) { return row.dirs.contains(p.string()); };
    // Like std::filesystem::exists, this fake reports directories as existing too.
    const auto exists = [&](const fs::path& p) { return row.files.contains(p.string()) || is_dir(p); };
    EXPECT_EQ(probe_cert_sources(is_dir, exists), row.expected);
  }
}

TEST(RootCerts, OnlyHashedNamesAreReadFromTheDirectory) {
  // Hex digits of either case are accepted; the suffix must be exactly one decimal digit, and the
  // dot is required.
  const std::vector<std::pair<std::string, bool>> rows = {
      {"5ed36f99.0", true},  {"5ED36F99.9", true},   {"00000000.1", true},  {"5ed36f99.10", false},
      {"5ed36f9.0", false},  {"5ed36f990.0", false}, {"5ed36f99.a", false}, {"5ed36f99.r0", false},
      {"5ed36g99.0", false}, {"5ed36f99_0", false},  {"cert.pem", false},   {"", false},
  };
  for (const auto& [name, hashed] : rows) EXPECT_EQ(is_hashed_cert_name(name), hashed) << name;
}

TEST(RootCerts, PemYieldsEveryCertificateBlockInOrder) {
  struct Row {
    std::string name, pem;
    std::vector<CertDer> expected;
  };
  // In the first row, the PRIVATE KEY body would fail base64 but is never decoded, the TRUSTED
  // CERTIFICATE block is skipped because labels must match exactly, and the second certificate's
  // body spans two lines.
  const std::vector<Row> rows = {
      {"two certificates among other blocks and text",
       "junk before\n" + block("CERTIFICATE", "AQID") + block("PRIVATE KEY", "not*base64") + "between\n" +
           block("CERTIFICATE", "BAUG\nBw==") + block("TRUSTED CERTIFICATE", "CAkK"),
       {{1, 2, 3}, {4, 5, 6, 7}}},
      {"CRLF line ends and trailing blanks",
       "-----BEGIN CERTIFICATE-----  \r\nAQ\r\nID\r\n-----END CERTIFICATE-----\r\n",
       {{1, 2, 3}}},
      {"no line end after the last boundary",
       "-----BEGIN CERTIFICATE-----\nAQID\n-----END CERTIFICATE-----",
       {{1, 2, 3}}},
      {"no block at all", "hello\n", {}},
      {"empty text", "", {}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto certs = pem_certificates(row.pem);
    ASSERT_TRUE(certs) << certs.error().full();
    EXPECT_EQ(*certs, row.expected);
  }
}

TEST(RootCerts, BrokenCertificateBlocksAreErrors) {
  // A closing line for a different label leaves the CERTIFICATE block open until the text ends, so
  // it counts as unterminated.
  const std::vector<std::pair<std::string, std::string>> rows = {
      {"not base64", block("CERTIFICATE", "AQ*D")},
      {"bad padding", block("CERTIFICATE", "AQI")},
      {"unterminated", "-----BEGIN CERTIFICATE-----\nAQID\n"},
      {"end of another label", "-----BEGIN CERTIFICATE-----\nAQID\n-----END X509 CRL-----\n"},
  };
  for (const auto& [name, pem] : rows) EXPECT_FALSE(pem_certificates(pem)) << name;
}

// A directory of certificate sources, removed at the end.
class CertFiles : public ::testing::Test {
 protected:
  CertFiles() {
    char tmpl[] = "/tmp/vantrel-certs-XXXXXX";
    // mkdtemp fills in the XXXXXX in tmpl itself, and root_ keeps its own copy of the resulting
    // name.
    root_ = mkdtemp(tmpl);
  }
  ~CertFiles() override { fs::remove_all(root_); }

  // Parent directories are created as needed. An existing file is truncated and rewritten, which
  // the native-loading test relies on.
  std::string write(const std::string& name, const std::string& text) {
    const fs::path p = root_ / name;
    fs::create_directories(p.parent_path());
    std::ofstream(p) << text;
    return p.string();
  }
  std::string at(const std::string& name) const { return (root_ / name).string(); }

  fs::path root_;
};

TEST_F(CertFiles, ReadsTheFileAndTheHashedFilesOfTheDirectoryWithoutDuplicates) {
  const std::string file = write("bundle.pem", block("CERTIFICATE", "AQID") + block("CERTIFICATE", "BAUG"));
  write("certs/bbbbbbbb.0", block("CERTIFICATE", "CAkK"));
  write("certs/aaaaaaaa.0", block("CERTIFICATE", "AQID"));  // the same as the file's first
  write("certs/notes.pem", block("CERTIFICATE", "DA0O"));   // not a hashed name
  write("elsewhere/ca.pem", block("CERTIFICATE", "Dw=="));
  fs::create_symlink(at("elsewhere/ca.pem"), at("certs/cccccccc.0"));    // followed
  fs::create_symlink(at("elsewhere/gone.pem"), at("certs/dddddddd.0"));  // dangling: skipped
  fs::create_directory(at("certs/eeeeeeee.0"));                          // not a regular file

  // Expected order: the bundle's two certificates, then the hashed files in sorted order.
  // aaaaaaaa.0 repeats the bundle's first certificate and is dropped. notes.pem, the dangling link
  // and the directory add nothing, and the linked file adds the last entry.
  auto certs = load_cert_sources({file, at("certs"), true});
  ASSERT_TRUE(certs) << certs.error().full();
  EXPECT_EQ(*certs, (std::vector<CertDer>{{1, 2, 3}, {4, 5, 6}, {8, 9, 10}, {15}}));
}

TEST_F(CertFiles, OneFailingSourceIsIgnoredOnlyWhenTheOtherYieldedACertificate) {
  const std::string good_file = write("good.pem", block("CERTIFICATE", "AQID"));
  const std::string empty_file = write("empty.pem", "no certificates here\n");
  const std::string broken_file = write("broken.pem", block("CERTIFICATE", "AQ*D"));
  write("certs/aaaaaaaa.0", block("CERTIFICATE", "BAUG"));
  fs::create_directory(at("empty-dir"));
  const std::string missing = at("missing.pem");
  const std::string missing_dir = at("missing-dir");

  struct Row {
    std::string name;
    CertSources sources;
    std::optional<std::vector<CertDer>> certs;  // nullopt: an error
    std::string error_mentions;
  };
  // The file without certificates loads without error, so the directory's error is the first one
  // and is returned because nothing loaded. With a broken file and an empty directory, the file's
  // decode error is returned. Default CertSources read nothing and succeed with an empty list.
  const std::vector<Row> rows = {
      {"missing file, good directory", {missing, at("certs"), true}, {{{4, 5, 6}}}, ""},
      {"good file, missing directory", {good_file, missing_dir, true}, {{{1, 2, 3}}}, ""},
      {"missing file alone", {missing, std::nullopt, true}, std::nullopt, "SSL_CERT_FILE"},
      {"empty path", {"", std::nullopt, true}, std::nullopt, "SSL_CERT_FILE"},
      {"missing directory alone", {std::nullopt, missing_dir, true}, std::nullopt, "SSL_CERT_DIR"},
      {"both missing: the file's error", {missing, missing_dir, true}, std::nullopt, missing},
      {"broken file, empty directory", {broken_file, at("empty-dir"), true}, std::nullopt, broken_file},
      {"file without certificates, missing directory", {empty_file, missing_dir, true}, std::nullopt, missing_dir},
      {"readable but empty sources", {empty_file, at("empty-dir"), true}, {{}}, ""},
      {"nothing to read", {}, {{}}, ""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto certs = load_cert_sources(row.sources);
    if (row.certs) {
      ASSERT_TRUE(certs) << certs.error().full();
      EXPECT_EQ(*certs, *row.certs);
    } else {
      ASSERT_FALSE(certs);
      // The error's full text must contain the expected path or variable name, which the context
      // added in load_cert_sources supplies.
      EXPECT_NE(certs.error().full().find(row.error_mentions), std::string::npos) << certs.error().full();
    }
  }
}

TEST_F(CertFiles, NativeLoadingFollowsTheVariablesAtEveryCall) {
  const std::string first = write("first.pem", block("CERTIFICATE", "AQID"));
  ASSERT_EQ(setenv("SSL_CERT_FILE", first.c_str(), 1), 0);
  unsetenv("SSL_CERT_DIR");
  auto certs = load_native_certs();
  ASSERT_TRUE(certs) << certs.error().full();
  EXPECT_EQ(*certs, (std::vector<CertDer>{{1, 2, 3}}));

  // Rewriting the same file must change the result, so nothing is cached between calls.
  write("first.pem", block("CERTIFICATE", "BAUG"));
  certs = load_native_certs();
  ASSERT_TRUE(certs) << certs.error().full();
  EXPECT_EQ(*certs, (std::vector<CertDer>{{4, 5, 6}}));

  ASSERT_EQ(setenv("SSL_CERT_FILE", at("missing.pem").c_str(), 1), 0);
  // With SSL_CERT_FILE naming a missing file, the error is returned and no fallback search
  // happens.
  EXPECT_FALSE(load_native_certs());  // the usual locations are not searched then
}

}  // namespace
}  // namespace vantrel::client
