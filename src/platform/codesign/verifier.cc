/*
 * Decides whether the file open at a descriptor is validly signed and meets a requirement.
 * readSignature takes trailer and blob from the end of the file, decodeSignature verifies the
 * signature over the code directory, checkRequirement judges the signer and the identifier, and
 * checkContentHash ties the directory to the file's actual bytes. checkValidity needs all of them
 * to pass. readSignedIdentity stops after decoding, so what it returns has been compared with
 * neither the anchors nor the content.
 */
#include "platform/codesign/verifier.h"

#include <openssl/err.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <optional>
#include <string>
#include <vector>

namespace ulmik::codesign {
namespace {

// The longest text parseCodeDirectory accepts is 399 bytes: 23 for the header, 268 for the
// identifier line, 36 for the length and 72 for the hash.
constexpr std::size_t maximumDirectorySize = 4096;
// 1 MiB, the most content held in memory at a time while hashing.
constexpr std::size_t hashChunk = 1U << 20U;

// Reads exactly `count` bytes at `offset`; a short read means the file
// changed under us.
bool readExactly(int fd, char* out, std::size_t count, std::uint64_t offset) {
  while (count > 0) {
    // pread leaves the descriptor's own position alone, so the reads may come in any order and a
    // caller's position is not disturbed. A result of 0 is the end of the file and counts as
    // failure.
    const ssize_t n = ::pread(fd, out, count, static_cast<off_t>(offset));
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n <= 0) {
      return false;
    }
    out += n;
    count -= static_cast<std::size_t>(n);
    offset += static_cast<std::uint64_t>(n);
  }
  return true;
}

std::string entryText(const X509_NAME_ENTRY* entry) {
  const ASN1_STRING* data = X509_NAME_ENTRY_get_data(entry);
  unsigned char* utf8 = nullptr;
  // Certificates may store names in several string types; converting to UTF-8 lets them be
  // compared as plain bytes. An entry that cannot be converted becomes empty text, and
  // organizationalUnits still counts it.
  const int length = ASN1_STRING_to_UTF8(&utf8, data);
  if (length < 0) {
    return {};
  }
  std::string text(reinterpret_cast<char*>(utf8), static_cast<std::size_t>(length));
  OPENSSL_free(utf8);
  return text;
}

// The blob as one CMS object in exact DER: the object must encode back to
// the very same bytes.
Checked<CmsPtr> parseExactDer(std::string_view blob) {
  const auto* begin = reinterpret_cast<const unsigned char*>(blob.data());
  const unsigned char* cursor = begin;
  CmsPtr cms(d2i_CMS_ContentInfo(nullptr, &cursor, static_cast<long>(blob.size())));
  // The decoder moves the cursor past the object it read. Bytes after the object leave it short of
  // the end, and the blob is refused.
  if (!cms || cursor != begin + blob.size()) {
    return Verdict{errSecCSSignatureInvalid, "signature is not one DER CMS object"};
  }
  unsigned char* reencoded = nullptr;
  const int length = i2d_CMS_ContentInfo(cms.get(), &reencoded);
  // The decoder also takes looser BER forms, which encode back differently. The length is compared
  // first, so std::equal does not run on a failed or shorter encoding.
  const bool canonical = length == static_cast<int>(blob.size()) && std::equal(begin, cursor, reencoded);
  OPENSSL_free(reencoded);
  if (!canonical) {
    return Verdict{errSecCSSignatureInvalid, "signature is not in canonical DER"};
  }
  return cms;
}

// SignedData over data, its content embedded, exactly one signer, and a
// code directory of a size one can be.
Verdict checkSignedDataShape(CMS_ContentInfo* cms) {
  if (OBJ_obj2nid(CMS_get0_type(cms)) != NID_pkcs7_signed ||
      OBJ_obj2nid(CMS_get0_eContentType(cms)) != NID_pkcs7_data) {
    return {errSecCSSignatureInvalid, "signature is not CMS SignedData over data"};
  }
  if (CMS_is_detached(cms) != 0) {
    return {errSecCSSignatureInvalid, "signature has detached content"};
  }
  // With a single signer, the certificate signerOf returns is the one whose signature was
  // verified.
  if (sk_CMS_SignerInfo_num(CMS_get0_SignerInfos(cms)) != 1) {
    return {errSecCSSignatureInvalid, "signature must have exactly one signer"};
  }
  ASN1_OCTET_STRING** content = CMS_get0_content(cms);
  // The test for lengths of 0 or less comes before the cast, which would turn a negative length
  // into a huge one.
  if (content == nullptr || *content == nullptr || ASN1_STRING_length(*content) <= 0 ||
      static_cast<std::size_t>(ASN1_STRING_length(*content)) > maximumDirectorySize) {
    return {errSecCSSignatureInvalid, "code directory missing or too large"};
  }
  return {};
}

// The signed content, once the signature over it verifies. The signature
// alone here; the chain is a matter of the requirement.
Checked<std::string> verifiedContent(CMS_ContentInfo* cms) {
  BioPtr out(BIO_new(BIO_s_mem()));
  if (!out) {
    return Verdict{errSecCSInternalError, "out of memory"};
  }
  // With no certificates passed in, the signer's must come from the CMS itself. No store is needed
  // because the flag turns off the chain check, which checkChainToAnchor does for a requirement
  // that asks for it.
  if (CMS_verify(cms, nullptr, nullptr, nullptr, out.get(), CMS_BINARY | CMS_NO_SIGNER_CERT_VERIFY) != 1) {
    ERR_clear_error();
    return Verdict{errSecCSSignatureFailed, "signature over the code directory does not verify"};
  }
  char* data = nullptr;
  // The pointer leads into memory owned by the BIO, so the text is copied before the BIO is freed.
  const long size = BIO_get_mem_data(out.get(), &data);
  return std::string(data, static_cast<std::size_t>(size));
}

Checked<X509Ptr> signerOf(CMS_ContentInfo* cms) {
  // CMS_get0_signers gives a stack that does not own its certificates.
  const X509ViewStackPtr signers(CMS_get0_signers(cms));
  if (!signers || sk_X509_num(signers.get()) != 1) {
    return Verdict{errSecCSSignatureInvalid, "signer certificate missing"};
  }
  X509* signer = sk_X509_value(signers.get(), 0);
  // The CMS owns the certificate. The extra reference lets the X509Ptr own it as well, so it stays
  // valid apart from the CMS.
  X509_up_ref(signer);
  return X509Ptr(signer);
}

// Every certificate the CMS carries; an empty stack when it carries none.
X509StackPtr carriedCertificates(CMS_ContentInfo* cms) {
  X509StackPtr certificates(CMS_get1_certs(cms));
  if (!certificates) {
    certificates.reset(sk_X509_new_null());
  }
  return certificates;
}

// The anchors, checked strictly and without a time check: a signed binary
// does not expire with its certificate.
Checked<X509StorePtr> anchorStore(const TrustAnchors& anchors) {
  X509StorePtr store(X509_STORE_new());
  if (!store) {
    return Verdict{errSecCSInternalError, "out of memory"};
  }
  // The store takes its own reference to each anchor. A single unusable anchor fails the whole
  // check rather than being skipped, and with no anchors at all no chain can succeed.
  for (const X509Ptr& anchor : anchors.certificates) {
    if (X509_STORE_add_cert(store.get(), anchor.get()) != 1) {
      return Verdict{errSecCSInternalError, "trust anchor cannot be used"};
    }
  }
  // X509_V_FLAG_PARTIAL_CHAIN is not set, so a chain must run up to a self-signed anchor; an
  // intermediate placed among the anchors does not end it.
  X509_STORE_set_flags(store.get(), X509_V_FLAG_X509_STRICT | X509_V_FLAG_NO_CHECK_TIME);
  return store;
}

// "anchor apple generic": the signer's chain, through the certificates the
// signature carries, ends at one of the anchors.
Verdict checkChainToAnchor(const DecodedSignature& decoded, const TrustAnchors& anchors) {
  const Checked<X509StorePtr> store = anchorStore(anchors);
  if (!store.ok()) {
    return store.verdict();
  }
  const X509StoreCtxPtr context(X509_STORE_CTX_new());
  if (!context) {
    return {errSecCSInternalError, "out of memory"};
  }
  // The carried certificates only help to build the path and are not trusted by being there. The
  // context borrows the store, so the store is declared first and destroyed last.
  if (X509_STORE_CTX_init(context.get(), store->get(), decoded.signer.get(), decoded.certificates.get()) != 1) {
    return {errSecCSInternalError, "chain check cannot start"};
  }
  // Anything but 1 is a refusal, including the negative values OpenSSL returns when the check
  // itself breaks down.
  if (X509_verify_cert(context.get()) != 1) {
    const int error = X509_STORE_CTX_get_error(context.get());
    ERR_clear_error();
    return {errSecCSReqFailed,
            std::string("chain does not end at a trust anchor: ") + X509_verify_cert_error_string(error)};
  }
  return {};
}

}  // namespace

