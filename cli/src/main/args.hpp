// The command line: `vantrel-cli [-c CONFIG] [connect ...]`.
#pragma once

#include <expected>
#include <optional>
#include <string>

namespace vantrel::cli {

struct Connect {
  std::string server = "127.0.0.1:443";
  std::string peer_id;
  std::string identity;
  std::string server_pub;
  bool stealth = false;
  friend bool operator==(const Connect&, const Connect&) = default;
};

struct Args {
  std::optional<std::string> config;
  std::optional<Connect> command;
  friend bool operator==(const Args&, const Args&) = default;
};

inline constexpr const char* kVersion = "0.1.0-beta.5";

// Parses the process arguments. Help and version requests and usage errors
// have written their text already: help and version the parser's, on
// stdout; a usage error one line naming the problem, the usage line of its
// command and a pointer to --help, on stderr. The error value is then the
// exit status: 0 or 2.
std::expected<Args, int> parse_args(int argc, const char* const* argv);

// Overwrites every value given to --identity in the process's own argument
// memory with 'x', so that the process list (/proc/PID/cmdline, ps) shows
// no seed. The values are found as the parser finds them: an option takes
// the next argument whatever it looks like, and "--" ends the options.
void hide_identity(int argc, char** argv);

}  // namespace vantrel::cli
