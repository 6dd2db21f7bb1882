/*
 * Compiles requirement text into a list of clauses joined by "and". The lexer first splits the
 * whole text into tokens, and the parser then walks them with a single cursor, one clause at a
 * time. The first failure ends the work and yields its verdict with an empty requirement. A
 * failure is told apart as unsupported, where the text looks like the wider requirement language,
 * or invalid.
 */
#include "platform/codesign/requirement.h"

#include <algorithm>
#include <array>
#include <optional>

namespace ulmik::codesign {
namespace {

// The kind keeps a quoted "and" from being taken for the word; a string's text is its value
// without quotes and escapes.
struct Token {
  enum class Kind { word, string, symbol, end } kind;
  std::string text;
};

// Words of the full requirement language that the subset does not take:
// their presence makes a text unsupported rather than invalid.
constexpr std::array<std::string_view, 20> otherLanguageWords = {
    "or",     "not",     "anchor", "certificate", "cert", "info",   "entitlement", "cdhash", "platform", "notarized",
    "legacy", "trusted", "exists", "root",        "leaf", "always", "never",       "apple",  "generic",  "designated"};

class Lexer {
 public:
  explicit Lexer(std::string_view text) : text_(text) {}

  // Gives nothing when the text cannot be split into tokens.
  std::optional<std::vector<Token>> tokens() {
    std::vector<Token> out;
    while (true) {
      while (at_ < text_.size() &&
             (text_[at_] == ' ' || text_[at_] == '\t' || text_[at_] == '\n' || text_[at_] == '\r')) {
        ++at_;
      }
      if (at_ == text_.size()) {
        // The parser relies on this closing token: it may look at the current token without a
        // bounds check, since no accept function steps past the end.
        out.push_back({Token::Kind::end, {}});
        return out;
      }
      const char c = text_[at_];
      if (c == '"') {
        std::optional<std::string> value = quoted();
        if (!value) {
          return std::nullopt;
        }
        out.push_back({Token::Kind::string, std::move(*value)});
      } else if (isWordCharacter(c)) {
        const std::size_t start = at_;
        // The point counts as a word character, so subject.OU arrives as one token, as
        // parseClause() expects.
        while (at_ < text_.size() && isWordCharacter(text_[at_])) {
          ++at_;
        }
        out.push_back({Token::Kind::word, std::string(text_.substr(start, at_ - start))});
      } else if (std::string_view("[]=()!<>~*").find(c) != std::string_view::npos) {
        out.push_back({Token::Kind::symbol, std::string(1, c)});
        ++at_;
      } else {
        return std::nullopt;
      }
    }
  }

 private:
  // The value of the quoted string at the cursor, its escapes taken; nothing
  // when it is unterminated or holds a NUL.
  std::optional<std::string> quoted() {
    std::string value;
    ++at_;
    while (true) {
      if (at_ >= text_.size()) {
        return std::nullopt;
      }
      char c = text_[at_++];
      if (c == '"') {
        return value;
      }
      if (c == '\\') {
        if (at_ >= text_.size()) {
          return std::nullopt;
        }
        // The character after a backslash is taken as it is: \" gives a quote and \n gives the
        // letter n, not a line break.
        c = text_[at_++];
      }
      // Tested after the escape is taken, so a NUL behind a backslash is refused as well.
      if (c == '\0') {
        return std::nullopt;
      }
      value.push_back(c);
    }
  }

  static bool isWordCharacter(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
           c == '-' || c == '$';
  }

  // A view only: the caller's text must outlive the lexer, while the tokens hold copies.
  std::string_view text_;
  std::size_t at_ = 0;
};

class Parser {
 public:
  explicit Parser(std::vector<Token> tokens) : tokens_(std::move(tokens)) {}

  // Needs at least one clause, and one after each "and": a text that ends in "and" fails in
  // parseClause() as an empty clause.
  CompiledRequirement parse() {
    Requirement requirement;
    while (true) {
      std::optional<RequirementClause> clause = parseClause();
      if (!clause) {
        // parseClause() sets failure_ on each path that gives nothing, so the verdict is filled in
        // here.
        return {failure_, {}};
      }
      requirement.clauses.push_back(std::move(*clause));
      if (peek().kind == Token::Kind::end) {
        return {{}, std::move(requirement)};
      }
      if (!acceptWord("and")) {
        failUnknownOrInvalid("expected \"and\" between clauses");
        return {failure_, {}};
      }
    }
  }

