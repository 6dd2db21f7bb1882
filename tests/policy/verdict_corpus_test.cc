// A fixed corpus of requests, built here from hand-written word pools (not
// from the grammar tables), and the verdict the policy gave each of them
// when the corpus was recorded. A change to the grammar's code that changes
// any verdict fails here and names the requests whose answer moved.
//
// The corpus is generated, not stored: a deterministic generator draws each
// position of a request shape from its pool, then bends some draws (a word
// dropped, one added, two swapped). The recorded answers live in
// verdict_corpus.expected, one hex digit per four requests. To record them
// again after an intended change of verdicts:
//   ULMIK_RECORD_VERDICTS=$PWD/tests/policy/verdict_corpus.expected
//   build/tests/policy_tests --gtest_filter='VerdictCorpus.*'
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "policy/command_policy.h"
#include "verdict_table.h"

namespace ulmik::testing {
namespace {

using Words = std::vector<std::string>;
// A pool item is one or more words: an option and its value travel together.
using Pool = std::vector<Words>;

// The path stays apart from the arguments, as isCommandAllowed takes them; arguments[0] is the
// first word after the tool, not the tool.
struct Request {
  std::string path;
  Words arguments;
};

// A small fixed generator, so that the corpus is the same on every machine.
class Draws {
 public:
  // Unsigned arithmetic wraps modulo 2^64 by definition, which makes the sequence the same
  // everywhere. The shift keeps the upper 31 bits, because the low bits of such a generator repeat
  // quickly: the lowest one merely alternates.
  std::uint64_t next() {
    state_ = state_ * 6364136223846793005ULL + 1442695040888963407ULL;
    return state_ >> 33;
  }
  // Gives 0 to n - 1; n must not be 0, since the remainder would be undefined. Each call advances
  // the state once, so a draw added or removed anywhere shifts what later requests are made of.
  std::size_t below(std::size_t n) { return static_cast<std::size_t>(next() % n); }

