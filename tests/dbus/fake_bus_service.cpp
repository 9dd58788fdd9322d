// A stand-in for systemd-resolved and systemd-logind on a private bus.
//
//   vantrel_fake_bus_service --address ADDR --record FILE --control FIFO
//       [--resolve1] [--login1] [--fail METHOD=ERROR_NAME:MESSAGE]... [--delay METHOD=MS]...
//
// --resolve1: owns org.freedesktop.resolve1 and serves SetLinkDNS,
//   SetLinkDomains and RevertLink of org.freedesktop.resolve1.Manager at
//   /org/freedesktop/resolve1. Each call appends one line to FILE when it
//   arrives: the member, a blank, then the arguments joined by ", " (arrays
//   in [], structs in (), strings quoted): "RevertLink 7". The same line,
//   after "call ", then goes to stdout, for a test to wait on. --fail makes a
//   method answer with that D-Bus error; --delay holds its answer back.
// --login1: owns org.freedesktop.login1. Each line written to FIFO,
//   "MEMBER<TAB>SIGNATURE<TAB>ARG<TAB>...", emits that signal from
//   /org/freedesktop/login1, interface org.freedesktop.login1.Manager
//   (signature characters b, s, i, u; booleans as true/false).
// Prints "ready" once it owns its names; exits when the bus goes away.
#include <fcntl.h>
#include <poll.h>
#include <systemd/sd-bus.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace {

// Monotonic microseconds, the clock sd_bus_get_timeout reports in, so bus deadlines and held-reply
// deadlines can be compared directly.
std::uint64_t now_usec() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<std::uint64_t>(ts.tv_sec) * 1000000 + static_cast<std::uint64_t>(ts.tv_nsec) / 1000;
}

// Accepts sd-bus's negative error codes and positive errno values alike, then exits with status 2.
[[noreturn]] void die(const std::string& what, int r) {
  std::fprintf(stderr, "fake_bus_service: %s: %s\n", what.c_str(), std::strerror(r < 0 ? -r : r));
  std::exit(2);
}

// A call whose answer is held back; it stays referenced until answer_due replies to it after
// due_usec.
struct HeldReply {
  std::uint64_t due_usec;
  sd_bus_message* call;
};

struct Service {
  std::string record_path;
  std::map<std::string, std::pair<std::string, std::string>> failures;  // member → (error name, message)
  std::map<std::string, int> delays_ms;
  std::vector<HeldReply> held;

  void record(const std::string& line) const {
    // Reopened in append mode for each line, so each record lands at the file's end and the file
    // holds every call already announced.
    int fd = open(record_path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0) die("open " + record_path, errno);
    std::string l = line + "\n";
    if (write(fd, l.data(), l.size()) != static_cast<ssize_t>(l.size())) die("write record", errno);
    close(fd);
    // Announced only once it is in the file: a waiter then finds it there.
    std::printf("call %s", l.c_str());
    // Flushed at once so a test reading stdout sees the line now.
    std::fflush(stdout);
  }

  int answer(sd_bus_message* call) const {
    auto f = failures.find(sd_bus_message_get_member(call));
    if (f != failures.end()) {
      // The message is passed through "%s", so a % in it is printed as is.
      return sd_bus_reply_method_errorf(call, f->second.first.c_str(), "%s", f->second.second.c_str());
    }
    // Every served method has an empty reply signature, so a return with no arguments answers it.
    return sd_bus_reply_method_return(call, nullptr);
  }
};

std::string dump_sequence(sd_bus_message* m);

std::string dump_value(sd_bus_message* m, char type, const char* contents) {
  switch (type) {
    case 'y': {
      std::uint8_t v = 0;
      sd_bus_message_read_basic(m, type, &v);
      return std::to_string(v);
    }
    case 'b': {
      int v = 0;
      sd_bus_message_read_basic(m, type, &v);
      return v ? "true" : "false";
    }
    case 'i': {
      std::int32_t v = 0;
      sd_bus_message_read_basic(m, type, &v);
      return std::to_string(v);
    }
    case 'u': {
      std::uint32_t v = 0;
      sd_bus_message_read_basic(m, type, &v);
      return std::to_string(v);
    }
    case 's': {
      const char* v = nullptr;
      sd_bus_message_read_basic(m, type, &v);
      return "\"" + std::string(v ? v : "") + "\"";
    }
    case 'a':
    case 'r': {
      // Arrays and structs ('r' is the type peeked for a struct) are entered, their members
      // rendered, then left; for SetLinkDNS with signature ia(iay), index 7 and one entry of
      // family 2 with bytes 10 0 0 1 give "7, [(2, [10, 0, 0, 1])]".
      sd_bus_message_enter_container(m, type, contents);
      std::string inner = dump_sequence(m);
      sd_bus_message_exit_container(m);
      return type == 'a' ? "[" + inner + "]" : "(" + inner + ")";
    }
    // Any other type, such as a variant, is skipped and shown only as its type letter in angle
    // brackets.
    default: sd_bus_message_skip(m, nullptr); return std::string("<") + type + ">";
  }
}

