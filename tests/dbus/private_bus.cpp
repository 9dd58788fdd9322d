/*
 * D-Bus test fixtures: PrivateBus starts dbus-daemon with an allow-all configuration on a socket
 * in its own directory and keeps the address it prints. FakeBusService runs the fake service
 * program on that bus with its options as flags, then reads its recorded calls and writes signal
 * lines to its control FIFO. BusSentinel accepts every connection and closes it at once, counting
 * them; SilentBus listens but never accepts.
 */
#include "tests/dbus/private_bus.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <stdexcept>

namespace vantrel::testing {
namespace {

using namespace std::chrono_literals;

[[noreturn]] void throw_errno(const std::string& what, int err = errno) {
  throw std::runtime_error(what + ": " + std::strerror(err));
}

// A listening unix socket at `path`.
int listen_unix(const std::string& path) {
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw_errno("socket");
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  std::strncpy(sa.sun_path, path.c_str(), sizeof sa.sun_path - 1);
  if (bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || listen(fd, 16) != 0) {
    // errno is saved before close, which may change it.
    const int err = errno;
    close(fd);
    throw_errno("bind/listen " + path, err);
  }
  return fd;
}

}  // namespace

void use_as_system_bus(const std::string& address) { setenv("DBUS_SYSTEM_BUS_ADDRESS", address.c_str(), 1); }

std::vector<std::string> read_lines(const std::string& path) {
  std::vector<std::string> lines;
  std::ifstream in(path);
  // A missing file, as before the first call, gives an empty list.
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

PrivateBus::PrivateBus() {
  const std::string config = dir_.file("bus.conf");
  std::ofstream(config) << R"(<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>vantrel-test</type>
  <listen>unix:path=)" << dir_.file("bus")
                        << R"(</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow user="*"/>
    <allow own="*"/>
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
  </policy>
</busconfig>
)";
  // --nofork keeps the daemon in the started process rather than a detached one, and
  // --print-address writes its address, which starts with "unix:", to its output.
  daemon_.emplace(std::vector<std::string>{system_program("dbus-daemon"), "--config-file=" + config, "--nofork",
                                           "--nopidfile", "--print-address"});
  // Its notes (it cannot raise its fd limit here) are shown only when it
  // fails to start.
  const auto address = daemon_->wait_for("unix:", 10s);
  if (!address) {
    // The daemon's error output is taken before reset() destroys the process object.
    const std::string notes = daemon_->err();
    daemon_.reset();
    throw std::runtime_error("dbus-daemon did not start: " + notes);
  }
  address_ = *address;
}

PrivateBus::~PrivateBus() { stop(); }

void PrivateBus::stop() {
  if (daemon_) daemon_->stop();
}

FakeBusService::FakeBusService(const PrivateBus& bus, FakeServiceOptions options) {
  const std::string control = dir_.file("control");
  if (mkfifo(control.c_str(), 0600) != 0) throw_errno("mkfifo");
  std::vector<std::string> argv = {VANTREL_FAKE_BUS_SERVICE, "--address", bus.address(), "--record",
                                   dir_.file("calls"),       "--control", control};
  if (options.resolve1) argv.push_back("--resolve1");
  if (options.login1) argv.push_back("--login1");
  for (const auto& f : options.failures) {
    argv.push_back("--fail");
    argv.push_back(f.method + "=" + f.error_name + ":" + f.message);
  }
  for (const auto& d : options.delays) {
    argv.push_back("--delay");
    argv.push_back(d.method + "=" + std::to_string(d.by.count()));
  }
  process_.emplace(std::move(argv));
  // Waits for the line the service prints once it owns its names; on failure, its output and
  // errors go into the exception.
  const auto ready = process_->wait_for("ready", 10s);
  if (!ready || *ready != "ready") {
    const std::string said = process_->out() + process_->err();
    process_.reset();
    throw std::runtime_error("fake_bus_service did not start: " + said);
  }
}

// A service stopped by pause() is continued first, so it is not left frozen when process_ is torn
// down.
FakeBusService::~FakeBusService() { resume(); }

void FakeBusService::pause() const {
  // SIGSTOP freezes the service, so calls sent in the meantime stay unanswered until resume().
  if (process_) process_->signal(SIGSTOP);
}

void FakeBusService::resume() const {
  if (process_) process_->signal(SIGCONT);
}

std::vector<std::string> FakeBusService::calls() const { return read_lines(dir_.file("calls")); }

bool FakeBusService::wait_for_calls(std::size_t n, std::chrono::milliseconds timeout) const {
  // Zero calls are there at once; otherwise the service's stdout is searched for its "call "
  // lines.
  return n == 0 || process_->wait_for("call ", timeout, n).has_value();
}

void FakeBusService::emit(const std::string& member, const std::string& signature,
                          const std::vector<std::string>& args) {
  // Tab-separated member, signature and arguments, the format the service's control loop splits
  // on.
  std::string line = member + "\t" + signature;
  for (const auto& a : args) line += "\t" + a;
  line += "\n";
  // The service holds the FIFO open for reading, so this never blocks.
  int fd = open(dir_.file("control").c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0) throw_errno("open control FIFO");
  ssize_t n = write(fd, line.data(), line.size());
  close(fd);
  if (n != static_cast<ssize_t>(line.size())) throw_errno("write control FIFO");
}

BusSentinel::BusSentinel() {
  listen_fd_ = listen_unix(dir_.file("bus"));
  // The pipe's read end wakes the accept thread when the destructor writes to it.
  if (pipe2(stop_, O_CLOEXEC) != 0) throw_errno("pipe2");
  thread_ = std::thread([this] {
    for (;;) {
      pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {stop_[0], POLLIN, 0}};
      if (poll(fds, 2, -1) < 0 && errno != EINTR) return;
      if (fds[1].revents) return;
      if (!(fds[0].revents & POLLIN)) continue;
      int c = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      ++connections_;  // counted before the client can see the drop
      // Closing at once makes every client see its connection dropped right after connecting.
      close(c);
    }
  });
}

BusSentinel::~BusSentinel() {
  (void)!write(stop_[1], "x", 1);
  // The thread is joined before the descriptors are closed, so it never polls a closed or reused
  // descriptor.
  thread_.join();
  close(stop_[0]);
  close(stop_[1]);
  close(listen_fd_);
}

// Never accepts: clients' connects complete in the listen backlog, but nothing is ever read from
// them or written back.
SilentBus::SilentBus() : listen_fd_(listen_unix(dir_.file("bus"))) {}

SilentBus::~SilentBus() { close(listen_fd_); }

}  // namespace vantrel::testing
