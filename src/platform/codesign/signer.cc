/*
 * Signs an executable by writing its content, a CMS signature and a trailer to a new file that
 * takes the place of the original. signFile runs the steps in a fixed order: check the identifier,
 * load and match the keys, read the file, sign its code directory, write the result. Each step
 * gives back its product or a SigningResult, and the first failure ends the run. Only replaceFile
 * writes to disk, so a failure in an earlier step leaves the original as it was. The limits on the
 * identifier and the blob are those the parsers of the format apply.
 */
#include "platform/codesign/signer.h"

#include <fcntl.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <variant>
#include <vector>

#include "platform/codesign/openssl_handles.h"
#include "platform/codesign/signature_format.h"
#include "platform/codesign/trust_anchors.h"
#include "platform/codesign/verifier.h"
#include "platform/process/unique_fd.h"

namespace ulmik::codesign {
namespace {

using process::UniqueFd;

// A value, or why signing stops there.
template <typename T>
using OrFailure = std::variant<T, SigningResult>;

SigningResult refused(SigningInput input, std::string reason) {
  return {SigningFailure::unfitIdentity, input, std::move(reason)};
}
SigningResult badInput(SigningInput input, std::string reason) {
  return {SigningFailure::badInput, input, std::move(reason)};
}
SigningResult systemError(std::string reason) {
  // The result has to carry some input; file is also what a default SigningResult holds.
  return {SigningFailure::systemError, SigningInput::file, std::move(reason)};
}

// `what` and the cause `error`, an errno the caller saved right after the
// failing call (anything in between may change errno).
std::string withCause(const char* what, int error) { return std::string(what) + ": " + std::strerror(error); }

// The first OpenSSL error, for failures of the cryptography itself.
std::string withOpenSslError(const std::string& what) {
  // ERR_get_error takes the oldest entry of the queue, the one nearest the cause. The rest is
  // cleared so that it cannot be reported later as the cause of another failure.
  const unsigned long error = ERR_get_error();
  ERR_clear_error();
  if (error == 0) {
    return what;
  }
  std::array<char, 256> text{};
  ERR_error_string_n(error, text.data(), text.size());
  return what + ": " + text.data();
}

// 0, or the errno of the write that failed (EIO for a write of nothing).
int writeAll(int fd, const char* data, std::size_t size) {
  // A write may take only part of the data: if 60 of 100 bytes go out, the next pass offers the
  // remaining 40. A size of 0 succeeds without any call.
  while (size > 0) {
    const ssize_t n = ::write(fd, data, size);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n < 0) {
      return errno;
    }
    if (n == 0) {
      return EIO;
    }
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return 0;
}

// 0, or the errno of the read that failed.
int readWholeFile(int fd, std::string& out) {
  // Reads up to 65536 bytes at a time until read returns 0, the end of the file. After an error
  // `out` still holds what was read so far, so the caller must not use it.
  std::array<char, std::size_t{1} << 16U> buffer{};
  while (true) {
    const ssize_t n = ::read(fd, buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n < 0) {
      return errno;
    }
    if (n == 0) {
      return 0;
    }
    out.append(buffer.data(), static_cast<std::size_t>(n));
  }
}

// The identifier becomes one line of the code directory.
SigningResult checkIdentifier(const std::string& identifier) {
  // These are the conditions parseCodeDirectory puts on an identifier. A line break would end the
  // identifier line early and turn the rest into a line of its own. The explicit length 2 is
  // needed because the NUL would otherwise end the search set.
  if (identifier.empty() || identifier.size() > maximumIdentifierLength ||
      identifier.find_first_of(std::string_view("\n\0", 2)) != std::string::npos) {
    return badInput(SigningInput::identifier, "identifier must be 1 to 256 bytes without line breaks or NUL");
  }
  return {};
}

// What the verifier will ask of the leaf, asked before signing: a
// signature the helper could never accept is better refused now. Every
// defect is named.
SigningResult checkLeaf(X509* leaf) {
  std::vector<std::string> defects;
  // The flag has to be tested first: for a certificate without the extension,
  // X509_get_extended_key_usage returns all bits set, which would look like permission to sign
  // code.
  if ((X509_get_extension_flags(leaf) & EXFLAG_XKUSAGE) == 0) {
    defects.emplace_back("it has no extended key usage (code signing needs codeSigning)");
  } else if ((X509_get_extended_key_usage(leaf) & XKU_CODE_SIGN) == 0) {
    defects.emplace_back("its extended key usage does not include codeSigning");
  }
  const std::vector<std::string> units = organizationalUnits(leaf);
  if (units.empty()) {
    defects.emplace_back("its subject has no OU (the team identifier)");
  } else if (units.size() > 1) {
    defects.emplace_back("its subject has " + std::to_string(units.size()) +
                         " OUs (it must have exactly one, the team identifier)");
  }
  if (defects.empty()) {
    return {};
  }
  std::string reason = "the certificate cannot sign code: ";
  for (std::size_t i = 0; i < defects.size(); ++i) {
    // Two defects read as "first; second": the separator goes before each one but the first.
    reason += (i == 0 ? "" : "; ") + defects[i];
  }
  return refused(SigningInput::certificate, std::move(reason));
}

// The leaf, its key and the intermediates, as CMS_sign takes them.
struct SigningKeys {
  X509Ptr leaf;
  EvpPkeyPtr key;
  X509StackPtr chain;
};

OrFailure<SigningKeys> loadSigningKeys(const SigningIdentity& identity, LeafCheck leafCheck) {
  // loadCertificates never succeeds with an empty list, so front() is valid below. Further
  // certificates in this text are ignored; intermediates come from chainPem.
  Checked<std::vector<X509Ptr>> leaf = loadCertificates(identity.certificatePem);
  if (!leaf.ok()) {
    return badInput(SigningInput::certificate, leaf.verdict().reason);
  }
  BioPtr keyBio(BIO_new_mem_buf(identity.privateKeyPem.data(), static_cast<int>(identity.privateKeyPem.size())));
  EvpPkeyPtr key(keyBio ? PEM_read_bio_PrivateKey(keyBio.get(), nullptr, nullptr, nullptr) : nullptr);
  ERR_clear_error();
  if (!key) {
    return badInput(SigningInput::key, "private key does not parse");
  }
  // Compares the public half of the key with the certificate. CMS signatures made with a foreign
  // key would not verify against the leaf.
  if (X509_check_private_key(leaf->front().get(), key.get()) != 1) {
    ERR_clear_error();
    return refused(SigningInput::key, "private key does not belong to the certificate");
  }
  if (leafCheck == LeafCheck::required) {
    if (SigningResult fit = checkLeaf(leaf->front().get()); !fit.ok()) {
      return fit;
    }
  }
  // The stack exists even without intermediates and is then simply empty.
  X509StackPtr chain(sk_X509_new_null());
  if (!chain) {
    return systemError("out of memory");
  }
  if (!identity.chainPem.empty()) {
    Checked<std::vector<X509Ptr>> intermediates = loadCertificates(identity.chainPem);
    if (!intermediates.ok()) {
      return badInput(SigningInput::chain, intermediates.verdict().reason);
    }
    for (X509Ptr& certificate : *intermediates) {
      if (sk_X509_push(chain.get(), certificate.get()) == 0) {
        return systemError("out of memory");
      }
      // Released only after the push succeeded. Releasing earlier would leak the certificate on
      // failure, and not releasing it would free it twice.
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

OrFailure<UnsignedFile> readUnsignedFile(const std::string& path) {
  const UniqueFd input(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!input) {
    const int error = errno;
    return badInput(SigningInput::file, withCause("cannot open", error));
  }
  // fstat on the open descriptor describes the very file that is read below, even if the path is
  // pointed elsewhere in between.
  struct stat info {};
  if (::fstat(input.get(), &info) != 0) {
    const int error = errno;
    return badInput(SigningInput::file, withCause("cannot stat", error));
  }
  if (!S_ISREG(info.st_mode)) {
    return badInput(SigningInput::file, "not a regular file");
  }
  UnsignedFile file;
  if (const int error = readWholeFile(input.get(), file.content); error != 0) {
    return badInput(SigningInput::file, withCause("cannot read", error));
  }
  // The mask drops the file type bits of st_mode and leaves the mode bits that fchmod takes.
  file.mode = info.st_mode & 07777;
  // An existing signature is replaced: sign the content before it.
  if (const std::size_t size = file.content.size(); size >= trailerSize) {
    // A 1000-byte file with a 200-byte blob is cut back to its first 768 bytes. If the trailer
    // does not parse, the whole file counts as content. Without this step a second signing would
    // cover the first signature too.
    const Checked<Trailer> existing = parseTrailer(std::string_view(file.content).substr(size - trailerSize), size);
    if (existing.ok()) {
      file.content.resize(existing->contentLength);
    }
  }
  return file;
}

// The CMS SignedData, in DER, over the code directory of `content`.
OrFailure<std::string> signatureBlob(const SigningKeys& keys, const std::string& identifier, std::string_view content) {
  CodeDirectory directory;
  // The length and hash describe the content alone, because blob and trailer do not exist yet when
  // they are computed.
  directory.identifier = identifier;
  directory.contentLength = content.size();
  unsigned int hashLength = 0;
  if (EVP_Digest(content.data(), content.size(), directory.contentHash.data(), &hashLength, EVP_sha256(), nullptr) !=
      1) {
    return systemError(withOpenSslError("SHA-256 failed"));
  }
  const std::string directoryText = encodeCodeDirectory(directory);
  // The BIO reads directoryText in place without copying it, so the string must outlive the
  // signing call.
  BioPtr data(BIO_new_mem_buf(directoryText.data(), static_cast<int>(directoryText.size())));
  // CMS_BINARY keeps OpenSSL from rewriting the line breaks as MIME text, which parseCodeDirectory
  // would refuse. CMS_DETACHED is left out on purpose of the format: the verifier needs the
  // directory embedded in the blob.
  CmsPtr cms(CMS_sign(keys.leaf.get(), keys.key.get(), keys.chain.get(), data.get(), CMS_BINARY | CMS_NOSMIMECAP));
  if (!cms) {
    return systemError(withOpenSslError("CMS signing failed"));
  }
  // A null pointer makes i2d_CMS_ContentInfo allocate the buffer itself; it is copied into the
  // string and then freed with OPENSSL_free.
  unsigned char* der = nullptr;
  const int derLength = i2d_CMS_ContentInfo(cms.get(), &der);
  if (derLength <= 0) {
    return systemError(withOpenSslError("CMS encoding failed"));
  }
  std::string blob(reinterpret_cast<char*>(der), static_cast<std::size_t>(derLength));
  OPENSSL_free(der);
  // parseTrailer refuses blobs above the same limit, so a larger one would give a file that counts
  // as badly signed.
  if (blob.size() > maximumBlobSize) {
    return badInput(SigningInput::chain, "signature too large (too many certificates)");
  }
  return blob;
}

// Fills the new file; the errno of the first step that failed, else 0.
int writeSignedFile(int fd, const UnsignedFile& file, const std::string& blob) {
  const auto trailer = encodeTrailer({file.content.size(), blob.size()});
  // mkstemp creates the file readable and writable by its owner only, so the original mode has to
  // be set explicitly.
  if (::fchmod(fd, file.mode) != 0) {
    return errno;
  }
  int error = writeAll(fd, file.content.data(), file.content.size());
  if (error == 0) {
    error = writeAll(fd, blob.data(), blob.size());
  }
  if (error == 0) {
    error = writeAll(fd, trailer.data(), trailer.size());
  }
  // The data is flushed before the caller renames the file, so that the name does not come to
  // stand for content that was never stored.
  if (error == 0 && ::fsync(fd) != 0) {
    error = errno;
  }
  return error;
}

// Content, blob and trailer go to a new file beside `path`, with the mode
// of the original, which is renamed over it: `path` is never seen half
// written.
SigningResult replaceFile(const std::string& path, const UnsignedFile& file, const std::string& blob) {
  // The same directory means the same file system, which rename needs to replace the file in one
  // step. mkstemp overwrites the X characters in place, so `temporary` then holds the real name.
  std::string temporary = path + ".signing-XXXXXX";
  const UniqueFd output(::mkstemp(temporary.data()));
  if (!output) {
    const int error = errno;
    return systemError(withCause("cannot create the signed file beside it", error));
  }
  int error = writeSignedFile(output.get(), file, blob);
  if (error == 0 && ::rename(temporary.c_str(), path.c_str()) != 0) {
    error = errno;
  }
  // The errno is already saved in `error`, so unlink may change it freely. The original is still
  // in place here.
  if (error != 0) {
    ::unlink(temporary.c_str());
    return systemError(withCause("cannot write the signed file", error));
  }
  return {};
}

}  // namespace

SigningResult signFile(const std::string& path, const SigningIdentity& identity, const std::string& identifier,
                       LeafCheck leafCheck) {
  // Starts with an empty error queue, so that withOpenSslError cannot report an error left by
  // earlier work on this thread.
  ERR_clear_error();
  if (SigningResult valid = checkIdentifier(identifier); !valid.ok()) {
    return valid;
  }
  const OrFailure<SigningKeys> keys = loadSigningKeys(identity, leafCheck);
  if (const auto* failed = std::get_if<SigningResult>(&keys)) {
    return *failed;
  }
  const OrFailure<UnsignedFile> file = readUnsignedFile(path);
  if (const auto* failed = std::get_if<SigningResult>(&file)) {
    return *failed;
  }
  const auto& content = std::get<UnsignedFile>(file);
  const OrFailure<std::string> blob = signatureBlob(std::get<SigningKeys>(keys), identifier, content.content);
  if (const auto* failed = std::get_if<SigningResult>(&blob)) {
    return *failed;
  }
  return replaceFile(path, content, std::get<std::string>(blob));
}

}  // namespace ulmik::codesign
