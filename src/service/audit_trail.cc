/*
 * Turns admissions, requests, refusals over budget and the start into journal entries. Each public
 * audit function gathers a message line and a list of fields, then hands both to
 * log::writeJournalEntry. Text a client chose passes through boundedText, which makes it valid
 * UTF-8 and cuts it, and one `truncated` flag per entry collects every cut, so it is read only
 * after the last bounded field. Refusals first ask the peer's RefusalBudget, and summaries it
 * returns are written ahead of the entry that prompted them. A request the policy denied is logged
 * with less of the client's text than one that passed it.
 */
#include "service/audit_trail.h"

#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <optional>
#include <vector>

#include "contract/helper_contract.h"
#include "platform/ipc/user_shares.h"
#include "platform/log/journal_entry.h"
#include "platform/process/current_directory.h"
#include "platform/text/utf8.h"
#include "policy/command_policy.h"
#include "policy/fixed_words.h"
#include "service/audit_events.h"
#include "verbs/tool_table.h"

namespace ulmik::service {
namespace {

using log::JournalField;

// Appends `text` as a quoted JSON string. Bytes from 0x80 up pass through unchanged, so the text
// must already be valid UTF-8; argumentsJson ensures that by calling boundedText first.
void appendJsonString(std::string& out, std::string_view text) {
  static constexpr std::array<char, 16> hex = {'0', '1', '2', '3', '4', '5', '6', '7',
                                               '8', '9', 'a', 'b', 'c', 'd', 'e', 'f'};
  out += '"';
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (byte < 0x20U || byte == 0x7fU) {
      out += "\\u00";
      out += hex.at(byte >> 4U);
      out += hex.at(byte & 0xfU);
    } else {
      out += c;
    }
  }
  out += '"';
}

// Uses the name the peer already carries and looks it up only when there is none. The result can
// still be empty, for a uid without an entry, and callers then leave the name out.
std::string nameOf(const AuditedPeer& peer) { return peer.userName.empty() ? userNameOf(peer.uid) : peer.userName; }

// "uid 1000 (alice)", or "uid 1000" for a uid without a name.
std::string who(uid_t uid, const std::string& name) {
  return "uid " + std::to_string(uid) + (name.empty() ? "" : " (" + name + ")");
}

// Text for a MESSAGE line: control bytes as \xHH, so that it stays one line
// in the system-log form too. `text` is already valid UTF-8.
std::string oneLine(std::string_view text) {
  static constexpr std::string_view hex = "0123456789abcdef";
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20U || byte == 0x7fU) {
      out += "\\x";
      out += hex[byte >> 4U];
      out += hex[byte & 0xfU];
    } else {
      out += c;
    }
  }
  return out;
}

// The uid and pid are present for every peer; the other fields appear only when they have a value,
// so a missing field means unknown rather than empty. Sets `truncated` when a value was cut and
// otherwise leaves it as it was.
std::vector<JournalField> peerFields(const AuditedPeer& peer, const std::string& name, bool& truncated) {
  std::vector<JournalField> fields = {
      {audit::peerUidField, std::to_string(peer.uid)},
      {audit::peerPidField, std::to_string(peer.pid)},
  };
  if (!name.empty()) {
    fields.push_back({audit::peerUserField, name});
  }
  if (!peer.executable.empty()) {
    fields.push_back({audit::peerExecutableField, boundedText(peer.executable, audit::textLimit, truncated), true});
  }
  if (!peer.codeIdentifier.empty()) {
    fields.push_back({audit::codeIdentifierField, boundedText(peer.codeIdentifier, audit::textLimit, truncated), true});
  }
  if (!peer.team.empty()) {
    fields.push_back({audit::teamField, boundedText(peer.team, audit::textLimit, truncated), true});
  }
  return fields;
}

// Compares the whole text, so an error that merely contains a marker does not count as one.
bool isMarker(std::string_view bytes) {
  return std::ranges::any_of(contract::failureMarkers, [bytes](std::string_view marker) { return marker == bytes; });
}

}  // namespace

