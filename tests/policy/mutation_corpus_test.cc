// A second recorded corpus, made differently from verdict_corpus_test.cc:
// mutations of whole valid requests (one per row of every verb, as the verb
// tests write them, and the fuzz seeds of fuzz/corpus/policy), and shell
// chains joined by every separator a script can hold. The requests and the
// verdicts they had when recorded are stored together in
// mutation_corpus.tsv, so the record does not depend on this generator.
//
// Each request must still get its recorded verdict from the policy entry,
// the explaining walk must give the same verdict, and every refusal must
// carry a reason that names a position or the path. To record again after
// an intended change of verdicts:
//   ULMIK_RECORD_MUTATIONS=$PWD/tests/policy/mutation_corpus.tsv
//   build/tests/policy_tests --gtest_filter='MutationCorpus.*'
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <variant>
#include <vector>

#include "policy/command_policy.h"
#include "ulmik-helperctl/check_command.h"
#include "ulmik-helperctl/json_request.h"
#include "verdict_table.h"

namespace ulmik::testing {
namespace {

using Words = std::vector<std::string>;

// One request to the policy. The arguments do not repeat the program name, so for a shell request
// arguments[0] is "-c" and arguments[1] is the script.
struct Request {
  std::string path;
  Words arguments;
};

// splitmix64: a generator of its own, unrelated to the other corpus's.
class Mixer {
 public:
  // Advances the state by a fixed odd step, then scrambles a copy of it. The arithmetic relies on
  // unsigned 64-bit wraparound, so signed types must not be used here.
  std::uint64_t next() {
    std::uint64_t z = (state_ += 0x9e3779b97f4a7c15ULL);
    z = (z ^ (z >> 30U)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27U)) * 0x94d049bb133111ebULL;
    return z ^ (z >> 31U);
  }
  // Gives 0 to n - 1. n must not be zero, since the remainder would be undefined; callers test for
  // empty containers first. A plain remainder gives the same draws with every standard library,
  // which std::uniform_int_distribution does not promise.
  std::size_t below(std::size_t n) { return static_cast<std::size_t>(next() % n); }

