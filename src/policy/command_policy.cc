#include "policy/command_policy.h"

#include <algorithm>
#include <array>
#include <optional>
#include <string>

#include "platform/process/current_directory.h"
#include "platform/text/utf8.h"
#include "policy/path_standardization.h"
#include "policy/shell_chain.h"
#include "verbs/tool_table.h"

namespace ulmik::policy {
namespace {

// A text reaches the child as a NUL-terminated string of bytes. One with a
// NUL inside, or that is not well-formed UTF-8, would reach it as other
// bytes than the text judged here, so it is refused.
bool isCarriableText(std::string_view text) {
  return text.find('\0') == std::string_view::npos && text::isWellFormedUtf8(text);
}

}  // namespace

std::optional<std::string_view> allowedExecutable(std::string_view executablePath, Arguments arguments,
                                                  std::string_view currentDirectory) {
  if (!isCarriableText(executablePath) ||
      !std::all_of(arguments.begin(), arguments.end(), [](const std::string& a) { return isCarriableText(a); })) {
    return std::nullopt;
  }
  const std::string standardized = standardizePath(executablePath, currentDirectory);
  std::optional<std::string_view> tool = verbs::toolAt(standardized);
  if (!tool && std::string_view(standardized).starts_with(privatePrefix)) {
    tool = verbs::toolAt(std::string_view(standardized).substr(privatePrefix.size()));
  }
  if (tool) {
    return verbs::isAllowedToolCommand(*tool, arguments) ? tool : std::nullopt;
  }
  if (standardized == shellPath && isShellChainAllowed(arguments)) {
    return shellPath;
  }
  return std::nullopt;
}

bool isCommandAllowed(std::string_view executablePath, Arguments arguments, std::string_view currentDirectory) {
  return allowedExecutable(executablePath, arguments, currentDirectory).has_value();
}

std::optional<std::string_view> allowedExecutable(std::string_view executablePath, Arguments arguments) {
  // A relative path whose directory cannot be read has no standard form,
  // and the request is refused.
  const std::optional<std::string> directory = process::directoryForReading(executablePath);
  return directory ? allowedExecutable(executablePath, arguments, *directory) : std::nullopt;
}

bool isCommandAllowed(std::string_view executablePath, Arguments arguments) {
  return allowedExecutable(executablePath, arguments).has_value();
}

}  // namespace ulmik::policy