// Returns all the OUs in subject order, not just the first, so that callers can insist on exactly
// one.
std::vector<std::string> organizationalUnits(X509* certificate) {
  std::vector<std::string> units;
  const X509_NAME* subject = X509_get_subject_name(certificate);
  // Each search starts after the index found last, with -1 for the beginning; a negative result
  // ends the loop.
  for (int i = X509_NAME_get_index_by_NID(subject, NID_organizationalUnitName, -1); i >= 0;
       i = X509_NAME_get_index_by_NID(subject, NID_organizationalUnitName, i)) {
    units.push_back(entryText(X509_NAME_get_entry(subject, i)));
  }
  return units;
}

std::string subjectText(X509* certificate) {
  BioPtr bio(BIO_new(BIO_s_mem()));
  // A failure gives empty text, not a Verdict.
  if (!bio || X509_NAME_print_ex(bio.get(), X509_get_subject_name(certificate), 0, XN_FLAG_RFC2253) < 0) {
    return {};
  }
  char* data = nullptr;
  const long length = BIO_get_mem_data(bio.get(), &data);
  return {data, static_cast<std::size_t>(length)};
}

Checked<StoredSignature> readSignature(int fd) {
  struct stat info {};
  if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
    return Verdict{errSecCSNoSuchCode, "the code is not a regular file"};
  }
  const auto fileSize = static_cast<std::uint64_t>(info.st_size);
  std::array<char, trailerSize> trailerBytes{};
  // Tested before the subtraction below, which would wrap for a file of, say, 20 bytes.
  if (fileSize < trailerSize) {
    return Verdict{errSecCSUnsigned, "file too short to hold a signature"};
  }
  if (!readExactly(fd, trailerBytes.data(), trailerSize, fileSize - trailerSize)) {
    return Verdict{errSecCSSignatureInvalid, "trailer cannot be read"};
  }
  const Checked<Trailer> trailer = parseTrailer({trailerBytes.data(), trailerSize}, fileSize);
  if (!trailer.ok()) {
    return trailer.verdict();
  }
  // parseTrailer has already limited blobLength to maximumBlobSize, so a forged length cannot
  // cause a large allocation. The blob starts right where the content ends: at offset 768 for a
  // content length of 768.
  StoredSignature stored{*trailer, std::string(trailer->blobLength, '\0')};
  if (!readExactly(fd, stored.blob.data(), stored.blob.size(), trailer->contentLength)) {
    return Verdict{errSecCSSignatureInvalid, "signature blob cannot be read"};
  }
  return stored;
}

