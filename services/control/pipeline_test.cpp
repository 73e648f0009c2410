// The Pipeline control methods against the SQL storages of a test
// database, through the daemon's pipeline manager.
#include "services/control/pipeline.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "client/api/busrpc/rpc.h"
#include "client/api/busrpc/testing_helpers.h"
#include "client/api/control/services/serving.h"
#include "client/api/records.h"
#include "client/api/vesk.pb.h"
#include "pipeline/manager.h"
#include "pipeline/validator.h"
#include "services/rpc_handler.h"
#include "services/testing/pipeline.h"
#include "services/testing/storages.h"
#include "storage/actor_storage.h"
#include "storage/graph.h"
#include "storage/pipeline_storage.h"
#include "testutils/pg/pg.h"

namespace vesk::control {
namespace {

using services::testing::LinePipeline;

// A worker node asks for a role: "work" is served, "nobody" is not.
std::string RolePipeline(const std::string& role) {
  // The nodes are fully joined, e to w to c, so the role is the one thing that can make this graph
  // invalid.
  return "nodes:\n"
         "  - id: e\n    type: emitter\n    actors: [e]\n    sourcematch: {eventtypes: [t]}\n    outputs: [default]\n"
         "  - id: w\n    type: worker\n    roles: [" + role + "]\n    rolebroadcast: true\n"
         "    inputs: [default]\n    outputs: [default]\n"
         "  - id: c\n    type: consumer\n    actors: [c]\n    inputs: [default]\n"
         "edges:\n  - e -> w\n  - w -> c\n";
}

// Structurally faulty (nothing joins the worker to the consumer) and
// naming an actor that does not exist.
const char* kFaultyGraph =
    "nodes:\n"
    "  - id: e\n    type: emitter\n    actors: [e]\n    sourcematch: {eventtypes: [t]}\n    outputs: [default]\n"
    "  - id: w\n    type: worker\n    actors: [ghost]\n    inputs: [default]\n    outputs: [default]\n"
    "  - id: c\n    type: consumer\n    actors: [c]\n    inputs: [default]\n"
    "edges:\n  - e -> w\n";

// Decodes and encodes again, so that tests compare with the form the server replies in and not
// with the layout of the handwritten text. The decoding result is used unchecked: pass only text
// that is a graph.
std::string YAMLOf(const std::string& text) { return storage::MarshalYAML(*storage::UnmarshalGraphYAML(text)); }

// Calls the server's methods directly, with no bus between, and checks their effect by reading the
// store. The three actors made in SetUp are the ones the test graphs may name without a finding.
class PipelineControlTest : public testutils::PgTest {
 protected:
  void SetUp() override {
    PgTest::SetUp();
    // A skip in the base SetUp returns only from that function, so it has to be asked for here
    // before the database is used.
    if (IsSkipped()) return;
    auto opened = services::testing::Storages::Open(Dsn(), true);
    ASSERT_TRUE(opened.ok()) << opened.error().message();
    store = *opened;
    // Only w implements a role. The actor "ghost" and the role "nobody" are left out on purpose,
    // as the tests of invalid graphs count on their absence.
    AddActor("e", vesk::Actor::EMITTER, {});
    AddActor("w", vesk::Actor::WORKER, {"work"});
    AddActor("c", vesk::Actor::CONSUMER, {});
    Options o;
    o.PipelineManager = store->pipelineManager;
    o.ActorStorage = store->actors;
    service = NewService(ctx, o);
    // The server keeps a bare pointer to the service. The member order matters for this: server is
    // declared after service and so is destroyed first.
    server = std::make_shared<pipelineServer>(service.get());
  }
  // An ASSERT in a helper leaves only the helper, so SetUp would carry on after a failure here,
  // with the test already marked as failed.
  void AddActor(const std::string& name, vesk::Actor_Kind kind, const std::vector<std::string>& roles) {
    vesk::Actor a;
    a.set_name(name);
    a.set_kind(kind);
    a.set_status(vesk::Actor::ENABLED);
    for (const auto& r : roles) a.add_roles(r);
    ASSERT_TRUE(store->actors->Create(ctx, a).ok());
  }
  // Prepares a pipeline in a given status without going through the Save under test. It returns a
  // value, which rules out ASSERT; a failure is recorded and gives the zero ID.
  api::UUID Store(const std::string& name, const std::string& version, const std::string& yaml,
                  vesk::PipelineInfo_Status status) {
    auto id = services::testing::StorePipeline(*store, name, version, yaml, status);
    EXPECT_TRUE(id.ok()) << id.error().message();
    return id.ok() ? *id : api::UUID();
  }
  // The default ID is zero, which the server reads as a save by name and version. The description
  // is built from the name sent, so a test can tell whether it was taken over even where the name
  // was not.
  utils::Result<PipelineSaveReply> Save(const std::string& name, const std::string& version, const std::string& yaml,
                                        const api::UUID& id = {}) {
    PipelineSaveRequest req;
    req.mutable_info()->set_id(id.ToBytes());
    req.mutable_info()->set_name(name);
    req.mutable_info()->set_version(version);
    req.mutable_info()->set_description("about " + name);
    req.set_graph(yaml);
    return server->Save(ctx, req);
  }
  // Reads the storage itself and not the manager, so that the tests see what was really stored.
  std::optional<storage::Pipeline> Stored(const api::UUID& id) { return store->pipelines->Load(ctx, id); }
  // Counts each version separately and in every status, since the name and version are empty and
  // the last argument does not limit the query to active ones.
  size_t Count() { return store->pipelines->Query(ctx, "", "", false).size(); }

