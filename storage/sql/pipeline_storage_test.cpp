/*
 * Exercises PipelineStorage against a real database: round trips, overwriting drafts, refusals,
 * activation and node order. Pipelines are built by small helpers, saved through MustSave and then
 * compared either with what Load returns or with the columns read directly by Raw. Two tests start
 * threads to bring activations into conflict with each other and with a save. They check rules
 * that must hold whichever thread comes first, not a particular order.
 */
#include "storage/sql/pipeline_storage.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "client/api/vesk.pb.h"
#include "storage/errors.h"
#include "storage/sql/fixture_test.h"

namespace vesk::sqlstorage {
namespace {

using utils::Context;

// The pipeline has no ID and no status, so Save finds or creates it by name and version. Tests
// that save by ID set it on Info afterwards.
storage::Pipeline MakePipeline(const std::string& name, const std::string& version, std::vector<storage::Node> nodes,
                               std::vector<storage::Edge> edges = {}) {
  auto info = std::make_shared<vesk::PipelineInfo>();
  info->set_name(name);
  info->set_version(version);
  info->set_description("desc of " + name);
  storage::Graph g;
  g.Nodes = std::move(nodes);
  g.Edges = std::move(edges);
  return storage::Pipeline(info, g);
}

storage::Node Emitter(const std::string& id) {
  storage::Node n;
  n.ID = id;
  n.Type = storage::EmitterNode;
  n.Outputs = {"default"};
  return n;
}

// Roles and outputs have two elements each, so every save of such a node exercises joining and
// splitting.
storage::Node Worker(const std::string& id) {
  storage::Node n;
  n.ID = id;
  n.Type = storage::WorkerNode;
  n.Roles = {"r1", "r2"};
  n.Inputs = {"default"};
  n.Outputs = {"out", "err"};
  return n;
}

class PipelineStorageTest : public testing::SQLStorageTest {
 protected:
  void SetUp() override {
    SQLStorageTest::SetUp();
    // A skip or fatal failure in the base SetUp only returns from that function, so without this
    // check the storage would be built on a database that was never opened.
    if (IsSkipped() || HasFatalFailure()) return;
    st_ = NewPipelineStorage(dbm_, log_);
  }

  // Cannot use ASSERT, which needs a function returning void. A failed save is recorded and the
  // zero UUID returned, so the test runs on.
  api::UUID MustSave(const storage::Pipeline& p) {
    auto r = st_->Save(Context::Background(), p);
    EXPECT_TRUE(r.ok()) << r.error().message();
    return r.ok() ? r.value() : api::UUID();
  }
  // Reads the column itself, so a status check does not rely on the loading code.
  std::string Status(const api::UUID& id) { return Raw("SELECT status FROM pipeline WHERE id = $1", {id}); }

  std::shared_ptr<PipelineStorage> st_;
};

TEST_F(PipelineStorageTest, SaveAndLoadRoundTrip) {
  storage::Node e = Emitter("src");
  // A requestor is one of the two node types whose source match is stored; on a worker it would be
  // dropped.
  e.Type = storage::RequestorNode;
  e.Actors = {"a1", "a2"};
  e.ActorIDs = {api::UUIDV4().value(), api::UUIDV4().value()};
  e.SourceMatch = storage::SourceMatch{{"t1", "t2"}, true, storage::MatchPriorityHigh};
  storage::Node w = Worker("w");
  w.RoleBroadcast = true;
  storage::Node bare = Emitter("bare");  // no source match
  storage::Edge edge{{"src", "default"}, {"w", "default"}};
  auto p = MakePipeline("p", "1", {e, w, bare}, {edge});
  p.Info->set_status(vesk::PipelineInfo_Status_ACTIVE);  // not used
  const auto id = MustSave(p);
  EXPECT_EQ(Status(id), "DRAFT");
  EXPECT_EQ(Raw("SELECT edges FROM pipeline WHERE id = $1", {id}), "src.default->w.default");

  auto got = st_->Load(Context::Background(), id);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->ID(), id.ToBytes());
  EXPECT_EQ(got->Name(), "p");
  EXPECT_EQ(got->Version(), "1");
  EXPECT_EQ(got->Description(), "desc of p");
  EXPECT_EQ(got->Status(), vesk::PipelineInfo_Status_DRAFT);
  ASSERT_EQ(got->Graph.Nodes.size(), 3u);
  // Looked up by ID, so this test does not depend on node order, which has a test of its own.
  std::map<std::string, storage::Node> byid;
  for (const auto& n : got->Graph.Nodes) byid[n.ID] = n;
  // The priority is not stored.
  e.SourceMatch->Priority = storage::MatchPriorityNone;
  EXPECT_EQ(byid["src"], e);
  EXPECT_EQ(byid["w"], w);
  // The node was saved without a source match but reads back with an empty one, since the columns
  // cannot tell the two apart.
  ASSERT_TRUE(byid["bare"].SourceMatch.has_value());
  EXPECT_TRUE(byid["bare"].SourceMatch->EventTypes.empty());
  EXPECT_FALSE(byid["bare"].SourceMatch->ByActor);
  EXPECT_EQ(got->Graph.Edges, std::vector<storage::Edge>{edge});

