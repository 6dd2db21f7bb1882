#include "platform/codesign/verifier.h"

#include <openssl/err.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <vector>

namespace ulmik::codesign {
namespace {

constexpr std::size_t maximumDirectorySize = 4096;
constexpr std::size_t hashChunk = 1U << 20U;

// Reads exactly `count` bytes at `offset`; a short read means the file
// changed under us.
bool readExactly(int fd, char* out, std::size_t count, std::uint64_t offset) {
  while (count > 0) {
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
  const int length = ASN1_STRING_to_UTF8(&utf8, data);
  if (length < 0) {
    return {};
  }
  std::string text(reinterpret_cast<char*>(utf8), static_cast<std::size_t>(length));
  OPENSSL_free(utf8);
  return text;
}

}  // namespace

std::vector<std::string> organizationalUnits(X509* certificate) {
  std::vector<std::string> units;
  const X509_NAME* subject = X509_get_subject_name(certificate);
  for (int i = X509_NAME_get_index_by_NID(subject, NID_organizationalUnitName, -1); i >= 0;
       i = X509_NAME_get_index_by_NID(subject, NID_organizationalUnitName, i)) {
    units.push_back(entryText(X509_NAME_get_entry(subject, i)));
  }
  return units;
}

std::string subjectText(X509* certificate) {
  BioPtr bio(BIO_new(BIO_s_mem()));
  if (!bio || X509_NAME_print_ex(bio.get(), X509_get_subject_name(certificate), 0, XN_FLAG_RFC2253) < 0) {
    return {};
  }
  char* data = nullptr;
  const long length = BIO_get_mem_data(bio.get(), &data);
  return {data, static_cast<std::size_t>(length)};
}

Verdict readSignature(int fd, Trailer& trailer, std::string& blob) {
  struct stat info {};
  if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
    return {errSecCSNoSuchCode, "the code is not a regular file"};
  }
  const auto fileSize = static_cast<std::uint64_t>(info.st_size);
  std::array<char, trailerSize> trailerBytes{};
  if (fileSize < trailerSize) {
    return {errSecCSUnsigned, "file too short to hold a signature"};
  }
  if (!readExactly(fd, trailerBytes.data(), trailerSize, fileSize - trailerSize)) {
    return {errSecCSSignatureInvalid, "trailer cannot be read"};
  }
  if (Verdict verdict = parseTrailer({trailerBytes.data(), trailerSize}, fileSize, trailer); !verdict.ok()) {
    return verdict;
  }
  blob.resize(trailer.blobLength);
  if (!readExactly(fd, blob.data(), blob.size(), trailer.contentLength)) {
    return {errSecCSSignatureInvalid, "signature blob cannot be read"};
  }
  return {};
}

Verdict decodeSignature(std::string_view blob, DecodedSignature& decoded) {
  const auto* begin = reinterpret_cast<const unsigned char*>(blob.data());
  const unsigned char* cursor = begin;
  decoded.cms.reset(d2i_CMS_ContentInfo(nullptr, &cursor, static_cast<long>(blob.size())));
  if (!decoded.cms || cursor != begin + blob.size()) {
    return {errSecCSSignatureInvalid, "signature is not one DER CMS object"};
  }
  // Exact DER: the object must encode back to the very same bytes.
  unsigned char* reencoded = nullptr;
  const int length = i2d_CMS_ContentInfo(decoded.cms.get(), &reencoded);
  const bool canonical = length == static_cast<int>(blob.size()) && std::equal(begin, cursor, reencoded);
  OPENSSL_free(reencoded);
  if (!canonical) {
    return {errSecCSSignatureInvalid, "signature is not in canonical DER"};
  }
  if (OBJ_obj2nid(CMS_get0_type(decoded.cms.get())) != NID_pkcs7_signed ||
      OBJ_obj2nid(CMS_get0_eContentType(decoded.cms.get())) != NID_pkcs7_data) {
    return {errSecCSSignatureInvalid, "signature is not CMS SignedData over data"};
  }
  if (CMS_is_detached(decoded.cms.get()) != 0) {
    return {errSecCSSignatureInvalid, "signature has detached content"};
  }
  if (sk_CMS_SignerInfo_num(CMS_get0_SignerInfos(decoded.cms.get())) != 1) {
    return {errSecCSSignatureInvalid, "signature must have exactly one signer"};
  }
  ASN1_OCTET_STRING** content = CMS_get0_content(decoded.cms.get());
  if (content == nullptr || *content == nullptr || ASN1_STRING_length(*content) <= 0 ||
      static_cast<std::size_t>(ASN1_STRING_length(*content)) > maximumDirectorySize) {
    return {errSecCSSignatureInvalid, "code directory missing or too large"};
  }

  BioPtr out(BIO_new(BIO_s_mem()));
  if (!out) {
    return {errSecCSInternalError, "out of memory"};
  }
  // The signature alone here; the chain is a matter of the requirement.
  if (CMS_verify(decoded.cms.get(), nullptr, nullptr, nullptr, out.get(), CMS_BINARY | CMS_NO_SIGNER_CERT_VERIFY) !=
      1) {
    ERR_clear_error();
    return {errSecCSSignatureFailed, "signature over the code directory does not verify"};
  }
  // CMS_get0_signers gives a stack that does not own its certificates.
  const X509ViewStackPtr signers(CMS_get0_signers(decoded.cms.get()));
  if (!signers || sk_X509_num(signers.get()) != 1) {
    return {errSecCSSignatureInvalid, "signer certificate missing"};
  }
  X509* signer = sk_X509_value(signers.get(), 0);
  X509_up_ref(signer);
  decoded.signer.reset(signer);
  decoded.certificates.reset(CMS_get1_certs(decoded.cms.get()));
  if (!decoded.certificates) {
    decoded.certificates.reset(sk_X509_new_null());
  }

  char* data = nullptr;
  const long size = BIO_get_mem_data(out.get(), &data);
  const std::optional<CodeDirectory> directory = parseCodeDirectory({data, static_cast<std::size_t>(size)});
  if (!directory) {
    return {errSecCSSignatureInvalid, "code directory is malformed"};
  }
  decoded.directory = *directory;
  return {};
}

Verdict checkRequirement(const DecodedSignature& decoded, const Requirement& requirement, const TrustAnchors& anchors) {
  X509* leaf = decoded.signer.get();
  for (const RequirementClause& clause : requirement.clauses) {
    if (std::holds_alternative<AnchorClause>(clause)) {
      X509StorePtr store(X509_STORE_new());
      X509StoreCtxPtr context(X509_STORE_CTX_new());
      if (!store || !context) {
        return {errSecCSInternalError, "out of memory"};
      }
      for (const X509Ptr& anchor : anchors.certificates) {
        if (X509_STORE_add_cert(store.get(), anchor.get()) != 1) {
          return {errSecCSInternalError, "trust anchor cannot be used"};
        }
      }
      // A signed binary does not expire with its certificate.
      X509_STORE_set_flags(store.get(), X509_V_FLAG_X509_STRICT | X509_V_FLAG_NO_CHECK_TIME);
      if (X509_STORE_CTX_init(context.get(), store.get(), leaf, decoded.certificates.get()) != 1) {
        return {errSecCSInternalError, "chain check cannot start"};
      }
      if (X509_verify_cert(context.get()) != 1) {
        const int error = X509_STORE_CTX_get_error(context.get());
        ERR_clear_error();
        return {errSecCSReqFailed,
                std::string("chain does not end at a trust anchor: ") + X509_verify_cert_error_string(error)};
      }
    }
  }
  // Only a certificate meant for code signing may sign code.
  if ((X509_get_extension_flags(leaf) & EXFLAG_XKUSAGE) == 0 ||
      (X509_get_extended_key_usage(leaf) & XKU_CODE_SIGN) == 0) {
    return {errSecCSReqFailed, "leaf certificate lacks the codeSigning extended key usage"};
  }
  for (const RequirementClause& clause : requirement.clauses) {
    if (const auto* unit = std::get_if<LeafOrganizationalUnitClause>(&clause)) {
      const std::vector<std::string> units = organizationalUnits(leaf);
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
  if (directory.contentLength != trailer.contentLength) {
    return {errSecCSSignatureFailed, "content length differs from the signed length"};
  }
  EvpMdCtxPtr context(EVP_MD_CTX_new());
  if (!context || EVP_DigestInit_ex(context.get(), EVP_sha256(), nullptr) != 1) {
    return {errSecCSInternalError, "SHA-256 unavailable"};
  }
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

Verdict checkValidity(int fd, const Requirement& requirement, const TrustAnchors& anchors) {
  ERR_clear_error();
  Trailer trailer;
  std::string blob;
  if (Verdict verdict = readSignature(fd, trailer, blob); !verdict.ok()) {
    return verdict;
  }
  DecodedSignature decoded;
  if (Verdict verdict = decodeSignature(blob, decoded); !verdict.ok()) {
    return verdict;
  }
  if (Verdict verdict = checkRequirement(decoded, requirement, anchors); !verdict.ok()) {
    return verdict;
  }
  return checkContentHash(fd, trailer, decoded.directory);
}

}  // namespace ulmik::codesign
