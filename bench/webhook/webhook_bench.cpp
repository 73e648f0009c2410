// Jobs per second through a webhook worker (payload "full-request", its
// endpoint answering SUCCESS at once) served by the gateway's webhook
// clients, beside the same pipeline through a demo.relay worker
// (processing duration 0) of the client library, on the built veskd serve
// in the same run: emitter -> worker -> consumer, 8 emissions in flight,
// each waited for until its process is DONE. The webhook's answer sends
// nothing on w's output, so its processes end without a job for c, while
// the relay's forward one more job each.
// Needs VESK_TEST_DSN (run under scripts/with-postgres).
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <memory>
#include <string>

#include "bench/common/bench_common.h"
#include "client/actor.h"
#include "client/client.h"
#include "client/demo/demo.h"
#include "client/emission.h"
#include "client/envelope/envelope.h"
#include "client/envelope/message.h"
#include "client/services.h"
#include "http/testing/endpoint.h"
#include "http/webhook_clients.h"
#include "services/testing/client.h"
#include "services/testing/pipeline.h"
#include "services/testing/serve.h"
#include "services/testing/storages.h"
#include "storage/actor_storage.h"

namespace {

using vesk::utils::Context;
using vesk::utils::Error;
namespace st = vesk::services::testing;
namespace client = vesk::client;

constexpr int kInFlight = 8;
// Given to each of the four JobsPerSecond calls in Run, so the load lasts about 20 s in all.
constexpr double kSeconds = 5.0;

// The consumer at the end of the relay's pipeline. It returns success at once, so that its own
// work adds next to nothing to the relay's figure.
class Sink : public client::ActorService, public client::ActorProcessService {
 public:
  Error Process(std::shared_ptr<client::ActorProcessingContext>) override { return Error(); }
};

// Uses the test fixture outside a test run: TestBody is empty because it only has to exist, and
// Start and Stop call SetUp and TearDown by hand.
class Daemon : public st::ServeFixture {
 public:
  Daemon() : ServeFixture("/tmp/vesk-webhook-bench.") {}
  void TestBody() override {}

  // Brings up the daemon, then the accounts, the pipelines and the webhook's URL, in that order,
  // as each step uses what the one before made. On false the caller still has to call Stop, since
  // part of it may be running.
  bool Start(const std::string& hook_url) {
    SetUp();
    // SetUp and Serve return nothing; the fixture's skip and failure state is the only sign that
    // they did not succeed.
    if (IsSkipped() || HasFailure()) return false;
    Serve();
    if (HasFailure()) return false;
    acc = NewAccount("bench", vesk::Account::ACTOR,
                     {{"em", vesk::Actor::EMITTER}, {"w", vesk::Actor::WORKER}, {"r", vesk::Actor::WORKER},
                      {"c", vesk::Actor::CONSUMER}});
    gw = NewAccount("gw", vesk::Account::GATEWAY);
    if (!acc || !gw) return false;
    // Both pipelines share the emitter and the consumer and differ in worker and message type. The
    // type of an envelope therefore picks the road: bench.hook goes to w, bench.relay to r.
    for (auto [name, worker, type] : {std::tuple{"hook", "w", "bench.hook"}, std::tuple{"relay", "r", "bench.relay"}}) {
      auto p = st::ActivatePipeline(*storages_, name, st::LinePipeline("em", worker, "c", type));
      if (!p.ok()) {
        std::fprintf(stderr, "pipeline: %s\n", p.error().message().c_str());
        return false;
      }
    }
    auto w = storages_->actors->GetByName(Context::Background(), "w");
    if (!w) return false;
    // Only w gets a URL. It is stored here, before Run starts the webhook clients that serve this
    // worker.
    auto* e = w->add_config();
    e->set_key("http.webhook.url");
    e->set_value(hook_url);
    if (auto stored = storages_->actors->Update(Context::Background(), *w); !stored.ok()) return false;
    return true;
  }
  void Stop() { TearDown(); }

  vesk::utils::Result<client::COptions> Options(const st::TestAccount& a) {
    return st::ClientOptions(At(),
                             st::ClientAccount{a.ID(), a.account().name(), a.account().type(), a.account().cert(),
                                               a.KeyPEM()},
                             dir_);
  }

