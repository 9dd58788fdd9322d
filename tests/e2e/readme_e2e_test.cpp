// The README's advice, followed as a user would: every log filter it shows
// as an example still shows that the tunnel came up and that Ctrl+C was
// taken.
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
  }
}

}  // namespace
}  // namespace vantrel::testing
