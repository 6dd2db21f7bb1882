#include "platform/codesign/trust_anchors.h"

#include <openssl/err.h>
#include <openssl/pem.h>

namespace ulmik::codesign {

bool loadCertificates(std::string_view pem, std::vector<X509Ptr>& out, std::string& error) {
  ERR_clear_error();
  BioPtr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  if (!bio) {
    error = "out of memory";
    return false;
  }
  while (true) {
    X509Ptr certificate(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
    if (!certificate) {
      break;
    }
    out.push_back(std::move(certificate));
  }
  // The loop ends at the first block that is not a certificate: that is
  // fine at the end of the text, an error anywhere else.
  const unsigned long last = ERR_peek_last_error();
  ERR_clear_error();
  if (ERR_GET_REASON(last) != PEM_R_NO_START_LINE && last != 0) {
    error = "a certificate does not parse";
    return false;
  }
  if (out.empty()) {
    error = "no certificate found";
    return false;
  }
  return true;
}

bool loadTrustAnchors(std::string_view pem, TrustAnchors& anchors, std::string& error) {
  return loadCertificates(pem, anchors.certificates, error);
}

}  // namespace ulmik::codesign
