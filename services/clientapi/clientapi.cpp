/*
 * Answers a connected client's questions about accounts, actors and sessions. Startup subscribes
 * the subjects and hands each message to one of two handlers, which share a single Server object.
 * Server keeps no state of its own and works through the storages of the Service it points to, so
 * the Service must outlive it. GetActors and GetSessionToken take the account from the request's
 * subject, while WhoAmI looks up whatever text it is given.
 */
#include "services/clientapi/clientapi.h"

#include <algorithm>

#include "client/api/busrpc/request.h"
#include "client/api/busrpc/rpc.h"
#include "client/api/uuid.h"
#include "client/api/vesk.services.h"
#include "client/tools/inbox_conn.h"
#include "storage/records.h"
#include "utils/time.h"

namespace vesk::clientapi {

namespace {

// Sets the SERVER type explicitly. A plain utils::Error, such as the refusal of a foreign
// InvalidateToken, reaches the caller as a CLIENT error instead.
utils::Error ServerError(std::string text) { return busrpc::NewRPCError(::busrpc::Error::SERVER, std::move(text)); }

// The account named by the request's subject.
utils::Result<api::UUID> AccountOf(const utils::Context& ctx) {
  // A parameter that is no UUID gives the parser's error, which the callers return before they
  // touch a storage.
  return api::UUIDFromString(busrpc::ServiceParameter(ctx, "accountID"));
}

void SetTimestamp(google::protobuf::Timestamp* ts, const utils::Time& t) {
  ts->set_seconds(t.Unix());
  ts->set_nanos(t.Nanosecond());
}

}  // namespace

// Nested in Service so that it can read the private options.
class Service::Server final : public api::ClientAPIServer, public api::WhoAmIServer {
 public:
  explicit Server(Service* s) : s_(s) {}

  utils::Result<vesk::Account> WhoAmI(const utils::Context& ctx, const std::string& identifier) override {
    std::optional<vesk::Account> account;
    // A text that reads as a UUID names an ID and nothing else.
    if (auto id = api::UUIDFromString(identifier); id.ok()) {
      account = s_->o.AccountStorage->Get(ctx, *id);
      if (!account) return ServerError("No account by this id");
    } else {
      // The name goes before the key: a text that is one account's name and another's API key
      // gives the account with that name.
      account = s_->o.AccountStorage->GetByName(ctx, identifier);
      if (!account) account = s_->o.AccountStorage->GetByAPIKey(ctx, identifier);
      if (!account) return ServerError("No account by this name or api key");
    }
    // A password or session login must not learn the lasting API key.
    account->clear_apikey();
    // The signing request goes too, but the certificate stays in the reply. Only this local record
    // is changed, nothing is written back.
    account->clear_csr();
    return *account;
  }

  utils::Result<vesk::ClientGetActorsReply> GetActors(const utils::Context& ctx) override {
    auto id = AccountOf(ctx);
    if (!id.ok()) return id.error();
    vesk::ClientGetActorsReply reply;
    for (auto& a : s_->o.ActorStorage->ListAccount(ctx, *id)) *reply.add_actors() = std::move(a);
    return reply;
  }

