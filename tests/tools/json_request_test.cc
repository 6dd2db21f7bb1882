#include "ulmik-helperctl/json_request.h"

#include <gtest/gtest.h>

#include <sstream>

#include "ulmik-helperctl/check_command.h"

namespace ulmik::tools {
namespace {

TEST(JsonRequest, DecodesEveryJsonString) {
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
  };
  for (const auto& c : cases) {
    const auto parsed = parsePolicyRequest(c.line);
    const auto* request = std::get_if<PolicyRequest>(&parsed);
    ASSERT_NE(request, nullptr) << c.line << ": " << std::get<RequestError>(parsed).message;
    EXPECT_EQ(request->path, c.path) << c.line;
    EXPECT_EQ(request->arguments, c.arguments) << c.line;
  }
}

TEST(JsonRequest, RefusesLinesThatAreNotRequests) {
  const std::string deep =
      R"({"path": "x", "arguments": [], "deep": )" + std::string(200, '[') + std::string(200, ']') + "}";
  for (const std::string& line : std::vector<std::string>{"",
                                                          "garbage",
                                                          "[]",
                                                          R"({"path": "x"})",
                                                          R"({"arguments": []})",
                                                          R"({"path": 1, "arguments": []})",
                                                          R"({"path": "x", "arguments": "list"})",
                                                          R"({"path": "x", "arguments": [1]})",
                                                          R"({"path": "x", "arguments": [null]})",
                                                          R"({"path": "x", "path": "y", "arguments": []})",
                                                          R"({"path": "x", "arguments": []} x)",
                                                          R"({"path": "x", "arguments": [],})",
                                                          R"({"path": "x\q", "arguments": []})",
                                                          R"({"path": "\u12", "arguments": []})",
                                                          "{\"path\": \"a\tb\", \"arguments\": []}",
                                                          "{\"path\": \"\xFF\", \"arguments\": []}",
                                                          "{\"path\": \"\xED\xA0\x80\", \"arguments\": []}",
                                                          R"({"path": "x", "arguments": [], "n": 01})",
                                                          R"({"path": "x", "arguments": [], "n": tru})",
                                                          R"({"path": "x", "arguments": ["a")",
                                                          deep}) {
    const auto parsed = parsePolicyRequest(line);
    EXPECT_TRUE(std::holds_alternative<RequestError>(parsed)) << line;
  }
}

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
