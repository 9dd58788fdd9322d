// Writing the fallback addresses the server announces into the
// configuration file, so that a later run can reach the server without
// name resolution.
#pragma once

#include <string>
#include <vector>

#include "common/net.hpp"

namespace vantrel::cli {

// Reads the file at `config_path` afresh and sets `fallbacks` of its client
// section to the address texts of `fallbacks` (in order, no port), changing
// nothing else in its text (edit_fallbacks). A file that cannot be read or
// parsed any more is left alone without a log line; one that already lists
// these texts is not written at all (a DEBUG line); one whose text cannot be
// edited safely is left alone with one ERROR line. A WARN line, and the file
// left alone, when another user may have prepared what root would write (the
// file or a directory above it writable by users other than its owner and
// root, safe_path.hpp), and when the edited text would be larger than the
// start-up reads (kMaxConfigFileSize). The file is replaced whole
// (replace_file), keeping its owner, mode and extended attributes, so a
// failed write leaves it as it was and logs one ERROR line; where replacing
// cannot work (a bind-mounted file, a directory the process may not write),
// it is rewritten in place. The file is found once and every step works
// relative to its directory. Never fails; runs on the main task with
// blocking calls.
void cache_fallbacks(const std::string& config_path, const std::vector<net::IpAddress>& fallbacks);

}  // namespace vantrel::cli
