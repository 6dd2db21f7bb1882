// The system log: syslog(3) with facility LOG_AUTHPRIV, every line also on
// stderr (LOG_PERROR), where the journal and the tests read it.
#pragma once

#include <functional>
#include <string>

namespace ulmik::log {

void openSystemLog(const char* identity);

// printf-style; one line.
void logLine(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Tests may route lines elsewhere; an empty sink restores the system log.
void setLogSinkForTesting(std::function<void(const std::string&)> sink);

}  // namespace ulmik::log
