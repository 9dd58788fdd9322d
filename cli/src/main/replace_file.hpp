// Replacing a file's whole content so that it is either the old or the new
// content at every moment, also after a full disk or a crash; and, where that
// cannot work, rewriting it in place.
//
// The file is found once (locate_file): every later step, the reading, the
// temporary beside it, the rename, the rewrite in place and the sweep of
// temporaries a killed rewrite left, works relative to its directory's
// descriptor, so that a directory swapped on the path in between cannot
// redirect root's writes elsewhere.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cli/src/main/safe_path.hpp"
#include "common/error.hpp"

namespace vantrel::cli {

// Where the file a path names is: the path's symbolic links resolved once
// (realpath; replacing a link itself would leave the file it points to
// unchanged), then its directory opened from / (open_directory).
struct FileLocation {
  OpenedDirectory dir;
  std::string dir_path;  // canonical
  std::string name;

  std::string path() const { return join_path(dir_path, name); }
};

// The error is the OS error's text.
Result<FileLocation> locate_file(const std::string& path);

// The file opened for reading in its directory, a link not followed.
struct OpenedFile {
  Fd fd;
  struct stat st{};
};

// Fails with the OS error's text, or "not a regular file" (a FIFO is not
// waited on).
Result<OpenedFile> open_regular_file(const FileLocation& location);

// Why root should not write the file `file` at `location`: the first step of
// its path, the file last, that fails unsafe_path_reason. nullopt when none.
std::optional<std::string> unsafe_file_reason(const FileLocation& location, const struct stat& file, uid_t euid);

// Writes `content` to a temporary file beside `original`, gives it the
// original's owner, extended attributes (its ACL among them) and permission
// bits, syncs it and renames it over the file, then syncs the directory.
// The temporary is created 0600, so the content is never readable by others
// on the way. On any failure the temporary is removed, the file is left as
// it was and the error is the OS error's text. Blocking.
//
// Where the rename cannot work but writing the file itself can (the file is
// a mount point, the directory takes no new file, the owner's group or an
// attribute cannot be given to a new file), the complete text is instead
// written over the very file that was read, from its start, the file cut to
// its length and synced: owner, mode and attributes stay, but a failure
// midway leaves a mix of both texts. The error is then that of the rewrite,
// or "the file was replaced since it was read".
Result<void> replace_file(const FileLocation& location, const OpenedFile& original, std::string_view content);

// The name replace_file gives its temporary beside the file `name`:
// ".<name>.XXXXXX", the X replaced by six ASCII letters and digits.
std::string temp_file_template(std::string_view name);
// Whether `candidate` is the name of such a temporary of the file `name`.
bool is_temp_file_name(std::string_view candidate, std::string_view name);

// The temporaries a replace_file of the file at `location` left when it was
// killed midway: the names of the regular files named by temp_file_template
// in its directory, sorted. Each may hold the whole new text. The error is
// the OS error's text.
Result<std::vector<std::string>> leftover_temp_files(const FileLocation& location);

}  // namespace vantrel::cli
