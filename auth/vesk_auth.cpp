/*
 * Decides whether a connection is admitted and which subjects it may use, and later closes
 * connections whose grounds have gone. CheckAsync sends password logins through the throttle and a
 * thread pool and other logins straight to Check; both ways meet in decide, which turns exceptions
 * from check into refusals. check finds the account, collects permissions and records a Grant
 * under the connection's cid, with the credential roots it rests on. LineageOf and revalidate read
 * those grants, and Current compares roots with storage. Where server_mu_ and grants_mu_ are held
 * together, server_mu_ is taken first.
 */
#include "auth/vesk_auth.h"

#include <execinfo.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <chrono>
#include <cstdlib>
#include <optional>
#include <map>
#include <set>
#include <unordered_set>

#include "auth/client_info.h"
#include "auth/delayed_pool.h"
#include "auth/password_throttle.h"
#include "client/api/enum_text.h"
#include "client/api/uuid.h"
#include "client/api/vesk.pb.h"
#include "client/tools/keys.h"
#include "natsserver/server.h"
#include "storage/account_storage.h"
#include "storage/actor_storage.h"
#include "storage/errors.h"
#include "storage/password_storage.h"
#include "storage/session_storage.h"
#include "utils/text.h"
#include "utils/time.h"

namespace vesk::auth {

namespace {

// These prefixes tell apart what auth_token carries. The session prefix is looked at for every
// login, the other two only once the connection has proved to be a GATEWAY account.
constexpr std::string_view kSessionPrefix = "session#";
constexpr std::string_view kWebhookPrefix = "webhook:";
constexpr std::string_view kCertPrefix = "-----BEGIN CERTIFICATE-----";

bool StartsWith(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

std::string StackTrace() {
  void* frames[64];
  int n = ::backtrace(frames, 64);
  // One block holds all the strings, so a single free releases it. It is null when memory runs
  // out, and the frames are then written as "?".
  char** names = ::backtrace_symbols(frames, n);
  std::string out;
  for (int i = 0; i < n; ++i) {
    out += names ? names[i] : "?";
    out += "\n";
  }
  std::free(names);
  return out;
}

// The daemon's token grants everything: compare without leaking how much
// of it matched.
bool SameToken(std::string_view a, std::string_view b) {
  // The sizes are compared first because CRYPTO_memcmp reads a.size() bytes from both sides.
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

std::string IDText(const vesk::Account& a) { return api::MustUUIDFromBytes(a.id()).String(); }

// These words go into CredentialRoot.Kind and come back from stored sessions. Current rejects a
// kind it does not know, so renaming one would end the sessions recorded under the old word.
constexpr std::string_view kCertRoot = "cert";
constexpr std::string_view kPasswordRoot = "password";
constexpr std::string_view kAPIKeyRoot = "apikey";

storage::CredentialRoot CertRoot(const vesk::Account& a) {
  return {std::string(kCertRoot), api::MustUUIDFromBytes(a.id()), CredentialDigest(a.cert())};
}

}  // namespace

// In NATS a dot separates tokens, and "*" and ">" are wildcards, so text placed in a permission
// must contain none of them. "ops-1" passes; "a.b", "*" and the empty string do not.
bool SafeSubjectToken(std::string_view text) {
  if (text.empty() || text.size() > 64) return false;
  for (char c : text) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    if (!ok) return false;
  }
  return true;
}

std::string NewAuthToken() {
  static constexpr std::string_view kAlphabet = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
  std::string out;
  // 22 letters out of 62 carry about 130 bits. Byte 247 still maps to the last letter, 248 and
  // above are skipped, and the loop draws another 32 bytes if too few were usable. A failing
  // random source throws, so no weaker token is handed out.
  while (out.size() < 22) {
    unsigned char buf[32];
    if (RAND_bytes(buf, sizeof buf) != 1) throw utils::Exception(utils::Error::New("random source failed"));
    for (unsigned char b : buf) {
      // 248 = 4 * 62: reject the tail so that every letter is equally likely.
      if (b < 248 && out.size() < 22) out.push_back(kAlphabet[b % 62]);
    }
  }
  return out;
}

// Gives the SHA-256 as lowercase hex, so that roots carry a fingerprint of a certificate or API
// key and not the secret itself. Roots stored with sessions are compared with fresh digests, so
// another format would invalidate them all.
std::string CredentialDigest(std::string_view stored) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  if (EVP_Digest(stored.data(), stored.size(), md, &n, EVP_sha256(), nullptr) != 1) {
    throw utils::Exception(utils::Error::New("sha256 failed"));
  }
  return utils::HexLower(std::string_view(reinterpret_cast<const char*>(md), n));
}

void fillCommonPermissions(const vesk::Account& account, Permissions& perms, const logger::BaseLogger& log) {
  const std::string id = IDText(account);
  const std::string& name = account.name();
  // Subjects are granted by id and, where possible, by name too. A name of "*" would turn the
  // client subject into "vesk.default.client.*.>", which covers every account, so such names get
  // the id subjects only.
  const bool name_ok = SafeSubjectToken(name);
  if (!name_ok) {
    log.Warn().Str("account-id", id).Msg("account name is not a plain subject token; its name subjects are left out");
  }
  auto& pub = perms.publish;
  auto& sub = perms.subscribe;
  if (name_ok) {
    pub.push_back("vesk.default.client.whoami." + name);
    pub.push_back("vesk.default.client.whoami." + name + ".json");
  }
  pub.push_back("vesk.default.client.whoami." + id);
  pub.push_back("vesk.default.client.whoami." + id + ".json");
  // Messages and heartbeats run in opposite directions: the account publishes to its "out" inboxes
  // and listens for heartbeats on them, and does the reverse for "in".
  pub.push_back("_INBOX." + id + ".out.*");
  pub.push_back("_INBOX." + id + ".in.*.heartbeat");
  pub.push_back("vesk.default.client." + id + ".>");
  if (name_ok) pub.push_back("vesk.default.client." + name + ".>");
  pub.push_back("vesk.default.registration.update." + id);

  if (name_ok) sub.push_back("vesk.default.client.whoami." + name + ".reply");
  sub.push_back("vesk.default.client.whoami." + id + ".reply");
  sub.push_back("_INBOX." + id + ".in.*");
  sub.push_back("_INBOX." + id + ".out.*.heartbeat");
}

utils::Error fillUserPermissions(const vesk::Account& account, Permissions& perms) {
  const std::string id = IDText(account);
  perms.publish.push_back("vesk.default.control.>");
  perms.publish.push_back("vesk.default.envelopestorage.retrieve.account." + id);
  // Both forms are needed because "*" matches exactly one token and so does not cover the subject
  // that ends at the id.
  perms.publish.push_back("vesk.default.envelopestorage.retrieve.account." + id + ".*");
  return {};
}

utils::Error fillActorPermissions(const utils::Context& ctx, const vesk::Account& account, Permissions& perms,
                                  const VeskAuth& auth) {
  auto account_id = api::MustUUIDFromBytes(account.id());
  auto actors = auth.ActorStorage->ListAccount(ctx, account_id);
  auto& pub = perms.publish;
  auto& sub = perms.subscribe;
  // Each actor of the account adds the subjects of its kind, so an account without actors ends
  // with the common permissions alone. The list is read once per admission.
  for (const auto& actor : actors) {
    const std::string aid = api::MustUUIDFromBytes(actor.id()).String();
    switch (actor.kind()) {
      case vesk::Actor::CONSUMER:
        pub.push_back("vesk.default.envelopestorage.retrieve.actor." + aid);
        pub.push_back("vesk.default.envelopestorage.retrieve.actor." + aid + ".*");
        sub.push_back("vesk.default.actoragent." + aid + ".>");
        break;
      case vesk::Actor::EMITTER:
        pub.push_back("vesk.default.broker." + aid + ".output");
        pub.push_back("vesk.default.broker." + aid + ".output.json");
        pub.push_back("vesk.default.processstate.getenvelopestate." + aid);
        pub.push_back("vesk.default.processstate.getenvelopestate." + aid + ".*");
        pub.push_back("vesk.default.processstate.ackresult." + aid);
        pub.push_back("vesk.default.processstate.ackresult." + aid + ".*");
        pub.push_back("vesk.default.processstate.list." + aid);
        pub.push_back("vesk.default.processstate.list." + aid + ".*");
        pub.push_back("vesk.default.envelopestorage.retrieve.actor." + aid);
        pub.push_back("vesk.default.envelopestorage.retrieve.actor." + aid + ".*");
        sub.push_back("vesk.default.processstate.envelopestates." + aid + ".*");
        sub.push_back("vesk.default.processstate.envelopestates." + aid + ".*.json");
        break;
      case vesk::Actor::WORKER:
        pub.push_back("vesk.default.broker." + aid + ".output");
        pub.push_back("vesk.default.envelopestorage.retrieve.actor." + aid);
        pub.push_back("vesk.default.envelopestorage.retrieve.actor." + aid + ".*");
        sub.push_back("vesk.default.actoragent." + aid + ".>");
        break;
      default:
        // One actor of an unknown kind fails the whole call. The permissions are half filled by
        // then, and check refuses the connection instead of using them.
        return utils::Error::New("invalid actor type: " + api::String(actor.kind()));
    }
    // These apply to all three kinds. The "*" after "director" stands for any single token, while
    // the actor id stays fixed, so the account reaches the director only under its own actors'
    // ids.
    pub.push_back("vesk.default.sentinel.actorready." + aid);
    pub.push_back("vesk.default.sentinel.actorleaving." + aid);
    pub.push_back("vesk.default.director.*." + aid);
    pub.push_back("vesk.default.director.*." + aid + ".*");
    sub.push_back("vesk.default.sentinel.survey");
  }
  return {};
}

// Runs on the caller's thread, with no throttle and no report of how a password check ended.
AdmissionDecision VeskAuth::Check(const AdmissionRequest& request) { return decide(request, nullptr); }

// No exception from check gets past this point; whatever goes wrong ends in a refusal. An
// unreachable database is split off because it is an outage and not a defect, and would otherwise
// log a stack trace for every client that retries. If check throws before it has judged the
// password, the outcome stays kNone and nobody is charged with a failure.
AdmissionDecision VeskAuth::decide(const AdmissionRequest& request, PasswordOutcome* outcome) {
  // Every line about one connection names it as the server's own lines do,
  // so a refusal can be matched to the client it refused.
  const logger::BaseLogger log =
      Logger.With().Str("remote-addr", request.remote).Uint64("cid", request.cid).Logger();
  try {
    return check(request, log, outcome);
  } catch (const utils::Exception& e) {
    if (!e.error().Is(storage::ErrDatabaseUnreachable)) {
      log.Error().Str("error", e.what()).Str("stack", StackTrace()).Msg("unexpected error in identity Check");
      return AdmissionDecision::Refuse();
    }
    return refuseUnreachable(e.error(), log);
  } catch (const std::exception& e) {
    log.Error().Str("error", e.what()).Str("stack", StackTrace()).Msg("unexpected error in identity Check");
  } catch (...) {
    log.Error().Str("error", "unknown exception").Str("stack", StackTrace()).Msg("unexpected error in identity Check");
  }
  return AdmissionDecision::Refuse();
}

AdmissionDecision VeskAuth::refuseUnreachable(const utils::Error& err, const logger::BaseLogger& log) {
  // The refusal reads "Authorization Violation" to the client, as NATS
  // clients expect; the operator is told why, once a minute at most.
  const int64_t now =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now().time_since_epoch()).count();
  // Zero means that no warning has been given yet. Several threads may find the minute over at
  // once, but the exchange succeeds for only one of them, which then logs. After a warning at
  // second 100 the next can come at 160.
  int64_t last = lastUnreachableWarning_.load();
  if ((last == 0 || now - last >= 60) && lastUnreachableWarning_.compare_exchange_strong(last, now)) {
    Logger.Warn()
        .Str("error", err.message())
        .Msg("refusing clients (\"Authorization Violation\"): the database cannot be reached");
  }
  log.Debug().Msg("refused: the database cannot be reached");
  return AdmissionDecision::Refuse();
}