// Copies `text` one code point at a time, decoding and encoding again, so the result is valid
// UTF-8 of at most `limit` bytes. The flag is only ever set, never cleared, which lets one flag
// serve several calls.
std::string boundedText(std::string_view text, std::size_t limit, bool& truncated) {
  std::string out;
  out.reserve(std::min(text.size(), limit));
  for (std::size_t offset = 0; offset < text.size();) {
    const text::DecodedCodePoint decoded = text::decodeAt(text, offset);
    // A surrogate has no valid UTF-8 form, so the replacement character takes its place.
    const bool surrogate = decoded.codePoint >= 0xD800 && decoded.codePoint <= 0xDFFF;
    const char32_t codePoint = surrogate ? text::replacementCharacter : decoded.codePoint;
    std::string encoded;
    text::appendUtf8(encoded, codePoint);
    // The limit counts output bytes and the cut falls between code points: with a limit of 1024
    // and 1023 bytes written, a two-byte character would make 1025, so the result stays at 1023.
    if (out.size() + encoded.size() > limit) {
      truncated = true;
      break;
    }
    out += encoded;
    offset += decoded.length;
  }
  return out;
}

// Cuts twice: each argument before escaping, then the array as a whole. Only complete elements are
// added, so the result stays well-formed JSON even when later arguments are dropped.
std::string argumentsJson(std::span<const std::string> arguments, bool& truncated) {
  std::string json = "[";
  for (const std::string& argument : arguments) {
    std::string element;
    // Escaping comes after the cut and can make the element six times longer: 1024 control bytes
    // become 6144, and 6146 with the quotes. The check against argumentsLimit therefore uses the
    // escaped size.
    appendJsonString(element, boundedText(argument, audit::textLimit, truncated));
    // Room for this element, its comma and the closing bracket.
    if (json.size() + element.size() + 2 > audit::argumentsLimit) {
      truncated = true;
      break;
    }
    // Longer than the opening bracket means an element is already there; even an empty argument
    // adds its two quotes.
    if (json.size() > 1) {
      json += ',';
    }
    json += element;
  }
  json += ']';
  return json;
}

// Reads the kernel's link for an open descriptor, so the path is that of the file actually opened.
// Gives an empty string for a negative descriptor or a link that cannot be read in full.
std::string executablePathOf(int fd) {
  if (fd < 0) {
    return {};
  }
  const std::string link = "/proc/self/fd/" + std::to_string(fd);
  std::array<char, 4096> target{};
  const ssize_t length = ::readlink(link.c_str(), target.data(), target.size());
  // readlink neither terminates its result nor reports a cut, so a completely filled buffer may
  // hold only part of a path and is rejected.
  if (length <= 0 || static_cast<std::size_t>(length) >= target.size()) {
    return {};
  }
  return {target.data(), static_cast<std::size_t>(length)};
}

// Gives an empty string when the uid has no entry or the lookup fails, so a missing name never
// stops an audit entry.
std::string userNameOf(uid_t uid) {
  passwd entry{};
  passwd* found = nullptr;
  std::vector<char> buffer(1024);
  while (true) {
    const int error = ::getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found);
    // ERANGE means the buffer was too small. It grows fourfold from 1024 bytes up to 1048576; if
    // that is still too small, the lookup gives up.
    if (error == ERANGE && buffer.size() < std::size_t{1024} * 1024) {
      buffer.resize(buffer.size() * 4);
      continue;
    }
    // The name points into the local buffer, so it is copied before returning.
    return error == 0 && found != nullptr && found->pw_name != nullptr ? std::string(found->pw_name) : std::string();
  }
}

