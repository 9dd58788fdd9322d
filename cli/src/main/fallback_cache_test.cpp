/*
 * Tests cache_fallbacks against real files in temporary directories. Each test writes a
 * configuration and sets up whatever the case needs (owner, mode, extended attributes, mounts or a
 * file-system user), calls cache_fallbacks with two announced addresses, then checks the file's
 * bytes, inode, owner, mode, the directory listing and the lines logged to the "vantrel" target.
 * Setup steps go through check, which throws, so a setup that fails ends the test as a failure
 * instead of testing something else. PrivateMounts keeps mounts out of the host's view, and AsUser
 * drops root's rights over files for a scope. The last test calls locate_file, open_regular_file
 * and replace_file directly so that it can swap the name between reading and writing.
 */
#include "cli/src/main/fallback_cache.hpp"

#include <endian.h>
#include <fcntl.h>
#include <linux/posix_acl.h>
#include <linux/posix_acl_xattr.h>
#include <sched.h>
#include <sys/fsuid.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "cli/src/main/config_edit.hpp"
#include "cli/src/main/replace_file.hpp"
#include "cli/src/main/settings.hpp"
#include "common/test/log_capture.hpp"
#include "tests/support/temp_dir.hpp"

namespace vantrel::cli {
namespace {

namespace fs = std::filesystem;
using LogLine = std::pair<log::Level, std::string>;

// A key text of 64 characters, placed as identity_key in each configuration written here.
const std::string kKey(64, 'a');

// Comments, an unknown key, an unknown table, no `tls` and no `stealth`.
const std::string kOriginal =
    "# written by hand\n"
    "[client]\n"
    "peer_id = \"alice\"  # me\n"
    "identity_key = \"" +
    kKey +
    "\"\n"
    "server_public_key = \"ab12\"\n"
    "server_endpoint = \"vpn.example.com:443\"\n"
    "fallbacks = [\"203.0.113.9\", \"not-an-address\"]\n"
    "colour = \"blue\"\n"
    "\n[extras]\nx = 1\n";

// The IPv6 address is written in full, while kCached expects "2001:db8::5", so a pass also shows
// that the cached texts are address_text's shortened form and not the announced spelling.
const std::vector<net::IpAddress> kAnnounced = {*net::parse_ip("198.51.100.1"),
                                                *net::parse_ip("2001:0db8:0:0:0:0:0:5")};

// kOriginal with the announced addresses, every other byte as it was.
const std::string kCached =
    "# written by hand\n"
    "[client]\n"
    "peer_id = \"alice\"  # me\n"
    "identity_key = \"" +
    kKey +
    "\"\n"
    "server_public_key = \"ab12\"\n"
    "server_endpoint = \"vpn.example.com:443\"\n"
    "fallbacks = [\"198.51.100.1\", \"2001:db8::5\"]\n"
    "colour = \"blue\"\n"
    "\n[extras]\nx = 1\n";

// Only records of the "vantrel" target, the one cache_fallbacks logs to, are kept. Tests compare
// the whole vector, so each one asserts both the exact lines and that there are no others.
std::vector<LogLine> vantrel_lines(const log::Capture& cap) {
  std::vector<LogLine> out;
  for (auto& r : cap.records()) {
    if (r.target == "vantrel") out.emplace_back(r.level, r.message);
  }
  return out;
}

// Read in binary so that bytes compare exactly. A path that cannot be opened reads as an empty
// string instead of failing.
std::string read_all(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// Sorted so that comparisons do not depend on the order the directory yields. Tests use it to show
// that no temporary file was left next to the configuration.
std::vector<std::string> listing(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// Uses stat, not lstat, so a symbolic link reports its target. A failure throws with the errno
// text instead of returning zeros.
struct stat stat_of(const fs::path& p) {
  struct stat st{};
  if (::stat(p.c_str(), &st) != 0) throw std::runtime_error("stat " + p.string() + ": " + std::strerror(errno));
  return st;
}

// errno is read when the condition is false, so the message shows the error of the last call that
// set it. With calls joined by &&, that is the call that failed.
void check(bool ok, const std::string& what) {
  if (!ok) throw std::runtime_error(what + ": " + std::strerror(errno));
}

// The file is given another owner and mode 0640 before the call, so that a replacement has to
// carry both over. The listing shows that no temporary file stays behind.
TEST(CacheFallbacks, ChangesOnlyTheFallbacksAndKeepsModeAndOwner) {
  testing::TempDir dir;
  const std::string path = dir.write("client.toml", kOriginal);
  // Giving a file to another uid needs root's rights, as do most tests here.
  check(::chown(path.c_str(), 1234, 1234) == 0, "chown");
  check(::chmod(path.c_str(), 0640) == 0, "chmod");
  log::Capture cap;

  cache_fallbacks(path, kAnnounced);

  EXPECT_EQ(read_all(path), kCached);
  const struct stat st = stat_of(path);
  EXPECT_EQ(st.st_uid, 1234u);
  EXPECT_EQ(st.st_gid, 1234u);
  // Masking with 07777 drops the file-type bits and keeps the permission, set-id and sticky bits.
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  EXPECT_EQ(listing(dir.path()), std::vector<std::string>{"client.toml"});
  EXPECT_EQ(vantrel_lines(cap), (std::vector<LogLine>{{log::Level::Info, "Cached 2 fallbacks to config file."}}));
}

// The link is what is passed in. Afterwards it must still be a link, the target must hold kCached
// with its mode, and the target's directory must hold no leftover file, so the work happened
// beside the target and not beside the link.
TEST(CacheFallbacks, ASymbolicLinkStaysALinkToTheRewrittenFile) {
  testing::TempDir dir;
  fs::create_directory(dir.path() / "real");
  const std::string real = dir.write("real/client.toml", kOriginal);
  check(::chmod(real.c_str(), 0600) == 0, "chmod");
  const fs::path link = dir.path() / "client.toml";
  fs::create_symlink(real, link);

  cache_fallbacks(link.string(), kAnnounced);

  EXPECT_TRUE(fs::is_symlink(link));
  EXPECT_EQ(read_all(real), kCached);
  EXPECT_EQ(stat_of(real).st_mode & 07777, 0600u);
  EXPECT_EQ(listing(dir.path() / "real"), std::vector<std::string>{"client.toml"});
}

// Root writes no file that another user may have put in place: the file,
// its directory and those above are writable by their owner and root alone,
// or the directory is sticky and the file root's.
TEST(CacheFallbacks, APathAnotherUserMayHavePreparedIsNotWritten) {
  // A non-root uid that stands for another user in the cases below.
  constexpr uid_t kUser = 65534;
  struct Case {
    const char* name;
    mode_t above_mode;  // the directory above the file's
    mode_t dir_mode;
    uid_t dir_owner;
    mode_t file_mode;
    uid_t file_owner;
    // With <above>, <dir> and <file> for the case's paths; nullopt: cached.
    std::optional<std::string> reason;
  };
  // The shared tail of every expected reason. Each case adds the path, the mode in octal and, for
  // a sticky directory, the file's owner.
  const std::string writable = " can be written by users other than its owner and root";
  // Example: in "a directory above writable by its group", the directory and file belong to kUser
  // with safe modes, but the case directory above them is 0775 and stays root's. The reason
  // therefore names <above>, so the check looks beyond the file's own directory.
  const Case cases[] = {
      {"root's own", 0755, 0755, 0, 0600, 0, std::nullopt},
      {"the user's file in the user's directory", 0755, 0755, kUser, 0600, kUser, std::nullopt},
      {"the file writable by its group", 0755, 0755, 0, 0660, 0, "file <file>" + writable + " (mode 0660)"},
      {"the directory writable by anyone", 0755, 0777, 0, 0600, 0, "directory <dir>" + writable + " (mode 0777)"},
      {"a directory above writable by its group", 0775, 0755, kUser, 0600, kUser,
       "directory <above>" + writable + " (mode 0775)"},
      {"a sticky directory, root's file", 0755, 01777, 0, 0600, 0, std::nullopt},
      {"a sticky directory, another user's file", 0755, 01777, 0, 0600, kUser,
       "directory <dir>" + writable + " (mode 1777), and <file> in it belongs to uid 65534"},
  };
  testing::TempDir tmp;
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case works under its own numbered directory, so modes and owners set for one case do
    // not reach the next.
    const std::string above = tmp.file("case" + std::to_string(++n));
    const std::string dir = above + "/conf";
    const std::string path = dir + "/client.toml";
    fs::create_directories(dir);
    std::ofstream(path, std::ios::binary) << kOriginal;
    // The modes are set after writing because files and directories created here get modes shaped
    // by the umask.
    check(::chmod(above.c_str(), c.above_mode) == 0 && ::chmod(dir.c_str(), c.dir_mode) == 0 &&
              ::chmod(path.c_str(), c.file_mode) == 0,
          "chmod");
    // Only the configuration's directory and file change owner. The directory above keeps the
    // test's owner, root, so its write bits alone decide the "above" case.
    check(::chown(dir.c_str(), c.dir_owner, c.dir_owner) == 0 && ::chown(path.c_str(), c.file_owner, c.file_owner) == 0,
          "chown");
    log::Capture cap;

    cache_fallbacks(path, kAnnounced);

    // The placeholders are swapped for this case's paths. Each search starts from the beginning
    // again after a replacement, and this ends because the inserted paths hold no placeholder.
    if (c.reason) {
      std::string reason = *c.reason;
      for (const auto& [name, value] :
           {std::pair<std::string, std::string>{"<above>", above}, {"<dir>", dir}, {"<file>", path}}) {
        for (auto at = reason.find(name); at != std::string::npos; at = reason.find(name)) {
          reason.replace(at, name.size(), value);
        }
      }
      EXPECT_EQ(vantrel_lines(cap),
                (std::vector<LogLine>{{log::Level::Warn, "Not caching fallbacks to config file: " + reason}}));
      // A refused case must leave every byte as it was, not just log.
      EXPECT_EQ(read_all(path), kOriginal);
    } else {
      EXPECT_EQ(vantrel_lines(cap), (std::vector<LogLine>{{log::Level::Info, "Cached 2 fallbacks to config file."}}));
      EXPECT_EQ(read_all(path), kCached);
      // A cached case keeps the file's owner, including kUser's file that root rewrote.
      EXPECT_EQ(stat_of(path).st_uid, c.file_owner);
    }
    // Both branches check the listing, so neither a refusal nor a write may leave a temporary
    // file.
    EXPECT_EQ(listing(dir), std::vector<std::string>{"client.toml"});
  }
}

// The extended attributes of `path`, by name.
std::map<std::string, std::string> xattrs(const std::string& path) {
  // Buffers are fixed at 4096 bytes, which is enough for the few short attributes set here. A
  // larger list makes the call fail and check throws.
  std::map<std::string, std::string> out;
  std::string names(4096, '\0');
  const ssize_t n = ::listxattr(path.c_str(), names.data(), names.size());
  check(n >= 0, "listxattr " + path);
  names.resize(static_cast<std::size_t>(n));
  // listxattr gives names ended by NUL bytes. Example: "a\0bc\0" with n = 5 reads "a" at 0, finds
  // the NUL at 1 and moves to 2, reads "bc", finds the NUL at 4 and moves to 5, which equals the
  // size, so the loop ends.
  for (std::size_t at = 0; at < names.size(); at = names.find('\0', at) + 1) {
    const std::string name = names.c_str() + at;
    std::string value(4096, '\0');
    const ssize_t size = ::getxattr(path.c_str(), name.c_str(), value.data(), value.size());
    check(size >= 0, "getxattr " + name);
    value.resize(static_cast<std::size_t>(size));
    out[name] = value;
  }
  return out;
}

// A POSIX ACL in the kernel's xattr form: the owner `owner_perm`, user
// `user` read only, the owning group nothing, the mask read, others nothing.
std::string acl_granting_read(std::uint16_t owner_perm, std::uint32_t user) {
  // Every field is stored little-endian, the byte order of the kernel's xattr form of an ACL,
  // whatever the host's order.
  const auto entry = [](std::uint16_t tag, std::uint16_t perm, std::uint32_t id) {
    posix_acl_xattr_entry e{htole16(tag), htole16(perm), htole32(id)};
    return std::string(reinterpret_cast<const char*>(&e), sizeof e);
  };
  const posix_acl_xattr_header header{htole32(POSIX_ACL_XATTR_VERSION)};
  // Entries go in ascending tag order, and the named user entry comes with a mask entry; the
  // kernel refuses an ACL that breaks either rule. An owner of read and write, a mask of read and
  // others of nothing give the mode 0640 the test sets.
  return std::string(reinterpret_cast<const char*>(&header), sizeof header) +
         entry(ACL_USER_OBJ, owner_perm, ACL_UNDEFINED_ID) + entry(ACL_USER, ACL_READ, user) +
         entry(ACL_GROUP_OBJ, 0, ACL_UNDEFINED_ID) + entry(ACL_MASK, ACL_READ, ACL_UNDEFINED_ID) +
         entry(ACL_OTHER, 0, ACL_UNDEFINED_ID);
}

// Flags 0 create the attribute or replace one of the same name.
void set_xattr(const std::string& path, const std::string& name, const std::string& value) {
  check(::setxattr(path.c_str(), name.c_str(), value.data(), value.size(), 0) == 0, "setxattr " + name);
}

// The new file has the old one's extended attributes, no more and no less:
// without its ACL, a file of mode 0640 would be readable by its group (the
// mode's group bits are the ACL's mask), and a directory's default ACL would
// give the new file readers the old one did not have.
TEST(CacheFallbacks, TheReplacementHasTheExtendedAttributesOfTheFile) {
  // OnTheFile gives the file its own ACL and plain attributes. DefaultAclOfTheDirectory sets the
  // directory's default ACL after the file is written, so the file has none, but a new file made
  // in that directory would inherit one.
  enum class Attributes { OnTheFile, DefaultAclOfTheDirectory };
  struct Case {
    const char* name;
    Attributes attributes;
  };
  const Case cases[] = {
      {"an ACL, a user and a trusted attribute", Attributes::OnTheFile},
      {"none, in a directory with a default ACL", Attributes::DefaultAclOfTheDirectory},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir dir;
    const std::string path = dir.write("client.toml", kOriginal);
    check(::chmod(path.c_str(), 0640) == 0, "chmod");
    switch (c.attributes) {
      case Attributes::OnTheFile:
        set_xattr(path, "system.posix_acl_access", acl_granting_read(ACL_READ | ACL_WRITE, 65534));
        set_xattr(path, "user.origin", "written by hand");
        // The value holds a NUL byte, so a copy that stops at the first NUL instead of using the
        // length would make the comparison fail.
        set_xattr(path, "trusted.vantrel-test", std::string("\0\1\2", 3));
        break;
      case Attributes::DefaultAclOfTheDirectory:
        set_xattr(dir.path().string(), "system.posix_acl_default",
                  acl_granting_read(ACL_READ | ACL_WRITE | ACL_EXECUTE, 65534));
        break;
    }
    // Captured before the call. In the default-ACL case this map is empty, and an equal map
    // afterwards shows that whatever the new file inherited was removed.
    const auto before = xattrs(path);
    const struct stat st_before = stat_of(path);

    cache_fallbacks(path, kAnnounced);

    EXPECT_EQ(read_all(path), kCached);
    // A new inode shows that the replacement path ran, the one where attributes must be copied. A
    // rewrite in place would keep them without trying.
    EXPECT_NE(stat_of(path).st_ino, st_before.st_ino) << "replaced, not rewritten in place";
    EXPECT_EQ(xattrs(path), before);
    // The whole st_mode is compared, file type included, because an ACL change would also show in
    // the group bits.
    EXPECT_EQ(stat_of(path).st_mode, st_before.st_mode);
  }
}

// The start-up reads at most kMaxConfigFileSize bytes: an edit past that
// would keep every later run from starting.
TEST(CacheFallbacks, AnEditPastTheSizeTheStartUpReadsIsNotWritten) {
  // A small configuration without fallbacks. Adding the list grows it by `growth` bytes, and the
  // test assumes a comment line after it does not change that growth.
  const std::string head = "[client]\npeer_id = \"alice\"\nidentity_key = \"" + kKey +
                           "\"\nserver_public_key = \"ab12\"\nserver_endpoint = \"vpn.example.com:443\"\n";
  const std::vector<std::string> texts = {"198.51.100.1", "2001:db8::5"};
  auto edited_head = edit_fallbacks(head, texts);
  ASSERT_TRUE(edited_head && *edited_head);
  const std::size_t growth = (*edited_head)->size() - head.size();
  // `head`, then a comment line that makes the edited text `edited_size` long.
  const auto padded = [&](std::size_t edited_size) {
    // The padding is sized to land exactly on the target. Example: with head length h and growth
    // g, the text is h + 1 + (edited_size - g - h - 2) + 1 = edited_size - g, so after the edit it
    // is edited_size long.
    return head + "#" + std::string(edited_size - growth - head.size() - 2, 'x') + "\n";
  };
  struct Case {
    const char* name;
    std::size_t edited_size;
    bool written;
  };
  // The two cases sit on either side of the boundary, so the limit is allowed to be reached but
  // not passed.
  const Case cases[] = {
      {"up to the limit", kMaxConfigFileSize, true},
      {"one byte past it", kMaxConfigFileSize + 1, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir dir;
    const std::string original = padded(c.edited_size);
    const std::string path = dir.write("client.toml", original);
    log::Capture cap;

    cache_fallbacks(path, kAnnounced);

    if (c.written) {
      EXPECT_EQ(vantrel_lines(cap), (std::vector<LogLine>{{log::Level::Info, "Cached 2 fallbacks to config file."}}));
      EXPECT_EQ(read_all(path).size(), c.edited_size);
      // The written file is read the way the next start would read it, showing that a file exactly
      // at the limit is still accepted.
      auto next_start = read_text_file(path);
      EXPECT_TRUE(next_start) << next_start.error().full();
    } else {
      EXPECT_EQ(vantrel_lines(cap),
                (std::vector<LogLine>{{log::Level::Warn,
                                       "Not caching fallbacks to config file: the edited file (1048577 bytes) would "
                                       "be larger than 1048576 bytes, the limit for a configuration file"}}));
      // Not compared by EXPECT_EQ, which would print a megabyte.
      EXPECT_TRUE(read_all(path) == original) << "rewritten: now " << read_all(path).size() << " bytes";
    }
  }
}

// Every reconnection announces the same list again: the file is not
// written at all, not even replaced by the same bytes.
TEST(CacheFallbacks, TheSameFallbacksAgainLeaveTheFileUntouched) {
  testing::TempDir dir;
  const std::string path = dir.write("client.toml", kCached);
  // An mtime no write could keep.
  const struct timespec old_times[2] = {{1'000'000'000, 0}, {1'000'000'000, 0}};
  // Flags 0 follow links. Both access and modification times are set to the same second.
  check(::utimensat(AT_FDCWD, path.c_str(), old_times, 0) == 0, "utimensat");
  const struct stat before = stat_of(path);
  log::Capture cap;

  cache_fallbacks(path, kAnnounced);

  const struct stat after = stat_of(path);
  // Same inode and same mtime together rule out both a replacement and a rewrite in place with
  // identical bytes.
  EXPECT_EQ(after.st_ino, before.st_ino);
  EXPECT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);
  EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
  EXPECT_EQ(read_all(path), kCached);
  EXPECT_EQ(listing(dir.path()), std::vector<std::string>{"client.toml"});
  EXPECT_EQ(vantrel_lines(cap),
            (std::vector<LogLine>{{log::Level::Debug, "Config file already lists the 2 fallbacks; not rewritten."}}));
}

// One way a file can stop reading as a configuration after start-up.
struct UnreadableCase {
  const char* name;
  std::optional<std::string> content;  // nullopt: deleted since start-up
};

// gtest prints a parameter with this overload, so failures show the case name instead of raw
// bytes.
void PrintTo(const UnreadableCase& c, std::ostream* os) { *os << c.name; }

class CacheFallbacksLeavesAlone : public ::testing::TestWithParam<UnreadableCase> {};

// cache_fallbacks stops at locate, open, read or parse for each of these cases. The test checks
// that there are no records on any target, which is stricter than vantrel_lines, and that the
// directory and content stay as they were.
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

// The case name becomes the test's suffix, so each name must be letters and digits only, as gtest
// requires.
INSTANTIATE_TEST_SUITE_P(Cases, CacheFallbacksLeavesAlone,
                         ::testing::Values(UnreadableCase{"Deleted", std::nullopt},
                                           UnreadableCase{"InvalidToml", "[client\npeer_id = \"alice\"\n"},
                                           UnreadableCase{"NoClientTable", "[stealth]\nenabled = true\n"},
                                           UnreadableCase{"NotUtf8", "[client]\npeer_id = \"\xff\"\n"}),
                         [](const auto& info) { return std::string(info.param.name); });

// A mount namespace of the test's own, so that nothing reaches the host's
// mounts; every mount made here is undone when the test ends.
class PrivateMounts {
 protected:
  // Needs the rights to make a mount namespace. Marking every mount private as well stops mounts
  // made here from propagating back to mounts shared with the host.
  PrivateMounts() {
    check(::unshare(CLONE_NEWNS) == 0, "unshare mount namespace");
    check(::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0, "make mounts private");
  }
  // Reverse order undoes a mount made on top of an earlier one first, such as a file bound inside
  // a tmpfs. This runs before the member `dir` is destroyed, so the directories can then be
  // removed.
  ~PrivateMounts() {
    // Before the directories go: they cannot be removed while mounted on.
    for (auto it = mounts.rbegin(); it != mounts.rend(); ++it) ::umount2(it->c_str(), MNT_DETACH);
  }

  // The mount is recorded so that the destructor undoes it.
  void mount_tmpfs(const fs::path& at, const char* options) {
    check(::mount("tmpfs", at.c_str(), "tmpfs", 0, options) == 0, "mount tmpfs");
    mounts.push_back(at);
  }
  // `at`, an existing file, shows `source` from now on.
  void bind_file(const fs::path& source, const fs::path& at) {
    // A bind mount needs an existing file at `at` to cover. After this, rename onto that name
    // fails because it is a mount point.
    check(::mount(source.c_str(), at.c_str(), nullptr, MS_BIND, nullptr) == 0, "bind mount");
    mounts.push_back(at);
  }
  // Changes the mount already recorded at `at` and adds none, so there is nothing to record.
  static void remount_read_only(const fs::path& at) {
    check(::mount(nullptr, at.c_str(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr) == 0, "remount read-only");
  }

  testing::TempDir dir;
  std::vector<fs::path> mounts;
};

// Write failures that hold for root too.
enum class Fault { ReadOnlyFileSystem, FullDisk };

// os_error is the strerror text expected after the log line's fixed prefix.
struct FaultCase {
  const char* name;
  Fault fault;
  const char* os_error;
};

void PrintTo(const FaultCase& c, std::ostream* os) { *os << c.name; }

class CacheFallbacksWriteFailure : public PrivateMounts, public ::testing::TestWithParam<FaultCase> {
 protected:
  // mnt can use dir because base classes, PrivateMounts among them, are built before this class's
  // members. The directory must exist before anything is mounted on it.
  CacheFallbacksWriteFailure() { fs::create_directory(mnt); }

  // Leaves `mnt/client.toml` holding kOriginal, with the fault in place.
  void arrange(Fault fault) {
    switch (fault) {
      case Fault::ReadOnlyFileSystem:
        // The file is written while the tmpfs is still writable, then the whole file system
        // becomes read-only, so the file reads normally but no write of any kind can succeed.
        mount_tmpfs(mnt, "size=64k");
        dir.write("mnt/client.toml", kOriginal);
        remount_read_only(mnt);
        break;
      case Fault::FullDisk:
        // A small tmpfs that fill uses up after the file is written, leaving no room for a
        // replacement.
        mount_tmpfs(mnt, "size=8k");
        dir.write("mnt/client.toml", kOriginal);
        fill(mnt / "filler");
        break;
    }
  }

  // Writes 4096-byte blocks until write stops returning a positive count. errno is saved across
  // close and restored, so that check, which needs ENOSPC, reports the write's error.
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

  const fs::path mnt = dir.path() / "mnt";
};

// The mode and listing are taken after arrange, so the expectations compare against the faulted
// state and not against the test's own files.
TEST_P(CacheFallbacksWriteFailure, LogsTheOsErrorAndLeavesTheFileAsItWas) {
  arrange(GetParam().fault);
  const fs::path path = mnt / "client.toml";
  const auto before = listing(mnt);
  const auto mode = stat_of(path).st_mode;
  ASSERT_EQ(read_all(path), kOriginal);
  log::Capture cap;

  cache_fallbacks(path.string(), kAnnounced);

  EXPECT_EQ(vantrel_lines(cap),
            (std::vector<LogLine>{
                {log::Level::Error, std::string("Failed to cache fallbacks to config file: ") + GetParam().os_error}}));
  EXPECT_EQ(read_all(path), kOriginal);
  EXPECT_EQ(stat_of(path).st_mode, mode);
  // A replacement that fails partway must remove its temporary file, which the unchanged listing
  // shows.
  EXPECT_EQ(listing(mnt), before) << "the temporary file was left behind";
}

INSTANTIATE_TEST_SUITE_P(Cases, CacheFallbacksWriteFailure,
                         ::testing::Values(FaultCase{"ReadOnlyFileSystem", Fault::ReadOnlyFileSystem,
                                                     "Read-only file system"},
                                           FaultCase{"FullDisk", Fault::FullDisk, "No space left on device"}),
                         [](const auto& info) { return std::string(info.param.name); });

// File accesses of this thread checked as another user, without root's
// rights over files, until the end of the scope.
class AsUser {
 public:
  // setfsuid returns the previous id and reports no failure, so it is called again with -1, an id
  // it will not set. That changes nothing and returns the current id, which must be uid.
  AsUser(uid_t uid, gid_t gid) {
    ::setfsgid(gid);
    ::setfsuid(uid);
    check(static_cast<uid_t>(::setfsuid(static_cast<uid_t>(-1))) == uid, "setfsuid");
  }
  // Both ids go back to root when the scope ends. Copying is deleted so that this restore runs
  // only once.
  ~AsUser() {
    ::setfsuid(0);
    ::setfsgid(0);
  }
  AsUser(const AsUser&) = delete;
  AsUser& operator=(const AsUser&) = delete;
};

class CacheFallbacksInPlace : public PrivateMounts, public ::testing::Test {};

// Where no temporary file can be made or renamed into place but the file
// itself can be written, the text is rewritten in place: owner and mode stay
// and nothing is left behind. Where neither works, the file stays as it was.
TEST_F(CacheFallbacksInPlace, WhereRenamingCannotWorkTheFileIsRewrittenInPlace) {
  // Case walk: a bind-mounted file cannot be renamed onto; a read-only tmpfs directory holds a
  // bound file from the writable disk; kUser may not add files to a root directory; in a directory
  // kUser may write, a copy could not be given the file's group 1234; and in NothingWritable the
  // file is 0444 too, so the error is expected.
  constexpr uid_t kUser = 65534;
  constexpr gid_t kOtherGroup = 1234;
  check(::chmod(dir.path().c_str(), 0755) == 0, "chmod");  // the user may look inside
  enum class Obstacle { BindMountedFile, ReadOnlyDirectory, DirectoryNotTheUsers, GroupNotTheUsers, NothingWritable };
  struct Case {
    const char* name;
    Obstacle obstacle;
    const char* error;  // nullptr: rewritten
  };
  const Case cases[] = {
      {"a bind-mounted single file: rename is busy", Obstacle::BindMountedFile, nullptr},
      {"a writable file in a read-only directory", Obstacle::ReadOnlyDirectory, nullptr},
      {"a directory the user may not write", Obstacle::DirectoryNotTheUsers, nullptr},
      {"a file whose group the user may not give", Obstacle::GroupNotTheUsers, nullptr},
      {"neither the directory nor the file writable", Obstacle::NothingWritable, "Permission denied"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path where = dir.path() / fmt::format("case{}", ++n);
    fs::create_directory(where);
    const fs::path path = where / "client.toml";
    // For bind cases the bytes live in the source file, and `path` is only the mount point showing
    // them.
    fs::path shown = path;  // where the file's content lives
    bool as_user = false;
    switch (c.obstacle) {
      case Obstacle::BindMountedFile:
        // An empty file is written first so that the bind mount has something to cover. dir.write
        // takes a path relative to dir, hence lexically_relative.
        dir.write(path.lexically_relative(dir.path()).string(), "");
        shown = dir.write(fmt::format("source{}.toml", n), kOriginal);
        bind_file(shown, path);
        break;
      case Obstacle::ReadOnlyDirectory:
        mount_tmpfs(where, "size=64k");
        dir.write(path.lexically_relative(dir.path()).string(), "");
        shown = dir.write(fmt::format("source{}.toml", n), kOriginal);
        bind_file(shown, path);
        remount_read_only(where);
        break;
      case Obstacle::DirectoryNotTheUsers:
      case Obstacle::NothingWritable:
        dir.write(path.lexically_relative(dir.path()).string(), kOriginal);
        check(::chown(path.c_str(), kUser, kUser) == 0, "chown");
        check(::chmod(path.c_str(), c.obstacle == Obstacle::NothingWritable ? 0444 : 0600) == 0, "chmod");
        as_user = true;
        break;
      case Obstacle::GroupNotTheUsers:
        check(::chown(where.c_str(), kUser, kUser) == 0, "chown");
        dir.write(path.lexically_relative(dir.path()).string(), kOriginal);
        check(::chown(path.c_str(), kUser, kOtherGroup) == 0, "chown");
        check(::chmod(path.c_str(), 0640) == 0, "chmod");
        as_user = true;
        break;
    }
    const struct stat before = stat_of(path);
    const auto names = listing(where);
    log::Capture cap;

    {
      // Optional so that only user cases drop root's rights. The block ends the switch before the
      // checks below read and stat as root.
      std::optional<AsUser> user;
      if (as_user) user.emplace(kUser, kUser);
      cache_fallbacks(path.string(), kAnnounced);
    }

    const LogLine outcome =
        c.error ? LogLine{log::Level::Error, std::string("Failed to cache fallbacks to config file: ") + c.error}
                : LogLine{log::Level::Info, "Cached 2 fallbacks to config file."};
    EXPECT_EQ(vantrel_lines(cap), std::vector<LogLine>{outcome});
    EXPECT_EQ(read_all(shown), c.error ? kOriginal : kCached);
    const struct stat after = stat_of(path);
    // Every case, including the failure, must keep the inode, owner, group and mode, which shows
    // the file was rewritten in place and not replaced.
    EXPECT_EQ(after.st_ino, before.st_ino) << "the same file, not a new one";
    EXPECT_EQ(after.st_uid, before.st_uid);
    EXPECT_EQ(after.st_gid, before.st_gid);
    EXPECT_EQ(after.st_mode, before.st_mode);
    EXPECT_EQ(listing(where), names) << "the temporary file was left behind";
  }
}

// Where only the rewrite in place can work (the user may not add a file to
// the directory), it writes the very file that was read or nothing: a name
// swapped since for a link or for another file is refused, and what it leads
// to is not written.
TEST(ReplaceFile, RewritesInPlaceOnlyTheFileThatWasRead) {
  // The file is located and opened as kUser, then root swaps the name, and replace_file runs as
  // kUser again. The directory is root's, so the rewrite in place is the only path left. A pass
  // needs the error shown and no byte written to either file.
  constexpr uid_t kUser = 65534;
  enum class Swap { SymbolicLink, OtherFile };
  struct Case {
    const char* name;
    Swap swap;
    const char* error;
  };
  const Case cases[] = {
      {"a symbolic link to another file of the user's", Swap::SymbolicLink, "Too many levels of symbolic links"},
      {"another file of the user's", Swap::OtherFile, "the file was replaced since it was read"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir dir;
    check(::chmod(dir.path().c_str(), 0755) == 0, "chmod");
    const std::string path = dir.write("client.toml", kOriginal);
    const std::string other = dir.write("other.toml", kOriginal);
    for (const std::string& p : {path, other}) {
      check(::chown(p.c_str(), kUser, kUser) == 0 && ::chmod(p.c_str(), 0600) == 0, "chown");
    }
    std::optional<FileLocation> location;
    std::optional<OpenedFile> original;
    {
      AsUser user(kUser, kUser);
      auto located = locate_file(path);
      ASSERT_TRUE(located) << located.error().full();
      location.emplace(std::move(*located));
      auto opened = open_regular_file(*location);
      ASSERT_TRUE(opened) << opened.error().full();
      original.emplace(std::move(*opened));
    }
    // The swap runs as root because only root may change this directory. The file that was read
    // keeps its content under a new name, so the test can check that it was not written.
    fs::rename(path, path + ".read");
    switch (c.swap) {
      // A link at the name must make the write fail with ELOOP, the error of an open that will not
      // follow a final symbolic link.
      case Swap::SymbolicLink: fs::create_symlink(other, path); break;
      case Swap::OtherFile: fs::create_hard_link(other, path); break;
    }

    // Declared outside the block so that the result outlives the AsUser scope.
    Result<void> replaced;
    {
      AsUser user(kUser, kUser);
      replaced = replace_file(*location, *original, kCached);
    }

    ASSERT_FALSE(replaced);
    EXPECT_EQ(replaced.error().full(), c.error);
    EXPECT_EQ(read_all(other), kOriginal);
    EXPECT_EQ(read_all(path + ".read"), kOriginal);
    // Only the three names remain: no temporary file was made, and the swapped-in name is still in
    // place.
    EXPECT_EQ(listing(dir.path()), (std::vector<std::string>{"client.toml", "client.toml.read", "other.toml"}));
  }
}

}  // namespace
}  // namespace vantrel::cli
