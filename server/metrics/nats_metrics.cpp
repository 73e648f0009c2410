/*
 * Turns snapshots of the NATS server's statistics into metrics that are computed when they are
 * read. New builds the collectors and registers them; at a scrape each varz collector calls
 * VarzCache::Get, which hands out the held snapshot or asks the source for a new one, and picks
 * its value from it. The cache is shared by the NatsMetrics object and its collectors and guarded
 * by one mutex. Close must run before the server goes away, and the destructor runs it as well.
 */
#include "server/metrics/nats_metrics.h"

#include "metrics/value.h"
#include "natsserver/server.h"
#include "utils/error.h"

namespace vesk::server::metrics {

namespace vm = vesk::metrics;
using natsserver::Stats;

NatsMetrics::NatsMetrics(VarzSource source, std::shared_ptr<vm::Registerer> registry)
    : cache_(std::make_shared<VarzCache>()), registerer_(registry ? std::move(registry) : vm::DefaultRegistry()) {
  cache_->source = std::move(source);
}

NatsMetrics::~NatsMetrics() { Close(); }

// The source keeps a bare pointer to the server, which stays in use until Close clears the source.
std::unique_ptr<NatsMetrics> NatsMetrics::New(natsserver::Server& server, std::shared_ptr<vm::Registerer> registry) {
  natsserver::Server* s = &server;
  return New([s]() -> std::optional<Stats> { return s->Varz(); }, std::string(natsserver::kServerVersion),
             std::move(registry));
}

std::unique_ptr<NatsMetrics> NatsMetrics::New(VarzSource source, std::string version,
                                              std::shared_ptr<vm::Registerer> registry) {
  // Owned from the start, so that a throw from the loop below destroys the object and its Close
  // unregisters what had already been registered.
  std::unique_ptr<NatsMetrics> n(new NatsMetrics(std::move(source), std::move(registry)));
  auto info = vm::NewGauge({.name = "nats_server_info",
                            .help = "Informations about the nats server",
                            .const_labels = {{"version", version}, {"proto", "1"}}});
  // The value says nothing; the information is in the constant labels.
  info->Set(1);
  n->collectors_ = {
      info,
      n->varzGauge("connections", "Active client connections", [](const Stats& s) { return s.connections; }),
      n->varzCounter("total_connections", "Total client connections",
                     [](const Stats& s) { return s.total_connections; }),
      n->varzGauge("routes", "Active routes count", [](const Stats& s) { return s.routes; }),
      n->varzGauge("remotes", "Remotes count", [](const Stats& s) { return s.remotes; }),
      n->varzCounter("msg_in", "Number of message received", [](const Stats& s) { return s.in_msgs; }),
      n->varzCounter("msg_out", "Number of message emitted", [](const Stats& s) { return s.out_msgs; }),
      n->varzCounter("bytes_in", "Number of bytes received", [](const Stats& s) { return s.in_bytes; }),
      n->varzCounter("bytes_out", "Number of bytes emitted", [](const Stats& s) { return s.out_bytes; }),
      n->varzGauge("slow_consumer", "Number of slow consumers", [](const Stats& s) { return s.slow_consumers; }),
      n->varzGauge("max_payload", "Max payload", [](const Stats& s) { return s.max_payload; }),
      n->varzGauge("max_pending", "Max pending", [](const Stats& s) { return s.max_pending; }),
      n->varzGauge("subscriptions", "Number of active subscriptions",
                   [](const Stats& s) { return s.subscriptions; }),
  };
  for (const auto& c : n->collectors_) {
    if (auto err = n->registerer_->Register(c)) {
      throw utils::Exception(utils::Error::Wrap("could not register the NATS server metrics", err));
    }
  }
  return n;
}

void NatsMetrics::Close() {
  {
    // The server may go right after: a scrape still running reads zeros.
    std::lock_guard lock(cache_->m);
    cache_->last.reset();
    cache_->source = nullptr;
  }
  for (const auto& c : collectors_) registerer_->Unregister(c);
  // Leaves a second Close with nothing to unregister.
  collectors_.clear();
}

Stats NatsMetrics::getVarz() { return cache_->Get(); }

Stats NatsMetrics::VarzCache::Get() {
  // Held across the call to the source, so readings that arrive together wait and then share one
  // snapshot instead of each asking the server.
  std::lock_guard lock(m);
  // Taken before the source is asked, so the 25 ms include the time the call takes: after a call
  // of 10 ms the snapshot serves for 15 ms more. A reading at exactly `expires` already asks
  // afresh.
  auto now = std::chrono::steady_clock::now();
  // The held snapshot lapses 25 ms after it was taken, as a one-shot
  // timer armed then would empty it.
  if (last && now < expires) return *last;
  last.reset();
  std::optional<Stats> fresh;
  try {
    if (source) fresh = source();
  } catch (...) {
    fresh.reset();  // a failing source reads as no snapshot
  }
  // `last` was emptied above and stays so, which makes the next reading ask again.
  if (!fresh) return Stats{};
  last = std::move(fresh);
  expires = now + kVarzCacheTime;
  return *last;
}

std::shared_ptr<vm::Collector> NatsMetrics::varzGauge(const std::string& suffix, const std::string& help,
                                                      std::function<double(const Stats&)> read) {
  // The function holds the cache and not `this`, so it stays valid when a scrape outlives the
  // NatsMetrics object.
  return vm::NewGaugeFunc({.name = "nats_server_varz_" + suffix, .help = help},
                          [cache = cache_, read = std::move(read)] { return read(cache->Get()); });
}

std::shared_ptr<vm::Collector> NatsMetrics::varzCounter(const std::string& suffix, const std::string& help,
                                                        std::function<double(const Stats&)> read) {
  // A function counter, as the total is kept by the server and only read here.
  return vm::NewCounterFunc({.name = "nats_server_varz_" + suffix, .help = help},
                            [cache = cache_, read = std::move(read)] { return read(cache->Get()); });
}

}  // namespace vesk::server::metrics