// The order of the steps matters. The daemon's token and anonymous clients are settled before any
// storage is touched, so both still get in while the database is down. Then a session, a password
// or a certificate identifies `account`, a gateway may swap it for the `effective` one it acts
// for, and the permissions follow from that.
AdmissionDecision VeskAuth::check(const AdmissionRequest& req, const logger::BaseLogger& log,
                                   PasswordOutcome* outcome) {
  PasswordOutcome ignored = PasswordOutcome::kNone;
  if (outcome == nullptr) outcome = &ignored;
  const auto refuse = AdmissionDecision::Refuse;
  if (!req.tls) {
    log.Error().Msg("Non-TLS connection attempt");
    return refuse();
  }
  auto info = ParseClientInfo(req.name);
  if (!info.ok()) {
    log.Error().Err(info.error()).Msg("error parsing client info");
    return refuse();
  }
  // Only the major number has to agree: against 3.0 a client speaking 3.7 goes on, while 2.9 and
  // 4.0 are refused.
  if (info->Version.Major != apiVersion().Major) {
    log.Error()
        .Str("expected-protocol-version", std::to_string(apiVersion().Major) + ".x")
        .Str("client-protocol-version", info->Version.String())
        .Msg("Incompatible client version");
    return refuse();
  }
  // The emptiness test is essential: two empty strings compare equal, so without it an unset
  // daemon token would give full rights to every client that sends none. No grant is recorded
  // here, so revalidation leaves these connections alone.
  if (!AuthToken.empty() && SameToken(req.auth_token, AuthToken)) return AdmissionDecision::Unrestricted();

  const bool has_cert = !req.tls->verified_chains.empty();
  const bool session = StartsWith(req.auth_token, kSessionPrefix);
  if (!has_cert && req.pass.empty() && !session) {
    log.Info().Msg("No client certificate & no password -> anonymous connection");
    // The user name becomes part of an allow entry: a wildcard or a dot in
    // it would open other clients' inboxes.
    if (!req.user.empty() && !SafeSubjectToken(req.user)) {
      log.Error().Msg("anonymous user name is not a plain subject token");
      return refuse();
    }
    // An anonymous client can ask for registration and hear the answer, nothing else. User "x1"
    // listens on "_INBOX.anon-x1.in.*"; an empty user name is allowed and gives
    // "_INBOX.anon-.in.*".
    Permissions perms;
    perms.publish.push_back("vesk.default.registration.register");
    perms.subscribe.push_back("_INBOX.anon-" + req.user + ".in.*");
    return AdmissionDecision::Account("anonymous", std::move(perms));
  }

  if (!AccountStorage || !PasswordStorage || !ActorStorage || !SessionStorage) {
    throw utils::Exception(utils::Error::New("the storages of client admission are not set up"));
  }
  const utils::Context ctx = utils::Context::Background();
  std::optional<vesk::Account> account;
  std::vector<storage::CredentialRoot> roots;
  // A session token wins over a password or a certificate sent along with it. passwordLogin relies
  // on the same precedence, so the two must be changed together.
  if (session) {
    auto s = SessionStorage->Get(ctx, req.auth_token.substr(kSessionPrefix.size()));
    if (!s.ok()) {
      if (s.error().Is(storage::ErrNotExist)) {
        log.Error().Msg("unknown session token");
      } else if (s.error().Is(storage::ErrDatabaseUnreachable)) {
        return refuseUnreachable(s.error(), log);
      } else {
        log.Error().Err(s.error()).Msg("error getting the session");
      }
      return refuse();
    }
    if (s->ValidUntil.Before(utils::Time::Now())) {
      log.Error().Time("valid-until", s->ValidUntil).Msg("session expired");
      return refuse();
    }
    account = AccountStorage->Get(ctx, s->AccountID);
    if (!account) {
      log.Error().Str("account-id", s->AccountID.String()).Msg("session is associated to an unknown account");
      return refuse();
    }
    // A session lasts no longer than the secrets it was taken with.
    if (!s->Lineage || s->Lineage->empty()) {
      log.Error().Str("account-id", s->AccountID.String()).Msg("session has no recorded lineage");
      return refuse();
    }
    if (!Current(ctx, *s->Lineage)) {
      log.Error().Str("account-id", s->AccountID.String()).Msg("session outlived the credential it was taken with");
      return refuse();
    }
    // The connection inherits the roots of its session, not the session itself. A session minted
    // later through LineageOf therefore still rests on the original password, certificate or key,
    // however long the chain becomes.
    roots = *s->Lineage;
  } else if (!req.pass.empty()) {
    log.Info().Str("username", req.user).Msg("will do a password auth");
    // An unknown name and a wrong password both set kWrong, so both count towards the delays and
    // both end in the same refusal.
    account = AccountStorage->GetByName(ctx, req.user);
    if (!account) {
      *outcome = PasswordOutcome::kWrong;
      log.Error().Str("username", req.user).Msg("unknown account");
      return refuse();
    }
    if (!PasswordStorage->Verify(ctx, api::MustUUIDFromBytes(account->id()), req.pass)) {
      *outcome = PasswordOutcome::kWrong;
      log.Error().Str("username", req.user).Msg("invalid password");
      return refuse();
    }
    auto version = PasswordStorage->Version(ctx, api::MustUUIDFromBytes(account->id()));
    // Without a version there is no root to compare later, so the login is treated like a wrong
    // password.
    if (!version) {
      *outcome = PasswordOutcome::kWrong;
      log.Error().Str("username", req.user).Msg("invalid password");
      return refuse();
    }
    *outcome = PasswordOutcome::kRight;
    roots.push_back({std::string(kPasswordRoot), api::MustUUIDFromBytes(account->id()), *version});
  } else {
    // The exact certificate issued to the account identifies it; its
    // subject is the requester's own and proves nothing.
    for (const auto& chain : req.tls->verified_chains) {
      // The front of a chain is the client's own certificate; an empty chain has none and front()
      // must not be called on it. The first chain that leads to an account decides, and the DER
      // bytes are turned into PEM because the lookup takes that form.
      if (chain.empty()) continue;
      account = AccountStorage->GetByCert(ctx, tools::EncodePEM("CERTIFICATE", chain.front().der));
      if (account) {
        log.Debug().Str("account-name", account->name()).Msg("found account matching certificate");
        break;
      }
    }
    if (!account) {
      log.Error().Msg("unknown certificate");
      return refuse();
    }
    roots.push_back(CertRoot(*account));
  }

  // This covers all three ways of logging in. An account that is neither DISABLED nor ENABLED goes
  // on and is cut down to the common permissions further below.
  if (account->status() == vesk::Account::DISABLED) {
    log.Error().Str("account-name", account->name()).Msg("refusing a disabled account");
    return refuse();
  }

  std::optional<vesk::Account> effective;
  bool token_is_api_key = false;
  // For a gateway, auth_token names the account it acts for: a PEM certificate, "webhook:" with an
  // account id, or an API key; empty or "gateway" means itself. Whatever has no known form is
  // tried as an API key, so that branch must come last. The gateway's own roots stay in the list,
  // and a certificate or key adds one for the other account, so a change to either closes the
  // connection. The webhook form adds no root.
  if (account->type() == vesk::Account::GATEWAY) {
    const std::string& token = req.auth_token;
    if (StartsWith(token, kCertPrefix)) {
      effective = AccountStorage->GetByCert(ctx, token);
      if (effective) roots.push_back(CertRoot(*effective));
    } else if (token.empty() || token == "gateway") {
      effective = account;
    } else if (StartsWith(token, kWebhookPrefix)) {
      effective = AccountStorage->Get(ctx, api::MustUUIDFromString(token.substr(kWebhookPrefix.size())));
    } else {
      effective = AccountStorage->GetByAPIKey(ctx, token);
      token_is_api_key = true;
      if (effective) {
        roots.push_back({std::string(kAPIKeyRoot), api::MustUUIDFromBytes(effective->id()), CredentialDigest(token)});
      }
    }
    if (!effective) {
      log.Error().Msg("auth_token matches no account");
      return refuse();
    }
    // The earlier test looked at the gateway's own account; this one looks at the account it
    // stands in for.
    if (effective->status() == vesk::Account::DISABLED) {
      log.Error()
          .Str("gateway-account", account->name())
          .Str("account-name", effective->name())
          .Msg("refusing a gateway connection for a disabled account");
      return refuse();
    }
    if (effective->id() != account->id()) {
      log.Info()
          .Str("gateway-account", account->name())
          .Str("account-name", effective->name())
          .Msg("gateway connects on behalf of another account");
    }
  } else {
    effective = account;
  }

  Permissions perms;
  fillCommonPermissions(*effective, perms, log);
  // An account that is not enabled (a reset one, waiting for its new
  // certificate) keeps what it needs to register again, and nothing more.
  const bool full = effective->status() == vesk::Account::ENABLED;
  if (!full) {
    log.Info()
        .Str("account-name", effective->name())
        .Str("account-status", api::String(effective->status()))
        .Msg("account is not enabled: admitted without the rights of its type");
    // The grant is marked as not full, so stillGranted does not demand ENABLED from it and the
    // connection can stay open while the account registers again.
    record(req.cid, Grant{api::MustUUIDFromBytes(effective->id()), false, std::move(roots)});
    return AdmissionDecision::Account(effective->name(), std::move(perms));
  }
  // A client that knows only its API key can ask whoami under that key. The key becomes part of a
  // subject, so the rule for plain tokens applies to it as it does to names.
  if (token_is_api_key) {
    const std::string& key = req.auth_token;
    if (SafeSubjectToken(key)) {
      perms.publish.push_back("vesk.default.client.whoami." + key);
      perms.publish.push_back("vesk.default.client.whoami." + key + ".json");
      perms.subscribe.push_back("vesk.default.client.whoami." + key + ".reply");
    } else {
      log.Warn().Str("account-name", effective->name()).Msg("API key is not a plain subject token; its whoami subjects are left out");
    }
  }
  // The type of the effective account counts: a gateway acting for a USER gets that user's rights,
  // and the GATEWAY case is reached when the effective account is itself a gateway. An unknown
  // type is refused.
  switch (effective->type()) {
    case vesk::Account::ACTOR:
      if (utils::Error err = fillActorPermissions(ctx, *effective, perms, *this)) {
        log.Error().Err(err).Msg("error filling permissions");
        return refuse();
      }
      break;
    case vesk::Account::USER:
      fillUserPermissions(*effective, perms);
      break;
    case vesk::Account::GATEWAY:
      perms.publish.push_back("vesk.default.control.actor.query");
      break;
    default:
      log.Error().Str("account-type", api::String(effective->type())).Msg("invalid account type");
      return refuse();
  }
  log.Info().Msgf("authenticated {}", effective->name());
  // Recorded only after the last possible refusal, so a refused login leaves no grant behind.
  record(req.cid, Grant{api::MustUUIDFromBytes(effective->id()), true, std::move(roots)});
  return AdmissionDecision::Account(effective->name(), std::move(perms));
}