  utils::Context ctx = utils::Context::Background();
  std::shared_ptr<services::testing::Storages> store;
  std::shared_ptr<Service> service;  // not started: the view needs only its options
  std::shared_ptr<pipelineServer> server;
};

// The expected messages come from running the same validator here, so the test pins that the
// server passes them all on, in order, and not their wording.
TEST_F(PipelineControlTest, SaveKeepsAFaultyGraphAsDraftWithTheValidatorsMessages) {
  auto graph = storage::UnmarshalGraphYAML(kFaultyGraph);
  ASSERT_TRUE(graph.ok());
  pipeline::Validator v(*graph);
  std::vector<std::string> expected = v.Validate().Messages();
  std::vector<std::string> of_actors = v.ValidateActors(ctx, *store->actors).Messages();
  ASSERT_FALSE(expected.empty());
  ASSERT_EQ(of_actors, std::vector<std::string>{"Node w references an unknown actor: ghost"});
  // Findings on the structure come first and those on the actors after them, the order in which
  // Save adds them; the comparison below is of whole lists.
  expected.insert(expected.end(), of_actors.begin(), of_actors.end());

  auto r = Save("faulty", "1", kFaultyGraph);
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_FALSE(r->isvalid());
  EXPECT_EQ(std::vector<std::string>(r->validationmessages().begin(), r->validationmessages().end()), expected);
  EXPECT_EQ(r->info().status(), vesk::PipelineInfo::DRAFT);
  EXPECT_EQ(r->info().name(), "faulty");
  EXPECT_EQ(r->info().description(), "about faulty");
  EXPECT_EQ(r->graph(), YAMLOf(kFaultyGraph));
  auto stored = Stored(api::GetIDAsUUID(r->info()));
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->Status(), vesk::PipelineInfo::DRAFT);
  // The faulty graph is stored as it was sent, with nothing repaired or dropped.
  EXPECT_EQ(stored->Graph, *graph);
}

// Passing validation does not promote a pipeline: activation takes a separate SetStatus.
TEST_F(PipelineControlTest, SaveOfAValidGraphIsStillADraft) {
  auto r = Save("line", "1", LinePipeline("e", "w", "c", "t"));
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_TRUE(r->isvalid());
  EXPECT_EQ(r->validationmessages_size(), 0);
  EXPECT_EQ(r->info().status(), vesk::PipelineInfo::DRAFT);
  EXPECT_EQ(Stored(api::GetIDAsUUID(r->info()))->Status(), vesk::PipelineInfo::DRAFT);
  // With true the manager looks among active pipelines only, where this one must not appear.
  EXPECT_TRUE(store->pipelineManager->Query(ctx, "line", "", true).empty());
}

// The event type, the last argument of LinePipeline, is what tells the graphs apart: "a" is stored
// first and "b" must have replaced it under the same ID.
TEST_F(PipelineControlTest, SaveByNameReplacesTheOneMatchOrCreates) {
  auto first = Save("p", "1", LinePipeline("e", "w", "c", "a"));
  ASSERT_TRUE(first.ok()) << first.error().message();
  auto again = Save("p", "1", LinePipeline("e", "w", "c", "b"));
  ASSERT_TRUE(again.ok()) << again.error().message();
  EXPECT_EQ(again->info().id(), first->info().id());
  EXPECT_EQ(Stored(api::GetIDAsUUID(first->info()))->Graph,
            *storage::UnmarshalGraphYAML(LinePipeline("e", "w", "c", "b")));

  // Another version of the same name is no match, so it gets an ID of its own and the count goes
  // from one to two.
  auto second = Save("p", "2", LinePipeline("e", "w", "c", "a"));
  ASSERT_TRUE(second.ok()) << second.error().message();
  EXPECT_NE(second->info().id(), first->info().id());
  EXPECT_EQ(Count(), 2u);

  // No version matches both.
  auto both = Save("p", "", LinePipeline("e", "w", "c", "c"));
  ASSERT_FALSE(both.ok());
  EXPECT_EQ(both.error().message(), "Multiple pipeline matches: p-");
  EXPECT_EQ(Count(), 2u);
}

// Sends a different name, version, description and graph along with a known ID. The first two must
// be ignored and the last two stored.
TEST_F(PipelineControlTest, SaveByIDKeepsTheStoredNameAndVersion) {
  auto first = Save("p", "1", LinePipeline("e", "w", "c", "a"));
  ASSERT_TRUE(first.ok()) << first.error().message();
  const api::UUID id = api::GetIDAsUUID(first->info());
  auto renamed = Save("other", "9", LinePipeline("e", "w", "c", "b"), id);
  ASSERT_TRUE(renamed.ok()) << renamed.error().message();
  EXPECT_EQ(renamed->info().id(), id.ToBytes());
  EXPECT_EQ(renamed->info().name(), "p");
  EXPECT_EQ(renamed->info().version(), "1");
  EXPECT_EQ(renamed->info().description(), "about other");
  auto stored = Stored(id);
  EXPECT_EQ(stored->Name(), "p");
  EXPECT_EQ(stored->Version(), "1");
  EXPECT_EQ(stored->Graph, *storage::UnmarshalGraphYAML(LinePipeline("e", "w", "c", "b")));
  // Still one pipeline: "other" version "9" was not created beside it.
  EXPECT_EQ(Count(), 1u);
}

// One active pipeline is stored beforehand and each request is then refused, so the count must
// stay at one after every case, not just at the end.
TEST_F(PipelineControlTest, SaveRefusalsStoreNothing) {
  const api::UUID active = Store("live", "1", LinePipeline("e", "w", "c", "a"), vesk::PipelineInfo::ACTIVE);
  // A well-formed random ID that no stored pipeline has, so the lookup fails and not the parsing
  // of the ID.
  const api::UUID missing = *api::UUIDV4();
  struct Case {
    std::string what;
    PipelineSaveRequest req;
    std::string error;  // the whole text, or its beginning when `prefix`
    bool prefix = false;
  };
  std::vector<Case> cases;
  auto request = [](const std::string& name, const std::string& version, const api::UUID& id, std::string graph) {
    PipelineSaveRequest req;
    req.mutable_info()->set_id(id.ToBytes());
    req.mutable_info()->set_name(name);
    req.mutable_info()->set_version(version);
    req.set_graph(std::move(graph));
    return req;
  };
  // The first text breaks off inside a YAML mapping and fails in the parser, hence the "yaml: " in
  // the message. The second is proper YAML with a number in place of the node list, so it fails
  // when the graph is built from it.
  cases.push_back({"not YAML", request("p", "1", {}, "nodes: [\n  - id: {"), "Error decoding graph: yaml: ", true});
  cases.push_back({"not a graph", request("p", "1", {}, "nodes: 12\n"), "Error decoding graph: ", true});
  // Made without the lambda, since calling mutable_info there would create the very field that has
  // to be absent.
  PipelineSaveRequest no_info;
  no_info.set_graph(LinePipeline("e", "w", "c", "a"));
  cases.push_back({"no info", no_info, "missing pipeline info"});
  cases.push_back({"unknown ID", request("p", "1", missing, LinePipeline("e", "w", "c", "a")),
                   "No such pipeline: " + missing.String()});
  // Only a draft can be replaced: the active version stays as it is.
  cases.push_back({"over an active version", request("live", "1", {}, LinePipeline("e", "w", "c", "b")),
                   "Save pipeline error: ", true});
  // The quotes make a,b one event type with a comma in it. The graph decodes, and the refusal
  // comes from the save, as the start of the message shows.
  cases.push_back({"a list element with a comma", request("p", "1", {}, LinePipeline("e", "w", "c", "'a,b'")),
                   "Save pipeline error: node 'e': the event type", true});

  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto r = server->Save(ctx, c.req);
    ASSERT_FALSE(r.ok());
    if (c.prefix) {
      // rfind with position 0 can match only at the very beginning, so a result of 0 means that
      // the message starts with the expected text.
      EXPECT_EQ(r.error().message().rfind(c.error, 0), 0u) << r.error().message();
    } else {
      EXPECT_EQ(r.error().message(), c.error);
    }
    EXPECT_EQ(Count(), 1u);
  }
  // The refused save over the active version carried event type "b"; finding "a" shows that the
  // graph was not touched either.
  auto live = Stored(active);
  EXPECT_EQ(live->Status(), vesk::PipelineInfo::ACTIVE);
  EXPECT_EQ(live->Graph, *storage::UnmarshalGraphYAML(LinePipeline("e", "w", "c", "a")));
}

