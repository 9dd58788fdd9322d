#include "cli/src/main/fallback_cache.hpp"

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "cli/src/main/config.hpp"
#include "tests/support/temp_dir.hpp"
#include "common/log.hpp"

namespace vantrel::cli {
namespace {

namespace fs = std::filesystem;
using LogLine = std::pair<log::Level, std::string>;

const std::string kKey(64, 'a');

// Comments, an unknown key, an unknown table, no `tls` and no `stealth`.
const std::string kOriginal =
    "# written by hand\n"
    "[client]\n"
    "peer_id = \"alice\"  # me\n"
    "identity_key = \"" + kKey + "\"\n"
    "server_public_key = \"ab12\"\n"
    "server_endpoint = \"vpn.example.com:443\"\n"
    "fallbacks = [\"203.0.113.9\", \"not-an-address\"]\n"
    "colour = \"blue\"\n"
    "\n[extras]\nx = 1\n";

const std::vector<net::IpAddress> kAnnounced = {*net::parse_ip("198.51.100.1"),
                                                *net::parse_ip("2001:0db8:0:0:0:0:0:5")};

Config expected_config() {
  Config c;
  c.client = {"alice", kKey, "ab12", "vpn.example.com:443", {"198.51.100.1", "2001:db8::5"}, false};
  return c;
}

std::vector<LogLine> vantrel_lines(const log::Capture& cap) {
  std::vector<LogLine> out;
  for (auto& r : cap.records()) {
    if (r.target == "vantrel") out.emplace_back(r.level, r.message);
  }
  return out;
}

std::string read_all(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

std::vector<std::string> listing(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

struct stat stat_of(const fs::path& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) throw std::runtime_error("stat " + p.string() + ": " + std::strerror(errno));
  return st;
}

void check(bool ok, const std::string& what) {
  if (!ok) throw std::runtime_error(what + ": " + std::strerror(errno));
}

TEST(CacheFallbacks, RewritesTheWholeDocumentAndKeepsModeAndOwner) {
  testing::TempDir dir;
  const std::string path = dir.write("client.toml", kOriginal);
  check(::chown(path.c_str(), 1234, 1234) == 0, "chown");
  check(::chmod(path.c_str(), 0640) == 0, "chmod");
  log::Capture cap;

  cache_fallbacks(path, kAnnounced);

  EXPECT_EQ(read_all(path), write_config(expected_config()));
  const struct stat st = stat_of(path);
  EXPECT_EQ(st.st_uid, 1234u);
  EXPECT_EQ(st.st_gid, 1234u);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  EXPECT_EQ(listing(dir.path()), std::vector<std::string>{"client.toml"});
  EXPECT_EQ(vantrel_lines(cap), (std::vector<LogLine>{{log::Level::Info, "Cached 2 fallbacks to config file."}}));
}

TEST(CacheFallbacks, ASymbolicLinkStaysALinkToTheRewrittenFile) {
  testing::TempDir dir;
  fs::create_directory(dir.path() / "real");
  const std::string real = dir.write("real/client.toml", kOriginal);
  check(::chmod(real.c_str(), 0600) == 0, "chmod");
  const fs::path link = dir.path() / "client.toml";
  fs::create_symlink(real, link);

  cache_fallbacks(link.string(), kAnnounced);

  EXPECT_TRUE(fs::is_symlink(link));
  EXPECT_EQ(read_all(real), write_config(expected_config()));
  EXPECT_EQ(stat_of(real).st_mode & 07777, 0600u);
  EXPECT_EQ(listing(dir.path() / "real"), std::vector<std::string>{"client.toml"});
}

struct UnreadableCase {
  const char* name;
  std::optional<std::string> content;  // nullopt: deleted since start-up
};

void PrintTo(const UnreadableCase& c, std::ostream* os) { *os << c.name; }

class CacheFallbacksLeavesAlone : public ::testing::TestWithParam<UnreadableCase> {};

TEST_P(CacheFallbacksLeavesAlone, AFileThatNoLongerReadsAsAConfigWithoutALogLine) {
  testing::TempDir dir;
  const fs::path path = dir.path() / "client.toml";
  if (GetParam().content) dir.write("client.toml", *GetParam().content);
  const auto before = listing(dir.path());
  log::Capture cap;

  cache_fallbacks(path.string(), kAnnounced);

  EXPECT_EQ(listing(dir.path()), before);
  if (GetParam().content) {
    EXPECT_EQ(read_all(path), *GetParam().content);
  }
  EXPECT_TRUE(cap.records().empty());
}

INSTANTIATE_TEST_SUITE_P(
    Cases, CacheFallbacksLeavesAlone,
    ::testing::Values(UnreadableCase{"Deleted", std::nullopt},
                      UnreadableCase{"InvalidToml", "[client\npeer_id = \"alice\"\n"},
                      UnreadableCase{"NoClientTable", "[stealth]\nenabled = true\n"},
                      UnreadableCase{"NotUtf8", "[client]\npeer_id = \"\xff\"\n"}),
    [](const auto& info) { return std::string(info.param.name); });

// Write failures that hold for root too, made in a mount namespace of the
// test's own so that nothing reaches the host's mounts.
enum class Fault { ReadOnlyFileSystem, FullDisk, FileIsAMountPoint };

struct FaultCase {
  const char* name;
  Fault fault;
  const char* os_error;
};

void PrintTo(const FaultCase& c, std::ostream* os) { *os << c.name; }

class CacheFallbacksWriteFailure : public ::testing::TestWithParam<FaultCase> {
 protected:
  CacheFallbacksWriteFailure() {
    check(::unshare(CLONE_NEWNS) == 0, "unshare mount namespace");
    check(::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0, "make mounts private");
    fs::create_directory(mnt);
  }
  ~CacheFallbacksWriteFailure() override {
    // Before the directory goes: it cannot be removed while mounted on.
    for (auto it = mounts.rbegin(); it != mounts.rend(); ++it) ::umount2(it->c_str(), MNT_DETACH);
  }

  void mount_tmpfs(const char* options) {
    check(::mount("tmpfs", mnt.c_str(), "tmpfs", 0, options) == 0, "mount tmpfs");
    mounts.push_back(mnt);
  }

  // Leaves `mnt/client.toml` holding kOriginal, with the fault in place.
  void arrange(Fault fault) {
    switch (fault) {
      case Fault::ReadOnlyFileSystem:
        mount_tmpfs("size=64k");
        dir.write("mnt/client.toml", kOriginal);
        check(::mount(nullptr, mnt.c_str(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr) == 0, "remount read-only");
        break;
      case Fault::FullDisk:
        mount_tmpfs("size=8k");
        dir.write("mnt/client.toml", kOriginal);
        fill(mnt / "filler");
        break;
      case Fault::FileIsAMountPoint: {
        dir.write("mnt/client.toml", "");
        const std::string source = dir.write("source.toml", kOriginal);
        const std::string target = (mnt / "client.toml").string();
        check(::mount(source.c_str(), target.c_str(), nullptr, MS_BIND, nullptr) == 0, "bind mount");
        mounts.push_back(target);
        break;
      }
    }
  }

  static void fill(const fs::path& p) {
    int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    check(fd >= 0, "open filler");
    const std::string block(4096, 'x');
    while (::write(fd, block.data(), block.size()) > 0) {
    }
    const int err = errno;
    ::close(fd);
    errno = err;
    check(err == ENOSPC, "fill the file system");
  }

  testing::TempDir dir;
  const fs::path mnt = dir.path() / "mnt";
  std::vector<fs::path> mounts;
};

TEST_P(CacheFallbacksWriteFailure, LogsTheOsErrorAndLeavesTheFileAsItWas) {
  arrange(GetParam().fault);
  const fs::path path = mnt / "client.toml";
  const auto before = listing(mnt);
  const auto mode = stat_of(path).st_mode;
  ASSERT_EQ(read_all(path), kOriginal);
  log::Capture cap;

  cache_fallbacks(path.string(), kAnnounced);

  EXPECT_EQ(vantrel_lines(cap),
            (std::vector<LogLine>{{log::Level::Error, std::string("Failed to cache fallbacks to config file: ") +
                                                          GetParam().os_error}}));
  EXPECT_EQ(read_all(path), kOriginal);
  EXPECT_EQ(stat_of(path).st_mode, mode);
  EXPECT_EQ(listing(mnt), before) << "the temporary file was left behind";
}

INSTANTIATE_TEST_SUITE_P(
    Cases, CacheFallbacksWriteFailure,
    ::testing::Values(FaultCase{"ReadOnlyFileSystem", Fault::ReadOnlyFileSystem, "Read-only file system"},
                      FaultCase{"FullDisk", Fault::FullDisk, "No space left on device"},
                      FaultCase{"FileIsAMountPoint", Fault::FileIsAMountPoint, "Device or resource busy"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace vantrel::cli
