// What the client says for a failure reply: each marker of the wire contract
// gets its own explanation, and any other error bytes are taken for the
// reason a tool could not be started.
#include "client/failure_explanation.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <iterator>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "contract/helper_contract.h"

namespace ulmik::client {
namespace {

TEST(FailureExplanation, EachMarkerHasItsOwnExplanation) {
  // A word of each explanation that only the right one has.
  struct Case {
    std::string_view marker;
    std::string_view says;
  };
  const Case cases[] = {
      {contract::policyDeniedMarker, "command policy"}, {contract::executableNotFoundMarker, "not installed"},
      {contract::helperTimeoutMarker, "limit"},         {contract::outputTooLargeMarker, "more output"},
      {contract::notAuthorizedMarker, "polkit"},
  };
  ASSERT_EQ(std::size(cases), contract::failureMarkers.size());
  std::set<std::string_view> explanations;
  for (const Case& c : cases) {
    EXPECT_NE(std::find(contract::failureMarkers.begin(), contract::failureMarkers.end(), c.marker),
              contract::failureMarkers.end())
        << c.marker;
    const std::optional<std::string_view> explanation = explainMarker(c.marker);
    ASSERT_TRUE(explanation) << c.marker;
    EXPECT_NE(explanation->find(c.says), std::string_view::npos) << c.marker << ": " << *explanation;
    explanations.insert(*explanation);
    EXPECT_EQ(explainFailure(c.marker), std::string(c.marker) + ": " + std::string(*explanation));
  }
  EXPECT_EQ(explanations.size(), contract::failureMarkers.size()) << "two markers share an explanation";
}

TEST(FailureExplanation, OtherErrorBytesAreALaunchFailure) {
  std::vector<std::string> others = {"cannot start /usr/bin/cpuctl: Permission denied", ""};
  // Bytes that only come near a marker are not one.
  for (const std::string_view marker : contract::failureMarkers) {
    others.push_back(std::string(marker) + "\n");
    others.push_back(std::string(marker) + ": ");
    others.emplace_back(marker.substr(0, marker.size() - 1));
    std::string upper(marker);
    std::transform(upper.begin(), upper.end(), upper.begin(),
                   [](char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; });
    others.push_back(upper);
  }
  for (const std::string& bytes : others) {
    EXPECT_FALSE(explainMarker(bytes)) << "[" << bytes << "]";
    EXPECT_EQ(explainFailure(bytes), bytes + ": the tool could not be started: " + bytes);
  }
}

}  // namespace
}  // namespace ulmik::client