// A UUID has 16 bytes and this one has 15. It is raised as an exception while the ID is read,
// unlike an unknown ID, which is a returned error.
TEST_F(PipelineControlTest, AnIdentifierOfTheWrongLengthIsRaised) {
  vesk::PipelineInfo info;
  info.set_id(std::string(15, 'x'));
  PipelineSaveRequest save;
  *save.mutable_info() = info;
  // Save decodes the graph before it reads the ID, so without a proper graph the call could end
  // before reaching the exception.
  save.set_graph(LinePipeline("e", "w", "c", "a"));
  EXPECT_THROW(server->Save(ctx, save), utils::Exception);
  EXPECT_THROW(server->SetStatus(ctx, info), utils::Exception);
  EXPECT_THROW(server->GetGraph(ctx, info), utils::Exception);
  EXPECT_EQ(Count(), 0u);
}

// The Save helper gives each pipeline a description, so the empty ones below show that the listing
// drops them.
TEST_F(PipelineControlTest, QueryListsWithoutDescriptions) {
  ASSERT_TRUE(Save("p", "1", LinePipeline("e", "w", "c", "a")).ok());
  ASSERT_TRUE(Save("p", "2", LinePipeline("e", "w", "c", "a")).ok());
  ASSERT_TRUE(Save("q", "1", LinePipeline("e", "w", "c", "a")).ok());

  PipelineQueryRequest req;
  req.set_name("p");
  auto r = server->Query(ctx, req);
  ASSERT_TRUE(r.ok()) << r.error().message();
  ASSERT_EQ(r->pipelinelist_size(), 2);
  for (const auto& info : r->pipelinelist()) {
    EXPECT_EQ(info.name(), "p");
    // The ID travels as the 16 raw bytes of the UUID, not as text.
    EXPECT_EQ(info.id().size(), 16u);
    EXPECT_EQ(info.description(), "");
    EXPECT_EQ(info.status(), vesk::PipelineInfo::DRAFT);
  }
  // No name stands for all names: two versions of p and one of q make three.
  auto all = server->Query(ctx, PipelineQueryRequest());
  ASSERT_TRUE(all.ok());
  EXPECT_EQ(all->pipelinelist_size(), 3);
}

