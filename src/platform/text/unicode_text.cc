/*
 * Answers questions about UTF-8 text: white space at its ends, length in grapheme clusters,
 * prefixes that end on a cluster boundary, and equality without regard to case. Trimming walks the
 * bytes one code point at a time, while counting and comparison try an ASCII path first and
 * convert to UTF-16 for ICU otherwise. The length and prefix checks build on the cluster count and
 * turn a missing count into false. The break iterators are the only state kept between calls, one
 * clone per thread.
 */
#include "platform/text/unicode_text.h"

#include <unicode/brkiter.h>
#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/ustring.h>
#include <unicode/utext.h>

#include <algorithm>
#include <memory>
#include <mutex>
#include <string>

#include "platform/text/icu_status.h"
#include "platform/text/utf8.h"

namespace ulmik::text {
namespace {

bool isAscii(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80U; });
}

icu::UnicodeString toUnicodeString(std::string_view text) {
  const std::u16string utf16 = toUtf16(text);
  // This constructor copies the units, so the result does not depend on the local buffer.
  return {utf16.data(), static_cast<int32_t>(utf16.size())};
}

// Creating a character break iterator loads rule data; do it once and give
// each thread its own clone, since an iterator is not thread-safe. Null
// when ICU cannot make one.
icu::BreakIterator* characterIterator() {
  static const std::unique_ptr<icu::BreakIterator> prototype = [] {
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::BreakIterator> iterator(
        icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
    if (icuFailed(status)) {
      iterator.reset();
    }
    return iterator;
  }();
  // A failed creation is remembered as a null prototype, so later calls on other threads get null
  // too, without another attempt.
  thread_local const std::unique_ptr<icu::BreakIterator> local(prototype ? prototype->clone() : nullptr);
  return local.get();
}

}  // namespace

bool isWhiteSpace(char32_t codePoint) {
  if (codePoint < 0x80) {
    return codePoint == 0x20 || (codePoint >= 0x09 && codePoint <= 0x0D);
  }
  return u_isUWhiteSpace(static_cast<UChar32>(codePoint)) != 0;
}

std::string_view trimWhiteSpace(std::string_view text) {
  std::size_t start = 0;
  while (start < text.size()) {
    const DecodedCodePoint decoded = decodeAt(text, start);
    if (!isWhiteSpace(decoded.codePoint)) {
      break;
    }
    start += decoded.length;
  }
  std::size_t end = text.size();
  // Stopping at `start` makes a text of nothing but white space come out as an empty view.
  while (end > start) {
    const DecodedCodePoint decoded = decodeBefore(text, end);
    if (!isWhiteSpace(decoded.codePoint)) {
      break;
    }
    end -= decoded.length;
  }
  return text.substr(start, end - start);
}

std::optional<std::size_t> graphemeCount(std::string_view text) {
  if (isAscii(text)) {
    // In ASCII only CR LF joins two code points into one cluster.
    std::size_t count = text.size();
    // For "a\r\nb" the count starts at 4 and drops to 3.
    for (std::size_t i = 1; i < text.size(); ++i) {
      if (text[i - 1] == '\r' && text[i] == '\n') {
        --count;
      }
    }
    return count;
  }
  icu::BreakIterator* iterator = characterIterator();
  if (iterator == nullptr) {
    return std::nullopt;
  }
  const std::u16string utf16 = toUtf16(text);
  UErrorCode status = U_ZERO_ERROR;
  // The UText refers to `utf16` without copying it, so the buffer must live until the counting
  // loop is done.
  UText* ut = utext_openUChars(nullptr, utf16.data(), static_cast<int64_t>(utf16.size()), &status);
  const std::unique_ptr<UText, decltype(&utext_close)> owned(ut, &utext_close);
  if (icuFailed(status)) {
    return std::nullopt;
  }
  iterator->setText(ut, status);
  if (icuFailed(status)) {
    return std::nullopt;
  }
  std::size_t count = 0;
  // Each successful next() moves to the following boundary and so closes one cluster.
  for (int32_t at = iterator->next(); at != icu::BreakIterator::DONE; at = iterator->next()) {
    ++count;
  }
  return count;
}

bool hasAtMostCharacters(std::string_view text, std::size_t limit) {
  const std::optional<std::size_t> count = graphemeCount(text);
  return count.has_value() && *count <= limit;
}

bool beginsWithCharacters(std::string_view text, std::string_view prefix) {
  if (!text.starts_with(prefix)) {
    return false;
  }
  // Leaving here also ensures that decodeAt below has a byte to read and that prefix.back()
  // exists.
  if (text.size() == prefix.size() || prefix.empty()) {
    return true;
  }
  // The prefix must end on a cluster boundary: count the clusters of the
  // prefix alone and of the prefix plus the next code point.
  const DecodedCodePoint next = decodeAt(text, prefix.size());
  const std::string_view extended = text.substr(0, prefix.size() + next.length);
  if (isAscii(extended) && !(prefix.back() == '\r' && next.codePoint == '\n')) {
    return true;
  }
  // For the prefix "/" and a text that continues with U+0301, both counts are 1, and 1 is not 1 +
  // 1, so the answer is false. With U+00E9 next, the counts are 2 and 1 and the prefix is
  // accepted.
  const std::optional<std::size_t> extendedCount = graphemeCount(extended);
  const std::optional<std::size_t> prefixCount = graphemeCount(prefix);
  return extendedCount && prefixCount && *extendedCount == *prefixCount + 1;
}

bool equalsIgnoringCase(std::string_view text, std::string_view other) {
  if (isAscii(text) && isAscii(other)) {
    // The sizes are compared first because this form of std::equal reads as many bytes from
    // `other` as `text` has.
    return text.size() == other.size() && std::equal(text.begin(), text.end(), other.begin(), [](char a, char b) {
             const auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; };
             return lower(a) == lower(b);
           });
  }
  // One side outside ASCII is enough to need full folding: the Kelvin sign U+212A folds to "k" and
  // so equals "K".
  const std::u16string a = toUtf16(text);
  const std::u16string b = toUtf16(other);
  UErrorCode status = U_ZERO_ERROR;
  const int32_t order = u_strCaseCompare(a.data(), static_cast<int32_t>(a.size()), b.data(),
                                         static_cast<int32_t>(b.size()), U_FOLD_CASE_DEFAULT, &status);
  return icuSucceeded(status) && order == 0;
}

bool lowercasedEquals(std::string_view text, std::string_view lowercase) {
  // Only `text` is mapped. A capital letter in `lowercase` cannot match, so "A" against "A" is
  // false.
  if (isAscii(text)) {
    return text.size() == lowercase.size() &&
           std::equal(text.begin(), text.end(), lowercase.begin(),
                      [](char a, char b) { return ((a >= 'A' && a <= 'Z') ? static_cast<char>(a + 32) : a) == b; });
  }
  icu::UnicodeString mapped = toUnicodeString(text);
  mapped.toLower(icu::Locale::getRoot());
  return mapped == toUnicodeString(lowercase);
}

}  // namespace ulmik::text
