#include "dev-identity/certificate_factory.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509v3.h>

#include <stdexcept>

namespace ulmik::devpki {
namespace {

using codesign::BioPtr;
using codesign::EvpPkeyPtr;
using codesign::X509Ptr;

void require(bool ok, const char* what) {
  if (!ok) {
    throw std::runtime_error(std::string("certificate factory: ") + what);
  }
}

std::string bioText(BIO* bio) {
  char* data = nullptr;
  const long length = BIO_get_mem_data(bio, &data);
  return {data, static_cast<std::size_t>(length)};
}

void addExtension(X509* certificate, X509* issuer, int nid, const char* value) {
  X509V3_CTX context;
  X509V3_set_ctx_nodb(&context);
  X509V3_set_ctx(&context, issuer, certificate, nullptr, nullptr, 0);
  X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &context, nid, value);
  require(extension != nullptr, "extension");
  require(X509_add_ext(certificate, extension, -1) == 1, "add extension");
  X509_EXTENSION_free(extension);
}

Identity make(const std::string& commonName, const std::vector<std::string>& units, const Identity* issuer,
              bool authority, bool codeSigning, bool expired = false) {
  Identity identity;
  identity.key.reset(EVP_EC_gen("P-256"));
  require(identity.key != nullptr, "key generation");
  identity.certificate.reset(X509_new());
  X509* certificate = identity.certificate.get();
  require(X509_set_version(certificate, 2) == 1, "version");
  unsigned char serial[16];
  require(RAND_bytes(serial, sizeof serial) == 1, "serial");
  serial[0] &= 0x7FU;
  BIGNUM* number = BN_bin2bn(serial, sizeof serial, nullptr);
  require(number != nullptr && BN_to_ASN1_INTEGER(number, X509_get_serialNumber(certificate)) != nullptr, "serial");
  BN_free(number);
  constexpr long year = 365L * 24 * 3600;
  X509_gmtime_adj(X509_getm_notBefore(certificate), expired ? -2 * year : -3600);
  X509_gmtime_adj(X509_getm_notAfter(certificate), expired ? -year : 10 * year);
  X509_NAME* subject = X509_get_subject_name(certificate);
  for (const std::string& unit : units) {
    X509_NAME_add_entry_by_txt(subject, "OU", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(unit.c_str()), -1,
                               -1, 0);
  }
  X509_NAME_add_entry_by_txt(subject, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(commonName.c_str()),
                             -1, -1, 0);
  X509* issuerCertificate = issuer != nullptr ? issuer->certificate.get() : certificate;
  require(X509_set_issuer_name(certificate, X509_get_subject_name(issuerCertificate)) == 1, "issuer");
  require(X509_set_pubkey(certificate, identity.key.get()) == 1, "public key");
  addExtension(certificate, issuerCertificate, NID_subject_key_identifier, "hash");
  if (issuer != nullptr) {
    addExtension(certificate, issuerCertificate, NID_authority_key_identifier, "keyid:always");
  }
  if (authority) {
    addExtension(certificate, issuerCertificate, NID_basic_constraints, "critical,CA:TRUE");
    addExtension(certificate, issuerCertificate, NID_key_usage, "critical,keyCertSign,cRLSign");
  } else {
    addExtension(certificate, issuerCertificate, NID_basic_constraints, "critical,CA:FALSE");
    addExtension(certificate, issuerCertificate, NID_key_usage, "critical,digitalSignature");
    addExtension(certificate, issuerCertificate, NID_ext_key_usage, codeSigning ? "codeSigning" : "emailProtection");
  }
  EVP_PKEY* signingKey = issuer != nullptr ? issuer->key.get() : identity.key.get();
  require(X509_sign(certificate, signingKey, EVP_sha256()) > 0, "sign");
  return identity;
}

}  // namespace

std::string Identity::certificatePem() const {
  BioPtr bio(BIO_new(BIO_s_mem()));
  require(bio && PEM_write_bio_X509(bio.get(), certificate.get()) == 1, "certificate PEM");
  return bioText(bio.get());
}

std::string Identity::privateKeyPem() const {
  BioPtr bio(BIO_new(BIO_s_mem()));
  require(bio && PEM_write_bio_PrivateKey(bio.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) == 1, "key PEM");
  return bioText(bio.get());
}

Identity makeAuthority(const std::string& commonName) { return make(commonName, {}, nullptr, true, false); }

Identity makeIntermediate(const std::string& commonName, const Identity& issuer) {
  return make(commonName, {}, &issuer, true, false);
}

Identity makeLeaf(const LeafOptions& options, const Identity* issuer) {
  return make(options.commonName, options.organizationalUnits, issuer, false, options.codeSigning, options.expired);
}

}  // namespace ulmik::devpki
