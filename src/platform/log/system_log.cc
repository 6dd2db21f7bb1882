#include "platform/log/system_log.h"

#include <syslog.h>

#include <cstdarg>
#include <cstdio>
#include <mutex>
#include <vector>

namespace ulmik::log {
namespace {

std::mutex sinkMutex;
std::function<void(const std::string&)> testSink;

}  // namespace

void openSystemLog(const char* identity) { ::openlog(identity, LOG_PID | LOG_PERROR, LOG_AUTHPRIV); }

void logLine(const char* format, ...) {
  va_list arguments;
  va_start(arguments, format);
  va_list copy;
  va_copy(copy, arguments);
  const int length = std::vsnprintf(nullptr, 0, format, copy);
  va_end(copy);
  std::vector<char> text(length > 0 ? static_cast<std::size_t>(length) + 1 : 1, '\0');
  std::vsnprintf(text.data(), text.size(), format, arguments);
  va_end(arguments);
  {
    const std::lock_guard lock(sinkMutex);
    if (testSink) {
      testSink(text.data());
      return;
    }
  }
  ::syslog(LOG_NOTICE, "%s", text.data());
}

void setLogSinkForTesting(std::function<void(const std::string&)> sink) {
  const std::lock_guard lock(sinkMutex);
  testSink = std::move(sink);
}

}  // namespace ulmik::log
