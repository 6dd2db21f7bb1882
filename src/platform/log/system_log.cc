#include "platform/log/system_log.h"

#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace ulmik::log {
namespace {

// One lock for every syslog(3) call: the audit's system-log-only lines
// change the options for the length of one call.
std::mutex logMutex;
std::function<void(const std::string&)> testSink;
const char* logIdentity = nullptr;
int logOptions = LOG_PID | LOG_PERROR;
bool journalStderr = false;

bool readNumber(std::string_view text, unsigned long long& value) {
  if (text.empty() || text.size() > 20) {
    return false;
  }
  value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') {
      return false;
    }
    value = value * 10 + static_cast<unsigned long long>(c - '0');
  }
  return true;
}

}  // namespace

bool namesDescriptor(std::string_view journalStream, int fd) {
  const std::size_t colon = journalStream.find(':');
  unsigned long long device = 0;
  unsigned long long inode = 0;
  struct stat info {};
  return colon != std::string_view::npos && readNumber(journalStream.substr(0, colon), device) &&
         readNumber(journalStream.substr(colon + 1), inode) && ::fstat(fd, &info) == 0 && info.st_dev == device &&
         info.st_ino == inode;
}

void openSystemLog(const char* identity) {
  const char* stream = std::getenv("JOURNAL_STREAM");  // NOLINT(concurrency-mt-unsafe): before any thread
  const std::lock_guard lock(logMutex);
  journalStderr = stream != nullptr && namesDescriptor(stream, 2);
  logIdentity = identity;
  logOptions = journalStderr ? LOG_PID : LOG_PID | LOG_PERROR;
  ::openlog(identity, logOptions, LOG_AUTHPRIV);
}

bool systemLogPresent() {
  struct stat socket {};
  return ::stat("/dev/log", &socket) == 0 && S_ISSOCK(socket.st_mode);
}

bool stderrIsJournal() {
  const std::lock_guard lock(logMutex);
  return journalStderr;
}

// C variadic on purpose: the format attribute in the header has the
// compiler check every call's arguments against its format string.
void logLine(const char* format, ...) {  // NOLINT(cert-dcl50-cpp)
  va_list arguments;
  va_start(arguments, format);
  va_list copy;
  va_copy(copy, arguments);
  const int length = std::vsnprintf(nullptr, 0, format, copy);
  va_end(copy);
  std::vector<char> formatted(length > 0 ? static_cast<std::size_t>(length) + 1 : 1, '\0');
  const bool ok = length >= 0 && std::vsnprintf(formatted.data(), formatted.size(), format, arguments) == length;
  va_end(arguments);
  // Only a format the arguments do not fit fails; the event is still logged.
  const std::string text = ok ? std::string(formatted.data()) : std::string("(cannot format log line: ") + format + ")";
  const std::lock_guard lock(logMutex);
  if (testSink) {
    testSink(text);
    return;
  }
  ::syslog(LOG_NOTICE, "%s", text.c_str());
}

void logLineToStderrOnly(const std::string& line) {
  const std::lock_guard lock(logMutex);
  if (testSink || journalStderr || (logOptions & LOG_PERROR) == 0) {
    return;
  }
  // A failed write of a copy changes nothing: the decision stands.
  static_cast<void>(std::fprintf(stderr, "%s[%d]: %s\n", logIdentity != nullptr ? logIdentity : "ulmik-helper",
                                 static_cast<int>(::getpid()), line.c_str()));
}

void logToSystemLogOnly(const std::string& line) {
  const std::lock_guard lock(logMutex);
  ::openlog(logIdentity, logOptions & ~LOG_PERROR, LOG_AUTHPRIV);
  ::syslog(LOG_NOTICE, "%s", line.c_str());
  ::openlog(logIdentity, logOptions, LOG_AUTHPRIV);
}

void setLogSinkForTesting(std::function<void(const std::string&)> sink) {
  const std::lock_guard lock(logMutex);
  testSink = std::move(sink);
}

}  // namespace ulmik::log
