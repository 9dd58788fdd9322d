// A `resolvectl` stand-in for tests: a script that records its arguments and
// exits with a chosen status, hangs, or takes its time, alone on PATH so the
// host's real tool is never reached.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "tests/dbus/private_bus.hpp"

namespace vantrel::testing {

class ResolvectlStandIn {
 public:
  // `statuses`: exit status per subcommand ("dns", "domain", "revert"); 0
  // for any other. A subcommand in `hanging` blocks until killed, or until
  // the stand-in is destroyed.
  explicit ResolvectlStandIn(std::map<std::string, int> statuses = {}, std::set<std::string> hanging = {});
  // Changes what later runs do, as the constructor's arguments would. A
  // subcommand in `slow` sleeps that long in a program of its own (a
  // grandchild of the caller), then is recorded in finished() and exits 0.
  void set_behaviour(const std::map<std::string, int>& statuses, const std::set<std::string>& hanging,
                     const std::map<std::string, std::chrono::milliseconds>& slow = {});
  // Lets every run still hanging go, so that none outlives the test.
  ~ResolvectlStandIn();
  ResolvectlStandIn(const ResolvectlStandIn&) = delete;
  ResolvectlStandIn& operator=(const ResolvectlStandIn&) = delete;

  // Makes the stand-in's directory the whole of PATH. Call before the
  // runtime exists.
  void use_as_path() const;
  // The directory holding the program, for a PATH built by the caller.
  std::string dir() const { return dir_.path().string(); }
  // Deletes the program: a run then fails to start.
  void remove();
  // One line per run: the arguments after the program name, joined by blanks.
  std::vector<std::string> calls() const { return read_lines(dir_.file("calls")); }
  // The slow runs that slept their time out, as in calls().
  std::vector<std::string> finished() const { return read_lines(dir_.file("finished")); }
  // The process ids of the runs that hung, in order.
  std::vector<pid_t> hung() const;

 private:
  TempDir dir_;
};

}  // namespace vantrel::testing