// Takes two versions of one pipeline through their statuses, the first found by name and version,
// the second by ID, and checks reply, storage and the manager's active set along the way.
TEST_F(PipelineControlTest, SetStatusActivatesAndDeactivates) {
  const api::UUID v1 = Store("p", "1", LinePipeline("e", "w", "c", "a"), vesk::PipelineInfo::DRAFT);
  const api::UUID v2 = Store("p", "2", LinePipeline("e", "w", "c", "a"), vesk::PipelineInfo::DRAFT);

  vesk::PipelineInfo by_name;
  by_name.set_name("p");
  by_name.set_version("1");
  by_name.set_status(vesk::PipelineInfo::ACTIVE);
  auto r = server->SetStatus(ctx, by_name);
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_TRUE(r->isvalid());
  EXPECT_EQ(r->info().id(), v1.ToBytes());
  EXPECT_EQ(r->info().version(), "1");
  EXPECT_EQ(r->info().status(), vesk::PipelineInfo::ACTIVE);
  EXPECT_EQ(Stored(v1)->Status(), vesk::PipelineInfo::ACTIVE);
  // The active set must follow at once, without a reload asked for by the test.
  ASSERT_EQ(store->pipelineManager->ActivePipelines()->size(), 1u);

  // Activating the next version by ID retires the first.
  vesk::PipelineInfo by_id;
  by_id.set_id(v2.ToBytes());
  by_id.set_status(vesk::PipelineInfo::ACTIVE);
  r = server->SetStatus(ctx, by_id);
  ASSERT_TRUE(r.ok()) << r.error().message();
  // The request held only an ID and a status, so the name must come from the stored pipeline.
  EXPECT_EQ(r->info().name(), "p");
  EXPECT_EQ(Stored(v1)->Status(), vesk::PipelineInfo::INACTIVE);
  EXPECT_EQ(Stored(v2)->Status(), vesk::PipelineInfo::ACTIVE);

  by_id.set_status(vesk::PipelineInfo::INACTIVE);
  r = server->SetStatus(ctx, by_id);
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r->info().status(), vesk::PipelineInfo::INACTIVE);
  EXPECT_EQ(Stored(v2)->Status(), vesk::PipelineInfo::INACTIVE);
  // Deactivating version 2 does not bring back version 1, which was retired earlier, so nothing is
  // active.
  EXPECT_TRUE(store->pipelineManager->ActivePipelines()->empty());
}