  // Empty until Start has made them; Run dereferences them only after Start gave true.
  std::unique_ptr<st::TestAccount> acc, gw;
};

// Emissions per second of envelopes of that type, each to its DONE.
double JobsPerSecond(const std::shared_ptr<client::Actor>& em, const std::string& type, std::atomic<int>& failures) {
  // The callback runs for up to kInFlight emissions at once, which is why failures is atomic.
  return vesk::bench::Rate(kInFlight, kSeconds, [&](int) {
    auto env = vesk::envelope::NewEnvelope({vesk::envelope::MustNewTextMessage(type, "bench")});
    if (!env.ok()) {
      ++failures;
      return;
    }
    auto emission = em->Emit(Context::Background(), *env);
    // Blocks until the process has ended, so a slot is not reused early. An emission that was
    // refused is not waited for, and each one adds at most one failure.
    if (!emission.ok() || (*emission)->WaitCompletion()) ++failures;
    if (emission.ok()) (*emission)->Close();
  });
}

int Run() {
  if (vesk::bench::TestDSN("webhook") == nullptr) return 0;
  // Both registrations come before NewClient, as the actor list below names its services by these
  // type strings.
  client::demo::RegisterServices();
  client::RegisterActorService("bench.sink", [](std::shared_ptr<client::Actor>, const client::Settings&)
                                                 -> vesk::utils::Result<std::shared_ptr<client::ActorService>> {
    return std::shared_ptr<client::ActorService>(std::make_shared<Sink>());
  });
  // Declared before the daemon, so its URL is known when Start stores it and it is destroyed after
  // the daemon object.
  vesk::http::testing::Endpoint endpoint(
      [](const vesk::http::testing::Post&, size_t) { return vesk::http::testing::StateAnswer("SUCCESS"); });

  Daemon d;
  if (!d.Start(endpoint.URL("/hook"))) {
    std::fprintf(stderr, "webhook bench: the daemon did not start\n");
    d.Stop();
    return 1;
  }
  auto opts = d.Options(*d.acc);
  if (!opts.ok()) {
    std::fprintf(stderr, "webhook bench: %s\n", opts.error().message().c_str());
    d.Stop();
    return 1;
  }
  vesk::config::Value relay_settings;
  relay_settings.kind = vesk::config::Value::Kind::Map;
  relay_settings.map.push_back({"processing-duration", vesk::config::Value::Int(0)});
  // The emitter has no service type, as the bench itself emits through it. Worker w is left out on
  // purpose: the gateway's webhook clients serve it.
  for (auto [name, type] : {std::pair{"em", ""}, std::pair{"r", "demo.relay"}, std::pair{"c", "bench.sink"}}) {
    client::ActorOptions a;
    a.Actor = d.acc->Actor(name);
    a.Service.Type = type;
    if (std::string(name) == "r") a.Service.Settings = relay_settings;
    opts->ActorList.push_back(std::move(a));
  }
  auto c = client::NewClient(nullptr, std::move(opts).value(), vesk::logger::Logger());
  if (!c.ok() || (*c)->Startup(false)) {
    std::fprintf(stderr, "webhook bench: the actor client did not start\n");
    d.Stop();
    return 1;
  }
  auto gw_opts = d.Options(*d.gw);
  vesk::http::WebHookClients hooks;
  // If the options failed, their error is taken and Startup is not called, so one check below
  // covers both cases.
  Error err = gw_opts.ok() ? hooks.Startup(*gw_opts, vesk::logger::Logger(), nullptr) : gw_opts.error();
  if (err) {
    std::fprintf(stderr, "webhook bench: the webhook clients did not start: %s\n", err.message().c_str());
    (*c)->Shutdown();
    d.Stop();
    return 1;
  }
  auto em = (*c)->GetActorByName("em");
  std::atomic<int> failures{0};
  // Warm both roads up, then measure the reference on each side of the
  // webhook run.
  JobsPerSecond(em, "bench.relay", failures);
  const double relay1 = JobsPerSecond(em, "bench.relay", failures);
  const double hook = JobsPerSecond(em, "bench.hook", failures);
  const double relay2 = JobsPerSecond(em, "bench.relay", failures);
  // The mean evens out a steady drift during the run: relays of 100 and 120 jobs/s give 110, and a
  // webhook rate of 55 between them gives a ratio of 0.5.
  const double relay = (relay1 + relay2) / 2;
  // The clients go down before the daemon they are connected to.
  hooks.Shutdown();
  (*c)->Shutdown();
  d.Stop();

  std::printf(
      "webhook full-request worker: %.1f jobs/s (%zu posts); demo.relay worker (processing duration 0): %.1f jobs/s "
      "(%.1f, %.1f); ratio %.3f; %d failed emissions\n",
      hook, endpoint.Count(), relay, relay1, relay2, relay > 0 ? hook / relay : 0.0, failures.load());
  // Failures of the warm-up count too. The rates are printed in any case, but a single failed
  // emission makes the exit status 1.
  return failures.load() == 0 ? 0 : 1;
}

}  // namespace

int main() {
  try {
    return Run();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "webhook bench: %s\n", e.what());
    return 1;
  }
}
