#pragma once
// Owning handles for the OpenSSL objects the key and certificate helpers
// pass around; nothing else frees them by hand.
#include <memory>
#include <string>
#include <string_view>

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include "utils/error.h"

namespace vesk::tools {

namespace detail {
template <class T, void (*Free)(T*)>
struct Deleter {
  void operator()(T* p) const { Free(p); }
};
}  // namespace detail

template <class T, void (*Free)(T*)>
using OpenSSLPtr = std::unique_ptr<T, detail::Deleter<T, Free>>;

using EVPKey = OpenSSLPtr<EVP_PKEY, EVP_PKEY_free>;
using X509Ptr = OpenSSLPtr<X509, X509_free>;
using X509ReqPtr = OpenSSLPtr<X509_REQ, X509_REQ_free>;
using X509ExtPtr = OpenSSLPtr<X509_EXTENSION, X509_EXTENSION_free>;
using BIOPtr = OpenSSLPtr<BIO, BIO_free_all>;
using BIGNUMPtr = OpenSSLPtr<BIGNUM, BN_free>;
using ASN1IntegerPtr = OpenSSLPtr<ASN1_INTEGER, ASN1_INTEGER_free>;
using GeneralNamesPtr = OpenSSLPtr<GENERAL_NAMES, GENERAL_NAMES_free>;
using AuthorityKeyIdPtr = OpenSSLPtr<AUTHORITY_KEYID, AUTHORITY_KEYID_free>;

// The oldest queued OpenSSL failure as "context: reason" (the queue is
// emptied); "context" alone when the queue was empty.
utils::Error OpenSSLError(std::string_view context);

}  // namespace vesk::tools
