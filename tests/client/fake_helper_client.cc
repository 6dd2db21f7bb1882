// A stand-in for ulmik-helper-client in --framed-reply mode, for the
// library's through-client tests: what it writes depends on PATH.
//   /reply        status 3, output "out:PATH ARGS|INPUT", error "err"
//   /marker/NAME  status -1, error NAME (a failure reply)
//   /failure/N    a failure frame with error code N
//   /truncated    a frame that claims 100 bytes of output and ends after 10
//   /huge         a frame that claims 2^62 bytes of output
//   /garbage      bytes that are no frame
//   /extra        a whole frame, then more bytes
//   /refuse       says why on stderr and exits 1, as a client without its group
//   /killed       ends itself with SIGKILL after half a frame
//   /sleep        sleeps 30 seconds
//   /linger       closes its standard output and error, then sleeps 30 seconds
//   /unread       a frame at once, without reading its input
//   /inherited    output: its open descriptors, SIGPIPE's disposition, its blocked signals
// ping: a ping frame. With --wait-stdin after --framed-reply it first
// reads its standard input to the end (unless --input takes it) and its
// /reply output begins with "waited ".
#include <dirent.h>
#include <signal.h>  // NOLINT(modernize-deprecated-headers)
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "client/reply_frame.h"

namespace {

void put(std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t written = ::write(STDOUT_FILENO, bytes.data(), bytes.size());
    if (written <= 0) {
      std::exit(9);
    }
    bytes.remove_prefix(static_cast<std::size_t>(written));
  }
}

void putRun(std::int64_t status, const std::string& out, const std::string& err) {
  put(ulmik::client::encodeRunHead(status, out.size()));
  put(out);
  put(ulmik::client::encodeLength(err.size()));
  put(err);
}

std::string readAll() {
  std::string bytes;
  char buffer[4096];
  ssize_t got = 0;
  while ((got = ::read(STDIN_FILENO, buffer, sizeof buffer)) > 0) {
    bytes.append(buffer, static_cast<std::size_t>(got));
  }
  return bytes;
}

std::string inherited() {
  std::string fds;
  DIR* dir = ::opendir("/proc/self/fd");
  while (dir != nullptr) {
    const dirent* entry = ::readdir(dir);
    if (entry == nullptr) {
      break;
    }
    const std::string name = entry->d_name;
    if (name != "." && name != ".." && std::atoi(name.c_str()) != ::dirfd(dir)) {
      fds += name + " ";
    }
  }
  if (dir != nullptr) {
    ::closedir(dir);
  }
  struct sigaction action {};
  ::sigaction(SIGPIPE, nullptr, &action);
  sigset_t mask;
  ::sigprocmask(SIG_SETMASK, nullptr, &mask);
  bool anyBlocked = false;
  for (int s = 1; s < 32; ++s) {
    anyBlocked = anyBlocked || ::sigismember(&mask, s) == 1;
  }
  return "fds " + fds + "sigpipe " + (action.sa_handler == SIG_DFL ? "default" : "changed") + " blocked " +
         (anyBlocked ? "some" : "none");
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> words(argv + 1, argv + argc);
  if (words.size() < 2 || words[0] != "--framed-reply") {
    return 2;
  }
  const bool waitStdin = words[1] == "--wait-stdin";
  std::size_t at = waitStdin ? 2 : 1;
  if (words.size() <= at) {
    return 2;
  }
  if (words[at] == "ping") {
    put(ulmik::client::encodePingFrame());
    return 0;
  }
  ++at;
  const bool hasInput = words.size() > at + 1 && words[at] == "--input";
  at += hasInput ? 2 : 0;
  at += words.size() > at && words[at] == "--" ? 1 : 0;
  if (at >= words.size()) {
    return 2;
  }
  const std::string path = words[at];
  if (path == "/unread") {
    putRun(0, "", "");
    return 0;
  }
  const std::string input = hasInput ? readAll() : "";
  if (waitStdin && !hasInput) {
    readAll();
  }
  if (path == "/reply") {
    std::string out = std::string(waitStdin ? "waited " : "") + "out:" + path;
    for (std::size_t i = at + 1; i < words.size(); ++i) {
      out += " " + words[i];
    }
    putRun(3, out + "|" + input, "err");
  } else if (path.starts_with("/marker/")) {
    putRun(-1, "", path.substr(8));
  } else if (path.starts_with("/failure/")) {
    put(ulmik::client::encodeFailureFrame(std::atoi(path.c_str() + 9), "the fake's failure"));
  } else if (path == "/truncated") {
    put(ulmik::client::encodeRunHead(0, 100));
    put("0123456789");
  } else if (path == "/huge") {
    put(ulmik::client::encodeRunHead(0, 1ULL << 62U));
    put("abc");
  } else if (path == "/garbage") {
    put("hello, world");
  } else if (path == "/extra") {
    putRun(0, "a", "b");
    put("more");
  } else if (path == "/refuse") {
    const std::string_view text = "ulmik-helper-client: not running with the group: a reason\n";
    static_cast<void>(::write(STDERR_FILENO, text.data(), text.size()));
    return 1;
  } else if (path == "/killed") {
    put(ulmik::client::encodeRunHead(0, 5));
    ::raise(SIGKILL);
  } else if (path == "/sleep") {
    ::sleep(30);
  } else if (path == "/linger") {
    ::close(STDOUT_FILENO);
    ::close(STDERR_FILENO);
    ::sleep(30);
  } else if (path == "/inherited") {
    putRun(0, inherited(), "");
  }
  return 0;
}
