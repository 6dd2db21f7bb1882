#include "platform/codesign/signer.h"

#include <fcntl.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <vector>

#include "platform/codesign/openssl_handles.h"
#include "platform/codesign/signature_format.h"
#include "platform/codesign/trust_anchors.h"
#include "platform/process/unique_fd.h"

namespace ulmik::codesign {
namespace {

using process::UniqueFd;

Verdict failure(std::string reason) { return {errSecCSInternalError, std::move(reason)}; }

bool writeAll(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    const ssize_t n = ::write(fd, data, size);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n <= 0) {
      return false;
    }
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

bool readWholeFile(int fd, std::string& out) {
  std::array<char, std::size_t{1} << 16U> buffer{};
  while (true) {
    const ssize_t n = ::read(fd, buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n < 0) {
      return false;
    }
    if (n == 0) {
      return true;
    }
    out.append(buffer.data(), static_cast<std::size_t>(n));
  }
}

// The identifier becomes one line of the code directory.
Verdict checkIdentifier(const std::string& identifier) {
  if (identifier.empty() || identifier.size() > maximumIdentifierLength ||
      identifier.find_first_of(std::string_view("\n\0", 2)) != std::string::npos) {
    return {errSecCSSignatureInvalid, "identifier must be 1 to 256 bytes without line breaks or NUL"};
  }
  return {};
}

// The leaf, its key and the intermediates, as CMS_sign takes them.
struct SigningKeys {
  X509Ptr leaf;
  EvpPkeyPtr key;
  X509StackPtr chain;
};

Checked<SigningKeys> loadSigningKeys(const SigningIdentity& identity) {
  Checked<std::vector<X509Ptr>> leaf = loadCertificates(identity.certificatePem);
  if (!leaf.ok()) {
    return failure("certificate: " + leaf.verdict().reason);
  }
  BioPtr keyBio(BIO_new_mem_buf(identity.privateKeyPem.data(), static_cast<int>(identity.privateKeyPem.size())));
  EvpPkeyPtr key(keyBio ? PEM_read_bio_PrivateKey(keyBio.get(), nullptr, nullptr, nullptr) : nullptr);
  if (!key) {
    return failure("private key does not parse");
  }
  if (X509_check_private_key(leaf->front().get(), key.get()) != 1) {
    return failure("private key does not belong to the certificate");
  }
  X509StackPtr chain(sk_X509_new_null());
  if (!chain) {
    return failure("out of memory");
  }
  if (!identity.chainPem.empty()) {
    Checked<std::vector<X509Ptr>> intermediates = loadCertificates(identity.chainPem);
    if (!intermediates.ok()) {
      return failure("chain: " + intermediates.verdict().reason);
    }
    for (X509Ptr& certificate : *intermediates) {
      if (sk_X509_push(chain.get(), certificate.get()) == 0) {
        return failure("out of memory");
      }
      static_cast<void>(certificate.release());  // the stack owns it now
    }
  }
  return SigningKeys{std::move(leaf->front()), std::move(key), std::move(chain)};
}

// The file's bytes without the signature it may already carry, and its mode.
struct UnsignedFile {
  std::string content;
  mode_t mode = 0;
};

Checked<UnsignedFile> readUnsignedFile(const std::string& path) {
  const UniqueFd input(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  struct stat info {};
  UnsignedFile file;
  if (!input || ::fstat(input.get(), &info) != 0 || !S_ISREG(info.st_mode) ||
      !readWholeFile(input.get(), file.content)) {
    return failure(path + ": cannot read: " + std::strerror(errno));
  }
  file.mode = info.st_mode & 07777;
  // An existing signature is replaced: sign the content before it.
  if (const std::size_t size = file.content.size(); size >= trailerSize) {
    const Checked<Trailer> existing = parseTrailer(std::string_view(file.content).substr(size - trailerSize), size);
    if (existing.ok()) {
      file.content.resize(existing->contentLength);
    }
  }
  return file;
}

// The CMS SignedData, in DER, over the code directory of `content`.
Checked<std::string> signatureBlob(const SigningKeys& keys, const std::string& identifier, std::string_view content) {
  CodeDirectory directory;
  directory.identifier = identifier;
  directory.contentLength = content.size();
  unsigned int hashLength = 0;
  if (EVP_Digest(content.data(), content.size(), directory.contentHash.data(), &hashLength, EVP_sha256(), nullptr) !=
      1) {
    return failure("SHA-256 failed");
  }
  const std::string directoryText = encodeCodeDirectory(directory);
  BioPtr data(BIO_new_mem_buf(directoryText.data(), static_cast<int>(directoryText.size())));
  CmsPtr cms(CMS_sign(keys.leaf.get(), keys.key.get(), keys.chain.get(), data.get(), CMS_BINARY | CMS_NOSMIMECAP));
  if (!cms) {
    return failure("CMS signing failed");
  }
  unsigned char* der = nullptr;
  const int derLength = i2d_CMS_ContentInfo(cms.get(), &der);
  if (derLength <= 0) {
    return failure("CMS encoding failed");
  }
  std::string blob(reinterpret_cast<char*>(der), static_cast<std::size_t>(derLength));
  OPENSSL_free(der);
  if (blob.size() > maximumBlobSize) {
    return failure("signature too large (too many certificates)");
  }
  return blob;
}

// Content, blob and trailer go to a new file beside `path`, with the mode
// of the original, which is renamed over it: `path` is never seen half
// written.
Verdict replaceFile(const std::string& path, const UnsignedFile& file, const std::string& blob) {
  const auto trailer = encodeTrailer({file.content.size(), blob.size()});
  std::string temporary = path + ".signing-XXXXXX";
  const UniqueFd output(::mkstemp(temporary.data()));
  if (!output) {
    return failure("cannot create a file beside " + path + ": " + std::strerror(errno));
  }
  const bool written = ::fchmod(output.get(), file.mode) == 0 &&
                       writeAll(output.get(), file.content.data(), file.content.size()) &&
                       writeAll(output.get(), blob.data(), blob.size()) &&
                       writeAll(output.get(), trailer.data(), trailer.size()) && ::fsync(output.get()) == 0;
  if (!written || ::rename(temporary.c_str(), path.c_str()) != 0) {
    const std::string reason = std::strerror(errno);
    ::unlink(temporary.c_str());
    return failure("cannot write " + path + ": " + reason);
  }
  return {};
}

}  // namespace

Verdict signFile(const std::string& path, const SigningIdentity& identity, const std::string& identifier) {
  ERR_clear_error();
  if (Verdict valid = checkIdentifier(identifier); !valid.ok()) {
    return valid;
  }
  const Checked<SigningKeys> keys = loadSigningKeys(identity);
  if (!keys.ok()) {
    return keys.verdict();
  }
  const Checked<UnsignedFile> file = readUnsignedFile(path);
  if (!file.ok()) {
    return file.verdict();
  }
  const Checked<std::string> blob = signatureBlob(*keys, identifier, file->content);
  if (!blob.ok()) {
    return blob.verdict();
  }
  return replaceFile(path, *file, *blob);
}

}  // namespace ulmik::codesign
