/*
 * Finds the companion programs and runs the policy program in one of two ways. execPolicyProgram
 * gives up this process to it, while policyProgramOutput starts it as a child and collects its
 * standard output through a pipe. Both take the path from besideSelfOr, which prefers a program in
 * this executable's own directory.
 */
#include "ulmik-helperctl/sub_programs.h"

#include <unistd.h>

#include <ulmik/client.h>
#include <array>
#include <cerrno>
#include <cstring>
#include <iostream>

#include "platform/process/child_process.h"
#include "platform/process/pipe.h"
#include "ulmik-helperctl/exit_status.h"

namespace ulmik::tools {

std::string besideSelfOr(const std::string& name, const std::string& installed) {
  std::array<char, 4096> self{};
  const ssize_t length = ::readlink("/proc/self/exe", self.data(), self.size());
  // readlink adds no terminating null and cuts a long path silently, so a result that fills the
  // buffer counts as failed and `installed` is used.
  if (length > 0 && static_cast<std::size_t>(length) < self.size()) {
    std::string path(self.data(), static_cast<std::size_t>(length));
    const auto slash = path.rfind('/');
    if (slash != std::string::npos) {
      // Keeps the slash: "/a/b/tool" becomes "/a/b/", then the name is added.
      path.erase(slash + 1);
      path += name;
      if (::access(path.c_str(), F_OK) == 0) {
        return path;
      }
    }
  }
  return installed;
}

std::string helperClientPath() { return besideSelfOr(clientProgramName, ulmik_client_installed_path()); }

std::string policyProgramPath() { return besideSelfOr(policyProgramName, ULMIK_INSTALLED_POLICY_PROGRAM_PATH); }

int execPolicyProgram(const std::vector<std::string>& words, std::ostream& err) {
  const std::string path = policyProgramPath();
  std::vector<char*> argv;
  argv.reserve(words.size() + 2);
  std::string name = policyProgramName;
  argv.push_back(name.data());
  // execv wants pointers to mutable characters, hence the copies. argv points into them, so they
  // must stay unchanged until the call.
  std::vector<std::string> copies(words);
  for (std::string& word : copies) {
    argv.push_back(word.data());
  }
  argv.push_back(nullptr);
  // A successful exec discards what is still buffered in this process.
  std::cout.flush();
  ::execv(path.c_str(), argv.data());
  err << "ulmik-helperctl: cannot run the policy program " << path << ": " << std::strerror(errno) << "\n";
  return exitFailure;
}

std::optional<std::string> policyProgramOutput(const std::vector<std::string>& words) {
  try {
    process::Pipe output = process::makePipe();
    process::ChildProcess child = process::ChildProcess::spawn(
        policyProgramPath(), words, process::StandardStreams{STDIN_FILENO, output.writeEnd.get(), STDERR_FILENO});
    // While this process holds a write end, the read below would not see the end of the output.
    output.writeEnd.reset();
    std::string text;
    std::array<char, 4096> buffer{};
    for (;;) {
      const ssize_t got = ::read(output.readEnd.get(), buffer.data(), buffer.size());
      if (got < 0 && errno == EINTR) {
        continue;
      }
      if (got <= 0) {
        break;
      }
      text.append(buffer.data(), static_cast<std::size_t>(got));
    }
    // Waiting comes after reading, since a child blocked on a full pipe could not exit. A missing
    // status also compares unequal to 0 and gives nothing.
    const std::optional<int> status = child.waitForExit(std::chrono::seconds(60));
    if (status != 0) {
      return std::nullopt;
    }
    return text;
  } catch (const std::exception&) {
    // Only an addition to a message already given: without it, that
    // message stands alone.
    return std::nullopt;
  }
}

}  // namespace ulmik::tools
