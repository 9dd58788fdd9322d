#include "cli/src/main/args.hpp"

#include "common/utf8.hpp"

#include <CLI/CLI.hpp>

#include <algorithm>
#include <cstring>
#include <iostream>
#include <string_view>
#include <vector>

namespace vantrel::cli {
namespace {

// Every option with a value takes exactly one, once.
CLI::Option* single(CLI::Option* o) {
  return o->multi_option_policy(CLI::MultiOptionPolicy::Throw)->expected(1)->allow_extra_args(false);
}

// The options that take a value, by their long names.
constexpr std::string_view kValueOptions[] = {"--config", "--server", "--peer-id", "--identity", "--server-pub"};

// The parser reads "--opt=" like a bare "--opt" and takes the next argument
// as the value. An empty value after '=' is an empty value: "--opt=" becomes
// "--opt" followed by an empty argument.
std::vector<std::string> split_empty_values(int argc, const char* const* argv) {
  std::vector<std::string> out;
  for (int i = 0; i < argc; ++i) {
    std::string_view arg = argv[i];
    std::string_view name = arg.substr(0, arg.size() - 1);
    if (i > 0 && arg.ends_with('=') && std::ranges::find(kValueOptions, name) != std::end(kValueOptions)) {
      out.emplace_back(name);
      out.emplace_back();
    } else {
      out.emplace_back(arg);
    }
  }
  return out;
}

// Where the parser finds an option's value: argument `arg` from byte
// `offset` on ("--opt value", "--opt=value", "-cvalue").
struct OptionValue {
  std::string_view option;  // the long name
  int arg;
  std::size_t offset;
};

// The values of the options that take one, read as the parser reads them:
// an option takes the next argument whatever it looks like, and "--" ends
// the options.
std::vector<OptionValue> option_values(int argc, const char* const* argv) {
  std::vector<OptionValue> out;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--") break;
    if (arg.starts_with("--")) {
      const std::size_t eq = arg.find('=');
      const auto* known = std::ranges::find(kValueOptions, arg.substr(0, eq));
      if (known == std::end(kValueOptions)) continue;
      if (eq != std::string_view::npos) {
        out.push_back({*known, i, eq + 1});
      } else if (i + 1 < argc) {
        out.push_back({*known, ++i, 0});
      }
    } else if (arg.starts_with("-c")) {
      if (arg.size() > 2) {
        out.push_back({"--config", i, 2});
      } else if (i + 1 < argc) {
        out.push_back({"--config", ++i, 0});
      }
    }
  }
  return out;
}

// The index of the subcommand's name: the first argument that is neither
// an option nor an option's value; argc when there is none.
int command_index(int argc, const char* const* argv, const std::vector<OptionValue>& values) {
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--") break;
    const bool a_value = std::ranges::any_of(values, [i](const OptionValue& v) { return v.arg == i && v.offset == 0; });
    if (!a_value && !(arg.size() > 1 && arg.starts_with('-'))) return i;
  }
  return argc;
}

constexpr std::string_view kRootUsage = "vantrel-cli [OPTIONS] [SUBCOMMAND]";
constexpr std::string_view kConnectUsage =
    "vantrel-cli connect [OPTIONS] --peer-id <PEER_ID> --identity <IDENTITY> --server-pub <SERVER_PUB>";

// A mistake on the command line: what is wrong, and in which command.
struct UsageError {
  std::string problem;
  bool in_connect = false;
};

// What other command-line tools print: the problem, the usage line and
// where to read more; never the whole help, never the parser's own terms.
int report(const UsageError& e) {
  std::cerr << "error: " << e.problem << "\n\nUsage: " << (e.in_connect ? kConnectUsage : kRootUsage)
            << "\n\nFor more information, try '--help'.\n";
  return 2;
}

// An argument as typed, quoted, with its controls made visible.
std::string in_quotes(std::string_view arg) { return "'" + escape_controls(arg) + "'"; }

// An option as the usage line shows it: "--config <CONFIG>", "--stealth".
std::string shown(const CLI::Option& o) {
  std::string s = "--" + o.get_lnames().front();
  if (!o.get_option_text().empty()) s += " <" + o.get_option_text() + ">";
  return s;
}

// The parser's error in the user's terms, from what the parser had read
// when it stopped. `args` are the arguments it was given.
UsageError describe(const CLI::Error& e, const CLI::App& root, const CLI::App& connect, const CLI::App& help,
                    const std::vector<std::string>& args) {
  // Checked once every argument is read, so all that are missing are known.
  if (dynamic_cast<const CLI::RequiredError*>(&e)) {
    std::string missing;
    for (const CLI::Option* o : connect.get_options()) {
      if (!o->get_required() || o->count() > 0) continue;
      missing += (missing.empty() ? "" : ", ") + shown(*o);
    }
    return {"the following required options were not provided: " + missing, true};
  }
  if (dynamic_cast<const CLI::ExtrasError*>(&e)) {
    for (const CLI::App* app : {&root, &connect, &help}) {
      const std::vector<std::string> left = app->remaining();
      if (left.empty()) continue;
      // After "--" nothing is read as an option or a subcommand.
      const bool after_mark = left.front() == "--" && left.size() > 1;
      const std::string& first = after_mark ? left[1] : left.front();
      if (app == &root && !after_mark && !first.starts_with('-')) {
        return {"unrecognized subcommand " + in_quotes(first), false};
      }
      return {"unexpected argument " + in_quotes(first) + " found", app == &connect};
    }
  }
  // An option given twice (noticed once all are read), else one that ended
  // the arguments without its value.
  if (dynamic_cast<const CLI::ArgumentMismatch*>(&e)) {
    for (const CLI::App* app : {&root, &connect}) {
      for (const CLI::Option* o : app->get_options()) {
        if (o->count() > 1) return {"the argument '" + shown(*o) + "' cannot be used more than once", app == &connect};
      }
    }
    for (const CLI::App* app : {&root, &connect}) {
      const CLI::Option* o = args.size() > 1 ? app->get_option_no_throw(args.back()) : nullptr;
      if (o != nullptr) return {"a value is required for '" + shown(*o) + "' but none was supplied", app == &connect};
    }
  }
  return {escape_controls(e.what()), connect.parsed()};
}

