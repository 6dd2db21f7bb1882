#include "service/audit_trail.h"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <vector>

#include "contract/helper_contract.h"
#include "platform/log/journal_entry.h"
#include "platform/text/utf8.h"
#include "service/audit_events.h"

namespace ulmik::service {
namespace {

using log::JournalField;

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

std::vector<JournalField> peerFields(const AuditedPeer& peer, bool& truncated) {
  std::vector<JournalField> fields = {
      {audit::peerUidField, std::to_string(peer.uid)},
      {audit::peerPidField, std::to_string(peer.pid)},
  };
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

bool isMarker(std::string_view bytes) {
  return std::ranges::any_of(contract::failureMarkers, [bytes](std::string_view marker) { return marker == bytes; });
}

}  // namespace

std::string boundedText(std::string_view text, std::size_t limit, bool& truncated) {
  std::string out;
  out.reserve(std::min(text.size(), limit));
  for (std::size_t offset = 0; offset < text.size();) {
    const text::DecodedCodePoint decoded = text::decodeAt(text, offset);
    const bool surrogate = decoded.codePoint >= 0xD800 && decoded.codePoint <= 0xDFFF;
    const char32_t codePoint = surrogate ? text::replacementCharacter : decoded.codePoint;
    std::string encoded;
    text::appendUtf8(encoded, codePoint);
    if (out.size() + encoded.size() > limit) {
      truncated = true;
      break;
    }
    out += encoded;
    offset += decoded.length;
  }
  return out;
}

std::string argumentsJson(std::span<const std::string> arguments, bool& truncated) {
  std::string json = "[";
  for (const std::string& argument : arguments) {
    std::string element;
    appendJsonString(element, boundedText(argument, audit::textLimit, truncated));
    // Room for this element, its comma and the closing bracket.
    if (json.size() + element.size() + 2 > audit::argumentsLimit) {
      truncated = true;
      break;
    }
    if (json.size() > 1) {
      json += ',';
    }
    json += element;
  }
  json += ']';
  return json;
}

std::string executablePathOf(int fd) {
  if (fd < 0) {
    return {};
  }
  const std::string link = "/proc/self/fd/" + std::to_string(fd);
  std::array<char, 4096> target{};
  const ssize_t length = ::readlink(link.c_str(), target.data(), target.size());
  if (length <= 0 || static_cast<std::size_t>(length) >= target.size()) {
    return {};
  }
  return {target.data(), static_cast<std::size_t>(length)};
}

void auditAdmission(const AuditedPeer& peer, bool accepted, std::string_view reason) {
  bool truncated = false;
  log::JournalEntry entry{audit::admissionMessageId,
                          std::string("PrivilegedHelper audit: connection ") + (accepted ? "accepted" : "refused") +
                              " (pid=" + std::to_string(peer.pid) + ", uid=" + std::to_string(peer.uid) + ")",
                          peerFields(peer, truncated), audit::truncatedField};
  entry.fields.push_back({audit::verdictField, accepted ? "accepted" : "refused"});
  if (!reason.empty()) {
    entry.fields.push_back({audit::reasonField, std::string(reason)});
  }
  if (truncated) {
    entry.fields.push_back({audit::truncatedField, "1"});
  }
  log::writeJournalEntry(entry);
}

void auditRequest(const AuditedPeer& peer, const AuditedRequest& request) {
  bool truncated = false;
  const bool failed = request.status == contract::failureStatus;
  const bool denied = failed && request.standardError == contract::policyDeniedMarker;
  log::JournalEntry entry{audit::requestMessageId,
                          std::string("PrivilegedHelper audit: request ") + (denied ? "denied" : "allowed") +
                              " (pid=" + std::to_string(peer.pid) + ", uid=" + std::to_string(peer.uid) +
                              ", status=" + std::to_string(request.status) + ")",
                          peerFields(peer, truncated), audit::truncatedField};
  entry.fields.push_back({audit::methodField, std::string(request.method)});
  entry.fields.push_back({audit::pathField, boundedText(request.path, audit::textLimit, truncated), true});
  entry.fields.push_back({audit::argumentsField, argumentsJson(request.arguments, truncated), true});
  entry.fields.push_back({audit::argumentCountField, std::to_string(request.arguments.size())});
  entry.fields.push_back({audit::verdictField, denied ? "denied" : "allowed"});
  if (failed) {
    // A marker, or the reason a tool could not be started (the helper's
    // own text, bounded all the same).
    entry.fields.push_back({audit::reasonField, isMarker(request.standardError)
                                                    ? std::string(request.standardError)
                                                    : boundedText(request.standardError, audit::textLimit, truncated)});
  }
  entry.fields.push_back({audit::statusField, std::to_string(request.status)});
  entry.fields.push_back({audit::durationField, std::to_string(request.duration.count())});
  entry.fields.push_back({audit::stdoutBytesField, std::to_string(request.standardOutput.size())});
  entry.fields.push_back({audit::stderrBytesField, std::to_string(request.standardError.size())});
  if (truncated) {
    entry.fields.push_back({audit::truncatedField, "1"});
  }
  log::writeJournalEntry(entry);
}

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