VeskAuth::~VeskAuth() {
  // The sweep thread uses a plain `this` and must have ended before the members go. Password jobs
  // hold a shared pointer instead, so this destructor may run on a pool thread when a job drops
  // the last reference; DelayedPool::Stop detaches that thread instead of joining it.
  StopRevalidation();
  StopPasswordChecks();
}

bool VeskAuth::passwordLogin(const AdmissionRequest& req) const {
  // The same order as check: the daemon's token, then a session, come
  // before a password.
  if (req.pass.empty() || StartsWith(req.auth_token, kSessionPrefix)) return false;
  // A connection with the daemon's token is not delayed, even if it sends a password as well.
  return AuthToken.empty() || !SameToken(req.auth_token, AuthToken);
}

void VeskAuth::StartPasswordChecks(const PasswordLimits& limits) {
  // Called before the lock is taken, because it locks password_mu_ itself. The new throttle starts
  // empty, so a restart forgets the failures counted so far.
  StopPasswordChecks();
  std::lock_guard lock(password_mu_);
  passwordLimits_ = limits;
  throttle_ = std::make_shared<PasswordThrottle>(limits);
  passwordChecks_ = std::make_shared<DelayedPool>(limits.threads, "vesk-password", limits.queued);
  // Refusals held back cost a map entry each; one thread answers them.
  heldRefusals_ = std::make_shared<DelayedPool>(1, "vesk-pw-refuse", 4096);
}

