#include "platform/log/journal_entry.h"

#include <sys/stat.h>
#include <sys/uio.h>
#include <syslog.h>
#include <systemd/sd-journal.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstddef>
#include <exception>
#include <mutex>
#include <utility>
#include <vector>

#include "platform/log/system_log.h"

namespace ulmik::log {
namespace {

std::mutex sinkMutex;
std::function<void(const JournalEntry&)> testSink;

void writeEntry(const JournalEntry& entry) {
  if (!journalPresent()) {
    logToSystemLogOnly(fallbackLine(entry));
    return;
  }
  std::vector<std::string> texts;
  texts.reserve(entry.fields.size() + 4);
  texts.push_back("MESSAGE_ID=" + std::string(entry.messageId));
  texts.push_back("MESSAGE=" + entry.message);
  texts.push_back("PRIORITY=" + std::to_string(LOG_NOTICE));
  texts.push_back("SYSLOG_FACILITY=" + std::to_string(LOG_AUTHPRIV >> 3U));
  texts.push_back(std::string("SYSLOG_IDENTIFIER=") + program_invocation_short_name);
  for (const JournalField& field : entry.fields) {
    texts.push_back(field.name + "=" + field.value);
  }
  std::vector<iovec> vector;
  vector.reserve(texts.size());
  for (std::string& text : texts) {
    vector.push_back({text.data(), text.size()});
  }
  if (sd_journal_sendv(vector.data(), static_cast<int>(vector.size())) < 0) {
    logToSystemLogOnly(fallbackLine(entry));
  }
}

}  // namespace

// sd_journal_sendv reports success when there is no journal at all (it
// drops the entry without a word), so its socket is looked for first.
bool journalPresent() {
  struct stat socket {};
  return ::stat("/run/systemd/journal/socket", &socket) == 0 && S_ISSOCK(socket.st_mode);
}

namespace {

void appendEscaped(std::string& out, char c) {
  static constexpr std::array<char, 16> hex = {'0', '1', '2', '3', '4', '5', '6', '7',
                                               '8', '9', 'a', 'b', 'c', 'd', 'e', 'f'};
  const auto byte = static_cast<unsigned char>(c);
  if (c == '\\' || c == '"') {
    out += '\\';
    out += c;
  } else if (c == '\n') {
    out += "\\n";
  } else if (c == '\t') {
    out += "\\t";
  } else if (byte < 0x20U || byte == 0x7fU) {
    out += "\\x";
    out += hex.at(byte >> 4U);
    out += hex.at(byte & 0xfU);
  } else {
    out += c;
  }
}

// `value` quoted in at most `room` bytes (but never less than a marker):
// whole if it fits, else its beginning and cutMarker. A cut falls between
// characters, never inside an escape or a UTF-8 sequence.
std::string quoteWithin(std::string_view value, std::size_t room) {
  std::string whole = quoteValue(value);
  if (whole.size() <= room) {
    return whole;
  }
  const std::size_t contentRoom = room > cutMarker.size() + 2 ? room - cutMarker.size() - 2 : 0;
  std::string quoted = "\"";
  std::string piece;
  for (std::size_t offset = 0; offset < value.size();) {
    std::size_t length = 1;
    if (static_cast<unsigned char>(value[offset]) >= 0xc0U) {
      while (offset + length < value.size() && (static_cast<unsigned char>(value[offset + length]) & 0xc0U) == 0x80U) {
        ++length;
      }
    }
    piece.clear();
    for (const char c : value.substr(offset, length)) {
      appendEscaped(piece, c);
    }
    if (quoted.size() - 1 + piece.size() > contentRoom) {
      break;
    }
    quoted += piece;
    offset += length;
  }
  quoted += cutMarker;
  quoted += '"';
  return quoted;
}

// Room for values of `sizes` that together take at most `budget`: each
// value that fits an equal share of what is left whole, the others that
// share, so short values are never cut for the sake of long ones.
std::vector<std::size_t> shares(const std::vector<std::size_t>& sizes, std::size_t budget) {
  std::vector<std::size_t> order(sizes.size());
  for (std::size_t i = 0; i < order.size(); ++i) {
    order[i] = i;
  }
  std::ranges::sort(order, [&sizes](std::size_t a, std::size_t b) { return sizes[a] < sizes[b]; });
  std::vector<std::size_t> room(sizes.size());
  std::size_t left = budget;
  for (std::size_t k = 0; k < order.size(); ++k) {
    const std::size_t given = std::min(sizes[order[k]], left / (order.size() - k));
    room[order[k]] = given;
    left -= given;
  }
  return room;
}

}  // namespace

std::string quoteValue(std::string_view value) {
  std::string quoted = "\"";
  for (const char c : value) {
    appendEscaped(quoted, c);
  }
  quoted += '"';
  return quoted;
}

namespace {

// The fields of a one-line form in their order, each with its value quoted.
struct LineFields {
  std::vector<const JournalField*> order;
  std::vector<std::string> quoted;
};

// Which of `fields` to cut: the variable ones; all of them only if even
// the markers of the variable ones do not fit beside the rest. `fixed`
// becomes the room the fields not cut, the names and the head take.
std::vector<std::size_t> toCut(const LineFields& fields, std::size_t& fixed) {
  std::vector<std::size_t> cut;
  for (std::size_t i = 0; i < fields.order.size(); ++i) {
    fixed += 2 + fields.order[i]->name.size();
    if (fields.order[i]->variable) {
      cut.push_back(i);
    } else {
      fixed += fields.quoted[i].size();
    }
  }
  if (fixed + cut.size() * (cutMarker.size() + 2) <= fallbackLineLimit) {
    return cut;
  }
  cut.clear();
  for (std::size_t i = 0; i < fields.order.size(); ++i) {
    cut.push_back(i);
    fixed -= fields.order[i]->variable ? 0 : fields.quoted[i].size();
  }
  return cut;
}

void cutToFit(LineFields& fields, std::size_t headSize) {
  std::size_t fixed = headSize;
  const std::vector<std::size_t> cut = toCut(fields, fixed);
  std::vector<std::size_t> sizes;
  sizes.reserve(cut.size());
  for (const std::size_t i : cut) {
    sizes.push_back(fields.quoted[i].size());
  }
  const std::vector<std::size_t> room = shares(sizes, fallbackLineLimit > fixed ? fallbackLineLimit - fixed : 0);
  for (std::size_t k = 0; k < cut.size(); ++k) {
    fields.quoted[cut[k]] = quoteWithin(fields.order[cut[k]]->value, room[k]);
  }
}

}  // namespace

std::string fallbackLine(const JournalEntry& entry) {
  const std::string head = entry.message + " MESSAGE_ID=" + std::string(entry.messageId);
  // Short fields first, so a receiver that cuts the line anyway keeps them.
  LineFields fields;
  for (const JournalField& field : entry.fields) {
    fields.order.push_back(&field);
  }
  const auto variables = std::stable_partition(fields.order.begin(), fields.order.end(),
                                               [](const JournalField* field) { return !field->variable; });
  std::size_t length = head.size();
  for (const JournalField* field : fields.order) {
    fields.quoted.push_back(quoteValue(field->value));
    length += 2 + field->name.size() + fields.quoted.back().size();
  }
  const JournalField cutFlag{std::string(entry.cutField), "1"};
  if (length > fallbackLineLimit) {
    if (!entry.cutField.empty() &&
        std::ranges::none_of(entry.fields, [&](const JournalField& field) { return field.name == entry.cutField; })) {
      const auto at = variables - fields.order.begin();
      fields.order.insert(fields.order.begin() + at, &cutFlag);
      fields.quoted.insert(fields.quoted.begin() + at, quoteValue(cutFlag.value));
    }
    cutToFit(fields, head.size());
  }
  std::string line = head;
  for (std::size_t i = 0; i < fields.order.size(); ++i) {
    line += ' ';
    line += fields.order[i]->name;
    line += '=';
    line += fields.quoted[i];
  }
  return line;
}

void writeJournalEntry(const JournalEntry& entry) {
  try {
    {
      const std::lock_guard lock(sinkMutex);
      if (testSink) {
        testSink(entry);
        return;
      }
    }
    writeEntry(entry);
  } catch (const std::exception&) {
    // No memory for the entry: the decision it records stands regardless.
  }
}

void setJournalSinkForTesting(std::function<void(const JournalEntry&)> sink) {
  const std::lock_guard lock(sinkMutex);
  testSink = std::move(sink);
}

}  // namespace ulmik::log