// The refusal arrives as a successful reply with one message, and neither the storage nor the
// active set may have changed.
TEST_F(PipelineControlTest, SetStatusToActiveOfAnUnservedRoleIsAnInvalidReply) {
  const api::UUID id = Store("p", "1", RolePipeline("nobody"), vesk::PipelineInfo::DRAFT);
  vesk::PipelineInfo req;
  req.set_id(id.ToBytes());
  req.set_status(vesk::PipelineInfo::ACTIVE);
  auto r = server->SetStatus(ctx, req);
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_FALSE(r->isvalid());
  ASSERT_EQ(r->validationmessages_size(), 1);
  EXPECT_EQ(r->validationmessages(0), "Node w uses role 'nobody' but no actor implements it");
  // The reply shows the status the pipeline still has, not the ACTIVE that was asked for.
  EXPECT_EQ(r->info().status(), vesk::PipelineInfo::DRAFT);
  EXPECT_EQ(Stored(id)->Status(), vesk::PipelineInfo::DRAFT);
  EXPECT_TRUE(store->pipelineManager->ActivePipelines()->empty());

  // The same graph with a served role goes through.
  const api::UUID served = Store("q", "1", RolePipeline("work"), vesk::PipelineInfo::DRAFT);
  // The request is used again with its status still ACTIVE; only the ID changes.
  req.set_id(served.ToBytes());
  r = server->SetStatus(ctx, req);
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_TRUE(r->isvalid());
}

