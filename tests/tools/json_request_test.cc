/*
 * Tests how one line of JSON becomes a policy request, and how a stream of such lines is answered.
 * Two tests pass single lines to parsePolicyRequest, whose result holds either the decoded path
 * and arguments or an error with a message. Accepted lines are compared by their decoded bytes,
 * refused ones by the exact message. The last test sends several lines through checkRequestLines
 * and compares the whole output, so both the answers and their order count.
 */
#include "ulmik-helperctl/json_request.h"

#include <gtest/gtest.h>

#include <sstream>

#include "ulmik-helperctl/check_command.h"

namespace ulmik::tools {
namespace {

TEST(JsonRequest, DecodesEveryJsonString) {
  // These 100 levels must pass while the 200 in the next test must fail, so the limit lies between
  // them without being fixed here.
  const std::string nested = std::string(100, '[') + std::string(100, ']');
  const struct {
    std::string line;
    std::string path;
    std::vector<std::string> arguments;
  } cases[] = {
      {R"({"path": "/usr/bin/cpuctl", "arguments": ["list"]})", "/usr/bin/cpuctl", {"list"}},
      {R"({"arguments":[],"path":"/x"})", "/x", {}},
      {R"( { "path" : "a\"b\\c\/d" , "arguments" : [ "\b\f\n\r\t" ] } )", "a\"b\\c/d", {"\b\f\n\r\t"}},
      {R"({"path": "\u00e9\u00C9", "arguments": ["\ud83d\ude00"]})", "\u00e9\u00c9", {"\U0001F600"}},
      {R"({"path": "x", "arguments": ["a\u0000b"]})", "x", {std::string("a\0b", 3)}},
      {R"({"path": "x", "arguments": ["\ud800", "\udc00x", "\ud800\ud800"]})",
       "x",
       {"\xED\xA0\x80", "\xED\xB0\x80x", "\xED\xA0\x80\xED\xA0\x80"}},
      {"{\"path\": \"caf\xC3\xA9\", \"arguments\": []}\r", "caf\u00e9", {}},
      {R"({"id": 7, "note": {"a": [1, -2.5e3, true, false, null, {}]}, "path": "p", "arguments": ["q"]})", "p", {"q"}},
      // Nesting well within the reader's limit is skipped like any value.
      {R"({"deep": )" + nested + R"(, "path": "p", "arguments": []})", "p", {}},
  };
  for (const auto& c : cases) {
    const auto parsed = parsePolicyRequest(c.line);
    const auto* request = std::get_if<PolicyRequest>(&parsed);
    // The streamed std::get runs only when the assertion fails, which is when the variant does
    // hold a RequestError.
    ASSERT_NE(request, nullptr) << c.line << ": " << std::get<RequestError>(parsed).message;
    EXPECT_EQ(request->path, c.path) << c.line;
    EXPECT_EQ(request->arguments, c.arguments) << c.line;
  }
}

