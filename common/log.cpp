#include "common/log.hpp"

#include "common/log_writer.hpp"
#include "common/utf8.hpp"

#include <atomic>
#include <cctype>
#include <csignal>
#include <cstring>
#include <ctime>
#include <mutex>
#include <shared_mutex>

#include <strings.h>
#include <unistd.h>

namespace vantrel::log {
namespace {

constexpr std::string_view kLevelText[] = {"TRACE", "DEBUG", " INFO", " WARN", "ERROR"};
constexpr std::string_view kLevelColour[] = {"\x1b[35m", "\x1b[34m", "\x1b[32m", "\x1b[33m", "\x1b[31m"};
constexpr std::string_view kDim = "\x1b[2m";
constexpr std::string_view kReset = "\x1b[0m";

std::optional<Level> parse_level(std::string_view s) {
  static constexpr std::pair<std::string_view, Level> kNames[] = {{"trace", Level::Trace}, {"debug", Level::Debug},
                                                                  {"info", Level::Info},   {"warn", Level::Warn},
                                                                  {"error", Level::Error}, {"off", Level::Off}};
  for (auto [name, level] : kNames) {
    if (s.size() == name.size() && strncasecmp(s.data(), name.data(), s.size()) == 0) return level;
  }
  return std::nullopt;
}

bool valid_target(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == ':' || c == '-')) return false;
  }
  return true;
}

// A target directive covers its own path and the module paths below it.
bool covers(std::string_view directive_target, std::string_view target) {
  if (!target.starts_with(directive_target)) return false;
  std::string_view rest = target.substr(directive_target.size());
  return rest.empty() || rest.starts_with("::");
}

// One piece of a directive list: a level, a target, or target=level.
std::optional<Directive> parse_directive(std::string_view piece) {
  std::size_t eq = piece.find('=');
  if (eq == std::string_view::npos) {
    if (auto level = parse_level(piece)) return Directive{"", *level};
    if (valid_target(piece)) return Directive{std::string(piece), Level::Trace};
    return std::nullopt;
  }
  std::string_view target = piece.substr(0, eq);
  auto level = parse_level(piece.substr(eq + 1));
  if (!valid_target(target) || !level) return std::nullopt;
  return Directive{std::string(target), *level};
}

// Calls `take` with each non-empty piece of a comma-separated list.
template <class F>
void for_each_piece(std::string_view text, F take) {
  while (!text.empty()) {
    std::size_t comma = text.find(',');
    std::string_view piece = text.substr(0, comma);
    text = comma == std::string_view::npos ? std::string_view{} : text.substr(comma + 1);
    if (!piece.empty()) take(piece);
  }
}

struct State {
  std::shared_mutex mu;
  Filter filter;  // no directive: nothing passes until init
  std::unique_ptr<LineWriter> writer;
  bool installed = false;
  // While installed: takes every event in place of `writer`, and the filter
  // it replaced waits in `saved_filter`.
  RecordSink record_sink;
  Filter saved_filter;
};

// Never destroyed: threads that outlive main (the writer, a name lookup on
// the blocking pool) may still log.
State& state() {
  static State& s = *new State;
  return s;
}

// The installed writer, for drain(): a signal handler takes no lock.
std::atomic<LineWriter*> g_writer{nullptr};

constexpr Target kLog("vantrel");

}  // namespace

Filter Filter::info() {
  Filter f;
  f.directives_.push_back({"", Level::Info});
  return f;
}

std::optional<Filter> Filter::parse(std::string_view text) {
  Filter f;
  bool valid = true;
  for_each_piece(text, [&](std::string_view piece) {
    auto directive = parse_directive(piece);
    valid = valid && directive.has_value();
    if (directive) f.directives_.push_back(std::move(*directive));
  });
  if (!valid) return std::nullopt;
  return f;
}

EnvFilter Filter::from_env_value(const char* value) {
  if (value == nullptr || !valid_utf8(value)) return {info(), {}};
  EnvFilter env;
  for_each_piece(value, [&](std::string_view piece) {
    if (auto directive = parse_directive(piece)) {
      env.filter.directives_.push_back(std::move(*directive));
    } else {
      env.ignored.emplace_back(piece);
    }
  });
  if (env.filter.directives_.empty() && !env.ignored.empty()) env.filter = info();
  return env;
}