// These refusals are returned as errors, in contrast to a failed validation. Two drafts of p are
// stored so that a request without a version is ambiguous.
TEST_F(PipelineControlTest, SetStatusRefusals) {
  const api::UUID draft = Store("p", "1", LinePipeline("e", "w", "c", "a"), vesk::PipelineInfo::DRAFT);
  Store("p", "2", LinePipeline("e", "w", "c", "a"), vesk::PipelineInfo::DRAFT);
  const api::UUID missing = *api::UUIDV4();
  struct Case {
    std::string what;
    api::UUID id;
    std::string name, version;
    vesk::PipelineInfo_Status status;
    std::string error;
  };
  // The unknown ID comes with the name and version of a stored pipeline, which shows that a failed
  // search by ID does not fall back to the name. The first case asks to move a draft to DRAFT,
  // which is no allowed transition.
  const std::vector<Case> cases = {
      {"back to draft", draft, "", "", vesk::PipelineInfo::DRAFT, "invalid graph status transition"},
      {"unknown name", {}, "nope", "1", vesk::PipelineInfo::ACTIVE, "No such graph: nope-1"},
      {"unknown ID", missing, "p", "1", vesk::PipelineInfo::ACTIVE, "No such graph: " + missing.String()},
      {"two versions", {}, "p", "", vesk::PipelineInfo::ACTIVE, "Multiple graphs found"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    vesk::PipelineInfo req;
    req.set_id(c.id.ToBytes());
    req.set_name(c.name);
    req.set_version(c.version);
    req.set_status(c.status);
    auto r = server->SetStatus(ctx, req);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), c.error);
  }
  // None of the requests, three of them for ACTIVE, may have changed either draft.
  for (const auto& p : store->pipelines->Query(ctx, "", "", false)) EXPECT_EQ(p.Status(), vesk::PipelineInfo::DRAFT);
}

// Runs the choice among versions as a table: each case stores its versions, moves them through
// statuses and asks for one graph.
TEST_F(PipelineControlTest, GetGraphPicksAmongVersions) {
  using S = vesk::PipelineInfo;
  // A version starts as a draft, so an empty status list leaves it one.
  struct Version {
    std::string version;
    // Given in this order: activating a later version retires an earlier
    // active one.
    std::vector<S::Status> statuses;
  };
  struct Case {
    std::string what;
    std::vector<Version> versions;
    std::string version;                // asked for, "" for any
    S::Status status = S::DRAFT;        // asked for: ACTIVE limits to active ones
    std::string want_version;           // the graph expected, or
    std::string error;                  // the error expected (with "%" for the name)
  };
  // In the second case activating 2 retires 1, leaving an inactive and an active version. In the
  // third, 2 goes from draft straight to inactive, which leaves 1 active, so 1 is the answer.
  const std::vector<Case> cases = {
      {"draft and active", {{"1", {S::ACTIVE}}, {"2", {}}}, "", S::DRAFT, "2", ""},
      {"inactive and active", {{"1", {S::ACTIVE}}, {"2", {S::ACTIVE}}}, "", S::DRAFT, "2", ""},
      {"active and inactive", {{"1", {S::ACTIVE}}, {"2", {S::INACTIVE}}}, "", S::DRAFT, "1", ""},
      {"two drafts", {{"1", {}}, {"2", {}}}, "", S::DRAFT, "",
       "Graph % has multiple drafts: please specify the version"},
      {"two drafts and an active one", {{"1", {}}, {"2", {}}, {"3", {S::ACTIVE}}}, "", S::DRAFT, "",
       "Graph % has multiple drafts: please specify the version"},
      {"only inactive ones", {{"1", {S::INACTIVE}}, {"2", {S::INACTIVE}}}, "", S::DRAFT, "",
       "Graph % has no draft of active version: please specify the version you want"},
      {"asked active ignores the draft", {{"1", {S::ACTIVE}}, {"2", {}}}, "", S::ACTIVE, "1", ""},
      {"asked active with none", {{"1", {}}}, "", S::ACTIVE, "", "No such graph"},
      {"one inactive version", {{"1", {S::INACTIVE}}}, "", S::DRAFT, "1", ""},
      {"by version", {{"1", {S::ACTIVE}}, {"2", {}}}, "1", S::DRAFT, "1", ""},
      {"unknown version", {{"1", {}}}, "7", S::DRAFT, "", "No such graph"},
      {"unknown name", {}, "", S::DRAFT, "", "No such graph"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A name of its own for each case, g0, g1 and so on, keeps the versions of earlier cases out
    // of the search.
    const std::string name = "g" + std::to_string(n++);
    for (const auto& v : c.versions) {
      // The version goes into the graph as its event type, "v1" or "v2", so the YAML that comes
      // back tells which version was picked.
      const api::UUID id = Store(name, v.version, LinePipeline("e", "w", "c", "v" + v.version), S::DRAFT);
      // An error converts to true, so ASSERT_FALSE means success. The pipeline is loaded afresh
      // for each step, as the step before has changed its status.
      for (auto s : v.statuses) ASSERT_FALSE(store->pipelineManager->SetStatus(ctx, *Stored(id), s));
    }
    vesk::PipelineInfo req;
    req.set_name(name);
    req.set_version(c.version);
    req.set_status(c.status);
    auto r = server->GetGraph(ctx, req);
    if (c.error.empty()) {
      ASSERT_TRUE(r.ok()) << r.error().message();
      EXPECT_EQ(r->value(), YAMLOf(LinePipeline("e", "w", "c", "v" + c.want_version)));
    } else {
      ASSERT_FALSE(r.ok());
      std::string want = c.error;
      // The name is known only inside the loop, so the table holds a % in its place: for g3 the
      // text begins "Graph g3 has".
      if (auto at = want.find('%'); at != std::string::npos) want.replace(at, 1, name);
      EXPECT_EQ(r.error().message(), want);
    }
  }
}

// A graph that fails validation can still be read back, and the name beside the ID, which no
// pipeline has, plays no part.
TEST_F(PipelineControlTest, GetGraphByIDOrNothing) {
  const api::UUID id = Store("p", "1", kFaultyGraph, vesk::PipelineInfo::DRAFT);
  vesk::PipelineInfo req;
  req.set_id(id.ToBytes());
  req.set_name("ignored");
  auto r = server->GetGraph(ctx, req);
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r->value(), YAMLOf(kFaultyGraph));

  // The request keeps its name, so this again shows an unknown ID ending the search.
  req.set_id(api::UUIDV4()->ToBytes());
  r = server->GetGraph(ctx, req);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "No such graph");

  // An empty request is refused before any query; an empty name would otherwise match every
  // pipeline.
  r = server->GetGraph(ctx, vesk::PipelineInfo());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "Invalid graph query: must have an ID or a Name");
}