void VeskAuth::StopPasswordChecks() {
  std::shared_ptr<DelayedPool> checks, refusals;
  {
    // The pools are taken out under the lock but stopped without it: Stop waits for running jobs,
    // and checkPassword needs password_mu_ to finish. The throttle stays, so those jobs can still
    // report and the counts can still be read.
    std::lock_guard lock(password_mu_);
    checks.swap(passwordChecks_);
    refusals.swap(heldRefusals_);
  }
  if (checks) checks->Stop();
  if (refusals) refusals->Stop();
}

std::pair<size_t, size_t> VeskAuth::PasswordFailuresKept() const {
  std::lock_guard lock(password_mu_);
  return throttle_ ? throttle_->Size() : std::pair<size_t, size_t>{0, 0};
}

void VeskAuth::CheckAsync(const AdmissionRequest& req, Decided done) {
  std::shared_ptr<PasswordThrottle> throttle;
  std::shared_ptr<DelayedPool> checks, refusals;
  std::chrono::milliseconds hold{0};
  // The jobs must keep this object alive, which needs a shared pointer. If no shared pointer owns
  // it, `self` is null and the login is checked on the calling thread.
  std::shared_ptr<VeskAuth> self = weak_from_this().lock();
  if (self && passwordLogin(req)) {
    // The pointers are copied under the lock, so a StopPasswordChecks running at the same time
    // cannot destroy the pools in use here. Submit on a stopped pool just returns false.
    std::lock_guard lock(password_mu_);
    throttle = throttle_;
    checks = passwordChecks_;
    refusals = heldRefusals_;
    hold = passwordLimits_.hold;
  }
  if (!checks) {
    done(Check(req));
    return;
  }
  const auto now = DelayedPool::Clock::now();
  const std::string_view address = PasswordThrottle::AddressOf(req.remote);
  std::optional<DelayedPool::Clock::time_point> at;
  try {
    at = throttle->Admit(req.user, address, now);
  } catch (...) {
    // Out of memory: refuse rather than check without a brake.
  }
  auto refused = [done] { done(AdmissionDecision::Refuse()); };
  if (!at) {
    // Answered as a wrong password, and no sooner than one would be.
    Logger.Debug()
        .Str("remote-addr", req.remote)
        .Uint64("cid", req.cid)
        .Str("username", req.user)
        .Msg("password login refused unchecked: failed logins from this address or for this user are being delayed");
    // The refusal waits out the full hold, 1 s by default. If the queue of held refusals is full,
    // it is given at once, so the client still gets an answer.
    if (!refusals->Submit(now + hold, refused)) refused();
    return;
  }
  // The request is copied into the job because the job may run after this call has returned. `*at`
  // lies between now and now plus the hold.
  if (!checks->Submit(*at, [self, req, done] { self->checkPassword(req, done); })) {
    Logger.Warn()
        .Str("remote-addr", req.remote)
        .Uint64("cid", req.cid)
        .Str("username", req.user)
        .Msg("password login refused: too many password checks waiting");
    refused();
  }
}

