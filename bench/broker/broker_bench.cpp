// Acknowledged single-fragment emissions per second through the broker
// (8 in flight), with the core service applying what they write, beside
// single-row insert transactions per second on the same cluster in the same
// run; and the write transactions each emission costs.
// Needs VESK_TEST_DSN (run under scripts/with-postgres).
#include <atomic>
#include <chrono>
#include <cstdio>
#include <thread>

#include "bench/common/bench_common.h"
#include "client/api/busrpc/conn.h"
#include "client/api/records.h"
#include "client/api/services/client.h"
#include "natsserver/server.h"
#include "services/broker/service.h"
#include "services/core/service.h"
#include "services/testing/fragments.h"
#include "services/testing/pipeline.h"
#include "services/testing/storages.h"
#include "storage/actor_storage.h"
#include "storage/sql/model/dbmap.h"

namespace {

using namespace std::chrono_literals;
using vesk::utils::Context;
using vesk::utils::Exception;

// The call itself uses up an ID: PostgreSQL gives the current transaction one if it has none yet.
// Two readings therefore differ by the write transactions between them plus one. The counter
// belongs to the whole cluster, so writes by other sessions or databases during the run are
// counted too.
int64_t TxID(vesk::sqlmodel::DbMap& db) {
  auto rows = db.db().Exec(Context::Background(), "SELECT txid_current()");
  return rows[0][0].as<int64_t>();
}

}  // namespace