// The methods through the generated stub and handler, on a real NATS
// server: what travels as a reply, a CLIENT or a SERVER error.
class PipelineControlBusTest : public PipelineControlTest {
 protected:
  void SetUp() override {
    PipelineControlTest::SetUp();
    // A failed ASSERT in the base SetUp returns only from there, so a failure has to be looked for
    // as well as a skip, or the null store would be used below.
    if (IsSkipped() || HasFatalFailure()) return;
    Options o;
    o.Conn = busrpc::testing::Connect();
    o.PipelineManager = store->pipelineManager;
    o.ActorStorage = store->actors;
    auto fresh = NewService(ctx, o);
    // The order matters: the former server points to the former service, so it is replaced first,
    // and the service it used goes with the next line. The new pointer stays good, since the move
    // does not relocate the service.
    server = std::make_shared<pipelineServer>(fresh.get());
    service = std::move(fresh);
    // The Pipeline handler as the service subscribes it, alone: the frame's
    // other handlers are not wanted here.
    ASSERT_FALSE(service->services::BaseService::Startup());
    auto handler = std::make_shared<PipelineHandler>(service->Ctx, service->Conn, server);
    ASSERT_FALSE(service->SubscribeAll(
        {service->HandlerQueueSubscribe(services::AsRPCHandler(handler), std::string(kControlQueueGroup))}));
    // Waits until the NATS server has processed the subscription. The client sends on another
    // connection, and its first request could otherwise arrive before there is anyone to answer
    // it.
    ASSERT_FALSE(service->Conn->Flush());
    client.nc = busrpc::testing::Connect();
  }
  void TearDown() override {
    // There is no service when SetUp was skipped or failed early. Otherwise it is shut down before
    // the base class takes down what it works on.
    if (service) { EXPECT_FALSE(service->Shutdown()); }
    PipelineControlTest::TearDown();
  }
  // Sets no ID, so these saves go by name and version.
  static PipelineSaveRequest SaveRequest(const std::string& name, const std::string& version, std::string graph) {
    PipelineSaveRequest req;
    req.mutable_info()->set_name(name);
    req.mutable_info()->set_version(version);
    req.set_graph(std::move(graph));
    return req;
  }