 private:
  // The fixed start makes each new Mixer repeat the same sequence. Adding, removing or reordering
  // a draw anywhere changes everything generated after it.
  std::uint64_t state_ = 0x6d757461746573ULL;
};

const std::string diskutil = "/usr/sbin/diskutil";
const std::string cpuctl = "/usr/bin/cpuctl";
const std::string uuid = "123e4567-e89b-12d3-a456-426614174000";

// One allowed request for every row of every verb.
std::vector<Request> validRequests() {
  // These rows also enter the corpus unmutated, and their arguments feed the word pool, so adding
  // or changing one alters mutants of other rows at the next recording.
  return {
      {cpuctl, {"list"}},
      {cpuctl, {"offline", "3"}},
      {cpuctl, {"online", "1023"}},
      {diskutil, {"eraseDisk", "JHFS+", "Untitled", "GPT", "disk2"}},
      {diskutil, {"eraseDisk", "-noEFI", "MS-DOS FAT32", "UNTITLED", "MBR", "disk2"}},
      {diskutil, {"partitionDisk", "disk2", "2", "GPT", "JHFS+", "A", "50%", "Free Space", "free", "R"}},
      {diskutil, {"partitionDisk", "-noEFI", "disk2", "1", "APM", "APFS", "Mac", "0"}},
      {diskutil, {"addPartition", "disk2s2", "APFS", "Data", "20G"}},
      {diskutil, {"addPartition", "/Volumes/Data", "free", "FREE", "1.5T"}},
      {diskutil, {"splitPartition", "disk2s2", "2", "JHFS+", "A", "10G", "ExFAT", "B", "R"}},
      {diskutil, {"mergePartitions", "JHFS+", "M", "disk2s2", "disk2s4"}},
      {diskutil, {"mergePartitions", "force", "APFS", "Merged", "disk2s2", "disk2s4"}},
      {diskutil, {"eraseVolume", "APFS", "Data", "disk3s2"}},
      {diskutil, {"eraseVolume", "Free Space", "free", "disk3s2"}},
      {diskutil, {"resizeVolume", "disk3s2", "limits"}},
      {diskutil, {"resizeVolume", "/Volumes/Data", "50G", "JHFS+", "Extra", "20G"}},
      {diskutil, {"repairVolume", "/Volumes/Data"}},
      {diskutil, {"verifyDisk", "disk2"}},
      {diskutil, {"repairDisk", "disk0"}},
      {diskutil, {"resetUserPermissions", "/", "501"}},
      {diskutil, {"apfs", "createContainer", "disk2s1"}},
      {diskutil,
       {"apfs", "addVolume", "disk3", "APFS", "Data", "-role", "S", "-stdinpassphrase", "-passphraseHint", "hint",
        "-reserve", "10G", "-quota", "5G", "-group", "disk3s1", "-nomount", "-mountpoint", "/mnt/a"}},
      {diskutil, {"apfs", "addVolume", "disk3s1", "APFSX", "Home", "-groupWith", "disk3s2", "-sibling", "disk3s4"}},
      {diskutil, {"apfs", "eraseVolume", "disk3s2", "-name", "Data", "-stdinpassphrase", "-role", "V"}},
      {diskutil, {"apfs", "deleteVolume", "disk3s2"}},
      {diskutil, {"apfs", "deleteContainer", "-force", "disk3s2"}},
      {diskutil, {"apfs", "deleteContainer", "-force", "disk3s2", "Old"}},
      {diskutil, {"apfs", "deleteContainer", "-force", "disk3s2", "JHFS+", "Old", "0"}},
      {diskutil, {"apfs", "deleteContainer", "disk3"}},
      {diskutil, {"apfs", "deleteContainer", "disk3", "Old"}},
      {diskutil, {"apfs", "deleteContainer", "disk3", "ExFAT", "OLD", "0"}},
      {diskutil, {"apfs", "resizeContainer", "disk3", "limits"}},
      {diskutil, {"apfs", "resizeContainer", "disk3s2", "100G", "JHFS+", "X", "10G"}},
      {diskutil, {"apfs", "lockVolume", "disk3s2"}},
      {diskutil, {"apfs", "encryptVolume", "disk3s2", "-user", "disk", "-stdinpassphrase"}},
      {diskutil, {"apfs", "changePassphrase", "disk3s2", "-user", uuid, "-oldStdinpassphrase", "-newStdinpassphrase"}},
      {diskutil, {"apfs", "setPassphraseHint", "disk3s2", "-user", "disk", "-clear"}},
      {diskutil, {"apfs", "setPassphraseHint", "disk3s2", "-user", uuid, "-hint", "my hint"}},
      {diskutil, {"apfs", "changeVolumeRole", "disk3s2", "clear"}},
      {diskutil, {"apfs", "changeVolumeRole", "disk3s2", "vD"}},
      {diskutil,
       {"apfs", "unlockVolume", "disk3s2", "-user", "disk", "-stdinpassphrase", "-nomount", "-verify",
        "-systemreadwrite", "-mountpoint", "/mnt/u"}},
      {diskutil, {"apfs", "unlockVolume", "disk3s2", "-stdinpassphrase", "-recoverykeychain", "/Volumes/K/kc"}},
      {diskutil, {"apfs", "decryptVolume", "disk3s2", "-user", "disk", "-stdinpassphrase"}},
      {"/bin/sh", {"-c", "/usr/bin/cpuctl offline 2 && /usr/bin/cpuctl online 3"}},
  };
}

// The fuzz seeds: NUL-separated words, or a JSON request line.
std::vector<Request> fuzzSeeds() {
  std::vector<Request> seeds;
  std::vector<std::filesystem::path> files;
  for (const auto& entry : std::filesystem::directory_iterator(POLICY_FUZZ_SEEDS)) {
    files.push_back(entry.path());
  }
  // Directory iteration order is unspecified. Sorting keeps the seeds, and with them the sequence
  // of mutations, the same from one machine to the next.
  std::sort(files.begin(), files.end());
  for (const auto& file : files) {
    std::ifstream in(file, std::ios::binary);
    // Stream-buffer iterators keep every byte, white space and NUL included. The extra parentheses
    // stop the line from being parsed as a function declaration.
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const auto parsed = tools::parsePolicyRequest(bytes);
    // A file that parses as a JSON request is used as such; one that does not falls through to the
    // NUL-separated form.
    if (const auto* request = std::get_if<tools::PolicyRequest>(&parsed)) {
      seeds.push_back({request->path, request->arguments});
      continue;
    }
    Words fields;
    std::size_t start = 0;
    while (true) {
      const std::size_t end = bytes.find('\0', start);
      // At the last field end is npos, and substr cuts the oversized length to what remains. At
      // least one field is therefore always pushed, even for an empty file, which is what lets
      // front() and begin() + 1 below be used without a check. A trailing NUL yields a final empty
      // argument.
      fields.push_back(bytes.substr(start, end - start));
      if (end == std::string::npos) {
        break;
      }
      start = end + 1;
    }
    seeds.push_back({fields.front(), Words(fields.begin() + 1, fields.end())});
  }
  return seeds;
}

// Pieces a character mutation inserts: white space of several kinds, shell
// and path characters, NUL, a byte that is never UTF-8, a surrogate's
// encoding, a combining mark, non-ASCII digits and letters.
const std::vector<std::string> insertions = {
    " ", "\t", "\n", "\r", "\xC2\xA0", "\0", "\xFF", "\xED\xA0\x80", "\xCC\x81", "/", ".", "..", ";", "&", "&&", "|",
    "$", "`",  "x",  "0",  "9",        "s1", "-",    "\xD9\xA1",     "\xC3\xA9", "%", "G"};

std::string mutateCharacters(Mixer& mix, std::string word) {
  // The range includes the position after the last character, so an insertion can append and a cut
  // can keep the whole word. The draw is made even when the chosen case does not use it; an empty
  // word takes none.
  const std::size_t at = word.empty() ? 0 : mix.below(word.size() + 1);
  switch (mix.below(6)) {
    case 0:
      word.insert(at, insertions[mix.below(insertions.size())]);
      break;
    case 1:
      if (!word.empty()) {
        word.erase(mix.below(word.size()), 1);
      }
      break;
    case 2:
      if (!word.empty()) {
        char& c = word[mix.below(word.size())];
        // ASCII letters of the two cases lie 32 apart: 'a' (97) becomes 'A' (65). Any other byte
        // stays as it is, so this mutation may leave the word unchanged.
        c = static_cast<char>((c >= 'a' && c <= 'z') ? c - 32 : (c >= 'A' && c <= 'Z') ? c + 32 : c);
      }
      break;
    case 3:
      word = word.substr(0, at);
      // Keeps the first "at" characters: anything from an empty word to the whole one.
      break;
    case 4:
      word += word;
      break;
    default:
      word = " " + word + " ";
      break;
  }
  return word;
}

// The first three swap in another plain tool path, so arguments meet a tool they were not written
// for. The rest vary the spelling (a /private prefix, doubled slashes, dot components, a relative
// path) or name other programs.
const std::vector<std::string> pathVariants = {"/usr/sbin/diskutil",
                                               "/usr/bin/cpuctl",
                                               "/bin/sh",
                                               "/private/usr/sbin/diskutil",
                                               "/private/bin/sh",
                                               "usr/bin/cpuctl",
                                               "/usr/bin/./cpuctl",
                                               "//usr//sbin//diskutil/",
                                               "/usr/bin/cpuctl/..",
                                               "/usr/local/bin/cpuctl",
                                               "/usr/bin/env",
                                               "",
                                               "/",
                                               "/private/../usr/bin/cpuctl",
                                               "/bin/bash"};

// Applies one random edit to the request in place. The pool must not be empty. Cases that need an
// existing argument do nothing when there is none, so a mutant can come out equal to its source.
void mutate(Mixer& mix, Request& request, const Words& pool) {
  Words& a = request.arguments;
  // An extra of 0 picks an existing argument and needs a non-empty list; an extra of 1 also allows
  // the position past the end, for insertion.
  const auto at = [&](std::size_t extra) { return static_cast<std::ptrdiff_t>(mix.below(a.size() + extra)); };
  switch (mix.below(9)) {
    case 0:
      if (!a.empty()) {
        a.erase(a.begin() + at(0));
      }
      break;
    case 1:
      if (!a.empty()) {
        const std::ptrdiff_t i = at(0);
        // Duplicates an argument next to itself. Passing an element of the same vector is allowed:
        // insert must cope with its argument being moved.
        a.insert(a.begin() + i, a[static_cast<std::size_t>(i)]);
      }
      break;
    case 2:
      if (!a.empty()) {
        a[static_cast<std::size_t>(at(0))] = pool[mix.below(pool.size())];
      }
      break;
    case 3:
    case 4:
      if (!a.empty()) {
        // Cases 3 and 4 share this body, giving character edits two chances in nine. The word is
        // passed by value, so assigning the result back through the reference is well defined.
        std::string& word = a[static_cast<std::size_t>(at(0))];
        word = mutateCharacters(mix, word);
      }
      break;
    case 5:
      if (a.size() >= 2) {
        // Drawing from size - 1 keeps i + 1 in range, and the test for two arguments keeps the
        // divisor above zero.
        const std::size_t i = mix.below(a.size() - 1);
        std::swap(a[i], a[i + 1]);
      }
      break;
    case 6: {
      // The position is drawn in its own statement because the order in which function arguments
      // are evaluated is unspecified; two draws inside the insert call could swap between
      // compilers.
      const std::ptrdiff_t i = at(1);
      a.insert(a.begin() + i, pool[mix.below(pool.size())]);
    } break;
    case 7:
      // Cuts the list to a random prefix, possibly empty or whole.
      a.resize(mix.below(a.size() + 1));
      break;
    default:
      request.path =
          mix.below(3) == 0 ? mutateCharacters(mix, request.path) : pathVariants[mix.below(pathVariants.size())];
      break;
  }
}

// Chains of cpuctl commands, each joined to the next by one of the
// separators a script can hold, then a few character mutations.
Request shellChain(Mixer& mix) {
  // Sound commands are mixed with unsound ones, such as processor 1024 or a bare program name. The
  // empty entry lets a script begin or end with a separator, or hold two in a row.
  static const Words commands = {"/usr/bin/cpuctl list",      "/usr/bin/cpuctl offline 3",
                                 "/usr/bin/cpuctl online 0",  "/usr/bin/cpuctl offline 1024",
                                 "/usr/bin/cpuctl",           "cpuctl list",
                                 "/usr/bin/cpuctl  list\t",   "/usr/sbin/diskutil verifyDisk disk2",
                                 "/usr/bin/cpuctl list list", ""};
  static const Words separators = {"&&", " && ", "\t&&\t", "&", " & ", "&&&", "& &", "||", "|",  ";",
                                   ";;", "\n",   "\r\n",   "`", "$(",  ")",   "<",   ">",  "2>", "&& &&"};
  std::string script;
  // One to four commands, hence zero to three separators.
  const std::size_t count = 1 + mix.below(4);
  for (std::size_t i = 0; i < count; ++i) {
    if (i > 0) {
      script += separators[mix.below(separators.size())];
    }
    script += commands[mix.below(commands.size())];
  }
  Request request{"/bin/sh", {"-c", script}};
  if (mix.below(4) == 0) {
    // This must come before mutate below, which can remove arguments and leave no arguments[1] to
    // edit.
    request.arguments[1] = mutateCharacters(mix, request.arguments[1]);
  }
  if (mix.below(10) == 0) {
    // With the commands as pool, a whole command line can land as an extra argument or replace
    // "-c".
    mutate(mix, request, commands);
  }
  return request;
}

std::vector<Request> generate() {
  // Each seed gives itself and 520 mutants. The 44 built-in requests alone make 44 * 521 = 22924,
  // and with 9000 chains 31924, before any fuzz seed is added. The reading test demands more than
  // 30000, so lowering these numbers can make it fail.
  constexpr std::size_t mutantsPerSeed = 520;
  constexpr std::size_t chains = 9000;
  std::vector<Request> seeds = validRequests();
  for (Request& seed : fuzzSeeds()) {
    seeds.push_back(std::move(seed));
  }
  // Repeats are kept, so words common among the seeds, such as "apfs", are drawn more often.
  Words pool;
  for (const Request& seed : seeds) {
    pool.insert(pool.end(), seed.arguments.begin(), seed.arguments.end());
  }
  Mixer mix;
  std::vector<Request> requests = seeds;
  for (const Request& seed : seeds) {
    for (std::size_t n = 0; n < mutantsPerSeed; ++n) {
      Request request = seed;
      // Up to three edits are stacked, each working on the result of the one before.
      const std::size_t mutations = 1 + mix.below(3);
      for (std::size_t m = 0; m < mutations; ++m) {
        mutate(mix, request, pool);
      }
      requests.push_back(std::move(request));
    }
  }
  for (std::size_t n = 0; n < chains; ++n) {
    requests.push_back(shellChain(mix));
  }
  return requests;
}

// The record: one request a line, its verdict ('+' allowed, '-' refused),
// then a tab before the path and before each argument. Tab, newline,
// backslash, control bytes and every byte above 0x7E are written \xHH, so
// the file is plain ASCII and any text survives it.
void escapeInto(std::string& line, std::string_view text) {
  static constexpr std::string_view hex = "0123456789abcdef";
  for (const char c : text) {
    // Where char is signed, a byte such as 0xC3 would be negative and give a wrong table index. As
    // unsigned it splits into 12 and 3 and is written \xc3.
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte > 0x7E || c == '\\') {
      line += "\\x";
      line += hex[byte >> 4U];
      line += hex[byte & 0xFU];
    } else {
      line += c;
    }
  }
}

