#include "cli/src/main/replace_file.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/random.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <memory>

#include "common/io.hpp"

namespace vantrel::cli {
namespace {

// What mkstemp replaces with characters of its own.
constexpr std::string_view kTempMarker = "XXXXXX";
constexpr std::string_view kTempAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
// Names already taken in a row before giving up, as mkstemp does.
constexpr int kTempAttempts = 100;

std::unexpected<Error> os_error(int err = errno) { return std::unexpected(Error::from_errno(err)); }

// ".<name>." and six random characters of mkstemp's alphabet.
Result<std::string> temp_name(std::string_view name) {
  std::array<unsigned char, kTempMarker.size()> random{};
  if (::getrandom(random.data(), random.size(), 0) != static_cast<ssize_t>(random.size())) return os_error();
  std::string tmpl = temp_file_template(name);
  const std::size_t start = tmpl.size() - kTempMarker.size();
  for (std::size_t i = 0; i < random.size(); ++i) tmpl[start + i] = kTempAlphabet[random[i] % kTempAlphabet.size()];
  return tmpl;
}

// The temporary file until it has been renamed into place: closed and
// removed unless committed.
class TempFile {
 public:
  explicit TempFile(int dir_fd) : dir_fd_(dir_fd) {}
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;
  ~TempFile() {
    fd_ = Fd();
    if (!name_.empty()) ::unlinkat(dir_fd_, name_.c_str(), 0);
  }

