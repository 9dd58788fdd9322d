// Process-wide structured logging.
//
// Every module logs through a Target named after its module path
// ("vantrel_client::session"). Lines look like
//   2026-12-12T13:24:01.123456Z  INFO vantrel: message
// (one line per event, control characters in the message escaped) and pass
// a filter read from VANTREL_LOG: comma-separated "level" and
// "target=level" directives; a target directive covers that path and the
// paths below it ("vantrel_client" covers "vantrel_client::session"), and a
// piece that is no directive is left out with a warning.
#pragma once

#include <chrono>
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

struct EnvFilter;

class Filter {
 public:
  // The filter "info".
  static Filter info();
  // Parses a directive list; nullopt when any non-empty piece is invalid.
  static std::optional<Filter> parse(std::string_view text);
  // Unset or not UTF-8: "info". Otherwise the pieces that parse, and those
  // that do not set aside, so that one typo does not cost the rest; "info"
  // when none parses. Empty, or commas only: no directive.
  static EnvFilter from_env_value(const char* value);

  bool enabled(std::string_view target, Level level) const;
  const std::vector<Directive>& directives() const { return directives_; }

 private:
  std::vector<Directive> directives_;
};

// A filter from the environment and the non-empty pieces of its value that
// are no directive, as given.
struct EnvFilter {
  Filter filter;
  std::vector<std::string> ignored;
};

// Colour only on a terminal: a file, a pipe or a service manager's journal
// would keep the escape sequences. NO_COLOR holding a non-empty UTF-8 value
// turns it off there too.
bool colour_from_env_value(const char* no_color, bool stdout_is_terminal);

// Formats one line, without the line end. The message's control characters
// are escaped (escape_controls): whatever a peer, a file or the environment
// put into it stays on this one line and never reaches the terminal as a
// control; the colour sequences are the formatter's own.
std::string format_line(std::chrono::system_clock::time_point when, Level level, std::string_view target,
                        std::string_view message, bool colour);

// Installs the process-wide logger writing to stdout through a LineWriter
// (log_writer.hpp: no thread that logs waits for the reader) with the filter
// and colour from the environment and whether stdout is a terminal; ignores
// SIGPIPE so a closed stdout loses lines instead of killing the process.
// Each piece of the filter variable that is no directive gets a WARN,
// whatever the filter. Returns false when already installed, or when the
// writer cannot be started.
bool init_from_env();
bool init(Filter filter, bool colour);

// How long the end of the process waits for the lines still queued: a
// reader that takes none by then is not waited for.
inline constexpr std::chrono::milliseconds kExitDrainLimit{1000};

// Waits up to `limit` until every line logged so far is written or dropped;
// false when the limit came first, true at once before init. Async-signal-
// safe, for the handler that ends the process.
bool drain(std::chrono::milliseconds limit);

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

// Takes the events that pass the filter in place of the writer: the seam of
// the test capture (common/test/log_capture.hpp). Called from any thread,
// under the log's lock: it must not install or remove a sink.
using RecordSink = std::function<void(Level level, std::string_view target, std::string message)>;

// Puts `sink` in place of the writer and `filter` in place of the filter; init() keeps its filter aside meanwhile.
void install_record_sink(RecordSink sink, Filter filter);
// Takes the sink out, once no call of it is running, and puts the filter back.
void remove_record_sink();

}  // namespace vantrel::log
