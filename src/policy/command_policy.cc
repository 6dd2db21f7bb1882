/*
 * Decides whether a request, an executable path with its arguments, may run, and reports which
 * executable it stands for. The public functions wrap one walk, judge, which checks that the texts
 * can be carried, standardizes the path, and hands the arguments to the tool grammar or to the
 * shell chain rules. Verdicts and explanations share that walk, and a null `why` merely skips the
 * wording. Overloads without a directory look one up first and refuse when a relative path has
 * none. An empty executable means refusal.
 */
#include "policy/command_policy.h"

#include <algorithm>
#include <optional>
#include <string>

#include "platform/process/current_directory.h"
#include "platform/text/utf8.h"
#include "policy/path_standardization.h"
#include "policy/refusal_text.h"
#include "policy/shell_chain.h"
#include "verbs/tool_table.h"

namespace ulmik::policy {
namespace {

// A text reaches the child as a NUL-terminated string of bytes. One with a
// NUL inside, or that is not well-formed UTF-8, would reach it as other
// bytes than the text judged here, so it is refused.
bool isCarriableText(std::string_view text) {
  // Plain ASCII without NUL, the common case, is well-formed UTF-8.
  if (std::all_of(text.begin(), text.end(), [](char c) { return c > 0 && static_cast<unsigned char>(c) < 0x80; })) {
    return true;
  }
  // A lone surrogate in its three-byte form can be decoded but fails this test, so it is refused
  // as well.
  return text.find('\0') == std::string_view::npos && text::isWellFormedUtf8(text);
}

// The texts of a refusal, built only for a caller that asked for one.

template <typename Reason>
std::optional<std::string_view> refuse(std::string* why, Reason reason) {
  if (why != nullptr) {
    *why = reason();
  }
  return std::nullopt;
}

// Expects a text that isCarriableText has refused: if it holds no NUL, ill-formed UTF-8 is the
// only cause left.
std::string uncarriable(std::string_view text) {
  return text.find('\0') != std::string_view::npos ? "contains a NUL byte, which cannot reach the tool"
                                                   : "not well-formed UTF-8, which cannot reach the tool unchanged";
}

std::string pathReason(std::string_view path, std::string_view standardized, Quoting quoting) {
  std::string text = "path" + quotedAfter(path, quoting) + ": not one of the tools (";
  for (const verbs::Tool& tool : verbs::toolTable()) {
    text += std::string(tool.path) + ", ";
  }
  text += std::string(shellPath) + ")";
  if (path.empty()) {
    return text + "; the path is empty";
  }
  // The standard form is derived from the client's path, so it is shown only when the quoting mode
  // lets values appear.
  if (standardized != path && quoting == Quoting::values) {
    text += "; read as " + shown(standardized);
  }
  // No quoting condition is needed here, since the added text contains nothing from the request
  // but the fixed prefix.
  if (standardized.starts_with(privatePrefix)) {
    text += "; `" + std::string(privatePrefix) + "` is taken only before a tool's own path";
  }
  return text;
}

// What the row that accepted a tool's request asks to do.
void describeAction(std::string_view tool, Arguments arguments, const verbs::Accepted& accepted,
                    RequestedAction& action) {
  if (accepted.row == nullptr) {
    return;
  }
  action.kind = accepted.row->kind;
  action.tool = tool;
  action.verb = accepted.verbs;
  const bool processor = tool == verbs::cpuctlPath;
  // The key is set inside the loop, so a row without object operands leaves `objectKey` as it was.
  for (const std::size_t at : verbs::objectOperands(*accepted.row)) {
    action.objectKey = processor ? processorKey : deviceKey;
    // Operand positions count from the argument after `verbAt`: with verbAt 0 and operand 1, the
    // object is arguments[2].
    addObject(action.object, arguments[accepted.verbAt + 1 + at], processor);
  }
}

// The tool's grammar, with its reason when one is asked for and the action
// of an allowed request when that is asked for.
std::optional<std::string_view> judgeToolCommand(std::string_view tool, Arguments arguments, std::string* why,
                                                 Quoting quoting, RequestedAction* action) {
  verbs::Accepted accepted;
  // The grammar is asked for the accepted row only when there is an action to fill from it.
  verbs::Accepted* const acceptedRow = action != nullptr ? &accepted : nullptr;
  if (why == nullptr) {
    if (!verbs::isAllowedToolCommand(tool, arguments, nullptr, acceptedRow)) {
      return std::nullopt;
    }
    if (action != nullptr) {
      describeAction(tool, arguments, accepted, *action);
    }
    return tool;
  }
  // One object serves both outcomes: on acceptance its `acceptedBy` completes the reason, and on
  // refusal positionedReason works from it.
  verbs::Refusal refusal;
  if (verbs::isAllowedToolCommand(tool, arguments, &refusal, acceptedRow)) {
    *why = std::string(tool) + " " + refusal.acceptedBy;
    if (action != nullptr) {
      describeAction(tool, arguments, accepted, *action);
    }
    return tool;
  }
  return refuse(why, [&] { return positionedReason("argument", arguments, refusal, quoting); });
}

// The tool whose path the standard form names, "/private" dropped.
std::optional<std::string_view> toolNamedBy(std::string_view standardized) {
  std::optional<std::string_view> tool = verbs::toolAt(standardized);
  // The path is looked up as it stands first, and the prefix is dropped at most once.
  if (!tool && standardized.starts_with(privatePrefix)) {
    tool = verbs::toolAt(standardized.substr(privatePrefix.size()));
  }
  return tool;
}

// The one walk behind every answer: `why` is null on the verdict path and
// receives the reason for an explanation; `action`, when given, receives
// what an allowed request asks to do.
std::optional<std::string_view> judge(std::string_view executablePath, Arguments arguments,
                                      std::string_view currentDirectory, std::string* why,
                                      Quoting quoting = Quoting::values, RequestedAction* action = nullptr) {
  // Both text checks come before the path lookup, so a NUL in an argument is what gets reported
  // even when the path names no tool.
  if (!isCarriableText(executablePath)) {
    return refuse(why,
                  [&] { return "path" + quotedAfter(executablePath, quoting) + ": " + uncarriable(executablePath); });
  }
  const auto uncarried =
      std::find_if(arguments.begin(), arguments.end(), [](const std::string& a) { return !isCarriableText(a); });
  if (uncarried != arguments.end()) {
    return refuse(why, [&] {
      // Arguments are numbered from 1 in the reason, so the element at distance 0 is "argument 1".
      return "argument " + std::to_string(uncarried - arguments.begin() + 1) + quotedAfter(*uncarried, quoting) + ": " +
             uncarriable(*uncarried);
    });
  }
  // Declared at this level because the standardized view can point into it and is used until the
  // end of the walk.
  std::string storage;
  const std::string_view standardized = standardizedPath(executablePath, currentDirectory, storage);
  if (const std::optional<std::string_view> tool = toolNamedBy(standardized)) {
    return judgeToolCommand(*tool, arguments, why, quoting, action);
  }
  // The shell is compared with the standard form alone; unlike a tool, it is not matched with the
  // private prefix dropped.
  if (standardized == shellPath) {
    if (!isShellChainAllowed(arguments, why, quoting, action)) {
      return std::nullopt;
    }
    // Set after the chain check, so the action names the shell whatever that check stored as the
    // tool.
    if (action != nullptr) {
      action->tool = shellPath;
    }
    // The chain check has already put its own reason in `why`, and the shell's path goes in front
    // of it. A refused chain keeps its reason without this addition.
    if (why != nullptr) {
      *why = std::string(shellPath) + " -c, " + *why;
    }
    return shellPath;
  }
  return refuse(why, [&] { return pathReason(executablePath, standardized, quoting); });
}

}  // namespace

std::optional<std::string_view> allowedExecutable(std::string_view executablePath, Arguments arguments,
                                                  std::string_view currentDirectory) {
  return judge(executablePath, arguments, currentDirectory, nullptr);
}

std::optional<AllowedRequest> allowedRequest(std::string_view executablePath, Arguments arguments,
                                             std::string_view currentDirectory) {
  AllowedRequest allowed;
  const std::optional<std::string_view> executable =
      judge(executablePath, arguments, currentDirectory, nullptr, Quoting::values, &allowed.action);
  // A refusal discards the whole object, so an action filled in part never reaches the caller.
  if (!executable) {
    return std::nullopt;
  }
  allowed.executable = *executable;
  return allowed;
}

std::optional<AllowedRequest> allowedRequest(std::string_view executablePath, Arguments arguments) {
  // An absolute path gets "/" here, so only a relative one can be refused for lack of a directory.
  const std::optional<std::string> directory = process::directoryForReading(executablePath);
  return directory ? allowedRequest(executablePath, arguments, *directory) : std::nullopt;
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

ExplainedVerdict explainCommand(std::string_view executablePath, Arguments arguments, std::string_view currentDirectory,
                                Quoting quoting) {
  ExplainedVerdict verdict;
  // The reason is written for allowed and refused requests alike, so `executable`, not an empty
  // reason, tells the verdict.
  verdict.executable = judge(executablePath, arguments, currentDirectory, &verdict.reason, quoting, &verdict.action);
  return verdict;
}

std::string judgedPath(std::string_view executablePath, std::string_view currentDirectory) {
  std::string storage;
  const std::string_view standardized = standardizedPath(executablePath, currentDirectory, storage);
  // Returns an owned string because the view may point into `storage`, which ends with this
  // function. A path that names no tool comes back in its standard form.
  return std::string(toolNamedBy(standardized).value_or(standardized));
}

ExplainedVerdict explainCommandAsTheHelper(std::string_view executablePath, Arguments arguments) {
  // The base directory is a constant here, so the answer for a relative path does not depend on
  // where this process runs.
  ExplainedVerdict verdict = explainCommand(executablePath, arguments, helperWorkingDirectory);
  // An empty path also lacks the leading slash and gets the note.
  if (!executablePath.starts_with('/')) {
    verdict.reason += " (relative paths are read from ";
    verdict.reason += helperWorkingDirectory;
    verdict.reason += ')';
  }
  return verdict;
}

ExplainedVerdict explainCommand(std::string_view executablePath, Arguments arguments) {
  const std::optional<std::string> directory = process::directoryForReading(executablePath);
  // This refusal comes before the walk, so the arguments are not examined and the action stays at
  // its defaults.
  if (!directory) {
    return {std::nullopt, "path " + shown(executablePath) + ": relative, and the current directory cannot be read", {}};
  }
  return explainCommand(executablePath, arguments, *directory);
}

}  // namespace ulmik::policy
