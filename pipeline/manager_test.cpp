/*
 * Tests event type matching, node matching and the manager, the latter against in-memory storages.
 * Graphs are written as short YAML by Emitting and G; P wraps them directly for matching tests,
 * while the fixture's Stored and Activate send them through the manager. A storage that counts its
 * loads shows when the cache or the active list was used instead. The last tests run lookups,
 * saves and status changes on several threads at once.
 */
#include "pipeline/manager.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "client/api/records.h"
#include "client/api/vesk.pb.h"
#include "pipeline/validator.h"
#include "storage/memory/memory.h"

namespace vesk::pipeline {
namespace {

const utils::Context ctx = utils::Context::Background();

// A parse error is recorded as a test failure and an empty graph returned, so the caller goes on
// without touching a missing value.
storage::Graph G(const std::string& yaml) {
  auto g = storage::UnmarshalGraphYAML(yaml);
  EXPECT_TRUE(g.ok()) << g.error().message();
  return g.ok() ? *g : storage::Graph{};
}

// An emitter node with the given extra YAML, feeding a consumer.
storage::Graph Emitting(const std::string& emitter_fields, const std::string& type = "emitter",
                        const std::string& out = "default") {
  // The extra fields land inside the braces of the first node, so they must be written in flow
  // style. Tests rely on the order: Nodes[0] is src and Nodes[1] is c. The consumer's role "sink"
  // is one the fixture's actor has, which lets these graphs be activated.
  return G("nodes:\n  - {id: src, type: " + type + ", outputs: [" + out + "], " + emitter_fields +
           "}\n  - {id: c, type: consumer, roles: [sink], rolebroadcast: true, inputs: [default]}\n"
           "edges: [src." + out + " -> c]\n");
}

// Sets neither ID nor status, which is enough for matching. Going through NewPipeline puts the
// pipeline in a shared_ptr, which Match needs to return a pointer to it.
PipelinePtr P(storage::Graph g, const std::string& name = "p") {
  auto info = std::make_shared<vesk::PipelineInfo>();
  info->set_name(name);
  return NewPipeline(storage::Pipeline(info, std::move(g)));
}

// Each call draws a new ID, so two emitters with the same name still differ when a node lists
// actor IDs.
vesk::Actor Emitter(const std::string& name, std::vector<std::string> roles = {}) {
  vesk::Actor a;
  a.set_id(api::UUIDV4().value().ToBytes());
  a.set_name(name);
  a.set_kind(vesk::Actor_Kind_EMITTER);
  for (auto& r : roles) a.add_roles(r);
  return a;
}

// Plain lists must have the same length and ignore order, so one type too many or too few fails. A
// pattern has to be found in each type of the envelope, which holds trivially when there are none.
// A pattern that does not compile is an error from matchEventTypesRe, while MatchEventTypes turns
// it into no match.
TEST(MatchEventTypes, ExactListsAndPatterns) {
  using V = std::vector<std::string>;
  EXPECT_TRUE(MatchEventTypes(V{"a", "b"}, V{"b", "a"}));
  EXPECT_FALSE(MatchEventTypes(V{"a", "b"}, V{"a", "b", "c"}));
  EXPECT_FALSE(MatchEventTypes(V{"a", "b"}, V{"a"}));
  EXPECT_FALSE(MatchEventTypes(V{"A"}, V{"a"}));
  EXPECT_TRUE(MatchEventTypes(V{"match:regexp", "^order\\."}, V{"order.new", "order.paid"}));
  EXPECT_FALSE(MatchEventTypes(V{"match:regexp", "^order\\."}, V{"order.new", "invoice"}));
  EXPECT_TRUE(MatchEventTypes(V{"match:regexp", "paid"}, V{"order.paid.v2"}));  // not anchored
  EXPECT_TRUE(MatchEventTypes(V{"match:regexp", "x"}, V{}));
  // Alone, the marker is an ordinary type.
  EXPECT_TRUE(MatchEventTypes(V{"match:regexp"}, V{"match:regexp"}));
  EXPECT_FALSE(matchEventTypesRe("(", V{"a"}).ok());
}

// The output name must fit the kind of node: "default" enters at an emitter and "request" at a
// requestor. The swapped pairs fail although their event types agree.
TEST(PipelineMatch, NodeKindsAndOutputs) {
  auto emitter = P(Emitting("sourcematch: {eventtypes: [t]}"));
  auto requestor = P(Emitting("sourcematch: {eventtypes: [t]}", "requestor", "request"));
  auto e = Emitter("e");
  ASSERT_TRUE(emitter->Match(e, "default", {"t"}));
  EXPECT_FALSE(emitter->Match(e, "request", {"t"}));
  EXPECT_FALSE(requestor->Match(e, "default", {"t"}));
  auto m = requestor->Match(e, "request", {"t"});
  ASSERT_TRUE(m);
  EXPECT_EQ(m->Output, (storage::NodeOutputRef{"src", "request"}));
  EXPECT_EQ(m->Pipeline, requestor);
  EXPECT_EQ(m->Priority, storage::MatchPriorityEvent);
}

// Each row is a source node's fields, the emitter sending "t" on "default", and the priority
// expected. Actor and role lists must both admit the emitter, so plain_e, which has the right name
// but no role, fails the second row. Where both lists are present, as in the first row, the
// derived priority is the actor one. A priority written in the graph replaces the derived one.
TEST(PipelineMatch, ActorsRolesAndDerivedPriorities) {
  auto e = Emitter("e", {"r"});
  auto plain_e = Emitter("e");
  struct Case {
    std::string fields;
    vesk::Actor emitter;
    storage::MatchPriority want;  // 0: no match
  };
  const std::vector<Case> cases = {
      {"sourcematch: {eventtypes: [t]}, actors: [e], roles: [r], rolebroadcast: true", e,
       storage::MatchPriorityEventActor},
      {"sourcematch: {eventtypes: [t]}, actors: [e], roles: [r], rolebroadcast: true", plain_e,
       storage::MatchPriorityNone},
      {"sourcematch: {eventtypes: [t]}, actors: [other]", e, storage::MatchPriorityNone},
      {"sourcematch: {eventtypes: [t]}, roles: [r], rolebroadcast: true", e, storage::MatchPriorityEventRole},
      {"sourcematch: {byactor: true}, actors: [e]", e, storage::MatchPriorityActor},
      {"sourcematch: {byactor: true}, roles: [r], rolebroadcast: true", e, storage::MatchPriorityRole},
      {"sourcematch: {byactor: true}", e, storage::MatchPriorityNone},  // refused by validation anyway
      {"sourcematch: {eventtypes: [t], priority: high}, roles: [r], rolebroadcast: true", e,
       storage::MatchPriorityHigh},
      {"sourcematch: {eventtypes: [t], priority: 12}", e, static_cast<storage::MatchPriority>(12)},
      {"sourcematch: {eventtypes: [u]}", e, storage::MatchPriorityNone},
      {"sourcematch: {eventtypes: [match:regexp, \"(\"]}", e, storage::MatchPriorityNone},
      {"outputs: [default]", e, storage::MatchPriorityNone},  // no source match at all
  };
  for (const auto& c : cases) {
    auto p = P(Emitting(c.fields));
    auto m = p->Match(c.emitter, "default", {"t"});
    if (c.want == storage::MatchPriorityNone) {
      EXPECT_FALSE(m) << c.fields;
    } else {
      ASSERT_TRUE(m) << c.fields;
      EXPECT_EQ(m->Priority, c.want) << c.fields;
    }
  }
  // Actor IDs are compared with the emitter's ID.
  storage::Graph g = Emitting("sourcematch: {eventtypes: [t]}");
  // Set on the parsed graph directly. plain_e is also named "e", so only the ID can tell the two
  // emitters apart.
  g.Nodes[0].ActorIDs = {api::GetIDAsUUID(e)};
  EXPECT_TRUE(P(g)->Match(e, "default", {"t"}));
  EXPECT_FALSE(P(g)->Match(plain_e, "default", {"t"}));
}

// An edge end without a name means "default": "e -> a" joins e.default to a.default. Destinations
// come in edge order, and e.other -> a is left out because its output differs. A node without
// outgoing edges gives an empty list, not an error, whereas an unknown node is an error in
// GetNode.
TEST(PipelineNodes, DestinationsAndNodes) {
  auto p = P(G(R"(
nodes:
  - {id: e, type: emitter, sourcematch: {eventtypes: [t]}, outputs: [default]}
  - {id: a, type: consumer, actors: [x], inputs: [default]}
  - {id: b, type: consumer, actors: [x], inputs: [in]}
edges: [e -> a, e -> b.in, e.other -> a]
)"));
  auto d = p->GetDestinations({"e", "default"}).value();
  EXPECT_EQ(d, (std::vector<storage::NodeInputRef>{{"a", "default"}, {"b", "in"}}));
  EXPECT_TRUE(p->GetDestinations({"a", "default"})->empty());
  EXPECT_EQ(p->GetNode("b").value()->Inputs, std::vector<std::string>{"in"});
  EXPECT_EQ(p->GetNode("zz").error().message(), "no such node: zz");
}

// Counts the loads that reach the storage.
class CountingPipelineStorage : public storage::memory::PipelineStorage {
 public:
  std::optional<storage::Pipeline> Load(const utils::Context& c, const api::UUID& id) override {
    ++loads;
    return storage::memory::PipelineStorage::Load(c, id);
  }
  std::vector<storage::Pipeline> LoadActivePipeline(const utils::Context& c) override {
    ++active_loads;
    return storage::memory::PipelineStorage::LoadActivePipeline(c);
  }
  // Atomic because the threaded tests reach the storage from several threads at once.
  std::atomic<int> loads{0}, active_loads{0};
};

// Each test gets its own fixture, so counters, cache and stored pipelines start fresh. The manager
// is declared after the two storages because members are initialized in that order and it is built
// from them.
struct ManagerFixture : ::testing::Test {
  std::shared_ptr<CountingPipelineStorage> store = std::make_shared<CountingPipelineStorage>();
  std::shared_ptr<storage::memory::ActorStorage> actors = std::make_shared<storage::memory::ActorStorage>();
  Manager m{store, actors};
  vesk::Actor sink;

  // Graphs from Emitting send to the role "sink". Without an actor holding it, activation would be
  // refused for an unknown role.
  void SetUp() override {
    vesk::Actor c;
    c.set_name("sink-actor");
    c.set_kind(vesk::Actor_Kind_CONSUMER);
    c.add_roles("sink");
    sink = actors->Create(ctx, c).value();
  }
  // No ID is set here. Tests that overwrite a stored pipeline copy the ID from the one saved
  // earlier.
  storage::Pipeline Stored(const std::string& name, const std::string& version, storage::Graph g,
                           vesk::PipelineInfo_Status status = vesk::PipelineInfo_Status_DRAFT) {
    auto info = std::make_shared<vesk::PipelineInfo>();
    info->set_name(name);
    info->set_version(version);
    info->set_status(status);
    return storage::Pipeline(info, std::move(g));
  }
  // Saved as a draft, then activated through the manager.
  PipelinePtr Activate(const std::string& name, storage::Graph g) {
    auto p = m.Save(ctx, Stored(name, "1", std::move(g))).value();
    // An Error is true when it holds one, so EXPECT_FALSE means the change went through. The
    // GetPipeline that follows also puts the activated pipeline in the manager's cache.
    EXPECT_FALSE(m.SetStatus(ctx, *p, vesk::PipelineInfo_Status_ACTIVE));
    return m.GetPipeline(ctx, api::MustUUIDFromBytes(p->ID()));
  }
};

TEST_F(ManagerFixture, BestPriorityWinsThenListOrder) {
  auto e = Emitter("e", {"r"});
  // The graphs below name the actor e and the role r, which must exist in the actor storage for
  // activation to pass.
  actors->Create(ctx, e).value();
  auto by_role = Activate("by-role", Emitting("sourcematch: {eventtypes: [t]}, roles: [r], rolebroadcast: true"));
  auto by_actor = Activate("by-actor", Emitting("sourcematch: {eventtypes: [t]}, actors: [e]"));
  auto r = m.LookupPipeline(ctx, e, "default", {"t"});
  ASSERT_TRUE(r.Found);
  EXPECT_EQ(r.Pipeline->Name(), "by-actor");
  EXPECT_EQ(r.Output, (storage::NodeOutputRef{"src", "default"}));

  // Same priority: the first of the active list wins.
  auto again = Activate("by-actor-2", Emitting("sourcematch: {eventtypes: [t]}, actors: [e]"));
  // The order of the list is the storage's choice, so the expected winner is read from the list
  // instead of assumed. The rfind call tests for the prefix "by-actor", which both candidates
  // share.
  auto list = m.ActivePipelines();
  std::string first;
  for (const auto& p : *list) {
    if (p->Name().rfind("by-actor", 0) == 0) {
      first = p->Name();
      break;
    }
  }
  EXPECT_EQ(m.LookupPipeline(ctx, e, "default", {"t"}).Pipeline->Name(), first);
  // A "low" priority loses to every derived one, "high" beats them.
  Activate("low", Emitting("sourcematch: {eventtypes: [t], priority: low}, actors: [e]"));
  EXPECT_NE(m.LookupPipeline(ctx, e, "default", {"t"}).Pipeline->Name(), "low");
  // By its fields this one would derive only the role priority and lose to the by-actor pipelines;
  // the explicit "high" is what makes it win.
  Activate("high", Emitting("sourcematch: {eventtypes: [t], priority: high}, roles: [r], rolebroadcast: true"));
  EXPECT_EQ(m.LookupPipeline(ctx, e, "default", {"t"}).Pipeline->Name(), "high");
  EXPECT_FALSE(m.LookupPipeline(ctx, e, "default", {"u"}).Found);
}

TEST_F(ManagerFixture, EmptyActiveListIsLoadedAtEveryLookup) {
  auto e = Emitter("e");
  EXPECT_FALSE(m.LookupPipeline(ctx, e, "default", {"t"}).Found);
  EXPECT_FALSE(m.LookupPipeline(ctx, e, "default", {"t"}).Found);
  // One load for each lookup: an empty list has no age to wait for.
  EXPECT_EQ(store->active_loads, 2);
  // Saved ACTIVE directly: matched only once the list is loaded again.
  ASSERT_TRUE(m.Save(ctx, Stored("p", "1", Emitting("sourcematch: {eventtypes: [t]}"), vesk::PipelineInfo_Status_ACTIVE))
                  .ok());
  EXPECT_TRUE(m.LookupPipeline(ctx, e, "default", {"t"}).Found);
  // Taken after the lookup that filled the list. The next one comes well within the default age of
  // 2000 ms, so it must add no load.
  auto loads = store->active_loads.load();
  EXPECT_TRUE(m.LookupPipeline(ctx, e, "default", {"t"}).Found);
  EXPECT_EQ(store->active_loads, loads);  // not empty any more: not reloaded
}

TEST_F(ManagerFixture, ActivationsByAnotherManagerAreSeenOnceTheListIsOld) {
  // A second daemon on the same database: it changes statuses behind m's back.
  Manager other{store, actors};
  auto e = Emitter("e");
  actors->Create(ctx, e).value();
  // Activating through m loads its list, which starts the age that the lookups below depend on.
  auto first = Activate("first", Emitting("sourcematch: {eventtypes: [t]}"));
  ASSERT_TRUE(m.LookupPipeline(ctx, e, "default", {"t"}).Found);

  auto p = other.Save(ctx, Stored("second", "1", Emitting("sourcematch: {eventtypes: [u]}"))).value();
  ASSERT_FALSE(other.SetStatus(ctx, *p, vesk::PipelineInfo_Status_ACTIVE));
  // Passing a pipeline obtained from m is fine, since SetStatus uses only its ID. m's own list
  // still holds "first" as active.
  ASSERT_FALSE(other.SetStatus(ctx, *first, vesk::PipelineInfo_Status_INACTIVE));
  // Younger than its largest age, the list is used as it is.
  EXPECT_TRUE(m.LookupPipeline(ctx, e, "default", {"t"}).Found);
  EXPECT_FALSE(m.LookupPipeline(ctx, e, "default", {"u"}).Found);

  // With a largest age of 0 the elapsed time is always enough, so each lookup from here on reloads
  // and sees what the other manager did.
  m.SetActiveMaxAge(std::chrono::milliseconds(0));
  EXPECT_FALSE(m.LookupPipeline(ctx, e, "default", {"t"}).Found);
  auto r = m.LookupPipeline(ctx, e, "default", {"u"});
  ASSERT_TRUE(r.Found);
  EXPECT_EQ(r.Pipeline->Name(), "second");
}

// An empty graph will do for the draft, because drafts are saved without validation. Both reads of
// it must reach the storage, hence before + 2, while the active pipeline adds no load and comes
// back as the same object. An unknown ID gives null.
TEST_F(ManagerFixture, DraftsAreReadEveryTimeActiveOnesOnce) {
  auto draft = m.Save(ctx, Stored("d", "1", storage::Graph{})).value();
  auto draft_id = api::MustUUIDFromBytes(draft->ID());
  int before = store->loads;
  ASSERT_TRUE(m.GetPipeline(ctx, draft_id));
  ASSERT_TRUE(m.GetPipeline(ctx, draft_id));
  EXPECT_EQ(store->loads, before + 2);

  auto active = Activate("a", Emitting("sourcematch: {eventtypes: [t]}"));
  auto id = api::MustUUIDFromBytes(active->ID());
  before = store->loads;
  auto one = m.GetPipeline(ctx, id);
  auto two = m.GetPipeline(ctx, id);
  EXPECT_EQ(store->loads, before);  // cached by the Activate above
  EXPECT_EQ(one, two);
  EXPECT_EQ(m.GetPipeline(ctx, api::UUIDV4().value()), nullptr);
}

// An empty graph fails on structure even as INACTIVE. A role that no actor has matters only for
// ACTIVE, so the same graph is refused there and accepted as INACTIVE. The malformed ID is caught
// before anything is stored, which leaves exactly the one pipeline that was accepted.
TEST_F(ManagerFixture, SaveValidatesWhatIsPublished) {
  EXPECT_EQ(m.Save(ctx, Stored("p", "1", storage::Graph{}, vesk::PipelineInfo_Status_INACTIVE)).error().message(),
            "graph is not valid, cannot publish or activate it");
  auto unknown_role = Emitting("sourcematch: {eventtypes: [t]}, roles: [nobody], rolebroadcast: true");
  EXPECT_EQ(m.Save(ctx, Stored("p", "1", unknown_role, vesk::PipelineInfo_Status_ACTIVE)).error().message(),
            "graph cannot be activated: some roles/actors are unkwown in this bus");
  EXPECT_TRUE(m.Save(ctx, Stored("p", "1", unknown_role, vesk::PipelineInfo_Status_INACTIVE)).ok());
  auto bad_id = Stored("p", "2", storage::Graph{});
  bad_id.Info->set_id("short");
  EXPECT_EQ(m.Save(ctx, bad_id).error().message(), "Invalid UUID");
  EXPECT_TRUE(m.Query(ctx, "", "", false).size() == 1);
}

TEST_F(ManagerFixture, SaveRefusesListElementsWithCommas) {
  // The first row is a valid regular expression whose {1,3} holds the comma, so the refusal is
  // about how lists are stored, not about the pattern.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"sourcematch: {eventtypes: [match:regexp, \"^a{1,3}$\"]}",
       "node 'src': the event type \"^a{1,3}$\" contains ',', which a stored pipeline cannot keep"},
      {"sourcematch: {eventtypes: [t]}, actors: [\"a,b\"]",
       "node 'src': the actor \"a,b\" contains ',', which a stored pipeline cannot keep"},
      {"sourcematch: {eventtypes: [t]}, roles: [\"a,b\"]",
       "node 'src': the role \"a,b\" contains ',', which a stored pipeline cannot keep"},
  };
  for (const auto& [fields, want] : cases) {
    // Drafts too: they are stored the same way.
    EXPECT_EQ(m.Save(ctx, Stored("p", "1", Emitting(fields))).error().message(), want) << fields;
  }
  auto g = Emitting("sourcematch: {eventtypes: [t]}");
  // Nodes[1] is the consumer c. Its input is changed after parsing, and the error must name c
  // instead of src.
  g.Nodes[1].Inputs = {"x,y"};
  EXPECT_EQ(m.Save(ctx, Stored("p", "1", g)).error().message(),
            "node 'c': the input \"x,y\" contains ',', which a stored pipeline cannot keep");
  EXPECT_TRUE(m.Query(ctx, "", "", false).empty());
}

TEST_F(ManagerFixture, SetStatusRules) {
  auto p = m.Save(ctx, Stored("p", "1", Emitting("sourcematch: {eventtypes: [t]}"))).value();
  EXPECT_TRUE(m.SetStatus(ctx, *p, vesk::PipelineInfo_Status_DRAFT).Is(ErrStatusTransition));
  EXPECT_EQ(m.SetStatus(ctx, *p, vesk::PipelineInfo_Status_DRAFT).message(), "invalid graph status transition");
  auto id = api::MustUUIDFromBytes(p->ID());
  // Read straight from the storage, so the manager's cache cannot hide a change.
  EXPECT_EQ(store->Load(ctx, id)->Status(), vesk::PipelineInfo_Status_DRAFT);

  // A graph with findings is refused with them, and nothing changes.
  auto broken = m.Save(ctx, Stored("b", "1", storage::Graph{})).value();
  auto err = m.SetStatus(ctx, *broken, vesk::PipelineInfo_Status_INACTIVE);
  // Both findings are in one message, one to a line, and the error can still be taken apart as a
  // ValidationErrorListError.
  EXPECT_EQ(err.message(), "Graph must have one emitter or requestor (found none)\n"
                           "Graph must have at least one consumer or requestor (found none)");
  ASSERT_NE(err.As<ValidationErrorListError>(), nullptr);

  ASSERT_FALSE(m.SetStatus(ctx, *p, vesk::PipelineInfo_Status_ACTIVE));
  // No lookup has run yet: SetStatus itself loaded the list.
  EXPECT_EQ(m.ActivePipelines()->size(), 1u);
  // Deactivating an active pipeline skips validation, even of a graph that
  // would not pass any more.
  auto active = m.GetPipeline(ctx, id);
  // Shares the Info, and so the ID, with the active pipeline but carries an empty graph. SetStatus
  // checks the stored pipeline, finds it ACTIVE and asks for no validation.
  storage::Pipeline changed(active->Info, storage::Graph{});
  ASSERT_FALSE(m.SetStatus(ctx, changed, vesk::PipelineInfo_Status_INACTIVE));
  EXPECT_TRUE(m.ActivePipelines()->empty());
  // Before the change the cache held this ID as ACTIVE, so the new status shows that the entry was
  // dropped.
  EXPECT_EQ(m.GetPipeline(ctx, id)->Status(), vesk::PipelineInfo_Status_INACTIVE);
}

// Readers look up and fetch by ID while the main thread flips statuses, which replaces the active
// list and drops cache entries under them. It starts only once all three readers run, so that the
// two sides overlap.
TEST_F(ManagerFixture, LookupsWhileStatusesChange) {
  auto e = Emitter("e");
  std::vector<PipelinePtr> ps;
  for (int i = 0; i < 4; ++i) ps.push_back(Activate("p" + std::to_string(i), Emitting("sourcematch: {eventtypes: [t]}")));
  std::atomic<bool> stop{false};
  std::atomic<int> found{0}, started{0};
  std::vector<std::thread> readers;
  for (int r = 0; r < 3; ++r) {
    readers.emplace_back([&] {
      ++started;
      // Runs until told to stop, but at least 200 times, so a reader does enough work even if the
      // main thread finishes early.
      for (int i = 0; !stop || i < 200; ++i) {
        auto res = m.LookupPipeline(ctx, e, "default", {"t"});
        // Uses the pipeline after the lookup has returned, when the list it came from may already
        // have been replaced.
        if (res.Found && res.Pipeline->GetNode("src").ok()) ++found;
        for (const auto& p : ps) m.GetPipeline(ctx, api::MustUUIDFromBytes(p->ID()));
      }
    });
  }
  while (started < 3) std::this_thread::yield();
  // 22 rounds leave p0 and p1 active at the end.
  for (int round = 0; round < 22; ++round) {
    // All four start active and each round flips one. Rounds 0 to 19 flip each pipeline five
    // times, leaving all inactive; rounds 20 and 21 then activate p0 and p1 again.
    const auto& p = ps[round % ps.size()];
    auto current = m.GetPipeline(ctx, api::MustUUIDFromBytes(p->ID()));
    auto next = current->Status() == vesk::PipelineInfo_Status_ACTIVE ? vesk::PipelineInfo_Status_INACTIVE
                                                                      : vesk::PipelineInfo_Status_ACTIVE;
    ASSERT_FALSE(m.SetStatus(ctx, *current, next));
    // The cache never keeps a status that the storage no longer has.
    EXPECT_EQ(m.GetPipeline(ctx, api::MustUUIDFromBytes(p->ID()))->Status(), next);
  }
  stop = true;
  for (auto& t : readers) t.join();
  // Not every lookup can succeed: after round 3, for example, all four pipelines are inactive.
  EXPECT_GT(found.load(), 0);
}

TEST_F(ManagerFixture, ActivationValidatesTheStoredGraphNotTheCallersCopy) {
  auto loaded = m.Save(ctx, Stored("p", "1", Emitting("sourcematch: {eventtypes: [t]}"))).value();
  const auto id = api::MustUUIDFromBytes(loaded->ID());
  // A draft saved after the caller loaded it: one emitter, nowhere to go.
  auto lonely = Stored("p", "1", G("nodes:\n  - {id: lonely, type: emitter, outputs: [default]}\nedges: []\n"));
  // The same ID makes this save replace the stored draft, while `loaded` still carries the valid
  // graph. A check of the caller's copy would therefore pass wrongly.
  lonely.Info->set_id(id.ToBytes());
  ASSERT_TRUE(m.Save(ctx, lonely).ok());
  // Both published statuses need a valid graph, so each is refused and the pipeline is still a
  // DRAFT for the next turn.
  for (auto status : {vesk::PipelineInfo_Status_ACTIVE, vesk::PipelineInfo_Status_INACTIVE}) {
    auto err = m.SetStatus(ctx, *loaded, status);
    ASSERT_TRUE(err) << "activated a graph it never validated";
    EXPECT_NE(err.As<ValidationErrorListError>(), nullptr) << err.message();
    EXPECT_EQ(store->Load(ctx, id)->Status(), vesk::PipelineInfo_Status_DRAFT);
  }
  EXPECT_TRUE(m.ActivePipelines()->empty());
}

// Saves of an unvalidated graph racing activations of the same draft: an
// ACTIVE pipeline always holds a graph that passes validation.
TEST_F(ManagerFixture, DraftSavesRacingActivationsNeverLeaveAnInvalidActivePipeline) {
  for (int round = 0; round < 50; ++round) {
    // A version of its own for each round keeps it apart from pipelines that earlier rounds left
    // active.
    const std::string version = std::to_string(round);
    auto loaded = m.Save(ctx, Stored("race", version, Emitting("sourcematch: {eventtypes: [t]}"))).value();
    const auto id = api::MustUUIDFromBytes(loaded->ID());
    auto lonely = Stored("race", version, G("nodes:\n  - {id: lonely, type: emitter, outputs: [default]}\n"));
    lonely.Info->set_id(id.ToBytes());
    std::atomic<int> ready{0};
    // Holds each thread until both have arrived, so the save and the activation start as close
    // together as possible.
    auto wait = [&] {
      ready.fetch_add(1);
      while (ready.load() < 2) std::this_thread::yield();
    };
    // Plain variables are enough: each is written by one thread and read only after the joins.
    bool saved = false;
    utils::Error activated;
    std::thread saver([&] {
      wait();
      saved = m.Save(ctx, lonely).ok();
    });
    std::thread activator([&] {
      wait();
      activated = m.SetStatus(ctx, *loaded, vesk::PipelineInfo_Status_ACTIVE);
    });
    saver.join();
    activator.join();
    auto stored = store->Load(ctx, id).value();
    // `activated` holds an error when the activation failed. If the save comes first, the
    // activation finds the lonely graph and is refused: true against false. If the activation
    // comes first, the draft save is refused: false against true.
    EXPECT_NE(saved, !activated) << "round " << round << ": exactly one of the save and the activation succeeds";
    if (stored.Status() == vesk::PipelineInfo_Status_ACTIVE) {
      EXPECT_TRUE(Validator(stored.Graph).Validate().empty()) << "round " << round;
    }
  }
}

}  // namespace
}  // namespace vesk::pipeline
