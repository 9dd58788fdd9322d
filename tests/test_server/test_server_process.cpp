#include "tests/test_server/test_server_process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstring>
#include <span>
#include <stdexcept>

#include <sodium.h>

extern char** environ;

namespace vantrel::testing {

TestServer::TestServer(const std::vector<std::string>& args) {
  std::vector<std::string> argv = {VANTREL_TEST_SERVER_PATH};
  argv.insert(argv.end(), args.begin(), args.end());
  std::vector<char*> cargs;
  for (auto& a : argv) cargs.push_back(a.data());
  cargs.push_back(nullptr);

  int out[2];
  if (pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  posix_spawn_file_actions_adddup2(&fa, out[1], 2);
  const int rc = posix_spawn(&pid_, cargs[0], &fa, nullptr, cargs.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  close(out[1]);
  if (rc != 0) {
    close(out[0]);
    throw std::runtime_error(std::string("spawn vantrel-test-server: ") + std::strerror(rc));
  }
  reader_ = std::thread([this, fd = out[0]] { read_output(fd); });

  auto line = wait_for("listening port=", 10s);
  if (!line) {
    std::string all;
    for (const auto& l : lines()) all += l + "\n";
    stop();
    throw std::runtime_error("vantrel-test-server did not start:\n" + all);
  }
  port_ = static_cast<std::uint16_t>(std::stoul(line->substr(line->find('=') + 1)));
}

TestServer::~TestServer() { stop(); }

std::string TestServer::endpoint() const { return "127.0.0.1:" + std::to_string(port_); }

void TestServer::read_output(int fd) {
  std::string partial;
  std::array<char, 4096> buf;
  for (;;) {
    const ssize_t n = read(fd, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    partial.append(buf.data(), static_cast<std::size_t>(n));
    std::lock_guard lock(mu_);
    for (std::size_t eol; (eol = partial.find('\n')) != std::string::npos;) {
      lines_.push_back(partial.substr(0, eol));
      partial.erase(0, eol + 1);
    }
    changed_.notify_all();
  }
  close(fd);
  std::lock_guard lock(mu_);
  if (!partial.empty()) lines_.push_back(partial);
  ended_ = true;
  changed_.notify_all();
}

std::optional<std::string> TestServer::wait_for(std::string_view text, std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  std::optional<std::string> found;
  changed_.wait_for(lock, timeout, [&] {
    for (const auto& l : lines_) {
      if (l.find(text) != std::string::npos) {
        found = l;
        return true;
      }
    }
    return ended_;
  });
  return found;
}

std::vector<std::string> TestServer::lines_with(std::string_view text) const {
  std::lock_guard lock(mu_);
  std::vector<std::string> out;
  for (const auto& l : lines_) {
    if (l.find(text) != std::string::npos) out.push_back(l);
  }
  return out;
}

std::vector<std::string> TestServer::lines() const {
  std::lock_guard lock(mu_);
  return lines_;
}

void TestServer::signal(int sig) const { ::kill(pid_, sig); }

int TestServer::stop() {
  if (status_) return *status_;
  ::kill(pid_, SIGTERM);
  int ws = 0;
  while (waitpid(pid_, &ws, 0) < 0 && errno == EINTR) {
  }
  status_ = WIFEXITED(ws) ? WEXITSTATUS(ws) : 128 + WTERMSIG(ws);
  if (reader_.joinable()) reader_.join();
  return *status_;
}

TestIdentity TestIdentity::generate() {
  if (sodium_init() < 0) throw std::runtime_error("sodium_init");
  std::array<unsigned char, crypto_sign_SEEDBYTES> seed;
  std::array<unsigned char, crypto_sign_PUBLICKEYBYTES> pk;
  std::array<unsigned char, crypto_sign_SECRETKEYBYTES> sk;
  randombytes_buf(seed.data(), seed.size());
  crypto_sign_seed_keypair(pk.data(), sk.data(), seed.data());
  const auto hex = [](std::span<const unsigned char> b) {
    std::string out(b.size() * 2 + 1, '\0');
    sodium_bin2hex(out.data(), out.size(), b.data(), b.size());
    out.pop_back();
    return out;
  };
  return {hex(seed), hex(pk)};
}

}  // namespace vantrel::testing