  PipelineClient client;
};

// Covers the three ways a call can end on the bus: a reply, a returned failure as a CLIENT error
// and a raised one as a SERVER error.
TEST_F(PipelineControlBusTest, RepliesAndErrorsTravelWithTheirTypes) {
  auto saved = client.Save(SaveRequest("p", "1", RolePipeline("nobody")));
  ASSERT_TRUE(saved.ok()) << saved.error().message();
  EXPECT_FALSE(saved->isvalid());
  EXPECT_EQ(saved->info().status(), vesk::PipelineInfo::DRAFT);
  ASSERT_TRUE(client.Save(SaveRequest("p", "2", RolePipeline("work"))).ok());

  // A graph that cannot be activated is an answer, not an error.
  vesk::PipelineInfo activate = saved->info();
  // The info from the save reply carries the ID, so the pipeline is found by it and only the
  // status has to be changed.
  activate.set_status(vesk::PipelineInfo::ACTIVE);
  auto refused = client.SetStatus(activate);
  ASSERT_TRUE(refused.ok()) << refused.error().message();
  EXPECT_FALSE(refused->isvalid());
  EXPECT_EQ(refused->info().status(), vesk::PipelineInfo::DRAFT);

  // No ID and no status: version 2 is found by name and version, although it is a draft.
  vesk::PipelineInfo by_name;
  by_name.set_name("p");
  by_name.set_version("2");
  auto graph = client.GetGraph(by_name);
  ASSERT_TRUE(graph.ok()) << graph.error().message();
  EXPECT_EQ(graph->value(), YAMLOf(RolePipeline("work")));

  struct Case {
    std::string what;
    std::function<utils::Error()> call;
    ::busrpc::Error::Type type;
    std::string message;  // its beginning
  };
  vesk::PipelineInfo bad_id;
  bad_id.set_id(std::string(15, 'x'));
  // The saved info still has the status DRAFT, so sending it back unchanged asks for the forbidden
  // move from draft to draft. The bad ID is the one case that is raised in the method, and so the
  // one of type SERVER.
  const std::vector<Case> cases = {
      {"two versions", [&] { return client.Save(SaveRequest("p", "", RolePipeline("work"))).error(); },
       ::busrpc::Error::CLIENT, "Multiple pipeline matches: p-"},
      {"not YAML", [&] { return client.Save(SaveRequest("q", "1", "nodes: [\n  - {")).error(); },
       ::busrpc::Error::CLIENT, "Error decoding graph: yaml: "},
      {"back to draft", [&] { return client.SetStatus(saved->info()).error(); }, ::busrpc::Error::CLIENT,
       "invalid graph status transition"},
      {"an ID of 15 bytes", [&] { return client.SetStatus(bad_id).error(); }, ::busrpc::Error::SERVER,
       "Invalid UUID"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    utils::Error err = c.call();
    // Gives null for an error that did not come as an RPC error, so it is checked before the type
    // is read.
    const ::busrpc::Error* e = busrpc::AsRPCError(err);
    ASSERT_NE(e, nullptr) << err.message();
    EXPECT_EQ(e->type(), c.type);
    EXPECT_EQ(e->message().rfind(c.message, 0), 0u) << e->message();
  }

  // The JSON encoding serves the same.
  client.Encoding = "json";
  auto list = client.Query(PipelineQueryRequest());
  ASSERT_TRUE(list.ok()) << list.error().message();
  // Two pipelines, the ones saved at the start: the refused saves added none.
  EXPECT_EQ(list->pipelinelist_size(), 2);
}

}  // namespace
}  // namespace vesk::control
