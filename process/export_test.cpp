/*
 * Drives the JSON export of a process end to end against in-memory storages and checks the result
 * as parsed JSON. A test stores envelope fragments, starts a process on one of them, binds a
 * pipeline where further envelopes must be emitted, then runs the export and compares keys, their
 * order and sizes. The order matters: an emission can only be recorded once the process is bound
 * to a pipeline. Warnings of the export are looked up in the log buffer that the fixture shares
 * with its logger.
 */
#include "process/export.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "client/utils/json_stream.h"
#include "process/fixture_test.h"
#include "storage/memory/fragments.h"

namespace vesk::process {
namespace {

using testing::Fixture;
using testing::MakePipeline;
using Json = nlohmann::ordered_json;

// Counts the reads and the budgets asked, in front of the memory storage.
class CountingEnvelopes : public storage::EnvelopeStorage {
 public:
  // Keeps a reference only, so the wrapped storage must outlive this object.
  explicit CountingEnvelopes(storage::EnvelopeStorage& inner) : inner_(inner) {}
  bool CheckStalled(const utils::Context& c, const api::UUID& id, std::chrono::nanoseconds d) override {
    return inner_.CheckStalled(c, id, d);
  }
  std::optional<std::vector<std::string>> GetEventTypes(const utils::Context& c, const api::UUID& id) override {
    return inner_.GetEventTypes(c, id);
  }
  void Purge(const utils::Context& c, const storage::EnvelopeFilter& f) override { inner_.Purge(c, f); }
  storage::ReadEnvelopeResult ReadEnvelope(const utils::Context& c, const api::UUID& id,
                                           const storage::EnvelopeReadPos& pos, int64_t budget) override {
    // The budget is noted before the call is passed on, so a read that finds nothing is counted as
    // well.
    budgets.push_back(budget);
    return inner_.ReadEnvelope(c, id, pos, budget);
  }
  utils::Result<storage::EnvelopeStorageReceptionStatus> ReceptionStatus(const utils::Context& c,
                                                                         const api::UUID& id) override {
    return inner_.ReceptionStatus(c, id);
  }
  void SetEventHandler(storage::EnvelopeStorageEventHandler h) override { inner_.SetEventHandler(std::move(h)); }
  utils::Result<storage::StorageStatEntries> Stat(const utils::Context& c) override { return inner_.Stat(c); }
  storage::StoreEnvelopeResult StoreEnvelope(const utils::Context& c, const vesk::Envelope& f) override {
    return inner_.StoreEnvelope(c, f);
  }
  std::vector<int64_t> budgets;

 private:
  storage::EnvelopeStorage& inner_;
};

// Json is the ordered variant, so the keys come out in the order of the exported text. With the
// plain json type they would be sorted and the order checks would prove nothing.
std::vector<std::string> Keys(const Json& j) {
  std::vector<std::string> out;
  for (const auto& [k, v] : j.items()) out.push_back(k);
  return out;
}

class Export : public ::testing::Test, public Fixture {
 protected:
  // Stores `fragments` fragments of one item of `item_size` bytes each;
  // only the first `stored` of them when given.
  api::UUID Store(size_t fragments, size_t item_size, size_t stored = SIZE_MAX) {
    // At least one fragment is needed, since the envelope ID is read from the first one below.
    auto frags = storage::memory::MakeFragments({.envelope = {}, .event = {}, .fragments = fragments, .item_size = item_size});
    // With `stored` below `fragments` the envelope stays incomplete: Store(3, 100, 1) leaves two
    // fragments out.
    for (size_t i = 0; i < frags.size() && i < stored; ++i) EXPECT_FALSE(envelopes->StoreEnvelope(ctx, frags[i]).Err);
    return api::GetIDAsUUID(frags[0]);
  }
  // The process comes back without a pipeline when the trigger is new; a test that needs one calls
  // MatchPipeline next.
  Process Started(const api::UUID& envelope) { return manager.LookupOrCreate(ctx, emitter, "default", envelope).value(); }
  // An emission entry of `envelope` in p's log (through GetTargets).
  void Emit(const Process& p, const api::UUID& envelope) {
    // GetTargets refuses a process without a pipeline, so MatchPipeline has to come first. The
    // false asks for the emission to be recorded. A failed assertion leaves this helper only, not
    // the test that called it.
    ASSERT_TRUE(p.GetTargets(ctx, p.SourceRef, envelope, false).ok());
  }
  // Uses the fixture's envelope storage unless another is given. The error is checked with EXPECT
  // because ASSERT cannot be used in a function that returns a value.
  Json Run(const Process& p, const ExportRequest& req, storage::EnvelopeStorage* envs = nullptr) {
    client::utils::JSONStream s;
    auto err = ExportJSONStream(ctx, p, s, envs ? *envs : *envelopes, jobs, logstore, log, req);
    EXPECT_FALSE(err) << err.message();
    return Json::parse(s.Buffer());
  }