Checked<DecodedSignature> decodeSignature(std::string_view blob) {
  Checked<CmsPtr> cms = parseExactDer(blob);
  if (!cms.ok()) {
    return cms.verdict();
  }
  if (Verdict shape = checkSignedDataShape(cms->get()); !shape.ok()) {
    return shape;
  }
  // The directory is parsed from the bytes that the verification wrote out, so no unsigned text
  // gets as far as parseCodeDirectory.
  const Checked<std::string> directoryText = verifiedContent(cms->get());
  if (!directoryText.ok()) {
    return directoryText.verdict();
  }
  // Must follow verifiedContent: CMS_get0_signers finds the signer certificates only after a
  // successful CMS_verify.
  Checked<X509Ptr> signer = signerOf(cms->get());
  if (!signer.ok()) {
    return signer.verdict();
  }
  std::optional<CodeDirectory> directory = parseCodeDirectory(*directoryText);
  if (!directory) {
    return Verdict{errSecCSSignatureInvalid, "code directory is malformed"};
  }
  DecodedSignature decoded;
  // Has to come before the next line, which moves the CMS out and would leave a null pointer to
  // read from.
  decoded.certificates = carriedCertificates(cms->get());
  decoded.cms = std::move(*cms);
  decoded.signer = std::move(*signer);
  decoded.directory = std::move(*directory);
  return decoded;
}

Verdict checkRequirement(const DecodedSignature& decoded, const Requirement& requirement, const TrustAnchors& anchors) {
  // Anchor clauses are judged first, wherever they stand, so a chain failure is reported ahead of
  // a mismatch. Without such a clause no chain is built at all, and the extended key usage below
  // is still required.
  for (const RequirementClause& clause : requirement.clauses) {
    if (std::holds_alternative<AnchorClause>(clause)) {
      if (Verdict chain = checkChainToAnchor(decoded, anchors); !chain.ok()) {
        return chain;
      }
    }
  }
  // Only a certificate meant for code signing may sign code.
  X509* leaf = decoded.signer.get();
  // Both tests are needed: without the extension, the usage value has all its bits set and the
  // second test alone would pass.
  if ((X509_get_extension_flags(leaf) & EXFLAG_XKUSAGE) == 0 ||
      (X509_get_extended_key_usage(leaf) & XKU_CODE_SIGN) == 0) {
    return {errSecCSReqFailed, "leaf certificate lacks the codeSigning extended key usage"};
  }
  for (const RequirementClause& clause : requirement.clauses) {
    if (const auto* unit = std::get_if<LeafOrganizationalUnitClause>(&clause)) {
      const std::vector<std::string> units = organizationalUnits(leaf);
      // With two OUs it would be unclear which one names the team, so even a matching one does not
      // help. The test also makes front() valid.
      if (units.size() != 1) {
        return {errSecCSReqFailed, "leaf certificate must have exactly one OU"};
      }
      if (units.front() != unit->organizationalUnit) {
        return {errSecCSReqFailed, "OU mismatch"};
      }
    } else if (const auto* identifier = std::get_if<IdentifierClause>(&clause)) {
      if (decoded.directory.identifier != identifier->identifier) {
        return {errSecCSReqFailed, "identifier mismatch"};
      }
    }
  }
  return {};
}

