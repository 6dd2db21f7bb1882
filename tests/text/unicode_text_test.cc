#include <gtest/gtest.h>

#include "platform/text/pattern.h"
#include "platform/text/unicode_text.h"
#include "platform/text/utf8.h"
#include "platform/text/uuid.h"

namespace ulmik::text {
namespace {

TEST(TrimWhiteSpace, RemovesEveryKindOfWhiteSpaceAtBothEndsOnly) {
  const struct {
    std::string input;
    std::string expected;
  } cases[] = {
      {"disk2", "disk2"},
      {" disk2\n", "disk2"},
      {"\t\v\f\r\n disk2", "disk2"},
      {"\u00A0disk2", "disk2"},                                      // NO-BREAK SPACE (Zs)
      {"\u0085disk2\u2028", "disk2"},                                // NEXT LINE, LINE SEPARATOR
      {"\u2029\u3000\u1680\u2000\u200A\u202F\u205Fdisk2", "disk2"},  // other separators
      {"a b\u00A0c", "a b\u00A0c"},                                  // inside stays
      {"\u200Bdisk2", "\u200Bdisk2"},                                // ZERO WIDTH SPACE is not White_Space
      {"\u180Edisk2", "\u180Edisk2"},                                // MONGOLIAN VOWEL SEPARATOR neither
      {" \u00A0\n ", ""},
      {"", ""},
      {"disk2\xED\xA0\x80", "disk2\xED\xA0\x80"},  // an unpaired surrogate is kept
      {" \xFF ", "\xFF"},                          // an ill-formed byte is not white space
  };
  for (const auto& c : cases) {
    EXPECT_EQ(trimWhiteSpace(c.input), c.expected) << "[" << c.input << "]";
  }
}

TEST(GraphemeCount, CountsUserPerceivedCharacters) {
  const struct {
    std::string input;
    std::size_t expected;
  } cases[] = {
      {"", 0},
      {"abc", 3},
      {"a\r\nb", 3},                                      // CR LF is one cluster
      {"e\u0301", 1},                                     // combining acute accent
      {"e\u0301\u0302x", 2},                              // two marks on one base
      {"\U0001F1E9\U0001F1EA", 1},                        // one flag from two regional indicators
      {"\U0001F468\u200D\U0001F469\u200D\U0001F467", 1},  // ZWJ family
      {"\u1100\u1161\u11A8", 1},                          // Hangul L V T
  };
  for (const auto& c : cases) {
    EXPECT_EQ(graphemeCount(c.input), c.expected) << "[" << c.input << "]";
  }
}

TEST(BeginsWithCharacters, NeedsAClusterBoundaryAfterThePrefix) {
  EXPECT_TRUE(beginsWithCharacters("/Volumes", "/"));
  EXPECT_TRUE(beginsWithCharacters("/", "/"));
  EXPECT_TRUE(beginsWithCharacters("/\u00E9", "/"));
  EXPECT_FALSE(beginsWithCharacters("/\u0301Volumes", "/"));  // "/" with a combining mark
  EXPECT_FALSE(beginsWithCharacters("/\u200D", "/"));         // ZWJ extends the cluster
  EXPECT_FALSE(beginsWithCharacters("Volumes", "/"));
  EXPECT_FALSE(beginsWithCharacters("", "/"));
}

TEST(CaseComparison, FoldsCaseAndMapsLowercaseByUnicode) {
  EXPECT_TRUE(equalsIgnoringCase("CLEAR", "clear"));
  EXPECT_TRUE(equalsIgnoringCase("cLeAr", "clear"));
  EXPECT_FALSE(equalsIgnoringCase("clear ", "clear"));
  EXPECT_FALSE(equalsIgnoringCase("cl\u00E9ar", "clear"));
  EXPECT_TRUE(equalsIgnoringCase("STRASSE", "stra\u00DFe"));  // full folding: sharp s is "ss"

  EXPECT_TRUE(lowercasedEquals("FREE", "free"));
  EXPECT_TRUE(lowercasedEquals("Free", "free"));
  EXPECT_FALSE(lowercasedEquals(" free", "free"));
  EXPECT_FALSE(lowercasedEquals("\uFF26REE", "free"));  // FULLWIDTH F lowercases to fullwidth f
  EXPECT_TRUE(lowercasedEquals("\u00C9", "\u00E9"));
}

TEST(Pattern, SearchesWithIcuMeaning) {
  const Pattern digits(R"(^disk\d+$)");
  EXPECT_TRUE(digits.search("disk12"));
  EXPECT_TRUE(digits.search("disk\u0661"));      // ARABIC-INDIC DIGIT ONE is \d
  EXPECT_TRUE(digits.search("disk\U0001D7CE"));  // MATHEMATICAL BOLD DIGIT ZERO, outside the BMP
  EXPECT_FALSE(digits.search("disk\u00B2"));     // SUPERSCRIPT TWO is not Nd
  EXPECT_FALSE(digits.search("disk"));
  EXPECT_FALSE(digits.search("xdisk1"));
  EXPECT_THROW(Pattern("(unclosed"), std::logic_error);
}

TEST(Uuid, AcceptsOnlyTheStandardForm) {
  EXPECT_TRUE(parseUuid("00000000-0000-0000-0000-000000000000"));
  EXPECT_TRUE(parseUuid("123e4567-e89b-12d3-a456-426614174000"));
  EXPECT_TRUE(parseUuid("123E4567-E89B-12D3-A456-426614174000"));
  const auto parsed = parseUuid("0123ABCD-0000-0000-0000-0000000000ff");
  ASSERT_TRUE(parsed);
  EXPECT_EQ((*parsed)[0], 0x01);
  EXPECT_EQ((*parsed)[3], 0xCD);
  EXPECT_EQ((*parsed)[15], 0xFF);
  for (const char* bad : {"123e4567e89b12d3a456426614174000", "{123e4567-e89b-12d3-a456-426614174000}",
                          "123e4567-e89b-12d3-a456-42661417400", "123e4567-e89b-12d3-a456-4266141740000",
                          "123e4567-e89b-12d3-a456_426614174000", "g23e4567-e89b-12d3-a456-426614174000",
                          "+23e4567-e89b-12d3-a456-426614174000", " 23e4567-e89b-12d3-a456-426614174000", ""}) {
    EXPECT_FALSE(parseUuid(bad)) << bad;
  }
}

TEST(Utf8, TellsWellFormedTextAndDecodesBothWays) {
  EXPECT_TRUE(isWellFormedUtf8("plain"));
  EXPECT_TRUE(isWellFormedUtf8("\u00E9\uFFFD\U0001F600"));
  EXPECT_FALSE(isWellFormedUtf8("\xFF"));
  EXPECT_FALSE(isWellFormedUtf8("\xC0\xAF"));          // overlong "/"
  EXPECT_FALSE(isWellFormedUtf8("\xED\xA0\x80"));      // surrogate
  EXPECT_FALSE(isWellFormedUtf8("\xF4\x90\x80\x80"));  // above U+10FFFF
  EXPECT_FALSE(isWellFormedUtf8("\xE2\x82"));          // truncated

  const std::string text = "a\u00E9\U0001F600";
  EXPECT_EQ(decodeBefore(text, text.size()).codePoint, 0x1F600U);
  EXPECT_EQ(decodeBefore(text, text.size() - 4).codePoint, 0xE9U);
  EXPECT_EQ(toUtf16("a\U0001F600\xED\xA0\x80"), (std::u16string{u'a', 0xD83D, 0xDE00, 0xD800}));
}

}  // namespace
}  // namespace ulmik::text
