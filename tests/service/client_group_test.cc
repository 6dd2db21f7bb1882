// The group password and subordinate-range rules behind the helper's
// refusal to start on a client group that someone could obtain.
#include "service/client_group.h"

#include <gtest/gtest.h>

#include <variant>

namespace ulmik::service {
namespace {

TEST(ClientGroup, UsableGroupPasswords) {
  struct Case {
    const char* field;
    bool usable;
  };
  const Case cases[] = {
      {"", false},  // newgrp refuses non-members when there is no password
      {"!", false},
      {"*", false},
      {"!$6$salt$hash", false},  // locked
      {"x", false},              // the real one is in the shadow file
      {"$6$salt$hash", true},
      {"abcdefgh", true},  // an old DES hash
  };
  for (const Case& c : cases) {
    EXPECT_EQ(isUsableGroupPassword(c.field), c.usable) << '"' << c.field << '"';
  }
}

TEST(ClientGroup, SubordinateRanges) {
  struct Case {
    const char* file;
    gid_t gid;
    bool covered;
  };
  const Case cases[] = {
      {"", 999, false},
      {"alice:100000:65536\n", 999, false},
      {"alice:100000:65536\n", 100000, true},
      {"alice:100000:65536\n", 165535, true},
      {"alice:100000:65536\n", 165536, false},
      {"alice:100000:65536\nbob:900:200\n", 999, true},  // any line, by name
      {"1000:900:200", 999, true},                       // by uid, no final newline
      {"# comment\nbroken line\nalice:abc:10\n", 999, false},
      {"alice:0:4294967295\n", 999, true},
      {"alice:999:0\n", 999, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(subordinateRangesCover(c.file, c.gid), c.covered) << c.file << " / " << c.gid;
  }
}

TEST(ClientGroup, MissingGroupIsExplained) {
  const auto result = trustedClientGroup("ulmik-no-such-group-for-tests");
  ASSERT_TRUE(std::holds_alternative<std::string>(result));
  EXPECT_NE(std::get<std::string>(result).find("does not exist"), std::string::npos);
}

}  // namespace
}  // namespace ulmik::service