void VeskAuth::checkPassword(const AdmissionRequest& req, const Decided& done) {
  // Gone while held or queued: no check is owed to anybody.
  if (req.gone && req.gone()) {
    done(AdmissionDecision::Refuse());
    return;
  }
  // The throttle follows the outcome and not the decision: a right password for a disabled account
  // is refused, yet ends the series of failures. kNone, as after a bad client name or a database
  // failure, changes no count.
  PasswordOutcome outcome = PasswordOutcome::kNone;
  AdmissionDecision d = decide(req, &outcome);
  std::shared_ptr<PasswordThrottle> throttle;
  {
    // Fetched again and not passed along, because StartPasswordChecks may have put a new throttle
    // in place while the job waited.
    std::lock_guard lock(password_mu_);
    throttle = throttle_;
  }
  const std::string_view address = PasswordThrottle::AddressOf(req.remote);
  try {
    if (throttle && outcome == PasswordOutcome::kRight) {
      throttle->Succeeded(req.user, address);
    } else if (throttle && outcome == PasswordOutcome::kWrong) {
      auto delays = throttle->Failed(req.user, address, DelayedPool::Clock::now());
      if (delays.address.count() > 0 || delays.user.count() > 0) {
        Logger.Warn()
            .Str("remote-addr", req.remote)
            .Uint64("cid", req.cid)
            .Str("username", req.user)
            .Int("address-failures", delays.address_failures)
            .Int("user-failures", delays.user_failures)
            .Dur("address-delay", delays.address)
            .Dur("user-delay", delays.user)
            .Msg("failed password login: the next ones from this address and for this user are delayed");
      }
    }
  } catch (...) {
    // The decision stands; only the count is lost.
  }
  // The answer goes out after the count, so a client that retries at once already meets the new
  // delay.
  done(std::move(d));
}