  EXPECT_FALSE(st_->Load(Context::Background(), api::UUIDV4().value()).has_value());
}

TEST_F(PipelineStorageTest, DraftsAreOverwrittenInPlace) {
  const auto id = MustSave(MakePipeline("p", "1", {Emitter("a"), Worker("b"), Worker("c")}));
  // The row's own key, kept to tell an update in place from a delete followed by an insert.
  const std::string kept = Raw("SELECT id FROM graph_node WHERE pipeline_id = $1 AND node_id = 'b'", {id});
  // By name and version, without the identifier.
  storage::Node b = Worker("b");
  b.Roles = {"changed"};
  // Node c is missing from this save and has to disappear, while b changes its roles and keeps its
  // row.
  EXPECT_EQ(MustSave(MakePipeline("p", "1", {Emitter("a"), b})), id);
  auto got = st_->Load(Context::Background(), id).value();
  ASSERT_EQ(got.Graph.Nodes.size(), 2u);
  EXPECT_EQ(Raw("SELECT id FROM graph_node WHERE pipeline_id = $1 AND node_id = 'b'", {id}), kept);
  EXPECT_EQ(Raw("SELECT roles FROM graph_node WHERE pipeline_id = $1 AND node_id = 'b'", {id}), "changed");
  // With the identifier, under a new version; an empty graph removes every node.
  auto p = MakePipeline("p", "1b", {});
  p.Info->set_id(id.ToBytes());
  EXPECT_EQ(MustSave(p), id);
  // Found by ID, the draft takes the new version instead of a second pipeline being created.
  EXPECT_EQ(Raw("SELECT version FROM pipeline WHERE id = $1", {id}), "1b");
  EXPECT_EQ(Raw("SELECT count(*) FROM graph_node"), "0");
  EXPECT_EQ(Raw("SELECT count(*) FROM pipeline"), "1");
}

TEST_F(PipelineStorageTest, SaveRefusals) {
  const auto id = MustSave(MakePipeline("p", "1", {Emitter("a")}));
  ASSERT_FALSE(st_->SetStatus(Context::Background(), id, vesk::PipelineInfo_Status_ACTIVE));
  // A pipeline that left DRAFT is not saved over, with or without its ID.
  auto again = MakePipeline("p", "1", {Emitter("a")});
  // Without an ID the ACTIVE row is found by name and version and refused; no new draft is created
  // beside it.
  EXPECT_TRUE(st_->Save(Context::Background(), again).error().Is(storage::ErrInvalidPipelineStatus));
  again.Info->set_id(id.ToBytes());
  EXPECT_TRUE(st_->Save(Context::Background(), again).error().Is(storage::ErrInvalidPipelineStatus));
  // An unknown ID.
  const auto unknown = api::UUIDV4().value();
  again.Info->set_id(unknown.ToBytes());
  EXPECT_EQ(st_->Save(Context::Background(), again).error().message(), "no such pipeline: " + unknown.String());
  again.Info->set_id("bad");
  // Bytes that are no UUID make the inner save throw, and Save hands that back as an error.
  EXPECT_FALSE(st_->Save(Context::Background(), again).ok());

  // A comma inside any list element would read back as two elements.
  auto with = [](auto change) {
    storage::Node n = Worker("w");
    // Set up front so that the event type case can write through the pointer; the other cases
    // leave it empty.
    n.SourceMatch = storage::SourceMatch{};
    change(n);
    return MakePipeline("commas", "1", {n});
  };
  const std::vector<std::function<void(storage::Node&)>> cases = {
      [](storage::Node& n) { n.ID = "a,b"; },
      [](storage::Node& n) { n.Actors = {"x,y"}; },
      [](storage::Node& n) { n.Roles = {"r,s"}; },
      [](storage::Node& n) { n.Inputs = {"i,j"}; },
      [](storage::Node& n) { n.Outputs = {"o,p"}; },
      [](storage::Node& n) {
        n.Type = storage::EmitterNode;
        n.SourceMatch->EventTypes = {"e,f"};
      },
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    auto r = st_->Save(Context::Background(), with(cases[i]));
    ASSERT_FALSE(r.ok()) << i;
    // The quoted comma appears in the messages of the graph check, so this tells its refusal from
    // one by the database.
    EXPECT_NE(r.error().message().find("\",\""), std::string::npos) << r.error().message();
  }
  EXPECT_EQ(Raw("SELECT count(*) FROM pipeline WHERE name = 'commas'"), "0");
  // What the database refuses is an error, not an exception.
  storage::Node nul = Worker("bad");
  nul.Roles = {"r\xff"};  // not UTF-8
  auto refused = st_->Save(Context::Background(), MakePipeline("bad", "1", {nul}));
  ASSERT_FALSE(refused.ok());
  // The pipeline row is inserted before the node that fails, so a count of zero shows that the
  // transaction was rolled back as a whole.
  EXPECT_EQ(Raw("SELECT count(*) FROM pipeline WHERE name = 'bad'"), "0");
}

// Guards against a length limit on the list columns: 64 UUIDs of 36 characters with 63 commas make
// 2367 characters in actor_ids alone.
TEST_F(PipelineStorageTest, ANodeWithManyActorsReadsBack) {
  storage::Node w = Worker("w");
  for (int i = 0; i < 64; ++i) {
    w.Actors.push_back("actor-with-a-long-name-" + std::to_string(i));
    w.ActorIDs.push_back(api::UUIDV4().value());
    w.Roles.push_back("role-" + std::to_string(i));
  }
  storage::Node e = Emitter("e");
  e.SourceMatch = storage::SourceMatch{};
  for (int i = 0; i < 64; ++i) e.SourceMatch->EventTypes.push_back("event.type.number." + std::to_string(i));
  const auto id = MustSave(MakePipeline("many", "1", {e, w}));
  auto got = st_->Load(Context::Background(), id);
  ASSERT_TRUE(got.has_value());
  ASSERT_EQ(got->Graph.Nodes.size(), 2u);
  // Indexing by position is sound here because nodes come back in the order they were saved, e
  // before w.
  EXPECT_EQ(got->Graph.Nodes[0].SourceMatch->EventTypes, e.SourceMatch->EventTypes);
  EXPECT_EQ(got->Graph.Nodes[1].Actors, w.Actors);
  EXPECT_EQ(got->Graph.Nodes[1].ActorIDs, w.ActorIDs);
  EXPECT_EQ(got->Graph.Nodes[1].Roles, w.Roles);
}

TEST_F(PipelineStorageTest, ActivationDemotesThePreviousVersion) {
  const auto ctx = Context::Background();
  const auto v1 = MustSave(MakePipeline("p", "1", {Emitter("a")}));
  const auto v2 = MustSave(MakePipeline("p", "2", {Emitter("a")}));
  const auto other = MustSave(MakePipeline("q", "1", {Emitter("a")}));
  ASSERT_FALSE(st_->SetStatus(ctx, v1, vesk::PipelineInfo_Status_ACTIVE));
  ASSERT_FALSE(st_->SetStatus(ctx, other, vesk::PipelineInfo_Status_ACTIVE));
  ASSERT_FALSE(st_->SetStatus(ctx, v2, vesk::PipelineInfo_Status_ACTIVE));
  // Only versions of the same name are demoted: v1 gives way to v2, while "q" stays ACTIVE.
  EXPECT_EQ(Status(v1), "INACTIVE");
  EXPECT_EQ(Status(v2), "ACTIVE");
  EXPECT_EQ(Status(other), "ACTIVE");
  // Activating the active version again succeeds and leaves it ACTIVE, although it is demoted for
  // a moment inside the transaction.
  ASSERT_FALSE(st_->SetStatus(ctx, v2, vesk::PipelineInfo_Status_ACTIVE));
  EXPECT_EQ(Status(v2), "ACTIVE");
  // There is no way back to DRAFT, and the refusal leaves the status alone.
  EXPECT_TRUE(st_->SetStatus(ctx, v2, vesk::PipelineInfo_Status_DRAFT).Is(storage::ErrInvalidPipelineStatus));
  EXPECT_EQ(Status(v2), "ACTIVE");
  EXPECT_EQ(st_->LoadActivePipeline(ctx).size(), 2u);
  ASSERT_FALSE(st_->SetStatus(ctx, other, vesk::PipelineInfo_Status_INACTIVE));
  auto active = st_->LoadActivePipeline(ctx);
  ASSERT_EQ(active.size(), 1u);
  EXPECT_EQ(active[0].ID(), v2.ToBytes());
  // An unknown ID is thrown, not returned, for either target status.
  EXPECT_THROW((void)st_->SetStatus(ctx, api::UUIDV4().value(), vesk::PipelineInfo_Status_ACTIVE), utils::Exception);
  EXPECT_THROW((void)st_->SetStatus(ctx, api::UUIDV4().value(), vesk::PipelineInfo_Status_INACTIVE),
               utils::Exception);

  // Queries.
  MustSave(MakePipeline("p", "3", {}));
  // The four are versions 1, 2 and 3 of "p" and version 1 of "q"; an empty argument does not
  // filter. Only version 2 of "p" is still ACTIVE, and version "1" occurs under both names.
  EXPECT_EQ(st_->Query(ctx, "", "", false).size(), 4u);
  EXPECT_EQ(st_->Query(ctx, "", "", true).size(), 1u);
  EXPECT_EQ(st_->Query(ctx, "p", "", false).size(), 3u);
  EXPECT_EQ(st_->Query(ctx, "p", "1", false).size(), 1u);
  EXPECT_EQ(st_->Query(ctx, "", "1", false).size(), 2u);
  // The text is bound as a value, so it is compared as a whole with the names and matches none.
  EXPECT_EQ(st_->Query(ctx, "p' OR '1'='1", "", false).size(), 0u);
}

TEST_F(PipelineStorageTest, ConcurrentActivationsLeaveOneActiveVersion) {
  const auto ctx = Context::Background();
  // Each round uses a fresh name, so its six versions start as drafts and no earlier round affects
  // the count.
  for (int round = 0; round < 5; ++round) {
    const std::string name = "race" + std::to_string(round);
    std::vector<api::UUID> ids;
    for (int v = 0; v < 6; ++v) ids.push_back(MustSave(MakePipeline(name, std::to_string(v), {Emitter("a")})));
    std::vector<std::thread> ts;
    for (const auto& id : ids) {
      // Every activation must succeed. They queue on the name lock, each demoting the one before,
      // and the last to get it stays ACTIVE.
      ts.emplace_back([&, id] { EXPECT_FALSE(st_->SetStatus(ctx, id, vesk::PipelineInfo_Status_ACTIVE)); });
    }
    for (auto& t : ts) t.join();
    EXPECT_EQ(Raw("SELECT count(*) FROM pipeline WHERE name = $1 AND status = 'ACTIVE'", {name}), "1") << name;
  }
}

std::vector<std::string> NodeIDs(const storage::Pipeline& p) {
  std::vector<std::string> out;
  for (const auto& n : p.Graph.Nodes) out.push_back(n.ID);
  return out;
}

TEST_F(PipelineStorageTest, NodesReadBackInTheOrderOfTheLastSave) {
  // Enough other pipelines that the planner reads one pipeline's nodes
  // through the (pipeline_id, node_id) index, whose order is by node ID.
  Raw("INSERT INTO pipeline (id, name, version, description, status, edges, created_at, updated_at) "
      "SELECT gen_random_uuid(), 'filler', g::text, '', 'DRAFT', '', now(), now() FROM generate_series(1, 400) g");
  // Five nodes for each of the 400 filler pipelines make 2000 rows. They leave out position, which
  // the test does not look at for them.
  Raw("INSERT INTO graph_node (pipeline_id, node_id, type, actor_ids, actors, roles, role_broadcast, "
      "source_match_event_types, source_match_by_actor, inputs, outputs) "
      "SELECT p.id, 'n' || g, 'worker', '', '', '', false, '', false, '', '' "
      "FROM pipeline p, generate_series(1, 5) g WHERE p.name = 'filler'");
  // Gives the planner current row counts; without them it might choose another plan and the test
  // would not reach the index.
  Raw("ANALYZE graph_node");

  const auto ctx = Context::Background();
  const auto id = MustSave(MakePipeline("order", "1", {Emitter("z"), Worker("m"), Worker("a")}));
  // By node ID the order would be a, m, z, so this passes only if the stored position decides.
  EXPECT_EQ(NodeIDs(st_->Load(ctx, id).value()), (std::vector<std::string>{"z", "m", "a"}));
  // Re-saved reordered, with a node gone and a new one first: the rows
  // kept from the first save (and their ids) no longer give the order.
  const auto again = MustSave(MakePipeline("order", "1", {Worker("b"), Worker("a"), Emitter("z")}));
  ASSERT_EQ(again, id);
  // Sorting by node ID would give a, b, z. Rows a and z were kept from the first save, where z
  // came before a, so insertion order would be wrong as well.
  EXPECT_EQ(NodeIDs(st_->Load(ctx, id).value()), (std::vector<std::string>{"b", "a", "z"}));
  ASSERT_FALSE(st_->SetStatus(ctx, id, vesk::PipelineInfo_Status_ACTIVE));
  auto active = st_->LoadActivePipeline(ctx);
  ASSERT_EQ(active.size(), 1u);
  // The active and the filtered load use other conditions than Load, so each is checked for the
  // same order.
  EXPECT_EQ(NodeIDs(active[0]), (std::vector<std::string>{"b", "a", "z"}));
  auto queried = st_->Query(ctx, "order", "1", false);
  ASSERT_EQ(queried.size(), 1u);
  EXPECT_EQ(NodeIDs(queried[0]), (std::vector<std::string>{"b", "a", "z"}));
}

TEST_F(PipelineStorageTest, StatusCheckSeesTheStoredPipelineAndCanRefuse) {
  const auto ctx = Context::Background();
  const auto id = MustSave(MakePipeline("checked", "1", {Emitter("a"), Worker("b")}));
  const auto refusal = utils::Error::New("refused by the check");
  std::vector<std::string> seen;
  auto refuse = [&](const storage::Pipeline& stored) {
    seen = NodeIDs(stored);
    // The check runs before the update, so it still sees the old status.
    EXPECT_EQ(stored.Status(), vesk::PipelineInfo_Status_DRAFT);
    return refusal;
  };
  EXPECT_EQ(st_->SetStatus(ctx, id, vesk::PipelineInfo_Status_ACTIVE, refuse), refusal);
  EXPECT_EQ(seen, (std::vector<std::string>{"a", "b"}));
  // The refusal comes back unchanged and nothing is written.
  EXPECT_EQ(Status(id), "DRAFT");
  // The check applies to deactivation too, not just to activation.
  EXPECT_EQ(st_->SetStatus(ctx, id, vesk::PipelineInfo_Status_INACTIVE, refuse), refusal);
  EXPECT_EQ(Status(id), "DRAFT");
  // An empty Error from the check lets the change go ahead.
  EXPECT_FALSE(st_->SetStatus(ctx, id, vesk::PipelineInfo_Status_ACTIVE,
                              [](const storage::Pipeline&) { return utils::Error(); }));
  EXPECT_EQ(Status(id), "ACTIVE");
}

// A draft save racing the activation of the same draft: the activation
// checks the graph it finds (two nodes) and the save writes a lonely one.
// Whichever comes first, exactly one of them succeeds and an ACTIVE
// pipeline holds the graph that was checked.
TEST_F(PipelineStorageTest, DraftSaveRacingActivationNeverRewritesAnActivePipeline) {
  const auto ctx = Context::Background();
  int saves_won = 0, activations_won = 0;
  for (int round = 0; round < 60; ++round) {
    // Every round is another version of the one name, so a successful activation also demotes the
    // winner of an earlier round.
    const std::string version = std::to_string(round);
    const auto id = MustSave(MakePipeline("racing", version, {Emitter("src"), Worker("sink")}));
    auto lonely = MakePipeline("racing", version, {Emitter("lonely")});
    // With the ID set, Save locks the row by ID, the same row the activation locks.
    lonely.Info->set_id(id.ToBytes());
    std::atomic<int> ready{0};
    // Starts as a failure, so a save that never ran could not be counted as won.
    utils::Result<api::UUID> saved = utils::Error::New("not run");
    utils::Error activated;
    auto wait = [&] {
      // Each thread counts itself in and spins until both have arrived, so the two calls start as
      // close together as possible.
      ready.fetch_add(1);
      while (ready.load() < 2) std::this_thread::yield();
    };
    std::thread saver([&] {
      wait();
      saved = st_->Save(ctx, lonely);
    });
    std::thread activator([&] {
      wait();
      activated = st_->SetStatus(ctx, id, vesk::PipelineInfo_Status_ACTIVE, [](const storage::Pipeline& stored) {
        // If the save comes first, the activation waits for the row, finds one node instead of two
        // and refuses. If the activation comes first, the save waits and then finds the status
        // ACTIVE.
        return stored.Graph.Nodes.size() == 2 ? utils::Error() : utils::Error::New("not the checked graph");
      });
    });
    saver.join();
    activator.join();
    auto stored = st_->Load(ctx, id).value();
    // The save won: the pipeline is still a draft, holds the lonely node, and the activation must
    // have failed in its check.
    if (saved.ok()) {
      ++saves_won;
      EXPECT_TRUE(activated) << "round " << round << ": both the save and the activation succeeded";
      EXPECT_EQ(stored.Status(), vesk::PipelineInfo_Status_DRAFT) << "round " << round;
      EXPECT_EQ(NodeIDs(stored), std::vector<std::string>{"lonely"}) << "round " << round;
    } else {
      ++activations_won;
      // The save has to fail for the status; any other error would mean that something else went
      // wrong, such as a deadlock.
      EXPECT_TRUE(saved.error().Is(storage::ErrInvalidPipelineStatus)) << saved.error().message();
      EXPECT_FALSE(activated) << "round " << round << ": " << activated.message();
      EXPECT_EQ(stored.Status(), vesk::PipelineInfo_Status_ACTIVE) << "round " << round;
      EXPECT_EQ(NodeIDs(stored), (std::vector<std::string>{"src", "sink"})) << "round " << round;
    }
  }
  // How the wins are divided is up to timing, so only their sum is fixed.
  EXPECT_EQ(saves_won + activations_won, 60);
}

}  // namespace
}  // namespace vesk::sqlstorage
