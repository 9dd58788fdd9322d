#include "cli/src/main/replace_file.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>

#include "common/io.hpp"

namespace vantrel::cli {
namespace {

// What mkstemp replaces with characters of its own.
constexpr std::string_view kTempMarker = "XXXXXX";

std::unexpected<Error> os_error(int err = errno) { return std::unexpected(Error::from_errno(err)); }

// The temporary file until it has been renamed into place: closed and
// removed unless committed.
class TempFile {
 public:
  TempFile() = default;
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;
  ~TempFile() {
    if (fd_ >= 0) ::close(fd_);
    if (!path_.empty()) ::unlink(path_.c_str());
  }

  // Creates temp_file_template(name) in `dir`, mode 0600.
  Result<void> create(const std::string& dir, const std::string& name) {
    std::string tmpl = dir + "/" + temp_file_template(name);
    int fd = ::mkostemp(tmpl.data(), O_CLOEXEC);
    if (fd < 0) return os_error();
    fd_ = fd;
    path_ = std::move(tmpl);
    return ok();
  }

  int fd() const { return fd_; }
  const std::string& path() const { return path_; }

  // Closes the descriptor; close reports late write errors on some file systems.
  Result<void> close() {
    int fd = fd_;
    fd_ = -1;
    if (::close(fd) != 0) return os_error();
    return ok();
  }

  // The temporary now is the file: nothing to remove.
  void commit() { path_.clear(); }

 private:
  int fd_ = -1;
  std::string path_;
};

// The file the path names, symbolic links followed: replacing the link
// itself would leave the file it points to unchanged.
struct Target {
  std::string file;
  std::string dir;
  std::string name;
};

Result<Target> resolve(const std::string& path) {
  std::unique_ptr<char, decltype(&::free)> real(::realpath(path.c_str(), nullptr), &::free);
  if (!real) return os_error();
  Target t{real.get(), {}, {}};
  const auto slash = t.file.rfind('/');
  t.dir = slash == 0 ? "/" : t.file.substr(0, slash);
  t.name = t.file.substr(slash + 1);
  return t;
}

// Best effort: the new content is in place whether or not the rename reaches
// the disk before a crash, and either version is a whole file.
void sync_directory(const std::string& dir) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  (void)::fsync(fd);
  ::close(fd);
}

// Where the replacement by rename failed: the decision to rewrite in place
// depends on the step as much as on the error.
enum class Step { CreateTemp, SetOwner, Rename, Other };
struct Failure {
  Step step;
  Error error;
};

// Whether rewriting the file itself can work where the rename could not: the
// directory takes no new file (no right to write it, or it is read-only
// while the file's own mount is not), the owner's group cannot be given to
// a new file, or the file is a mount point (a bind-mounted single file).
bool in_place_can_work(const Failure& f) {
  const std::error_code& ec = f.error.code();
  switch (f.step) {
    case Step::CreateTemp:
      return ec == std::errc::permission_denied || ec == std::errc::operation_not_permitted ||
             ec == std::errc::read_only_file_system;
    case Step::SetOwner: return ec == std::errc::operation_not_permitted;
    case Step::Rename: return ec == std::errc::device_or_resource_busy || ec == std::errc::cross_device_link;
    case Step::Other: break;
  }
  return false;
}

std::unexpected<Failure> failed(Step step, Result<void> r) {
  return std::unexpected(Failure{step, std::move(r.error())});
}
std::unexpected<Failure> failed(Step step, int err = errno) {
  return std::unexpected(Failure{step, Error::from_errno(err)});
}

// The temporary file beside the target, renamed over it. The temporary is
// gone again on every failure.
std::expected<void, Failure> replace_by_rename(const Target& target, const struct stat& original,
                                               std::string_view content) {
  TempFile temp;
  if (auto r = temp.create(target.dir, target.name); !r) return failed(Step::CreateTemp, std::move(r));
  // Owner first: a change of owner may clear mode bits set before it.
  if (::fchown(temp.fd(), original.st_uid, original.st_gid) != 0) return failed(Step::SetOwner);
  if (::fchmod(temp.fd(), original.st_mode & 07777) != 0) return failed(Step::Other);
  if (auto r = write_all(temp.fd(), content); !r) return failed(Step::Other, std::move(r));
  if (::fsync(temp.fd()) != 0) return failed(Step::Other);
  if (auto r = temp.close(); !r) return failed(Step::Other, std::move(r));
  if (::rename(temp.path().c_str(), target.file.c_str()) != 0) return failed(Step::Rename);
  temp.commit();
  sync_directory(target.dir);
  return {};
}

// Rewrites the file through itself, so that its owner and mode stay. Not
// atomic: the new text is written over the old from the start and the file
// is then cut to its length. Overwriting blocks the file already has needs
// no new space, so a full disk interrupts this less often than truncating
// first, which would hand the blocks back before the new text has any.
Result<void> rewrite_in_place(const std::string& file, std::string_view content) {
  // It exists: a file that has gone since is not created again.
  const int fd = ::open(file.c_str(), O_WRONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return os_error();
  Result<void> written = write_all(fd, content);
  if (written && ::ftruncate(fd, static_cast<off_t>(content.size())) != 0) written = os_error();
  if (written && ::fsync(fd) != 0) written = os_error();
  if (::close(fd) != 0 && written) written = os_error();
  return written;
}

}  // namespace

Result<void> replace_file(const std::string& path, std::string_view content) {
  auto target = resolve(path);
  if (!target) return std::unexpected(std::move(target.error()));

  struct stat original{};
  if (::stat(target->file.c_str(), &original) != 0) return os_error();

  auto replaced = replace_by_rename(*target, original, content);
  if (replaced) return ok();
  if (!in_place_can_work(replaced.error())) return std::unexpected(std::move(replaced.error().error));
  return rewrite_in_place(target->file, content);
}

std::string temp_file_template(std::string_view name) {
  return "." + std::string(name) + "." + std::string(kTempMarker);
}

bool is_temp_file_name(std::string_view candidate, std::string_view name) {
  const std::string tmpl = temp_file_template(name);
  const std::string_view prefix = std::string_view(tmpl).substr(0, tmpl.size() - kTempMarker.size());
  if (candidate.size() != tmpl.size() || !candidate.starts_with(prefix)) return false;
  // mkstemp's own alphabet, whatever the locale.
  return std::ranges::all_of(candidate.substr(prefix.size()), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
  });
}

Result<std::vector<std::string>> leftover_temp_files(const std::string& path) {
  auto target = resolve(path);
  if (!target) return std::unexpected(std::move(target.error()));
  const auto close_dir = [](DIR* d) { ::closedir(d); };
  std::unique_ptr<DIR, decltype(close_dir)> dir(::opendir(target->dir.c_str()), close_dir);
  if (!dir) return os_error();
  std::vector<std::string> found;
  errno = 0;
  while (const dirent* entry = ::readdir(dir.get())) {
    if (!is_temp_file_name(entry->d_name, target->name)) continue;
    const std::string file = (target->dir == "/" ? "" : target->dir) + "/" + entry->d_name;
    struct stat st{};
    // Only what replace_file makes: a link or a directory of that name is not.
    if (::lstat(file.c_str(), &st) == 0 && S_ISREG(st.st_mode)) found.push_back(file);
    errno = 0;
  }
  if (errno != 0) return os_error();
  std::ranges::sort(found);
  return found;
}

}  // namespace vantrel::cli
