// Reading the files named on the command line, with the cause of a failure.
#pragma once

#include <optional>
#include <string>

#include "platform/process/unique_fd.h"

namespace ulmik::codesign_tool {

// The whole file, or nullopt after printing "ulmik-codesign: PATH: cause"
// to stderr.
std::optional<std::string> readInputFile(const std::string& path);

// The file open for reading, or an invalid descriptor after printing
// "ulmik-codesign: PATH: cannot open: cause" to stderr.
process::UniqueFd openInputFile(const std::string& path);

// Prints "ulmik-codesign: " and `message` on stderr.
void printError(const std::string& message);

}  // namespace ulmik::codesign_tool
