/*
 * Settles a pending account, either signing its request into a certificate or turning it away.
 * Both operations load the account through GetAccount, check that it is PENDING, change the loaded
 * copy and hand it to Update, so an error before that call leaves the stored record as it was.
 * Accepting also runs the request through DecodeCSR and the CA signing before it touches the copy.
 */
#include "services/control/accounts.h"

#include <openssl/err.h>
#include <openssl/pem.h>

#include <memory>

#include "client/api/enum_text.h"
#include "client/api/vesk.pb.h"
#include "client/tools/keys.h"
#include "storage/account_storage.h"
#include "utils/text.h"

namespace vesk::control {

namespace {

// The DER bytes of the one "CERTIFICATE REQUEST" block that makes up the
// whole text; anything else is a malformed request.
utils::Result<std::string> DecodeCSR(const std::string& pem) {
  const utils::Error invalid = utils::Error::New("invalid CSR pem encoding");
  tools::BIOPtr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  if (!bio) return invalid;
  char* name = nullptr;
  char* header = nullptr;
  unsigned char* data = nullptr;
  long len = 0;
  if (PEM_read_bio(bio.get(), &name, &header, &data, &len) != 1) {
    // OpenSSL keeps its errors in a queue per thread; an entry left here could be taken for the
    // failure of a later call on the same thread.
    ERR_clear_error();
    return invalid;
  }
  // Both are copied out first because the buffers that PEM_read_bio allocated are freed just
  // below.
  std::string type = name;
  std::string der(reinterpret_cast<const char*>(data), static_cast<size_t>(len));
  OPENSSL_free(name);
  OPENSSL_free(header);
  OPENSSL_free(data);
  char* rest = nullptr;
  // What the read left in the BIO: white space may follow the block, while a second block is still
  // here as text and refuses the request.
  long rest_len = BIO_get_mem_data(bio.get(), &rest);
  if (type != "CERTIFICATE REQUEST" || !utils::TrimSpace(std::string_view(rest, rest_len > 0 ? rest_len : 0)).empty()) {
    return invalid;
  }
  return der;
}

utils::Result<vesk::Account> GetAccount(const utils::Context& ctx, storage::AccountStorage& accounts,
                                        const api::UUID& id) {
  auto a = accounts.Get(ctx, id);
  if (!a) return utils::Error::New("no such account: " + id.String());
  return *a;
}

}  // namespace

utils::Result<vesk::Account> AccountAccept(const utils::Context& ctx, storage::AccountStorage& accounts, X509* ca_cert,
                                           EVP_PKEY* ca_key, const api::UUID& id, const utils::Time& expire) {
  auto account = GetAccount(ctx, accounts, id);
  if (!account.ok()) return account.error();
  if (account->status() != vesk::Account::PENDING) {
    return utils::Error::New("invalid initial status " + api::String(account->status()) + " for 'Accept'");
  }
  auto der = DecodeCSR(account->csr());
  if (!der.ok()) return der.error();
  auto cert = tools::CreateCertificateFromCSR(*der, ca_cert, ca_key, expire);
  if (!cert.ok()) return cert.error();
  // Signing has succeeded by now; these changes stay in the local copy until Update.
  account->set_cert(tools::EncodePEM("CERTIFICATE", *cert));
  account->clear_csr();
  account->set_status(vesk::Account::ENABLED);
  return accounts.Update(ctx, *account);
}

utils::Result<vesk::Account> AccountReject(const utils::Context& ctx, storage::AccountStorage& accounts,
                                           const api::UUID& id) {
  auto account = GetAccount(ctx, accounts, id);
  if (!account.ok()) return account.error();
  if (account->status() != vesk::Account::PENDING) {
    return utils::Error::New("invalid initial status " + utils::Quote(api::String(account->status())) +
                             " for 'Reject'");
  }
  // The request is not decoded, and the certificate field keeps what it held.
  account->clear_csr();
  account->set_status(vesk::Account::DISABLED);
  return accounts.Update(ctx, *account);
}

}  // namespace vesk::control
