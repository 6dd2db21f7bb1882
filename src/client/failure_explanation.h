// What the helper's failure replies mean, for the user: each marker of the
// wire contract with its explanation. Any other error bytes of a failure
// reply are the reason a tool could not be started.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>

#include "contract/helper_contract.h"

namespace ulmik::client {

struct MarkerExplanation {
  std::string_view marker;
  std::string_view explanation;
};

inline constexpr std::array<MarkerExplanation, contract::failureMarkers.size()> markerExplanations = {{
    {contract::policyDeniedMarker, "refused by the helper's command policy"},
    {contract::executableNotFoundMarker, "the tool is not installed (no executable file at the resolved path)"},
    {contract::helperTimeoutMarker, "the tool did not finish within the helper's 60-second limit and was ended"},
    {contract::outputTooLargeMarker, "the tool wrote more output than one reply can carry"},
    {contract::notAuthorizedMarker,
     "not authorized by the system's polkit policy for this kind of action (or the authority could not be "
     "asked); an administrator can change that with polkit rules"},
}};

// The explanation of `marker`; none when it is not a marker.
inline std::optional<std::string_view> explainMarker(std::string_view marker) {
  for (const MarkerExplanation& entry : markerExplanations) {
    if (entry.marker == marker) {
      return entry.explanation;
    }
  }
  return std::nullopt;
}

// The line the client reports for a failure reply with `errorBytes`.
inline std::string explainFailure(std::string_view errorBytes) {
  const std::optional<std::string_view> explanation = explainMarker(errorBytes);
  std::string line(errorBytes);
  line += ": ";
  if (explanation) {
    line += *explanation;
  } else {
    line += "the tool could not be started: ";
    line += errorBytes;
  }
  return line;
}

}  // namespace ulmik::client
