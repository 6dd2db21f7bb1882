// Owning handles for the OpenSSL objects the code-signing layer uses.
#pragma once

#include <openssl/bio.h>
#include <openssl/cms.h>
#include <openssl/evp.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include <memory>

namespace ulmik::codesign {

// The free function is a template argument, so the deleter holds no state and a handle cannot be
// made with the wrong function for its type alias.
template <auto Free>
struct OpenSslDeleter {
  template <typename T>
  void operator()(T* object) const {
    Free(object);
  }
};

using BioPtr = std::unique_ptr<BIO, OpenSslDeleter<BIO_free_all>>;
using CmsPtr = std::unique_ptr<CMS_ContentInfo, OpenSslDeleter<CMS_ContentInfo_free>>;
using X509Ptr = std::unique_ptr<X509, OpenSslDeleter<X509_free>>;
using X509StorePtr = std::unique_ptr<X509_STORE, OpenSslDeleter<X509_STORE_free>>;
using X509StoreCtxPtr = std::unique_ptr<X509_STORE_CTX, OpenSslDeleter<X509_STORE_CTX_free>>;
using EvpPkeyPtr = std::unique_ptr<EVP_PKEY, OpenSslDeleter<EVP_PKEY_free>>;
using EvpMdCtxPtr = std::unique_ptr<EVP_MD_CTX, OpenSslDeleter<EVP_MD_CTX_free>>;

// Drops one reference to each certificate and frees the stack. Use it only where the stack holds
// references of its own; for borrowed certificates it would release what belongs to another owner,
// which is what X509ViewStackPtr is for.
inline void freeX509Stack(STACK_OF(X509) * stack) { sk_X509_pop_free(stack, X509_free); }
using X509StackPtr = std::unique_ptr<STACK_OF(X509), OpenSslDeleter<freeX509Stack>>;
// A stack that does not own its certificates.
inline void freeX509StackOnly(STACK_OF(X509) * stack) { sk_X509_free(stack); }
using X509ViewStackPtr = std::unique_ptr<STACK_OF(X509), OpenSslDeleter<freeX509StackOnly>>;

}  // namespace ulmik::codesign
