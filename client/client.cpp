/*
 * Creates a client of the Vesk daemon and runs its connection over NATS. NewClient fills in
 * defaults and logging; connect then picks a login mode from the options, prepares TLS, dials,
 * asks the daemon who the account is, binds the API and control stubs to that account's inbox and
 * loads its actors. The connection, stubs, options, actor tables and current logger are shared
 * under mu_, which is released before network calls. Close drops the connection state, and connect
 * begins with it. Helper functions keep credentials out of log lines and turn connection failures
 * into readable causes.
 */
#include "client/client.h"

#include <fmt/format.h>

#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include <fstream>
#include <iterator>

#include "client/connection.h"
#include "client/log_writer.h"
#include "client/logsentry/sentry_writer.h"
#include "client/store.h"
#include "client/tools/inbox_conn.h"
#include "client/tools/keys.h"
#include "client/tools/tls_probe.h"
#include "client/tools/whoami_conn.h"
#include "sentry/client.h"
#include "sentry/hub.h"

namespace vesk::client {

using vesk::utils::Error;
using vesk::utils::Result;

std::string ClientName;
std::string ClientVersion;

// Returned by the calls here that find no connection or no bound stub.
const Error ErrNotConnected = Error::New("not connected");

namespace {

constexpr const char* kProtocolVersion = "3.0";
constexpr const char* kDefaultURL = "nats://localhost:4222";
constexpr const char* kSentryRelease = "3.2.1";

enum class Mode { Anonymous, Password, Certificate };

// rfind with position 0 can match at the start only, so "session#ab" passes and "my-session#ab"
// does not.
bool IsSessionToken(const std::string& token) { return token.rfind("session#", 0) == 0; }

Mode ModeOf(const COptions& o) {
  const bool session = IsSessionToken(o.ConnOptions.token);
  // Any other token does not count as a login by itself: with no certificate and no password,
  // token "abc" still gives Anonymous. A password or session token wins over a certificate when
  // both are set.
  if (o.TLS.Certificate.empty() && o.ConnOptions.password.empty() && !session) return Mode::Anonymous;
  if (!o.ConnOptions.password.empty() || session) return Mode::Password;
  return Mode::Certificate;
}

// The secret a log line about this connection must not show: the token,
// which for a gateway is also the WhoAmI identifier.
std::string SecretOf(const COptions& o) { return o.ConnOptions.token; }

// Whether the DER certificate der is signed by one of the PEM roots.
bool SignedByRoots(const std::string& der, const std::string& roots_pem, std::string& why) {
  // d2i_X509 moves the pointer it is given, so it gets a copy and not the string's own data
  // pointer.
  const unsigned char* p = reinterpret_cast<const unsigned char*>(der.data());
  tools::X509Ptr cert(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
  if (!cert) return true;  // nothing to say about it
  std::unique_ptr<X509_STORE, decltype(&X509_STORE_free)> store(X509_STORE_new(), X509_STORE_free);
  std::string_view rest = roots_pem;
  for (;;) {
    size_t at = rest.find("-----BEGIN CERTIFICATE-----");
    if (at == std::string_view::npos) break;
    rest.remove_prefix(at);
    auto root = tools::ReadPEMCertificate(rest);
    if (!root.ok()) break;
    // The store takes its own reference, so root may be released at the end of each turn.
    X509_STORE_add_cert(store.get(), root->get());
    // Dropping one dash leaves "----BEGIN CERTIFICATE-----", which the search no longer matches,
    // so the next turn finds the following certificate. Without this step the loop would find the
    // same one forever.
    rest.remove_prefix(1);
  }
  std::unique_ptr<X509_STORE_CTX, decltype(&X509_STORE_CTX_free)> ctx(X509_STORE_CTX_new(), X509_STORE_CTX_free);
  // True also stands for "could not be checked", so the caller blames the CA only when a
  // verification really ran and failed.
  if (!ctx || X509_STORE_CTX_init(ctx.get(), store.get(), cert.get(), nullptr) != 1) return true;
  if (X509_verify_cert(ctx.get()) == 1) return true;
  why = X509_verify_cert_error_string(X509_STORE_CTX_get_error(ctx.get()));
  return false;
}

// A failed connection in the words of the mistake behind it: nothing
// listening, a peer that is not the bus, or a server certificate the
// configured CA did not sign. err stays the cause.
Error ExplainConnectError(const Error& err, const std::string& url, const HostPort& at, const std::string& roots_pem,
                          const std::string& roots_origin, std::chrono::milliseconds timeout) {
  // Within the configured time-out: a peer that never greets holds the
  // probe as long as it held the connection.
  if (timeout <= std::chrono::milliseconds(0) || timeout > std::chrono::milliseconds(1500)) {
    timeout = std::chrono::milliseconds(1500);
  }
  auto cert = tools::ProbeServerCertificate(at.host, at.port, timeout);
  std::string text;
  if (!cert.ok()) {
    const std::string why = cert.error().message();
    // The cases are told apart by the text of the probe's errors. These two are compared as
    // prefixes, the ones below as whole messages; if the wording changes in the probe, the failure
    // falls through to the general sentence at the end.
    if (why.rfind("cannot reach the server", 0) == 0 || why.rfind("cannot resolve the server", 0) == 0) {
      text = fmt::format("no Vesk daemon answers at {} ({}): is 'veskd serve' running, and is 'nats-url' its address?",
                         url, why);
    } else if (why == "not a NATS server" || why == "no INFO line from the server" ||
               why == "the server closed the connection") {
      text = fmt::format("the peer at {} is not a Vesk daemon ({}): 'nats-url' must name the daemon's NATS port",
                         url, why);
    }
  } else if (!roots_pem.empty()) {
    std::string why;
    // An empty roots_pem skips this check, since there is no CA to compare with. When the
    // signature is in order, text stays empty and the general sentence is used.
    if (!SignedByRoots(*cert, roots_pem, why)) {
      text = fmt::format("the certificate of the server at {} is not signed by the configured CA {} ({})", url,
                         roots_origin.empty() ? std::string("'tls.rootca'") : roots_origin, why);
    }
  }
  if (text.empty()) text = fmt::format("could not connect to the Vesk daemon at {}", url);
  return Error::WithCause(text + ": " + err.message(), err);
}

}  // namespace

// ---- Package helpers

std::string ConnectionName(const std::string& account_name) {
  std::string name = fmt::format("{}@{}", account_name, kProtocolVersion);
  if (!ClientName.empty() || !ClientVersion.empty()) name = fmt::format("{}({}@{})", name, ClientName, ClientVersion);
  return name;
}

// A gateway is identified by its token: "webhook:abc" gives "abc", and another token is used as it
// is. An empty token or the plain word "gateway" identifies nobody, so those fall back to the
// account name, as do the other account types.
std::string WhoAmIIdentifier(const COptions& o) {
  if (o.Type == vesk::Account_Type_GATEWAY) {
    const std::string& token = o.ConnOptions.token;
    static constexpr std::string_view kWebhook = "webhook:";
    if (token.rfind(kWebhook, 0) == 0) return token.substr(kWebhook.size());
    if (!token.empty() && token != "gateway") return token;
  }
  return o.Name;
}

std::string URLWithoutUserInfo(std::string_view url) {
  size_t start = url.find("://");
  start = start == std::string_view::npos ? 0 : start + 3;
  // The authority ends at the first of these characters, so an '@' in the path or query is not
  // mistaken for the end of the user info.
  size_t end = url.find_first_of("/?#", start);
  std::string_view authority = url.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
  size_t at = authority.rfind('@');
  if (at == std::string_view::npos) return std::string(url);
  std::string out(url.substr(0, start));
  out.append(authority.substr(at + 1));
  if (end != std::string_view::npos) out.append(url.substr(end));
  return out;
}

// Splits a URL into host and port after removing user info, scheme and path. Without a usable
// port, hp.port keeps the default that HostPort gives it.
HostPort URLHostPort(std::string_view url) {
  std::string plain = URLWithoutUserInfo(url);
  std::string_view rest = plain;
  if (size_t s = rest.find("://"); s != std::string_view::npos) rest.remove_prefix(s + 3);
  if (size_t e = rest.find_first_of("/?#"); e != std::string_view::npos) rest = rest.substr(0, e);
  HostPort hp;
  std::string_view port;
  // An IPv6 host is bracketed because it contains colons itself: "[::1]:4222" gives host "::1" and
  // port 4222. The brackets are not part of the result.
  if (!rest.empty() && rest.front() == '[') {
    size_t close = rest.find(']');
    hp.host = std::string(rest.substr(1, close == std::string_view::npos ? std::string_view::npos : close - 1));
    if (close != std::string_view::npos && close + 1 < rest.size() && rest[close + 1] == ':') {
      port = rest.substr(close + 2);
    }
  } else if (size_t colon = rest.rfind(':'); colon != std::string_view::npos) {
    hp.host = std::string(rest.substr(0, colon));
    port = rest.substr(colon + 1);
  } else {
    hp.host = std::string(rest);
  }
  if (!port.empty()) {
    int p = 0;
    for (char c : port) {
      if (c < '0' || c > '9') {
        p = -1;
        break;
      }
      p = p * 10 + (c - '0');
      // Stopping here keeps p from overflowing on a long run of digits. "70000" ends the loop at
      // 70000 and is then refused by the range check below, as are 0 and the -1 set for a
      // non-digit.
      if (p > 65535) break;
    }
    if (p > 0 && p <= 65535) hp.port = p;
  }
  return hp;
}

std::string MaskSecret(std::string_view text, std::string_view secret) {
  // An empty secret would match at every position without moving pos forward, and the loop would
  // never end.
  if (secret.empty()) return std::string(text);
  std::string out;
  size_t pos = 0;
  for (;;) {
    size_t hit = text.find(secret, pos);
    if (hit == std::string_view::npos) break;
    out.append(text.substr(pos, hit - pos)).append("***");
    // The search goes on behind the hit in the source text, so the inserted stars are never
    // searched themselves.
    pos = hit + secret.size();
  }
  out.append(text.substr(pos));
  return out;
}

// ---- Creation and access

Result<std::shared_ptr<Client>> NewClient(std::shared_ptr<logger::Writer> log_output, COptions options,
                                          logger::Logger log) {
  // Either one is enough. For a login that is not anonymous, WhoAmI later replaces both with what
  // the daemon reports.
  if (options.ID.IsZero() && options.Name.empty()) return Error::New("Account ID and name both missing");
  // A caller's own store is kept; the file store is opened only when none was given, and failing
  // to open it fails the creation.
  if (!options.PersistentStore) {
    auto store = FilePersistentStore::New("pstore.db");
    if (!store.ok()) return store.error();
    options.PersistentStore = std::make_shared<FilePersistentStore>(std::move(store).value());
  }
  std::shared_ptr<sentry::Client> sentry_client;
  if (!options.SentryDSN.empty()) {
    sentry::ClientOptions so;
    so.dsn = options.SentryDSN;
    so.release = kSentryRelease;
    auto made = sentry::Client::New(std::move(so));
    // Error reporting is optional, so a failure to set it up is logged and the client is still
    // created.
    if (!made.ok()) {
      log.Error().Str("error", made.error().message()).Msg("Could not setup sentry");
    } else {
      sentry_client = std::shared_ptr<sentry::Client>(std::move(made).value());
      sentry_client->Start();
    }
    if (log_output) {
      sentry::Scope scope;
      scope.tags["vesk-client-name"] = ClientName;
      scope.tags["vesk-client-version"] = ClientVersion;
      auto hub = std::make_shared<const sentry::Hub>(sentry_client, std::move(scope));
      // The Sentry writer wraps the caller's writer, and log is rebuilt on top of it so that later
      // lines pass through both.
      log_output = std::make_shared<logsentry::SentryWriter>(hub, log_output);
      log = logger::Logger(log.Output(log_output));
    }
  }
  // The client must be owned by a shared_ptr, because connect calls weak_from_this for its log
  // writer.
  std::shared_ptr<Client> c(new Client());
  c->options_ = std::move(options);
  c->log_ = log;
  // Both loggers start out equal. connect replaces log_ with one that also writes to the daemon,
  // and Close restores it from logOriginal_.
  c->logOriginal_ = log;
  c->logOutput_ = std::move(log_output);
  c->sentryClient_ = std::move(sentry_client);
  return c;
}

Client::~Client() {
  // Runs while the connection is still in place; only then is the connection taken out and closed.
  StopTasks();
  std::shared_ptr<busrpc::NatsConn> conn;
  {
    std::lock_guard lk(mu_);
    conn = std::move(conn_);
  }
  if (conn) conn->Close();
}

// Returns a copy made under the lock, so changes to it do not reach the client.
COptions Client::GetOptions() const {
  std::lock_guard lk(mu_);
  return options_;
}

std::shared_ptr<PersistentStore> Client::GetPersistentStore() const {
  std::lock_guard lk(mu_);
  return options_.PersistentStore;
}

api::UUID Client::ID() const {
  std::lock_guard lk(mu_);
  return options_.ID;
}

std::string Client::Name() const {
  std::lock_guard lk(mu_);
  return options_.Name;
}

std::vector<ActorOptions> Client::GetActorOptionsList() const {
  std::lock_guard lk(mu_);
  return options_.ActorList;
}

void Client::AddActor(ActorOptions actor) {
  std::lock_guard lk(mu_);
  options_.ActorList.push_back(std::move(actor));
}

std::optional<ActorOptions> Client::GetActorOptions(const api::UUID& id) const {
  // A nil id turns into an empty string here, so it matches an actor whose ID field is empty. With
  // duplicates the first entry wins.
  const std::string bytes = id.ToBytes();
  std::lock_guard lk(mu_);
  for (const auto& a : options_.ActorList) {
    if (a.Actor.id() == bytes) return a;
  }
  return std::nullopt;
}

std::optional<ActorOptions> Client::GetActorOptionsByName(const std::string& name) const {
  std::lock_guard lk(mu_);
  for (const auto& a : options_.ActorList) {
    if (a.Actor.name() == name) return a;
  }
  return std::nullopt;
}

std::shared_ptr<Actor> Client::getActorFromOptions(const ActorOptions& actor) {
  // An ID of a wrong length names no actor that could be served.
  auto id = api::UUIDFromBytes(actor.Actor.id());
  if (!id.ok()) return nullptr;
  {
    std::lock_guard lk(mu_);
    if (auto it = actors_.find(*id); it != actors_.end()) return it->second;
  }
  // Made without the lock: the factory may ask the client for things.
  auto made = newActor(actor);
  if (!made) return nullptr;
  std::lock_guard lk(mu_);
  // Two threads may both get this far and each make an actor. emplace keeps the first one stored,
  // and returning it->second gives both callers that same object while the other is dropped.
  auto [it, inserted] = actors_.emplace(*id, made);
  return it->second;
}

// An actor already made is returned without consulting the options, so later changes to the
// ActorList entry do not replace it.
std::shared_ptr<Actor> Client::GetActor(const api::UUID& id) {
  {
    std::lock_guard lk(mu_);
    if (auto it = actors_.find(id); it != actors_.end()) return it->second;
  }
  auto a = GetActorOptions(id);
  if (!a) return nullptr;
  return getActorFromOptions(*a);
}

std::shared_ptr<Actor> Client::GetActorByName(const std::string& name) {
  // The actor table is keyed by ID, so a name is first resolved through the options. Lookups by
  // name and by ID therefore share one object.
  auto a = GetActorOptionsByName(name);
  if (!a) return nullptr;
  return getActorFromOptions(*a);
}

bool Client::OwnsActor(const api::UUID& id) const {
  std::lock_guard lk(mu_);
  // Answers from the daemon's latest list, not from the configured one: a configured actor the
  // daemon did not report gives false, and so does every actor after Close until UpdateActors has
  // run again.
  return ownActors_.count(id) != 0;
}

// ---- Connection

Error Client::Connect() { return connect(nullptr); }

// Builds both stubs on the same connection with replies arriving under "_INBOX.<inbox_id>.in.". It
// takes mu_ itself, so callers release it first. The two pointers are exchanged under one lock,
// which keeps readers from seeing a new API stub beside an old control stub.
void Client::bindStubs(const std::shared_ptr<busrpc::NatsConn>& conn, const std::string& inbox_id) {
  const std::string prefix = "_INBOX." + inbox_id + ".in.";
  std::chrono::nanoseconds timeout;
  std::string account;
  {
    std::lock_guard lk(mu_);
    timeout = options_.NatsTimeout;
    account = options_.ID.String();
  }
  auto a = std::make_shared<api::Client>(std::make_shared<tools::CustomInboxPrefixConn>(conn, prefix));
  a->SetClientAPIParams(account);
  auto c = std::make_shared<control::Client>(std::make_shared<tools::CustomInboxPrefixConn>(conn, prefix));
  // Zero means no time-out was configured, and the stubs then keep their own default.
  if (timeout.count() != 0) {
    a->SetTimeout(std::chrono::duration_cast<busrpc::Duration>(timeout));
    c->SetTimeout(std::chrono::duration_cast<busrpc::Duration>(timeout));
  }
  std::lock_guard lk(mu_);
  api_ = std::move(a);
  control_ = std::move(c);
}

Error Client::connect(std::function<void()> on_disconnected) {
  // A client connects once at a time: the earlier connection goes first.
  Close();

  // A copy from before the login. WhoAmI changes options_ and not o, which is why the account type
  // and ID are read again from options_ near the end.
  COptions o = GetOptions();
  const logger::Logger log = logOriginal_;
  const Mode mode = ModeOf(o);
  const std::string secret = SecretOf(o);

  busrpc::ConnectOptions co = o.ConnOptions;
  co.secure = true;
  // A call or reply waits for no batching timer: in turns, one emitter's
  // envelope through a worker came back sooner in each, and 8 and 32
  // emitters, whose publications could share a write, went no slower.
  co.send_asap = true;
  co.on_disconnected = std::move(on_disconnected);
  co.name = ConnectionName(o.Name);
  if (co.url.empty()) co.url = kDefaultURL;
  // The caller's handler gets both texts masked, since a subject may contain the token. It is
  // captured by value because co.on_error is overwritten on the next line.
  if (auto inner = co.on_error; inner && !secret.empty()) {
    co.on_error = [inner, secret](const std::string& subject, const std::string& error) {
      inner(MaskSecret(subject, secret), MaskSecret(error, secret));
    };
  }
  const std::string logged_url = URLWithoutUserInfo(co.url);
  const HostPort at = URLHostPort(co.url);

  std::string inbox_id;
  if (mode == Mode::Anonymous) {
    log.Info().Msg("Anonymous connection");
    // The one random token serves as the user name and as part of the inbox prefix, so each
    // anonymous connection receives its replies under a prefix of its own.
    std::string token = busrpc::NewInboxToken();
    co.user = token;
    co.password.clear();
    inbox_id = "anon-" + token;
  } else if (mode == Mode::Certificate) {
    log.Debug().Str("account-name", co.name).Str("url", logged_url).Msg("Setting up TLS certs");
    // A certificate given as file or PEM in the connection options wins. Otherwise the DER
    // certificate and the key object are both turned into PEM, and a missing key ends the attempt
    // before dialling.
    if (co.cert_file.empty() && co.cert_pem.empty()) {
      if (!o.TLS.PrivKey) return Error::New("a certificate without its private key");
      auto key = tools::PKeyToPEM(o.TLS.PrivKey.get());
      if (!key.ok()) return key.error();
      co.cert_pem = tools::EncodePEM("CERTIFICATE", o.TLS.Certificate);
      co.key_pem = std::move(key).value();
    }
  }

  const bool has_roots = !co.ca_file.empty() || !co.ca_pem.empty() || !o.TLS.RootCAs.empty();
  // A CA file or PEM text takes precedence over the DER list. Each DER root is parsed first, so a
  // broken one is reported here and not as a failed handshake; the PEM itself is made from the
  // original bytes.
  if (co.ca_file.empty() && co.ca_pem.empty() && !o.TLS.RootCAs.empty()) {
    std::string pem;
    for (const auto& der : o.TLS.RootCAs) {
      const unsigned char* p = reinterpret_cast<const unsigned char*>(der.data());
      tools::X509Ptr cert(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
      if (!cert) {
        return Error::New(fmt::format("Cannot parse root ca: {}", tools::OpenSSLError("x509").message()));
      }
      pem += tools::EncodePEM("CERTIFICATE", der);
    }
    co.ca_pem = std::move(pem);
  }
  // A trusted root must have signed a certificate for the host we dialled.
  if (has_roots && co.tls_hostname.empty()) co.tls_hostname = at.host;
  // Only an anonymous connection without a CA turns verification off here. In the other modes,
  // which present credentials, skip_verify stays as the caller set it.
  const bool unverified = mode == Mode::Anonymous && !has_roots;
  if (unverified) co.skip_verify = true;

  auto nc = busrpc::NatsConn::Connect(co);
  if (!nc.ok()) {
    std::string roots = co.ca_pem;
    // The explanation compares against PEM text, so a CA named only by its path is read in here.
    // An unreadable file leaves roots empty, and the signature check is then skipped.
    if (roots.empty() && !co.ca_file.empty()) {
      std::ifstream in(co.ca_file);
      roots.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    return ExplainConnectError(nc.error(), logged_url, at, roots,
                               o.TLS.RootCAOrigin.empty() && !co.ca_file.empty() ? "'" + co.ca_file + "'"
                                                                                 : o.TLS.RootCAOrigin,
                               std::chrono::duration_cast<std::chrono::milliseconds>(co.timeout));
  }
  std::shared_ptr<busrpc::NatsConn> conn = std::move(nc).value();
  {
    std::lock_guard lk(mu_);
    // Stored before the login because WhoAmI fetches the connection through GetConn and would
    // otherwise return ErrNotConnected. Connected() still answers false, as no stub is bound yet.
    conn_ = conn;
  }
  authenticated_.store(!o.TLS.Certificate.empty());

  if (unverified) {
    // Trust on first use: whoever reads this line can compare the server's
    // certificate with the one its operator expects.
    auto cert = tools::ProbeServerCertificate(at.host, at.port,
                                              std::chrono::duration_cast<std::chrono::milliseconds>(co.timeout));
    const char* const text = "Server certificate not verified: no root CA configured";
    if (cert.ok()) {
      log.Warn().Str("url", logged_url).Str("fingerprint", "SHA256:" + tools::SHA256Fingerprint(*cert)).Msg(text);
    } else {
      log.Warn().Str("url", logged_url).Str("fingerprint-error", cert.error().message()).Msg(text);
    }
  }

  // The account ID has to be known before the stubs get their final inbox. An anonymous connection
  // has no account to ask about and already has its token prefix.
  if (mode != Mode::Anonymous) {
    const std::string identifier = WhoAmIIdentifier(o);
    auto account = WhoAmI(identifier);
    if (!account.ok()) {
      {
        // Takes the client back to the unconnected state before the connection is closed, so other
        // threads no longer pick it up.
        std::lock_guard lk(mu_);
        conn_.reset();
        api_.reset();
        control_.reset();
      }
      conn->Close();
      // The identifier may be an API key: it stays out of the text.
      std::string text = MaskSecret(account.error().message(), secret);
      // For token "webhook:abc" the identifier is "abc". Masking the whole token would miss it
      // when it stands alone, so it is masked separately, unless it is just the account name,
      // which is no secret.
      if (identifier != o.Name) text = MaskSecret(text, identifier);
      return Error::WithCause("WhoAmI failed: " + text, account.error());
    }
    inbox_id = ID().String();
  }
  bindStubs(conn, inbox_id);

  // Job lines also go to the daemon's process log. The writer looks the
  // Director stub up per line, so loggers copied now keep reaching the
  // daemon after a reconnection.
  if (logOutput_) {
    // The client owns log_, which owns this writer. A shared_ptr here would form a cycle and the
    // client would never be destroyed.
    std::weak_ptr<Client> self = weak_from_this();
    auto writer = std::make_shared<veskLogWriter>(CurrentDirectorLog([self]() -> std::shared_ptr<api::Client> {
                                                    auto c = self.lock();
                                                    return c ? c->API() : nullptr;
                                                  }),
                                                  logOriginal_, logOutput_);
    std::lock_guard lk(mu_);
    log_ = logger::Logger(logOriginal_.Output(std::move(writer)));
  }

  bool actor_account = false;
  bool known = false;
  {
    std::lock_guard lk(mu_);
    actor_account = options_.Type == vesk::Account_Type_ACTOR;
    known = !options_.ID.IsZero();
  }
  // Only actor accounts with a known ID have a list to fetch, and the stubs it needs were bound
  // above.
  if (known && actor_account) {
    if (auto err = UpdateActors()) return Error::Wrap("could not get actor list", err);
  }
  return {};
}

void Client::Close() {
  // The connection is moved out under the lock and closed after it is released, so a slow close
  // does not hold up threads waiting for mu_. A second call finds nothing to close and just resets
  // the same fields again.
  std::shared_ptr<busrpc::NatsConn> conn;
  {
    std::lock_guard lk(mu_);
    conn = std::move(conn_);
    conn_.reset();
    api_.reset();
    control_.reset();
    ownActors_.clear();
    log_ = logOriginal_;
  }
  if (conn) conn->Close();
}

bool Client::Connected() const {
  std::lock_guard lk(mu_);
  // Not before the stubs are bound: until then every bus operation still
  // fails with "not connected".
  return conn_ && api_ && !conn_->IsClosed();
}

// Asks the daemon for the account behind the identifier, then stores its ID, name and type and
// binds the stubs to the inbox of that ID. A failed call or an ID of a wrong length returns before
// anything is changed. Since the name is replaced too, a later connect uses the daemon's name for
// the account.
Result<vesk::Account> Client::WhoAmI(const std::string& identifier) {
  auto conn = GetConn();
  if (!conn) return ErrNotConnected;
  api::WhoAmIClient stub;
  stub.nc = std::make_shared<tools::WhoAmIConn>(conn);
  auto account = stub.WhoAmI(identifier);
  if (!account.ok()) return account.error();
  auto id = api::UUIDFromBytes(account->id());
  if (!id.ok()) return id.error();
  {
    std::lock_guard lk(mu_);
    options_.ID = *id;
    options_.Name = account->name();
    options_.Type = account->type();
  }
  bindStubs(conn, id->String());
  return account;
}

Result<std::vector<vesk::Actor>> Client::ClientGetActors() {
  auto a = API();
  if (!a) return ErrNotConnected;
  auto reply = a->NewClientAPI(ID().String()).GetActors();
  if (!reply.ok()) return reply.error();
  return std::vector<vesk::Actor>(reply->actors().begin(), reply->actors().end());
}

// Merges the daemon's actors into the configured list by name. With A and B configured and B and C
// reported, A stays as it was, B takes the daemon's record but keeps its other options, and C is
// appended. The request is made before mu_ is taken, and if it fails both lists stay untouched.
Error Client::UpdateActors() {
  auto server = ClientGetActors();
  if (!server.ok()) return server.error();
  std::vector<bool> used(server->size(), false);
  std::lock_guard lk(mu_);
  ownActors_.clear();
  for (const auto& a : *server) {
    // An entry whose ID has a wrong length is left out of the owned set but still takes part in
    // the merge.
    if (auto id = api::UUIDFromBytes(a.id()); id.ok()) ownActors_.insert(*id);
  }
  for (auto& configured : options_.ActorList) {
    for (size_t i = 0; i < server->size(); ++i) {
      // used pairs each reported actor with at most one configured entry, so two entries of the
      // same name take two different records, in order.
      if (used[i] || (*server)[i].name() != configured.Actor.name()) continue;
      configured.Actor = (*server)[i];
      used[i] = true;
      break;
    }
  }
  for (size_t i = 0; i < server->size(); ++i) {
    if (used[i]) continue;
    ActorOptions extra;
    extra.Actor = (*server)[i];
    options_.ActorList.push_back(std::move(extra));
  }
  return {};
}

// Takes all four under one lock so that they belong to the same connection; separate getter calls
// could straddle a reconnect. The shared pointers keep their objects alive for the holder even
// after Close.
Connection Client::Snapshot() const {
  std::lock_guard lk(mu_);
  return Connection{conn_, api_, control_, log_};
}

std::shared_ptr<busrpc::NatsConn> Client::GetConn() const {
  std::lock_guard lk(mu_);
  return conn_;
}

std::shared_ptr<api::Client> Client::API() const {
  std::lock_guard lk(mu_);
  return api_;
}

std::shared_ptr<control::Client> Client::Control() const {
  std::lock_guard lk(mu_);
  return control_;
}

logger::Logger Client::Log() const {
  std::lock_guard lk(mu_);
  return log_;
}

}  // namespace vesk::client
