// The polkit actions file made from the command tables: well-formed, one
// action per kind that every row of the tables can name, and the defaults
// the kinds are meant to have.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <span>
#include <string>

#include "polkit-policy/policy_file.h"
#include "verbs/action_kind.h"
#include "verbs/tool_table.h"

namespace ulmik::tools {
namespace {

constexpr std::string_view identifier = "com.example.Some&Helper";

// The <action> element of `id`, or "" when the file has none.
std::string actionElement(const std::string& file, const std::string& id) {
  const std::size_t start = file.find("<action id=\"" + id + "\">");
  if (start == std::string::npos) {
    return "";
  }
  return file.substr(start, file.find("</action>", start) - start);
}

TEST(PolkitPolicy, EveryRowsKindIsAnActionWithItsDefaults) {
  const std::string file = polkitPolicyFile(identifier);
  const std::string escapedId = "com.example.Some&amp;Helper";
  EXPECT_NE(file.find("<vendor>" + escapedId + "</vendor>"), std::string::npos);
  for (const verbs::ActionKind kind : verbs::actionKinds) {
    const std::string element = actionElement(file, escapedId + "." + std::string(verbs::actionKindId(kind)));
    ASSERT_FALSE(element.empty()) << verbs::actionKindId(kind);
    EXPECT_NE(element.find("<description>"), std::string::npos);
    EXPECT_NE(element.find("<message>Authentication is required to "), std::string::npos);
    EXPECT_NE(element.find("<allow_active>yes</allow_active>"), std::string::npos);
    if (verbs::isReadOnly(kind)) {
      EXPECT_NE(element.find("<allow_any>yes</allow_any>"), std::string::npos);
      EXPECT_NE(element.find("<allow_inactive>yes</allow_inactive>"), std::string::npos);
    } else {
      EXPECT_NE(element.find("<allow_any>auth_admin"), std::string::npos) << element;
      EXPECT_NE(element.find("<allow_inactive>auth_admin"), std::string::npos) << element;
    }
  }
  // Destruction and keys are never kept.
  for (const verbs::ActionKind kind : {verbs::ActionKind::diskErase, verbs::ActionKind::diskEncryption}) {
    const std::string element = actionElement(file, escapedId + "." + std::string(verbs::actionKindId(kind)));
    EXPECT_EQ(element.find("auth_admin_keep"), std::string::npos) << element;
  }
  // Every row the policy walks ends on a kind that has its action.
  const auto walk = [&](const auto& self, std::span<const verbs::CommandTable> tables) -> void {
    for (const verbs::CommandTable table : tables) {
      for (const verbs::Command& row : table()) {
        if (row.tail.kind == verbs::Tail::Kind::subCommand) {
          self(self, row.tail.tables);
        } else {
          EXPECT_FALSE(actionElement(file, escapedId + "." + std::string(verbs::actionKindId(row.kind))).empty())
              << row.verb;
        }
      }
    }
  };
  for (const verbs::Tool& tool : verbs::toolTable()) {
    walk(walk, tool.tables);
  }
}

TEST(PolkitPolicy, IsWellFormedXml) {
  if (std::system("command -v xmllint >/dev/null 2>&1") != 0) {
    GTEST_SKIP() << "no xmllint";
  }
  const std::string path = ::testing::TempDir() + "/ulmik-test.policy";
  std::ofstream(path) << polkitPolicyFile(identifier);
  EXPECT_EQ(std::system(("xmllint --noout '" + path + "'").c_str()), 0);
  std::remove(path.c_str());
}

}  // namespace
}  // namespace ulmik::tools
