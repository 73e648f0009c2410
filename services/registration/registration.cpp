/*
 * Takes registration requests for accounts and their actors, and answers with what the storages
 * hold. Startup subscribes a Server that leads both remote calls into one Service::Register: a nil
 * account ID means the account is found or created by its name, a set one that it must exist
 * already. Register checks the signing request and the owners of the named actors before it
 * writes, then stores the account, creates missing actors as PENDING and builds the reply. The
 * writes are separate storage calls, so an actor that fails leaves the account and earlier actors
 * stored.
 */
#include "services/registration/registration.h"

#include <openssl/bio.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include "client/api/busrpc/rpc.h"
#include "client/api/uuid.h"
#include "client/api/vesk.services.h"
#include "client/tools/keys.h"
#include "client/tools/validator.h"
#include "services/rpc_handler.h"

namespace vesk::registration {

using utils::Error;

namespace {

// Runs f; a raised failure becomes the returned one.
template <class F>
Error Capture(F f) {
  try {
    return f();
  } catch (...) {
    return utils::ErrorFromException(std::current_exception());
  }
}

// Every actor of the request that exists already must belong to the
// account; a new account (nil ID) owns none.
Error CheckActors(const utils::Context& ctx, storage::ActorStorage& actors, const vesk::RegistrationRequest& req,
                  const api::UUID& account_id) {
  for (const auto& a : req.actorlist()) {
    auto stored = actors.GetByName(ctx, a.name());
    // An unknown name is no conflict: Register creates that actor later, once the account is
    // settled.
    if (!stored) continue;
    api::UUID owner = api::MustUUIDFromBytes(stored->accountid());
    if (account_id.IsZero() || owner != account_id) {
      return Error::New(account_id.String() + ": Actor " + a.name() + " is attached to a different account (" +
                        owner.String() + ")");
    }
  }
  return {};
}

// Any status other than ENABLED and DISABLED counts as PENDING. ACCEPTED is also what makes
// Register put the stored certificate into the reply.
vesk::Registration::Status StatusOf(const vesk::Account& a) {
  switch (a.status()) {
    case vesk::Account::ENABLED:
      return vesk::Registration::ACCEPTED;
    case vesk::Account::DISABLED:
      // A rejected renewal keeps the certificate the account already had.
      return a.cert().empty() ? vesk::Registration::REJECTED : vesk::Registration::ACCEPTED;
    default:
      return vesk::Registration::PENDING;
  }
}

}  // namespace

// Asked only when an account is looked up by name; a request with an account ID does not use its
// name field.
bool AcceptableAccountName(const std::string& name) {
  if (!tools::ValidateAccountName(name)) return false;
  // Admission grants an account the client subjects of its name: a name
  // that reads as a UUID would reach that account's records, and a method
  // token would stand where an account token is expected.
  if (api::UUIDFromString(name).ok()) return false;
  return name != "whoami" && name != "getactors" && name != "getsessiontoken";
}

// Narrows down in steps: size, outer PEM lines, a single block, DER with nothing after it, and
// last the request's own signature. An empty Error means it passed; only a failed allocation is
// thrown.
Error CheckCSR(std::string_view pem) {
  constexpr std::string_view kBegin = "-----BEGIN CERTIFICATE REQUEST-----";
  constexpr std::string_view kEnd = "-----END CERTIFICATE REQUEST-----";
  // Comes first, so that the later steps and the cast of the size to int work on a bounded input.
  if (pem.size() > kMaxCSRSize) {
    return Error::New("invalid certificate signing request: longer than " + std::to_string(kMaxCSRSize) + " bytes");
  }
  // PEM reading skips any text before a block: only blanks may lie
  // outside the one block.
  const size_t first = pem.find_first_not_of(" \t\r\n");
  // For blank input both searches give npos, and the test of first below ends the check before
  // last + 1 could wrap to 0. The size test likewise guards the subtraction: with last at 10, 11
  // is less than the 33 characters of kEnd, so the input is refused before substr.
  const size_t last = pem.find_last_not_of(" \t\r\n");
  if (first == std::string_view::npos || pem.substr(first, kBegin.size()) != kBegin ||
      last + 1 < kEnd.size() || pem.substr(last + 1 - kEnd.size(), kEnd.size()) != kEnd) {
    return Error::New("invalid certificate signing request: not one \"CERTIFICATE REQUEST\" PEM block");
  }
  // The BIO reads from pem's own memory without a copy, so pem must stay in place while it is
  // used.
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), BIO_free);
  if (!bio) throw utils::Exception(Error::New("out of memory"));
  // Exactly one block, of that type, without headers: a second block
  // read, whatever it is, spoils it.
  std::string der;
  bool one = false;
  // The outer lines alone would let two blocks in a row through. Here the first block sets one to
  // true, a second sets it back to false, and a read that finds no further block leaves it as it
  // was.
  for (int blocks = 0;; ++blocks) {
    char* name = nullptr;
    char* header = nullptr;
    unsigned char* data = nullptr;
    long len = 0;
    if (PEM_read_bio(bio.get(), &name, &header, &data, &len) != 1) break;
    one = blocks == 0 && std::string_view(name) == "CERTIFICATE REQUEST" && header[0] == '\0';
    if (one) der.assign(reinterpret_cast<const char*>(data), static_cast<size_t>(len));
    // PEM_read_bio allocates all three for each block. They can go at once, since der has its own
    // copy of the data.
    OPENSSL_free(name);
    OPENSSL_free(header);
    OPENSSL_free(data);
    if (!one) break;
  }
  // The loop usually ends on a read that fails for want of another block, which leaves an error in
  // OpenSSL's queue for this thread; a later call could take it for its own.
  ERR_clear_error();
  if (!one) {
    return Error::New("invalid certificate signing request: not one \"CERTIFICATE REQUEST\" PEM block");
  }
  // d2i_X509_REQ moves p past what it parsed. If p stops short of the end, bytes follow the
  // request and it is refused.
  const unsigned char* p = reinterpret_cast<const unsigned char*>(der.data());
  std::unique_ptr<X509_REQ, decltype(&X509_REQ_free)> req(d2i_X509_REQ(nullptr, &p, static_cast<long>(der.size())),
                                                          X509_REQ_free);
  if (!req || p != reinterpret_cast<const unsigned char*>(der.data()) + der.size()) {
    ERR_clear_error();
    return Error::New("invalid certificate signing request: not a DER signing request");
  }
  // The key still belongs to req and must not be freed here. A signature that verifies against it
  // shows that the request was signed with the matching private key. Verification may also return
  // a negative value, hence the comparison with 1.
  EVP_PKEY* key = X509_REQ_get0_pubkey(req.get());
  const bool verified = key && X509_REQ_verify(req.get(), key) == 1;
  ERR_clear_error();
  if (!verified) return Error::New("invalid certificate signing request: its signature does not verify");
  return {};
}

