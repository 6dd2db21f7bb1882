// Structured entries for the journal: written through its native API
// (sd_journal_sendv), each field its own iovec, so a value may hold any
// bytes, newlines included, and never becomes another field. Where there
// is no journal (no socket at /run/systemd/journal/socket, where
// sd_journal_sendv would drop the entry silently, or the send fails),
// the entry becomes one system-log line (logToSystemLogOnly): the message,
// then NAME="value" for each field, every value quoted and escaped (quote,
// backslash, control bytes), so no value can end the line or start a field.
//
// Syslog receivers cut a record at 8 KiB (rsyslog's default) and an
// escaped value can be four times its size, so that line is bounded
// (fallbackLineLimit): the short fields come first, the long ones
// (JournalField::variable: what a client chose) last, and those are cut,
// with a marker, until the line fits. A cut line is still whole: every
// value closed, every short field there, and the entry's cutField set.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace ulmik::log {

struct JournalField {
  std::string name;  // upper case, digits and '_', not starting with '_'
  std::string value;
  bool variable = false;  // of any length: last in the one-line form, cut first
};

struct JournalEntry {
  std::string_view messageId;  // 32 lower-case hex digits
  std::string message;         // MESSAGE=, human-readable
  std::vector<JournalField> fields;
  // The field given the value "1" in the one-line form when it cuts a value
  // (if the entry has no such field yet); empty for none.
  std::string_view cutField = {};
};

// The longest one-line form, syslog's own header aside: half of what
// receivers keep of a record.
inline constexpr std::size_t fallbackLineLimit = 4096;
// Ends a value the one-line form had to cut.
inline constexpr std::string_view cutMarker = "...[cut]";

// Whether the journal's socket is there (else entries go to the system log).
bool journalPresent();

// Writes `entry` to the journal, else to the system log; also adds
// PRIORITY (notice) and SYSLOG_FACILITY (authpriv). Throws nothing.
void writeJournalEntry(const JournalEntry& entry);

// The system-log line for `entry`: `message`, ` MESSAGE_ID=...`, then
// ` NAME="value"` for the short fields and then the variable ones, each in
// its order; at most fallbackLineLimit bytes as long as the message and the
// field names leave room for a marker in each value.
std::string fallbackLine(const JournalEntry& entry);

// A value quoted for that line: backslash, quote and every byte below 0x20
// or 0x7f escaped (\\, \", \n, \t, \xHH).
std::string quoteValue(std::string_view value);

// Tests may take the entries instead; an empty sink restores the journal.
void setJournalSinkForTesting(std::function<void(const JournalEntry&)> sink);

}  // namespace ulmik::log