// Reverses escapeInto. Because the writer escapes the backslash itself, a literal \x41 in the text
// is stored as \x5cx41 and comes back as those four characters, not as the letter A.
std::string unescaped(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\\' && i + 3 < text.size() && text[i + 1] == 'x') {
      // stoi throws if no number can be read from the two characters. Adding 3 here, plus the
      // loop's own step, passes all four characters of the escape.
      out += static_cast<char>(std::stoi(std::string(text.substr(i + 2, 2)), nullptr, 16));
      i += 3;
    } else {
      out += text[i];
    }
  }
  return out;
}

struct Recorded {
  Request request;
  bool allowed = false;
};

// A file that cannot be opened gives an empty record, so each test checks the size before trusting
// its loop.
std::vector<Recorded> readRecord() {
  std::ifstream in(MUTATION_CORPUS_RECORD);
  std::vector<Recorded> record;
  std::string line;
  while (std::getline(in, line)) {
    Recorded r;
    r.allowed = line.front() == '+';
    std::vector<std::string> fields;
    // Skips the verdict character and the tab after it.
    std::size_t start = 2;
    while (true) {
      const std::size_t tab = line.find('\t', start);
      // The line is split before unescaping: tabs within the text are still \x09 here, so every
      // real tab is a separator. Two adjacent tabs give an empty argument.
      fields.push_back(unescaped(std::string_view(line).substr(start, tab - start)));
      if (tab == std::string::npos) {
        break;
      }
      start = tab + 1;
    }
    r.request = {fields.front(), Words(fields.begin() + 1, fields.end())};
    record.push_back(std::move(r));
  }
  return record;
}

