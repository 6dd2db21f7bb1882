/*
 * Turns the words after the program's name into one Command and never fails otherwise than by
 * returning Kind::invalid with the reason in `problem`. The word count is checked for each verb
 * before anything past the verb is read.
 */
#include "cpuctl/command_line.h"

#include <optional>
#include <utility>

#include "verbs/processor_number.h"

namespace ulmik::cpuctl {
namespace {

Command invalid(std::string problem) { return {Command::Kind::invalid, 0, std::move(problem)}; }
Command plain(Command::Kind kind) { return {kind, 0, ""}; }

}  // namespace

Command parseCommandLine(const std::vector<std::string>& words) {
  if (words.empty()) {
    return invalid("no command");
  }
  // Safe to bind only after the empty check above.
  const std::string& verb = words[0];
  if (verb == "--help" || verb == "-h") {
    return words.size() == 1 ? plain(Command::Kind::help) : invalid(verb + " takes no arguments");
  }
  if (verb == "list") {
    return words.size() == 1 ? plain(Command::Kind::list) : invalid("list takes no arguments");
  }
  if (verb != "offline" && verb != "online") {
    return invalid("unknown command '" + verb + "'");
  }
  if (words.size() != 2) {
    return invalid(verb + " takes one processor number");
  }
  // Read as the helper's policy reads it, so that both agree on which
  // processor a request names.
  const std::optional<unsigned> processor = verbs::processorNumber(words[1]);
  if (!processor) {
    return invalid("not a processor number below " + std::to_string(verbs::processorLimit) + ": '" + words[1] + "'");
  }
  // The check above let only offline and online through, so whatever is not offline here is
  // online.
  return {verb == "offline" ? Command::Kind::offline : Command::Kind::online, *processor, ""};
}

}  // namespace ulmik::cpuctl
