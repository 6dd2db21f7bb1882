/*
 * Decides whether a named group may serve as the client group, answering with its gid or with a
 * message for the operator. trustedClientGroup looks the group up, then tests in turn its gid,
 * listed members, password, users' primary groups, shadow entry and the subordinate-gid file. The
 * first test that objects ends the walk and supplies the message. The two public predicates work
 * on text alone, so they can be tested without account databases.
 */
#include "service/client_group.h"

#include <grp.h>
#include <gshadow.h>
#include <pwd.h>

#include <cerrno>
#include <charconv>
#include <fstream>
#include <iterator>
#include <mutex>
#include <vector>

namespace ulmik::service {
namespace {

// Reads a whole number field; false for anything else.
bool readNumber(std::string_view text, unsigned long long& value) {
  // from_chars takes no sign or leading space for an unsigned value and reports overflow as an
  // error; the end check rejects trailing characters, so "65536 " is no number.
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  return error == std::errc() && end == text.data() + text.size() && !text.empty();
}

// The users whose primary group is `gid`, by name. getpwent walks one
// process-wide cursor, hence the lock.
std::string primaryMember(gid_t gid) {
  static std::mutex cursor;
  const std::lock_guard lock(cursor);
  ::setpwent();
  std::string found;
  while (const passwd* user = ::getpwent()) {
    if (user->pw_gid == gid) {
      // Copied, because the entry belongs to the passwd database's own storage, which later calls
      // may overwrite.
      found = user->pw_name;
      break;
    }
  }
  ::endpwent();
  return found;
}

}  // namespace

bool isUsableGroupPassword(std::string_view field) {
  return !field.empty() && field.front() != '!' && field.front() != '*' && field != "x";
}

bool subordinateRangesCover(std::string_view fileText, gid_t gid) {
  while (!fileText.empty()) {
    const std::size_t newline = fileText.find('\n');
    std::string_view line = fileText.substr(0, newline);
    fileText = newline == std::string_view::npos ? std::string_view() : fileText.substr(newline + 1);
    const std::size_t first = line.find(':');
    // A missing first colon is passed on as npos: searching from npos + 1 would wrap to 0 and
    // start over at the front of the line.
    const std::size_t second = first == std::string_view::npos ? first : line.find(':', first + 1);
    unsigned long long start = 0;
    unsigned long long count = 0;
    if (second == std::string_view::npos || !readNumber(line.substr(first + 1, second - first - 1), start) ||
        !readNumber(line.substr(second + 1), count)) {
      continue;  // not a range: no tool would map it either
    }
    // Subtracting avoids the overflow that start + count could have, and the first comparison
    // keeps the unsigned difference from wrapping. With "user:100000:65536", gid 165535 gives
    // 65535 and is covered, 165536 gives 65536 and is not; a count of 0 covers nothing.
    if (gid >= start && gid - start < count) {
      return true;
    }
  }
  return false;
}

std::variant<gid_t, std::string> trustedClientGroup(std::string_view name, const AccountFiles& files) {
  const std::string groupName(name);
  group entry{};
  group* found = nullptr;
  std::vector<char> buffer(16384);
  int error = 0;
  // ERANGE means the entry did not fit, so the lookup is repeated with twice the space, from 16
  // KiB up to 16 MiB. The strings in `entry` point into `buffer`, which must stay untouched while
  // they are in use.
  while ((error = ::getgrnam_r(groupName.c_str(), &entry, buffer.data(), buffer.size(), &found)) == ERANGE &&
         buffer.size() < (1U << 24U)) {
    buffer.resize(buffer.size() * 2);
  }
  if (found == nullptr) {
    return "the client group " + groupName + " does not exist (create it with: groupadd --system " + groupName + ")";
  }
  const gid_t gid = entry.gr_gid;
  if (gid == 0) {
    return "the client group " + groupName + " is root's group";
  }
  if (entry.gr_mem != nullptr && entry.gr_mem[0] != nullptr) {
    return "the client group " + groupName + " has members (" + entry.gr_mem[0] +
           "); it must have none: who may use the helper is the client's execute permission; remove each (gpasswd -d " +
           entry.gr_mem[0] + " " + groupName + ")";
  }
  if (isUsableGroupPassword(entry.gr_passwd != nullptr ? entry.gr_passwd : "")) {
    return "the client group " + groupName + " has a password in the group file; lock it (gpasswd -r " + groupName +
           ")";
  }
  if (const std::string user = primaryMember(gid); !user.empty()) {
    return "the client group " + groupName + " is the primary group of user " + user +
           "; give that user another primary group (usermod -g GROUP " + user + ")";
  }
  sgrp shadow{};
  sgrp* shadowFound = nullptr;
  // This reuses `buffer` and so overwrites the strings of `entry`: tests that read gr_mem or
  // gr_passwd must stay above this call. `gid` is a copy and remains valid.
  if (::getsgnam_r(groupName.c_str(), &shadow, buffer.data(), buffer.size(), &shadowFound) == 0 &&
      shadowFound != nullptr) {
    if (isUsableGroupPassword(shadow.sg_passwd != nullptr ? shadow.sg_passwd : "")) {
      return "the client group " + groupName + " has a password in the group shadow file; lock it (gpasswd -r " +
             groupName + ")";
    }
    if (shadow.sg_adm != nullptr && shadow.sg_adm[0] != nullptr) {
      return "the client group " + groupName + " has administrators in the group shadow file (" + shadow.sg_adm[0] +
             "), who could add members; remove them (gpasswd -A '' " + groupName + ")";
    }
    if (shadow.sg_mem != nullptr && shadow.sg_mem[0] != nullptr) {
      return "the client group " + groupName + " has members in the group shadow file (" + shadow.sg_mem[0] +
             "); remove each (gpasswd -d " + shadow.sg_mem[0] + " " + groupName + ")";
    }
  }
  std::ifstream subordinate(files.subordinateGroups);
  const std::string text((std::istreambuf_iterator<char>(subordinate)), std::istreambuf_iterator<char>());
  if (subordinateRangesCover(text, gid)) {
    return "the client group " + groupName + " (gid " + std::to_string(gid) +
           ") lies inside a subordinate-gid range of " + files.subordinateGroups +
           "; a user could map it into a user namespace";
  }
  return gid;
}

}  // namespace ulmik::service
