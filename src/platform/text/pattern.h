// A regular expression in ICU syntax, compiled once and shared by all threads.
#pragma once

#include <cstddef>
#include <memory>
#include <string_view>

namespace ulmik::text {

class Pattern {
 public:
  // Compiles `icuPattern` (case-sensitive, no flags). Throws std::logic_error
  // when the pattern does not compile: patterns are compiled-in constants.
  explicit Pattern(std::string_view icuPattern);
  ~Pattern();
  Pattern(const Pattern&) = delete;
  Pattern& operator=(const Pattern&) = delete;

  // An unanchored search over `text`, as ICU's find() does. False, never an
  // exception, when ICU cannot search (a matcher it cannot make).
  [[nodiscard]] bool search(std::string_view text) const;

 private:
  struct Compiled;
  std::unique_ptr<Compiled> compiled_;
  std::size_t slot_;  // index of this pattern's per-thread matcher
};

}  // namespace ulmik::text
