#include "cli/src/main/args.hpp"

#include "common/utf8.hpp"

#include <CLI/CLI.hpp>

#include <algorithm>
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

}  // namespace

std::expected<Args, int> parse_args(int argc, const char* const* argv) {
  Args args;
  Connect connect;
  std::string config;

  CLI::App app("Vantrel CLI client - Open source TCP-native VPN client", "vantrel-cli");
  app.failure_message(CLI::FailureMessage::help);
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
  app.add_subcommand("help", "Print this message or the help of the given subcommand");

  try {
    for (int i = 1; i < argc; ++i) {
      if (!valid_utf8(argv[i])) throw CLI::ValidationError("invalid UTF-8 was detected in one or more arguments");
      // The parser would take a value for a flag as long as it reads as true.
      if (std::string_view(argv[i]).starts_with("--stealth=")) {
        throw CLI::ArgumentMismatch("--stealth: unexpected value '" + std::string(argv[i] + 10) + "'");
      }
    }
    if (argc >= 2 && std::string_view(argv[1]) == "help" &&
        (argc == 2 || (argc == 3 && std::string_view(argv[2]) == "connect"))) {
      std::cout << (argc == 2 ? app.get_formatter()->make_help(&app, "vantrel-cli", CLI::AppFormatMode::Normal)
                              : sub->help("vantrel-cli"));
      return std::unexpected(0);
    }
    std::vector<std::string> split = split_empty_values(argc, argv);
    std::vector<const char*> split_argv;
    for (const std::string& a : split) split_argv.push_back(a.c_str());
    app.parse(static_cast<int>(split_argv.size()), split_argv.data());
  } catch (const CLI::Error& e) {
    int code = app.exit(e);
    bool asked = dynamic_cast<const CLI::CallForHelp*>(&e) || dynamic_cast<const CLI::CallForAllHelp*>(&e) ||
                 dynamic_cast<const CLI::CallForVersion*>(&e);
    return std::unexpected(asked || code == 0 ? 0 : 2);
  }
  if (config_opt->count() > 0) args.config = config;
  if (sub->parsed()) args.command = connect;
  return args;
}

}  // namespace vantrel::cli
