// Process.ExportStream of 200 processes, each with a 1 MB trigger envelope,
// through the control service on a NATS server: MB/s of JSON received by
// the caller, beside the same exports written to memory in this process
// (what the service reads and writes, without the pipe, the chunks and the
// bus). In-memory storages, so that both measure the export path only.
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "client/api/busrpc/conn.h"
#include "client/api/busrpc/test_nats_server.h"
#include "client/api/control/services/client.h"
#include "client/api/records.h"
#include "client/logger/logger.h"
#include "client/utils/json_stream.h"
#include "pipeline/manager.h"
#include "process/export.h"
#include "process/process.h"
#include "services/control/service.h"
#include "storage/memory/fragments.h"
#include "storage/memory/memory.h"

using namespace vesk;
using Clock = std::chrono::steady_clock;

namespace {

constexpr size_t kProcesses = 200;
// In total 200 x 5 x 200,000 bytes, the 200.0 MB of envelopes printed at the end.
constexpr size_t kFragments = 5;
constexpr size_t kItemSize = 200000;  // 5 x 200 kB: 1 MB per envelope
constexpr int kRounds = 3;

// Ends the process on failure, so callers use the result unchecked. Both ends reach the same
// shared server, and with reconnecting off a lost connection is not restored in the middle of a
// round.
std::shared_ptr<vesk::busrpc::NatsConn> Connect(const char* name) {
  vesk::busrpc::ConnectOptions o;
  o.url = vesk::busrpc::testing::TestNatsServer::Shared().Url();
  o.name = name;
  o.allow_reconnect = false;
  auto nc = vesk::busrpc::NatsConn::Connect(o);
  if (!nc.ok()) {
    std::fprintf(stderr, "connect: %s\n", nc.error().message().c_str());
    std::exit(1);
  }
  return *nc;
}

}  // namespace

