// The certificates a signing chain must end at ("anchor apple generic").
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "platform/codesign/openssl_handles.h"

namespace ulmik::codesign {

struct TrustAnchors {
  std::vector<X509Ptr> certificates;
};

// Every certificate of a PEM text; an error text when there is none or one
// does not parse.
bool loadCertificates(std::string_view pem, std::vector<X509Ptr>& out, std::string& error);
bool loadTrustAnchors(std::string_view pem, TrustAnchors& anchors, std::string& error);

}  // namespace ulmik::codesign