  // Creates a new temp_file_template(name) in the directory, mode 0600.
  Result<void> create(std::string_view name) {
    for (int attempt = 0; attempt < kTempAttempts; ++attempt) {
      auto candidate = temp_name(name);
      if (!candidate) return std::unexpected(std::move(candidate.error()));
      Fd fd(::openat(dir_fd_, candidate->c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
      if (!fd && errno == EEXIST) continue;
      if (!fd) return os_error();
      fd_ = std::move(fd);
      name_ = std::move(*candidate);
      return ok();
    }
    return os_error(EEXIST);
  }

  int fd() const { return fd_.get(); }
  const std::string& name() const { return name_; }

  // Closes the descriptor; close reports late write errors on some file systems.
  Result<void> close() {
    if (::close(fd_.release()) != 0) return os_error();
    return ok();
  }

  // The temporary now is the file: nothing to remove.
  void commit() { name_.clear(); }

 private:
  int dir_fd_;
  Fd fd_;
  std::string name_;
};

// Best effort: the new content is in place whether or not the rename reaches
// the disk before a crash, and either version is a whole file.
void sync_directory(int dir_fd) { (void)::fsync(dir_fd); }

// The names of `fd`'s extended attributes.
Result<std::vector<std::string>> xattr_names(int fd) {
  std::string list;
  for (;;) {
    const ssize_t size = ::flistxattr(fd, nullptr, 0);
    if (size < 0 && (errno == ENOTSUP || errno == EOPNOTSUPP)) return std::vector<std::string>{};
    if (size < 0) return os_error();
    list.resize(static_cast<std::size_t>(size));
    const ssize_t n = ::flistxattr(fd, list.data(), list.size());
    if (n < 0 && errno == ERANGE) continue;  // grew in between
    if (n < 0) return os_error();
    list.resize(static_cast<std::size_t>(n));
    break;
  }
  std::vector<std::string> names;
  for (std::size_t at = 0; at < list.size();) {
    const std::size_t end = list.find('\0', at);
    names.emplace_back(list.substr(at, end - at));
    at = end == std::string::npos ? list.size() : end + 1;
  }
  return names;
}

// The value of `fd`'s attribute `name`; nullopt when it has gone.
Result<std::optional<std::string>> xattr_value(int fd, const std::string& name) {
  std::string value;
  for (;;) {
    const ssize_t size = ::fgetxattr(fd, name.c_str(), nullptr, 0);
    if (size < 0 && errno == ENODATA) return std::optional<std::string>();
    if (size < 0) return os_error();
    value.resize(static_cast<std::size_t>(size));
    const ssize_t n = ::fgetxattr(fd, name.c_str(), value.data(), value.size());
    if (n < 0 && errno == ERANGE) continue;
    if (n < 0 && errno == ENODATA) return std::optional<std::string>();
    if (n < 0) return os_error();
    value.resize(static_cast<std::size_t>(n));
    return std::optional<std::string>(std::move(value));
  }
}

// Gives `to` exactly the extended attributes of `from`: the ACL above all,
// without which the mode's group bits (the ACL's mask) would let the file's
// group read it. One the new file got on its own (a directory's default
// ACL) goes.
Result<void> copy_xattrs(int from, int to) {
  auto names = xattr_names(from);
  if (!names) return std::unexpected(std::move(names.error()));
  for (const std::string& name : *names) {
    auto value = xattr_value(from, name);
    if (!value) return std::unexpected(std::move(value.error()));
    if (!*value) continue;
    if (::fsetxattr(to, name.c_str(), (*value)->data(), (*value)->size(), 0) != 0) return os_error();
  }
  auto own = xattr_names(to);
  if (!own) return std::unexpected(std::move(own.error()));
  for (const std::string& name : *own) {
    if (std::ranges::find(*names, name) != names->end()) continue;
    if (::fremovexattr(to, name.c_str()) != 0 && errno != ENODATA) return os_error();
  }
  return ok();
}

// Where the replacement by rename failed: the decision to rewrite in place
// depends on the step as much as on the error.
enum class Step { CreateTemp, SetOwner, CopyAttributes, Rename, Other };
struct Failure {
  Step step;
  Error error;
};

// Whether rewriting the file itself can work where the rename could not: the
// directory takes no new file (no right to write it, or it is read-only
// while the file's own mount is not), the owner's group or an attribute
// cannot be given to a new file, or the file is a mount point (a
// bind-mounted single file).
bool in_place_can_work(const Failure& f) {
  const std::error_code& ec = f.error.code();
  switch (f.step) {
    case Step::CreateTemp:
      return ec == std::errc::permission_denied || ec == std::errc::operation_not_permitted ||
             ec == std::errc::read_only_file_system;
    case Step::SetOwner: return ec == std::errc::operation_not_permitted;
    case Step::CopyAttributes:
      return ec == std::errc::operation_not_permitted || ec == std::errc::permission_denied ||
             ec == std::errc::not_supported || ec == std::errc::operation_not_supported;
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

// The temporary file beside the original, renamed over it. The temporary is
// gone again on every failure.
std::expected<void, Failure> replace_by_rename(const FileLocation& location, const OpenedFile& original,
                                               std::string_view content) {
  const int dir_fd = location.dir.fd.get();
  TempFile temp(dir_fd);
  if (auto r = temp.create(location.name); !r) return failed(Step::CreateTemp, std::move(r));
  // Owner first: a change of owner may clear mode bits and file capabilities
  // set before it. The ACL then sets the mode's group bits to its mask, which
  // the mode already holds.
  if (::fchown(temp.fd(), original.st.st_uid, original.st.st_gid) != 0) return failed(Step::SetOwner);
  if (auto r = copy_xattrs(original.fd.get(), temp.fd()); !r) return failed(Step::CopyAttributes, std::move(r));
  if (::fchmod(temp.fd(), original.st.st_mode & 07777) != 0) return failed(Step::Other);
  if (auto r = write_all(temp.fd(), content); !r) return failed(Step::Other, std::move(r));
  if (::fsync(temp.fd()) != 0) return failed(Step::Other);
  if (auto r = temp.close(); !r) return failed(Step::Other, std::move(r));
  if (::renameat(dir_fd, temp.name().c_str(), dir_fd, location.name.c_str()) != 0) return failed(Step::Rename);
  temp.commit();
  sync_directory(dir_fd);
  return {};
}

// Rewrites the very file that was read, so that its owner, mode and
// attributes stay. Not atomic: the new text is written over the old from the
// start and the file is then cut to its length. Overwriting blocks the file
// already has needs no new space, so a full disk interrupts this less often
// than truncating first, which would hand the blocks back before the new
// text has any.
Result<void> rewrite_in_place(const FileLocation& location, const OpenedFile& original, std::string_view content) {
  // It exists: a file that has gone since is not created again.
  Fd fd(::openat(location.dir.fd.get(), location.name.c_str(), O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd) return os_error();
  struct stat st{};
  if (::fstat(fd.get(), &st) != 0) return os_error();
  if (st.st_dev != original.st.st_dev || st.st_ino != original.st.st_ino) {
    return fail("the file was replaced since it was read");
  }
  Result<void> written = write_all(fd.get(), content);
  if (written && ::ftruncate(fd.get(), static_cast<off_t>(content.size())) != 0) written = os_error();
  if (written && ::fsync(fd.get()) != 0) written = os_error();
  if (::close(fd.release()) != 0 && written) written = os_error();
  return written;
}

}  // namespace

Result<FileLocation> locate_file(const std::string& path) {
  std::unique_ptr<char, decltype(&::free)> real(::realpath(path.c_str(), nullptr), &::free);
  if (!real) return os_error();
  const std::string file = real.get();
  const auto slash = file.rfind('/');
  FileLocation location;
  location.dir_path = slash == 0 ? "/" : file.substr(0, slash);
  location.name = file.substr(slash + 1);
  auto dir = open_directory(location.dir_path);
  // The OS error alone, as for every other step.
  if (!dir) return std::unexpected(Error(dir.error().chain().back(), dir.error().code()));
  location.dir = std::move(*dir);
  return location;
}

Result<OpenedFile> open_regular_file(const FileLocation& location) {
  OpenedFile file;
  file.fd = Fd(::openat(location.dir.fd.get(), location.name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!file.fd) return os_error();
  if (::fstat(file.fd.get(), &file.st) != 0) return os_error();
  if (!S_ISREG(file.st.st_mode)) return fail("not a regular file");
  return file;
}

std::optional<std::string> unsafe_file_reason(const FileLocation& location, const struct stat& file, uid_t euid) {
  std::vector<PathStep> steps = location.dir.steps;
  steps.push_back(path_step(location.path(), file));
  return unsafe_path_reason(steps, euid);
}

Result<void> replace_file(const FileLocation& location, const OpenedFile& original, std::string_view content) {
  auto replaced = replace_by_rename(location, original, content);
  if (replaced) return ok();
  if (!in_place_can_work(replaced.error())) return std::unexpected(std::move(replaced.error().error));
  return rewrite_in_place(location, original, content);
}

std::string temp_file_template(std::string_view name) {
  return "." + std::string(name) + "." + std::string(kTempMarker);
}

bool is_temp_file_name(std::string_view candidate, std::string_view name) {
  const std::string tmpl = temp_file_template(name);
  const std::string_view prefix = std::string_view(tmpl).substr(0, tmpl.size() - kTempMarker.size());
  if (candidate.size() != tmpl.size() || !candidate.starts_with(prefix)) return false;
  // mkstemp's own alphabet, whatever the locale.
  return std::ranges::all_of(candidate.substr(prefix.size()),
                             [](char c) { return kTempAlphabet.find(c) != std::string_view::npos; });
}

Result<std::vector<std::string>> leftover_temp_files(const FileLocation& location) {
  // The listing gets a descriptor of its own: closedir closes it.
  const int listed = ::openat(location.dir.fd.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (listed < 0) return os_error();
  const auto close_dir = [](DIR* d) { ::closedir(d); };
  std::unique_ptr<DIR, decltype(close_dir)> dir(::fdopendir(listed), close_dir);
  if (!dir) {
    const int err = errno;
    ::close(listed);
    return os_error(err);
  }
  std::vector<std::string> found;
  errno = 0;
  while (const dirent* entry = ::readdir(dir.get())) {
    if (!is_temp_file_name(entry->d_name, location.name)) continue;
    struct stat st{};
    // Only what replace_file makes: a link or a directory of that name is not.
    if (::fstatat(location.dir.fd.get(), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode)) {
      found.emplace_back(entry->d_name);
    }
    errno = 0;
  }
  if (errno != 0) return os_error();
  std::ranges::sort(found);
  return found;
}

}  // namespace vantrel::cli