TEST(MutationCorpus, EveryRecordedVerdictStands) {
  // With the variable set, the test writes whatever the policy now decides and compares nothing,
  // so the changed file itself shows which verdicts moved.
  if (const char* target = std::getenv("ULMIK_RECORD_MUTATIONS")) {
    std::ofstream out(target);
    const std::vector<Request> requests = generate();
    for (const Request& r : requests) {
      std::string line(1, policy::isCommandAllowed(r.path, r.arguments, "/") ? '+' : '-');
      line += '\t';
      escapeInto(line, r.path);
      for (const std::string& a : r.arguments) {
        line += '\t';
        escapeInto(line, a);
      }
      out << line << '\n';
    }
    // GTEST_SKIP returns from the test, which also closes the file, and reports it as skipped
    // rather than passed.
    GTEST_SKIP() << "recorded " << requests.size() << " requests in " << target;
  }
  const std::vector<Recorded> record = readRecord();
  ASSERT_GT(record.size(), 30000U) << "the record is missing or cut short";
  std::size_t moved = 0;
  std::size_t allowed = 0;
  for (const Recorded& r : record) {
    const bool now = policy::isCommandAllowed(r.request.path, r.request.arguments, "/");
    // Counts present verdicts, not recorded ones. The last check wants more than a twentieth:
    // above 2000 for a record of 40000.
    allowed += now ? 1 : 0;
    // The increment runs only for a changed verdict, so every change is counted but only the first
    // 20 are printed.
    if (now != r.allowed && moved++ < 20) {
      ADD_FAILURE() << r.request.path << " " << describe(r.request.arguments) << "was "
                    << (r.allowed ? "allowed" : "refused");
    }
  }
  EXPECT_EQ(moved, 0U) << "verdicts changed";
  // A record that only ever refuses would guard nothing.
  EXPECT_GT(allowed, record.size() / 20);
}

