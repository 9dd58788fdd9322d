#include "tests/dbus/resolvectl_stand_in.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iomanip>
#include <stdexcept>

namespace vantrel::testing {

ResolvectlStandIn::ResolvectlStandIn(std::map<std::string, int> statuses, std::set<std::string> hanging) {
  if (mkfifo(dir_.file("hold").c_str(), 0600) != 0) throw std::runtime_error("mkfifo");
  set_behaviour(statuses, hanging);
}

void ResolvectlStandIn::set_behaviour(const std::map<std::string, int>& statuses, const std::set<std::string>& hanging,
                                      const std::map<std::string, std::chrono::milliseconds>& slow) {
  // Written beside and renamed into place, so a run never sees half a script.
  const std::string program = dir_.file("resolvectl");
  const std::string next = dir_.file("resolvectl.next");
  {
    // Only shell built-ins and programs named by path: PATH holds nothing
    // but this directory. A hanging run blocks opening a FIFO that nobody
    // writes.
    std::ofstream script(next);
    script << "#!/bin/sh\n"
           << "printf '%s\\n' \"$*\" >> '" << dir_.file("calls") << "'\n"
           << "case \"$1\" in\n";
    for (const auto& subcommand : hanging) {
      script << "  " << subcommand << ") printf '%s\\n' $$ >> '" << dir_.file("hung") << "'; read line < '"
             << dir_.file("hold") << "'; exit 0;;\n";
    }
    for (const auto& [subcommand, delay] : slow) {
      script << "  " << subcommand << ") '" << system_program("sleep") << "' " << delay.count() / 1000 << "."
             << std::setfill('0') << std::setw(3) << delay.count() % 1000 << "; printf '%s\\n' \"$*\" >> '"
             << dir_.file("finished") << "'; exit 0;;\n";
    }
    for (const auto& [subcommand, status] : statuses) script << "  " << subcommand << ") exit " << status << ";;\n";
    script << "esac\nexit 0\n";
  }
  if (chmod(next.c_str(), 0755) != 0) throw std::runtime_error("chmod " + next);
  if (rename(next.c_str(), program.c_str()) != 0) throw std::runtime_error("rename " + next);
}

ResolvectlStandIn::~ResolvectlStandIn() {
  // Opening the FIFO for writing (without blocking) releases the readers;
  // closing it again gives them the end of the file.
  int fd = open(dir_.file("hold").c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
  if (fd >= 0) close(fd);
}

std::vector<pid_t> ResolvectlStandIn::hung() const {
  std::vector<pid_t> out;
  for (const auto& line : read_lines(dir_.file("hung"))) out.push_back(static_cast<pid_t>(std::stol(line)));
  return out;
}

void ResolvectlStandIn::use_as_path() const { setenv("PATH", dir_.path().c_str(), 1); }

void ResolvectlStandIn::remove() { unlink(dir_.file("resolvectl").c_str()); }

}  // namespace vantrel::testing
