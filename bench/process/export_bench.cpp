// Export of a process whose trigger envelope is 50 MB, streamed: after every
// fragment the written JSON is handed to a sink that counts and drops it, as
// the control service sends it on. Prints MB/s beside the reference (the
// same fragments written in their JSON form straight to a stream), and the
// peak resident memory (ru_maxrss) before and after the export: the export
// must not grow with the envelope.
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "bench/common/bench_common.h"
#include "client/api/json_forms.h"
#include "client/api/records.h"
#include "client/api/vesk.pb.h"
#include "client/logger/logger.h"
#include "client/utils/json_stream.h"
#include "pipeline/manager.h"
#include "process/export.h"
#include "process/process.h"
#include "storage/memory/fragments.h"
#include "storage/memory/memory.h"

using namespace vesk;
using Clock = std::chrono::steady_clock;
using bench::HighWaterKiB;
using bench::ResetHighWater;

namespace {

constexpr size_t kItemSize = 200000;  // one item per fragment: under the 256000-byte read
constexpr size_t kFragments = 250;    // 50 MB
constexpr int kRounds = 4;

long MaxRSSKiB() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_maxrss;
}

}  // namespace

int main() {
  const utils::Context ctx = utils::Context::Background();
  auto envelopes = std::make_shared<storage::memory::EnvelopeStorage>();
  auto actors = std::make_shared<storage::memory::ActorStorage>();
  auto processes = std::make_shared<storage::memory::ProcessStorage>();
  storage::memory::JobStorage jobs;
  storage::memory::LogStorage logs;
  api::UUID env;
  {
    auto frags = storage::memory::MakeFragments({.envelope = {}, .event = {}, .fragments = kFragments, .item_size = kItemSize});
    env = api::GetIDAsUUID(frags[0]);
    for (const auto& f : frags) {
      if (auto r = envelopes->StoreEnvelope(ctx, f); r.Err) {
        std::fprintf(stderr, "store failed: %s\n", r.Err.message().c_str());
        return 1;
      }
    }
  }
  vesk::Actor emitter;
  emitter.set_id(api::UUIDV4().value().ToBytes());
  emitter.set_name("emitter");
  emitter.set_kind(vesk::Actor_Kind_EMITTER);
  actors->Create(ctx, emitter).value();
  auto pipelines = std::make_shared<pipeline::Manager>(std::make_shared<storage::memory::PipelineStorage>(), actors);
  process::Manager manager(pipelines, actors, processes, logger::BaseLogger());
  auto p = manager.LookupOrCreate(ctx, emitter, "default", env).value();

  const double mb = static_cast<double>(kFragments * kItemSize) / 1e6;
  size_t sent = 0;
  auto sink = [&](client::utils::JSONStream& s) -> utils::Error {
    sent += s.Len();
    s.Truncate(0);
    return {};
  };

  // Reference: every fragment read and written in its JSON form. The rounds
  // of both alternate so that a busy machine weighs on both alike; a first
  // reference round warms up and is not counted.
  auto reference = [&]() -> size_t {
    size_t bytes = 0;
    client::utils::JSONStream s;
    storage::EnvelopeReadPos pos = storage::EnvelopeReadPos::StartPos();
    while (!pos.Complete) {
      auto r = envelopes->ReadEnvelope(ctx, env, pos, process::kExportChunkSize);
      if (r.Err) {
        std::fprintf(stderr, "read failed: %s\n", r.Err.message().c_str());
        std::exit(1);
      }
      s.WriteVal(*r.Fragment);
      bytes += s.Len();
      s.Truncate(0);
      pos = std::move(r.NextPos);
    }
    return bytes;
  };
  reference();

  const bool reset = ResetHighWater();
  const long hwm_before = HighWaterKiB();
  const long rss_before = MaxRSSKiB();
  double ref_s = 0, export_s = 0;
  size_t ref_bytes = 0;
  for (int round = 0; round < kRounds; ++round) {
    auto t0 = Clock::now();
    ref_bytes += reference();
    auto t1 = Clock::now();
    client::utils::JSONStream s;
    auto err = process::ExportJSONStream(ctx, p, s, *envelopes, jobs, logs, logger::BaseLogger(),
                                         {.exportEnvelope = true}, sink);
    auto t2 = Clock::now();
    if (err) {
      std::fprintf(stderr, "export failed: %s\n", err.message().c_str());
      return 1;
    }
    ref_s += std::chrono::duration<double>(t1 - t0).count();
    export_s += std::chrono::duration<double>(t2 - t1).count();
  }
  const long rss_after = MaxRSSKiB();
  const long hwm_after = HighWaterKiB();

  const double export_mbs = mb * kRounds / export_s;
  const double ref_mbs = mb * kRounds / ref_s;
  std::printf("envelope: %.1f MB in %zu fragments; JSON written per export: %.1f MB\n", mb, kFragments,
              static_cast<double>(sent) / kRounds / 1e6);
  std::printf("export: %.1f MB/s of envelope\n", export_mbs);
  std::printf("reference fragment JSON writes: %.1f MB/s (%.1f MB of JSON per round)\n", ref_mbs,
              static_cast<double>(ref_bytes) / kRounds / 1e6);
  std::printf("ratio export / reference: %.2f\n", export_mbs / ref_mbs);
  std::printf("peak RSS (ru_maxrss) before export: %ld KiB, after: %ld KiB, growth: %ld KiB (envelope %.0f KiB)\n",
              rss_before, rss_after, rss_after - rss_before, mb * 1e6 / 1024);
  if (reset && hwm_before > 0) {
    std::printf("peak RSS since reset (VmHWM) before export: %ld KiB, after: %ld KiB, growth: %ld KiB\n", hwm_before,
                hwm_after, hwm_after - hwm_before);
  }
  return 0;
}
