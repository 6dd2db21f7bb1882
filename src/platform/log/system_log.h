// The system log: syslog(3) with facility LOG_AUTHPRIV. The five admission
// lines go here, and nowhere else.
//
// Every line is also copied to stderr (LOG_PERROR), where tests and an
// operator who started the helper by hand read it, except when stderr is
// itself the journal: systemd then names that stream in JOURNAL_STREAM
// ("device:inode"), and a line sent both through /dev/log and through
// stderr would stand twice in the journal. openSystemLog compares
// JOURNAL_STREAM with fstat(2) of descriptor 2 and leaves LOG_PERROR out
// when they match; it must run before the environment is reset.
#pragma once

#include <functional>
#include <string>
#include <string_view>

namespace ulmik::log {

void openSystemLog(const char* identity);

// Whether openSystemLog found stderr to be the journal's stream.
bool stderrIsJournal();

// Whether `journalStream` (the value of JOURNAL_STREAM, "device:inode")
// names the open file `fd`.
bool namesDescriptor(std::string_view journalStream, int fd);

// Whether /dev/log is a socket: something receives system-log lines.
bool systemLogPresent();

// printf-style; one line.
void logLine(const char* format, ...) __attribute__((format(printf, 1, 2)));

// The copy on stderr alone of a line the system log does not take (a
// flooding peer's admission lines past its budget): written as LOG_PERROR
// writes it, and only where stderr is not the journal itself (a hand start,
// the tests), so that nothing of it reaches the journal or syslog. Nothing
// while a test sink is set (the sink stands for the system log).
void logLineToStderrOnly(const std::string& line);

// One line to the system log only, never to stderr: the audit trail's form
// where there is no journal (stderr carries the five lines alone).
void logToSystemLogOnly(const std::string& line);

// Tests may route lines elsewhere; an empty sink restores the system log.
void setLogSinkForTesting(std::function<void(const std::string&)> sink);

}  // namespace ulmik::log
