#include "platform/text/pattern.h"

#include <unicode/regex.h>
#include <unicode/unistr.h>

#include <atomic>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/text/icu_status.h"
#include "platform/text/utf8.h"

namespace ulmik::text {
namespace {

std::atomic<std::size_t> nextSlot{0};

}  // namespace

struct Pattern::Compiled {
  std::unique_ptr<icu::RegexPattern> pattern;
};

Pattern::Pattern(std::string_view icuPattern) : compiled_(std::make_unique<Compiled>()), slot_(nextSlot.fetch_add(1)) {
  UErrorCode status = U_ZERO_ERROR;
  UParseError parseError{};
  const icu::UnicodeString source =
      icu::UnicodeString::fromUTF8(icu::StringPiece(icuPattern.data(), static_cast<int32_t>(icuPattern.size())));
  compiled_->pattern.reset(icu::RegexPattern::compile(source, 0, parseError, status));
  if (icuFailed(status) || !compiled_->pattern) {
    throw std::logic_error("pattern does not compile: " + std::string(icuPattern));
  }
}

Pattern::~Pattern() = default;

bool Pattern::search(std::string_view text) const {
  // A matcher holds match state, so each thread keeps its own per pattern;
  // creating one per call would cost more than the match itself.
  thread_local std::vector<std::unique_ptr<icu::RegexMatcher>> matchers;
  if (matchers.size() <= slot_) {
    matchers.resize(slot_ + 1);
  }
  std::unique_ptr<icu::RegexMatcher>& matcher = matchers[slot_];
  UErrorCode status = U_ZERO_ERROR;
  if (!matcher) {
    matcher.reset(compiled_->pattern->matcher(status));
    if (icuFailed(status) || !matcher) {
      // No match rather than an exception: the rules above are verdicts,
      // and a pattern that cannot be searched must refuse.
      matcher.reset();
      return false;
    }
  }
  const std::u16string utf16 = toUtf16(text);
  // The matcher keeps a reference to its input: `input` outlives its use below.
  const icu::UnicodeString input(static_cast<UBool>(false), utf16.data(), static_cast<int32_t>(utf16.size()));
  matcher->reset(input);
  const bool found = matcher->find(status) != 0;
  // Drop the reference to this call's buffer before it goes away.
  static const icu::UnicodeString empty;
  matcher->reset(empty);
  return icuSucceeded(status) && found;
}

}  // namespace ulmik::text