void VeskAuth::record(uint64_t cid, Grant grant) {
  std::lock_guard lock(grants_mu_);
  grants_[cid] = std::move(grant);
}

void VeskAuth::Attach(natsserver::Server* server) {
  // revalidate keeps this lock while it uses the server, so attaching null waits for a running
  // pass to end, and no later pass touches the old server.
  std::lock_guard lock(server_mu_);
  server_ = server;
}

void VeskAuth::StartRevalidation(std::chrono::nanoseconds interval) {
  // Ends an earlier sweep first, since assigning to a thread that is still joinable would
  // terminate the process. An interval of zero or less leaves the sweep switched off.
  StopRevalidation();
  if (interval <= std::chrono::nanoseconds::zero()) return;
  {
    std::lock_guard lock(sweep_mu_);
    sweep_stop_ = false;
  }
  sweeper_ = std::thread([this, interval] {
    std::unique_lock lock(sweep_mu_);
    // The wait returns false when the interval has passed and true once a stop is asked for. The
    // lock is released during the pass, so StopRevalidation can set the flag meanwhile.
    while (!sweep_cv_.wait_for(lock, interval, [this] { return sweep_stop_; })) {
      lock.unlock();
      RevalidateAll();
      lock.lock();
    }
  });
}

void VeskAuth::StopRevalidation() {
  {
    std::lock_guard lock(sweep_mu_);
    sweep_stop_ = true;
  }
  sweep_cv_.notify_all();
  // Waits for a pass in progress, so this must not be called from the sweep thread. A second call
  // finds nothing to join.
  if (sweeper_.joinable()) sweeper_.join();
}

