// What `ulmik-helperctl run` says after a failure reply, as far as it takes
// the command policy to say it: the reply carries only its marker, so the
// request is judged again here, with the policy code the helper runs.
// Called by ulmik-helperctl through the policy program, which keeps the
// policy's libraries out of run.
#pragma once

#include <iosfwd>
#include <string>
#include <vector>

namespace ulmik::tools {

// The lines (without the "ulmik-helperctl: " each gets) that replace the
// reply's explanation for a refusal with `marker` of the request `path`
// `arguments`; none for a marker the policy has nothing to add to.
std::vector<std::string> refusalLines(const std::string& marker, const std::string& path,
                                      const std::vector<std::string>& arguments);

// `refusal MARKER [--] PATH [ARG...]`: the words after "refusal"; the lines
// on `out`. Exit status 0, or 2 for a usage error.
int refusalMain(const std::vector<std::string>& wordsAfterRefusal, std::ostream& out, std::ostream& err);

}  // namespace ulmik::tools