// Writes one entry per summary, covering refusals that got no entry of their own.
void auditRefusalSummaries(const std::vector<RefusalBudget::Summary>& summaries) {
  for (const RefusalBudget::Summary& summary : summaries) {
    // The key of every peer outside the helper's user namespace (or whose
    // namespace could no longer be read) is no uid: say what it stands for.
    const bool otherNamespaces = !summary.otherUsers && summary.user == ipc::UserShares::otherNamespaces;
    // Only a real uid is looked up; the two collective cases have no single user to name.
    const std::string name = summary.otherUsers || otherNamespaces ? std::string() : userNameOf(summary.user);
    const std::string from = summary.otherUsers ? std::string("other users")
                             : otherNamespaces  ? std::string("peers of other user namespaces")
                                                : who(summary.user, name);
    log::JournalEntry entry{audit::refusalSummaryMessageId,
                            std::to_string(summary.count) + " further refusals from " + from,
                            {{audit::furtherRefusalsField, std::to_string(summary.count)}}};
    // A collective summary carries no uid field, so a search by uid does not find a user who is
    // not there.
    if (!summary.otherUsers && !otherNamespaces) {
      entry.fields.push_back({audit::peerUidField, std::to_string(summary.user)});
      if (!name.empty()) {
        entry.fields.push_back({audit::peerUserField, name});
      }
    }
    log::writeJournalEntry(entry);
  }
}

// Tells whether this refusal gets its own entry. Summaries the budget hands back are written here
// even when the answer is false, since no caller sees them. A peer without a budget has every
// refusal logged.
bool refusalInBudget(const AuditedPeer& peer) {
  if (!peer.budget) {
    return true;
  }
  RefusalBudget::Decision decision = peer.budget->refusal(peer.budgetKey);
  auditRefusalSummaries(decision.summaries);
  return decision.inFull;
}

// Writes the entry without asking the budget; a caller that wants refusals limited must do that
// first, as auditOverShare does.
void auditAdmission(const AuditedPeer& peer, bool accepted, std::string_view reason) {
  bool truncated = false;
  const std::string name = nameOf(peer);
  std::string message = who(peer.uid, name) + " connection " + (accepted ? "accepted" : "refused") + " (pid " +
                        std::to_string(peer.pid) + ")";
  if (!reason.empty()) {
    // Only the message needs escaping to stay on one line; the reason field keeps the text as
    // given.
    message += ": " + oneLine(reason);
  }
  log::JournalEntry entry{audit::admissionMessageId, std::move(message), peerFields(peer, name, truncated),
                          audit::truncatedField};
  entry.fields.push_back({audit::verdictField, accepted ? "accepted" : "refused"});
  if (!reason.empty()) {
    entry.fields.push_back({audit::reasonField, std::string(reason)});
  }
  // peerFields has run by now, so the flag is final.
  if (truncated) {
    entry.fields.push_back({audit::truncatedField, "1"});
  }
  log::writeJournalEntry(entry);
}

void auditOverShare(const AuditedPeer& peer, OverShare why) {
  // Asked before anything is built, so a flood of refused connections costs neither a name lookup
  // nor an entry each.
  if (!refusalInBudget(peer)) {
    return;
  }
  auditAdmission(peer, false,
                 why == OverShare::userShare
                     ? "too many connections from this user: its share of the helper's connections is taken"
                     : "the helper is full: every connection slot is taken");
}

