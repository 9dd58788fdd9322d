// Replacing a file's whole content so that it is either the old or the new
// content at every moment, also after a full disk or a crash; and, where that
// cannot work, rewriting it in place.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"

namespace vantrel::cli {

// Writes `content` to a temporary file beside the existing file at `path`
// (symbolic links followed), gives it that file's permission bits and owner,
// syncs it and renames it over the file, then syncs the directory. The
// temporary is created 0600, so the content is never readable by others on
// the way. On any failure the temporary is removed, the file is left as it
// was and the error is the OS error's text. A missing file is an error: it
// is not created. Blocking.
//
// Where the rename cannot work but writing the file itself can (the file is
// a mount point, the directory takes no new file, the owner's group cannot be
// given to a new file), the complete text is instead written over the file
// from its start, the file cut to its length and synced: owner and mode stay,
// but a failure midway leaves a mix of both texts. The error is then that of
// the rewrite.
Result<void> replace_file(const std::string& path, std::string_view content);

// The name replace_file gives its temporary beside the file `name`:
// ".<name>.XXXXXX", the X replaced by six of mkstemp's characters (ASCII
// letters and digits).
std::string temp_file_template(std::string_view name);
// Whether `candidate` is the name of such a temporary of the file `name`.
bool is_temp_file_name(std::string_view candidate, std::string_view name);

// The temporaries a replace_file of `path` left when it was killed midway:
// regular files named by temp_file_template in the directory of the file
// the path names (symbolic links followed, as replace_file does), as paths.
// Each may hold the whole new text. The error is the OS error's text.
Result<std::vector<std::string>> leftover_temp_files(const std::string& path);

}  // namespace vantrel::cli
