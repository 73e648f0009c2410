/*
 * Sets up a complete process manager without a daemon or a database. The fixture creates one actor
 * of each kind in memory storages and wires them, a fake pipeline source and a buffering logger
 * into a manager. A test builds a graph, wraps it with MakePipeline and hands it to FakePipelines,
 * whose lookups then return it whatever the emitter, output or event types. Nothing matches by
 * content here, so the test itself decides what a process is bound to.
 */
#pragma once
// Shared fixture of the process tests: in-memory storages, a few actors and
// a pipeline source that answers a set match.
#include <map>
#include <memory>
#include <mutex>

#include "client/api/records.h"
#include "client/api/vesk.pb.h"
#include "client/logger/logger.h"
#include "process/process.h"
#include "storage/memory/memory.h"
#include "utils/context.h"

namespace vesk::process::testing {

class FakePipelines : public PipelineSource {
 public:
  // The arguments are ignored: the answer is whatever the last matching Add left in `match`. The
  // count lets a test see how often matching was tried.
  PipelineLookup LookupPipeline(const utils::Context&, const vesk::Actor&, const std::string&,
                                const std::vector<std::string>&) override {
    std::lock_guard l(mu);
    ++lookups;
    return match;
  }
  PipelinePtr GetPipeline(const utils::Context&, const api::UUID& id) override {
    std::lock_guard l(mu);
    auto it = byID.find(id);
    if (it == byID.end()) return nullptr;
    return it->second;
  }
  // Makes p known by its ID and the answer of every lookup, entering at
  // node `node`, output "default".
  PipelinePtr Add(storage::Pipeline p, const std::string& node, bool matching = true) {
    auto ptr = pipeline::NewPipeline(std::move(p));
    std::lock_guard l(mu);
    byID[ptr->GetIDAsUUID().value()] = ptr;
    // Each matching Add replaces the previous answer, while earlier pipelines stay reachable by
    // ID. With `matching` false the pipeline is known by ID only.
    if (matching) match = PipelineLookup{ptr, storage::NodeOutputRef{node, "default"}, true};
    return ptr;
  }

  std::mutex mu;
  std::map<api::UUID, PipelinePtr> byID;
  PipelineLookup match;
  int lookups = 0;
};

inline storage::Node MakeNode(std::string id, storage::NodeType type, std::vector<std::string> in,
                              std::vector<std::string> out) {
  storage::Node n;
  n.ID = std::move(id);
  n.Type = type;
  n.Inputs = std::move(in);
  n.Outputs = std::move(out);
  return n;
}

inline storage::Pipeline MakePipeline(storage::Graph g) {
  auto info = std::make_shared<vesk::PipelineInfo>();
  // A fresh ID per call keeps two pipelines built from the same graph apart in the map of
  // FakePipelines.
  info->set_id(api::UUIDV4().value().ToBytes());
  info->set_name("test");
  info->set_version("1");
  info->set_status(vesk::PipelineInfo_Status_ACTIVE);
  return storage::Pipeline(info, std::move(g));
}

struct Fixture {
  // Runs after the member initialisers below, so the actor storage and the context already exist.
  Fixture() {
    emitter = AddActor("em", vesk::Actor_Kind_EMITTER);
    worker = AddActor("wk", vesk::Actor_Kind_WORKER);
    consumer = AddActor("cs", vesk::Actor_Kind_CONSUMER);
  }

  vesk::Actor AddActor(const std::string& name, vesk::Actor_Kind kind, std::vector<std::string> roles = {}) {
    vesk::Actor a;
    a.set_id(api::UUIDV4().value().ToBytes());
    a.set_name(name);
    a.set_kind(kind);
    for (auto& r : roles) a.add_roles(r);
    return actors->Create(ctx, a).value();
  }
  static api::UUID ID(const vesk::Actor& a) { return api::GetIDAsUUID(a); }

  // emitter e -> consumer c, served by the consumer actor by name.
  storage::Graph EmitterToConsumer() const {
    storage::Graph g;
    g.Nodes = {MakeNode("e", storage::EmitterNode, {}, {"default"}),
               MakeNode("c", storage::ConsumerNode, {"default"}, {})};
    // "cs" is the name given to the consumer in the constructor. It does not read as a UUID, so
    // the process resolves it by name.
    g.Nodes[1].Actors = {"cs"};
    g.Edges = {storage::EdgeFromString("e->c").value()};
    return g;
  }

  utils::Context ctx = utils::Context::Background();
  std::shared_ptr<logger::BufferWriter> logs = std::make_shared<logger::BufferWriter>();
  logger::BaseLogger log{logs};
  std::shared_ptr<FakePipelines> pipelines = std::make_shared<FakePipelines>();
  std::shared_ptr<storage::memory::ActorStorage> actors = std::make_shared<storage::memory::ActorStorage>();
  std::shared_ptr<storage::memory::ProcessStorage> processes = std::make_shared<storage::memory::ProcessStorage>();
  std::shared_ptr<storage::memory::EnvelopeStorage> envelopes = std::make_shared<storage::memory::EnvelopeStorage>();
  // Has to stay below the storages and the logger: members are initialised in the order they are
  // declared, and the manager takes those as arguments.
  Manager manager{pipelines, actors, processes, log};
  vesk::Actor emitter, worker, consumer;
};

}  // namespace vesk::process::testing