  // The order protects the caller: the old token is checked first, the new session stored next and
  // the old one deleted last. If storing fails, the caller still has the session it came with.
  utils::Result<vesk::SessionToken> GetSessionToken(const utils::Context& ctx,
                                                    const vesk::GetSessionTokenRequest& request) override {
    auto id = AccountOf(ctx);
    if (!id.ok()) return id.error();
    const std::string& old = request.invalidatetoken();
    bool delete_old = false;
    if (!old.empty()) {
      // Begins as an error only because a Result needs a value; both the try and the catch assign
      // it.
      utils::Result<storage::Session> found = utils::Error();
      try {
        found = s_->o.SessionStorage->Get(ctx, old);
      } catch (...) {
        found = utils::ErrorFromException(std::current_exception());
      }
      // A failed lookup does not stop the request: the caller still gets a new session, and
      // delete_old stays false. The log line carries the error, not the token.
      if (!found.ok()) {
        s_->Log.Error().Err(found.error()).Msg("error invalidating session token");
      } else if (found->AccountID != *id) {
        return utils::Error::New("InvalidateToken value is invalid (trying to invalidate another account session?)");
      } else {
        // Only a session seen to be the caller's own is deleted: after a
        // failed lookup the token may well be another account's.
        delete_old = true;
      }
    }

    storage::Session session;
    if (auto err = Lineage(ctx, *id, session)) return err;
    session.Token = tools::randStringBytesMaskImprSrcUnsafe(kSessionTokenLength);
    // A request for 86400 s is cut to 43200 s, 60 s stays as it is, and 0 gives a session that
    // ends at once. The comparison is in nanoseconds, where even the largest 32-bit count of
    // seconds, about 4.29e18 ns, fits.
    session.ValidUntil = utils::Time::Now().UTC().Add(
        std::min<std::chrono::nanoseconds>(std::chrono::seconds(request.expiresin()), kMaxSessionValidity));
    session.AccountID = *id;
    utils::Error err;
    try {
      err = s_->o.SessionStorage->Set(ctx, session);
    } catch (...) {
      err = utils::ErrorFromException(std::current_exception());
    }
    if (err) {
      s_->Log.Error().Err(err).Msg("error saving new session");
      // The cause stays in the log; the caller learns only that storing failed.
      return utils::Error::New("internal Error");
    }

    if (delete_old) {
      utils::Error derr;
      try {
        derr = s_->o.SessionStorage->Delete(ctx, old);
      } catch (...) {
        derr = utils::ErrorFromException(std::current_exception());
      }
      // The new session is already stored, so a failure here is logged and the reply still carries
      // the new token.
      if (derr) s_->Log.Error().Err(derr).Msg("could not delete the session");
    }

    vesk::SessionToken reply;
    reply.set_token(session.Token);
    SetTimestamp(reply.mutable_validuntil(), session.ValidUntil);
    return reply;
  }

 private:
  // A session descends from what the account's connections stand on; a
  // request names no connection, so from all of them.
  utils::Error Lineage(const utils::Context& ctx, const api::UUID& id, storage::Session& session) {
    // The account is read anew, so one deleted or disabled since its connection opened is refused
    // here.
    auto account = s_->o.AccountStorage->Get(ctx, id);
    if (!account || account->status() != vesk::Account::ENABLED) return utils::Error::New(kSessionNotEnabled);
    if (!s_->o.Credentials) return {};
    auto lineage = s_->o.Credentials->LineageOf(id);
    // An empty lineage is refused like a stale one: with no known connection there is nothing for
    // the session to descend from.
    if (lineage.empty() || !s_->o.Credentials->Current(ctx, lineage)) return utils::Error::New(kSessionStale);
    session.Lineage = std::move(lineage);
    return {};
  }

  Service* s_;
};

// The base is initialised before the members, so it reads opts before o takes the contents by
// move.
Service::Service(utils::Context ctx, Options opts)
    : BaseService(services::NewBaseService(std::move(ctx), "clientapi", opts)), o(std::move(opts)) {}

Service::~Service() = default;

std::shared_ptr<Service> NewService(utils::Context ctx, Options o) {
  return std::make_shared<Service>(std::move(ctx), std::move(o));
}

utils::Error Service::Startup() {
  if (auto err = BaseService::Startup()) return err;
  auto server = std::make_shared<Server>(this);
  clientAPIHandler = std::make_shared<api::ClientAPIHandler>(Ctx, Conn, server);
  whoAmIHandler = std::make_shared<api::WhoAmIHandler>(Ctx, Conn, server);
  // Straight to the handlers: these requests are not tasks of the service.
  auto clientAPI = [h = clientAPIHandler](busrpc::Msg m) { h->Handler(m); };
  // The callback holds its own reference, so the handler lives as long as the subscription may
  // call it.
  auto whoAmI = [h = whoAmIHandler](busrpc::Msg m) { h->Handler(m); };
  const std::string queue = "vesk.services.clientapi";
  // A * stands for exactly one token, so the form with a trailing encoding, such as json, needs
  // its own entry. The shared queue name lets several daemons subscribe while one of them gets
  // each request.
  std::vector<services::SubscriptionDef> defs{
      {"vesk.default.client.*.getactors", queue, clientAPI},
      {"vesk.default.client.*.getactors.*", queue, clientAPI},
      {"vesk.default.client.*.getsessiontoken", queue, clientAPI},
      {"vesk.default.client.*.getsessiontoken.*", queue, clientAPI},
      {"vesk.default.client.whoami.*", queue, whoAmI},
      {"vesk.default.client.whoami.*.json", queue, whoAmI},
  };
  if (auto err = SubscribeAll(defs)) {
    BlindShutdown();
    return err;
  }
  return {};
}

}  // namespace vesk::clientapi