// A refusal's reason says where: the path, or a numbered argument (also
// "missing argument N").
bool namesAPlace(const std::string& reason) {
  // This matches the policy's wording, so rephrasing its reasons can fail the test though no
  // verdict changed.
  return reason.starts_with("path ") || reason.find("argument ") != std::string::npos;
}

TEST(MutationCorpus, ExplanationsGiveTheSameVerdictWithAReason) {
  const std::vector<Recorded> record = readRecord();
  ASSERT_FALSE(record.empty());
  std::size_t wrong = 0;
  for (const Recorded& r : record) {
    const policy::ExplainedVerdict explained = policy::explainCommand(r.request.path, r.request.arguments, "/");
    const bool sameVerdict =
        explained.executable.has_value() == r.allowed &&
        explained.executable == policy::allowedExecutable(r.request.path, r.request.arguments, "/");
    // An allowed request needs a reason too, but only a refusal has to name a place.
    const bool reasoned = !explained.reason.empty() && (r.allowed || namesAPlace(explained.reason));
    if ((!sameVerdict || !reasoned) && wrong++ < 20) {
      ADD_FAILURE() << r.request.path << " " << describe(r.request.arguments) << "recorded "
                    << (r.allowed ? "allowed" : "refused") << ", explained "
                    << (explained.executable ? "allowed: " : "refused: ") << explained.reason;
    }
  }
  EXPECT_EQ(wrong, 0U);
}

