// cpuctl: lists the processors and takes them offline or brings them
// online through sysfs, in the forms the helper's policy accepts.
#include <cstdio>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include "cpuctl/command_line.h"
#include "cpuctl/processor_directory.h"

namespace {

using namespace ulmik::cpuctl;  // NOLINT(google-build-using-namespace)

// Nothing is printed until both lists have been read, so a failed read leaves standard output
// empty.
int list(const ProcessorDirectory& processors) {
  std::string error;
  const std::optional<std::vector<ProcessorState>> states = processors.states(error);
  if (!states) {
    std::cerr << "cpuctl: " << error << '\n';
    return failure;
  }
  for (const ProcessorState& state : *states) {
    std::cout << state.number << (state.online ? " online\n" : " offline\n");
  }
  // Output is buffered, so a full disk or closed pipe may show only at the flush. Without it a
  // lost list could still exit with success.
  std::cout.flush();
  if (!std::cout) {
    std::cerr << "cpuctl: cannot write the list\n";
    return failure;
  }
  return success;
}

// An empty string from setOnline means success, which includes a processor that already was in the
// requested state.
int change(const ProcessorDirectory& processors, unsigned processor, bool online) {
  const std::string error = processors.setOnline(processor, online);
  if (error.empty()) {
    return success;
  }
  std::cerr << "cpuctl: " << (online ? "cannot bring processor " : "cannot take processor ") << processor
            << (online ? " online: " : " offline: ") << error << '\n';
  return failure;
}

}  // namespace

int main(int argc, char** argv) {
  // argc may be 0, and then skipping the program's name would start the range past its end.
  const std::vector<std::string> words(argv + (argc > 0 ? 1 : 0), argv + argc);
  const Command command = parseCommandLine(words);
  // Construction only stores the path, so help and invalid command lines read nothing from sysfs.
  const ProcessorDirectory processors(processorRoot);
  switch (command.kind) {
    case Command::Kind::help:
      std::cout << usageText;
      return std::cout.flush() ? success : failure;
    case Command::Kind::list:
      return list(processors);
    case Command::Kind::offline:
      return change(processors, command.processor, false);
    case Command::Kind::online:
      return change(processors, command.processor, true);
    case Command::Kind::invalid:
      // Leaves the switch for the shared usage error below, which goes to stderr with status 2.
      break;
  }
  std::cerr << "cpuctl: " << command.problem << '\n' << usageText;
  return usage;
}
