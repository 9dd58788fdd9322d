// Replacing a file's whole content so that it is either the old or the new
// content at every moment, also after a full disk or a crash.
#pragma once

#include <string>
#include <string_view>

#include "common/error.hpp"

namespace vantrel::cli {

// Writes `content` to a temporary file beside the existing file at `path`
// (symbolic links followed), gives it that file's permission bits and owner,
// syncs it and renames it over the file, then syncs the directory. The
// temporary is created 0600, so the content is never readable by others on
// the way. On any failure the temporary is removed, the file is left as it
// was and the error is the OS error's text. A missing file is an error: it
// is not created. Blocking.
Result<> replace_file(const std::string& path, std::string_view content);

}  // namespace vantrel::cli