bool Filter::enabled(std::string_view target, Level level) const {
  // The most specific directive decides; among equals, the last one given.
  const Directive* best = nullptr;
  for (const auto& d : directives_) {
    if (!d.target.empty() && !covers(d.target, target)) continue;
    if (best == nullptr || d.target.size() >= best->target.size()) best = &d;
  }
  return best != nullptr && best->level != Level::Off && level >= best->level;
}

bool colour_from_env_value(const char* no_color, bool stdout_is_terminal) {
  return stdout_is_terminal && (no_color == nullptr || no_color[0] == '\0' || !valid_utf8(no_color));
}

std::string format_line(std::chrono::system_clock::time_point when, Level level, std::string_view target,
                        std::string_view message, bool colour) {
  auto micros = std::chrono::floor<std::chrono::microseconds>(when);
  auto secs = std::chrono::floor<std::chrono::seconds>(micros);
  std::time_t tt = std::chrono::system_clock::to_time_t(secs);
  std::tm tm{};
  gmtime_r(&tt, &tm);
  std::string ts = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:06}Z", tm.tm_year + 1900, tm.tm_mon + 1,
                               tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, (micros - secs).count());
  auto idx = static_cast<std::size_t>(level);
  if (idx > 4) idx = 4;
  // One event per line, and no text from outside drives the terminal.
  const std::string text = escape_controls(message);
  if (!colour) return fmt::format("{} {} {}: {}", ts, kLevelText[idx], target, text);
  return fmt::format("{}{}{} {}{}{} {}{}:{} {}", kDim, ts, kReset, kLevelColour[idx], kLevelText[idx], kReset, kDim,
                     target, kReset, text);
}

bool init(Filter filter, bool colour) {
  auto& s = state();
  std::unique_lock lock(s.mu);
  if (s.installed) return false;
  std::signal(SIGPIPE, SIG_IGN);
  auto writer = LineWriter::start(STDOUT_FILENO, STDERR_FILENO, colour);
  if (!writer) return false;
  s.writer = std::move(*writer);
  g_writer = s.writer.get();
  if (s.record_sink) {
    s.saved_filter = std::move(filter);
  } else {
    s.filter = std::move(filter);
  }
  s.installed = true;
  return true;
}

bool init_from_env() {
  EnvFilter env = Filter::from_env_value(std::getenv(kFilterVariable.data()));
  if (!init(std::move(env.filter), colour_from_env_value(std::getenv("NO_COLOR"), ::isatty(STDOUT_FILENO) == 1))) {
    return false;
  }
  // Past the filter: it is not the one the user meant, and may hide this.
  for (const std::string& piece : env.ignored) {
    emit(kLog.name(), Level::Warn,
         fmt::format("Invalid {} directive `{}` — ignored (expected a level, a target or target=level; levels: "
                     "trace, debug, info, warn, error, off)",
                     kFilterVariable, piece));
  }
  // Out before anything the program writes on its own (help, usage errors).
  if (!env.ignored.empty()) (void)drain(kExitDrainLimit);
  return true;
}

bool drain(std::chrono::milliseconds limit) {
  const LineWriter* writer = g_writer.load();
  return writer == nullptr || writer->drain(limit);
}

bool enabled(std::string_view target, Level level) {
  auto& s = state();
  std::shared_lock lock(s.mu);
  return s.filter.enabled(target, level);
}

void emit(std::string_view target, Level level, std::string message) {
  auto& s = state();
  // Held through the sink's call: remove_record_sink() waits for it.
  std::shared_lock lock(s.mu);
  if (s.record_sink) {
    s.record_sink(level, target, std::move(message));
    return;
  }
  if (s.writer) s.writer->post(level, target, message);
}

void install_record_sink(RecordSink sink, Filter filter) {
  auto& s = state();
  std::unique_lock lock(s.mu);
  s.record_sink = std::move(sink);
  s.saved_filter = std::exchange(s.filter, std::move(filter));
}

void remove_record_sink() {
  auto& s = state();
  std::unique_lock lock(s.mu);
  s.record_sink = nullptr;
  s.filter = std::move(s.saved_filter);
}

}  // namespace vantrel::log
