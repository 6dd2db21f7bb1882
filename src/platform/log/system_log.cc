#include "platform/log/system_log.h"

#include <syslog.h>

#include <cstdarg>
#include <cstdio>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace ulmik::log {
namespace {

std::mutex sinkMutex;
std::function<void(const std::string&)> testSink;

}  // namespace

void openSystemLog(const char* identity) { ::openlog(identity, LOG_PID | LOG_PERROR, LOG_AUTHPRIV); }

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
  {
    const std::lock_guard lock(sinkMutex);
    if (testSink) {
      testSink(text);
      return;
    }
  }
  ::syslog(LOG_NOTICE, "%s", text.c_str());
}

void setLogSinkForTesting(std::function<void(const std::string&)> sink) {
  const std::lock_guard lock(sinkMutex);
  testSink = std::move(sink);
}

}  // namespace ulmik::log
