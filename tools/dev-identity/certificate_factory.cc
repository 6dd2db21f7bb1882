/*
 * Builds X.509 certificates with OpenSSL, each paired with a newly generated private key, and
 * turns both into PEM text. The public makers choose a profile and an issuer and leave the work to
 * make(), which fills the certificate and signs it last. An Identity returned by one call can be
 * the issuer of the next, so a chain is built from the root down. A failed require() throws, and
 * the owning pointers then release whatever was partly built.
 */
#include "dev-identity/certificate_factory.h"

#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509v3.h>

#include <array>
#include <memory>
#include <stdexcept>

namespace ulmik::devpki {
namespace {

using codesign::BioPtr;
using codesign::OpenSslDeleter;
using BignumPtr = std::unique_ptr<BIGNUM, OpenSslDeleter<BN_free>>;
using ExtensionPtr = std::unique_ptr<X509_EXTENSION, OpenSslDeleter<X509_EXTENSION_free>>;

void require(bool ok, const char* what) {
  if (!ok) {
    throw std::runtime_error(std::string("certificate factory: ") + what);
  }
}

// What `write` puts into a memory BIO, as text.
template <typename Write>
std::string pemText(Write write, const char* what) {
  const BioPtr bio(BIO_new(BIO_s_mem()));
  require(bio && write(bio.get()) == 1, what);
  char* data = nullptr;
  // The pointer leads into the BIO's own buffer, which has no terminating zero, so the text is
  // copied by length while the BIO is still alive.
  const long length = BIO_get_mem_data(bio.get(), &data);
  return {data, static_cast<std::size_t>(length)};
}

enum class Kind { authority, leaf };

// What a certificate is made for, and when it is valid.
struct Profile {
  Kind kind = Kind::leaf;
  LeafUsage usage = LeafUsage::codeSigning;  // leaves only
  Validity validity = Validity::current;
};

// The context names the certificates from which OpenSSL computes values such as "hash" and
// "keyid". X509_add_ext stores a copy, so the extension made here is also freed here.
void addExtension(X509* certificate, X509* issuer, int nid, const char* value) {
  X509V3_CTX context;
  X509V3_set_ctx_nodb(&context);
  X509V3_set_ctx(&context, issuer, certificate, nullptr, nullptr, 0);
  const ExtensionPtr extension(X509V3_EXT_conf_nid(nullptr, &context, nid, value));
  require(extension != nullptr, "extension");
  require(X509_add_ext(certificate, extension.get(), -1) == 1, "add extension");
}

// A random positive 128-bit serial number.
void setSerialNumber(X509* certificate) {
  std::array<unsigned char, 16> serial{};
  require(RAND_bytes(serial.data(), static_cast<int>(serial.size())) == 1, "serial");
  // The bytes are read big-endian, so clearing the top bit (0xFF becomes 0x7F) keeps the DER
  // integer within 16 bytes, with no extra zero byte for the sign.
  serial[0] &= 0x7FU;
  const BignumPtr number(BN_bin2bn(serial.data(), static_cast<int>(serial.size()), nullptr));
  require(number != nullptr && BN_to_ASN1_INTEGER(number.get(), X509_get_serialNumber(certificate)) != nullptr,
          "serial");
}

// Offsets are seconds from now and a year is 365 days, so a current certificate ends after 3650
// days. Starting an hour back tolerates a verifier whose clock is slightly slow.
void setValidity(X509* certificate, Validity validity) {
  constexpr long year = 365L * 24 * 3600;
  const bool expired = validity == Validity::expired;
  X509_gmtime_adj(X509_getm_notBefore(certificate), expired ? -2 * year : -3600);
  X509_gmtime_adj(X509_getm_notAfter(certificate), expired ? -year : 10 * year);
}

void setSubject(X509* certificate, const std::string& commonName, const std::vector<std::string>& units) {
  X509_NAME* subject = X509_get_subject_name(certificate);
  // Each unit becomes a separate OU entry, in the given order and ahead of the CN: units a and b
  // with name c give OU=a, OU=b, CN=c.
  for (const std::string& unit : units) {
    X509_NAME_add_entry_by_txt(subject, "OU", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(unit.c_str()), -1,
                               -1, 0);
  }
  X509_NAME_add_entry_by_txt(subject, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(commonName.c_str()),
                             -1, -1, 0);
}

// Key identifiers, and the constraints and usages of the profile.
void addExtensions(X509* certificate, X509* issuerCertificate, const Profile& profile) {
  addExtension(certificate, issuerCertificate, NID_subject_key_identifier, "hash");
  // A self-signed certificate would only repeat its own key identifier here. For others, "always"
  // makes a missing subject key identifier in the issuer an error.
  if (issuerCertificate != certificate) {
    addExtension(certificate, issuerCertificate, NID_authority_key_identifier, "keyid:always");
  }
  if (profile.kind == Kind::authority) {
    addExtension(certificate, issuerCertificate, NID_basic_constraints, "critical,CA:TRUE");
    addExtension(certificate, issuerCertificate, NID_key_usage, "critical,keyCertSign,cRLSign");
    return;
  }
  addExtension(certificate, issuerCertificate, NID_basic_constraints, "critical,CA:FALSE");
  addExtension(certificate, issuerCertificate, NID_key_usage, "critical,digitalSignature");
  addExtension(certificate, issuerCertificate, NID_ext_key_usage,
               profile.usage == LeafUsage::codeSigning ? "codeSigning" : "emailProtection");
}

// A certificate with a fresh P-256 key, signed by `issuer`, or by itself
// when `issuer` is null.
Identity make(const std::string& commonName, const std::vector<std::string>& units, const Identity* issuer,
              const Profile& profile) {
  Identity identity;
  identity.key.reset(EVP_EC_gen("P-256"));
  require(identity.key != nullptr, "key generation");
  identity.certificate.reset(X509_new());
  require(identity.certificate != nullptr, "certificate");
  X509* certificate = identity.certificate.get();
  // X.509 versions count from zero: 2 means v3, which extensions require.
  require(X509_set_version(certificate, 2) == 1, "version");
  setSerialNumber(certificate);
  setValidity(certificate, profile.validity);
  setSubject(certificate, commonName, units);
  // When self-signed, the certificate is its own issuer, so its subject must be set before it is
  // copied as the issuer name. The public key must likewise be in place before addExtensions
  // hashes it.
  X509* issuerCertificate = issuer != nullptr ? issuer->certificate.get() : certificate;
  require(X509_set_issuer_name(certificate, X509_get_subject_name(issuerCertificate)) == 1, "issuer");
  require(X509_set_pubkey(certificate, identity.key.get()) == 1, "public key");
  addExtensions(certificate, issuerCertificate, profile);
  EVP_PKEY* signingKey = issuer != nullptr ? issuer->key.get() : identity.key.get();
  // Signing comes last because the signature covers everything set above; the result is the
  // signature's length, or 0 on failure.
  require(X509_sign(certificate, signingKey, EVP_sha256()) > 0, "sign");
  return identity;
}

}  // namespace

std::string Identity::certificatePem() const {
  return pemText([this](BIO* bio) { return PEM_write_bio_X509(bio, certificate.get()); }, "certificate PEM");
}

std::string Identity::privateKeyPem() const {
  // With no cipher and no passphrase the key is written unencrypted, so callers must restrict
  // access to the output.
  return pemText(
      [this](BIO* bio) { return PEM_write_bio_PrivateKey(bio, key.get(), nullptr, nullptr, 0, nullptr, nullptr); },
      "key PEM");
}

Identity makeAuthority(const std::string& commonName) {
  return make(commonName, {}, nullptr, {.kind = Kind::authority});
}

Identity makeIntermediate(const std::string& commonName, const Identity& issuer) {
  return make(commonName, {}, &issuer, {.kind = Kind::authority});
}

Identity makeLeaf(const LeafOptions& options, const Identity* issuer) {
  return make(options.commonName, options.organizationalUnits, issuer,
              {.kind = Kind::leaf, .usage = options.usage, .validity = options.validity});
}

}  // namespace ulmik::devpki
