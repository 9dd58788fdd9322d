/*
 * Table-driven test of prepare_for_sleep_argument: each case builds a PrepareForSleep message from
 * a signature and a body, then compares the extracted value. Only signature "b" with exactly one
 * bool value yields a result.
 */
#include "client/src/resume/login1.hpp"

#include <gtest/gtest.h>

namespace vantrel::client {
namespace {

using platform::dbus::Message;
using platform::dbus::Value;

struct BodyCase {
  const char* name;
  std::string signature;
  std::optional<std::vector<Value>> body;
  std::optional<bool> expected;
};

// Lets gtest print a case by its name instead of its raw bytes in failure messages.
void PrintTo(const BodyCase& c, std::ostream* os) { *os << c.name; }

class PrepareForSleepBodyTest : public ::testing::TestWithParam<BodyCase> {};

TEST_P(PrepareForSleepBodyTest, OnlyASingleBooleanIsAnArgument) {
  Message signal{":1.5", kLogin1Path, kLogin1Interface, kPrepareForSleep, GetParam().signature, GetParam().body};
  EXPECT_EQ(prepare_for_sleep_argument(signal), GetParam().expected);
}

// The last argument names each instantiated test after its case, so a failure reads as, for
// example, Undecoded, where the signature is "b" but no body was decoded.
INSTANTIATE_TEST_SUITE_P(
    Cases, PrepareForSleepBodyTest,
    ::testing::Values(BodyCase{"GoingToSleep", "b", std::vector<Value>{true}, true},
                      BodyCase{"Resumed", "b", std::vector<Value>{false}, false},
                      BodyCase{"String", "s", std::vector<Value>{std::string("false")}, std::nullopt},
                      BodyCase{"TwoBooleans", "bb", std::vector<Value>{false, false}, std::nullopt},
                      BodyCase{"Unsigned", "u", std::vector<Value>{std::uint32_t{0}}, std::nullopt},
                      BodyCase{"Empty", "", std::vector<Value>{}, std::nullopt},
                      BodyCase{"Undecoded", "b", std::nullopt, std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace vantrel::client
