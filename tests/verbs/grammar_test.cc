// The scanners under every verb table: a row that lacks its rule refuses
// (should one be built around the checked builders), a latch closes the
// words it names, and a command is matched from its verb's position.
#include "verbs/grammar.h"

#include <gtest/gtest.h>

#include <array>
#include <string>
#include <vector>

namespace ulmik::verbs {
namespace {

using Words = std::vector<std::string>;

bool isAny(std::string_view) { return true; }
bool isX(std::string_view argument) { return argument == "x"; }
bool isSamePair(std::string_view a, std::string_view b) { return a == b; }
constexpr FieldRule any{isAny, "any", "anything"};
constexpr FieldRule x{isX, "x", "the letter x"};
constexpr PairedFieldRule samePair{isSamePair, "same", "the same text as its partner"};

TEST(GrammarScanners, RowsWithoutARuleRefuse) {
  // Built as plain arrays, one row short: the missing rows are empty.
  const std::array<Slot, 2> shortLayout = {{{any}}};
  const std::array<OptionWord, 2> shortOptions = {{flag("-a")}};
  const std::array<OptionWord, 1> valuedWithoutRule = {{{"-v", OptionWord::Kind::valued, nullptr}}};
  // Slot 0 names slot 7 as its partner in a layout of one slot, so the scan has to refuse it
  // before it looks up an operand that is not there.
  const std::array<Slot, 1> pairedOutside = {{paired(samePair, 7)}};

  const Words two = {"a", "b"};
  // Two words for two slots: the count fits, so the slot without a rule is what must refuse.
  EXPECT_FALSE(matchesSlots(two, 0, shortLayout));
  EXPECT_FALSE(matchesSlots(Words{"a"}, 0, pairedOutside));
  EXPECT_TRUE(isOptionTail(Words{"-a", "-a"}, 0, shortOptions));
  EXPECT_FALSE(isOptionTail(Words{"-a", "x", ""}, 1, shortOptions));
  // The empty second row has an empty word, which an empty argument must not match.
  EXPECT_FALSE(isOptionTail(Words{""}, 0, shortOptions));
  EXPECT_FALSE(isOptionTail(Words{"-v", "x"}, 0, valuedWithoutRule));
}

constexpr auto latchOptions = options({
    valued("-k", x),
    valued("-u", x),
    flag("-s"),
    flag("-n"),
});
constexpr auto closedByK = std::to_array<std::string_view>({"-u", "-s"});
// Once -k has been read, -u and -s are refused. -n and -k itself are not listed, so both may still
// follow.
constexpr OptionLatch afterK{"-k", closedByK};

// Position decides: "-u x -s -k x" passes because the closed words come before -k, while "-k x -u
// x" fails under the latch. A value that breaks its rule ("-k y") or is missing ("-k") fails with
// or without the latch.
TEST(GrammarScanners, ALatchClosesOnlyItsWordsAndOnlyAfterItsWord) {
  const struct {
    Words tail;
    bool withLatch;
    bool withoutLatch;
  } cases[] = {
      {{"-u", "x", "-s", "-k", "x"}, true, true}, {{"-k", "x", "-n"}, true, true},
      {{"-k", "x", "-u", "x"}, false, true},      {{"-k", "x", "-s"}, false, true},
      {{"-k", "y", "-s"}, false, false},          {{"-k"}, false, false},
      {{"-n", "-k", "x", "-k", "x"}, true, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(isOptionTail(c.tail, 0, latchOptions, &afterK), c.withLatch) << ::testing::PrintToString(c.tail);
    // The same tail without the latch: where the two answers differ, the latch alone caused the
    // refusal.
    EXPECT_EQ(isOptionTail(c.tail, 0, latchOptions), c.withoutLatch) << ::testing::PrintToString(c.tail);
  }
}

constexpr auto pairLayout = layout({{any}, paired(samePair, 0)});
constexpr auto unit = layout({{x}});
constexpr auto countLayout = layout({{any}});
// In "count 2 x x" operand 0 says how many runs of the one-word unit follow, so "count 2 x" is
// refused. "run" takes its unit any number of times, also none.
constexpr auto rows = commands({
    {"fixed", ActionKind::diskRead, pairLayout},
    {"count", ActionKind::diskChange, countLayout, countedRuns(unit, 0)},
    {"run", ActionKind::diskErase, {}, repeatedRuns(unit)},
});
std::span<const Command> testRows() { return rows; }
constexpr auto tables = std::to_array<CommandTable>({testRows});

// In the last two rows verbAt equals the number of arguments, so there is no verb to read and the
// answer must be a refusal. A count of 9223372036854775807 with one word after it must be refused
// as well, not wrap round into a match.
TEST(GrammarScanners, CommandsMatchFromTheirVerbOnward) {
  const struct {
    Words arguments;
    std::size_t verbAt;
    bool allowed;
  } cases[] = {
      {{"fixed", "a", "a"}, 0, true},
      {{"anything", "fixed", "a", "a"}, 1, true},
      {{"fixed", "a", "b"}, 0, false},
      {{"fixed", "a"}, 0, false},
      {{"fixed", "a", "a", "a"}, 0, false},
      {{"count", "2", "x", "x"}, 0, true},
      {{"count", "2", "x"}, 0, false},
      {{"count", "0"}, 0, true},
      {{"count", "-1"}, 0, false},
      {{"count", "9223372036854775807", "x"}, 0, false},
      {{"run"}, 0, true},
      {{"run", "x", "x", "x"}, 0, true},
      {{"run", "x", "y"}, 0, false},
      {{"unknown"}, 0, false},
      {{}, 0, false},
      {{"fixed"}, 1, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(matchesCommand(c.arguments, c.verbAt, tables), c.allowed) << ::testing::PrintToString(c.arguments);
  }
}

}  // namespace
}  // namespace ulmik::verbs