Verdict checkContentHash(int fd, const Trailer& trailer, const CodeDirectory& directory) {
  // The trailer is not covered by the signature, but the directory is. Requiring equal lengths
  // means that exactly the signed number of bytes is hashed.
  if (directory.contentLength != trailer.contentLength) {
    return {errSecCSSignatureFailed, "content length differs from the signed length"};
  }
  EvpMdCtxPtr context(EVP_MD_CTX_new());
  if (!context || EVP_DigestInit_ex(context.get(), EVP_sha256(), nullptr) != 1) {
    return {errSecCSInternalError, "SHA-256 unavailable"};
  }
  // The buffer holds 1 byte to 1 MiB. Content of 2.5 MiB is read as 1, 1 and 0.5 MiB; empty
  // content skips the loop and yields the digest of no input.
  std::vector<char> chunk(std::min<std::uint64_t>(hashChunk, std::max<std::uint64_t>(trailer.contentLength, 1)));
  for (std::uint64_t offset = 0; offset < trailer.contentLength;) {
    const std::size_t count = std::min<std::uint64_t>(chunk.size(), trailer.contentLength - offset);
    if (!readExactly(fd, chunk.data(), count, offset)) {
      return {errSecCSSignatureFailed, "content cannot be read in full"};
    }
    if (EVP_DigestUpdate(context.get(), chunk.data(), count) != 1) {
      return {errSecCSInternalError, "SHA-256 failed"};
    }
    offset += count;
  }
  std::array<std::uint8_t, 32> hash{};
  unsigned int hashLength = 0;
  if (EVP_DigestFinal_ex(context.get(), hash.data(), &hashLength) != 1 || hashLength != hash.size()) {
    return {errSecCSInternalError, "SHA-256 failed"};
  }
  if (hash != directory.contentHash) {
    return {errSecCSSignatureFailed, "content hash mismatch"};
  }
  return {};
}

namespace {

// The signature of the file open at `fd`, read and decoded, with the
// trailer that the content hash needs.
struct FileSignature {
  Trailer trailer;
  DecodedSignature decoded;
};

Checked<FileSignature> readFileSignature(int fd) {
  // Clears errors left on this thread by earlier work, so that they do not mix with those of this
  // check.
  ERR_clear_error();
  Checked<StoredSignature> stored = readSignature(fd);
  if (!stored.ok()) {
    return stored.verdict();
  }
  Checked<DecodedSignature> decoded = decodeSignature(stored->blob);
  if (!decoded.ok()) {
    return decoded.verdict();
  }
  return FileSignature{stored->trailer, std::move(*decoded)};
}

}  // namespace

Checked<SignedIdentity> readSignedIdentity(int fd) {
  const Checked<FileSignature> signature = readFileSignature(fd);
  if (!signature.ok()) {
    return signature.verdict();
  }
  const DecodedSignature& decoded = signature->decoded;
  std::vector<std::string> units = organizationalUnits(decoded.signer.get());
  // With no OU or several, the second field stays empty instead of naming one of them.
  return SignedIdentity{decoded.directory.identifier, units.size() == 1 ? std::move(units.front()) : std::string()};
}

Verdict checkValidity(int fd, const Requirement& requirement, const TrustAnchors& anchors) {
  const Checked<FileSignature> signature = readFileSignature(fd);
  if (!signature.ok()) {
    return signature.verdict();
  }
  // Needs only the decoded signature, so a file that fails here is refused without its content
  // being read. If the content was changed as well, the requirement is what gets reported.
  if (Verdict verdict = checkRequirement(signature->decoded, requirement, anchors); !verdict.ok()) {
    return verdict;
  }
  return checkContentHash(fd, signature->trailer, signature->decoded.directory);
}

}  // namespace ulmik::codesign
