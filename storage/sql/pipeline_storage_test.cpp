#include "storage/sql/pipeline_storage.h"

#include <gtest/gtest.h>

#include <thread>

#include "client/api/vesk.pb.h"
#include "storage/errors.h"
#include "storage/sql/fixture_test.h"

namespace vesk::sqlstorage {
namespace {

using utils::Context;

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
    if (IsSkipped() || HasFatalFailure()) return;
    st_ = NewPipelineStorage(dbm_, log_);
  }

  api::UUID MustSave(const storage::Pipeline& p) {
    auto r = st_->Save(Context::Background(), p);
    EXPECT_TRUE(r.ok()) << r.error().message();
    return r.ok() ? r.value() : api::UUID();
  }
  std::string Status(const api::UUID& id) { return Raw("SELECT status FROM pipeline WHERE id = $1", {id}); }

  std::shared_ptr<PipelineStorage> st_;
};

TEST_F(PipelineStorageTest, SaveAndLoadRoundTrip) {
  storage::Node e = Emitter("src");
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
  std::map<std::string, storage::Node> byid;
  for (const auto& n : got->Graph.Nodes) byid[n.ID] = n;
  // The priority is not stored.
  e.SourceMatch->Priority = storage::MatchPriorityNone;
  EXPECT_EQ(byid["src"], e);
  EXPECT_EQ(byid["w"], w);
  ASSERT_TRUE(byid["bare"].SourceMatch.has_value());
  EXPECT_TRUE(byid["bare"].SourceMatch->EventTypes.empty());
  EXPECT_FALSE(byid["bare"].SourceMatch->ByActor);
  EXPECT_EQ(got->Graph.Edges, std::vector<storage::Edge>{edge});

  EXPECT_FALSE(st_->Load(Context::Background(), api::UUIDV4().value()).has_value());
}

TEST_F(PipelineStorageTest, DraftsAreOverwrittenInPlace) {
  const auto id = MustSave(MakePipeline("p", "1", {Emitter("a"), Worker("b"), Worker("c")}));
  const std::string kept = Raw("SELECT id FROM graph_node WHERE pipeline_id = $1 AND node_id = 'b'", {id});
  // By name and version, without the identifier.
  storage::Node b = Worker("b");
  b.Roles = {"changed"};
  EXPECT_EQ(MustSave(MakePipeline("p", "1", {Emitter("a"), b})), id);
  auto got = st_->Load(Context::Background(), id).value();
  ASSERT_EQ(got.Graph.Nodes.size(), 2u);
  EXPECT_EQ(Raw("SELECT id FROM graph_node WHERE pipeline_id = $1 AND node_id = 'b'", {id}), kept);
  EXPECT_EQ(Raw("SELECT roles FROM graph_node WHERE pipeline_id = $1 AND node_id = 'b'", {id}), "changed");
  // With the identifier, under a new version; an empty graph removes every node.
  auto p = MakePipeline("p", "1b", {});
  p.Info->set_id(id.ToBytes());
  EXPECT_EQ(MustSave(p), id);
  EXPECT_EQ(Raw("SELECT version FROM pipeline WHERE id = $1", {id}), "1b");
  EXPECT_EQ(Raw("SELECT count(*) FROM graph_node"), "0");
  EXPECT_EQ(Raw("SELECT count(*) FROM pipeline"), "1");
}

TEST_F(PipelineStorageTest, SaveRefusals) {
  const auto id = MustSave(MakePipeline("p", "1", {Emitter("a")}));
  ASSERT_FALSE(st_->SetStatus(Context::Background(), id, vesk::PipelineInfo_Status_ACTIVE));
  // A pipeline that left DRAFT is not saved over, with or without its ID.
  auto again = MakePipeline("p", "1", {Emitter("a")});
  EXPECT_TRUE(st_->Save(Context::Background(), again).error().Is(storage::ErrInvalidPipelineStatus));
  again.Info->set_id(id.ToBytes());
  EXPECT_TRUE(st_->Save(Context::Background(), again).error().Is(storage::ErrInvalidPipelineStatus));
  // An unknown ID.
  const auto unknown = api::UUIDV4().value();
  again.Info->set_id(unknown.ToBytes());
  EXPECT_EQ(st_->Save(Context::Background(), again).error().message(), "no such pipeline: " + unknown.String());
  again.Info->set_id("bad");
  EXPECT_THROW((void)st_->Save(Context::Background(), again), utils::Exception);

  // A comma inside any list element would read back as two elements.
  auto with = [](auto change) {
    storage::Node n = Worker("w");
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
    EXPECT_NE(r.error().message().find("\",\""), std::string::npos) << r.error().message();
  }
  EXPECT_EQ(Raw("SELECT count(*) FROM pipeline WHERE name = 'commas'"), "0");
  // Seven actor IDs do not fit the column; the failure is raised.
  storage::Node many = Worker("m");
  for (int i = 0; i < 7; ++i) many.ActorIDs.push_back(api::UUIDV4().value());
  EXPECT_THROW((void)st_->Save(Context::Background(), MakePipeline("many", "1", {many})), utils::Exception);
}