int main() {
  const char* dsn = vesk::bench::TestDSN("broker");
  // TestDSN has already printed the skip notice, and a skipped run ends with 0, unlike the 1 of a
  // failed one.
  if (dsn == nullptr) return 0;
  try {
    // The tables must exist before the storages below use them. This handle stays apart from st
    // and serves only the counter readings and the plain inserts.
    auto dbm = vesk::bench::OpenMigrated(dsn, 16);
    auto st = vesk::services::testing::Storages::Open(dsn, false, vesk::logger::BaseLogger(), 32).value();
    const Context bg = Context::Background();

    vesk::natsserver::Options no;
    no.host = "127.0.0.1";
    no.port = 0;
    std::string err;
    auto nats = vesk::natsserver::Server::Create(no, &err);
    if (!nats || !nats->Start() || !nats->ReadyForConnections(10s)) throw Exception("nats: " + err);
    vesk::busrpc::ConnectOptions co;
    co.url = nats->ClientURL();
    // The services share one connection and the emissions come from another, so each request and
    // each acknowledgement passes through the server.
    auto daemon = vesk::busrpc::NatsConn::Connect(co).value();
    auto caller = vesk::busrpc::NatsConn::Connect(co).value();

    // Eight characters of a fresh ID go into the actor, pipeline and event type names, so that
    // repeated runs on one database do not collide.
    const std::string tag = vesk::services::testing::NewID().String().substr(0, 8);
    auto actor = [&](const std::string& name, vesk::Actor_Kind kind) {
      vesk::Actor a;
      a.set_name(name + "-" + tag);
      a.set_kind(kind);
      a.set_status(vesk::Actor::ENABLED);
      return st->actors->Create(bg, a).value();
    };
    auto emitter = actor("bench-e", vesk::Actor::EMITTER);
    actor("bench-c", vesk::Actor::CONSUMER);
    // The same string goes into the emitter's sourcematch and into every emitted fragment; the two
    // must agree for the pipeline to match the emission.
    const std::string type = "bench." + tag;
    auto graph = "nodes:\n  - id: e\n    type: emitter\n    actors: [bench-e-" + tag + "]\n    sourcematch: {eventtypes: [" +
                 type + "]}\n    outputs: [default]\n  - id: c\n    type: consumer\n    actors: [bench-c-" + tag +
                 "]\n    inputs: [default]\nedges:\n  - e -> c\n";
    // The graph refers to the actors by name, so both are created first.
    if (auto p = vesk::services::testing::ActivatePipeline(*st, "bench-" + tag, graph); !p.ok()) throw Exception(p.error());

    vesk::services::Options common{daemon, vesk::logger::BaseLogger(), std::chrono::nanoseconds(0)};
    vesk::core::Options c;
    c.Common = common;
    c.ActorStorage = st->actors;
    c.ProcessStorage = st->processes;
    c.ProcessManager = st->processManager;
    c.PipelineManager = st->pipelineManager;
    c.LogStorage = st->logs;
    c.EnvelopeStorage = st->envelopes;
    auto core = vesk::core::NewService(bg, c);
    if (auto e = core->Startup()) throw Exception(e);
    vesk::broker::Options b;
    b.Common = common;
    b.ActorStorage = st->actors;
    b.EnvelopeStorage = st->envelopes;
    b.LogStorage = st->logs;
    b.ProcessManager = st->processManager;
    b.JobStorage = st->jobs;
    // As many workers as calls in flight, so the pool is not what is measured.
    b.PoolSize = 8;
    b.PoolMaxPending = 8;
    auto broker = vesk::broker::NewService(bg, b);
    if (auto e = broker->Startup()) throw Exception(e);
    // NATS gives no ordering between connections, so what the services queued while starting is
    // pushed out before the caller sends its first request on its own connection.
    daemon->Flush();

    vesk::api::Client client(caller);
    auto stub = client.NewBroker(vesk::api::GetIDAsUUID(emitter).String());
    std::atomic<int64_t> emitted{0};
    // Each call emits a new envelope ID and returns only after the acknowledgement, so eight
    // threads keep at most eight emissions in flight. Only accepted ones reach the counter, which
    // is atomic because the threads share it.
    auto emit = [&](int) {
      vesk::OutputRequest r;
      r.set_output("default");
      *r.mutable_envelope() = vesk::services::testing::Fragments(vesk::services::testing::NewID(), type, 1, 100)[0];
      auto ack = stub.Output(r);
      if (!ack.ok()) throw Exception(ack.error());
      if (ack->status() != vesk::EnvelopeAck::ACCEPTED) throw Exception("not accepted: " + ack->reason());
      ++emitted;
    };
    vesk::bench::Rate(8, 0.5, emit);  // warm-up
    // Polls every 20 ms, 3000 times at most, which gives the 60 s of the message. The count covers
    // the whole table, not just the entries of this run.
    auto drained = [&] {
      for (int i = 0; i < 3000; ++i) {
        if (st->Raw("SELECT count(*) FROM process_log_entry WHERE NOT log_processed") == "0") return;
        std::this_thread::sleep_for(20ms);
      }
      throw Exception("the core did not apply the entries within 60 s");
    };
    // The entries of the warm-up must be applied before the counter is read, or their transactions
    // would be charged to the measured emissions.
    drained();
    emitted = 0;
    const int64_t before = TxID(*dbm);
    double emissions = vesk::bench::Rate(8, 3.0, emit);
    // Waits for the core's share of the writes before the second reading. The rate is already
    // computed, so this wait does not lower it, and a plain SELECT takes no transaction ID.
    drained();
    // The last 1 is the second reading's own ID: with 1000 before and 5000 writes since, TxID
    // returns 6001, and 6001 - 1000 - 1 = 5000.
    const int64_t writes = TxID(*dbm) - before - 1;

    // Created after the second reading, so that neither this statement nor the inserts count as
    // writes of the emissions.
    dbm->db().Exec(bg, "CREATE TABLE IF NOT EXISTS bench_single_insert (id bigserial PRIMARY KEY, v text NOT NULL)");
    double inserts = vesk::bench::Rate(8, 3.0, [&](int) {
      dbm->db().Exec(bg, "INSERT INTO bench_single_insert (v) VALUES ($1)", std::string("x"));
    });
    std::printf(
        "broker Output, single-fragment emissions acknowledged, 8 in flight: %.0f/s (single-row insert "
        "transactions, 8 threads: %.0f/s, ratio %.3f); write transactions per emission: %.1f\n",
        emissions, inserts, emissions / inserts, static_cast<double>(writes) / static_cast<double>(emitted.load()));
    // The same with the core service stopped: what the single consumer
    // that applies every entry costs (the entries are left unapplied).
    core->Shutdown();
    // drained() cannot follow here: with the core stopped the count would not reach zero and it
    // would throw.
    double alone = vesk::bench::Rate(8, 3.0, emit);
    std::printf("broker Output without the core service applying the entries: %.0f/s (ratio %.3f)\n", alone,
                alone / inserts);
    // Taken down in reverse order of dependence: the service, then the connections, then the
    // server they use.
    broker->Shutdown();
    caller->Close();
    daemon->Close();
    nats->Shutdown();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "broker bench: %s\n", e.what());
    return 1;
  }
  return 0;
}