  storage::memory::JobStorage jobs;
  storage::memory::LogStorage logstore;
};

// The process was never matched and has not ended, so the pipeline and postmortem_state keys must
// be missing, as must those for a replay and for the parts not requested.
TEST_F(Export, RunningProcessHasTheShortForm) {
  auto p = Started(api::UUIDV4().value());
  ASSERT_FALSE(processes->SetStatus(ctx, p.ID, vesk::Process_Status_RUNNING, ""));
  auto j = Run(p, {});
  EXPECT_EQ(Keys(j), (std::vector<std::string>{"id", "created_at", "trigger", "status", "state"}));
  EXPECT_EQ(j["id"], p.ID.String());
  EXPECT_EQ(j["status"], "RUNNING");
  // Comparing the dumped text makes the order of the nested keys count too.
  EXPECT_EQ(j["trigger"].dump(), Json({{"emitter", {{"id", ID(emitter).String()}, {"name", "em"}}},
                                       {"envelope", p.TriggerEnvelopeID.String()}})
                                     .dump());
}

TEST_F(Export, FullExportOfAnEndedReplayKeepsTheKeyOrder) {
  pipelines->Add(MakePipeline(EmitterToConsumer()), "e");
  const api::UUID trigger = Store(1, 10);
  auto first = Started(trigger);
  // Binding the first process lets Replay reuse its pipeline and source; an unbound one would be
  // matched again even with match_again false.
  ASSERT_FALSE(first.MatchPipeline(ctx, "default", {"test.event"}));
  auto replay = manager.Replay(ctx, first, *envelopes, false);
  ASSERT_FALSE(replay.Err) << replay.Err.message();
  // Refers into `replay`, which has to stay alive as long as p is used.
  const Process& p = *replay.Process;
  // DONE is one of the two ended statuses, which the expected postmortem_state key depends on.
  ASSERT_FALSE(processes->SetStatus(ctx, p.ID, vesk::Process_Status_DONE, ""));
  jobs.NewJob(ctx, storage::JobID{p.ID, {ID(consumer), "c"}}, storage::JobState{});
  vesk::LogEntry le;
  // The entry is tied to the process by its ID in byte form.
  le.set_processid(p.ID.ToBytes());
  le.mutable_message()->set_text("hello");
  logstore.Log(ctx, le);

  auto j = Run(p, {.exportEnvelope = true, .exportJobs = true, .exportLogs = true, .exportProcessLogs = true});
  EXPECT_EQ(Keys(j), (std::vector<std::string>{"id", "group_id", "replay_of", "created_at", "trigger", "pipeline",
                                               "status", "postmortem_state", "state", "jobs", "logs", "processlogs",
                                               "envelopes"}));
  // The first process belongs to no group, so its own ID becomes the group ID and both keys hold
  // the same value.
  EXPECT_EQ(j["group_id"], first.ID.String());
  EXPECT_EQ(j["replay_of"], first.ID.String());
  EXPECT_EQ(j["jobs"].size(), 1u);
  EXPECT_EQ(j["logs"].size(), 1u);
  EXPECT_EQ(j["processlogs"].size(), 2u);  // the emission and the reception of the replay
  ASSERT_TRUE(j["envelopes"][trigger.String()].is_object());  // complete in one chunk
}

TEST_F(Export, EnvelopesAloneAndInFirstEmissionOrder) {
  pipelines->Add(MakePipeline(EmitterToConsumer()), "e");
  const api::UUID trigger = Store(1, 10);
  const api::UUID a = Store(1, 10), b = Store(1, 10);
  auto p = Started(trigger);
  ASSERT_FALSE(p.MatchPipeline(ctx, "default", {"test.event"}));
  // The emissions are b, a, trigger, b, yet the expected order is trigger, b, a: the trigger leads
  // although it is emitted third, and the second b adds nothing.
  for (const auto& e : {b, a, trigger, b}) Emit(p, e);
  auto j = Run(p, {.exportEnvelope = true});
  EXPECT_EQ(Keys(j), (std::vector<std::string>{"id", "created_at", "trigger", "pipeline", "status", "state",
                                               "envelopes"}));
  EXPECT_EQ(Keys(j["envelopes"]), (std::vector<std::string>{trigger.String(), b.String(), a.String()}));
}

TEST_F(Export, EnvelopeShapesAndBudget) {
  struct Case {
    const char* name;
    std::vector<std::pair<size_t, size_t>> envelopes;  // fragments, item size
    int64_t limit;
    std::vector<size_t> want;  // fragments written per envelope, 0 for a single object
  };
  // The chunk is 256000 bytes by the third case. Each read is charged as a full chunk, however
  // small: under 600000 two reads make 512000 and a third is made, reaching 768000, so three of
  // five fragments are written. With 700000 the first envelope uses up the limit in the same way,
  // and the second still gets its first fragment. A limit of 0 means none.
  const std::vector<Case> cases = {
      {"300000 bytes, no limit", {{2, 150000}}, 0, {2}},
      {"small complete", {{1, 100}}, 0, {0}},
      {"limit of one chunk, two large", {{3, 150000}, {3, 150000}}, 256000, {1, 1}},
      {"limit counted in whole chunks", {{5, 1000}}, 600000, {3}},
      {"budget shared by the envelopes", {{3, 1000}, {3, 1000}}, 700000, {3, 1}},
  };
  for (const auto& c : cases) {
    std::vector<api::UUID> ids;
    for (auto [n, size] : c.envelopes) ids.push_back(Store(n, size));
    auto p = Started(ids[0]);
    // Later envelopes reach the export through emission entries.
    pipelines->Add(MakePipeline(EmitterToConsumer()), "e");
    // Needed before the Emit calls below, which fail on an unbound process.
    ASSERT_FALSE(p.MatchPipeline(ctx, "default", {"test.event"}));
    for (size_t i = 1; i < ids.size(); ++i) Emit(p, ids[i]);
    CountingEnvelopes counting(*envelopes);
    auto j = Run(p, {.exportEnvelope = true, .envelopeSizeLimit = c.limit}, &counting);
    for (size_t i = 0; i < ids.size(); ++i) {
      const auto& v = j["envelopes"][ids[i].String()];
      if (c.want[i] == 0) {
        // An envelope that is complete in one read is written as an object, any other as an array
        // of fragments.
        EXPECT_TRUE(v.is_object()) << c.name;
      } else {
        ASSERT_TRUE(v.is_array()) << c.name;
        EXPECT_EQ(v.size(), c.want[i]) << c.name << " envelope " << i;
      }
    }
    // The limit decides how many reads are made, not how much each of them asks for.
    for (auto b : counting.budgets) EXPECT_EQ(b, kExportChunkSize) << c.name;
  }
}

TEST_F(Export, StalledAndUnreadableEnvelopes) {
  // An incomplete envelope does not fail the export: what has arrived is written as an array and
  // the gap is logged.
  const api::UUID partial = Store(3, 100, 1);  // one fragment of three arrived
  auto p = Started(partial);
  auto j = Run(p, {.exportEnvelope = true});
  ASSERT_TRUE(j["envelopes"][partial.String()].is_array());
  EXPECT_EQ(j["envelopes"][partial.String()].size(), 1u);
  EXPECT_NE(logs->Contents().find("envelope is not complete"), std::string::npos) << logs->Contents();

  // Clears the messages of the first export, so that the searches below can only match the second.
  logs->Clear();
  // The trigger ID is random and nothing is stored under it, so the read fails; the export still
  // succeeds, without that envelope.
  auto missing = Started(api::UUIDV4().value());
  auto jm = Run(missing, {.exportEnvelope = true});
  EXPECT_TRUE(jm["envelopes"].empty());
  EXPECT_NE(logs->Contents().find("cannot read envelope"), std::string::npos);
  EXPECT_NE(logs->Contents().find("\"envelope-id\":\"" + missing.TriggerEnvelopeID.String()), std::string::npos);
}

TEST_F(Export, FlushKeepsTheBufferToAFragment) {
  const api::UUID big = Store(40, 100000);
  auto p = Started(big);
  std::string whole;
  size_t most = 0;
  client::utils::JSONStream s;
  // The sink takes over the text and empties the buffer each time. `most` keeps the largest size
  // seen, and `whole` must join up to one valid document.
  auto err = ExportJSONStream(ctx, p, s, *envelopes, jobs, logstore, log, {.exportEnvelope = true},
                              [&](client::utils::JSONStream& st) -> utils::Error {
                                most = std::max(most, st.Len());
                                whole += st.Buffer();
                                st.Truncate(0);
                                return {};
                              });
  ASSERT_FALSE(err) << err.message();
  EXPECT_EQ(s.Len(), 0u);
  // One fragment of 100000 bytes is about 133 kB of base64.
  EXPECT_LT(most, 200000u);
  auto j = Json::parse(whole);
  EXPECT_EQ(j["envelopes"][big.String()].size(), 40u);

  // A failing sink ends the export with its error.
  client::utils::JSONStream s2;
  auto stop = ExportJSONStream(ctx, p, s2, *envelopes, jobs, logstore, log, {.exportEnvelope = true},
                               [](client::utils::JSONStream&) { return utils::Error::New("peer gone"); });
  EXPECT_EQ(stop.message(), "peer gone");
}

TEST_F(Export, EndedContextStopsTheEnvelopes) {
  auto p = Started(Store(1, 10));
  auto [c, cancel] = utils::Context::WithCancel(ctx);
  // Loaded before the cancel, so that the error below comes from writing the export and not from
  // gathering its data.
  auto data = LoadExportData(c, p, jobs, logstore, {.exportEnvelope = true});
  ASSERT_TRUE(data.ok());
  cancel();
  client::utils::JSONStream s;
  auto err = ExportJSONStreamWithData(c, p, s, *envelopes, *data, log);
  EXPECT_TRUE(err);
  // The key is already in the buffer, which shows that the export got as far as the envelopes
  // before it stopped.
  EXPECT_NE(s.Buffer().find("\"envelopes\":"), std::string::npos);
}

}  // namespace
}  // namespace vesk::process
