// The audit trail's entries as the journal receives them, their system-log
// form where there is no journal, and how a client's text is bounded.
#include "service/audit_trail.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "journal_capture.h"
#include "platform/log/journal_entry.h"
#include "platform/log/system_log.h"
#include "platform/process/unique_fd.h"
#include "service/audit_events.h"

namespace ulmik::service {
namespace {

// Checks what audit calls write by running them against a captured journal and comparing whole
// fields and messages. Most tests build a peer, hand auditRequest, auditAdmission or
// auditOverShare one event, then read the entries back from a JournalCapture, where a field that
// was not written reads as "(absent)". Where the one-line form matters, a testing sink turns the
// entry into text instead, and that sink must be cleared before the string it writes to goes away.
// The later tests call the building blocks directly: bounding client text, encoding arguments as
// JSON, escaping the fallback line and matching a descriptor.
AuditedPeer makePeer(uid_t uid, std::string executable, std::string identifier, std::string team, std::string name) {
  AuditedPeer made;
  made.uid = uid;
  made.pid = 4242;
  made.executable = std::move(executable);
  made.codeIdentifier = std::move(identifier);
  made.team = std::move(team);
  made.userName = std::move(name);
  return made;
}

// Shared by many tests, whose expected messages and fields spell out its values, such as "uid 1000
// (alice)". A change here has to be carried into those literals. It has no budget set; the
// flooding test gives one to its own copy.
const AuditedPeer peer = makePeer(1000, "/usr/libexec/ulmik-helper-client", "com.ulmik.app", "ULMIKDEV01", "alice");

// The first case puts "canary" in both output streams, so the search through every field at the
// end would find any copied output. Only the lengths may appear: 15 bytes for each stream in that
// case.
TEST(AuditTrail, RequestEntriesTellVerdictReasonStatusAndSizesButNeverOutput) {
  const std::vector<std::string> arguments = {"list"};
  struct Case {
    const char* name;
    std::int64_t status;
    std::string_view out;
    std::string_view err;
    const char* verdict;
    const char* reason;  // nullptr: no reason field
  };
  // With status -1, the error text is the reason. The first case has status 3, so its error text
  // is the tool's own output and gives no reason. Only "not_authorized" changes the verdict here,
  // and the verdict is spelled with a hyphen while the reason keeps the underscore.
  const Case cases[] = {
      {"a tool's status", 3, "tool canary out", "tool canary err", "allowed", nullptr},
      {"refused by the authority", -1, "", "not_authorized", "not-authorized", "not_authorized"},
      {"not found", -1, "", "executable_not_found", "allowed", "executable_not_found"},
      {"timed out", -1, "", "helper_timeout", "allowed", "helper_timeout"},
      {"output too large", -1, "", "output_too_large", "allowed", "output_too_large"},
      {"could not start", -1, "", "cannot start /usr/bin/cpuctl: No such device", "allowed",
       "cannot start /usr/bin/cpuctl: No such device"},
  };
  for (const Case& c : cases) {
    JournalCapture capture;
    auditRequest(
        peer, {"RunExecutable", "/usr/bin/cpuctl", arguments, c.status, c.out, c.err, std::chrono::microseconds(1234)});
    const std::vector<JournalCapture::Entry> entries = capture.entries();
    ASSERT_EQ(entries.size(), 1U) << c.name;
    const JournalCapture::Entry& e = entries.front();
    EXPECT_EQ(e.messageId, audit::requestMessageId) << c.name;
    EXPECT_EQ(e.only(audit::verdictField), c.verdict) << c.name;
    // Comparing with "(absent)" proves that the field was left out, not written with an empty
    // value.
    EXPECT_EQ(e.only(audit::reasonField), c.reason != nullptr ? c.reason : "(absent)") << c.name;
    EXPECT_EQ(e.only(audit::statusField), std::to_string(c.status)) << c.name;
    EXPECT_EQ(e.only(audit::stdoutBytesField), std::to_string(c.out.size())) << c.name;
    EXPECT_EQ(e.only(audit::stderrBytesField), std::to_string(c.err.size())) << c.name;
    EXPECT_EQ(e.only(audit::durationField), "1234") << c.name;
    EXPECT_EQ(e.only(audit::pathField), "/usr/bin/cpuctl") << c.name;
    EXPECT_EQ(e.only(audit::argumentsField), "[\"list\"]") << c.name;
    EXPECT_EQ(e.only(audit::peerUidField), "1000") << c.name;
    EXPECT_EQ(e.only(audit::peerPidField), "4242") << c.name;
    EXPECT_EQ(e.only(audit::peerExecutableField), peer.executable) << c.name;
    EXPECT_EQ(e.only(audit::codeIdentifierField), "com.ulmik.app") << c.name;
    EXPECT_EQ(e.only(audit::teamField), "ULMIKDEV01") << c.name;
    EXPECT_EQ(e.only(audit::truncatedField), "(absent)") << c.name;
    for (const auto& [name, values] : e.fields) {
      for (const std::string& value : values) {
        EXPECT_EQ(value.find("canary"), std::string::npos) << c.name << ": " << name;
      }
    }
  }
}

// In a refused request, words from the tool's fixed vocabulary stay readable and every other
// argument becomes "_". So "apfs unlockVolume disk3s2 -passphrase MyS3cretPass" is logged as "apfs
// unlockVolume _ _ _": even the harmless disk name is hidden.
TEST(AuditTrail, ARefusedRequestLeavesNoArgumentWordInAnyField) {
  struct Case {
    const char* name;
    std::string path;
    std::vector<std::string> arguments;
    // The path in the form the verdict was made on: a leading /private is dropped and ".." is
    // resolved. It is "_" when the result is not one of the tools.
    const char* judged;
    const char* fixedWords;
    const char* message;
  };
  const Case cases[] = {
      {"a passphrase on the command line",
       "/usr/sbin/diskutil",
       {"apfs", "unlockVolume", "disk3s2", "-passphrase", "MyS3cretPass"},
       "/usr/sbin/diskutil",
       "apfs unlockVolume _ _ _",
       "uid 1000 (alice) refused: /usr/sbin/diskutil apfs unlockVolume _ _ _: argument 4: not an option here; the "
       "options are -user, -recoverykeychain, -stdinpassphrase, -nomount, -verify, -systemreadwrite, -mountpoint"},
      {"under /private, with a newline",
       "/private/usr/bin/cpuctl",
       {"offline", "MyS3cretPass\n"},
       "/usr/bin/cpuctl",
       "offline _",
       "uid 1000 (alice) refused: /usr/bin/cpuctl offline _: argument 2: not a processor number below 1024"},
      {"through ..",
       "/usr/bin/../bin/cpuctl",
       {"MyS3cretPass"},
       "/usr/bin/cpuctl",
       "_",
       "uid 1000 (alice) refused: /usr/bin/cpuctl _: argument 1: not a verb here; the verbs are list, offline, online"},
      // The path is the client's word too: a secret typed there is not shown.
      {"the whole command line as the path",
       "/usr/sbin/diskutil apfs unlockVolume disk3s2 -passphrase MyS3cretPass",
       {},
       "_",
       "",
       "uid 1000 (alice) refused: _: path: not one of the tools (/usr/bin/cpuctl, /usr/sbin/diskutil, /bin/sh)"},
      {"a secret in a component that .. removes",
       "/usr/bin/MyS3cretPass/../cpuctl",
       {"bogus"},
       "/usr/bin/cpuctl",
       "_",
       "uid 1000 (alice) refused: /usr/bin/cpuctl _: argument 1: not a verb here; the verbs are list, offline, online"},
  };
  for (const Case& c : cases) {
    JournalCapture capture;
    auditRequest(peer, {"RunExecutable", c.path, c.arguments, -1, "", "policy_denied", std::chrono::microseconds(9)});
    const std::vector<JournalCapture::Entry> entries = capture.entries();
    ASSERT_EQ(entries.size(), 1U) << c.name;
    const JournalCapture::Entry& e = entries.front();
    EXPECT_EQ(e.only(audit::verdictField), "denied") << c.name;
    EXPECT_EQ(e.only(audit::pathField), c.judged) << c.name;
    // The path as sent is judged apart from the resolved one. In the last case the resolved path
    // is plain /usr/bin/cpuctl, but the sent path still holds the secret in the component that
    // ".." removes, so only the requested path becomes "_". The /private case shows its sent path
    // unchanged.
    const bool pathShown = c.path.find("S3cret") == std::string::npos;
    EXPECT_EQ(e.only(audit::requestedPathField), pathShown ? c.path : "_") << c.name;
    EXPECT_EQ(e.only(audit::fixedWordsField), c.fixedWords) << c.name;
    // The full argument array is left out for a refusal; the fixed words and the count stand in
    // for it.
    EXPECT_EQ(e.only(audit::argumentsField), "(absent)") << c.name;
    EXPECT_EQ(e.only(audit::argumentCountField), std::to_string(c.arguments.size())) << c.name;
    EXPECT_EQ(e.only(audit::peerUserField), "alice") << c.name;
    EXPECT_EQ(e.message, c.message) << c.name;
    EXPECT_EQ(e.message.find("S3cret"), std::string::npos) << c.name;
    for (const auto& [name, values] : e.fields) {
      for (const std::string& value : values) {
        EXPECT_EQ(value.find("S3cret"), std::string::npos) << c.name << ": " << name;
      }
    }
    // Nor in the one-line form where there is no journal.
    std::string line;
    // The sink replaces the destination of the second, identical request, so the same data is also
    // checked after the one-line formatting.
    log::setJournalSinkForTesting([&line](const log::JournalEntry& entry) { line = log::fallbackLine(entry); });
    auditRequest(peer, {"RunExecutable", c.path, c.arguments, -1, "", "policy_denied", std::chrono::microseconds(9)});
    // The lambda refers to line, which ends with this iteration, so the sink has to be cleared
    // first.
    log::setJournalSinkForTesting({});
    EXPECT_EQ(line.find("S3cret"), std::string::npos) << c.name;
  }
}

// Once the policy accepts a request, its arguments are logged in full, even when authorization is
// then refused or the tool times out. The message differs by outcome: "ran ...: status 0", "ran
// ...: helper_timeout", or "not authorized (action): ...".
TEST(AuditTrail, AllowedRequestsReadOnTheirOwnAndCarryTheirAuthorization) {
  const std::vector<std::string> arguments = {"offline", "2"};
  struct Case {
    const char* name;
    AuditedRequest request;
    const char* message;
  };
  // The first two requests leave out the trailing action and authorization, which must then be
  // absent from the entry. The first also uses a /private path, yet its message and path field
  // show /usr/bin/cpuctl.
  const Case cases[] = {
      {"ran",
       {"RunExecutable", "/private/usr/bin/cpuctl", arguments, 0, "", "", std::chrono::microseconds(1)},
       "uid 1000 (alice) ran /usr/bin/cpuctl offline 2: status 0"},
      {"timed out",
       {"RunExecutable", "/usr/bin/cpuctl", arguments, -1, "", "helper_timeout", std::chrono::microseconds(1)},
       "uid 1000 (alice) ran /usr/bin/cpuctl offline 2: helper_timeout"},
      {"not authorized",
       {"RunExecutable", "/usr/bin/cpuctl", arguments, -1, "", "not_authorized", std::chrono::microseconds(1),
        "com.ulmik.app.PrivilegedHelper.processor-change", "no"},
       "uid 1000 (alice) not authorized (com.ulmik.app.PrivilegedHelper.processor-change): /usr/bin/cpuctl offline 2"},
  };
  for (const Case& c : cases) {
    JournalCapture capture;
    auditRequest(peer, c.request);
    const std::vector<JournalCapture::Entry> entries = capture.entries();
    ASSERT_EQ(entries.size(), 1U) << c.name;
    EXPECT_EQ(entries[0].message, c.message) << c.name;
    EXPECT_EQ(entries[0].only(audit::pathField), "/usr/bin/cpuctl") << c.name;
    EXPECT_EQ(entries[0].only(audit::argumentsField), R"(["offline","2"])") << c.name;
    EXPECT_EQ(entries[0].only(audit::actionIdField),
              c.request.actionId.empty() ? "(absent)" : std::string(c.request.actionId))
        << c.name;
    EXPECT_EQ(entries[0].only(audit::authorizationField),
              c.request.authorization.empty() ? "(absent)" : std::string(c.request.authorization))
        << c.name;
  }
}

// The loop sends five refusals, of which two fit the budget and three are held back. The
// over-share refusal is the fourth held back. After 30 seconds the next request, though allowed,
// first brings out a summary of 4 and then its own entry.
TEST(AuditTrail, RefusalsPastTheBudgetAreSummarizedAndAllowedEntriesStay) {
  // A clock the test moves by hand: the budget reads it through the lambda, so no real waiting is
  // needed and the window ends exactly when the test says.
  std::chrono::steady_clock::time_point now{};
  // A uid without a name, so that the summary's text does not depend on
  // this machine's accounts.
  AuditedPeer flooding = peer;
  // With a 32-bit unsigned uid_t, -3 wraps to 4294967293, the number expected in the summary.
  flooding.uid = static_cast<uid_t>(-3);
  flooding.budget =
      std::make_shared<RefusalBudget>(RefusalBudget::Limits{2, std::chrono::seconds(30), 4}, [&now] { return now; });
  flooding.budgetKey = flooding.uid;
  const std::vector<std::string> refused = {"MyS3cretPass"};
  const std::vector<std::string> allowed = {"list"};
  JournalCapture capture;
  for (int i = 0; i < 5; ++i) {
    auditRequest(flooding, {"RunExecutable", "/usr/bin/cpuctl", refused, -1, "", "policy_denied", {}});
    auditRequest(flooding, {"RunExecutable", "/usr/bin/cpuctl", allowed, 0, "", "", {}});
  }
  // A refused connection draws on the same budget as a refused request, so this one is counted and
  // not written.
  auditOverShare(flooding, OverShare::userShare);
  // Moves the clock by the full length of the window. Nothing is written at this point; the
  // summary comes out with the next audited event.
  now += std::chrono::seconds(30);
  auditRequest(flooding, {"RunExecutable", "/usr/bin/cpuctl", allowed, 0, "", "", {}});
  std::vector<std::string> messages;
  for (const JournalCapture::Entry& e : capture.entries()) {
    // One string per entry keeps the order visible. A summary has no verdict but has a count, so
    // it reads "(absent) 4".
    messages.push_back(e.only(audit::verdictField) + " " + e.only(audit::furtherRefusalsField));
  }
  const std::vector<std::string> expected = {
      "denied (absent)",  "allowed (absent)", "denied (absent)", "allowed (absent)", "allowed (absent)",
      "allowed (absent)", "allowed (absent)", "(absent) 4",      "allowed (absent)",
  };
  EXPECT_EQ(messages, expected);
  // Seven entries come before the summary: two denied and five allowed. It is therefore at index
  // 7, ahead of the allowed request that brought it out.
  const JournalCapture::Entry summary = capture.entries().at(7);
  EXPECT_EQ(summary.messageId, audit::refusalSummaryMessageId);
  EXPECT_EQ(summary.message, "4 further refusals from uid 4294967293");
  EXPECT_EQ(summary.only(audit::peerUidField), "4294967293");
}

// Over-share refusals use the same message id and "refused" verdict as other admissions; the
// reason tells the two kinds apart, one about the user's share and one about the helper as a
// whole.
TEST(AuditTrail, AConnectionOverItsShareIsAnAdmissionRefusalWithItsReason) {
  JournalCapture capture;
  AuditedPeer over = makePeer(65534, "", "", "", "nobody");
  auditOverShare(over, OverShare::userShare);
  auditOverShare(over, OverShare::helperFull);
  const std::vector<JournalCapture::Entry> entries = capture.entries();
  ASSERT_EQ(entries.size(), 2U);
  EXPECT_EQ(entries[0].messageId, audit::admissionMessageId);
  EXPECT_EQ(entries[0].only(audit::verdictField), "refused");
  EXPECT_EQ(entries[0].message,
            "uid 65534 (nobody) connection refused (pid 4242): too many connections from this user: its share of the "
            "helper's connections is taken");
  EXPECT_EQ(entries[1].only(audit::reasonField), "the helper is full: every connection slot is taken");
}

// Relies on the machine's accounts: uid 0 must be called root and 4294967293 must have no name.
// Without a name the user field is left out and the message drops the parentheses altogether,
// rather than showing "()".
TEST(AuditTrail, AUidWithoutANameIsLoggedByNumberAlone) {
  EXPECT_EQ(userNameOf(0), "root");
  EXPECT_EQ(userNameOf(static_cast<uid_t>(-3)), "");
  JournalCapture capture;
  auditAdmission(makePeer(static_cast<uid_t>(-3), "", "", "", ""), false, "why");
  ASSERT_EQ(capture.entries().size(), 1U);
  EXPECT_EQ(capture.entries()[0].only(audit::peerUserField), "(absent)");
  EXPECT_EQ(capture.entries()[0].message, "uid 4294967293 connection refused (pid 4242): why");
}

// An empty reason or peer value becomes a missing field, both for the accepted peer's reason and
// for the refused peer's executable and code identifier.
TEST(AuditTrail, AdmissionEntriesCarryTheReasonOfARefusalOnly) {
  JournalCapture capture;
  auditAdmission(peer, true, {});
  // Refused before its executable was opened: no path for it.
  auditAdmission(makePeer(65534, "", "", "", "nobody"), false,
                 "not in the client group at connect (effective gid 65534)");
  const std::vector<JournalCapture::Entry> entries = capture.entries();
  ASSERT_EQ(entries.size(), 2U);
  EXPECT_EQ(entries[0].messageId, audit::admissionMessageId);
  EXPECT_EQ(entries[0].only(audit::verdictField), "accepted");
  EXPECT_EQ(entries[0].only(audit::reasonField), "(absent)");
  EXPECT_EQ(entries[0].only(audit::teamField), "ULMIKDEV01");
  EXPECT_EQ(entries[1].only(audit::verdictField), "refused");
  EXPECT_EQ(entries[1].only(audit::reasonField), "not in the client group at connect (effective gid 65534)");
  EXPECT_EQ(entries[1].only(audit::codeIdentifierField), "(absent)");
  EXPECT_EQ(entries[1].only(audit::peerUidField), "65534");
  EXPECT_EQ(entries[0].only(audit::peerExecutableField), peer.executable);
  EXPECT_EQ(entries[1].only(audit::peerExecutableField), "(absent)");
}

TEST(AuditTrail, ThePeerExecutableIsTheOpenedFileNotWhatItsPidRunsLater) {
  const std::filesystem::path directory = std::filesystem::temp_directory_path() / "audit-exe-XXXXXX";
  std::string pattern = directory.string();
  // mkdtemp replaces the X characters inside pattern itself, so from here on pattern, not
  // directory, names the directory that exists.
  ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
  const std::string examined = pattern + "/examined";
  const process::UniqueFd file(::open(examined.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
  ASSERT_TRUE(file);
  EXPECT_EQ(executablePathOf(file.get()), examined);
  // Renamed after it was opened: still the file examined, by its name now.
  ASSERT_EQ(::rename(examined.c_str(), (pattern + "/renamed").c_str()), 0);
  EXPECT_EQ(executablePathOf(file.get()), pattern + "/renamed");
  // Without a descriptor the answer is an empty path, which the entries then leave out.
  EXPECT_EQ(executablePathOf(-1), "");
  std::filesystem::remove_all(pattern);
}

TEST(AuditTrail, ClientTextIsBoundedAndValidUtf8) {
  struct Case {
    const char* name;
    std::string text;
    std::size_t limit;
    std::string expected;
    bool truncated;
  };
  // Limits count bytes. "ab\xc3\xa9" is four bytes, and a cut at 3 would split the last character,
  // so only "ab" is kept. Replacing ill-formed bytes does not count as truncation, and the
  // three-byte surrogate becomes one U+FFFD, not three. The literals around "b" are split because
  // b is a hex digit and would otherwise join the escape before it.
  const Case cases[] = {
      {"fits", "disk3s2", 16, "disk3s2", false},
      {"exactly the limit", "abcd", 4, "abcd", false},
      {"cut", "abcdef", 4, "abcd", true},
      {"cut before a character that does not fit whole", "ab\xc3\xa9", 3, "ab", true},
      {"an ill-formed byte becomes U+FFFD",
       "a\xff"
       "b",
       16,
       "a\xef\xbf\xbd"
       "b",
       false},
      {"a generalised surrogate becomes U+FFFD", "\xed\xa0\x80", 16, "\xef\xbf\xbd", false},
  };
  for (const Case& c : cases) {
    // Starts false for each case, so a cut in one case cannot show up in the next.
    bool truncated = false;
    EXPECT_EQ(boundedText(c.text, c.limit, truncated), c.expected) << c.name;
    EXPECT_EQ(truncated, c.truncated) << c.name;
  }
}

TEST(AuditTrail, ArgumentsAreOneJsonArrayWhateverTheyHold) {
  bool truncated = false;
  const std::vector<std::string> tricky = {"a\"b",  "c\\d", "line\nULMIK_VERDICT=allowed", std::string("nul\0x", 5),
                                           "tab\t", ""};
  EXPECT_EQ(argumentsJson(tricky, truncated),
            R"(["a\"b","c\\d","line\u000aULMIK_VERDICT=allowed","nul\u0000x","tab\u0009",""])");
  EXPECT_FALSE(truncated);
  EXPECT_EQ(argumentsJson({}, truncated), "[]");

  // Twenty arguments of 2000 bytes make 40000 bytes before any quotes, enough to test the limit on
  // one argument and the limit on the whole array together.
  const std::vector<std::string> long_(20, std::string(2000, 'a'));
  const std::string json = argumentsJson(long_, truncated);
  EXPECT_TRUE(truncated);
  EXPECT_LE(json.size(), audit::argumentsLimit);
  // The array must still be closed after cutting, so the limit has to leave room for the final
  // bracket.
  EXPECT_EQ(json.front(), '[');
  EXPECT_EQ(json.back(), ']');
  // A run one byte longer than textLimit would mean that some argument was not cut on its own.
  EXPECT_EQ(json.find(std::string(audit::textLimit + 1, 'a')), std::string::npos);
}

TEST(AuditTrail, WithoutAJournalAnEntryIsOneLineNoValueCanBreak) {
  const log::JournalEntry entry{audit::requestMessageId,
                                "PrivilegedHelper audit: request denied",
                                {{"ULMIK_PATH", "/usr/bin/cpuctl"},
                                 {"ULMIK_ARGUMENTS", "x\" ULMIK_VERDICT=\"allowed\nULMIK_STATUS=0\\"},
                                 {"ULMIK_VERDICT", "denied"},
                                 {"ULMIK_REASON", std::string("\x01\x7f\t", 3)}}};
  const std::string line = log::fallbackLine(entry);
  EXPECT_EQ(line, "PrivilegedHelper audit: request denied MESSAGE_ID=" + std::string(audit::requestMessageId) +
                      R"( ULMIK_PATH="/usr/bin/cpuctl" ULMIK_ARGUMENTS="x\" ULMIK_VERDICT=\"allowed\nULMIK_STATUS=0\\")"
                      R"( ULMIK_VERDICT="denied" ULMIK_REASON="\x01\x7f\t")");
  EXPECT_EQ(line.find('\n'), std::string::npos);
}

// The one-line form of what auditRequest writes, as the system log would
// get it without a journal.
std::string fallbackOfRequest(const AuditedPeer& who, const AuditedRequest& request) {
  std::string line;
  log::setJournalSinkForTesting([&line](const log::JournalEntry& entry) { line = log::fallbackLine(entry); });
  auditRequest(who, request);
  // Cleared before returning, since the sink refers to the local line.
  log::setJournalSinkForTesting({});
  return line;
}

// The line's fields, each NAME and its quoted value as written; what is
// left between them must be single spaces (so every quote is closed and no
// value made a field).
std::vector<std::pair<std::string, std::string>> fieldsOf(const std::string& line, std::string& stray) {
  std::vector<std::pair<std::string, std::string>> fields;
  // Skips the message and the MESSAGE_ID, which are not quoted. A line with no fields gives an
  // empty list and no stray text, so callers must also compare the names.
  const std::size_t start = line.find(" ULMIK_");
  std::size_t offset = start == std::string::npos ? line.size() : start;
  while (offset < line.size()) {
    const std::size_t equals = line.find("=\"", offset);
    if (line[offset] != ' ' || equals == std::string::npos) {
      stray += line.substr(offset);
      break;
    }
    std::size_t end = equals + 2;
    while (end < line.size() && line[end] != '"') {
      // A backslash takes the next character with it, so \" does not end the value. This can step
      // past the end of the line, which the check below treats as an unclosed quote.
      end += line[end] == '\\' ? 2 : 1;
    }
    if (end >= line.size()) {
      stray += line.substr(offset);
      break;
    }
    // For ` ULMIK_X="a"` at offset 0, equals is 8 and end is 11: the name is the 7 characters from
    // 1, the value the single character at 10, and the next field starts at 12. Values stay
    // escaped.
    fields.emplace_back(line.substr(offset + 1, equals - offset - 1), line.substr(equals + 2, end - equals - 2));
    offset = end + 1;
  }
  return fields;
}

TEST(AuditTrail, WithoutAJournalAHugeRequestIsOneBoundedLineWithEveryShortFieldFirst) {
  // Both long values grow when escaped: 2000 quotes double to 4000 bytes, and 900 control bytes
  // become 3600. The team stays short, to show that long neighbours do not cost it anything.
  const AuditedPeer longPeer =
      makePeer(65534, "/tmp/" + std::string(2000, '"'), std::string(900, '\x01'), "TEAM", "nobody");
  struct Case {
    const char* name;
    std::vector<std::string> arguments;
    std::string path;
    bool cut;
  };
  const Case cases[] = {
      {"small: whole, in order", {"list"}, "/usr/bin/cpuctl", false},
      {"30000 quotes", std::vector<std::string>(30000, "\""), "/usr/bin/cpuctl", true},
      {"control bytes escape to four times their size", {std::string(1000, '\x01')}, "/usr/bin/cpuctl", true},
      {"and a long path of UTF-8",
       {std::string(900, 'a'), "b"},
       std::string("/").append(1000, 'x').append("\xc3\xa9"),
       true},
  };
  // The order matters, as the names are compared as a list. These come first so that the limit on
  // the line cuts into what the client chose and never into the verdict or status.
  const std::vector<std::string> shortFields = {
      audit::peerUidField,       audit::peerPidField,     audit::peerUserField,   audit::methodField,
      audit::argumentCountField, audit::verdictField,     audit::reasonField,     audit::statusField,
      audit::durationField,      audit::stdoutBytesField, audit::stderrBytesField};
  for (const Case& c : cases) {
    const AuditedPeer& who = c.cut ? longPeer : peer;
    const std::string line = fallbackOfRequest(
        who, {"RunExecutable", c.path, c.arguments, -1, "", "helper_timeout", std::chrono::microseconds(5)});
    EXPECT_LE(line.size(), log::fallbackLineLimit) << c.name;
    EXPECT_EQ(line.find('\n'), std::string::npos) << c.name;
    std::string stray;
    const auto fields = fieldsOf(line, stray);
    EXPECT_EQ(stray, "") << c.name;
    std::vector<std::string> names;
    for (const auto& [name, value] : fields) {
      names.push_back(name);
    }
    // The short fields, then what the client chose.
    std::vector<std::string> expected = shortFields;
    // The truncation mark sits between the short fields and the long ones, and is present only
    // when something was cut.
    if (c.cut) {
      expected.emplace_back(audit::truncatedField);
    }
    for (const char* variable : {audit::peerExecutableField, audit::codeIdentifierField, audit::teamField,
                                 audit::pathField, audit::requestedPathField, audit::argumentsField}) {
      expected.emplace_back(variable);
    }
    EXPECT_EQ(names, expected) << c.name << ": " << line.substr(0, 300);
    for (const auto& [name, value] : fields) {
      const bool marked = value.ends_with(log::cutMarker);
      if (name == audit::verdictField) {
        EXPECT_EQ(value, "allowed") << c.name;
      } else if (name == audit::statusField) {
        EXPECT_EQ(value, "-1") << c.name;
      } else if (name == audit::reasonField) {
        EXPECT_EQ(value, "helper_timeout") << c.name;
      } else if (name == audit::truncatedField) {
        EXPECT_EQ(value, "1") << c.name;
      } else if (name == audit::argumentCountField) {
        EXPECT_EQ(value, std::to_string(c.arguments.size())) << c.name;
      } else if (name == audit::teamField) {
        EXPECT_EQ(value, who.team) << c.name << ": a short value is not cut for long ones";
      }
      EXPECT_FALSE(marked && !c.cut) << c.name << ": " << name;
      // A cut keeps whole escapes and UTF-8 characters.
      const std::string kept = marked ? value.substr(0, value.size() - log::cutMarker.size()) : value;
      // An odd number of backslashes at the end means that an escape was split, such as \" cut
      // down to \. An even number is made of whole escaped backslashes.
      std::size_t slashes = 0;
      for (auto it = kept.rbegin(); it != kept.rend() && *it == '\\'; ++it) {
        ++slashes;
      }
      EXPECT_EQ(slashes % 2, 0U) << c.name << ": " << name;
      // \xc3 is the first byte of the two-byte character that ends the long path, so it must not
      // be left alone at a cut.
      EXPECT_FALSE(kept.ends_with("\xc3")) << c.name << ": " << name;
    }
  }
}

TEST(AuditTrail, JournalStreamIsRecognisedOnlyForTheDescriptorItNames) {
  const process::UniqueFd file(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  ASSERT_TRUE(file);
  struct stat info {};
  ASSERT_EQ(::fstat(file.get(), &info), 0);
  // The form is device:inode in decimal, as systemd sets it in JOURNAL_STREAM. /dev/null serves
  // only as a descriptor that has such a pair.
  const std::string exact = std::to_string(info.st_dev) + ":" + std::to_string(info.st_ino);
  struct Case {
    std::string value;
    bool names;
  };
  // Both numbers must match and nothing may follow them. The near misses change one number by 1,
  // add a character, use a negative device or leave out the colon.
  const Case cases[] = {
      {exact, true},
      {std::to_string(info.st_dev) + ":" + std::to_string(info.st_ino + 1), false},
      {std::to_string(info.st_dev + 1) + ":" + std::to_string(info.st_ino), false},
      {"", false},
      {":", false},
      {exact + "x", false},
      {"-1:" + std::to_string(info.st_ino), false},
      {std::to_string(info.st_ino), false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(log::namesDescriptor(c.value, file.get()), c.names) << c.value;
  }
}

}  // namespace
}  // namespace ulmik::service
