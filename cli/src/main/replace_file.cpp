#include "cli/src/main/replace_file.hpp"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>

namespace vantrel::cli {
namespace {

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

  // Creates ".<name>.XXXXXX" in `dir`, mode 0600.
  Result<> create(const std::string& dir, const std::string& name) {
    std::string tmpl = dir + "/." + name + ".XXXXXX";
    int fd = ::mkostemp(tmpl.data(), O_CLOEXEC);
    if (fd < 0) return os_error();
    fd_ = fd;
    path_ = std::move(tmpl);
    return {};
  }

  int fd() const { return fd_; }
  const std::string& path() const { return path_; }

  // Closes the descriptor; close reports late write errors on some file systems.
  Result<> close() {
    int fd = fd_;
    fd_ = -1;
    if (::close(fd) != 0) return os_error();
    return {};
  }

  // The temporary now is the file: nothing to remove.
  void commit() { path_.clear(); }

 private:
  int fd_ = -1;
  std::string path_;
};

Result<> write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return os_error();
    if (n == 0) return fail("failed to write whole buffer");
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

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

}  // namespace

Result<> replace_file(const std::string& path, std::string_view content) {
  auto target = resolve(path);
  if (!target) return std::unexpected(std::move(target.error()));

  struct stat original {};
  if (::stat(target->file.c_str(), &original) != 0) return os_error();

  TempFile temp;
  if (auto r = temp.create(target->dir, target->name); !r) return r;
  // Owner first: a change of owner may clear mode bits set before it.
  if (::fchown(temp.fd(), original.st_uid, original.st_gid) != 0) return os_error();
  if (::fchmod(temp.fd(), original.st_mode & 07777) != 0) return os_error();
  if (auto r = write_all(temp.fd(), content); !r) return r;
  if (::fsync(temp.fd()) != 0) return os_error();
  if (auto r = temp.close(); !r) return r;
  if (::rename(temp.path().c_str(), target->file.c_str()) != 0) return os_error();
  temp.commit();
  sync_directory(target->dir);
  return {};
}

}  // namespace vantrel::cli
