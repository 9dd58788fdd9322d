#include "tests/dbus/resolvectl_stand_in.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <stdexcept>

namespace vantrel::testing {

ResolvectlStandIn::ResolvectlStandIn(std::map<std::string, int> statuses) {
  const std::string program = dir_.file("resolvectl");
  {
    // Only shell built-ins: PATH holds nothing but this directory.
    std::ofstream script(program);
    script << "#!/bin/sh\n"
           << "printf '%s\\n' \"$*\" >> '" << dir_.file("calls") << "'\n"
           << "case \"$1\" in\n";
    for (const auto& [subcommand, status] : statuses) script << "  " << subcommand << ") exit " << status << ";;\n";
    script << "esac\nexit 0\n";
  }
  if (chmod(program.c_str(), 0755) != 0) throw std::runtime_error("chmod " + program);
}

void ResolvectlStandIn::use_as_path() const { setenv("PATH", dir_.path().c_str(), 1); }

void ResolvectlStandIn::remove() { unlink(dir_.file("resolvectl").c_str()); }

}  // namespace vantrel::testing