void VeskAuth::RevalidateAll() { revalidate(std::nullopt); }

void VeskAuth::Revalidate(const api::UUID& account) { revalidate(account); }

std::vector<storage::CredentialRoot> VeskAuth::LineageOf(const api::UUID& account) {
  // Grants can outlast their connections until the next revalidation, so they are matched against
  // the ids the server has open now. Otherwise a new session would also depend on the secrets of
  // closed connections. The set removes duplicates.
  std::unordered_set<uint64_t> live;
  {
    std::lock_guard lock(server_mu_);
    if (!server_) return {};
    for (uint64_t cid : server_->ClientIDs()) live.insert(cid);
  }
  std::set<storage::CredentialRoot> out;
  std::lock_guard lock(grants_mu_);
  for (const auto& [cid, g] : grants_) {
    if (g.account != account || !live.contains(cid)) continue;
    out.insert(g.roots.begin(), g.roots.end());
  }
  return {out.begin(), out.end()};
}

bool VeskAuth::Current(const utils::Context& ctx, const std::vector<storage::CredentialRoot>& lineage) {
  // Each account is read once per call, even if several roots name it. The returned reference
  // stays valid because inserting into a std::map does not move its elements.
  std::map<api::UUID, std::optional<vesk::Account>> accounts;
  auto accountOf = [&](const api::UUID& id) -> const std::optional<vesk::Account>& {
    auto it = accounts.find(id);
    if (it == accounts.end()) it = accounts.emplace(id, AccountStorage->Get(ctx, id)).first;
    return it->second;
  };
  for (const auto& root : lineage) {
    if (root.Kind == kPasswordRoot) {
      // A missing password version compares unequal to any recorded one, so a deleted password
      // fails here too. A single root that no longer matches is enough to fail the lineage; an
      // empty lineage passes, which is why check refuses it beforehand.
      if (PasswordStorage->Version(ctx, root.AccountID) != root.Version) return false;
      continue;
    }
    const auto& a = accountOf(root.AccountID);
    if (!a) return false;
    if (root.Kind == kCertRoot) {
      if (a->cert().empty() || CredentialDigest(a->cert()) != root.Version) return false;
    } else if (root.Kind == kAPIKeyRoot) {
      if (a->apikey().empty() || CredentialDigest(a->apikey()) != root.Version) return false;
    } else {
      return false;
    }
  }
  return true;
}

