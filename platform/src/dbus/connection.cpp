// The connection core and its pump.
//
// The Core owns the sd_bus object and lives on one strand; every member
// below runs there. Its pump is a small actor made of three waits, each
// re-armed after every turn from what sd-bus asks for:
//   - the bus socket readable (sd_bus_get_events has POLLIN),
//   - the bus socket writable (POLLOUT),
//   - sd-bus's next deadline (sd_bus_get_timeout, CLOCK_MONOTONIC µs),
// and every wake-up, like every new request, runs sd_bus_process until it is
// idle. The socket stays sd-bus's: the asio descriptor only waits on it and
// is released, never closed, before sd-bus closes the connection.
//
// Replies and signals reach callers through our channels. A signal stream
// that is full holds its signal and stalls the pump (nothing more is read
// from the bus) until a flusher has handed it over, so none is dropped.
#include "platform/src/dbus/connection.hpp"

#include <poll.h>
#include <systemd/sd-bus.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <deque>
#include <list>
#include <optional>

#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include "common/cancel.hpp"
#include "common/runtime.hpp"
#include "platform/src/dbus/codec.hpp"

namespace vantrel::platform::dbus {

namespace {

using error_code = boost::system::error_code;
using steady_clock = std::chrono::steady_clock;

// sd_bus_process steps per turn before other handlers of the strand get a go.
constexpr int kStepsPerTurn = 64;
// Signals queued per subscription before the pump stops reading the bus.
constexpr std::size_t kSignalQueue = 64;
constexpr const char* kLocalInterface = "org.freedesktop.DBus.Local";

const char* or_null(const std::string& s) { return s.empty() ? nullptr : s.c_str(); }

Error closed_error() { return Error("D-Bus connection closed"); }

}  // namespace

std::string system_bus_address() {
  const char* address = std::getenv(kSystemBusAddressVariable);
  return address ? address : kDefaultSystemBusAddress;
}

class Connection::Core : public std::enable_shared_from_this<Core> {
 public:
  explicit Core(asio::any_io_executor strand) : strand_(strand), fd_(strand), timer_(strand) {}
  ~Core() { shut(closed_error()); }

  const asio::any_io_executor& strand() const { return strand_; }
  bool is_open() const { return open_.load(); }

  // Everything below runs on the strand.
  void start(const std::string& address, Sender<Result<void>> ready);
  void start_call(MethodCall call, Sender<Result<Message>> reply);
  void start_subscribe(SignalMatch match, Sender<Result<void>> installed, Sender<Message> signals);
  void close() { shut(closed_error()); }

 private:
  struct Call {
    Sender<Result<Message>> reply;
    sd_bus_slot* slot = nullptr;
    bool done = false;
  };
  struct Subscription {
    Core* core = nullptr;
    Sender<Result<void>> installed;
    Sender<Message> signals;
    std::deque<Message> held;  // signals waiting for room in the stream
    sd_bus_slot* slot = nullptr;
    bool dead = false;
  };

  static int on_reply(sd_bus_message* m, void* userdata, sd_bus_error*);
  static int on_signal(sd_bus_message* m, void* userdata, sd_bus_error*);
  static int on_match_installed(sd_bus_message* m, void* userdata, sd_bus_error*);
  static asio::awaitable<void> flush(std::shared_ptr<Core> core, std::shared_ptr<Subscription> sub, Sender<Message> tx);

  void pump();
  void arm();
  void arm_timer();
  void reap();
  bool stalled() const;
  void deliver(Subscription& sub, sd_bus_message* m);
  void lost(int r);
  void shut(Error why);

  const asio::any_io_executor strand_;
  std::atomic<bool> open_{false};  // read from any thread

