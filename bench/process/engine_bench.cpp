// NextState on a pipeline of 50 nodes (an emitter, 48 workers in a chain and
// a consumer), every node reached: one whole run is 146 entries from INITIAL
// to DONE. The reference is the copy of the state that every step makes
// anyway (the engine works on a copy), measured in the same run.
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "client/api/vesk.pb.h"
#include "client/logger/logger.h"
#include "process/engine.h"

using namespace vesk;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kWorkers = 48;
constexpr double kSeconds = 1.5;

std::string Name(int i) { return i == 0 ? "e" : i == kWorkers + 1 ? "c" : "w" + std::to_string(i); }

storage::Pipeline Chain() {
  storage::Pipeline p;
  for (int i = 0; i <= kWorkers + 1; ++i) {
    storage::Node n;
    n.ID = Name(i);
    n.Type = i == 0 ? storage::EmitterNode : i == kWorkers + 1 ? storage::ConsumerNode : storage::WorkerNode;
    if (i > 0) n.Inputs = {"default"};
    if (i <= kWorkers) n.Outputs = {"default"};
    p.Graph.Nodes.push_back(n);
    if (i > 0) p.Graph.Edges.push_back(storage::Edge{{Name(i - 1), "default"}, {Name(i), "default"}});
  }
  return p;
}

std::vector<storage::ProcessLogEntry> Run(const api::UUID& actor) {
  std::vector<storage::ProcessLogEntry> out;
  auto t = utils::Time::FromUnix(1700000000);
  for (int i = 1; i <= kWorkers + 1; ++i) {
    storage::ProcessLogEntry em;
    em.Timestamp = t;
    em.Emission = storage::Emission{{}, {}, actor, {Name(i), "default"}};
    em.EmissionPosition = storage::EnvelopeReadPos{};
    out.push_back(em);
    storage::ProcessLogEntry rc;
    rc.Timestamp = t;
    rc.Reception = storage::Reception{{}, {}, actor, {Name(i - 1), "default"}};
    rc.ReceptionStatus = storage::ReceptionDone;
    out.push_back(rc);
    if (i > 1) {
      storage::ProcessLogEntry end;
      end.Timestamp = t;
      end.ProcessNodeEnd = storage::ProcessNodeEnd{{actor, Name(i - 1)}, vesk::ActorProcessingState_Status_SUCCESS};
      out.push_back(end);
    }
  }
  storage::ProcessLogEntry end;
  end.Timestamp = t;
  end.ProcessNodeEnd = storage::ProcessNodeEnd{{actor, "c"}, vesk::ActorProcessingState_Status_SUCCESS};
  out.push_back(end);
  return out;
}

}  // namespace

int main() {
  const auto pipeline = Chain();
  const auto actor = api::MustUUIDFromString("6ba7b810-9dad-11d1-80b4-00c04fd430c8");
  const auto entries = Run(actor);
  logger::BaseLogger log;
  storage::ProcessState initial;
  initial.Status = vesk::Process_Status_INITIAL;

  // The engine: whole runs until the time is up; every run must end DONE.
  uint64_t steps = 0;
  storage::ProcessState last;
  auto t0 = Clock::now();
  double engine_s = 0;
  while ((engine_s = std::chrono::duration<double>(Clock::now() - t0).count()) < kSeconds) {
    storage::ProcessState s = initial;
    for (const auto& e : entries) {
      auto r = process::NextState(pipeline, s, e, log);
      if (r.Err) {
        std::fprintf(stderr, "step failed: %s\n", r.Err.message().c_str());
        return 1;
      }
      s = std::move(r.State);
      ++steps;
    }
    if (s.Status != vesk::Process_Status_DONE || s.NodeStates.size() != pipeline.Graph.Nodes.size()) {
      std::fprintf(stderr, "run did not end DONE with every node reached\n");
      return 1;
    }
    last = std::move(s);
  }

  // The reference: one copy of the final state (the largest one) per step.
  uint64_t copies = 0;
  size_t sink = 0;
  t0 = Clock::now();
  double copy_s = 0;
  while ((copy_s = std::chrono::duration<double>(Clock::now() - t0).count()) < kSeconds / 3) {
    for (int i = 0; i < 1000; ++i) {
      storage::ProcessState c = last;
      sink += c.NodeStates.size();
      ++copies;
    }
  }

  const double steps_per_s = static_cast<double>(steps) / engine_s;
  const double copies_per_s = static_cast<double>(copies) / copy_s;
  std::printf("pipeline nodes: %zu, entries per run: %zu\n", pipeline.Graph.Nodes.size(), entries.size());
  std::printf("NextState: %.0f steps/s (%.2f us/step)\n", steps_per_s, 1e6 / steps_per_s);
  std::printf("reference state copy (50 node states): %.0f copies/s (%.2f us/copy)\n", copies_per_s,
              1e6 / copies_per_s);
  std::printf("ratio NextState / state copy: %.2f (a step costs %.1f copies)\n", steps_per_s / copies_per_s,
              copies_per_s / steps_per_s);
  return sink == 0 ? 1 : 0;
}