 private:
  // Part of the recorded corpus: another start value gives other requests, and the record no
  // longer fits.
  std::uint64_t state_ = 0x5eed;
};

// Makes each string an item of one word. Repeated strings are kept and act as weights: {"-name",
// "-name", "-Name"} yields "-name" in two draws of three.
Pool words(std::initializer_list<const char*> list) {
  Pool pool;
  for (const char* w : list) {
    pool.push_back({w});
  }
  return pool;
}

// Copies the items in the order given. Pools built at namespace scope are initialized in the order
// of their definitions, so a pool passed here must be defined above its use.
Pool joined(std::initializer_list<Pool> pools) {
  Pool all;
  for (const Pool& p : pools) {
    all.insert(all.end(), p.begin(), p.end());
  }
  return all;
}

// Each pair differs by a single character, so a verdict that turns on that length differs between
// its two members.
const std::string n127 = repeated("n", 127);
const std::string n128 = repeated("n", 128);
const std::string h255 = repeated("h", 255);
const std::string h256 = repeated("h", 256);

// Mixes plain identifiers with near misses: padding, another case, a missing or non-ASCII digit
// ("\xd9\xa3" is one Arabic-Indic digit in UTF-8) and a trailing newline.
const Pool disks = words({"disk2", "disk2s1", "disk3s2s1", " disk4 ", "disk", "disk2x", "Disk2", "disk-1", "disk0s",
                          "disk\xd9\xa3", "disk2s1\n"});
const Pool wholeDisks = words({"disk2", "disk10", " disk2 ", "disk2s1"});
const Pool slices = words({"disk3s2", "disk3s2s1", "\tdisk3s2", "disk3", "disk3s"});
const Pool formats =
    words({"APFS", "APFSX", "JHFS+", "ExFAT", "MS-DOS FAT32", "Free Space", "free", "FREE", "apfs", "APFS (Encrypted)",
           "APFS (Case-sensitive, Encrypted)", " APFS ", "Bad;Format", "", "HFS+ (Journaled)", "Linux ext4"});
// ABCDEFGHIJK and ABCDEFGHIJKL have 11 and 12 characters, either side of the longest FAT label. In
// the last entry the hex escape ends before "t", which is no hex digit.
const Pool names = words({"Data", "free", "Free", "FREE ", "a/b", "a:b", "a.b", "a;b", "", " x ", "ABCDEFGHIJK",
                          "ABCDEFGHIJKL", "Macintosh HD", "n\tm", "\xc3\xa9t\xc3\xa9"});
const Pool longNames = {{n127}, {n128}};
const Pool sizes = words({"0", "R", "10G", "1.5T", "50%", "limits", "mapsize", "10", "10X", "-1G", " 20g ", "1.G"});
const Pool schemes = words({"GPT", "MBR", "APM", "gpt", " GPT "});
// The twenty nines exceed the largest unsigned 64-bit number; the last entry of processors,
// 18446744073709551615, is exactly that number.
const Pool counts = words({"0", "1", "2", "3", "-1", "+1", "01", "x", " 1", "99999999999999999999"});
const Pool devices = words({"disk2s1", "/Volumes/Data", "/", "/a/../b", "relative", "/Volumes/x\n", "disk5"});
const Pool uuids =
    words({"disk", "DISK", "0F3C2A1B-1111-2222-3333-444455556666", "0f3c2a1b-1111-2222-3333-444455556666",
           "0F3C2A1B111122223333444455556666", "{0F3C2A1B-1111-2222-3333-444455556666}"});
const Pool roles = words({"0", "clear", "CLEAR", "V", "vD", "BRVITSDEXHCY", "Z", "", "v d"});
const Pool hints = joined({words({"my hint", "", "a\nb", " spaced "}), {{h255}, {h256}}});
const Pool mountPoints = words({"/Volumes/Data", "/", "/a/../b", "relative", "/mnt/x\r", "/mnt/y"});
const Pool flags = words({"-noEFI", "force", "-force", "-name", "-user", "-stdinpassphrase", "-nomount", "-verify",
                          "-clear", "-hint", "-recoverykeychain", "-oldStdinpassphrase", "-newStdinpassphrase"});
const Pool processors = words({"0", "1", "1023", "1024", "-1", "+3", "007", "x", "", "18446744073709551615"});

// The bare "-mountpoint" has no value, so whatever is drawn next stands where its value would:
// followed by {"-nomount"}, the words read "-mountpoint -nomount".
const Pool addVolumeOptions = {{"-stdinpassphrase"},
                               {"-passphraseHint", "hint"},
                               {"-passphraseHint", ""},
                               {"-reserve", "10G"},
                               {"-reserve", "limits"},
                               {"-quota", "5G"},
                               {"-role", "V"},
                               {"-role", ""},
                               {"-role", "v"},
                               {"-group", "disk3s1"},
                               {"-groupWith", "disk3"},
                               {"-sibling", "disk3s4"},
                               {"-nomount"},
                               {"-mountpoint", "/mnt/a"},
                               {"-mountpoint", "/"},
                               {"-mountpoint"},
                               {"-bogus"},
                               {"-user", "disk"}};
const Pool unlockOptions = {{"-user", "disk"},
                            {"-user", "0F3C2A1B-1111-2222-3333-444455556666"},
                            {"-user", "nobody"},
                            {"-recoverykeychain", "/Volumes/K/kc"},
                            {"-recoverykeychain", "rel"},
                            {"-stdinpassphrase"},
                            {"-nomount"},
                            {"-verify"},
                            {"-systemreadwrite"},
                            {"-mountpoint", "/mnt/u"},
                            {"-passphrase", "x"},
                            {"-user"}};

// One request shape: a fixed head, then one draw per position, then a tail
// of 0..maxTail draws from `tail`.
struct Shape {
  std::string path;
  Words head;
  // Points at the pools instead of copying them, so they must outlive the shape; the
  // namespace-scope constants do.
  std::vector<const Pool*> positions;
  // Null means no tail, and then no draw is spent on its length either.
  const Pool* tail = nullptr;
  // Counts items, not words: 3 draws from tripletItems add nine words, as do 9 draws from triplet.
  std::size_t maxTail = 0;
};

// Draws single words from 43, so a format, a name and a size in that order come up only about once
// in 28 tries (16 * 15 * 12 of 43^3). tripletItems keeps the three together so that longer
// requests can be well formed.
const Pool triplet = joined({formats, names, sizes});
const Pool anyWord = joined({disks, formats, names, sizes, schemes, counts, flags});
const Pool tripletItems = {{"APFS", "Data", "10G"},       {"Free Space", "free", "0"},     {"JHFS+", "Mac", "50%"},
                           {"free", "FREE", "R"},         {"ExFAT", "ABCDEFGHIJKL", "1G"}, {"Free Space", "Data", "1G"},
                           {"MS-DOS FAT32", "a.b", "1G"}, {"APFS", "Data", "limits"},      {"APFS", "a/b", "1G"},
                           {"Linux ext4", "L", "5G"}};
// Five of the eight entries are a plain 1, 2 or 3, which gives the count a fair chance of matching
// the up to three triplets drawn after it.
const Pool smallCounts = words({"1", "2", "3", "1", "2", "0", "+2", " 2"});
const Pool nameFlag = words({"-name", "-name", "-Name"});
const Pool userFlag = words({"-user", "-user", "-User", "-stdinpassphrase"});
const Pool stdinFlag = words({"-stdinpassphrase", "-stdinpassphrase", "-passphrase", "-user"});
const Pool oldFlag = words({"-oldStdinpassphrase", "-oldStdinpassphrase", "-newStdinpassphrase"});
const Pool newFlag = words({"-newStdinpassphrase", "-newStdinpassphrase", "-oldStdinpassphrase"});
const Pool hintFlag = words({"-hint", "-clear", "-hint", "-Hint"});
const Pool encryptWords = joined({words({"-user", "-stdinpassphrase", "-oldStdinpassphrase"}), uuids});

// The order of the shapes is part of the corpus: they draw from one generator in turn, so a shape
// inserted or removed changes the requests of those after it and calls for a new record.
std::vector<Shape> shapes() {
  const std::string d = "/usr/sbin/diskutil";
  const std::string c = "/usr/bin/cpuctl";
  return {
      {c, {"list"}, {}, &processors, 1},
      {c, {"offline"}, {&processors}, &processors, 1},
      {c, {"online"}, {&processors}, &processors, 1},
      {c, {}, {&flags}, &processors, 2},
      {d, {"eraseDisk"}, {&formats, &names, &schemes, &wholeDisks}},
      {d, {"eraseDisk", "-noEFI"}, {&formats, &names, &schemes, &wholeDisks}},
      {d, {"eraseDisk"}, {&flags, &formats, &longNames, &schemes, &wholeDisks}},
      {d, {"eraseVolume"}, {&formats, &names, &slices}},
      {d, {"eraseVolume"}, {&formats, &longNames, &slices}},
      {d, {"partitionDisk"}, {&wholeDisks, &counts, &schemes}, &triplet, 9},
      {d, {"partitionDisk"}, {&wholeDisks, &smallCounts, &schemes}, &tripletItems, 3},
      {d, {"partitionDisk", "-noEFI"}, {&wholeDisks, &smallCounts, &schemes}, &tripletItems, 3},
      {d, {"addPartition"}, {&devices, &formats, &names, &sizes}, &anyWord, 1},
      {d, {"splitPartition"}, {&devices, &counts}, &triplet, 9},
      {d, {"splitPartition"}, {&devices, &smallCounts}, &tripletItems, 3},
      {d, {"resizeVolume"}, {&devices, &sizes}, &tripletItems, 2},
      {d, {"apfs", "resizeContainer"}, {&disks, &sizes}, &tripletItems, 2},
      {d, {"mergePartitions"}, {&formats, &names, &slices, &slices}},
      {d, {"mergePartitions", "force"}, {&formats, &names, &slices, &slices}},
      {d, {"resizeVolume"}, {&devices, &sizes}, &triplet, 6},
      {d, {"repairVolume"}, {&devices}, &anyWord, 1},
      {d, {"verifyDisk"}, {&wholeDisks}, &anyWord, 1},
      {d, {"repairDisk"}, {&wholeDisks}, &anyWord, 1},
      {d, {"resetUserPermissions"}, {&mountPoints, &processors}, &anyWord, 1},
      {d, {"resetUserPermissions", "/"}, {&counts}},
      {d, {"apfs", "createContainer"}, {&disks}, &anyWord, 1},
      {d, {"apfs", "deleteVolume"}, {&slices}, &anyWord, 1},
      {d, {"apfs", "lockVolume"}, {&slices}, &anyWord, 1},
      {d, {"apfs", "addVolume"}, {&disks, &formats, &names}, &addVolumeOptions, 4},
      {d, {"apfs", "eraseVolume"}, {&slices, &nameFlag, &names}, &addVolumeOptions, 4},
      {d, {"apfs", "eraseVolume"}, {&slices}, &addVolumeOptions, 3},
      {d, {"apfs", "deleteContainer"}, {&disks}, &triplet, 3},
      {d, {"apfs", "deleteContainer", "-force"}, {&slices}, &triplet, 3},
      {d, {"apfs", "deleteContainer", "-force"}, {&slices, &formats, &names, &sizes}},
      {d, {"apfs", "resizeContainer"}, {&disks, &sizes}, &triplet, 6},
      {d, {"apfs", "encryptVolume"}, {&slices}, &encryptWords, 4},
      {d, {"apfs", "encryptVolume"}, {&slices, &userFlag, &uuids, &stdinFlag}, &anyWord, 1},
      {d, {"apfs", "changePassphrase"}, {&slices, &userFlag, &uuids, &oldFlag, &newFlag}, &anyWord, 1},
      {d, {"apfs", "setPassphraseHint"}, {&slices, &userFlag, &uuids, &hintFlag}, &hints, 2},
      {d, {"apfs", "changeVolumeRole"}, {&slices, &roles}, &anyWord, 1},
      {d, {"apfs", "unlockVolume"}, {&slices}, &unlockOptions, 5},
      {d, {"apfs", "decryptVolume"}, {&slices}, &unlockOptions, 4},
      {d, {"apfs"}, {&flags}, &anyWord, 2},
      {d, {}, {&anyWord}, &anyWord, 3},
  };
}

// The shell's chains: cpuctl commands joined by separators of every kind.
Request shellRequest(Draws& draws) {
  // Each item is one string holding a whole command, hence the [0] below. The empty one leaves
  // nothing between two separators.
  static const Pool commands = {{"/usr/bin/cpuctl list"},
                                {"/usr/bin/cpuctl offline 3"},
                                {"/usr/bin/cpuctl online 1023"},
                                {"/usr/bin/cpuctl online 1024"},
                                {"cpuctl list"},
                                {"/usr/bin/cpuctl  list "},
                                {"/usr/bin/cpuctl\tlist"},
                                {"/usr/bin/cpuctl list x"},
                                {"/usr/sbin/diskutil list"},
                                {"/usr/bin/cpuctl $(id)"},
                                {""},
                                {"/usr/bin/cpuctl offline 0x1"}};
  static const Pool separators = words({"&&", " && ", "&", "||", ";", "\n", " &&  && ", "&&&"});
  std::string script;
  // One to four pieces; a single piece gets no separator.
  const std::size_t pieces = 1 + draws.below(4);
  for (std::size_t i = 0; i < pieces; ++i) {
    if (i > 0) {
      script += separators[draws.below(separators.size())][0];
    }
    script += commands[draws.below(commands.size())][0];
  }
  // "-c" is drawn three times in five, and "/bin/sh" below twice in six, so that a usable script
  // often meets a usable option and path.
  static const Pool options = words({"-c", "-c", "-c", "-e", "-ec"});
  Words arguments = {options[draws.below(options.size())][0], script};
  if (draws.below(10) == 0) {
    arguments.emplace_back("extra");
  }
  static const Pool paths = words({"/bin/sh", "/bin/sh", "/bin//sh", "/private/bin/sh", "/bin/bash", "bin/sh"});
  return {paths[draws.below(paths.size())][0], arguments};
}

// Changes the list in at most three of eight cases. The cases use different numbers of draws,
// which is harmless as long as the same state always takes the same path.
void bend(Draws& draws, Words& arguments) {
  switch (draws.below(8)) {
    case 0:
      if (!arguments.empty()) {
        arguments.erase(arguments.begin() + static_cast<std::ptrdiff_t>(draws.below(arguments.size())));
      }
      break;
    case 1: {
      // Each draw in a statement of its own: the order in which a call's
      // arguments are evaluated differs between compilers, and the corpus
      // must be the same from every one (the word was drawn first when the
      // verdicts were recorded).
      const std::string& word = anyWord[draws.below(anyWord.size())][0];
      // The added 1 lets the word also go after the last argument.
      const std::size_t at = draws.below(arguments.size() + 1);
      arguments.insert(arguments.begin() + static_cast<std::ptrdiff_t>(at), word);
    } break;
    case 2:
      // The two positions may coincide, and then nothing changes; with two words that happens in
      // half the swaps.
      if (arguments.size() >= 2) {
        const std::size_t second = draws.below(arguments.size());
        const std::size_t first = draws.below(arguments.size());
        std::swap(arguments[first], arguments[second]);
      }
      break;
    default:
      break;  // most draws stay as the shape made them
  }
}

const Pool toolPaths =
    words({"/usr/sbin/diskutil", "/private/usr/sbin/diskutil", "usr/sbin/diskutil", "/usr/sbin/../sbin/diskutil",
           "/usr/sbin/diskutil/", "/usr/sbin/diskutil2", "/private/private/usr/sbin/diskutil"});

// Builds 130000 requests: 2500 for each of the 44 shapes, then 20000 for the shell. For a shape
// the draws run in a fixed order: positions, tail length, tail, bend, path. Moving one of these
// steps changes the corpus even if the code looks equivalent.
std::vector<Request> corpus() {
  constexpr std::size_t drawsPerShape = 2500;
  constexpr std::size_t shellRequests = 20000;
  Draws draws;
  std::vector<Request> requests;
  for (const Shape& shape : shapes()) {
    for (std::size_t n = 0; n < drawsPerShape; ++n) {
      Words arguments = shape.head;
      for (const Pool* pool : shape.positions) {
        const Words& item = (*pool)[draws.below(pool->size())];
        arguments.insert(arguments.end(), item.begin(), item.end());
      }
      if (shape.tail != nullptr) {
        const std::size_t count = draws.below(shape.maxTail + 1);
        for (std::size_t i = 0; i < count; ++i) {
          const Words& item = (*shape.tail)[draws.below(shape.tail->size())];
          arguments.insert(arguments.end(), item.begin(), item.end());
        }
      }
      bend(draws, arguments);
      std::string path = shape.path;
      // The second condition draws only when the first holds, so cpuctl requests spend no draw
      // here. One diskutil request in eight takes a path from toolPaths, which includes the usual
      // one.
      if (path.ends_with("diskutil") && draws.below(8) == 0) {
        path = toolPaths[draws.below(toolPaths.size())][0];
      }
      requests.push_back({path, std::move(arguments)});
    }
  }
  for (std::size_t n = 0; n < shellRequests; ++n) {
    requests.push_back(shellRequest(draws));
  }
  return requests;
}

// The first request of a group sets the lowest bit: allowed, refused, allowed, allowed gives 1 + 4
// + 8 = 13, written "d". A last group of fewer than four leaves its upper bits 0.
std::string verdictDigits(const std::vector<Request>& requests) {
  std::string digits;
  for (std::size_t at = 0; at < requests.size(); at += 4) {
    unsigned nibble = 0;
    for (std::size_t i = 0; i < 4 && at + i < requests.size(); ++i) {
      const Request& r = requests[at + i];
      nibble |= (policy::isCommandAllowed(r.path, r.arguments, "/") ? 1U : 0U) << i;
    }
    digits += "0123456789abcdef"[nibble];
    // Breaks the text after 64 digits; with the newline a full line takes 65 characters, which is
    // why the remainder is taken by 65.
    if (digits.size() % 65 == 64) {
      digits += '\n';
    }
  }
  return digits;
}

// Returns the file byte for byte, so a final newline added by an editor counts towards its size. A
// file that cannot be opened gives an empty string, which the size check in the test then reports.
std::string recorded() {
  std::ifstream in(VERDICT_CORPUS_EXPECTED);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

TEST(VerdictCorpus, EveryRecordedVerdictStands) {
  const std::vector<Request> requests = corpus();
  const std::string now = verdictDigits(requests);
  if (const char* target = std::getenv("ULMIK_RECORD_VERDICTS")) {
    // The temporary stream closes at the end of this statement, so the record is written out
    // before the skip, which leaves the test without comparing anything.
    std::ofstream(target) << now;
    GTEST_SKIP() << "recorded " << requests.size() << " verdicts in " << target;
  }
  const std::string then = recorded();
  // Must stop the test, not just note a failure: the loop reads both texts at the same index, up
  // to the length of the new one.
  ASSERT_EQ(then.size(), now.size()) << "the corpus or its record changed shape";
  std::size_t reported = 0;
  std::size_t request = 0;
  for (std::size_t i = 0; i < now.size(); ++i) {
    // A newline stands for no request, so the request index must not advance here.
    if (now[i] == '\n') {
      continue;
    }
    const unsigned a = static_cast<unsigned>(std::stoi(std::string(1, then[i]), nullptr, 16));
    const unsigned b = static_cast<unsigned>(std::stoi(std::string(1, now[i]), nullptr, 16));
    for (std::size_t bit = 0; bit < 4 && request + bit < requests.size(); ++bit) {
      // The counter goes up for each changed verdict, but only the first 20 are printed. With 23
      // changes, 20 requests are named and the last check still shows 23.
      if (((a >> bit) & 1U) != ((b >> bit) & 1U) && reported++ < 20) {
        const Request& r = requests[request + bit];
        ADD_FAILURE() << r.path << " " << describe(r.arguments) << "was " << ((a >> bit) & 1U ? "allowed" : "refused");
      }
    }
    request += 4;
  }
  EXPECT_EQ(reported, 0U) << "verdicts changed";
}

// Builds the corpus afresh; a new Draws starts from the same state, so these are the requests the
// other test judges.
TEST(VerdictCorpus, ReachesBothVerdicts) {
  // A corpus that only ever refuses would guard nothing.
  const std::vector<Request> requests = corpus();
  std::size_t allowed = 0;
  for (const Request& r : requests) {
    allowed += policy::isCommandAllowed(r.path, r.arguments, "/") ? 1 : 0;
  }
  // For 130000 requests, more than 6500 and fewer than 65000 must be allowed.
  EXPECT_GT(allowed, requests.size() / 20);
  EXPECT_LT(allowed, requests.size() / 2);
}

}  // namespace
}  // namespace ulmik::testing
