// Takes the audit trail's entries instead of the journal for as long as it
// lives: each entry as its message ID, message and fields by name (a field
// written twice shows as two values).
#pragma once

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "platform/log/journal_entry.h"

namespace ulmik::service {

class JournalCapture {
 public:
  struct Entry {
    std::string messageId;
    std::string message;
    std::map<std::string, std::vector<std::string>> fields;

    // The field's one value; "(absent)" or "(more than once)" otherwise.
    [[nodiscard]] std::string only(const std::string& name) const {
      const auto found = fields.find(name);
      if (found == fields.end()) {
        return "(absent)";
      }
      return found->second.size() == 1 ? found->second.front() : "(more than once)";
    }
  };
  JournalCapture() {
    log::setJournalSinkForTesting([this](const log::JournalEntry& entry) {
      Entry captured{std::string(entry.messageId), entry.message, {}};
      for (const log::JournalField& field : entry.fields) {
        captured.fields[field.name].push_back(field.value);
      }
      const std::lock_guard lock(mutex_);
      entries_.push_back(std::move(captured));
    });
  }
  ~JournalCapture() { log::setJournalSinkForTesting({}); }
  JournalCapture(const JournalCapture&) = delete;
  JournalCapture& operator=(const JournalCapture&) = delete;
  std::vector<Entry> entries() {
    const std::lock_guard lock(mutex_);
    return entries_;
  }

 private:
  std::mutex mutex_;
  std::vector<Entry> entries_;
};

}  // namespace ulmik::service
