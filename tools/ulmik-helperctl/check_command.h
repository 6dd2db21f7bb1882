// `ulmik-helperctl check`: the command policy's verdict, locally, without
// the daemon, from the same policy code the daemon runs; with --explain,
// also the reason that same walk gives.
#pragma once

#include <iosfwd>
#include <string>
#include <vector>

namespace ulmik::tools {

// `check [--explain] [--] PATH [ARG...]`, `check --jsonl [--explain]`,
// `check --help`: the words after "check". Options come before PATH; every
// word from PATH on (or after "--") belongs to the request. Exit status 0
// when allowed (or every line answered), 1 when refused, 2 for a usage
// error or output that could not be written.
int checkMain(const std::vector<std::string>& wordsAfterCheck, std::istream& in, std::ostream& out, std::ostream& err);

// Exit status 0 when the request would be allowed, 1 when refused.
int checkRequest(const std::string& path, const std::vector<std::string>& arguments, std::ostream& out);

// One verdict line for each request line of `in`, in order:
// {"allowed": true}, {"allowed": false} or {"error": "..."}; with
// `explain`, the answers carry "explain": "..." too. Each answer is
// flushed once no further request is waiting in `in`, so a reader that
// writes one request and waits gets its answer, and a batch is written in
// large blocks. Exit status 0 once every line has been answered.
int checkRequestLines(std::istream& in, std::ostream& out, bool explain = false);

}  // namespace ulmik::tools