// The mistakes the parser would let pass or report in its own way, found
// before it runs: an argument that is not UTF-8, a value for --stealth.
std::optional<UsageError> check_before_parsing(int argc, const char* const* argv) {
  const std::vector<OptionValue> values = option_values(argc, argv);
  const int command = command_index(argc, argv, values);
  const bool has_connect = command < argc && std::string_view(argv[command]) == "connect";
  for (int i = 1; i < argc; ++i) {
    const bool in_connect = has_connect && i > command;
    if (!valid_utf8(argv[i])) return UsageError{"invalid UTF-8 was detected in one or more arguments", in_connect};
    // The parser would take a value for a flag as long as it reads as true.
    const std::string_view arg = argv[i];
    const bool a_value = std::ranges::any_of(values, [i](const OptionValue& v) { return v.arg == i; });
    if (in_connect && !a_value && arg.starts_with("--stealth=")) {
      return UsageError{
          "unexpected value " + in_quotes(arg.substr(10)) + " for '--stealth' found; no more were expected", true};
    }
  }
  return std::nullopt;
}

}  // namespace

std::expected<Args, int> parse_args(int argc, const char* const* argv) {
  Args args;
  Connect connect;
  std::string config;

  CLI::App app("Vantrel CLI client - Open source TCP-native VPN client", "vantrel-cli");
  app.set_version_flag("-V,--version", std::string("vantrel-cli ") + kVersion);
  app.set_help_flag("-h,--help", "Print help");
  app.allow_extras(false);
  app.positionals_at_end(false);
  auto* config_opt =
      single(app.add_option("-c,--config", config, "Path to the client configuration file"))->option_text("CONFIG");

  auto* sub = app.add_subcommand("connect", "Connect to a VPN server");
  sub->set_help_flag("-h,--help", "Print help");
  sub->fallthrough(false);
  single(sub->add_option("--server", connect.server, "Server address (host:port) [default: 127.0.0.1:443]"))
      ->option_text("SERVER");
  single(sub->add_option("--peer-id", connect.peer_id, "Peer ID (identity)"))->option_text("PEER_ID")->required();
  single(sub->add_option("--identity", connect.identity, "Client Identity Key (hex)"))
      ->option_text("IDENTITY")
      ->required();
  single(sub->add_option("--server-pub", connect.server_pub, "Server Public Key (hex)"))
      ->option_text("SERVER_PUB")
      ->required();
  sub->add_flag("--stealth", connect.stealth, "Enable stealth mode (fake TLS wrapper)")
      ->multi_option_policy(CLI::MultiOptionPolicy::Throw)
      ->disable_flag_override();

  // Listed in the help; `help [connect]` itself is answered before parsing,
  // since the parser would otherwise take `connect` as the real subcommand.
  auto* help = app.add_subcommand("help", "Print this message or the help of the given subcommand");

  if (auto mistake = check_before_parsing(argc, argv)) return std::unexpected(report(*mistake));
  if (argc >= 2 && std::string_view(argv[1]) == "help" &&
      (argc == 2 || (argc == 3 && std::string_view(argv[2]) == "connect"))) {
    std::cout << (argc == 2 ? app.get_formatter()->make_help(&app, "vantrel-cli", CLI::AppFormatMode::Normal)
                            : sub->help("vantrel-cli"));
    return std::unexpected(0);
  }
  const std::vector<std::string> split = split_empty_values(argc, argv);
  try {
    std::vector<const char*> split_argv;
    for (const std::string& a : split) split_argv.push_back(a.c_str());
    app.parse(static_cast<int>(split_argv.size()), split_argv.data());
  } catch (const CLI::Error& e) {
    if (dynamic_cast<const CLI::Success*>(&e)) return std::unexpected(app.exit(e));
    return std::unexpected(report(describe(e, app, *sub, *help, split)));
  }
  if (config_opt->count() > 0) args.config = config;
  if (sub->parsed()) args.command = connect;
  return args;
}

void hide_identity(int argc, char** argv) {
  for (const OptionValue& v : option_values(argc, argv)) {
    if (v.option != "--identity") continue;
    char* value = argv[v.arg] + v.offset;
    std::memset(value, 'x', std::strlen(value));
  }
}

}  // namespace vantrel::cli
