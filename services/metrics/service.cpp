/*
 * Publishes actor online states, days left on certificates, process completion times and the slow
 * storage and process statistics, and gives notice of certificates close to their end. NewService
 * checks the options and reads the CA dates; Startup then registers the collectors, opens the
 * clients, caches and subscription, and starts run. From there two paths feed the metrics: run
 * handles actor changes and the two certificate timers, while process events arrive through the
 * subscription. Both a failed Startup and Shutdown end in release, which undoes whatever was set
 * up.
 */
#include "services/metrics/service.h"

#include <cmath>
#include <ctime>

#include <fmt/format.h>
#include <openssl/asn1.h>
#include <openssl/x509.h>

#include "client/api/control/services/client.h"
#include "client/api/services/client.h"
#include "client/api/uuid.h"
#include "client/api/vesk.pb.h"
#include "client/api/vesk.services.h"
#include "client/tools/keys.h"
#include "sentry/hub.h"
#include "services/metrics/collectors.h"
#include "services/tools/actor_map.h"
#include "services/tools/caches.h"

namespace vesk::metrics {

using namespace std::chrono;
using utils::Error;
using sys_time = system_clock::time_point;

// Callers test for this error with Is and skip the account silently, whereas a certificate that
// can't be parsed is logged.
const Error ErrNoCert = Error::New("account has not certificate");

namespace {

// The certificate time is in UTC, hence timegm: mktime would shift it by the local zone. The null
// check matters because ASN1_TIME_to_tm takes a null time to mean now. The time belongs to the
// certificate and is not freed here.
utils::Result<sys_time> NotAfter(X509* cert) {
  const ASN1_TIME* t = X509_get0_notAfter(cert);
  std::tm tm{};
  if (!t || ASN1_TIME_to_tm(t, &tm) != 1) return Error::New("unreadable end of validity");
  return system_clock::from_time_t(timegm(&tm));
}

// d2i_X509 moves p past the bytes it has parsed, so p short of the end means trailing data, which
// is refused like a malformed certificate.
utils::Result<sys_time> DERValidUntil(const std::string& der) {
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  tools::X509Ptr cert(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
  if (!cert || p != reinterpret_cast<const unsigned char*>(der.data()) + der.size()) {
    return Error::New("x509: malformed certificate");
  }
  return NotAfter(cert.get());
}

}  // namespace

// Counts in fractional hours, so 36 hours left give 1.5 days, and a date already past gives a
// negative number.
double DaysLeft(sys_time valid_until, sys_time now) {
  return duration_cast<duration<double, std::ratio<3600>>>(valid_until - now).count() / 24;
}

utils::Result<sys_time> accountCertificateValidUntil(const vesk::Account& account) {
  if (account.cert().empty()) return ErrNoCert;
  auto cert = tools::ParsePEMCertificate(account.cert());
  if (!cert.ok()) {
    return Error::Wrap(fmt::format("could not parse account {} certificate", account.name()), cert.error());
  }
  return NotAfter(cert->get());
}

// A zero duration means "not set" and takes its default, so zero can't be used to switch a check
// off. The CA certificates are read before the service is built: an unreadable one fails here,
// with no service to clean up.
utils::Result<std::shared_ptr<Service>> NewService(const utils::Context& ctx, Options o) {
  if (o.Common.ShutdownTimeout == nanoseconds(0)) o.Common.ShutdownTimeout = milliseconds(1);
  if (o.CertificateExpirationCheckInterval == nanoseconds(0)) o.CertificateExpirationCheckInterval = seconds(60);
  if (o.CertificateExpirationNotifyInterval == nanoseconds(0)) o.CertificateExpirationNotifyInterval = hours(1);
  if (o.CertificateExpirationWarningThreshold == nanoseconds(0)) {
    o.CertificateExpirationWarningThreshold = hours(24 * 28);
  }
  if (o.CertificateExpirationErrorThreshold == nanoseconds(0)) o.CertificateExpirationErrorThreshold = hours(24 * 7);
  if (!o.CollectorClock) o.CollectorClock = SteadyClock();
  std::optional<sys_time> server, client;
  const auto log = o.Common.Logger.With().Str("service", "metrics").Logger();
  if (!o.ServerCA.empty()) {
    auto t = DERValidUntil(o.ServerCA);
    if (!t.ok()) {
      log.Error().Err(t.error()).Msg("Could not parse server ca");
      return t.error();
    }
    server = *t;
  }
  if (!o.ClientCA.empty()) {
    auto t = DERValidUntil(o.ClientCA);
    if (!t.ok()) {
      log.Error().Err(t.error()).Msg("Could not parse client ca");
      return t.error();
    }
    client = *t;
  }
  auto s = std::make_shared<Service>(ctx, std::move(o), NewRegistry());
  s->serverCAValidNotAfter_ = server;
  s->clientCAValidNotAfter_ = client;
  return s;
}

// The base is initialised first, so it reads o.Common before o is moved into opts_.
Service::Service(const utils::Context& ctx, Options o, std::shared_ptr<Registry> registry)
    : BaseService(services::NewBaseService(ctx, "metrics", o.Common)),
      opts_(std::move(o)),
      registry_(std::move(registry)) {
  actorOnline_ = NewGaugeVec(
      {.name = "vesk_server_actor_online_status",
       .help = "Consumer/worker online status. 0 if the actor is offline, 1 if the actor is online"},
      {"name"});
  accountDays_ = NewGaugeVec(
      {.name = "vesk_server_account_days_to_certificate_expiration", .help = "Days until actor certificate expiration"},
      {"name"});
  serverDays_ = NewGaugeVec(
      {.name = "vesk_server_days_to_certificate_expiration", .help = "Days until a server certificate expiration"},
      {"name"});
  completionTime_ = NewSummaryVec({.name = "vesk_process_completion_time_seconds",
                                   .help = "Process completion time, in seconds",
                                   .objectives = {{0.9, 0.01}, {0.95, 0.01}, {0.99, 0.001}}},
                                  {"pipeline", "pipeline_version", "emitter", "status"});
}

Service::~Service() = default;

Error Service::Startup() {
  if (Error err = BaseService::Startup()) return err;
  for (const std::shared_ptr<Collector>& c : std::vector<std::shared_ptr<Collector>>{
           accountDays_, actorOnline_, serverDays_, completionTime_}) {
    if (Error err = registry_->Register(c)) {
      release();
      return err;
    }
    // Recorded only after Register succeeded, so release never unregisters a collector that was
    // refused.
    registered_.push_back(c);
  }
  api_ = std::make_shared<api::Client>(Conn);
  control_ = std::make_shared<control::Client>(Conn);

  // The caller gets the error that stopped the start; one from the clean-up itself is only logged.
  auto fail = [&](Error err) {
    if (Error e = release()) Log.Error().Err(e).Msg("emergency shutdown failed");
    return err;
  };
  auto m = services::tools::NewActorMap(Ctx, *api_, Log);
  if (!m.ok()) return fail(m.error());
  actorMap_ = std::move(m).value();
  pipelines_ = std::make_shared<services::tools::PipelineCache>(*control_);
  actors_ = std::make_shared<services::tools::ActorCache>(*control_);

  processCount_ = NewSlowCollector(
      Ctx, "process-summary", std::make_shared<SummaryCollector>(Ctx, control_, actors_, pipelines_, Log),
      opts_.MetricsDelayHint, Log, opts_.CollectorClock);
  envelopeStorageMetrics_ =
      NewSlowCollector(Ctx, "envelope-storage-stat", std::make_shared<EnvelopeStatCollector>(Ctx, control_, Log),
                       opts_.MetricsDelayHint, Log, opts_.CollectorClock);
  logStorageMetrics_ = NewSlowCollector(Ctx, "log-storage-stat", std::make_shared<LogStatCollector>(Ctx, control_, Log),
                                        opts_.MetricsDelayHint, Log, opts_.CollectorClock);
  for (const auto& c : {processCount_, envelopeStorageMetrics_, logStorageMetrics_}) {
    if (Error err = registry_->Register(c)) return fail(err);
    registered_.push_back(c);
  }

  api::CoreEventsClient events;
  events.nc = Conn;
  events.PkgSubject = "vesk.default";
  events.Subject = "core.events";
  events.Encoding = "protobuf";
  events.Timeout = seconds(5);
  // Subscribed after the caches are set, because the handler uses them to turn ids into names.
  auto sub = events.ProcessSubscribe([this](vesk::CoreEvent ev) { handleCoreEventsProcess(ev); });
  if (!sub.ok()) return fail(sub.error());
  // The result is kept because sub is moved from on the next line; it is checked only once the
  // base has been given the subscription.
  Error limits = (*sub)->SetPendingLimits(-1, -1);
  AddSubscription(std::move(sub).value());
  if (limits) return fail(limits);

  // Sets the gauges at start, as the first check in run comes a whole interval later, 60 seconds
  // by default.
  updateAllCertificateExpiration();
  // run waits on the actor map's events: closing the map when the service
  // context ends is what lets it leave.
  closeMapOnDone_ = Ctx.OnDone([m = actorMap_.get()] { m->Close(); });
  Go("metrics-run", [this] { run(); });
  return Error();
}

// Must cope with a half-finished Startup, hence the null checks on the slow collectors and the
// map. Collectors leave the registry before they are closed.
Error Service::release() {
  // The completion summary stays: its observations outlive the service.
  for (const auto& c : registered_) {
    if (c != completionTime_) registry_->Unregister(c);
  }
  registered_.clear();
  for (const auto& c : {processCount_, envelopeStorageMetrics_, logStorageMetrics_}) {
    if (c) c->Close();
  }
  // The context handler has to stay in place until this returns, since run leaves its wait when
  // the handler closes the map. It is removed afterwards because it holds a raw pointer to the
  // map.
  Error err = BaseService::Shutdown();
  if (actorMap_) {
    if (closeMapOnDone_) Ctx.RemoveOnDone(closeMapOnDone_);
    closeMapOnDone_ = 0;
    actorMap_->Close();
  }
  return err;
}

Error Service::Shutdown() { return release(); }

void Service::run() {
  for (const auto& a : actorMap_->List()) updateActorOnlineStatus(a);
  auto nextCheck = steady_clock::now() + opts_.CertificateExpirationCheckInterval;
  auto nextNotify = steady_clock::now() + opts_.CertificateExpirationNotifyInterval;
  while (!Ctx.Done()) {
    // Sleeps until the nearer of the two timers. An empty result can also mean that the map was
    // closed, so the context is checked again before any timer work.
    auto change = actorMap_->Events->TakeUntil(std::min(nextCheck, nextNotify));
    if (change) {
      updateActorOnlineStatus(*change);
      continue;
    }
    if (Ctx.Done()) break;
    const auto now = steady_clock::now();
    if (now >= nextCheck) {
      updateAllCertificateExpiration();
      // Stepping from the old deadline keeps the rhythm: with a 60 s interval and a check due at
      // 120, running at 123 sets the next to 180. Running at 190 finds 180 already past and sets
      // 250, so missed checks are dropped, not made up.
      nextCheck += opts_.CertificateExpirationCheckInterval;
      if (nextCheck <= now) nextCheck = now + opts_.CertificateExpirationCheckInterval;
    }
    if (now >= nextNotify) {
      checkForExpirationNotify();
      nextNotify += opts_.CertificateExpirationNotifyInterval;
      if (nextNotify <= now) nextNotify = now + opts_.CertificateExpirationNotifyInterval;
    }
  }
}

void Service::updateActorOnlineStatus(const services::tools::ActorState& state) {
  if (state.Kind == vesk::Actor::EMITTER) return;
  actorOnline_->WithLabelValues(state.Name).Set(state.Online ? 1 : 0);
}

void Service::updateAllCertificateExpiration() {
  const auto now = system_clock::now();
  // The CA gauges need no request and are set first, so they stay current even when the account
  // list fails.
  if (serverCAValidNotAfter_) serverDays_->WithLabelValues("server-ca").Set(DaysLeft(*serverCAValidNotAfter_, now));
  if (clientCAValidNotAfter_) serverDays_->WithLabelValues("client-ca").Set(DaysLeft(*clientCAValidNotAfter_, now));
  if (!control_ || !control_->Account) return;
  auto list = control_->Account->List(control::AccountListRequest());
  if (!list.ok()) {
    Log.Error().Err(list.error()).Msg("Could not list accounts");
    return;
  }
  for (const auto& a : list->accountlist()) updateAccountDaysToCertificateExpiration(a);
}

void Service::updateAccountDaysToCertificateExpiration(const vesk::Account& account) {
  auto until = accountCertificateValidUntil(account);
  if (!until.ok()) {
    if (!until.error().Is(ErrNoCert)) Log.Error().Err(until.error()).Msg("");
    return;
  }
  accountDays_->WithLabelValues(account.name()).Set(DaysLeft(*until));
}

void Service::checkForExpirationNotify() {
  if (serverCAValidNotAfter_) notifyCertificate("server-ca", *serverCAValidNotAfter_);
  if (clientCAValidNotAfter_) notifyCertificate("client-ca", *clientCAValidNotAfter_);
  if (!control_ || !control_->Account) return;
  auto list = control_->Account->List(control::AccountListRequest());
  if (!list.ok()) {
    Log.Error().Err(list.error()).Msg("Could not list accounts");
    return;
  }
  for (const auto& a : list->accountlist()) {
    auto until = accountCertificateValidUntil(a);
    if (!until.ok()) {
      if (!until.error().Is(ErrNoCert)) Log.Error().Err(until.error()).Msg("");
      // One unreadable certificate must not keep the remaining accounts from being checked.
      continue;
    }
    notifyCertificate("Account " + a.name(), *until);
  }
}

void Service::notifyCertificate(const std::string& name, sys_time valid_until) {
  const auto left = valid_until - system_clock::now();
  // Rounded down: 6.9 days left are reported as 6, and half a day past the end as -1.
  const auto days = static_cast<int64_t>(std::floor(DaysLeft(valid_until)));
  std::string level;
  // The narrowest limit is tested first, or the wider ones would hide it. With the defaults, 20
  // days left give a warning, exactly 7 days an error, and 30 days no notice at all.
  if (left <= nanoseconds(0)) {
    level = "fatal";
  } else if (left <= opts_.CertificateExpirationErrorThreshold) {
    level = "error";
  } else if (left <= opts_.CertificateExpirationWarningThreshold) {
    level = "warning";
  } else {
    return;
  }
  const std::string text = fmt::format("Certificate \"{}\" is about to expire. Time remaining: {} days", name, days);
  if (opts_.Hub) {
    sentry::Event e;
    e.level = level;
    e.message = text;
    e.extra["name"] = name;
    e.extra["days-remaining"] = days;
    opts_.Hub->CaptureEvent(std::move(e));
    return;
  }
  // "fatal" goes to the log at error level: the fatal level ends the
  // program.
  auto ev = level == "warning" ? Log.Info() : Log.Error();
  // A warning is logged at info level and an expired certificate at error level, so level-notice
  // carries the real one.
  ev.Str("name", name).Int("days-remaining", days).Str("level-notice", level).Msg(text);
}

void Service::handleCoreEventsProcess(const vesk::CoreEvent& ev) {
  // Balanced by one SafeTaskDone on either way out; the catch passes the exception on to it
  // instead of letting it escape into the subscription's callback.
  TaskAdd();
  try {
    const auto& p = ev.process();
    if (p.status() == vesk::Process::DONE || p.status() == vesk::Process::ERROR) {
      std::string pipeline, version, emitter;
      auto pid = api::UUIDFromBytes(p.pipelineid());
      pipeline = pid.ok() ? pid->String() : std::string();
      if (pid.ok() && pipelines_) {
        if (auto info = pipelines_->Get(*pid); info.ok()) {
          pipeline = (*info)->name();
          version = (*info)->version();
        }
      }
      auto eid = api::UUIDFromBytes(p.triggeremitterid());
      emitter = eid.ok() ? eid->String() : std::string();
      if (eid.ok() && actors_) {
        if (auto a = actors_->Get(*eid); a.ok()) emitter = (*a)->name();
      }
      const auto created = sys_time(seconds(p.createdat().seconds()) + nanoseconds(p.createdat().nanos()));
      // Measured up to the handling of the event, so delivery delay is included: created at 100.25
      // s and handled at 102.75 s gives 2.5 s.
      const auto elapsed = duration_cast<nanoseconds>(system_clock::now() - created);
      completionTime_->WithLabelValues(pipeline, version, emitter, vesk::Process_Status_Name(p.status()))
          .Observe(Seconds(elapsed));
    }
  } catch (...) {
    SafeTaskDone(std::current_exception());
    return;
  }
  SafeTaskDone();
}

}  // namespace vesk::metrics