  // Guarded by the strand.
  sd_bus* bus_ = nullptr;
  std::string address_;
  Sender<Result<void>> ready_;  // the opener, until Hello has been answered
  asio::posix::stream_descriptor fd_;
  asio::steady_timer timer_;
  bool read_armed_ = false;
  bool write_armed_ = false;
  std::optional<steady_clock::time_point> timer_deadline_;
  std::uint64_t timer_generation_ = 0;  // tells a superseded timer wait apart
  std::list<std::unique_ptr<Call>> calls_;
  std::list<std::shared_ptr<Subscription>> subs_;
};

void Connection::Core::start(const std::string& address, Sender<Result<void>> ready) {
  ready_ = std::move(ready);
  address_ = address;
  int r = sd_bus_new(&bus_);
  if (r >= 0) r = sd_bus_set_address(bus_, address.c_str());
  if (r >= 0) r = sd_bus_set_bus_client(bus_, 1);
  // Opens the socket without waiting; authentication and Hello run in the pump.
  if (r >= 0) r = sd_bus_start(bus_);
  if (r >= 0) r = sd_bus_get_fd(bus_);
  if (r < 0) return lost(r);
  error_code ec;
  fd_.assign(r, ec);
  if (ec) return shut(Error::from(ec).context(fmt::format("Cannot connect to {}", address_)));
  pump();
}

void Connection::Core::start_call(MethodCall call, Sender<Result<Message>> reply) {
  if (!bus_) {
    (void)reply.try_send(std::unexpected(closed_error()));
    return;
  }
  sd_bus_message* m = nullptr;
  int r = sd_bus_message_new_method_call(bus_, &m, or_null(call.destination), call.path.c_str(),
                                         or_null(call.interface), call.member.c_str());
  if (r >= 0) r = detail::append_values(m, call.args);
  auto pending = std::make_unique<Call>();
  pending->reply = std::move(reply);
  // UINT64_MAX is sd-bus's "no time limit"; 0 would mean its 25 s default.
  if (r >= 0) r = sd_bus_call_async(bus_, &pending->slot, m, &Core::on_reply, pending.get(), UINT64_MAX);
  sd_bus_message_unref(m);
  if (r < 0) {
    (void)pending->reply.try_send(
        std::unexpected(Error::from_errno(-r).context(fmt::format("Cannot call {}.{}", call.interface, call.member))));
    return;
  }
  calls_.push_back(std::move(pending));
  pump();
}

void Connection::Core::start_subscribe(SignalMatch match, Sender<Result<void>> installed, Sender<Message> signals) {
  if (!bus_) {
    (void)installed.try_send(std::unexpected(closed_error()));
    return;
  }
  auto sub = std::make_shared<Subscription>();
  sub->core = this;
  sub->installed = std::move(installed);
  sub->signals = std::move(signals);
  int r =
      sd_bus_match_signal_async(bus_, &sub->slot, or_null(match.sender), or_null(match.path), or_null(match.interface),
                                or_null(match.member), &Core::on_signal, &Core::on_match_installed, sub.get());
  if (r < 0) {
    (void)sub->installed.try_send(std::unexpected(Error::from_errno(-r).context("Cannot add match rule")));
    return;
  }
  subs_.push_back(std::move(sub));
  pump();
}

int Connection::Core::on_reply(sd_bus_message* m, void* userdata, sd_bus_error*) {
  auto* call = static_cast<Call*>(userdata);
  Result<Message> result;
  if (sd_bus_message_is_method_error(m, nullptr)) {
    result = std::unexpected(detail::error_of(sd_bus_message_get_error(m)));
  } else {
    result = detail::decode_message(m);
    if (!result->body) result = fail(fmt::format("Cannot decode reply of signature '{}'", result->signature));
  }
  (void)call->reply.try_send(std::move(result));
  call->reply.reset();
  call->done = true;
  return 1;
}

int Connection::Core::on_signal(sd_bus_message* m, void* userdata, sd_bus_error*) {
  auto* sub = static_cast<Subscription*>(userdata);
  sub->core->deliver(*sub, m);
  return 0;  // other subscriptions may match the same signal
}

int Connection::Core::on_match_installed(sd_bus_message* m, void* userdata, sd_bus_error*) {
  auto* sub = static_cast<Subscription*>(userdata);
  if (sd_bus_message_is_method_error(m, nullptr)) {
    (void)sub->installed.try_send(std::unexpected(detail::error_of(sd_bus_message_get_error(m))));
    sub->dead = true;
  } else {
    (void)sub->installed.try_send(ok());
  }
  sub->installed.reset();
  return 1;
}

void Connection::Core::deliver(Subscription& sub, sd_bus_message* m) {
  if (sub.dead || !sub.signals) return;
  // sd-bus's own notices (Disconnected) are not signals from the bus.
  const char* interface = sd_bus_message_get_interface(m);
  if (interface && std::string_view(interface) == kLocalInterface) return;
  Message msg = detail::decode_message(m);
  if (sub.held.empty()) {
    auto sent = sub.signals.try_send(msg);
    if (sent) return;
    if (sent.error() == TrySendError::Closed) {
      sub.dead = true;
      return;
    }
  }
  sub.held.push_back(std::move(msg));
  if (sub.held.size() > 1) return;  // a flusher is already on its way
  for (auto& s : subs_) {
    if (s.get() != &sub) continue;
    // Started from a fresh handler: never from inside sd_bus_process.
    auto start = [core = shared_from_this(), s, tx = sub.signals] { spawn(core->strand_, flush(core, s, tx)); };
    asio::post(strand_, std::move(start));
  }
}

// Hands the held signals over in order, waiting for room, then resumes the
// pump. Its own sender keeps the stream open until they are in, so a
// connection lost meanwhile still ends the stream after them.
asio::awaitable<void> Connection::Core::flush(std::shared_ptr<Core> core, std::shared_ptr<Subscription> sub,
                                              Sender<Message> tx) {
  while (!sub->held.empty()) {
    Message next = sub->held.front();
    bool delivered = co_await tx.send(std::move(next));
    if (!delivered) {
      sub->held.clear();
      sub->dead = true;
      break;
    }
    sub->held.pop_front();
  }
  core->pump();
}

bool Connection::Core::stalled() const {
  for (const auto& s : subs_) {
    if (!s->held.empty()) return true;
  }
  return false;
}

void Connection::Core::pump() {
  if (!bus_) return;
  for (int step = 0; !stalled(); ++step) {
    if (step == kStepsPerTurn) {
      asio::post(strand_, [self = shared_from_this()] { self->pump(); });
      return;
    }
    int r = sd_bus_process(bus_, nullptr);
    if (r < 0) return lost(r);
    if (r == 0) break;
  }
  reap();
  if (ready_ && sd_bus_is_ready(bus_) > 0) {
    open_ = true;
    (void)ready_.try_send(ok());
    ready_.reset();
  }
  arm();
}

// While stalled nothing is armed: the flusher resumes the pump.
void Connection::Core::arm() {
  if (stalled()) return;
  int events = sd_bus_get_events(bus_);
  if (events < 0) return lost(events);
  if ((events & POLLIN) && !read_armed_) {
    read_armed_ = true;
    fd_.async_wait(asio::posix::descriptor_base::wait_read, [self = shared_from_this()](error_code ec) {
      self->read_armed_ = false;
      if (!is_cancellation(ec)) self->pump();
    });
  }
  if ((events & POLLOUT) && !write_armed_) {
    write_armed_ = true;
    fd_.async_wait(asio::posix::descriptor_base::wait_write, [self = shared_from_this()](error_code ec) {
      self->write_armed_ = false;
      if (!is_cancellation(ec)) self->pump();
    });
  }
  arm_timer();
}

void Connection::Core::arm_timer() {
  std::uint64_t usec = UINT64_MAX;
  if (int r = sd_bus_get_timeout(bus_, &usec); r < 0) return lost(r);
  if (usec == UINT64_MAX) {
    if (timer_deadline_) {
      timer_deadline_.reset();
      ++timer_generation_;
      timer_.cancel();
    }
    return;
  }
  // sd-bus deadlines are absolute CLOCK_MONOTONIC, the clock of steady_clock.
  const steady_clock::time_point at(
      std::chrono::duration_cast<steady_clock::duration>(std::chrono::microseconds(usec)));
  if (timer_deadline_ == at) return;
  timer_deadline_ = at;
  const std::uint64_t generation = ++timer_generation_;
  timer_.expires_at(at);
  timer_.async_wait([self = shared_from_this(), generation](error_code) {
    if (generation != self->timer_generation_) return;
    self->timer_deadline_.reset();
    self->pump();
  });
}

// Drops answered calls and subscriptions nobody listens to any more.
void Connection::Core::reap() {
  calls_.remove_if([](const std::unique_ptr<Call>& c) {
    if (!c->done) return false;
    sd_bus_slot_unref(c->slot);
    return true;
  });
  subs_.remove_if([](const std::shared_ptr<Subscription>& s) {
    if (!s->dead || !s->held.empty()) return false;
    s->slot = sd_bus_slot_unref(s->slot);
    s->signals.reset();
    return true;
  });
}

void Connection::Core::lost(int r) {
  Error why = Error::from_errno(-r);
  shut(ready_ ? std::move(why).context(fmt::format("Cannot connect to {}", address_))
              : std::move(why).context("D-Bus connection lost"));
}

// Closes the bus and ends everything waiting on it. Dropped reply senders
// tell waiting callers that the connection is gone; dropped signal senders
// end the streams (after any held signals, whose flusher has its own).
void Connection::Core::shut(Error why) {
  open_ = false;
  if (ready_) {
    (void)ready_.try_send(std::unexpected(std::move(why)));
    ready_.reset();
  }
  if (!bus_) return;
  // Stop watching the socket before sd-bus closes it, so a reused number is
  // never touched.
  if (fd_.is_open()) fd_.release();
  ++timer_generation_;
  timer_deadline_.reset();
  timer_.cancel();
  sd_bus_close(bus_);
  for (auto& c : calls_) sd_bus_slot_unref(c->slot);
  calls_.clear();
  for (auto& s : subs_) {
    s->slot = sd_bus_slot_unref(s->slot);
    s->dead = true;
    s->installed.reset();
    s->signals.reset();
  }
  subs_.clear();
  bus_ = sd_bus_unref(bus_);
}

asio::awaitable<Result<Connection>> Connection::open(std::string address) {
  // Built first, so an abandoned open still closes what it started.
  Connection conn(std::make_shared<Core>(Runtime::current().strand()));
  auto [tx, rx] = channel<Result<void>>(1);
  auto start = [core = conn.core_, address = std::move(address), tx = std::move(tx)]() mutable {
    core->start(address, std::move(tx));
  };
  asio::post(conn.core_->strand(), std::move(start));
  auto ready = co_await rx.receive();
  if (!ready) co_return std::unexpected(closed_error());
  if (!*ready) co_return std::unexpected(std::move(ready->error()));
  co_return std::move(conn);
}

asio::awaitable<Result<Connection>> Connection::open_system() { return open(system_bus_address()); }

Connection& Connection::operator=(Connection&& other) noexcept {
  if (this != &other) {
    close();
    core_ = std::move(other.core_);
  }
  return *this;
}

Connection::~Connection() { close(); }

void Connection::close() {
  if (!core_) return;
  auto core = std::move(core_);
  const auto strand = core->strand();
  asio::post(strand, [core = std::move(core)] { core->close(); });
}

bool Connection::is_open() const { return core_ && core_->is_open(); }

asio::awaitable<Result<Message>> Connection::call(MethodCall call) {
  if (!core_) co_return std::unexpected(closed_error());
  auto [tx, rx] = channel<Result<Message>>(1);
  auto start = [core = core_, call = std::move(call), tx = std::move(tx)]() mutable {
    core->start_call(std::move(call), std::move(tx));
  };
  asio::post(core_->strand(), std::move(start));
  auto reply = co_await rx.receive();
  if (!reply) co_return std::unexpected(closed_error());
  co_return std::move(*reply);
}

asio::awaitable<Result<SignalStream>> Connection::subscribe(SignalMatch match) {
  if (!core_) co_return std::unexpected(closed_error());
  auto [installed_tx, installed_rx] = channel<Result<void>>(1);
  auto [signals_tx, signals_rx] = channel<Message>(kSignalQueue);
  auto start = [core = core_, match = std::move(match), itx = std::move(installed_tx),
                stx = std::move(signals_tx)]() mutable {
    core->start_subscribe(std::move(match), std::move(itx), std::move(stx));
  };
  asio::post(core_->strand(), std::move(start));
  auto installed = co_await installed_rx.receive();
  if (!installed) co_return std::unexpected(closed_error());
  if (!*installed) co_return std::unexpected(std::move(installed->error()));
  co_return std::move(signals_rx);
}

}  // namespace vantrel::platform::dbus
