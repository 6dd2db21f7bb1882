#include "ulmik-helperctl/json_request.h"

#include "platform/text/utf8.h"

namespace ulmik::tools {
namespace {

// Skipped values nest at most this deep: the reader recurses once per
// level, and deeper input is refused before it could exhaust the stack.
constexpr int maximumNesting = 128;

// A byte that stands for itself inside a JSON string.
bool isPlainAscii(unsigned char byte) { return byte >= 0x20 && byte < 0x80 && byte != '"' && byte != '\\'; }

class Reader {
 public:
  Reader(std::string_view text, ReusableRequest& into, std::string& error) : text_(text), into_(into), error_(error) {
    error_.clear();
  }

  // Fills the request; false with the error set when the line is not one.
  bool request() {
    skipSpace();
    if (!consume('{')) {
      return fail("expected a JSON object");
    }
    Fields fields;
    skipSpace();
    if (!consume('}') && !members(fields)) {
      return fail();
    }
    skipSpace();
    if (at_ != text_.size()) {
      return fail("unexpected text after the JSON object");
    }
    if (!fields.path) {
      return fail("missing \"path\"");
    }
    if (!fields.arguments) {
      return fail("missing \"arguments\"");
    }
    return true;
  }

 private:
  // Which of the two keys the object has given so far.
  struct Fields {
    bool path = false;
    bool arguments = false;
  };

  // The object's members, up to and including its closing '}'.
  bool members(Fields& fields) {
    while (true) {
      skipSpace();
      if (!member(fields)) {
        return false;
      }
      skipSpace();
      if (consume('}')) {
        return true;
      }
      if (!consume(',')) {
        return setError("expected ',' or '}' in the object");
      }
    }
  }

  // One "key": value; any key but the two is skipped with its value.
  bool member(Fields& fields) {
    std::string key;
    if (!string(key)) {
      return false;
    }
    skipSpace();
    if (!consume(':')) {
      return setError("expected ':' after an object key");
    }
    skipSpace();
    if (key == "path") {
      if (fields.path) {
        return setError("duplicate key \"path\"");
      }
      fields.path = true;
      into_.path.clear();
      return string(into_.path) || setError("\"path\" must be a string");
    }
    if (key == "arguments") {
      if (fields.arguments) {
        return setError("duplicate key \"arguments\"");
      }
      fields.arguments = true;
      into_.count = 0;
      return stringArray() || setError("\"arguments\" must be an array of strings");
    }
    return skipValue(0);
  }

  // The first, most precise error wins.
  bool setError(std::string_view message) {
    if (error_.empty()) {
      error_ = message;
    }
    return false;
  }
  // The error recorded where parsing failed, else `message`.
  bool fail(std::string_view message = "invalid JSON") { return setError(message); }

  [[nodiscard]] bool at(char c) const { return at_ < text_.size() && text_[at_] == c; }

  bool consume(char c) {
    if (at(c)) {
      ++at_;
      return true;
    }
    return false;
  }

  void skipSpace() {
    while (at_ < text_.size() &&
           (text_[at_] == ' ' || text_[at_] == '\t' || text_[at_] == '\n' || text_[at_] == '\r')) {
      ++at_;
    }
  }

  bool hex4(char32_t& value) {
    if (at_ + 4 > text_.size()) {
      return false;
    }
    value = 0;
    for (int i = 0; i < 4; ++i) {
      const char c = text_[at_++];
      value <<= 4U;
      if (c >= '0' && c <= '9') {
        value |= static_cast<char32_t>(c - '0');
      } else if (c >= 'a' && c <= 'f') {
        value |= static_cast<char32_t>(c - 'a' + 10);
      } else if (c >= 'A' && c <= 'F') {
        value |= static_cast<char32_t>(c - 'A' + 10);
      } else {
        return false;
      }
    }
    return true;
  }

  bool escape(std::string& out) {
    if (at_ >= text_.size()) {
      return false;
    }
    const char c = text_[at_++];
    if (c == 'u') {
      return unicodeEscape(out);
    }
    static constexpr std::string_view escaped = "\"\\/bfnrt";
    static constexpr std::string_view meant = "\"\\/\b\f\n\r\t";
    const std::size_t which = escaped.find(c);
    if (which == std::string_view::npos) {
      return false;
    }
    out += meant[which];
    return true;
  }

  // \uXXXX, joined with a following \uXXXX where the two are a surrogate
  // pair; an unpaired surrogate stands alone.
  bool unicodeEscape(std::string& out) {
    char32_t unit = 0;
    if (!hex4(unit)) {
      return false;
    }
    if (unit >= 0xD800 && unit <= 0xDBFF && text_.substr(at_, 2) == "\\u") {
      const std::size_t saved = at_;
      at_ += 2;
      char32_t low = 0;
      if (!hex4(low)) {
        return false;
      }
      if (low >= 0xDC00 && low <= 0xDFFF) {
        text::appendUtf8(out, 0x10000 + ((unit - 0xD800) << 10U) + (low - 0xDC00));
        return true;
      }
      at_ = saved;  // an unpaired high surrogate; the next escape stands alone
    }
    text::appendUtf8(out, unit);
    return true;
  }

