/*
 * Checks the strict reader of decimal integers, then the cpuctl grammar that takes processor
 * numbers, and last the choice of a grammar by tool path. The reader's table explains many of the
 * operand verdicts: text it cannot read is refused as a processor number, and a number it can read
 * must still be in range.
 */
#include <gtest/gtest.h>

#include "fields/decimal_integer.h"
#include "verbs/tool_table.h"
#include "verdict_table.h"

namespace ulmik::verbs {
namespace {

using fields::readDecimalInteger;
using testing::expectVerdicts;

TEST(ReadDecimalInteger, IsStrictAndStaysInSigned64Bits) {
  const struct {
    std::string text;
    // No value means the text was not read, which keeps a failure apart from the zero that `-0`
    // gives.
    std::optional<std::int64_t> expected;
  } cases[] = {
      {"0", 0},
      {"007", 7},
      {"+5", 5},
      {"-0", 0},
      {"-17", -17},
      {"9223372036854775807", INT64_MAX},
      {"-9223372036854775808", INT64_MIN},
      {"9223372036854775808", std::nullopt},
      {"-9223372036854775809", std::nullopt},
      {"99999999999999999999", std::nullopt},
      {"", std::nullopt},
      {"+", std::nullopt},
      {"-", std::nullopt},
      {"+-1", std::nullopt},
      {" 1", std::nullopt},
      {"1 ", std::nullopt},
      {"1_000", std::nullopt},
      {"1.0", std::nullopt},
      {"0x1", std::nullopt},
      {"\u0661", std::nullopt},  // non-ASCII digits are not read
  };
  // The brackets make an empty text or a stray space visible in the failure message.
  for (const auto& c : cases) {
    EXPECT_EQ(readDecimalInteger(c.text), c.expected) << "[" << c.text << "]";
  }
}

TEST(Cpuctl, ListAndOneProcessorBelow1024) {
  expectVerdicts("/usr/bin/cpuctl", {
                                        {{"list"}, true},
                                        {{}, false},
                                        {{"list", "x"}, false},
                                        {{"list "}, false},
                                        {{"List"}, false},
                                        {{"LIST"}, false},
                                        {{"offline"}, false},
                                        {{"Offline", "1"}, false},
                                        {{"status"}, false},
                                        {{"offline", "1", "2"}, false},
                                    });
  // Both verbs take the same operand, a number from 0 to 1023.
  for (const std::string verb : {"offline", "online"}) {
    // The value counts and not its spelling: `0001` is 1, `-0` is 0 and `+1023` is the upper end.
    for (const std::string accepted : {"0", "1023", "+1023", "-0", "0001", "007", "+5"}) {
      EXPECT_TRUE(isAllowedToolCommand("/usr/bin/cpuctl", std::vector<std::string>{verb, accepted})) << accepted;
    }
    // Two kinds of refusal meet here: `1024`, `-1` and the smallest 64-bit integer are readable
    // but out of range, while the others are not readable as an integer.
    for (const std::string refused : {"1024", "-1", "", " 1", "1 ", "0x1", "1,2", "1-2", "all", "\u0661",
                                      "99999999999999999999", "-9223372036854775808"}) {
      EXPECT_FALSE(isAllowedToolCommand("/usr/bin/cpuctl", std::vector<std::string>{verb, refused})) << refused;
    }
  }
}

// The path is compared as written: `/usr/bin/./cpuctl` leads to the same file but is refused, with
// arguments that pass for the plain path.
TEST(ToolDispatch, OnlyTheTwoCanonicalPathsHaveAGrammar) {
  const std::vector<std::string> list = {"list"};
  EXPECT_TRUE(isAllowedToolCommand("/usr/bin/cpuctl", list));
  EXPECT_FALSE(isAllowedToolCommand("/usr/bin/./cpuctl", list));
  EXPECT_FALSE(isAllowedToolCommand("/bin/sh", list));
  expectVerdicts("/usr/sbin/diskutil", {
                                           {{}, false},
                                           {{"list"}, false},
                                           {{"info", "disk0"}, false},
                                           {{"unmount", "disk0"}, false},
                                           {{"-quiet", "verifyDisk", "disk0"}, false},
                                           {{"verifydisk", "disk0"}, false},
                                       });
}

}  // namespace
}  // namespace ulmik::verbs