// A full grant ends as soon as its account leaves ENABLED, for instance by a reset, while a
// limited one survives until the account is disabled or deleted or a root changes. Storage errors
// pass through to revalidate.
bool VeskAuth::stillGranted(const utils::Context& ctx, const Grant& g) {
  auto a = AccountStorage->Get(ctx, g.account);
  if (!a || a->status() == vesk::Account::DISABLED) return false;
  if (g.full && a->status() != vesk::Account::ENABLED) return false;
  if (!Current(ctx, g.roots)) return false;
  return true;
}

void VeskAuth::revalidate(const std::optional<api::UUID>& account) {
  std::unique_lock server_lock(server_mu_);
  if (!server_ || !AccountStorage || !PasswordStorage || !SessionStorage) return;
  std::unordered_set<uint64_t> live;
  for (uint64_t cid : server_->ClientIDs()) live.insert(cid);
  std::vector<std::pair<uint64_t, Grant>> todo;
  {
    // Grants of closed connections are dropped here, and the rest are copied. The database is then
    // asked without grants_mu_, so new logins can record their grants while a slow pass is
    // running.
    std::lock_guard lock(grants_mu_);
    std::erase_if(grants_, [&](const auto& kv) { return !live.contains(kv.first); });
    for (const auto& [cid, g] : grants_) {
      if (!account || g.account == *account) todo.emplace_back(cid, g);
    }
  }
  const utils::Context ctx = utils::Context::Background();
  std::vector<uint64_t> gone;
  for (const auto& [cid, g] : todo) {
    try {
      if (!stillGranted(ctx, g)) gone.push_back(cid);
    } catch (const std::exception& e) {
      // Unknown is not revoked: the next check decides.
      Logger.Warn().Str("error", e.what()).Msg("could not check an open connection's credential again");
    }
  }
  if (gone.empty()) return;
  {
    std::lock_guard lock(grants_mu_);
    // The grants go before the connections are closed, so LineageOf no longer counts them from
    // here on.
    for (uint64_t cid : gone) grants_.erase(cid);
  }
  const size_t closed = server_->CloseClients(gone);
  server_lock.unlock();
  for (uint64_t cid : gone) {
    Logger.Info().Uint64("cid", cid).Msg("closing a connection: what it was admitted with has changed or gone");
  }
  (void)closed;
}

}  // namespace vesk::auth
