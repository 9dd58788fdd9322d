// A `resolvectl` stand-in for tests: a script that records its arguments and
// exits with a chosen status, alone on PATH so the host's real tool is never
// reached.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "tests/dbus/private_bus.hpp"

namespace vantrel::testing {

class ResolvectlStandIn {
 public:
  // `statuses`: exit status per subcommand ("dns", "domain", "revert"); 0
  // for any other.
  explicit ResolvectlStandIn(std::map<std::string, int> statuses = {});

  // Makes the stand-in's directory the whole of PATH. Call before the
  // runtime exists.
  void use_as_path() const;
  // The directory holding the program, for a PATH built by the caller.
  std::string dir() const { return dir_.path().string(); }
  // Deletes the program: a run then fails to start.
  void remove();
  // One line per run: the arguments after the program name, joined by blanks.
  std::vector<std::string> calls() const { return read_lines(dir_.file("calls")); }

 private:
  TempDir dir_;
};

}  // namespace vantrel::testing
