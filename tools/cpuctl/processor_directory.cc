#include "cpuctl/processor_directory.h"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>

#include "cpuctl/processor_list.h"
#include "platform/process/unique_fd.h"

namespace ulmik::cpuctl {
namespace {

// A sysfs attribute is at most a page; a list file never comes near.
constexpr std::size_t attributeLimit = 4096;

std::string systemError(int error) { return std::strerror(error); }

// The whole of a small file, or nothing with the reason in `error`.
std::optional<std::string> readAttribute(const std::string& file, std::string& error) {
  const process::UniqueFd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (!fd) {
    error = "cannot read " + file + ": " + systemError(errno);
    return std::nullopt;
  }
  std::string text;
  std::array<char, 512> buffer{};
  for (;;) {
    const ssize_t got = ::read(fd.get(), buffer.data(), buffer.size());
    if (got < 0 && errno == EINTR) {
      continue;
    }
    if (got < 0) {
      error = "cannot read " + file + ": " + systemError(errno);
      return std::nullopt;
    }
    if (got == 0) {
      return text;
    }
    text.append(buffer.data(), static_cast<std::size_t>(got));
    if (text.size() > attributeLimit) {
      error = "cannot read " + file + ": longer than a sysfs attribute";
      return std::nullopt;
    }
  }
}

std::optional<ProcessorList> readList(const std::string& file, std::string& error) {
  const std::optional<std::string> text = readAttribute(file, error);
  if (!text) {
    return std::nullopt;
  }
  std::optional<ProcessorList> list = ProcessorList::parse(*text);
  if (!list) {
    error = "cannot read " + file + ": not a processor list";
  }
  return list;
}

// Writes "0" or "1" to an online switch; the kernel answers a refused
// change (a busy processor, a missing privilege) on the write itself.
std::string writeSwitch(const std::string& file, bool online) {
  const process::UniqueFd fd(::open(file.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC | O_NOFOLLOW));
  if (!fd) {
    return systemError(errno);
  }
  const char* text = online ? "1\n" : "0\n";
  for (;;) {
    const ssize_t wrote = ::write(fd.get(), text, 2);
    if (wrote == 2) {
      return "";
    }
    if (wrote < 0 && errno == EINTR) {
      continue;
    }
    return wrote < 0 ? systemError(errno) : "the write was cut short";
  }
}

}  // namespace

std::string ProcessorDirectory::path(std::string_view name) const { return root_ + "/" + std::string(name); }

std::optional<std::vector<ProcessorState>> ProcessorDirectory::states(std::string& error) const {
  const std::optional<ProcessorList> present = readList(path("present"), error);
  if (!present) {
    return std::nullopt;
  }
  const std::optional<ProcessorList> online = readList(path("online"), error);
  if (!online) {
    return std::nullopt;
  }
  std::vector<ProcessorState> states;
  for (const ProcessorRange& range : present->ranges()) {
    for (unsigned processor = range.first;; ++processor) {
      states.push_back({processor, online->contains(processor)});
      if (processor == range.last) {
        break;
      }
    }
  }
  return states;
}

std::string ProcessorDirectory::setOnline(unsigned processor, bool online) const {
  std::string error;
  const std::optional<ProcessorList> present = readList(path("present"), error);
  if (!present) {
    return error;
  }
  if (!present->contains(processor)) {
    return "no such processor";
  }
  if (!online && processor == 0) {
    // The boot processor: Linux keeps it online on nearly every machine,
    // and where it could go, it is the one processor left to bring others back.
    return "processor 0 always stays online";
  }
  const std::string onlineSwitch = path("cpu" + std::to_string(processor) + "/online");
  if (::access(onlineSwitch.c_str(), F_OK) != 0) {
    if (errno != ENOENT) {
      return systemError(errno);
    }
    // No switch: the kernel does not let this processor change state. That
    // is no failure when it already is where it was asked to be.
    const std::optional<ProcessorList> onlineNow = readList(path("online"), error);
    if (!onlineNow) {
      return error;
    }
    if (onlineNow->contains(processor) == online) {
      return "";
    }
    return "it has no online switch (" + onlineSwitch + "): the kernel does not let it change state";
  }
  return writeSwitch(onlineSwitch, online);
}

}  // namespace ulmik::cpuctl
