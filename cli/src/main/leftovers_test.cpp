// The temporary files an interrupted rewrite of the configuration file
// leaves: which names are theirs, where they are looked for, and their
// removal with a warning each.
#include "cli/src/main/leftovers.hpp"

#include <stdlib.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "cli/src/main/replace_file.hpp"
#include "common/test/log_capture.hpp"
#include "tests/support/temp_dir.hpp"

namespace vantrel::cli {
namespace {

namespace fs = std::filesystem;

// Lists the entry names in `dir` (without descending into subdirectories), sorted so that a
// comparison does not depend on the order the directory happens to return them in.
std::vector<std::string> listing(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  std::ranges::sort(names);
  return names;
}

// The template for "client.toml" is 19 characters long. A candidate must have exactly that length,
// start with ".client.toml." and end in six letters or digits. "Ab12X" gives 18 characters and
// "..client.toml.Ab12Xy" gives 20, so both fail on length. The "Ab12\xc3\xa9" case is 19 bytes but
// fails on its last two bytes.
TEST(TempFileName, OnlyTheRewritesOwnPattern) {
  struct Case {
    const char* candidate;
    bool matches;
    const char* why;
  };
  const Case cases[] = {
      {".client.toml.Ab12Xy", true, "letters and digits"},
      {".client.toml.000000", true, "digits only"},
      {".client.toml.XXXXXX", true, "a template never filled is still its name"},
      {".client.toml.Ab12X", false, "five characters"},
      {".client.toml.Ab12Xyz", false, "seven characters"},
      {".client.toml.Ab-2Xy", false, "a character mkstemp does not use"},
      {".client.toml.Ab12\xc3\xa9", false, "a letter beyond ASCII"},
      {"client.toml.Ab12Xy", false, "no leading dot"},
      {".client.tomlxAb12Xy", false, "no dot before the six"},
      {"..client.toml.Ab12Xy", false, "another file's name"},
      {".other.toml.Ab12Xy", false, "another file's name"},
      {".client.toml", false, "no six at all"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_temp_file_name(c.candidate, "client.toml"), c.matches) << c.candidate << ": " << c.why;
  }
  EXPECT_EQ(temp_file_template("client.toml"), ".client.toml.XXXXXX");
}

// Runs mkstemp itself 20 times, so the accepted alphabet is checked against what the platform
// makes of the template and not only against temp_name. Each round leaves behind a distinct file.
TEST(TempFileName, MatchesWhatMkstempMakesOfTheTemplate) {
  testing::TempDir dir;
  for (int i = 0; i < 20; ++i) {
    std::string path = dir.file(temp_file_template("client.toml"));
    // mkstemp rewrites the X's inside the string through path.data(), so path then names the file
    // it created.
    const int fd = ::mkstemp(path.data());
    ASSERT_GE(fd, 0);
    ::close(fd);
    EXPECT_TRUE(is_temp_file_name(fs::path(path).filename().string(), "client.toml")) << path;
  }
}

// The configuration path is a symbolic link into real/. Temporaries are looked for beside the file
// it resolves to, and a matching name beside the link itself is left alone.
TEST(LeftoverTempFiles, BesideTheFileTheConfigurationPathNames) {
  testing::TempDir dir;
  fs::create_directory(dir.path() / "real");
  const std::string real = dir.write("real/client.toml", "[client]\n");
  const fs::path link = dir.path() / "link.toml";
  fs::create_symlink(real, link);
  const std::string seed = "identity_key = \"9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60\"\n";
  dir.write("real/.client.toml.Ab12Xy", seed);
  dir.write("real/.client.toml.q9Z0aa", seed);
  dir.write("real/.client.toml.Ab12X", "");  // look-alikes stay
  dir.write("real/.other.toml.Ab12Xy", "");
  dir.write(".link.toml.Ab12Xy", "");  // beside the link, not the file
  // These two have names that match the pattern, but they are not regular files when seen without
  // following links, so they are not counted as leftovers.
  fs::create_directory(dir.path() / "real/.client.toml.dir123");
  fs::create_symlink(real, dir.path() / "real/.client.toml.lnk123");

  auto location = locate_file(link.string());
  ASSERT_TRUE(location) << location.error().full();
  EXPECT_EQ(location->path(), fs::canonical(real).string());
  auto found = leftover_temp_files(*location);
  ASSERT_TRUE(found) << found.error().full();
  // Sorted byte-wise, so "Ab12Xy" comes before "q9Z0aa" because 'A' sorts below 'q'.
  EXPECT_EQ(*found, (std::vector<std::string>{".client.toml.Ab12Xy", ".client.toml.q9Z0aa"}));

  log::Capture cap;
  // Takes the path string as given, a link here, and logs one warning per removed file with the
  // full resolved path.
  remove_leftover_temp_files(link.string());
  EXPECT_EQ(cap.messages(log::Level::Warn, "vantrel"),
            (std::vector<std::string>{"Removed a file left by an interrupted rewrite of the configuration file: " +
                                          dir.file("real/.client.toml.Ab12Xy"),
                                      "Removed a file left by an interrupted rewrite of the configuration file: " +
                                          dir.file("real/.client.toml.q9Z0aa")}));
  // Exactly two messages at any level: the sweep logs nothing else.
  EXPECT_EQ(cap.messages().size(), 2u);
  // Only the two matching regular files are gone. The look-alikes, the directory, the link and the
  // configuration file itself remain.
  EXPECT_EQ(listing(dir.path() / "real"),
            (std::vector<std::string>{".client.toml.Ab12X", ".client.toml.dir123", ".client.toml.lnk123",
                                      ".other.toml.Ab12Xy", "client.toml"}));
  EXPECT_TRUE(fs::exists(dir.path() / ".link.toml.Ab12Xy"));

  // Nothing left: nothing logged.
  cap.clear();
  // A second sweep finds nothing, and therefore warns about nothing.
  remove_leftover_temp_files(link.string());
  EXPECT_TRUE(cap.messages().empty());
}

// The file never existed, so locating it fails. That failure is reported as one warning ending in
// the OS error's text, and the call returns normally.
TEST(LeftoverTempFiles, AConfigurationFileGoneSinceStartUpIsAWarning) {
  testing::TempDir dir;
  log::Capture cap;
  const std::string gone = dir.file("client.toml");
  remove_leftover_temp_files(gone);
  EXPECT_EQ(cap.messages(log::Level::Warn, "vantrel"),
            std::vector<std::string>{"Could not look for files left by an interrupted rewrite of " + gone +
                                     ": No such file or directory"});
}

}  // namespace
}  // namespace vantrel::cli