// The message depends on where reading stops. In `01` the number ends after the 0, so the 1 is met
// where a comma or brace is due. After a trailing comma the next key is due, hence "expected a
// string". Surrogates written as raw bytes are refused here, although the same ones written as
// escapes are accepted above.
TEST(JsonRequest, RefusesLinesThatAreNotRequestsWithTheFirstPreciseReason) {
  // The brackets are balanced, so depth is the only reason to refuse this line.
  const std::string deep =
      R"({"path": "x", "arguments": [], "deep": )" + std::string(200, '[') + std::string(200, ']') + "}";
  // Far deeper than any stack would take one call per level: refused at the
  // limit, not read to the end.
  const std::string abyss = R"({"path": "x", "arguments": [], "deep": )" + std::string(1000000, '[');
  // Does the same with objects instead of arrays. Each turn opens one more object and leaves it
  // open, so 201 are open after the loop, counting the outermost; the 200 braces and the final one
  // close them.
  std::string deepObjects = R"({"path": "x", "arguments": [])";
  for (int i = 0; i < 200; ++i) {
    deepObjects += R"(, "a": {"b": 1)";
  }
  deepObjects += std::string(200, '}') + "}";
  const struct {
    std::string line;
    std::string message;
  } cases[] = {
      {"", "expected a JSON object"},
      {"garbage", "expected a JSON object"},
      {"[]", "expected a JSON object"},
      {R"({"path": "x"})", "missing \"arguments\""},
      {R"({"arguments": []})", "missing \"path\""},
      {R"({"path": 1, "arguments": []})", "expected a string"},
      {R"({"path": "x", "arguments": "list"})", "\"arguments\" must be an array of strings"},
      {R"({"path": "x", "arguments": [1]})", "\"arguments\" must be an array of strings"},
      {R"({"path": "x", "arguments": [null]})", "\"arguments\" must be an array of strings"},
      {R"({"path": "x", "arguments": ["a",]})", "\"arguments\" must be an array of strings"},
      {R"({"path": "x", "path": "y", "arguments": []})", "duplicate key \"path\""},
      {R"({"arguments": [], "path": "x", "arguments": []})", "duplicate key \"arguments\""},
      {R"({"path": "x", "arguments": []} x)", "unexpected text after the JSON object"},
      {R"({"path": "x", "arguments": [],})", "expected a string"},
      {R"({"path" "x", "arguments": []})", "expected ':' after an object key"},
      {R"({"path": "x" "arguments": []})", "expected ',' or '}' in the object"},
      {R"({"path": "x\q", "arguments": []})", "invalid escape in a string"},
      {R"({"path": "\u12", "arguments": []})", "invalid escape in a string"},
      {R"({"path": "\ud800\u12", "arguments": []})", "invalid escape in a string"},
      {"{\"path\": \"a\tb\", \"arguments\": []}", "unescaped control character in a string"},
      {"{\"path\": \"\xFF\", \"arguments\": []}", "invalid UTF-8 in a string"},
      {"{\"path\": \"\xED\xA0\x80\", \"arguments\": []}", "invalid UTF-8 in a string"},
      // Inside a skipped value only the string errors are precise.
      {R"({"path": "x", "arguments": [], "n": 01})", "expected ',' or '}' in the object"},
      {R"({"path": "x", "arguments": [], "n": tru})", "invalid JSON"},
      {R"({"n": {"a" 1}, "path": "x", "arguments": []})", "invalid JSON"},
      {R"({"n": ["a\q"], "path": "x", "arguments": []})", "invalid escape in a string"},
      {R"({"path": "x", "arguments": ["a")", "\"arguments\" must be an array of strings"},
      {R"({"path": "x)", "unterminated string"},
      {deep, "JSON nested too deeply"},
      {abyss, "JSON nested too deeply"},
      {deepObjects, "JSON nested too deeply"},
  };
  for (const auto& c : cases) {
    const auto parsed = parsePolicyRequest(c.line);
    const auto* error = std::get_if<RequestError>(&parsed);
    // The line is cut to 200 characters because one case is over a million long and would flood
    // the failure output.
    ASSERT_NE(error, nullptr) << c.line.substr(0, 200);
    EXPECT_EQ(error->message, c.message) << c.line.substr(0, 200);
  }
}

// Five lines go in and five answers come out. The empty line gets an error instead of being passed
// over, and the last line is answered although no newline ends it. Refusals and unreadable lines
// leave the return value at 0.
TEST(CheckRequestLines, AnswersEveryLineInOrder) {
  std::istringstream in(R"({"path": "/usr/bin/cpuctl", "arguments": ["list"]})"
                        "\n"
                        R"({"path": "/usr/bin/cpuctl", "arguments": ["offline", "1024"]})"
                        "\n"
                        "not json\n"
                        "\n"
                        R"({"path": "/usr/bin/cpuctl", "arguments": ["li\u0000st"]})");
  std::ostringstream out;
  EXPECT_EQ(checkRequestLines(in, out), 0);
  EXPECT_EQ(out.str(),
            "{\"allowed\": true}\n"
            "{\"allowed\": false}\n"
            "{\"error\": \"expected a JSON object\"}\n"
            "{\"error\": \"expected a JSON object\"}\n"
            "{\"allowed\": false}\n");
}

}  // namespace
}  // namespace ulmik::tools
