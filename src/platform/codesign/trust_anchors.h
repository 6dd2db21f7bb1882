// The certificates a signing chain must end at ("anchor apple generic").
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "platform/codesign/openssl_handles.h"
#include "platform/codesign/status.h"

namespace ulmik::codesign {

struct TrustAnchors {
  std::vector<X509Ptr> certificates;
};

// Every certificate of a PEM text; errSecCSInternalError with the reason
// when there is none or one does not parse.
Checked<std::vector<X509Ptr>> loadCertificates(std::string_view pem);
// The anchors of a PEM text, read as loadCertificates reads them.
Checked<TrustAnchors> loadTrustAnchors(std::string_view pem);

}  // namespace ulmik::codesign