namespace {

// The request's command for a MESSAGE line: the judged path and `words`,
// bounded.
std::string commandLine(const std::string& judged, std::string_view words, bool& truncated) {
  // The first cut also makes the text valid UTF-8, which oneLine expects. A line of 1000 bytes
  // with 10 newlines passes it, grows to 1030 when escaped, and is then cut to 1024.
  const std::string valid =
      boundedText(words.empty() ? judged : judged + " " + std::string(words), audit::textLimit, truncated);
  // Escaping can make it four times longer: bounded again.
  return boundedText(oneLine(valid), audit::textLimit, truncated);
}

// Joins the arguments with spaces for reading only; the borders between arguments are kept by the
// JSON array in argumentsField.
std::string joined(std::span<const std::string> arguments) {
  std::string words;
  for (const std::string& argument : arguments) {
    // Checked before each append, so the text can pass the limit by one whole argument;
    // commandLine makes the exact cut.
    if (words.size() > audit::textLimit) {
      break;  // the line is cut there anyway
    }
    words += words.empty() ? "" : " ";
    words += argument;
  }
  return words;
}

// A refused request's paths as they may be logged: its path is a word of
// the client's too, and may hold anything (a passphrase typed in the wrong
// place). The judged path is shown when it names a tool or the shell; the
// path as sent, when it also consists only of that path's own components,
// ".", ".." and "private" (so "/private/usr/bin/cpuctl" and
// "/usr/bin/../bin/cpuctl" stay findable). Anything else reads "_".
struct ShownPaths {
  // Used for the path field and the message line.
  std::string judged;
  // Used for the requested-path field only.
  std::string requested;
};

ShownPaths shownPathsOfRefusal(std::string_view requested, const std::string& judged) {
  const bool known = judged == policy::shellPath || verbs::toolAt(judged).has_value();
  if (!known) {
    return {"_", "_"};
  }
  // Splits at each slash: "/usr/bin" gives "", "usr" and "bin". The parts are views into the
  // argument, so that string must outlive them.
  const auto componentsOf = [](std::string_view path) {
    std::vector<std::string_view> components;
    while (!path.empty()) {
      const std::size_t slash = path.find('/');
      components.push_back(path.substr(0, slash));
      // The last component has no slash after it. Without this case npos + 1 would wrap to 0 and
      // the loop would take the same component forever.
      path = slash == std::string_view::npos ? std::string_view() : path.substr(slash + 1);
    }
    return components;
  };
  const std::vector<std::string_view> own = componentsOf(judged);
  for (const std::string_view component : componentsOf(requested)) {
    const bool harmless = component.empty() || component == "." || component == ".." || component == "private" ||
                          std::find(own.begin(), own.end(), component) != own.end();
    if (!harmless) {
      // One foreign component hides the whole path as sent: for the judged path "/usr/bin/cpuctl",
      // a "tmp" anywhere in the request gives "_".
      return {judged, "_"};
    }
  }
  return {judged, std::string(requested)};
}

// A refusal is logged within its peer's budget; any other entry is always
// logged, after the summaries that ended windows owe.
bool withinBudget(const AuditedPeer& peer, bool refusal) {
  // refusalInBudget writes due summaries itself, so this branch needs no call to endedWindows.
  if (refusal) {
    return refusalInBudget(peer);
  }
  if (peer.budget) {
    auditRefusalSummaries(peer.budget->endedWindows());
  }
  return true;
}

}  // namespace