  bool string(std::string& out) {
    if (!consume('"')) {
      return setError("expected a string");
    }
    while (true) {
      // A run of plain ASCII characters is taken whole, without decoding.
      const std::size_t plain = at_;
      while (at_ < text_.size() && isPlainAscii(static_cast<unsigned char>(text_[at_]))) {
        ++at_;
      }
      out.append(text_.substr(plain, at_ - plain));
      if (at_ >= text_.size()) {
        return setError("unterminated string");
      }
      const auto byte = static_cast<unsigned char>(text_[at_]);
      if (byte == '"') {
        ++at_;
        return true;
      }
      if (byte == '\\') {
        ++at_;
        if (!escape(out)) {
          return setError("invalid escape in a string");
        }
        continue;
      }
      if (byte < 0x20) {
        return setError("unescaped control character in a string");
      }
      const text::DecodedCodePoint decoded = text::decodeAt(text_, at_);
      const bool malformed = (decoded.codePoint == text::replacementCharacter && decoded.length != 3) ||
                             (decoded.codePoint >= 0xD800 && decoded.codePoint <= 0xDFFF);
      if (malformed) {
        return setError("invalid UTF-8 in a string");
      }
      out.append(text_.substr(at_, decoded.length));
      at_ += decoded.length;
    }
  }

  // The next argument's string, emptied, reusing a kept one's memory.
  std::string& nextWord() {
    if (into_.count == into_.words.size()) {
      into_.words.emplace_back();
    } else {
      into_.words[into_.count].clear();
    }
    return into_.words[into_.count++];
  }

  bool stringArray() {
    if (!at('[')) {
      return false;
    }
    return container(']', [this] {
      skipSpace();
      if (!at('"')) {
        return false;
      }
      return string(nextWord());
    });
  }

  bool literal(std::string_view word) {
    if (text_.substr(at_, word.size()) != word) {
      return false;
    }
    at_ += word.size();
    return true;
  }

  bool digits() {
    const std::size_t start = at_;
    while (at_ < text_.size() && text_[at_] >= '0' && text_[at_] <= '9') {
      ++at_;
    }
    return at_ > start;
  }

  bool number() {
    consume('-');
    if (consume('0')) {
      // no further integer digits after a leading zero
    } else if (!digits()) {
      return false;
    }
    if (consume('.') && !digits()) {
      return false;
    }
    if (consume('e') || consume('E')) {
      if (!consume('+')) {
        consume('-');
      }
      if (!digits()) {
        return false;
      }
    }
    return true;
  }

  // NOLINTNEXTLINE(misc-no-recursion): nesting is bounded by maximumNesting
  bool skipValue(int depth) {
    if (depth > maximumNesting) {
      return setError("JSON nested too deeply");
    }
    skipSpace();
    if (at_ >= text_.size()) {
      return false;
    }
    switch (text_[at_]) {
      case '"':
        scratch_.clear();
        return string(scratch_);
      case 't':
        return literal("true");
      case 'f':
        return literal("false");
      case 'n':
        return literal("null");
      case '[':
        // NOLINTNEXTLINE(misc-no-recursion): nesting is bounded by maximumNesting
        return container(']', [this, depth] { return skipValue(depth + 1); });
      case '{':
        // NOLINTNEXTLINE(misc-no-recursion): nesting is bounded by maximumNesting
        return container('}', [this, depth] {
          skipSpace();
          scratch_.clear();
          if (!string(scratch_)) {
            return false;
          }
          skipSpace();
          return consume(':') && skipValue(depth + 1);
        });
      default:
        return number();
    }
  }

  template <typename Element>
  // NOLINTNEXTLINE(misc-no-recursion): nesting is bounded by maximumNesting
  bool container(char close, Element element) {
    ++at_;
    skipSpace();
    if (consume(close)) {
      return true;
    }
    while (true) {
      if (!element()) {
        return false;
      }
      skipSpace();
      if (consume(close)) {
        return true;
      }
      if (!consume(',')) {
        return false;
      }
    }
  }

  std::string_view text_;
  std::size_t at_ = 0;
  ReusableRequest& into_;
  std::string& error_;
  // Texts that are read only to be skipped.
  std::string scratch_;
};

}  // namespace

bool parsePolicyRequestInto(std::string_view line, ReusableRequest& request, std::string& error) {
  return Reader(line, request, error).request();
}

std::variant<PolicyRequest, RequestError> parsePolicyRequest(std::string_view line) {
  ReusableRequest request;
  std::string error;
  if (!parsePolicyRequestInto(line, request, error)) {
    return RequestError{std::move(error)};
  }
  request.words.resize(request.count);
  return PolicyRequest{std::move(request.path), std::move(request.words)};
}

}  // namespace ulmik::tools
