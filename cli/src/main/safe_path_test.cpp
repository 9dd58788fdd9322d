// The rule for what root may trust of a path (owner, mode, sticky bit and
// the owner of the entry below, for the file and each directory above it),
// and the walk that opens a directory without following links.
#include "cli/src/main/safe_path.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/temp_dir.hpp"

namespace vantrel::cli {
namespace {

namespace fs = std::filesystem;

// The builders add the type bits so that kind_of and the sticky check see a directory or a regular
// file.
PathStep dir(std::string path, uid_t owner, mode_t mode) { return {std::move(path), owner, S_IFDIR | mode}; }
PathStep file(std::string path, uid_t owner, mode_t mode) { return {std::move(path), owner, S_IFREG | mode}; }

// Root-owned with mode 0755, so / passes every case that does not replace it.
const PathStep kRoot = dir("/", 0, 0755);

// Builds the expected text for a step found writable by others, with the mode given as four octal
// digits.
std::string writable(const std::string& what, const char* mode) {
  return what + " can be written by users other than its owner and root (mode " + mode + ")";
}

// Within a step the owner is checked before the mode, and steps are checked from / down. So in the
// last case every owner is root, yet /run with mode 0777 fails on its mode. Both /tmp cases use
// the same steps and differ only in euid. With 1000, /tmp/d belongs to the process's user and is
// excused. With 0 it is not, and the reason adds its owner. With euid 0 the owner message says
// "not root", and otherwise it says "neither root nor uid N".
TEST(UnsafePathReason, NoStepMayBeWritableByOthersThanItsOwnerAndRoot) {
  struct Case {
    const char* name;
    std::vector<PathStep> steps;
    uid_t euid;
    Owners owners;
    std::optional<std::string> reason;
  };
  const Case cases[] = {
      {"root's file in root's directories",
       {kRoot, dir("/etc", 0, 0755), file("/etc/v.toml", 0, 0600)},
       0,
       Owners::Any,
       std::nullopt},
      {"a user's file in the user's own directory",
       {kRoot, dir("/home", 0, 0755), dir("/home/al", 1000, 0700), file("/home/al/v.toml", 1000, 0644)},
       0,
       Owners::Any,
       std::nullopt},
      {"the file writable by its group",
       {kRoot, dir("/etc", 0, 0755), file("/etc/v.toml", 0, 0620)},
       0,
       Owners::Any,
       writable("file /etc/v.toml", "0620")},
      {"the file writable by anyone",
       {kRoot, dir("/etc", 0, 0755), file("/etc/v.toml", 1000, 0602)},
       0,
       Owners::Any,
       writable("file /etc/v.toml", "0602")},
      {"a sticky bit on the file itself vouches for nothing",
       {kRoot, dir("/etc", 0, 0755), file("/etc/v.toml", 0, 01666)},
       0,
       Owners::Any,
       writable("file /etc/v.toml", "1666")},
      {"a directory writable by its group",
       {kRoot, dir("/srv", 0, 0775), file("/srv/v.toml", 0, 0600)},
       0,
       Owners::Any,
       writable("directory /srv", "0775")},
      {"a directory anyone may write, not sticky",
       {kRoot, dir("/srv", 0, 0777), file("/srv/v.toml", 0, 0600)},
       0,
       Owners::Any,
       writable("directory /srv", "0777")},
      {"/ itself writable by its group",
       {dir("/", 0, 0775), dir("/etc", 0, 0755), file("/etc/v.toml", 0, 0600)},
       0,
       Owners::Any,
       writable("directory /", "0775")},
      {"the step nearest to / is named",
       {kRoot, dir("/srv", 0, 0777), file("/srv/v.toml", 0, 0666)},
       0,
       Owners::Any,
       writable("directory /srv", "0777")},
      {"/tmp with root's file in it",
       {kRoot, dir("/tmp", 0, 01777), file("/tmp/v.toml", 0, 0600)},
       0,
       Owners::Any,
       std::nullopt},
      {"/tmp with a directory of the process's user in it",
       {kRoot, dir("/tmp", 0, 01777), dir("/tmp/d", 1000, 0700), file("/tmp/d/v.toml", 1000, 0600)},
       1000,
       Owners::Any,
       std::nullopt},
      {"/tmp with another user's directory in it",
       {kRoot, dir("/tmp", 0, 01777), dir("/tmp/d", 1000, 0700), file("/tmp/d/v.toml", 1000, 0600)},
       0,
       Owners::Any,
       writable("directory /tmp", "1777") + ", and /tmp/d in it belongs to uid 1000"},
      {"/tmp with another user's file in it",
       {kRoot, dir("/tmp", 0, 01777), file("/tmp/v.toml", 1000, 0600)},
       0,
       Owners::Any,
       writable("directory /tmp", "1777") + ", and /tmp/v.toml in it belongs to uid 1000"},
      {"a sticky directory only its group may write, root's file in it",
       {kRoot, dir("/srv", 0, 01770), file("/srv/v.toml", 0, 0600)},
       0,
       Owners::Any,
       std::nullopt},
      {"a sticky directory as the last step, with nothing in it to vouch for",
       {kRoot, dir("/tmp", 0, 01777)},
       0,
       Owners::Any,
       writable("directory /tmp", "1777")},
      {"only root's or our own: a directory of another user",
       {kRoot, dir("/run", 0, 0755), dir("/run/vantrel-cli", 65534, 0700)},
       0,
       Owners::RootOrSelf,
       "directory /run/vantrel-cli is owned by uid 65534, not root"},
      {"only root's or our own: the user's own runtime directory",
       {kRoot, dir("/run", 0, 0755), dir("/run/user", 0, 0755), dir("/run/user/1000", 1000, 0700)},
       1000,
       Owners::RootOrSelf,
       std::nullopt},
      {"only root's or our own: another user's runtime directory",
       {kRoot, dir("/run", 0, 0755), dir("/run/user", 0, 0755), dir("/run/user/1001", 1001, 0700)},
       1000,
       Owners::RootOrSelf,
       "directory /run/user/1001 is owned by uid 1001, neither root nor uid 1000"},
      {"only root's or our own, and not writable by others either",
       {kRoot, dir("/run", 0, 0777), dir("/run/vantrel-cli", 0, 0700)},
       0,
       Owners::RootOrSelf,
       writable("directory /run", "0777")},
  };
  // Prints the case name on a mismatch, because several cases expect the same reason.
  for (const Case& c : cases) {
    EXPECT_EQ(unsafe_path_reason(c.steps, c.euid, c.owners), c.reason) << c.name;
  }
}

// Changing a's owner to uid 65534 needs the right to chown. It makes the recorded owner differ
// from the test's own uid, so a step's owner cannot match by accident.
TEST(OpenDirectory, WalksFromTheRootAndStatsEachStep) {
  testing::TempDir tmp;
  fs::create_directories(tmp.path() / "a/b");
  ASSERT_EQ(::chown(tmp.file("a").c_str(), 65534, 65534), 0);
  // Sticky plus group write, so the comparison of modes also covers the special bits and not only
  // rwx.
  ASSERT_EQ(::chmod(tmp.file("a/b").c_str(), 01770), 0);
  // Canonical, because open_directory rejects any symbolic link or "." or ".." on the way,
  // including one above the temporary directory.
  const std::string path = fs::canonical(tmp.file("a/b")).string();

  auto opened = open_directory(path);
  ASSERT_TRUE(opened) << opened.error().full();
  std::vector<std::string> walked;
  for (const PathStep& step : opened->steps) {
    walked.push_back(step.path);
    struct stat st{};
    // lstat of each recorded path must agree with what the walk recorded from fstat, including the
    // file type bits in st_mode.
    ASSERT_EQ(::lstat(step.path.c_str(), &st), 0) << step.path;
    EXPECT_EQ(step.owner, st.st_uid) << step.path;
    EXPECT_EQ(step.mode, st.st_mode) << step.path;
  }
  std::vector<std::string> expected = {"/"};
  // Walks up from path, inserting each parent at index 1, which yields "/" followed by the steps
  // from shallowest to deepest. For "/t/a/b" the list goes from ["/", "/t/a/b"] to ["/", "/t/a",
  // "/t/a/b"] to ["/", "/t", "/t/a", "/t/a/b"].
  for (fs::path p = path; p != p.root_path(); p = p.parent_path()) expected.insert(expected.begin() + 1, p.string());
  EXPECT_EQ(walked, expected);
  struct stat opened_st{};
  struct stat dir_st{};
  ASSERT_EQ(::fstat(opened->fd.get(), &opened_st), 0);
  ASSERT_EQ(::stat(path.c_str(), &dir_st), 0);
  // The same inode shows that the descriptor returned is the directory itself, not its parent.
  EXPECT_EQ(opened_st.st_ino, dir_st.st_ino);
  // The last step is opened O_RDONLY rather than O_PATH, so it can be listed and synced.
  EXPECT_EQ(::fcntl(opened->fd.get(), F_GETFL) & O_ACCMODE, O_RDONLY) << "readable, for fsync and listing";
}

TEST(OpenDirectory, NamesTheFirstStepThatIsNoDirectory) {
  testing::TempDir tmp;
  // Canonical, so the expected messages carry the same prefix that the walk builds in so_far.
  const std::string base = fs::canonical(tmp.path()).string();
  fs::create_directories(tmp.path() / "real/sub");
  fs::create_directory_symlink(tmp.path() / "real", tmp.path() / "link");
  tmp.write("file", "");
  struct Case {
    const char* name;
    std::string path;
    std::string error;
  };
  // A link on the way and a link at the end both report "Not a directory" at the link. A
  // non-canonical path names the whole path. A relative path is refused before anything is opened.
  const Case cases[] = {
      {"a symbolic link on the way", base + "/link/sub", "open " + base + "/link: Not a directory"},
      {"a symbolic link at the end", base + "/link", "open " + base + "/link: Not a directory"},
      {"a regular file", base + "/file/x", "open " + base + "/file: Not a directory"},
      {"a missing step", base + "/gone/x", "open " + base + "/gone: No such file or directory"},
      {"not canonical", base + "/real/../real", "open " + base + "/real/../real: not a canonical path"},
      {"relative", "real/sub", "open real/sub: not an absolute path"},
  };
  for (const Case& c : cases) {
    auto opened = open_directory(c.path);
    ASSERT_FALSE(opened) << c.name;
    EXPECT_EQ(opened.error().full(), c.error) << c.name;
  }
}

}  // namespace
}  // namespace vantrel::cli
