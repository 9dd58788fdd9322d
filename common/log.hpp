// Process-wide structured logging.
//
// Every module logs through a Target named after its module path
// ("vantrel_client::session"). Lines look like
//   2026-12-12T13:24:01.123456Z  INFO vantrel: message
// (one line per event, control characters in the message escaped) and pass
// a filter read from VANTREL_LOG: comma-separated "level" and
// "target=level" directives; a target directive covers that path and the
// paths below it ("vantrel_client" covers "vantrel_client::session").
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

namespace vantrel::log {

enum class Level : int { Trace = 0, Debug = 1, Info = 2, Warn = 3, Error = 4, Off = 5 };

inline constexpr std::string_view kFilterVariable = "VANTREL_LOG";

struct Directive {
  std::string target;  // empty: applies to every target
  Level level;
  friend bool operator==(const Directive&, const Directive&) = default;
};

class Filter {
 public:
  // The filter "info".
  static Filter info();
  // Parses a directive list; nullopt when any non-empty piece is invalid.
  static std::optional<Filter> parse(std::string_view text);
  // Unset or not UTF-8: "info"; empty: no directive; invalid: "info".
  static Filter from_env_value(const char* value);

  bool enabled(std::string_view target, Level level) const;
  const std::vector<Directive>& directives() const { return directives_; }

 private:
  std::vector<Directive> directives_;
};

// Colour is on unless NO_COLOR holds a non-empty UTF-8 value.
bool colour_from_env_value(const char* no_color);

// Formats one line, without the line end. The message's control characters
// are escaped (escape_controls): whatever a peer, a file or the environment
// put into it stays on this one line and never reaches the terminal as a
// control; the colour sequences are the formatter's own.
std::string format_line(std::chrono::system_clock::time_point when, Level level, std::string_view target,
                        std::string_view message, bool colour);

// Installs the process-wide logger writing to stdout with the filter and
// colour from the environment; ignores SIGPIPE so a closed stdout loses lines
// instead of killing the process. Returns false when already installed.
bool init_from_env();
bool init(Filter filter, bool colour);

bool enabled(std::string_view target, Level level);
void emit(std::string_view target, Level level, std::string message);

// A log target: the module path shown on each line.
class Target {
 public:
  constexpr explicit Target(std::string_view name) : name_(name) {}
  constexpr std::string_view name() const { return name_; }

  template <class... A>
  void log(Level level, fmt::format_string<A...> f, A&&... args) const {
    if (enabled(name_, level)) emit(name_, level, fmt::format(f, std::forward<A>(args)...));
  }
  template <class... A>
  void trace(fmt::format_string<A...> f, A&&... args) const {
    log(Level::Trace, f, std::forward<A>(args)...);
  }
  template <class... A>
  void debug(fmt::format_string<A...> f, A&&... args) const {
    log(Level::Debug, f, std::forward<A>(args)...);
  }
  template <class... A>
  void info(fmt::format_string<A...> f, A&&... args) const {
    log(Level::Info, f, std::forward<A>(args)...);
  }
  template <class... A>
  void warn(fmt::format_string<A...> f, A&&... args) const {
    log(Level::Warn, f, std::forward<A>(args)...);
  }
  template <class... A>
  void error(fmt::format_string<A...> f, A&&... args) const {
    log(Level::Error, f, std::forward<A>(args)...);
  }

 private:
  std::string_view name_;
};

// Test support: while a Capture lives, events are recorded instead of
// written, with every level enabled unless a filter is given.
struct Record {
  Level level;
  std::string target;
  std::string message;
};

class Capture {
 public:
  Capture();
  explicit Capture(Filter filter);
  ~Capture();
  Capture(const Capture&) = delete;
  Capture& operator=(const Capture&) = delete;

  std::vector<Record> records() const;
  // Messages of the records at exactly `level` (any level when nullopt) whose
  // target equals `target` (any target when empty).
  std::vector<std::string> messages(std::optional<Level> level = std::nullopt, std::string_view target = {}) const;
  // Whether any record's message equals `message`.
  bool contains(std::string_view message) const;
  void clear();

  // Waits until `message` has been recorded at least `n` times, or `timeout`
  // has passed; whether it was. Woken by each new record, not by polling.
  bool wait_for(std::string_view message, std::chrono::milliseconds timeout, std::size_t n = 1) const;
  // Waits until `done` holds for the records so far, or `timeout` has
  // passed; whether it did. `done` runs under the log's lock: it must not log
  // or call this Capture.
  bool wait_until(const std::function<bool(const std::vector<Record>&)>& done, std::chrono::milliseconds timeout) const;
};

}  // namespace vantrel::log
