#include "verbs/grammar.h"

namespace ulmik::verbs {

bool matchesSlots(Arguments arguments, std::size_t first, std::span<const Slot> slots) {
  for (std::size_t i = 0; i < slots.size(); ++i) {
    const Slot& slot = slots[i];
    const std::string_view argument = arguments[first + i];
    const bool holds =
        slot.rule != nullptr ? slot.rule(argument) : slot.pairedRule(argument, arguments[first + slot.partner]);
    if (!holds) {
      return false;
    }
  }
  return true;
}

bool matchesShape(Arguments arguments, std::size_t verbIndex, std::string_view verb, std::span<const Slot> operands) {
  return arguments.size() == verbIndex + 1 + operands.size() && arguments[verbIndex] == verb &&
         matchesSlots(arguments, verbIndex + 1, operands);
}

bool isOptionTail(Arguments arguments, std::size_t first, std::span<const OptionWord> options) {
  bool recoveryKeychainGiven = false;
  for (std::size_t at = first; at < arguments.size();) {
    const auto option =
        std::find_if(options.begin(), options.end(), [&](const OptionWord& o) { return o.word == arguments[at]; });
    if (option == options.end()) {
      return false;
    }
    if (option->refusedAfterRecoveryKeychain && recoveryKeychainGiven) {
      return false;
    }
    if (option->valueRule == nullptr) {
      ++at;
      continue;
    }
    if (at + 1 >= arguments.size() || !option->valueRule(arguments[at + 1])) {
      return false;
    }
    recoveryKeychainGiven = recoveryKeychainGiven || option->setsRecoveryKeychain;
    at += 2;
  }
  return true;
}

}  // namespace ulmik::verbs
