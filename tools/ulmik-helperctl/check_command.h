// `ulmik-helperctl check`: the command policy's verdict, locally, without
// the daemon.
#pragma once

#include <iosfwd>
#include <string>
#include <vector>

namespace ulmik::tools {

// Exit status 0 when the request would be allowed, 1 when refused.
int checkRequest(const std::string& path, const std::vector<std::string>& arguments, std::ostream& out);

// One verdict line for each request line of `in`, in order:
// {"allowed": true}, {"allowed": false} or {"error": "..."}.
// Exit status 0 once every line has been answered.
int checkRequestLines(std::istream& in, std::ostream& out);

}  // namespace ulmik::tools
