// The client trusts its group only in the initial user namespace, which it
// recognises by the text of /proc/self/gid_map: one row per text, whether
// it is that namespace's map.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ulmik-helper-client/privilege_stages.h"

namespace ulmik::client {
namespace {

TEST(GidMap, OnlyTheInitialNamespacesMapIsTheIdentity) {
  struct Case {
    std::string text;
    bool identity;
  };
  const std::vector<Case> cases = {
      // As the kernel writes it (%10u %10u %10u), and without the padding.
      {"         0          0 4294967295\n", true},
      {"0 0 4294967295\n", true},
      // Maps of other namespaces.
      {"         0       1000          1\n", false},
      {"      1000       1000          1\n", false},
      {"         0          0 4294967294\n", false},
      {"         0          0 4294967295\n      1000       1000          1\n", false},
      // Text the kernel would not write: nothing may read as the identity.
      {"", false},
      {"\n", false},
      {"0 0 4294967295", false},
      {"0 0\n", false},
      {"0 0 4294967295 0\n", false},
      {"0 0 4294967295x\n", false},
      {"0 0 4294967295 junk\n", false},
      {"0 0 4294967295.5\n", false},
      {"0 0 8589934591\n", false},  // 2^33 - 1: beyond 32 bits
      {"0 0 18446744073709551615\n", false},
      {"-0 0 4294967295\n", false},
      {"+0 0 4294967295\n", false},
      {"0 0 -1\n", false},
      {"0x0 0 4294967295\n", false},
      {"0\t0\t4294967295\n", false},
      {std::string("0 0 4294967295\0\n", 16), false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(mapsEveryGidOntoItself(c.text), c.identity) << '"' << c.text << '"';
  }
}

}  // namespace
}  // namespace ulmik::client