TEST_F(PipelineStorageTest, ActivationDemotesThePreviousVersion) {
  const auto ctx = Context::Background();
  const auto v1 = MustSave(MakePipeline("p", "1", {Emitter("a")}));
  const auto v2 = MustSave(MakePipeline("p", "2", {Emitter("a")}));
  const auto other = MustSave(MakePipeline("q", "1", {Emitter("a")}));
  ASSERT_FALSE(st_->SetStatus(ctx, v1, vesk::PipelineInfo_Status_ACTIVE));
  ASSERT_FALSE(st_->SetStatus(ctx, other, vesk::PipelineInfo_Status_ACTIVE));
  ASSERT_FALSE(st_->SetStatus(ctx, v2, vesk::PipelineInfo_Status_ACTIVE));
  EXPECT_EQ(Status(v1), "INACTIVE");
  EXPECT_EQ(Status(v2), "ACTIVE");
  EXPECT_EQ(Status(other), "ACTIVE");
  ASSERT_FALSE(st_->SetStatus(ctx, v2, vesk::PipelineInfo_Status_ACTIVE));
  EXPECT_EQ(Status(v2), "ACTIVE");
  EXPECT_TRUE(st_->SetStatus(ctx, v2, vesk::PipelineInfo_Status_DRAFT).Is(storage::ErrInvalidPipelineStatus));
  EXPECT_EQ(Status(v2), "ACTIVE");
  EXPECT_EQ(st_->LoadActivePipeline(ctx).size(), 2u);
  ASSERT_FALSE(st_->SetStatus(ctx, other, vesk::PipelineInfo_Status_INACTIVE));
  auto active = st_->LoadActivePipeline(ctx);
  ASSERT_EQ(active.size(), 1u);
  EXPECT_EQ(active[0].ID(), v2.ToBytes());
  EXPECT_THROW((void)st_->SetStatus(ctx, api::UUIDV4().value(), vesk::PipelineInfo_Status_ACTIVE), utils::Exception);
  EXPECT_THROW((void)st_->SetStatus(ctx, api::UUIDV4().value(), vesk::PipelineInfo_Status_INACTIVE),
               utils::Exception);

  // Queries.
  MustSave(MakePipeline("p", "3", {}));
  EXPECT_EQ(st_->Query(ctx, "", "", false).size(), 4u);
  EXPECT_EQ(st_->Query(ctx, "", "", true).size(), 1u);
  EXPECT_EQ(st_->Query(ctx, "p", "", false).size(), 3u);
  EXPECT_EQ(st_->Query(ctx, "p", "1", false).size(), 1u);
  EXPECT_EQ(st_->Query(ctx, "", "1", false).size(), 2u);
  EXPECT_EQ(st_->Query(ctx, "p' OR '1'='1", "", false).size(), 0u);
}

TEST_F(PipelineStorageTest, ConcurrentActivationsLeaveOneActiveVersion) {
  const auto ctx = Context::Background();
  for (int round = 0; round < 5; ++round) {
    const std::string name = "race" + std::to_string(round);
    std::vector<api::UUID> ids;
    for (int v = 0; v < 6; ++v) ids.push_back(MustSave(MakePipeline(name, std::to_string(v), {Emitter("a")})));
    std::vector<std::thread> ts;
    for (const auto& id : ids) {
      ts.emplace_back([&, id] { EXPECT_FALSE(st_->SetStatus(ctx, id, vesk::PipelineInfo_Status_ACTIVE)); });
    }
    for (auto& t : ts) t.join();
    EXPECT_EQ(Raw("SELECT count(*) FROM pipeline WHERE name = $1 AND status = 'ACTIVE'", {name}), "1") << name;
  }
}

}  // namespace
}  // namespace vesk::sqlstorage