class Service::Server final : public api::SvcRegistrationServer {
 public:
  explicit Server(Service* s) : s_(s) {}

  utils::Result<vesk::Registration> Register(const utils::Context& ctx,
                                             const vesk::RegistrationRequest& request) override {
    // The nil ID sends Register down its lookup by name.
    return s_->Register(ctx, request, api::UUID());
  }

  utils::Result<vesk::Registration> Update(const utils::Context& ctx, const std::string& accountID,
                                           const vesk::RegistrationRequest& request) override {
    auto id = api::UUIDFromString(accountID);
    if (!id.ok()) return Error::WithCause("invalid accountID: " + id.error().message(), id.error());
    return s_->Register(ctx, request, *id);
  }

 private:
  // Not owning: the Service itself creates this Server for its handler, and a shared pointer back
  // could keep both alive for good.
  Service* s_;
};

// The base is initialized before o, so it gets opts while still whole; only then is opts moved.
Service::Service(utils::Context ctx, Options opts)
    : BaseService(services::NewBaseService(std::move(ctx), "registration", opts)), o(std::move(opts)) {}

Service::~Service() = default;

std::shared_ptr<Service> NewService(utils::Context ctx, Options o) {
  return std::make_shared<Service>(std::move(ctx), std::move(o));
}

utils::Error Service::Startup() {
  if (auto err = BaseService::Startup()) return err;
  handler = std::make_shared<api::SvcRegistrationHandler>(Ctx, Conn, std::make_shared<Server>(this));
  auto adapter = std::make_shared<services::GeneratedHandler>(handler);
  if (auto err = SubscribeAll({HandlerQueueSubscribe(adapter, "vesk.services.registration")})) {
    // The base has already started by now, so a failed subscription has to shut it down before the
    // error is returned.
    BlindShutdown();
    return err;
  }
  return {};
}

