/*
 * Table-driven checks of the route-text parsers, the rejection messages and the full-tunnel test
 * against the rules the header states. Each case is traced with its input, so a failing
 * expectation names the text that broke it.
 */
#include "platform/src/routes/linux/route_text.hpp"

#include <gtest/gtest.h>

namespace vantrel::platform {
namespace {

using Reason = RouteTextRejection::Reason;

// "256" fits no uint8_t and is rejected, while "33" passes because this layer has no /32 ceiling.
// The twenty-digit case checks that a value too long for any integer type is rejected rather than
// wrapped into range.
TEST(PrefixText, AcceptsOnePlusAndLeadingZerosUpTo255) {
  struct Case {
    std::string_view text;
    std::optional<std::uint8_t> want;
  };
  const Case cases[] = {
      {"0", 0},
      {"8", 8},
      {"32", 32},
      {"33", 33},
      {"255", 255},
      {"+8", 8},
      {"008", 8},
      {"+0024", 24},
      {"0000000255", 255},
      {"256", {}},
      {"1000", {}},
      {"", {}},
      {"+", {}},
      {"-", {}},
      {"-8", {}},
      {"++8", {}},
      {"8+", {}},
      {" 8", {}},
      {"8 ", {}},
      {"0x8", {}},
      {"24/8", {}},
      {"99999999999999999999", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(parse_prefix_text(c.text), c.want);
  }
}

TEST(RouteText, SplitsAtFirstSlashAndNamesTheRejectedPart) {
  using boost::asio::ip::make_address_v4;
  struct Case {
    std::string_view text;
    std::variant<SplitRoute, RouteTextRejection> want;
  };
  const Case cases[] = {
      {"10.0.0.0/8", SplitRoute{make_address_v4("10.0.0.0"), 8}},
      {"10.0.0.0/+8", SplitRoute{make_address_v4("10.0.0.0"), 8}},
      {"0.0.0.0/00", SplitRoute{make_address_v4("0.0.0.0"), 0}},
      {"10.0.0.0/40", SplitRoute{make_address_v4("10.0.0.0"), 40}},
      // Sent as written: masking is the kernel's business.
      {"10.1.2.3/8", SplitRoute{make_address_v4("10.1.2.3"), 8}},
      {"10.0.0.0", RouteTextRejection{Reason::Format, "10.0.0.0"}},
      {"", RouteTextRejection{Reason::Format, ""}},
      {"01.2.3.4/8", RouteTextRejection{Reason::Destination, "01.2.3.4"}},
      {"10.0.0/8", RouteTextRejection{Reason::Destination, "10.0.0"}},
      {"fd00::/8", RouteTextRejection{Reason::Destination, "fd00::"}},
      {" 10.0.0.0/8", RouteTextRejection{Reason::Destination, " 10.0.0.0"}},
      {"/8", RouteTextRejection{Reason::Destination, ""}},
      {"10.1.2.0/24/8", RouteTextRejection{Reason::Prefix, "24/8"}},
      {"10.0.0.0/", RouteTextRejection{Reason::Prefix, ""}},
      {"10.0.0.0/256", RouteTextRejection{Reason::Prefix, "256"}},
      {"10.0.0.0/-1", RouteTextRejection{Reason::Prefix, "-1"}},
      {"10.0.0.0/8 ", RouteTextRejection{Reason::Prefix, "8 "}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(parse_route_text(c.text), c.want);
  }
}

// Each message is a fixed phrase for the reason, then ": " and the part exactly as stored, with no
// quoting or trimming.
TEST(RouteText, RejectionMessagesNameThePart) {
  EXPECT_EQ(rejection_message({Reason::Format, "x"}), "Invalid route format: x");
  EXPECT_EQ(rejection_message({Reason::Destination, "01.2.3.4"}), "Invalid route destination: 01.2.3.4");
  EXPECT_EQ(rejection_message({Reason::Prefix, "24/8"}), "Invalid prefix length: 24/8");
}

TEST(RouteText, FullTunnelOnlyOnTheExactMarker) {
  struct Case {
    std::vector<std::string> routes;
    bool full;
  };
  const Case cases[] = {
      {{"0.0.0.0/0"}, true},
      {{"10.0.0.0/8", "0.0.0.0/0", "junk"}, true},
      {{}, false},
      {{"0.0.0.0/00"}, false},
      {{"0.0.0.0/+0"}, false},
      {{"0.0.0.0/0 "}, false},
      {{" 0.0.0.0/0"}, false},
      {{"00.0.0.0/0"}, false},
      {{std::string("0.0.0.0/0\0", 10)}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.routes));
    EXPECT_EQ(is_full_tunnel(c.routes), c.full);
  }
}

}  // namespace
}  // namespace vantrel::platform
