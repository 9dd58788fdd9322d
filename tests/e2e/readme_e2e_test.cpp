// The README's advice, followed as a user would: every log filter it shows
// as an example still shows that the tunnel came up and that Ctrl+C was
// taken, and one that turns a module to DEBUG shows that module's DEBUG
// lines.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

#include "tests/e2e/client_binary.hpp"

namespace vantrel::testing {
namespace {

// The values of `VANTREL_LOG=...` in the text, in order, repeats dropped.
std::vector<std::string> log_filter_examples(const std::string& text) {
  static constexpr std::string_view kName = "VANTREL_LOG=";
  std::vector<std::string> out;
  for (auto at = text.find(kName); at != std::string::npos; at = text.find(kName, at)) {
    at += kName.size();
    const auto end = std::min(text.find_first_of(" \t\r\n`'\"", at), text.size());
    std::string value = text.substr(at, end - at);
    if (!value.empty() && std::find(out.begin(), out.end(), value) == out.end()) out.push_back(std::move(value));
  }
  return out;
}

// The targets a filter turns to DEBUG or TRACE by name.
std::vector<std::string> detailed_targets(const std::string& filter) {
  std::vector<std::string> out;
  std::size_t at = 0;
  while (at <= filter.size()) {
    const std::size_t comma = std::min(filter.find(',', at), filter.size());
    const std::string piece = filter.substr(at, comma - at);
    const std::size_t eq = piece.find('=');
    if (eq != std::string::npos && eq > 0) {
      const std::string level = piece.substr(eq + 1);
      if (level == "debug" || level == "trace") out.push_back(piece.substr(0, eq));
    }
    at = comma + 1;
  }
  return out;
}

// What a module's DEBUG lines must name in a full-tunnel run, beyond being
// there: the routes, the server host route and the route through the TUN
// device.
std::vector<std::string> named_in_debug(const std::string& target) {
  if (target == "vantrel_platform::routes::linux") return {"192.0.2.1/32 via 192.0.2.1", "dev tun0"};
  return {};
}

TEST_F(ClientBinary, EveryLogFilterTheReadmeShowsKeepsTheConnectionAndTheStop) {
  const std::vector<std::string> examples = log_filter_examples(read_file(VANTREL_README_PATH));
  ASSERT_FALSE(examples.empty()) << "no VANTREL_LOG example in " << VANTREL_README_PATH;
  server_ = net_.start_server(ServerSettings(kFullTunnel));
  for (const std::string& filter : examples) {
    SCOPED_TRACE("VANTREL_LOG=" + filter);
    auto& client = run_client_with_config(server_->endpoint(), filter);
    ASSERT_TRUE(client.wait_for(connected_line(server_->endpoint(), "10.8.0.2"), kTimeout)) << diagnostics();
    interrupt_and_expect_clean_exit(client);
    EXPECT_EQ(client.lines_with(" INFO vantrel: Ctrl+C received, shutting down...").size(), 1u) << diagnostics();
    for (const std::string& target : detailed_targets(filter)) {
      const Lines debug = client.lines_with(" DEBUG " + target);
      EXPECT_FALSE(debug.empty()) << "no DEBUG line of " << target << "\n" << diagnostics();
      for (const std::string& text : named_in_debug(target)) {
        EXPECT_TRUE(std::ranges::any_of(debug, [&](const std::string& line) { return line.find(text) != line.npos; }))
            << "no DEBUG line of " << target << " names " << text << "\n"
            << diagnostics();
      }
    }
  }
}

}  // namespace
}  // namespace vantrel::testing
