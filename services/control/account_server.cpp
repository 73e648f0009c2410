/*
 * Carries out control requests on accounts, mostly by reading the record, checking it, changing it
 * and writing it back whole. Each successful change made through accountServer ends in Changed,
 * which has the account's open connections checked again; a new method that alters an account must
 * do the same after its write. Signing and rejecting certificate requests is left to AccountAccept
 * and AccountReject. Plain errors tell the caller that the request was refused, and ServerError
 * marks a failure on the daemon's side.
 */
#include "services/control/account_server.h"

#include <openssl/rand.h>

#include "client/api/busrpc/rpc.h"
#include "client/api/control/records.h"
#include "client/api/enum_text.h"
#include "client/api/records.h"
#include "auth/credentials.h"
#include "client/api/vesk.pb.h"
#include "services/control/accounts.h"
#include "services/control/service.h"
#include "storage/account_storage.h"
#include "storage/actor_storage.h"
#include "storage/errors.h"
#include "storage/password_storage.h"
#include "utils/time.h"

namespace vesk::control {

// One shared value, because accountServer::Delete recognises it with Is, not by its text.
const utils::Error ErrNoSuchAccount = utils::Error::New("no such account");

namespace {

// Keeps only the message text, so a test with Is for a particular cause has to come before this
// call.
utils::Error ServerError(const utils::Error& err) {
  return busrpc::NewRPCError(::busrpc::Error::SERVER, err.message());
}

// Turns a missing account into ErrNoSuchAccount. The result is a copy: callers change it freely,
// and nothing is stored until they pass it to Update.
utils::Result<vesk::Account> Lookup(const utils::Context& ctx, storage::AccountStorage& accounts,
                                    const api::UUID& id) {
  auto a = accounts.Get(ctx, id);
  if (!a) return ErrNoSuchAccount;
  return *a;
}

}  // namespace

std::string randSeq(int n) {
  std::string out;
  // Also keeps a negative n from becoming a huge size in the casts below.
  if (n <= 0) return out;
  out.reserve(static_cast<size_t>(n));
  // 248 = 4 * 62: bytes at or above it are dropped, so that every letter
  // is equally likely.
  unsigned char buf[64];
  // Of 64 random bytes about 62 are usable on average, so a key of 32 characters rarely needs a
  // second round; the loop refills the buffer when it does.
  while (out.size() < static_cast<size_t>(n)) {
    // Raises instead of returning a short or predictable key.
    if (RAND_bytes(buf, sizeof buf) != 1) throw utils::Exception(utils::Error::New("random source failed"));
    for (unsigned char b : buf) {
      if (b >= 248) continue;
      // Byte 61 and byte 247 both give index 61, the letter Z, and byte 62 starts again at 0. If
      // 248 to 255 were let in, the first eight characters would come up more often.
      out.push_back(kAPIKeyLetters[b % kAPIKeyLetters.size()]);
      if (out.size() == static_cast<size_t>(n)) break;
    }
  }
  return out;
}

utils::Error accountDelete(const utils::Context& ctx, storage::AccountStorage& accounts,
                           storage::ActorStorage& actors, const api::UUID& id) {
  // Read first because the storage's Delete takes the record, and so that an unknown ID gets its
  // own error.
  auto account = accounts.Get(ctx, id);
  if (!account) return ErrNoSuchAccount;
  // The account storage takes the actors with it when it holds them; a
  // refusal has changed nothing.
  if (auto err = accounts.Delete(ctx, *account)) return err;
  // Listed after the account is gone, so the loop meets only actors the account storage left
  // behind.
  for (const auto& actor : actors.ListAccount(ctx, id)) actors.Delete(ctx, api::GetIDAsUUID(actor));
  return {};
}

bool PasswordAcceptable(std::string_view password) {
  // The unsigned type matters: where char is signed, the bytes of a non-ASCII letter would be
  // negative, fall below 0x20 and be refused.
  for (unsigned char c : password) {
    if (c == '"' || c == '\\' || c < 0x20 || c == 0x7f) return false;
  }
  return true;
}

utils::Result<AccountListReply> accountServer::List(const utils::Context& ctx, const AccountListRequest&) {
  AccountListReply reply;
  for (auto& a : s_->o.AccountStorage->List(ctx)) {
    // A listing never carries keys, whatever the storage gives.
    a.clear_apikey();
    *reply.add_accountlist() = std::move(a);
  }
  return reply;
}

utils::Result<vesk::Account> accountServer::Update(const utils::Context& ctx, const AccountUpdateRequest& request) {
  const vesk::Account& wanted = request.account();
  api::UUID id = api::GetIDAsUUID(wanted);
  if (id.IsZero()) return utils::Error::New("must pass an ID");
  auto stored = s_->o.AccountStorage->Get(ctx, id);
  if (!stored) return utils::Error::New("no such account: " + id.String());

  // Both conditions count: after ResetCert an account is PENDING with no signing request, and it
  // can be neither accepted nor rejected until a new one arrives.
  const bool pending = stored->status() == vesk::Account::PENDING && !stored->csr().empty();
  // Remains the answer unless one of the two transitions below applies. Setting an ENABLED account
  // to DISABLED, for example, ends here as an invalid change.
  utils::Result<vesk::Account> result = utils::Error::New("invalid change");
  if (pending && wanted.status() == vesk::Account::ENABLED) {
    // A certificate that has expired when issued would show the account
    // enabled while it cannot connect.
    utils::Time expire = utils::Time::FromUnix(request.expire().seconds(), request.expire().nanos());
    if (!request.has_expire() || !expire.After(utils::Time::Now())) {
      return utils::Error::New("expire must be in the future");
    }
    // The request itself is in order and the daemon lacks the means to sign, hence a SERVER error.
    if (!s_->o.ServerCert || !s_->o.ServerKey) {
      return busrpc::NewRPCError(::busrpc::Error::SERVER, "no certificate authority to sign with");
    }
    result = AccountAccept(ctx, *s_->o.AccountStorage, s_->o.ServerCert.get(), s_->o.ServerKey.get(), id, expire);
  } else if (pending && wanted.status() == vesk::Account::DISABLED) {
    result = AccountReject(ctx, *s_->o.AccountStorage, id);
  }
  if (!result.ok()) return result.error();
  Changed(id);

  // Copied field by field so that the API key stays out of the reply. A field added to Account
  // later appears here only if it is copied too.
  vesk::Account reply;
  reply.set_id(result->id());
  reply.set_name(result->name());
  reply.set_description(result->description());
  reply.set_type(result->type());
  reply.set_status(result->status());
  reply.set_csr(result->csr());
  reply.set_cert(result->cert());
  return reply;
}

utils::Error accountServer::Delete(const utils::Context& ctx, const AccountIDRequest& request) {
  auto err = accountDelete(ctx, *s_->o.AccountStorage, *s_->o.ActorStorage, GetAccountIDAsUUID(request));
  if (!err) {
    Changed(GetAccountIDAsUUID(request));
    return {};
  }
  // The two expected refusals go back as plain errors; whatever else the storage reports becomes a
  // SERVER error.
  if (err.Is(ErrNoSuchAccount)) return utils::Error::New("No such account");
  if (err.Is(storage::ErrInUse)) return err;
  return ServerError(err);
}

utils::Result<vesk::Account> accountServer::RenewAPIKey(const utils::Context& ctx, const AccountIDRequest& request) {
  auto account = Lookup(ctx, *s_->o.AccountStorage, GetAccountIDAsUUID(request));
  if (!account.ok()) return account.error();
  // Overwrites the old key in the record, so no account is found by it once Update succeeds.
  account->set_apikey(randSeq(kAPIKeyLength));
  auto updated = s_->o.AccountStorage->Update(ctx, *account);
  if (!updated.ok()) return ServerError(updated.error());
  Changed(GetAccountIDAsUUID(request));
  return updated;
}

// Returns the whole stored account with its key, which List leaves out. It changes nothing, so
// Changed is not called.
utils::Result<vesk::Account> accountServer::GetAPIKey(const utils::Context& ctx, const AccountIDRequest& request) {
  return Lookup(ctx, *s_->o.AccountStorage, GetAccountIDAsUUID(request));
}

utils::Result<vesk::Account> accountServer::SetAPIKey(const utils::Context& ctx, const AccountUpdateRequest& request) {
  auto account = Lookup(ctx, *s_->o.AccountStorage, api::GetIDAsUUID(request.account()));
  if (!account.ok()) return account.error();
  // Only the key is taken from the request; other account fields sent along are ignored.
  account->set_apikey(request.account().apikey());
  auto updated = s_->o.AccountStorage->Update(ctx, *account);
  if (!updated.ok()) return ServerError(updated.error());
  Changed(api::GetIDAsUUID(request.account()));
  return updated;
}

utils::Error accountServer::ResetCert(const utils::Context& ctx, const AccountIDRequest& request) {
  auto account = Lookup(ctx, *s_->o.AccountStorage, GetAccountIDAsUUID(request));
  if (!account.ok()) return account.error();
  // A PENDING account is turned away because a reset would discard a signing request that still
  // awaits its answer.
  switch (account->status()) {
    case vesk::Account::PENDING:
      return utils::Error::New("the account is already in pending state. It must be accepted or rejected first");
    case vesk::Account::ENABLED:
    case vesk::Account::DISABLED:
      break;
    default:
      return utils::Error::New(
          "the account current state does now allow a cert reset. Expected ENABLED or DISABLED, got " +
          api::String(account->status()));
  }
  // The old certificate stays until a new request is accepted.
  account->set_status(vesk::Account::PENDING);
  // With the old request left in place, Update could accept it again and the reset would have no
  // effect.
  account->clear_csr();
  auto updated = s_->o.AccountStorage->Update(ctx, *account);
  if (!updated.ok()) return updated.error();
  Changed(GetAccountIDAsUUID(request));
  return {};
}

utils::Error accountServer::PasswordSet(const utils::Context& ctx, const AccountPasswordSetRequest& request) {
  api::UUID id = GetAccountIDAsUUID(request);
  auto account = Lookup(ctx, *s_->o.AccountStorage, id);
  if (!account.ok()) return account.error();
  // An empty password means removal and is handled before the character check, which would let it
  // pass.
  if (request.password().empty()) {
    s_->o.PasswordStorage->Reset(ctx, id);
    Changed(id);
    return {};
  }
  // Such a password could be stored but never used to log in.
  if (!PasswordAcceptable(request.password())) {
    return utils::Error::New("the password may not hold a double quote, a backslash or a control character");
  }
  s_->o.PasswordStorage->Set(ctx, id, request.password());
  Changed(id);
  return {};
}

void accountServer::Changed(const api::UUID& id) {
  // Without Credentials nothing is checked again. Callers come here after their write, since an
  // earlier check would still see the old rights.
  if (s_->o.Credentials) s_->o.Credentials->Revalidate(id);
}

}  // namespace vesk::control
