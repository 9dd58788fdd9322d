#include "tests/dbus/private_bus.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>

extern char** environ;

namespace vantrel::testing {
namespace {

using namespace std::chrono_literals;

[[noreturn]] void throw_errno(const std::string& what, int err = errno) {
  throw std::runtime_error(what + ": " + std::strerror(err));
}

// Tests change PATH; the daemon is looked up in the usual places instead.
std::string find_program(const std::string& name) {
  for (const char* dir : {"/usr/bin", "/bin", "/usr/sbin", "/sbin", "/usr/local/bin"}) {
    std::string path = std::string(dir) + "/" + name;
    if (access(path.c_str(), X_OK) == 0) return path;
  }
  throw std::runtime_error(name + " not found (install the dbus-daemon package)");
}

// Starts `argv` with its stdout on a pipe, and its stderr in `stderr_file`
// when one is given; returns the pid and the read end.
std::pair<pid_t, int> spawn_with_stdout(const std::vector<std::string>& argv, const std::string& stderr_file = {}) {
  int p[2];
  if (pipe2(p, O_CLOEXEC) != 0) throw_errno("pipe2");
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, p[1], STDOUT_FILENO);
  if (!stderr_file.empty()) {
    posix_spawn_file_actions_addopen(&fa, STDERR_FILENO, stderr_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  }
  std::vector<std::string> copy = argv;
  std::vector<char*> args;
  for (auto& a : copy) args.push_back(a.data());
  args.push_back(nullptr);
  pid_t pid = -1;
  int rc = posix_spawn(&pid, args[0], &fa, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  close(p[1]);
  if (rc != 0) {
    close(p[0]);
    throw_errno("spawn " + argv[0], rc);
  }
  return {pid, p[0]};
}

// One line from `fd`, without its end; throws after `timeout` or at EOF.
std::string read_line(int fd, const std::string& who, std::chrono::milliseconds timeout = 10s) {
  std::string line;
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd pfd{fd, POLLIN, 0};
    if (left.count() <= 0 || poll(&pfd, 1, static_cast<int>(left.count())) == 0) {
      throw std::runtime_error(who + " did not start in time");
    }
    char c;
    ssize_t n = read(fd, &c, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) throw std::runtime_error(who + " exited before it was ready");
    if (c == '\n') return line;
    line.push_back(c);
  }
}

// A listening unix socket at `path`.
int listen_unix(const std::string& path) {
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw_errno("socket");
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  std::strncpy(sa.sun_path, path.c_str(), sizeof sa.sun_path - 1);
  if (bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || listen(fd, 16) != 0) {
    const int err = errno;
    close(fd);
    throw_errno("bind/listen " + path, err);
  }
  return fd;
}

void kill_and_reap(pid_t& pid) {
  if (pid <= 0) return;
  kill(pid, SIGTERM);
  waitpid(pid, nullptr, 0);
  pid = -1;
}

}  // namespace

void use_as_system_bus(const std::string& address) { setenv("DBUS_SYSTEM_BUS_ADDRESS", address.c_str(), 1); }

std::vector<std::string> read_lines(const std::string& path) {
  std::vector<std::string> lines;
  std::ifstream in(path);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

PrivateBus::PrivateBus() {
  const std::string config = dir_.file("bus.conf");
  std::ofstream(config) << R"(<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>vantrel-test</type>
  <listen>unix:path=)" << dir_.file("bus") << R"(</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow user="*"/>
    <allow own="*"/>
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
  </policy>
</busconfig>
)";
  // Its notes (it cannot raise its fd limit here) go to a file, shown only
  // when it fails to start.
  const std::string log = dir_.file("daemon.log");
  auto [pid, out] = spawn_with_stdout(
      {find_program("dbus-daemon"), "--config-file=" + config, "--nofork", "--nopidfile", "--print-address"}, log);
  pid_ = pid;
  try {
    address_ = read_line(out, "dbus-daemon");
  } catch (const std::exception& e) {
    close(out);
    kill_and_reap(pid_);
    std::ifstream in(log);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    throw std::runtime_error(std::string(e.what()) + ": " + text);
  }
  close(out);
}

PrivateBus::~PrivateBus() { stop(); }

void PrivateBus::stop() { kill_and_reap(pid_); }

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
  auto [pid, out] = spawn_with_stdout(argv);
  pid_ = pid;
  try {
    std::string line = read_line(out, "fake_bus_service");
    if (line != "ready") throw std::runtime_error("fake_bus_service said: " + line);
  } catch (...) {
    close(out);
    kill_and_reap(pid_);
    throw;
  }
  close(out);
}

FakeBusService::~FakeBusService() {
  resume();
  kill_and_reap(pid_);
}

void FakeBusService::pause() const {
  if (pid_ > 0) kill(pid_, SIGSTOP);
}

void FakeBusService::resume() const {
  if (pid_ > 0) kill(pid_, SIGCONT);
}

std::vector<std::string> FakeBusService::calls() const { return read_lines(dir_.file("calls")); }

bool FakeBusService::wait_for_calls(std::size_t n, std::chrono::milliseconds timeout) const {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (calls().size() < n) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

void FakeBusService::emit(const std::string& member, const std::string& signature,
                          const std::vector<std::string>& args) {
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
      close(c);
    }
  });
}

BusSentinel::~BusSentinel() {
  (void)!write(stop_[1], "x", 1);
  thread_.join();
  close(stop_[0]);
  close(stop_[1]);
  close(listen_fd_);
}

SilentBus::SilentBus() : listen_fd_(listen_unix(dir_.file("bus"))) {}

SilentBus::~SilentBus() { close(listen_fd_); }

}  // namespace vantrel::testing