 private:
  [[nodiscard]] const Token& peek() const { return tokens_[at_]; }

  // The cursor moves only on a match, so a failed attempt leaves the token for the next
  // alternative or for the failure message.
  bool acceptWord(std::string_view word) {
    if (peek().kind == Token::Kind::word && peek().text == word) {
      ++at_;
      return true;
    }
    return false;
  }
  bool acceptSymbol(std::string_view symbol) {
    if (peek().kind == Token::Kind::symbol && peek().text == symbol) {
      ++at_;
      return true;
    }
    return false;
  }
  std::optional<std::string> acceptString() {
    if (peek().kind == Token::Kind::string) {
      return tokens_[at_++].text;
    }
    return std::nullopt;
  }

  // A word of the wider language means "unsupported"; anything else is
  // not a requirement at all.
  void failUnknownOrInvalid(std::string reason) {
    // Judges the token at the cursor, so call it before stepping past the offending one. After a
    // complete clause, "or" gives unsupported, while an unlisted word such as "foo" gives invalid
    // with the caller's reason.
    const Token& token = peek();
    const bool otherLanguage =
        (token.kind == Token::Kind::word &&
         std::find(otherLanguageWords.begin(), otherLanguageWords.end(), token.text) != otherLanguageWords.end()) ||
        (token.kind == Token::Kind::symbol && (token.text == "(" || token.text == "!" || token.text == "["));
    failure_ = {otherLanguage ? errSecCSReqUnsupported : errSecCSReqInvalid,
                otherLanguage ? "unsupported requirement language at \"" + token.text + "\"" : std::move(reason)};
  }

  std::optional<RequirementClause> parseClause() {
    if (acceptWord("identifier")) {
      if (auto value = acceptString()) {
        return IdentifierClause{std::move(*value)};
      }
      failUnknownOrInvalid("identifier needs a quoted value");
      return std::nullopt;
    }
    const std::size_t start = at_;
    if (acceptWord("anchor")) {
      if (acceptWord("apple") && acceptWord("generic")) {
        return AnchorClause{};
      }
      at_ = start;
      failure_ = {errSecCSReqUnsupported, "only \"anchor apple generic\" is supported"};
      return std::nullopt;
    }
    if (acceptWord("certificate")) {
      // The parts are taken in order and the chain stops at the first that does not fit; any other
      // certificate form, such as one on the root, gets the fixed unsupported verdict.
      if (acceptWord("leaf") && acceptSymbol("[") && acceptWord("subject.OU") && acceptSymbol("]") &&
          acceptSymbol("=")) {
        if (auto value = acceptString()) {
          return LeafOrganizationalUnitClause{std::move(*value)};
        }
        // Here the form was right and just the value is missing: an unquoted ABC after "=" is
        // invalid, while "exists" there is unsupported.
        failUnknownOrInvalid("certificate leaf[subject.OU] needs a quoted value");
        return std::nullopt;
      }
      failure_ = {errSecCSReqUnsupported, "only \"certificate leaf[subject.OU] =\" is supported"};
      return std::nullopt;
    }
    failUnknownOrInvalid(peek().kind == Token::Kind::end ? "empty requirement or clause"
                                                         : "unknown clause at \"" + peek().text + "\"");
    return std::nullopt;
  }

  std::vector<Token> tokens_;
  std::size_t at_ = 0;
  Verdict failure_;
};

}  // namespace

CompiledRequirement compileRequirement(std::string_view text) {
  // The lexer is a temporary, gone after this statement; the tokens own their text and can be
  // moved into the parser.
  std::optional<std::vector<Token>> tokens = Lexer(text).tokens();
  if (!tokens) {
    // Text that cannot be split is invalid even if it holds words of the wider language, as the
    // parser does not get to see them.
    return {{errSecCSReqInvalid, "requirement text cannot be read (stray character or unterminated string)"}, {}};
  }
  return Parser(std::move(*tokens)).parse();
}

}  // namespace ulmik::codesign
