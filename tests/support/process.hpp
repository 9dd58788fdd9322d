// Running a program as a test would from a shell: arguments, environment
// changes, captured output and exit status.
#pragma once

#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace vantrel::testing {

struct ProcessResult {
  int status = -1;  // exit status, or 128 + signal number
  std::string out;
  std::string err;
};

// Variables to set (value) or unset (nullopt) on top of this environment.
using EnvChanges = std::vector<std::pair<std::string, std::optional<std::string>>>;

// This process's environment with `changes` applied, as "NAME=value" texts.
std::vector<std::string> environment_with(const EnvChanges& changes);

struct ProcessOptions {
  EnvChanges env;
  std::string stdin_data;
};

ProcessResult run_process(const std::vector<std::string>& argv, const ProcessOptions& options = {});

// Keeps the values `names` have in this process's environment, and puts
// them back (or unsets them) when it goes: for a test that points PATH or
// the system bus at its own equipment.
class SavedEnvironment {
 public:
  explicit SavedEnvironment(std::vector<std::string> names);
  ~SavedEnvironment();
  SavedEnvironment(const SavedEnvironment&) = delete;
  SavedEnvironment& operator=(const SavedEnvironment&) = delete;

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// The file descriptors this process has open (not the listing's own).
std::set<int> open_fds();

}  // namespace vantrel::testing