// Logs one finished request, sorted by its reply into denied, not authorized, failed or run.
// Denied requests show only the policy's fixed words and the argument count; the others show their
// arguments.
void auditRequest(const AuditedPeer& peer, const AuditedRequest& request) {
  const bool failed = request.status == contract::failureStatus;
  // Both status and text must match, so a tool that prints the marker itself but ends with its own
  // exit code is not taken for a refusal.
  const bool denied = failed && request.standardError == contract::policyDeniedMarker;
  const bool notAuthorized = failed && request.standardError == contract::notAuthorizedMarker;
  if (!withinBudget(peer, denied || notAuthorized)) {
    return;
  }
  bool truncated = false;
  const std::string name = nameOf(peer);
  // The helper's working directory is "/", but a relative path is read as
  // the policy read it.
  const std::optional<std::string> directory = process::directoryForReading(request.path);
  // Uses the policy's own path function, with "/" standing in when no directory is given.
  const std::string judgedAsRun = policy::judgedPath(request.path, directory.value_or("/"));
  const ShownPaths shown =
      denied ? shownPathsOfRefusal(request.path, judgedAsRun) : ShownPaths{judgedAsRun, std::string(request.path)};
  // From here on this is the path that may be shown, possibly "_", and no longer necessarily the
  // one computed above.
  const std::string& judged = shown.judged;
  std::string message = who(peer.uid, name);
  log::JournalEntry entry{audit::requestMessageId, {}, peerFields(peer, name, truncated), audit::truncatedField};
  entry.fields.push_back({audit::methodField, std::string(request.method)});
  entry.fields.push_back({audit::pathField, boundedText(judged, audit::textLimit, truncated), true});
  entry.fields.push_back({audit::requestedPathField, boundedText(shown.requested, audit::textLimit, truncated), true});
  // Filled in by the branches below but added after the verdict; stays empty for a tool that ran
  // to its end.
  std::optional<JournalField> reasonEntry;
  if (denied) {
    const std::string words = policy::fixedWordsOf(judged, request.arguments);
    const std::string reason =
        policy::explainCommand(request.path, request.arguments, directory.value_or("/"), policy::Quoting::none).reason;
    message += " refused: " + commandLine(judged, words, truncated) + ": " + oneLine(reason);
    entry.fields.push_back({audit::fixedWordsField, boundedText(words, audit::argumentsLimit, truncated), true});
    // The policy's own words, without the client's: bounded, and short.
    reasonEntry = JournalField{audit::reasonField, boundedText(reason, audit::textLimit, truncated)};
  } else {
    entry.fields.push_back({audit::argumentsField, argumentsJson(request.arguments, truncated), true});
    const std::string command = commandLine(judged, joined(request.arguments), truncated);
    // Must be tested before `failed`, which is also true here; otherwise the message would say
    // that the command ran.
    if (notAuthorized) {
      message += " not authorized (" + oneLine(request.actionId) + "): " + command;
    } else if (failed) {
      message += " ran " + command + ": " + oneLine(boundedText(request.standardError, audit::textLimit, truncated));
    } else {
      // A tool's own nonzero exit code ends up here too: exit code 1 reads "status 1" and is no
      // failure of the helper.
      message += " ran " + command + ": status " + std::to_string(request.status);
    }
    if (failed) {
      // A marker, or the reason a tool could not be started (the helper's
      // own text, bounded all the same).
      reasonEntry =
          JournalField{audit::reasonField, isMarker(request.standardError)
                                               ? std::string(request.standardError)
                                               : boundedText(request.standardError, audit::textLimit, truncated)};
    }
  }
  entry.message = std::move(message);
  // Counts all arguments sent, so a reader can tell how many a shortened list lacks.
  entry.fields.push_back({audit::argumentCountField, std::to_string(request.arguments.size())});
  // The verdict covers permission, not success: a request that timed out is still "allowed".
  entry.fields.push_back({audit::verdictField, denied ? "denied" : notAuthorized ? "not-authorized" : "allowed"});
  if (reasonEntry) {
    entry.fields.push_back(std::move(*reasonEntry));
  }
  if (!request.actionId.empty()) {
    entry.fields.push_back({audit::actionIdField, std::string(request.actionId)});
  }
  // Left out when empty, which is the text answerText gives for notAsked.
  if (!request.authorization.empty()) {
    entry.fields.push_back({audit::authorizationField, std::string(request.authorization)});
  }
  entry.fields.push_back({audit::statusField, std::to_string(request.status)});
  entry.fields.push_back({audit::durationField, std::to_string(request.duration.count())});
  // Only the sizes of the outputs are recorded; what a tool that ran to its end wrote does not
  // enter the journal.
  entry.fields.push_back({audit::stdoutBytesField, std::to_string(request.standardOutput.size())});
  entry.fields.push_back({audit::stderrBytesField, std::to_string(request.standardError.size())});
  // Stays after every bounded field and the message, since any of them may have set the flag.
  if (truncated) {
    entry.fields.push_back({audit::truncatedField, "1"});
  }
  log::writeJournalEntry(entry);
}

// Written without a budget or any cutting, as no peer is involved; the fields record the settings
// in force when the helper began to listen.
void auditStartup(const AuditedStartup& startup) {
  log::JournalEntry entry{audit::startupMessageId,
                          "PrivilegedHelper audit: listening on " + startup.socketPath +
                              (startup.socketActivated ? " (socket-activated)" : " (bound by the helper)"),
                          {
                              {audit::socketField, startup.socketPath},
                              {audit::activationField, startup.socketActivated ? "socket-activated" : "bound"},
                              {audit::requirementField, startup.requirement},
                              {audit::clientGroupField, startup.clientGroup},
                              {audit::clientGidField, std::to_string(startup.clientGid)},
                              {audit::anchorField, startup.anchorSubject},
                          }};
  log::writeJournalEntry(entry);
}

}  // namespace ulmik::service