int main() {
  const utils::Context ctx = utils::Context::Background();
  // The service and the in-memory reference are given these same objects, so both exports read
  // identical data.
  auto envelopes = std::make_shared<storage::memory::EnvelopeStorage>();
  auto actors = std::make_shared<storage::memory::ActorStorage>();
  auto processes = std::make_shared<storage::memory::ProcessStorage>();
  auto jobs = std::make_shared<storage::memory::JobStorage>();
  auto logs = std::make_shared<storage::memory::LogStorage>();
  auto pipelines = std::make_shared<pipeline::Manager>(std::make_shared<storage::memory::PipelineStorage>(), actors);
  auto manager = std::make_shared<process::Manager>(pipelines, actors, processes, logger::BaseLogger());

  vesk::Actor emitter;
  // The ID is set here because this local record, not the one Create returns, is passed to
  // LookupOrCreate below.
  emitter.set_id(api::UUIDV4().value().ToBytes());
  emitter.set_name("emitter");
  emitter.set_kind(vesk::Actor_Kind_EMITTER);
  actors->Create(ctx, emitter).value();
  std::vector<process::Process> all;
  for (size_t i = 0; i < kProcesses; ++i) {
    // The fragments of one envelope are stored one by one, and the process is then looked up by
    // the ID taken from the first. Storing finishes before any timing starts.
    auto frags = storage::memory::MakeFragments({.fragments = kFragments, .item_size = kItemSize});
    for (const auto& f : frags) {
      if (auto r = envelopes->StoreEnvelope(ctx, f); r.Err) {
        std::fprintf(stderr, "store failed: %s\n", r.Err.message().c_str());
        return 1;
      }
    }
    // This list feeds both the request's process IDs and the loop of the reference, which keeps
    // the two exports on the same processes.
    all.push_back(manager->LookupOrCreate(ctx, emitter, "default", api::GetIDAsUUID(frags[0])).value());
  }

  control::Options o;
  o.Conn = Connect("control");
  o.ProcessManager = manager;
  o.ProcessStorage = processes;
  o.EnvelopeStorage = envelopes;
  o.JobStorage = jobs;
  o.LogStorage = logs;
  o.ActorStorage = actors;
  auto svc = control::NewService(ctx, std::move(o));
  if (auto err = svc->Startup()) {
    std::fprintf(stderr, "startup: %s\n", err.message().c_str());
    return 1;
  }
  // The caller has a connection of its own, so the chunks travel through the server instead of
  // staying within one client.
  control::Client ctl(Connect("caller"));
  control::ProcessExportRequest request;
  request.set_exportenvelope(true);
  for (const auto& p : all) request.add_processids(p.ID.ToBytes());
  // Must ask for the same as the request above. If only one of them included the envelopes, the
  // ratio would compare different work.
  const process::ExportRequest what{.exportEnvelope = true};

  // One request covers all 200 processes. The callback adds up the size of the chunks as they
  // arrive, and the total is read once the call has returned.
  auto over_bus = [&]() -> size_t {
    size_t bytes = 0;
    auto err = ctl.Process->ExportStream(ctx, request, [&](const utils::Context&, const control::OctetStreamList& l) {
      for (const auto& c : l.chunks()) bytes += c.data().size();
    });
    if (err) {
      std::fprintf(stderr, "export stream: %s\n", err.message().c_str());
      std::exit(1);
    }
    return bytes;
  };
  // The reference writes each object and drops the JSON as it comes.
  auto in_memory = [&]() -> size_t {
    size_t bytes = 0;
    auto sink = [&](client::utils::JSONStream& s) -> utils::Error {
      bytes += s.Len();
      // Emptying the stream after counting keeps the same bytes from being added again at the next
      // call, and keeps the buffer from growing to the size of the whole export.
      s.Truncate(0);
      return {};
    };
    client::utils::JSONStream s(2);
    for (const auto& p : all) {
      if (auto err = process::ExportJSONStream(ctx, p, s, *envelopes, *jobs, *logs, logger::BaseLogger(), what, sink)) {
        std::fprintf(stderr, "export: %s\n", err.message().c_str());
        std::exit(1);
      }
      // Counts what the export left in the stream after its last call of the sink; an empty stream
      // adds 0.
      sink(s);
    }
    return bytes;
  };

  // A first round of each warms up; then the two alternate.
  over_bus();
  // The byte counts of both warm-up calls are dropped, so they enter neither the sums nor the
  // times.
  in_memory();
  double bus_s = 0, mem_s = 0;
  size_t bus_bytes = 0, mem_bytes = 0;
  // Bytes and seconds are summed over the rounds, so the result is total bytes over total time,
  // not the mean of the rates. Rounds of 210 MB taking 1, 2 and 1 s give 630 / 4 = 157.5 MB/s,
  // where the mean of the rates would be 175.
  for (int round = 0; round < kRounds; ++round) {
    auto t0 = Clock::now();
    bus_bytes += over_bus();
    // One reading ends the bus export and starts the reference, so no time falls between the two.
    auto t1 = Clock::now();
    mem_bytes += in_memory();
    auto t2 = Clock::now();
    bus_s += std::chrono::duration<double>(t1 - t0).count();
    mem_s += std::chrono::duration<double>(t2 - t1).count();
  }
  svc->Shutdown();

  // Megabytes are decimal here, as in the envelope total, so the printed figures can be compared
  // directly.
  const double bus_mbs = static_cast<double>(bus_bytes) / 1e6 / bus_s;
  const double mem_mbs = static_cast<double>(mem_bytes) / 1e6 / mem_s;
  std::printf("%zu processes, %.1f MB of envelopes, %.1f MB of JSON per export\n", kProcesses,
              static_cast<double>(kProcesses * kFragments * kItemSize) / 1e6,
              static_cast<double>(bus_bytes) / kRounds / 1e6);
  std::printf("ExportStream over the bus: %.1f MB/s of JSON received\n", bus_mbs);
  std::printf("reference, the same exports written to memory: %.1f MB/s\n", mem_mbs);
  // Below 1 the bus path is the slower one: 120 MB/s against 300 MB/s prints 0.40.
  std::printf("ratio bus / memory: %.2f\n", bus_mbs / mem_mbs);
  return 0;
}
