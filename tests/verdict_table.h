// Table-driven verdict checks: one row per request, with its expected answer.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "policy/command_policy.h"

namespace ulmik::testing {

struct VerdictCase {
  std::vector<std::string> arguments;
  bool allowed;
};

inline std::string describe(const std::vector<std::string>& arguments) {
  std::string text;
  for (const std::string& a : arguments) {
    text += "[" + a + "] ";
  }
  return text;
}

// Runs every row through the whole policy entry with `path`.
inline void expectVerdicts(std::string_view path, const std::vector<VerdictCase>& cases) {
  for (const VerdictCase& c : cases) {
    EXPECT_EQ(policy::isCommandAllowed(path, c.arguments, "/"), c.allowed) << describe(c.arguments);
  }
}

template <typename Rule>
void expectRule(Rule rule, const std::vector<std::pair<std::string, bool>>& cases) {
  for (const auto& [text, expected] : cases) {
    EXPECT_EQ(rule(text), expected) << "[" << text << "]";
  }
}

inline std::string repeated(std::string_view unit, std::size_t count) {
  std::string text;
  for (std::size_t i = 0; i < count; ++i) {
    text += unit;
  }
  return text;
}

}  // namespace ulmik::testing
