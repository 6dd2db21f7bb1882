/*
 * Drives file signing and its verification end to end: requirement text is compiled, files are
 * signed with certificates made on the spot, and the verdicts on them are compared with tables of
 * expected statuses. The fixture makes one root and one intermediate for the whole suite, then
 * gives each test an empty directory, anchors holding the root, and the compiled requirement. A
 * test usually writes content, signs it with a leaf, and hands a fresh read-only descriptor to the
 * verifier. A signed file is content, then signature blob, then a trailer with both lengths, and
 * the tampering cases cut and splice at those borders. The last two tests cover the verdict cache
 * and finding a process's executable through its pidfd.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/x509v3.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "dev-identity/certificate_factory.h"
#include "platform/codesign/guest_code.h"
#include "platform/codesign/requirement.h"
#include "platform/codesign/signer.h"
#include "platform/codesign/verdict_cache.h"
#include "platform/codesign/verifier.h"

namespace ulmik::codesign {
namespace {

using devpki::Identity;
using devpki::LeafOptions;
using devpki::LeafUsage;
using devpki::Validity;
using process::UniqueFd;

// The fixture's requirement is built from this value and the identifier below, so a leaf with this
// OU and a file signed under the default identifier meet it. Refusal cases change one of them at a
// time.
constexpr const char* team = "TEAMID0001";
constexpr const char* identifier = "com.example.client";
// Three clauses joined by "and": identifier, anchor, and the leaf's OU. The first row of the table
// below counts them.
const std::string requirementText = std::string("identifier \"") + identifier +
                                    "\" and anchor apple generic and certificate leaf[subject.OU] = \"" + team + "\"";

// A text that breaks the grammar is told apart from one that is well formed but uses a construct
// outside the subset. Keywords are case-sensitive, so "AND" is invalid, while "or" is recognised
// and reported as unsupported.
TEST(CompileRequirement, TakesTheSubsetAndTellsInvalidFromUnsupported) {
  const struct {
    std::string text;
    Status status;
    // Zero in each refused row: a failed compilation must not hand back the clauses it had read
    // before the error. In `identifier "a" and` the first clause is complete, yet none may remain.
    std::size_t clauses;
  } cases[] = {
      {requirementText, errSecSuccess, 3},
      {"identifier \"a\"", errSecSuccess, 1},
      {"anchor apple generic", errSecSuccess, 1},
      {"  certificate leaf[subject.OU] = \"T\" and identifier \"a \\\"q\\\"\"\n", errSecSuccess, 2},
      {"", errSecCSReqInvalid, 0},
      {"identifier", errSecCSReqInvalid, 0},
      {"identifier a", errSecCSReqInvalid, 0},
      {"identifier \"a", errSecCSReqInvalid, 0},
      {"identifier \"a\" and", errSecCSReqInvalid, 0},
      {"identifier \"a\" identifier \"b\"", errSecCSReqInvalid, 0},
      {"Identifier \"a\"", errSecCSReqInvalid, 0},
      {"identifier \"a\" AND anchor apple generic", errSecCSReqInvalid, 0},
      {"garbage", errSecCSReqInvalid, 0},
      {"identifier \"a\" ; x", errSecCSReqInvalid, 0},
      {"identifier \"a\" or identifier \"b\"", errSecCSReqUnsupported, 0},
      {"anchor apple", errSecCSReqUnsupported, 0},
      {"anchor trusted", errSecCSReqUnsupported, 0},
      {"certificate root = H\"00\"", errSecCSReqUnsupported, 0},
      {"certificate leaf[subject.CN] = \"x\"", errSecCSReqUnsupported, 0},
      {"info[CFBundleVersion] = \"1\"", errSecCSReqUnsupported, 0},
      {"!identifier \"a\"", errSecCSReqUnsupported, 0},
      {"(identifier \"a\")", errSecCSReqUnsupported, 0},
      {"cdhash H\"00\"", errSecCSReqUnsupported, 0},
  };
  for (const auto& c : cases) {
    const CompiledRequirement compiled = compileRequirement(c.text);
    // The reason goes into the message because the two error statuses alone do not show where the
    // parser stopped.
    EXPECT_EQ(compiled.verdict.status, c.status) << c.text << ": " << compiled.verdict.reason;
    EXPECT_EQ(compiled.requirement.clauses.size(), c.clauses) << c.text;
  }
}

// A test PKI made at test time, and files signed with it.
class Codesign : public ::testing::Test {
 protected:
  // Runs once before the first test of the suite, so the tests share these two identities. The
  // root must exist first, since it signs the intermediate.
  static void SetUpTestSuite() {
    authority_ = std::make_unique<Identity>(devpki::makeAuthority("Test Root"));
    intermediate_ = std::make_unique<Identity>(devpki::makeIntermediate("Test Intermediate", *authority_));
  }
  // Releases the intermediate before the root that issued it, while the test program is still
  // running normally.
  static void TearDownTestSuite() {
    intermediate_.reset();
    authority_.reset();
  }

  // The ASSERT macros matter here: after a fatal failure in SetUp, GoogleTest skips the test body,
  // so no test runs with an empty directory name or without anchors.
  void SetUp() override {
    // An array and not a pointer to a literal, because mkdtemp writes the chosen name over the six
    // X characters in place.
    char pattern[] = "/tmp/ulmik-codesign-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    directory_ = pattern;
    // The root alone becomes an anchor. A leaf issued by the intermediate can therefore be traced
    // to it just because the signature carries the intermediate along.
    Checked<TrustAnchors> loaded = loadTrustAnchors(authority_->certificatePem());
    ASSERT_TRUE(loaded.ok()) << loaded.verdict().reason;
    anchors_ = std::move(*loaded);
    // Compiled from the same text that the first test counts clauses in, so a parser error shows
    // up there as well as here.
    const CompiledRequirement compiled = compileRequirement(requirementText);
    ASSERT_TRUE(compiled.verdict.ok());
    requirement_ = compiled.requirement;
  }
  void TearDown() override { std::filesystem::remove_all(directory_); }

  // A leaf for `units`, signed by `issuer` (self-signed when null).
  static Identity leaf(std::vector<std::string> units, const Identity* issuer, LeafUsage usage = LeafUsage::codeSigning,
                       Validity validity = Validity::current) {
    // The defaults give a leaf fit for signing: code signing usage and current dates. A test
    // overrides the one property it is about and leaves the rest valid, so that a refusal has a
    // single cause.
    LeafOptions options;
    options.organizationalUnits = std::move(units);
    options.usage = usage;
    options.validity = validity;
    return devpki::makeLeaf(options, issuer);
  }

  // Fills the file with a run of 23 letters repeated from `seed`: with 'a', byte 0 is 'a', byte 22
  // is 'w' and byte 23 is 'a' again. Opening truncates an existing file, so using a name again
  // starts from unsigned content. The stream is a temporary, so the bytes are flushed before the
  // path is returned.
  std::string content(const std::string& name, std::size_t size, char seed = 'a') {
    std::string bytes(size, '\0');
    for (std::size_t i = 0; i < size; ++i) {
      bytes[i] = static_cast<char>(seed + static_cast<char>(i % 23));
    }
    const std::string path = directory_ + "/" + name;
    std::ofstream(path, std::ios::binary) << bytes;
    return path;
  }

  // Supplies the suite's intermediate as the chain whoever issued the signer. For a leaf of
  // another authority, or a self-signed one, that chain does not connect to the leaf, which the
  // chain refusals below rely on.
  SigningResult sign(const std::string& path, const Identity& signer, const std::string& id = identifier,
                     LeafCheck leafCheck = LeafCheck::required) {
    SigningIdentity identity{signer.certificatePem(), signer.privateKeyPem(), intermediate_->certificatePem()};
    return signFile(path, identity, id, leafCheck);
  }

  // Opens the file anew for each check, so the verdict is about what the path holds now, even
  // after signing has put another file there.
  Verdict check(const std::string& path) {
    const UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    return checkValidity(fd.get(), requirement_, anchors_);
  }

  static std::string read(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
  }
  // Truncates first, so a short case written after a longer one leaves no tail of the earlier
  // bytes, where a trailer could still be found.
  static void write(const std::string& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
  }

  // Held by pointer because the identities are made in SetUpTestSuite and not at static
  // initialisation. The tests only read them, so their order does not matter.
  static std::unique_ptr<Identity> authority_;
  static std::unique_ptr<Identity> intermediate_;
  std::string directory_;
  TrustAnchors anchors_;
  Requirement requirement_;
};

std::unique_ptr<Identity> Codesign::authority_;
std::unique_ptr<Identity> Codesign::intermediate_;

TEST_F(Codesign, SignedByTheTeamThroughAnIntermediateIsAccepted) {
  const Identity teamLeaf = leaf({team}, intermediate_.get());
  const std::string path = content("client", 100000);
  ASSERT_TRUE(sign(path, teamLeaf).ok());
  const Verdict verdict = check(path);
  EXPECT_EQ(verdict.status, errSecSuccess) << verdict.reason;
  // Signing again replaces the signature instead of signing it.
  ASSERT_TRUE(sign(path, teamLeaf).ok());
  EXPECT_EQ(check(path).status, errSecSuccess);
  EXPECT_EQ(std::filesystem::file_size(path), read(path).size());
}

// Reads the stored signature back piece by piece, so a wrong field is named here instead of
// showing up as a failed verdict elsewhere.
TEST_F(Codesign, SignatureHoldsTheCodeDirectoryAndTheChain) {
  const Identity teamLeaf = leaf({team}, intermediate_.get());
  const std::string path = content("client", 4321);
  // Kept from before signing, as the signed file also holds the blob and the trailer and no longer
  // equals its content.
  const std::string unsignedBytes = read(path);
  ASSERT_TRUE(sign(path, teamLeaf).ok());
  const UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  const Checked<StoredSignature> stored = readSignature(fd.get());
  ASSERT_TRUE(stored.ok()) << stored.verdict().reason;
  // The content length is stored twice, in the trailer and in the code directory inside the blob.
  // Both must give 4321, the size before signing.
  EXPECT_EQ(stored->trailer.contentLength, unsignedBytes.size());
  const Checked<DecodedSignature> decoded = decodeSignature(stored->blob);
  ASSERT_TRUE(decoded.ok()) << decoded.verdict().reason;
  EXPECT_EQ(decoded->directory.identifier, identifier);
  EXPECT_EQ(decoded->directory.contentLength, unsignedBytes.size());
  std::array<std::uint8_t, 32> hash{};
  // Hashes the original bytes with OpenSSL directly, so the expected value does not come from the
  // code under test.
  ASSERT_EQ(EVP_Digest(unsignedBytes.data(), unsignedBytes.size(), hash.data(), nullptr, EVP_sha256(), nullptr), 1);
  EXPECT_EQ(decoded->directory.contentHash, hash);
  EXPECT_EQ(organizationalUnits(decoded->signer.get()), std::vector<std::string>{team});
  EXPECT_EQ(sk_X509_num(decoded->certificates.get()), 2);  // the leaf and the intermediate
}

// `leaf` without its extended key usage, signed again by `issuer`.
Identity withoutExtendedKeyUsage(Identity leaf, const Identity& issuer) {
  // The -1 starts the search at the first extension; a negative result would mean the leaf had no
  // such extension to remove.
  const int at = X509_get_ext_by_NID(leaf.certificate.get(), NID_ext_key_usage, -1);
  EXPECT_GE(at, 0);
  // X509_delete_ext detaches the extension and passes its ownership to the caller, so it has to be
  // freed here.
  X509_EXTENSION_free(X509_delete_ext(leaf.certificate.get(), at));
  // Removing an extension changes the signed part of the certificate. Without a new signature by
  // the issuer the leaf would be broken in a second way, and the case would no longer be about the
  // usage alone. X509_sign returns the signature's size, hence the comparison with zero.
  EXPECT_GT(X509_sign(leaf.certificate.get(), issuer.key.get(), EVP_sha256()), 0);
  return leaf;
}

// Each refusal must name its kind, the input at fault and a reason, and must leave both the file
// and its directory as they were.
TEST_F(Codesign, SigningRefusesBadInputsAndUnfitLeavesAndLeavesTheFileAlone) {
  const Identity teamLeaf = leaf({team}, intermediate_.get());
  // Same OU and same issuer as the first leaf, so taking its key makes a mismatch of key and
  // certificate and nothing else.
  const Identity otherLeaf = leaf({team}, intermediate_.get());
  const SigningIdentity good{teamLeaf.certificatePem(), teamLeaf.privateKeyPem(), intermediate_->certificatePem()};
  // Copies the valid identity and lets the caller spoil one field of the copy, so cases do not
  // affect each other.
  const auto with = [&](auto change) {
    SigningIdentity identity = good;
    change(identity);
    return identity;
  };
  // Pairs a leaf with its own key, so these cases get past the key check and are refused for what
  // the certificate says.
  const auto signedBy = [&](const Identity& signer) {
    return SigningIdentity{signer.certificatePem(), signer.privateKeyPem(), intermediate_->certificatePem()};
  };
  // Has proper PEM framing around bytes that are no certificate. That gives "does not parse",
  // where plain text without framing gives "no certificate found".
  const std::string brokenPem = "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n";
  const std::string notForCode = "the certificate cannot sign code: ";
  const struct {
    const char* name;
    SigningIdentity identity;
    std::string id;
    SigningFailure failure;
    SigningInput input;
    // A fragment to be found within the reported reason. The last row's fragment spans two defects
    // joined by "; ", which shows that the signer collects them instead of stopping at the first.
    std::string reason;
  } cases[] = {
      {"empty identifier", good, "", SigningFailure::badInput, SigningInput::identifier, "identifier must be"},
      {"identifier with a line break", good, "com.example\nx", SigningFailure::badInput, SigningInput::identifier,
       "identifier must be"},
      {"identifier with a NUL", good, std::string("com.example\0x", 13), SigningFailure::badInput,
       SigningInput::identifier, "identifier must be"},
      {"identifier too long", good, std::string(maximumIdentifierLength + 1, 'i'), SigningFailure::badInput,
       SigningInput::identifier, "identifier must be"},
      {"no certificate", with([](SigningIdentity& i) { i.certificatePem = "text"; }), identifier,
       SigningFailure::badInput, SigningInput::certificate, "no certificate found"},
      {"key that does not parse", with([](SigningIdentity& i) { i.privateKeyPem = "text"; }), identifier,
       SigningFailure::badInput, SigningInput::key, "private key does not parse"},
      {"chain that does not parse", with([&](SigningIdentity& i) { i.chainPem = brokenPem; }), identifier,
       SigningFailure::badInput, SigningInput::chain, "a certificate does not parse"},
      // Leaves the helper could never accept: refused before the file is read.
      {"key of another certificate", with([&](SigningIdentity& i) { i.privateKeyPem = otherLeaf.privateKeyPem(); }),
       identifier, SigningFailure::unfitIdentity, SigningInput::key, "private key does not belong to the certificate"},
      {"no extended key usage", signedBy(withoutExtendedKeyUsage(leaf({team}, intermediate_.get()), *intermediate_)),
       identifier, SigningFailure::unfitIdentity, SigningInput::certificate,
       notForCode + "it has no extended key usage (code signing needs codeSigning)"},
      {"email protection only", signedBy(leaf({team}, intermediate_.get(), LeafUsage::emailProtection)), identifier,
       SigningFailure::unfitIdentity, SigningInput::certificate,
       notForCode + "its extended key usage does not include codeSigning"},
      {"no OU", signedBy(leaf({}, intermediate_.get())), identifier, SigningFailure::unfitIdentity,
       SigningInput::certificate, notForCode + "its subject has no OU (the team identifier)"},
      {"two OUs", signedBy(leaf({team, "TEAMID0002"}, intermediate_.get())), identifier, SigningFailure::unfitIdentity,
       SigningInput::certificate, notForCode + "its subject has 2 OUs (it must have exactly one, the team identifier)"},
      {"every defect at once", signedBy(leaf({}, intermediate_.get(), LeafUsage::emailProtection)), identifier,
       SigningFailure::unfitIdentity, SigningInput::certificate,
       notForCode + "its extended key usage does not include codeSigning; its subject has no OU"},
  };
  for (const auto& c : cases) {
    // Written anew each round, since the previous round ends by removing it.
    const std::string path = content("client", 3000);
    const std::string before = read(path);
    const SigningResult result = signFile(path, c.identity, c.id);
    EXPECT_EQ(result.failure, c.failure) << c.name << ": " << result.reason;
    EXPECT_EQ(result.input, c.input) << c.name << ": " << result.reason;
    EXPECT_NE(result.reason.find(c.reason), std::string::npos) << c.name << ": " << result.reason;
    EXPECT_EQ(read(path), before) << c.name;
    // Counts the directory's entries. The signer builds the signed file beside the original, so a
    // leftover from a refused attempt would make the count 2.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(directory_), std::filesystem::directory_iterator()), 1)
        << c.name << ": a file was left beside the client";
    std::filesystem::remove(path);
  }
  // The file to sign: each cause in words (never a stale errno such as "Success").
  const struct {
    std::string path;
    std::string reason;
  } files[] = {{directory_ + "/missing", "cannot open: No such file or directory"}, {directory_, "not a regular file"}};
  // The identity is the valid one here, so the file alone can cause the refusal. The reasons are
  // compared whole, unlike the fragments above. The directory row can be opened for reading but is
  // refused for its type.
  for (const auto& f : files) {
    const SigningResult result = signFile(f.path, good, identifier);
    EXPECT_EQ(result.failure, SigningFailure::badInput) << f.path;
    EXPECT_EQ(result.input, SigningInput::file) << f.path;
    EXPECT_EQ(result.reason, f.reason) << f.path;
  }
}

TEST_F(Codesign, AFileThatCannotBeReplacedIsASystemErrorWithItsCause) {
  // Readable, but nothing can be created beside it (not even by root).
  const std::string path = "/proc/version";
  const std::string before = read(path);
  // The file opens and the leaf is fit, so signing gets as far as creating the replacement. That
  // step fails inside /proc, and the failure counts as the system's and not as bad input.
  const SigningResult result = sign(path, leaf({team}, intermediate_.get()));
  EXPECT_EQ(result.failure, SigningFailure::systemError);
  EXPECT_EQ(result.reason, "cannot create the signed file beside it: No such file or directory");
  EXPECT_EQ(read(path), before);
}

// All rows share one status, so the reason fragment is what shows that the intended check refused
// the file. The row with two OUs repeats the right team: even two matching values are not accepted
// as one.
TEST_F(Codesign, EachSignerDefectIsRefusedWithItsStatusAndReason) {
  // A complete second hierarchy: the leaf from it has the right OU, usage and identifier, and
  // differs only in the root it leads to.
  const Identity otherAuthority = devpki::makeAuthority("Other Root");
  const Identity otherIntermediate = devpki::makeIntermediate("Other Intermediate", otherAuthority);
  const struct {
    const char* name;
    Identity signer;
    std::string id;
    Status status;
    std::string reason;
  } cases[] = {
      {"another CA", leaf({team}, &otherIntermediate), identifier, errSecCSReqFailed, "chain"},
      {"self-signed with the right OU", leaf({team}, nullptr), identifier, errSecCSReqFailed, "chain"},
      {"another OU", leaf({"OTHERTEAM1"}, intermediate_.get()), identifier, errSecCSReqFailed, "OU mismatch"},
      {"two OUs", leaf({team, team}, intermediate_.get()), identifier, errSecCSReqFailed, "exactly one OU"},
      {"no OU", leaf({}, intermediate_.get()), identifier, errSecCSReqFailed, "exactly one OU"},
      {"another identifier", leaf({team}, intermediate_.get()), "com.example.other", errSecCSReqFailed,
       "identifier mismatch"},
      {"no codeSigning usage", leaf({team}, intermediate_.get(), LeafUsage::emailProtection), identifier,
       errSecCSReqFailed, "codeSigning"},
  };
  for (const auto& c : cases) {
    const std::string path = content("client", 5000);
    // Made past the signer's own refusal: the verifier must not rely on it.
    ASSERT_TRUE(sign(path, c.signer, c.id, LeafCheck::skipped).ok()) << c.name;
    const Verdict verdict = check(path);
    EXPECT_EQ(verdict.status, c.status) << c.name << ": " << verdict.reason;
    EXPECT_NE(verdict.reason.find(c.reason), std::string::npos) << c.name << ": " << verdict.reason;
  }
}

TEST_F(Codesign, AnExpiredCertificateDoesNotInvalidateASignedBinary) {
  const std::string path = content("client", 5000);
  // Signed with the leaf check on, so the signer accepts an expired certificate too. Neither side
  // lets the certificate's dates decide.
  ASSERT_TRUE(sign(path, leaf({team}, intermediate_.get(), LeafUsage::codeSigning, Validity::expired)).ok());
  EXPECT_EQ(check(path).status, errSecSuccess);
}

// Three outcomes are told apart. A file whose end is no trailer is unsigned. A trailer with
// impossible lengths, or a blob that cannot be decoded, makes the signature invalid. A signature
// that decodes but does not match the content, or does not verify, has failed.
TEST_F(Codesign, TamperedFilesAreRefused) {
  const Identity teamLeaf = leaf({team}, intermediate_.get());
  const std::string signedPath = content("signed", 20000);
  ASSERT_TRUE(sign(signedPath, teamLeaf).ok());
  const std::string original = read(signedPath);
  const std::size_t contentLength = 20000;
  // What remains between the content and the fixed-size trailer. The blob's size is taken from the
  // file because it depends on the certificates inside.
  const std::size_t blobLength = original.size() - contentLength - trailerSize;
  const std::string blob = original.substr(contentLength, blobLength);
  const std::string trailer = original.substr(original.size() - trailerSize);

  // Inverts the lowest bit of one byte and keeps the length, so the trailer's lengths still add up
  // to the file size.
  const auto flipped = [&](std::size_t at) {
    std::string bytes = original;
    bytes[at] = static_cast<char>(bytes[at] ^ 0x01);
    return bytes;
  };
  // Keeps content and blob and replaces the two lengths. With UINT64_MAX - 5 as one length, a
  // 64-bit sum wraps: adding a blob of 1000 bytes would give 994, a harmless-looking number. In
  // the row with zero blob length the sum still matches the file size, so the zero itself must be
  // refused.
  const auto withTrailer = [&](std::uint64_t contentSize, std::uint64_t blobSize) {
    const auto bytes = encodeTrailer({contentSize, blobSize});
    return original.substr(0, original.size() - trailerSize) + std::string(bytes.data(), bytes.size());
  };
  const std::string sameSize = std::string(contentLength, 'z');
  // Seven bytes longer. With the old trailer the lengths miss the file size by 7 and the signature
  // is invalid. With a trailer rewritten to 20007 they add up, and the check fails later against
  // the content that was signed.
  const std::string otherSize = std::string(contentLength + 7, 'z');
  const struct {
    const char* name;
    std::string bytes;
    Status status;
  } cases[] = {
      {"unsigned", std::string(contentLength, 'u'), errSecCSUnsigned},
      {"empty", "", errSecCSUnsigned},
      {"shorter than a trailer", "tiny", errSecCSUnsigned},
      {"one content byte changed", flipped(1234), errSecCSSignatureFailed},
      {"last signature byte changed", flipped(contentLength + blobLength - 1), errSecCSSignatureFailed},
      {"first blob byte changed", flipped(contentLength), errSecCSSignatureInvalid},
      {"garbage trailer", original.substr(0, original.size() - 8) + "garbage!", errSecCSUnsigned},
      {"truncated", original.substr(0, original.size() - 1), errSecCSUnsigned},
      {"truncated content", original.substr(100), errSecCSSignatureInvalid},
      {"overflowing content length", withTrailer(UINT64_MAX - 5, blobLength), errSecCSSignatureInvalid},
      {"overflowing blob length", withTrailer(contentLength, UINT64_MAX - 5), errSecCSSignatureInvalid},
      {"zero blob length", withTrailer(contentLength + blobLength, 0), errSecCSSignatureInvalid},
      {"garbage blob", std::string(contentLength, 'a') + std::string(blobLength, 'g') + trailer,
       errSecCSSignatureInvalid},
      {"signature moved onto a binary of the same size", sameSize + blob + trailer, errSecCSSignatureFailed},
      {"signature moved onto a binary of another size", otherSize + blob + trailer, errSecCSSignatureInvalid},
      {"moved, with its trailer rewritten",
       otherSize + blob +
           [&] {
             const auto t = encodeTrailer({otherSize.size(), blobLength});
             return std::string(t.data(), t.size());
           }(),
       errSecCSSignatureFailed},
  };
  // The cases share one path, and each write replaces the whole file.
  for (const auto& c : cases) {
    const std::string path = directory_ + "/tampered";
    write(path, c.bytes);
    const Verdict verdict = check(path);
    EXPECT_EQ(verdict.status, c.status) << c.name << ": " << verdict.reason;
  }
}

// The hit counter shows whether a verdict came from the cache, which the status alone cannot tell.
TEST_F(Codesign, VerdictCacheRemembersOnlyUnchangedRootOnlyFilesThatPassed) {
  // The test's files belong to whoever runs it, so without root nothing would be cached and the
  // expected hits could not occur.
  if (::geteuid() != 0) {
    GTEST_SKIP() << "only root-owned files are cacheable";
  }
  const Identity teamLeaf = leaf({team}, intermediate_.get());
  const std::string path = content("client", 30000);
  ASSERT_TRUE(sign(path, teamLeaf).ok());
  VerdictCache cache;
  // Hides the fixture's function of the same name, so the checks in this test go through the
  // cache. Each call opens and closes its own descriptor, so a hit cannot depend on one staying
  // open.
  const auto check = [&](const std::string& file) {
    const UniqueFd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
    return cache.checkValidity(fd.get(), requirement_, anchors_).status;
  };
  EXPECT_EQ(check(path), errSecSuccess);
  EXPECT_EQ(cache.hits(), 0U);
  EXPECT_EQ(check(path), errSecSuccess);
  EXPECT_EQ(cache.hits(), 1U);

  // Changed in place, same size, modification time put back: the change
  // time still moves, so the file is checked afresh and refused.
  struct stat before {};
  // Taken before the change, to supply the old times that are put back below.
  ASSERT_EQ(::stat(path.c_str(), &before), 0);
  {
    const UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CLOEXEC));
    // Overwrites one byte at offset 100. The content consists of letters from 'a' to 'w', so '#'
    // is sure to differ, and the size stays at 30000.
    ASSERT_EQ(::pwrite(fd.get(), "#", 1, 100), 1);
  }
  const timespec times[2] = {before.st_atim, before.st_mtim};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
  EXPECT_EQ(check(path), errSecCSSignatureFailed);
  // Still 1: the refusal came from a fresh check and not from the remembered verdict.
  EXPECT_EQ(cache.hits(), 1U);

  // A file others may write is never remembered.
  const std::string open = content("open", 30000);
  ASSERT_TRUE(sign(open, teamLeaf).ok());
  // Set after signing, because signing puts a new file at the path; this way the mode is certain
  // when the checks run.
  ASSERT_EQ(::chmod(open.c_str(), 0666), 0);
  // Being writable by others does not make the signature bad. Both checks pass, but each does the
  // full work.
  EXPECT_EQ(check(open), errSecSuccess);
  EXPECT_EQ(check(open), errSecSuccess);
  EXPECT_EQ(cache.hits(), 1U);

  // Failures are not remembered either.
  const std::string unsignedFile = content("unsigned", 100);
  EXPECT_EQ(check(unsignedFile), errSecCSUnsigned);
  EXPECT_EQ(check(unsignedFile), errSecCSUnsigned);
  EXPECT_EQ(cache.hits(), 1U);
}

TEST_F(Codesign, PeerCodeIsFoundThroughItsPidfdAndOnlyWhileItLives) {
  // The child does not call exec, so it goes on running this same binary, and it stays paused
  // until it is killed below.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::pause();
    ::_exit(0);
  }
  const UniqueFd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, child, 0U)));
  ASSERT_TRUE(pidfd.valid());
  // Takes both the pidfd and the process ID; the calls further down show that the two must name
  // the same process.
  const Checked<GuestCode> code = copyGuestCode(pidfd.get(), child);
  ASSERT_TRUE(code.ok()) << code.verdict().reason;
  struct stat opened {};
  struct stat self {};
  ASSERT_EQ(::fstat(code->executable.get(), &opened), 0);
  ASSERT_EQ(::stat("/proc/self/exe", &self), 0);
  EXPECT_EQ(opened.st_ino, self.st_ino);  // the child runs this test binary

  // This process is alive and runs the same binary, yet the lookup is refused because the pidfd
  // refers to the child.
  EXPECT_EQ(copyGuestCode(pidfd.get(), ::getpid()).verdict().status, errSecCSNoSuchCode);  // identifier mismatch
  EXPECT_EQ(copyGuestCode(pidfd.get(), 0).verdict().status, errSecCSNoSuchCode);

  ::kill(child, SIGKILL);
  siginfo_t info{};
  ::waitid(P_PID, static_cast<id_t>(child), &info, WEXITED | WNOWAIT);  // a zombie now
  // WNOWAIT left the child unreaped, so its process ID is still taken although it has ended.
  // Holding an ID is thus not enough to count as running code.
  EXPECT_EQ(copyGuestCode(pidfd.get(), child).verdict().status, errSecCSNoSuchCode);
  ::waitpid(child, nullptr, 0);
  // Now reaped, with the pidfd still open: a descriptor that outlives its process must not lead to
  // any code.
  EXPECT_EQ(copyGuestCode(pidfd.get(), child).verdict().status, errSecCSNoSuchCode);
}

}  // namespace
}  // namespace ulmik::codesign
