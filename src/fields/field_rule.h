// A rule over one field together with the words that describe it: a short
// name for the rules listing ("<disk>") and what the rule expects, as a
// refusal says it after "not" ("a device identifier ..."). The texts are
// part of the rule, so a rule cannot be made without them: the constructor
// runs only while compiling and stops the build on an empty text.
#pragma once

#include <string_view>

namespace ulmik::fields {

namespace detail {
// Called only where a rule lacks its texts; not being constexpr, it stops
// the compilation that reached it.
void malformedTable(const char* why);
}  // namespace detail

template <typename Predicate>
struct DescribedRule {
  Predicate holds;
  std::string_view name;
  std::string_view expects;
  // The rule's own text for a literal word, shown as is in a synopsis.
  bool literal = false;

  consteval DescribedRule(Predicate rule, std::string_view ruleName, std::string_view ruleExpects,
                          bool isLiteral = false)
      : holds(rule), name(ruleName), expects(ruleExpects), literal(isLiteral) {
    if (rule == nullptr || ruleName.empty() || ruleExpects.empty()) {
      detail::malformedTable("a field rule needs its predicate, a name and what it expects");
    }
  }
};

// A rule over the argument alone.
using FieldRule = DescribedRule<bool (*)(std::string_view argument)>;
// A rule over the argument and another one of the same layout, as a volume
// name is judged with its format.
using PairedFieldRule = DescribedRule<bool (*)(std::string_view argument, std::string_view partner)>;

}  // namespace ulmik::fields