std::string dump_sequence(sd_bus_message* m) {
  std::string out;
  char type = 0;
  const char* contents = nullptr;
  // peek_type returns 0 at the end of the current container or message, which ends the sequence.
  while (sd_bus_message_peek_type(m, &type, &contents) > 0) {
    if (!out.empty()) out += ", ";
    out += dump_value(m, type, contents);
  }
  return out;
}

int on_method(sd_bus_message* call, void* userdata, sd_bus_error*) {
  auto& svc = *static_cast<Service*>(userdata);
  std::string member = sd_bus_message_get_member(call);
  // The call is recorded on arrival, before any delay or failure applies, so a test sees it even
  // when its answer is held back or is an error.
  svc.record(member + " " + dump_sequence(call));
  auto d = svc.delays_ms.find(member);
  if (d != svc.delays_ms.end()) {
    // The extra reference keeps the call alive after this handler returns, and answer_due replies
    // once it is due; with --delay SetLinkDNS=1500 that is 1,500,000 microseconds from now.
    svc.held.push_back({now_usec() + static_cast<std::uint64_t>(d->second) * 1000, sd_bus_message_ref(call)});
    return 1;
  }
  return svc.answer(call);
}

// All three methods share on_method and return nothing; sd-bus sends a call here only when its
// arguments match the listed signature.
const sd_bus_vtable kResolve1Vtable[] = {
    SD_BUS_VTABLE_START(0), SD_BUS_METHOD("SetLinkDNS", "ia(iay)", "", on_method, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("SetLinkDomains", "ia(sb)", "", on_method, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("RevertLink", "i", "", on_method, SD_BUS_VTABLE_UNPRIVILEGED), SD_BUS_VTABLE_END};

// Keeps empty fields: "a\t\tb" gives a, an empty field and b, and text without `sep` gives one
// field, so "Member\t" sends a signal with an empty signature.
std::vector<std::string> split(const std::string& s, char sep) {
  std::vector<std::string> out;
  std::size_t start = 0;
  for (;;) {
    std::size_t at = s.find(sep, start);
    out.push_back(s.substr(start, at - start));
    if (at == std::string::npos) return out;
    start = at + 1;
  }
}

void emit(sd_bus* bus, const std::string& line) {
  auto fields = split(line, '\t');
  if (fields.size() < 2) die("control line without signature: " + line, EINVAL);
  const std::string& signature = fields[1];
  // The line needs one argument per signature character after the member and signature:
  // "PrepareForSleep\tb\ttrue" has 3 fields for a 1-character signature.
  if (fields.size() != signature.size() + 2) die("control line arguments do not fit: " + line, EINVAL);
  sd_bus_message* m = nullptr;
  int r = sd_bus_message_new_signal(bus, &m, "/org/freedesktop/login1", "org.freedesktop.login1.Manager",
                                    fields[0].c_str());
  if (r < 0) die("new signal", r);
  for (std::size_t i = 0; i < signature.size(); ++i) {
    const std::string& arg = fields[i + 2];
    switch (signature[i]) {
      case 'b': {
        int v = arg == "true";
        r = sd_bus_message_append_basic(m, 'b', &v);
        break;
      }
      case 's': r = sd_bus_message_append_basic(m, 's', arg.c_str()); break;
      case 'i': {
        std::int32_t v = std::stoi(arg);
        r = sd_bus_message_append_basic(m, 'i', &v);
        break;
      }
      case 'u': {
        std::uint32_t v = static_cast<std::uint32_t>(std::stoul(arg));
        r = sd_bus_message_append_basic(m, 'u', &v);
        break;
      }
      default: die("unsupported signature " + signature, EINVAL);
    }
    if (r < 0) die("append signal argument", r);
  }
  if ((r = sd_bus_send(bus, m, nullptr)) < 0) die("send signal", r);
  sd_bus_message_unref(m);
}

void answer_due(Service& svc) {
  std::uint64_t now = now_usec();
  // stable_partition keeps waiting replies at the front and moves due ones behind, both in arrival
  // order; with deadlines 5 and 9 and the time now 7, the first is answered and erased and the
  // second stays.
  auto due =
      std::stable_partition(svc.held.begin(), svc.held.end(), [now](const HeldReply& h) { return h.due_usec > now; });
  for (auto it = due; it != svc.held.end(); ++it) {
    svc.answer(it->call);
    sd_bus_message_unref(it->call);
  }
  svc.held.erase(due, svc.held.end());
}

int poll_timeout_ms(sd_bus* bus, const Service& svc) {
  std::uint64_t until = UINT64_MAX;
  sd_bus_get_timeout(bus, &until);
  for (const auto& h : svc.held) until = std::min(until, h.due_usec);
  if (until == UINT64_MAX) return -1;
  std::uint64_t now = now_usec();
  // Rounded up to whole milliseconds so poll does not wake just before a deadline: 1,500
  // microseconds left gives 2 ms, and a deadline already passed gives 0, so poll does not wait.
  return until <= now ? 0 : static_cast<int>((until - now + 999) / 1000);
}

}  // namespace

int main(int argc, char** argv) {
  Service svc;
  std::string address, control;
  bool resolve1 = false, login1 = false;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    auto value = [&] {
      if (i + 1 >= argc) die("missing value for " + arg, EINVAL);
      return std::string(argv[++i]);
    };
    if (arg == "--address") {
      address = value();
    } else if (arg == "--record") {
      svc.record_path = value();
    } else if (arg == "--control") {
      control = value();
    } else if (arg == "--resolve1") {
      resolve1 = true;
    } else if (arg == "--login1") {
      login1 = true;
    } else if (arg == "--fail") {
      std::string v = value();
      // The first '=' ends the method and the first ':' must come after it, ending the error name,
      // so the message may hold colons: "RevertLink=org.freedesktop.DBus.Error.Failed:no link"
      // fails RevertLink with that name and message.
      auto eq = v.find('='), colon = v.find(':');
      if (eq == std::string::npos || colon == std::string::npos || colon < eq) die("bad --fail " + v, EINVAL);
      svc.failures[v.substr(0, eq)] = {v.substr(eq + 1, colon - eq - 1), v.substr(colon + 1)};
    } else if (arg == "--delay") {
      std::string v = value();
      auto eq = v.find('=');
      if (eq == std::string::npos) die("bad --delay " + v, EINVAL);
      svc.delays_ms[v.substr(0, eq)] = std::stoi(v.substr(eq + 1));
    } else {
      die("unknown argument " + arg, EINVAL);
    }
  }

  sd_bus* bus = nullptr;
  int r = sd_bus_new(&bus);
  // Each step runs only if the ones before it worked; bus-client mode makes sd_bus_start do the
  // Hello with the daemon, which owning names needs.
  if (r >= 0) r = sd_bus_set_address(bus, address.c_str());
  if (r >= 0) r = sd_bus_set_bus_client(bus, 1);
  if (r >= 0) r = sd_bus_start(bus);
  if (r < 0) die("connect to " + address, r);
  if (resolve1) {
    r = sd_bus_add_object_vtable(bus, nullptr, "/org/freedesktop/resolve1", "org.freedesktop.resolve1.Manager",
                                 kResolve1Vtable, &svc);
    if (r < 0) die("add resolve1 object", r);
    if ((r = sd_bus_request_name(bus, "org.freedesktop.resolve1", 0)) < 0) die("own org.freedesktop.resolve1", r);
  }
  if (login1 && (r = sd_bus_request_name(bus, "org.freedesktop.login1", 0)) < 0) die("own org.freedesktop.login1", r);
  // Read-write, so the FIFO never reports end-of-file between writers.
  int fifo = open(control.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
  if (fifo < 0) die("open " + control, errno);
  std::printf("ready\n");
  std::fflush(stdout);

  std::string pending;
  for (;;) {
    // Handles queued messages until sd-bus reports nothing left; a negative result, such as from a
    // closed connection, ends the service with status 0.
    while ((r = sd_bus_process(bus, nullptr)) > 0) {
    }
    if (r < 0) return 0;
    // Held replies are answered before the poll events are taken, so sd_bus_get_events already
    // counts what they queued.
    answer_due(svc);
    pollfd fds[2] = {{sd_bus_get_fd(bus), static_cast<short>(sd_bus_get_events(bus)), 0}, {fifo, POLLIN, 0}};
    if (poll(fds, 2, poll_timeout_ms(bus, svc)) < 0 && errno != EINTR) die("poll", errno);
    if (fds[1].revents & POLLIN) {
      char buf[4096];
      ssize_t n = read(fifo, buf, sizeof buf);
      if (n > 0) pending.append(buf, static_cast<std::size_t>(n));
      // Only complete lines are emitted; a partial line stays in pending until the rest arrives.
      for (std::size_t nl; (nl = pending.find('\n')) != std::string::npos;) {
        emit(bus, pending.substr(0, nl));
        pending.erase(0, nl + 1);
      }
    }
  }
}