// The operator's command gives the same verdict, with and without
// --explain, and its exit status says it.
TEST(MutationCorpus, CheckCommandGivesTheRecordedVerdicts) {
  const std::vector<Recorded> record = readRecord();
  ASSERT_FALSE(record.empty());
  // The record was made against "/", which check reads relative paths against.
  const std::filesystem::path saved = std::filesystem::current_path();
  // The change affects the whole process. The record is read earlier, so a relative path to it
  // would still resolve.
  ASSERT_EQ(chdir("/"), 0);
  std::size_t wrong = 0;
  for (const Recorded& r : record) {
    for (const bool explain : {false, true}) {
      std::vector<std::string> words;
      if (explain) {
        words.emplace_back("--explain");
      }
      // By convention this ends the options, so a mutated path that starts with a dash still
      // stands as the path.
      words.emplace_back("--");
      words.push_back(r.request.path);
      words.insert(words.end(), r.request.arguments.begin(), r.request.arguments.end());
      std::istringstream in;
      std::ostringstream out;
      std::ostringstream err;
      const int status = tools::checkMain(words, in, out, err);
      // Only the start of the output is compared: the verdict ends its line without --explain, and
      // is followed by a colon and the reason with it.
      const std::string expected = std::string(r.allowed ? "allowed" : "refused") + (explain ? ": " : "\n");
      // Any status other than 0 for allowed or 1 for refused counts as wrong, as does any text on
      // the error stream. A record can count twice, once for each form.
      if ((status != (r.allowed ? 0 : 1) || !out.str().starts_with(expected) || !err.str().empty()) && wrong++ < 20) {
        ADD_FAILURE() << r.request.path << " " << describe(r.request.arguments) << "exit " << status << ": "
                      << out.str() << err.str();
      }
    }
  }
  // Restores the directory for later tests in this process. ADD_FAILURE does not return, so
  // mismatches in the loop still reach this line.
  std::filesystem::current_path(saved);
  EXPECT_EQ(wrong, 0U);
}

}  // namespace
}  // namespace ulmik::testing
