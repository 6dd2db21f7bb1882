#include "platform/codesign/trust_anchors.h"

#include <openssl/err.h>
#include <openssl/pem.h>

namespace ulmik::codesign {

Checked<std::vector<X509Ptr>> loadCertificates(std::string_view pem) {
  ERR_clear_error();
  BioPtr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  if (!bio) {
    return Verdict{errSecCSInternalError, "out of memory"};
  }
  std::vector<X509Ptr> certificates;
  while (X509Ptr certificate{PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr)}) {
    certificates.push_back(std::move(certificate));
  }
  // The loop ends at the first block that is not a certificate: that is
  // fine at the end of the text, an error anywhere else.
  const unsigned long last = ERR_peek_last_error();
  ERR_clear_error();
  if (ERR_GET_REASON(last) != PEM_R_NO_START_LINE && last != 0) {
    return Verdict{errSecCSInternalError, "a certificate does not parse"};
  }
  if (certificates.empty()) {
    return Verdict{errSecCSInternalError, "no certificate found"};
  }
  return certificates;
}

Checked<TrustAnchors> loadTrustAnchors(std::string_view pem) {
  Checked<std::vector<X509Ptr>> certificates = loadCertificates(pem);
  if (!certificates.ok()) {
    return certificates.verdict();
  }
  return TrustAnchors{std::move(*certificates)};
}

}  // namespace ulmik::codesign
