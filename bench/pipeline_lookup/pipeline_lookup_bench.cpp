// LookupPipeline for one envelope against 1000 active pipelines, on 1 and 8
// threads, beside the bare matching loop over the same pipelines (the
// reference: what the manager adds around it).
#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "client/api/vesk.pb.h"
#include "pipeline/manager.h"
#include "storage/memory/memory.h"

using namespace vesk;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kPipelines = 1000;
constexpr auto kRun = std::chrono::milliseconds(700);

// Makes a pipeline of one emitter feeding one consumer. The index decides how, or whether, its
// emitter matches the "order.new" envelope that main looks up.
storage::Graph Graph(int i) {
  storage::Node e;
  e.ID = "src";
  e.Type = storage::EmitterNode;
  e.Outputs = {"default"};
  // A tenth match by a pattern, a few by the exact type, the rest not at all.
  if (i % 10 == 0) {
    // The doubled backslash reaches the pattern as a single one, so the dot is literal:
    // "order.new" and "order.paid" fit, "orderXnew" does not.
    e.SourceMatch = storage::SourceMatch{{"match:regexp", "^order\\.(new|paid)$"}, false, storage::MatchPriorityNone};
  } else if (i % 97 == 0) {
    // Multiples of 10 were taken above, so 970 does not come here; below 1000 this leaves the nine
    // indexes 97, 194 and so on up to 873. They also name the actor "shop", the sender used in
    // main.
    e.SourceMatch = storage::SourceMatch{{"order.new"}, false, storage::MatchPriorityNone};
    e.Actors = {"shop"};
  } else {
    e.SourceMatch = storage::SourceMatch{{"type" + std::to_string(i)}, false, storage::MatchPriorityNone};
  }
  storage::Node c;
  c.ID = "c";
  c.Type = storage::ConsumerNode;
  c.Roles = {"sink"};
  c.RoleBroadcast = true;
  c.Inputs = {"default"};
  return storage::Graph{{e, c}, {{{"src", "default"}, {"c", "default"}}}};
}

// Runs the callable on all threads at once, so it must bear concurrent calls, and returns calls
// per second over the whole group.
template <class F>
double Rate(int threads, F&& once) {
  std::atomic<bool> stop{false};
  std::atomic<uint64_t> total{0};
  std::vector<std::thread> ts;
  for (int t = 0; t < threads; ++t) {
    ts.emplace_back([&] {
      // Counting in a local and adding it once at the end keeps the threads from contending for
      // the shared total inside the measured loop.
      uint64_t n = 0;
      while (!stop.load(std::memory_order_relaxed)) {
        once();
        ++n;
      }
      total += n;
    });
  }
  auto start = Clock::now();
  std::this_thread::sleep_for(kRun);
  stop = true;
  for (auto& t : ts) t.join();
  // The clock is read after the joins, so calls still running when stop was set are covered by the
  // time as well as by the count.
  return static_cast<double>(total.load()) / std::chrono::duration<double>(Clock::now() - start).count();
}

}  // namespace

int main() {
  const utils::Context ctx = utils::Context::Background();
  auto store = std::make_shared<storage::memory::PipelineStorage>();
  auto actors = std::make_shared<storage::memory::ActorStorage>();
  for (int i = 0; i < kPipelines; ++i) {
    auto info = std::make_shared<vesk::PipelineInfo>();
    info->set_name("p" + std::to_string(i));
    info->set_version("1");
    info->set_status(vesk::PipelineInfo_Status_ACTIVE);
    if (!store->Save(ctx, storage::Pipeline(info, Graph(i))).ok()) return 1;
  }
  pipeline::Manager m(store, actors);
  vesk::Actor shop;
  shop.set_id(api::UUIDV4().value().ToBytes());
  shop.set_name("shop");
  const std::vector<std::string> types = {"order.new"};

  auto first = m.LookupPipeline(ctx, shop, "default", types);
  // Without a winner, or with fewer than 1000 active pipelines, the rates would describe another
  // load than the printed one, so the run ends here.
  if (!first.Found || m.ActivePipelines()->size() != kPipelines) {
    std::fprintf(stderr, "setup failed\n");
    return 1;
  }
  std::printf("lookup winner: %s (of %zu active pipelines)\n", first.Pipeline->Name().c_str(),
              m.ActivePipelines()->size());

  // The list is fetched once and held, so the bare loop pays for matching alone and not for asking
  // the manager again.
  auto active = m.ActivePipelines();
  std::atomic<int> sink{0};
  double bare = Rate(1, [&] {
    // The lowest priority value wins; 100 remains if no matching pipeline has a lower one.
    int best = 100;
    for (const auto& p : *active) {
      auto mt = p->Match(shop, "default", types);
      if (mt && mt->Priority < best) best = static_cast<int>(mt->Priority);
    }
    // Feeding the result into the shared sink, which decides the exit code, keeps the compiler
    // from dropping the loop. Relaxed order is enough because nothing else is published through
    // it.
    sink.fetch_add(best, std::memory_order_relaxed);
  });
  double one = Rate(1, [&] { sink.fetch_add(m.LookupPipeline(ctx, shop, "default", types).Found); });
  double eight = Rate(8, [&] { sink.fetch_add(m.LookupPipeline(ctx, shop, "default", types).Found); });

  std::printf("bare matching loop, 1 thread: %.0f lookups/s\n", bare);
  std::printf("LookupPipeline, 1 thread: %.0f lookups/s (%.2f of the bare loop)\n", one, one / bare);
  std::printf("LookupPipeline, 8 threads: %.0f lookups/s (%.2f x one thread, on %u hardware threads)\n", eight,
              eight / one, std::thread::hardware_concurrency());
  return sink.load() == 0 ? 1 : 0;
}