// Repeating a pending account's request with the same CSR is harmless: the account is found, its
// actors are skipped and the reply gives the current status.
utils::Result<vesk::Registration> Service::Register(const utils::Context& ctx, const vesk::RegistrationRequest& req,
                                                    const api::UUID& account_id) {
  storage::AccountStorage& accounts = *o.AccountStorage;
  storage::ActorStorage& actors = *o.ActorStorage;
  // Checked before anything is looked up or stored, so that junk costs
  // neither rows nor storage round trips.
  const Error bad_csr = req.csr().empty() ? Error() : CheckCSR(req.csr());
  vesk::Account account;
  if (account_id.IsZero()) {
    if (!AcceptableAccountName(req.name())) return Error::New("invalid account name: '" + req.name() + "'");
    if (bad_csr) return bad_csr;
    auto found = accounts.GetByName(ctx, req.name());
    if (found) {
      account = std::move(*found);
      if (auto err = CheckActors(ctx, actors, req, api::MustUUIDFromBytes(account.id()))) return err;
      // Anyone may name an account here: once the operator has decided on
      // it, only the account itself (Update, with its certificate) adds
      // actors to it.
      if (account.status() != vesk::Account::PENDING) {
        for (const auto& a : req.actorlist()) {
          // A name that exists has passed CheckActors and so belongs to this account; only names
          // not stored yet are refused.
          if (!actors.GetByName(ctx, a.name())) {
            return Error::New("account " + account.name() +
                              " is no longer pending: its new actors are registered by the account itself");
          }
        }
      }
      // The CSR awaiting a decision cannot be swapped: with X stored, a request with X passes,
      // while one with Y, or with none, is refused.
      if (!account.csr().empty() && account.csr() != req.csr()) {
        return Error::New("CSR validation already pending. Accept or reject first");
      }
      // For an account no longer pending, a CSR sent by name is not stored; the request goes on to
      // the reply with the account's status.
      if (account.csr().empty() && !req.csr().empty() && account.status() == vesk::Account::PENDING) {
        // A reset account has held a certificate: its new request comes
        // from the account itself, or anyone could take it over.
        if (!account.cert().empty()) return Error::New(kResetNeedsAccount);
        account.set_csr(req.csr());
        account.set_csrorigin(vesk::Account::ANONYMOUS);
        auto updated = accounts.Update(ctx, account);
        if (!updated.ok()) return updated.error();
        account = std::move(*updated);
      }
    } else {
      // With the nil ID, any actor that exists already is a conflict. Checked before Create, so
      // that a refusal leaves no new account behind.
      if (auto err = CheckActors(ctx, actors, req, api::UUID())) return err;
      vesk::Account a;
      a.set_name(req.name());
      a.set_type(req.type());
      a.set_status(vesk::Account::PENDING);
      if (!req.csr().empty()) {
        a.set_csr(req.csr());
        a.set_csrorigin(vesk::Account::ANONYMOUS);
      }
      auto created = accounts.Create(ctx, a);
      if (!created.ok()) return busrpc::NewRPCError(::busrpc::Error::SERVER, created.error().message());
      // The account was sent without an ID; the steps below take it from what the storage gave
      // back.
      account = std::move(*created);
    }
  } else {
    if (bad_csr) return bad_csr;
    auto found = accounts.Get(ctx, account_id);
    if (!found) return Error::New("no such account " + account_id.String());
    account = std::move(*found);
    if (auto err = CheckActors(ctx, actors, req, account_id)) return err;
    // Without a CSR this path only adds actors, whatever the account's status, and a CSR already
    // waiting does not stand in the way.
    if (!req.csr().empty()) {
      if (account.status() != vesk::Account::PENDING) {
        return Error::New("to renew an account cert, you must first run 'veskctl account reset-cert <account>'");
      }
      if (!account.csr().empty() && account.csr() != req.csr()) {
        return Error::New("CSR validation already pending. Accept or reject first");
      }
      account.set_csr(req.csr());
      // Tells this request, made with an account ID, from the ANONYMOUS ones stored by name.
      account.set_csrorigin(vesk::Account::AUTHACCOUNT);
      auto updated = accounts.Update(ctx, account);
      if (!updated.ok())
        return Error::WithCause("failed to update account: " + updated.error().message(), updated.error());
      account = std::move(*updated);
    }
  }

  const api::UUID id = api::MustUUIDFromBytes(account.id());
  for (const auto& a : req.actorlist()) {
    // CheckActors has shown that an existing one belongs to this account. It is left as stored:
    // the kind and roles in the request do not change it.
    if (actors.GetByName(ctx, a.name())) continue;
    vesk::Actor actor;
    actor.set_name(a.name());
    actor.set_kind(a.kind());
    *actor.mutable_roles() = a.roles();
    actor.set_accountid(account.id());
    actor.set_status(vesk::Actor::PENDING);
    utils::Result<vesk::Actor> made = Error();
    // Create may return its error or throw it; Capture brings both to one message that names the
    // actor. Actors made before the failing one stay, and a repeated request skips them.
    Error err = Capture([&] {
      made = actors.Create(ctx, actor);
      return made.error();
    });
    if (err) return Error::New("Error creating Actor '" + a.name() + "': " + err.message());
  }

  vesk::Registration reply;
  reply.set_id(account.id());
  reply.set_registrationstatus(StatusOf(account));
  // Covers a DISABLED account that still has a certificate, as StatusOf reports it as ACCEPTED.
  if (reply.registrationstatus() == vesk::Registration::ACCEPTED) {
    reply.set_signedcertificate(account.cert());
    if (!o.ServerCA.empty()) reply.set_serverca(tools::EncodePEM("CERTIFICATE", o.ServerCA));
  }
  // Read after the creates, so the reply has the new actors as well as those the account had
  // before, not just the ones in the request.
  for (const auto& a : actors.ListAccount(ctx, id)) {
    vesk::Actor* out = reply.add_actorlist();
    out->set_id(a.id());
    out->set_name(a.name());
    out->set_kind(a.kind());
    out->set_status(a.status());
    *out->mutable_roles() = a.roles();
  }
  return reply;
}

}  // namespace vesk::registration
