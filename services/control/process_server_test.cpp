// The Process control methods as an operator calls them: a USER account
// connected to veskd serve with its certificate, through the control
// stubs, on processes stored straight into the test database.
#include "services/control/process_server.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <nlohmann/json.hpp>
#include <map>
#include <set>

#include "client/api/busrpc/rpc.h"
#include "client/api/control/services/client.h"
#include "client/api/enum_text.h"
#include "client/api/uuid.h"
#include "client/utils/json_stream.h"
#include "process/export.h"
#include "process/process.h"
#include "services/control/export_stream.h"
#include "services/testing/fragments.h"
#include "services/testing/processes.h"
#include "services/testing/rpc.h"
#include "services/control/admin_fixture_test.h"
#include "services/testing/serve.h"
#include "services/testing/storages.h"
#include "storage/envelope_storage.h"
#include "storage/log_storage.h"
#include "storage/process_storage.h"

namespace vesk::control {
namespace {

using services::testing::ExpectRefused;
using services::testing::RPCFailure;
using Json = nlohmann::json;

// Keeps the replies together with the final error, because a stream can deliver several replies
// and then fail.
template <class Reply>
struct Streamed {
  std::vector<Reply> replies;
  utils::Error err;
};

// A pointer to a const streaming method of ProcessClient, which lets one helper call Query,
// QuerySummary, Purge and ExportStream alike.
template <class Request, class Reply>
using StreamMethod = utils::Error (ProcessClient::*)(const utils::Context&, const Request&,
                                                     const std::function<void(const utils::Context&, const Reply&)>&)
    const;

class ProcessControlTest : public AdminFixture {
 protected:
  ProcessControlTest() : AdminFixture("/tmp/vesk-procctl.") {}

  void SetUp() override {
    AdminFixture::SetUp();
    // A skip or a fatal failure in the base SetUp only returns from that function, so it must be
    // looked for here before the fixture is used further.
    if (IsSkipped() || HasFatalFailure()) return;
    line_ = NewLineAccount();
    ASSERT_TRUE(line_) << "no line account";
    emitter_ = line_->ActorID("E");
  }

  // Collects a copy of each reply in the order of arrival; the message passed to the callback is
  // not kept by reference.
  template <class Request, class Reply>
  Streamed<Reply> Stream(StreamMethod<Request, Reply> m, const Request& request) {
    Streamed<Reply> out;
    out.err = ((*ctl_->Process).*m)(ctx_, request,
                                    [&](const utils::Context&, const Reply& r) { out.replies.push_back(r); });
    return out;
  }
  Streamed<ProcessQueryReply> Query(const vesk::ProcessFilter& filter) {
    ProcessQueryRequest r;
    *r.mutable_filter() = filter;
    return Stream(&ProcessClient::Query, r);
  }
  // Limits a listing to the processes started by this fixture's emitter, so that others in the
  // database do not disturb the counts.
  vesk::ProcessFilter OfEmitter() const {
    vesk::ProcessFilter f;
    f.add_triggeremitterid(emitter_.ToBytes());
    return f;
  }

  // A failed store is reported and gives an empty list. Callers therefore assert the size or use
  // at(0), which throws instead of reading past the end.
  std::vector<api::UUID> Processes(size_t n, vesk::Process_Status status, bool with_job = false) {
    auto ids = services::testing::StoreProcesses(*storages_, {emitter_, n, status, with_job});
    EXPECT_TRUE(ids.ok()) << ids.error().message();
    return ids.ok() ? *ids : std::vector<api::UUID>{};
  }
  // Reads the storage directly, not through the control stubs, so it checks what was stored and
  // not what was answered.
  vesk::Process_Status StatusOf(const api::UUID& id) { return storages_->processes->GetState(ctx_, id).Status; }

  // A process of the line pipeline whose trigger envelope has those
  // fragments stored (all of them unless `stored` is less).
  process::Process LineProcess(const std::vector<vesk::Envelope>& fragments, size_t stored) {
    // Storing fewer fragments than given leaves the trigger envelope incomplete, which the refused
    // replay below depends on.
    for (size_t i = 0; i < stored; ++i) EXPECT_FALSE(storages_->envelopes->StoreEnvelope(ctx_, fragments[i]).Err);
    // The first fragment's ID names the trigger envelope, so the list must not be empty.
    auto p = storages_->processManager->LookupOrCreate(ctx_, line_->Actor("E"), "default",
                                                        api::MustUUIDFromBytes(fragments[0].id()));
    EXPECT_TRUE(p.ok()) << p.error().message();
    if (!p.ok()) return process::Process();
    // Gives the process its pipeline, without which the replay test would have no pipeline ID to
    // compare.
    EXPECT_FALSE(p->MatchPipeline(ctx_, "default", {"vesk.test"}));
    return *p;
  }

  utils::Context ctx_ = utils::Context::Background();
  std::unique_ptr<services::testing::TestAccount> line_;
  api::UUID emitter_;
};

// The values sit on both sides of the points where the length grows by a byte. 16383 is the
// largest that fits two bytes and costs 16383 + 2 + 1 = 16386, while 16384 needs three and costs
// 16388. An empty entry still costs its length byte and its tag.
TEST(ProcessBatching, EntryCostCountsTheLengthAndTheTag) {
  EXPECT_EQ(EntryCost(0), 2u);
  EXPECT_EQ(EntryCost(127), 129u);
  EXPECT_EQ(EntryCost(128), 131u);
  EXPECT_EQ(EntryCost(16383), 16386u);
  EXPECT_EQ(EntryCost(16384), 16388u);
}

TEST(ProcessStateText, FieldNamesTimesAndEscapes) {
  storage::ProcessState st;
  st.Status = vesk::Process::ERROR;
  // This is 22:13:20 UTC on 14 November 2023, and 120000000 nanoseconds must print as .12, without
  // trailing zeros.
  st.StatusChanged = utils::Time::FromUnix(1700000000, 120000000);
  st.StatusReason = "a<b>&c";
  storage::ProcessNode node{*api::UUIDFromString("11111111-2222-3333-4444-555555555555"), "w"};
  st.NodeStates[node].Status = storage::ProcessNodeDone;
  const std::string text = StateJSON(st);
  // Searched in the raw text, because a parser would undo the escapes; the parsed value further
  // down must be the plain a<b>&c again.
  EXPECT_NE(text.find("\"StatusReason\":\"a\\u003cb\\u003e\\u0026c\""), std::string::npos) << text;
  EXPECT_NE(text.find("\"StatusChanged\":\"2023-11-14T22:13:20.12Z\""), std::string::npos) << text;
  // A time never set is still written, as the first day of year 1, instead of being left out.
  EXPECT_NE(text.find("\"NodeStatesChanged\":\"0001-01-01T00:00:00Z\""), std::string::npos) << text;
  const Json j = Json::parse(text);
  EXPECT_EQ(j["Status"], "ERROR");
  EXPECT_EQ(j["StatusReason"], "a<b>&c");
  // Fields left at their defaults stay in the text too, here the nil ID and the false flag.
  EXPECT_EQ(j["ResponseEnvelopeID"], "00000000-0000-0000-0000-000000000000");
  EXPECT_EQ(j["ResultAcked"], false);
  // A node is the key of its own state, so the key must equal the node's text form exactly.
  ASSERT_TRUE(j["NodeStates"].contains(node.String())) << text;
  EXPECT_EQ(j["NodeStates"][node.String()]["Status"], storage::Text(storage::ProcessNodeDone));
}

TEST_F(ProcessControlTest, QueryBatchesWithinTheBudget) {
  // A filter on a random ID matches nothing, and the stream must then end without a reply, not
  // with an empty one.
  vesk::ProcessFilter nothing;
  nothing.add_id(api::UUIDV4()->ToBytes());
  auto none = Query(nothing);
  EXPECT_FALSE(none.err) << RPCFailure(none.err);
  EXPECT_TRUE(none.replies.empty());

  auto ids = Processes(2000, vesk::Process::RUNNING);
  ASSERT_EQ(ids.size(), 2000u);
  // One entry alone over the budget travels alone.
  const api::UUID big = ids[1000];
  // The reason is part of the state text, so 600000 characters push this single entry past the
  // budget of 524288 bytes. The change to ERROR also sets it apart in the counts further down.
  ASSERT_FALSE(storages_->processes->SetStatus(ctx_, big, vesk::Process::ERROR, std::string(600000, 'r')));

  auto all = Query(OfEmitter());
  ASSERT_FALSE(all.err) << RPCFailure(all.err);
  // The big entry ends the batch before it and fills a reply of its own, so with entries on both
  // sides there are at least three replies.
  EXPECT_GE(all.replies.size(), 3u);
  // A multiset keeps duplicates, so a process sent twice makes the final comparison fail where a
  // set would hide it.
  std::multiset<api::UUID> seen;
  bool big_alone = false;
  for (size_t r = 0; r < all.replies.size(); ++r) {
    const auto& list = all.replies[r].processlist();
    ASSERT_GT(list.size(), 0) << "reply " << r;
    size_t cost = 0;
    bool has_big = false;
    for (const auto& p : list) {
      // The cost is worked out again from the received entries with the same EntryCost the server
      // uses for its batches.
      cost += EntryCost(p.ByteSizeLong());
      seen.insert(api::MustUUIDFromBytes(p.id()));
      has_big = has_big || api::MustUUIDFromBytes(p.id()) == big;
    }
    if (has_big) {
      // The reply with the big entry skips the checks below, since its cost is over the budget by
      // design.
      big_alone = list.size() == 1;
      continue;
    }
    // A batch may fill the budget exactly; only crossing it is forbidden.
    EXPECT_LE(cost, kReplyBudget) << "reply " << r;
    // A batch closes only when the next entry would not fit.
    if (r + 1 < all.replies.size() && all.replies[r + 1].processlist_size() > 0) {
      const auto& next = all.replies[r + 1].processlist(0);
      if (api::MustUUIDFromBytes(next.id()) != big) {
        // Checks that batches are not sent too early: a batch costing 524000 may be followed by an
        // entry costing 400, as 524400 is over the budget, but not by one costing 288, which would
        // still have fitted.
        EXPECT_GT(cost + EntryCost(next.ByteSizeLong()), kReplyBudget) << "reply " << r;
      }
    }
  }
  EXPECT_TRUE(big_alone);
  // Equality covers both directions: no process is missing, and none is doubled or foreign.
  EXPECT_EQ(seen, std::multiset<api::UUID>(ids.begin(), ids.end()));

  // The counts of the same processes, and of none.
  ProcessQueryRequest summary;
  *summary.mutable_filter() = nothing;
  auto no_counts = Stream(&ProcessClient::QuerySummary, summary);
  ASSERT_FALSE(no_counts.err) << RPCFailure(no_counts.err);
  EXPECT_TRUE(no_counts.replies.empty());
  *summary.mutable_filter() = OfEmitter();
  auto counts = Stream(&ProcessClient::QuerySummary, summary);
  ASSERT_FALSE(counts.err) << RPCFailure(counts.err);
  ASSERT_EQ(counts.replies.size(), 1u);
  // Counts are added up by status, because the listing may split one status over several entries
  // by pipeline, emitter and acknowledgement.
  std::map<vesk::Process_Status, uint64_t> by_status;
  for (const auto& e : counts.replies[0].entries()) {
    EXPECT_EQ(e.emitterid(), emitter_.ToBytes());
    EXPECT_EQ(e.pipelineid(), "");
    EXPECT_FALSE(e.resultacked());
    by_status[e.status()] += e.count();
  }
  // Of the 2000 processes one was set to ERROR above, which leaves 1999 running.
  EXPECT_EQ(by_status, (std::map<vesk::Process_Status, uint64_t>{{vesk::Process::RUNNING, 1999},
                                                                 {vesk::Process::ERROR, 1}}));

  // The record of one stored process, field by field.
  vesk::ProcessFilter one;
  // This process was not touched since it was stored, so it must still be RUNNING with a nil
  // pipeline and group.
  one.add_id(ids[7].ToBytes());
  auto got = Query(one);
  ASSERT_FALSE(got.err) << RPCFailure(got.err);
  ASSERT_EQ(got.replies.size(), 1u);
  ASSERT_EQ(got.replies[0].processlist_size(), 1);
  const vesk::Process& p = got.replies[0].processlist(0);
  const auto stored = storages_->processes->GetProcess(ctx_, ids[7]);
  ASSERT_TRUE(stored);
  EXPECT_EQ(p.triggeremitterid(), emitter_.ToBytes());
  EXPECT_EQ(p.triggerenvelopeid(), stored->TriggerEnvelopeID.ToBytes());
  EXPECT_EQ(p.pipelineid(), "") << "the nil pipeline travels as no bytes";
  EXPECT_EQ(p.groupid(), "");
  // The seconds and the nanoseconds are compared apart, so a time cut to whole seconds on the way
  // would show.
  EXPECT_EQ(p.createdat().seconds(), stored->CreatedAt.Unix());
  EXPECT_EQ(p.createdat().nanos(), stored->CreatedAt.Nanosecond());
  EXPECT_EQ(p.status(), vesk::Process::RUNNING);
  // The text must match byte for byte what StateJSON gives for the state read now, not just hold
  // the same values.
  EXPECT_EQ(p.state(), StateJSON(storages_->processes->GetState(ctx_, ids[7])));
  EXPECT_EQ(Json::parse(p.state())["Status"], "RUNNING");
}

TEST_F(ProcessControlTest, Control) {
  const api::UUID id = Processes(1, vesk::Process::RUNNING).at(0);
  // Takes the ID as raw bytes so that empty and malformed ones can be sent as well.
  auto control = [&](const std::string& process_id, ProcessControlRequest::Command command) {
    ProcessControlRequest r;
    r.set_processid(process_id);
    r.set_command(command);
    return ctl_->Process->Control(r);
  };
  // The steps share one process and build on each other: RUNNING to PAUSED, back to RUNNING, then
  // to ERROR. Their order must stay, and the final ERROR is what the "ended" refusal below needs.
  struct Change {
    ProcessControlRequest::Command command;
    vesk::Process_Status status;
    std::string reason;
  } changes[] = {
      {ProcessControlRequest::PAUSE, vesk::Process::PAUSED, ""},
      {ProcessControlRequest::RESUME, vesk::Process::RUNNING, ""},
      {ProcessControlRequest::CANCEL, vesk::Process::ERROR, "Canceled: Canceled by user"},
  };
  for (const auto& c : changes) {
    SCOPED_TRACE(ProcessControlRequest::Command_Name(c.command));
    auto err = control(id.ToBytes(), c.command);
    // Fatal on purpose of the sequence: after a failed step the next would start from the wrong
    // status.
    ASSERT_FALSE(err) << RPCFailure(err);
    const auto st = storages_->processes->GetState(ctx_, id);
    EXPECT_EQ(st.Status, c.status);
    EXPECT_EQ(st.StatusReason, c.reason);
  }

  // A second process that is still running, so that REPLAY and NONE are refused for the command
  // itself and not for the status.
  const api::UUID other = Processes(1, vesk::Process::RUNNING).at(0);
  // The error type is checked as well as the text. An empty ID counts as the nil ID and is a
  // CLIENT error for an unknown process, while 15 bytes cannot be converted and give a SERVER
  // error.
  struct Refusal {
    const char* what;
    std::string id;
    ProcessControlRequest::Command command;
    ::busrpc::Error::Type type;
    std::string text;
  } refusals[] = {
      {"empty id", "", ProcessControlRequest::PAUSE, ::busrpc::Error::CLIENT,
       "no such process: 00000000-0000-0000-0000-000000000000"},
      {"15 bytes", std::string(15, 'x'), ProcessControlRequest::PAUSE, ::busrpc::Error::SERVER, "Invalid UUID"},
      {"replay", other.ToBytes(), ProcessControlRequest::REPLAY, ::busrpc::Error::CLIENT, "invalid command: REPLAY"},
      {"none", other.ToBytes(), ProcessControlRequest::NONE, ::busrpc::Error::CLIENT, "invalid command: NONE"},
      {"ended", id.ToBytes(), ProcessControlRequest::RESUME, ::busrpc::Error::CLIENT,
       "invalid state transition: ERROR -> RUNNING"},
  };
  for (const auto& c : refusals) {
    SCOPED_TRACE(c.what);
    ExpectRefused(control(c.id, c.command), c.type, c.text);
  }
  // The refused commands must have left the running process as it was.
  EXPECT_EQ(StatusOf(other), vesk::Process::RUNNING);
}

// A process that has ended, failed or done, is not cancelled: the refusal
// names its status, and its reason and post-mortem state stay.
TEST_F(ProcessControlTest, CancelOfAnEndedProcessChangesNothing) {
  // The two refusals come from different places: Control itself turns down a cancel of a failed
  // process, while the step from DONE to ERROR is turned down by the storage.
  struct Case {
    vesk::Process_Status status;
    std::string text;
  } cases[] = {
      {vesk::Process::ERROR, "invalid state transition: ERROR -> ERROR"},
      {vesk::Process::DONE, "invalid state transition: DONE -> ERROR"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(vesk::Process_Status_Name(c.status));
    // Each case gets a process of its own, first running and then brought to its end with a reason
    // that can be recognised later.
    const api::UUID id = Processes(1, vesk::Process::RUNNING).at(0);
    ASSERT_FALSE(storages_->processes->SetStatus(ctx_, id, c.status, "the first end"));
    // The stored state is read, changed and written back, so only the status and the comment
    // differ from what the end of the process recorded.
    storage::PostMortemState pm = storages_->processes->GetPostMortemState(ctx_, id);
    pm.Status = vesk::PMProcess_Status_CLOSED;
    pm.Comment = "looked at";
    storages_->processes->SetPostMortemState(ctx_, id, pm);

    ProcessControlRequest r;
    r.set_processid(id.ToBytes());
    r.set_command(ProcessControlRequest::CANCEL);
    ExpectRefused(ctl_->Process->Control(r), ::busrpc::Error::CLIENT, c.text);
    const auto st = storages_->processes->GetState(ctx_, id);
    EXPECT_EQ(st.Status, c.status);
    // A cancel that got through would have put its own "Canceled" reason here.
    EXPECT_EQ(st.StatusReason, "the first end");
    const auto after = storages_->processes->GetPostMortemState(ctx_, id);
    // A second recording of the failure could reopen the post-mortem entry or drop its comment, so
    // both are checked after the refusal.
    EXPECT_EQ(after.Status, vesk::PMProcess_Status_CLOSED);
    EXPECT_EQ(after.Comment, "looked at");
  }
}

TEST_F(ProcessControlTest, ExportAndReplay) {
  ExpectRefused(ctl_->Process->Export(ProcessExportRequest()).error(), ::busrpc::Error::CLIENT,
                "'Process.Export' is no longer available. Please use 'Process.ExportStream'");

  const auto done_frags = services::testing::Fragments(services::testing::NewID(), "vesk.test", 1, 64);
  process::Process done = LineProcess(done_frags, done_frags.size());
  ASSERT_FALSE(storages_->processes->SetStatus(ctx_, done.ID, vesk::Process::DONE, ""));
  const auto old = storages_->processes->GetProcess(ctx_, done.ID);
  ASSERT_TRUE(old);
  // Guards the comparison of pipeline IDs below, which would prove nothing if both were empty.
  ASSERT_FALSE(old->PipelineID.IsZero());

  ProcessReplayRequest replay;
  replay.mutable_process()->set_id(done.ID.ToBytes());
  auto made = ctl_->Process->Replay(replay);
  ASSERT_TRUE(made.ok()) << RPCFailure(made.error());
  const api::UUID fresh = api::MustUUIDFromBytes(made->id());
  EXPECT_NE(fresh, done.ID);
  EXPECT_EQ(made->groupid(), done.ID.ToBytes()) << "the group of a first process is that process";
  // The group and the replayed process are the same ID here because the original is the first of
  // its group.
  EXPECT_EQ(made->replayof(), done.ID.ToBytes());
  EXPECT_EQ(made->pipelineid(), old->PipelineID.ToBytes());
  EXPECT_EQ(made->triggerenvelopeid(), done.TriggerEnvelopeID.ToBytes());
  // The status is not fixed by the test; what counts is that the text and the enumeration of the
  // record agree.
  EXPECT_EQ(Json::parse(made->state())["Status"], api::String(made->status()));
  const auto stored = storages_->processes->GetProcess(ctx_, fresh);
  ASSERT_TRUE(stored);
  // The group must be in the database too, not only in the reply.
  EXPECT_EQ(stored->GroupID, done.ID);

  // A trigger envelope still arriving cannot be replayed; nothing is made.
  const auto part_frags = services::testing::Fragments(services::testing::NewID(), "vesk.test", 2, 64);
  // Two fragments are made and one is stored, so the envelope is incomplete.
  process::Process partial = LineProcess(part_frags, 1);
  replay.mutable_process()->set_id(partial.ID.ToBytes());
  auto refused = ctl_->Process->Replay(replay);
  ASSERT_FALSE(refused.ok());
  // A search that must match at position 0 is a test of the beginning only, so the end of the
  // message may vary.
  EXPECT_EQ(RPCFailure(refused.error()).rfind("CLIENT: could not replay process: trigger envelope is not complete", 0),
            0u)
      << RPCFailure(refused.error());
  vesk::ProcessFilter replays;
  // Looks for replays of the refused process, to show that the refusal came before a new one was
  // stored.
  replays.add_replayof(partial.ID.ToBytes());
  auto none = Query(replays);
  ASSERT_FALSE(none.err) << RPCFailure(none.err);
  EXPECT_TRUE(none.replies.empty());

  const api::UUID ghost = *api::UUIDV4();
  replay.mutable_process()->set_id(ghost.ToBytes());
  ExpectRefused(ctl_->Process->Replay(replay).error(), ::busrpc::Error::CLIENT,
                "could not get process: no such process: " + ghost.String());
}

TEST_F(ProcessControlTest, Purge) {
  // A purge without IDs answers with one message whose fields all have their defaults, which
  // encodes to zero bytes.
  auto empty = Stream(&ProcessClient::Purge, ProcessPurgeRequest());
  ASSERT_FALSE(empty.err) << RPCFailure(empty.err);
  ASSERT_EQ(empty.replies.size(), 1u);
  EXPECT_EQ(empty.replies[0].ByteSizeLong(), 0u) << empty.replies[0].ShortDebugString();

  // Of 450, every third still running; all with a job.
  auto done = Processes(150, vesk::Process::DONE, true);
  auto failed = Processes(150, vesk::Process::ERROR, true);
  auto running = Processes(150, vesk::Process::RUNNING, true);
  std::vector<api::UUID> ended(done);
  ended.insert(ended.end(), failed.begin(), failed.end());
  std::vector<api::UUID> order;
  std::vector<uint32_t> expected;  // progression after each batch of 200
  uint32_t removed = 0;
  for (size_t i = 0, e = 0, r = 0; i < 450; ++i) {
    // The order repeats two ended processes and one running, so the batches mix removable and kept
    // ones. After 200, 400 and 450 IDs the removed ones add up to 134, 267 and 300.
    const bool ends = i % 3 != 2;
    order.push_back(ends ? ended[e++] : running[r++]);
    removed += ends ? 1 : 0;
    // The second condition adds the last, short batch of 50. These expectations hold for batches
    // of 200 whose results arrive in request order.
    if ((i + 1) % 200 == 0 || i + 1 == 450) expected.push_back(removed);
  }
  ASSERT_EQ(removed, 300u);

  ProcessPurgeRequest bad;
  // A valid ID stands before the malformed one, so the count of jobs below would show a purge that
  // began before all IDs were converted.
  bad.add_processids(order[0].ToBytes());
  bad.add_processids(std::string(15, 'x'));
  ExpectRefused(Stream(&ProcessClient::Purge, bad).err, ::busrpc::Error::SERVER, "Invalid UUID");
  // Each ended process was stored with one job, so 300 jobs mean that nothing has gone.
  EXPECT_EQ(services::testing::CountJobs(*storages_, ended), 300u) << "a refused purge removed something";

  ProcessPurgeRequest purge;
  for (const auto& id : order) purge.add_processids(id.ToBytes());
  auto got = Stream(&ProcessClient::Purge, purge);
  ASSERT_FALSE(got.err) << RPCFailure(got.err);
  ASSERT_EQ(got.replies.size(), expected.size());
  for (size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(got.replies[i].progression(), expected[i]) << "batch " << i;
    // The maximum is the number of IDs asked for, so the last reply says 300 of 450 although the
    // purge is complete.
    EXPECT_EQ(got.replies[i].maxprogression(), 450u);
    EXPECT_EQ(got.replies[i].message(), "");
  }
  for (const auto& id : ended) EXPECT_FALSE(storages_->processes->GetProcess(ctx_, id)) << id.String();
  // Processes still running are passed over without an error, and the last check below shows that
  // they keep their jobs.
  for (const auto& id : running) EXPECT_TRUE(storages_->processes->GetProcess(ctx_, id)) << id.String();
  EXPECT_EQ(services::testing::CountJobs(*storages_, ended), 0u);
  EXPECT_EQ(services::testing::CountJobs(*storages_, running), 150u);
}

// Holds the joined text for parsing beside the single chunks, whose sizes and progress are checked
// apart.
struct Exported {
  std::string data;
  std::vector<OctetStreamList> chunks;
  utils::Error err;
};

TEST_F(ProcessControlTest, ExportStream) {
  // Also checks the form of each stream it reads: one chunk to a reply, with indexes that count up
  // from 0 without a gap.
  auto exportOf = [&](const ProcessExportRequest& r) {
    Exported out;
    auto s = Stream(&ProcessClient::ExportStream, r);
    out.err = s.err;
    out.chunks = s.replies;
    for (size_t i = 0; i < out.chunks.size(); ++i) {
      EXPECT_EQ(out.chunks[i].chunks_size(), 1);
      // The expectation above does not end the loop, so a reply without exactly one chunk is
      // stepped over before it is indexed.
      if (out.chunks[i].chunks_size() != 1) continue;
      EXPECT_EQ(out.chunks[i].chunks(0).index(), static_cast<int64_t>(i));
      out.data += out.chunks[i].chunks(0).data();
    }
    return out;
  };

  auto empty = exportOf(ProcessExportRequest());
  ASSERT_FALSE(empty.err) << RPCFailure(empty.err);
  ASSERT_EQ(empty.chunks.size(), 1u);
  // Even without processes the text is a complete JSON array.
  EXPECT_EQ(empty.data, "[\n  \n]");
  EXPECT_EQ(empty.chunks[0].progression(), 0);
  EXPECT_EQ(empty.chunks[0].maxprogression(), 0);

  // An envelope of 1.2 MB makes an object larger than one chunk.
  const auto frags = services::testing::Fragments(services::testing::NewID(), "vesk.test", 3, 400000);
  process::Process big = LineProcess(frags, frags.size());
  ASSERT_FALSE(storages_->processes->SetStatus(ctx_, big.ID, vesk::Process::DONE, ""));
  ProcessExportRequest full;
  full.add_processids(big.ID.ToBytes());
  full.set_exportfull(true);
  auto got = exportOf(full);
  ASSERT_FALSE(got.err) << RPCFailure(got.err);
  // The 1.2 MB envelope has to be spread over at least two chunks, or the size checks below would
  // test little.
  ASSERT_GE(got.chunks.size(), 2u);
  for (size_t i = 0; i < got.chunks.size(); ++i) {
    const size_t n = got.chunks[i].chunks(0).data().size();
    EXPECT_LE(n, kExportChunkBuffer) << "chunk " << i;
    // The last chunk carries whatever remains and may be shorter, so the lower bound applies to
    // the ones before it.
    if (i + 1 < got.chunks.size()) { EXPECT_GE(n, kExportChunkSend) << "chunk " << i; }
    EXPECT_EQ(got.chunks[i].progression(), 1);
    EXPECT_EQ(got.chunks[i].maxprogression(), 1);
  }
  // Fixes the opening of the array and the indentation, which a comparison of parsed JSON would
  // not notice.
  EXPECT_EQ(got.data.rfind("[\n  {\n    \"id\": ", 0), 0u) << got.data.substr(0, 40);
  // The options for the reference export made here must ask for the same parts as the full
  // request, or the two objects differ.
  process::ExportRequest what{true, true, true, true, 0, vesk::LogLevel::NOTICE};
  client::utils::JSONStream local;
  // Loaded again because big was read before its status became DONE.
  auto reloaded = storages_->processManager->Get(ctx_, big.ID);
  ASSERT_TRUE(reloaded.ok()) << reloaded.error().message();
  ASSERT_FALSE(process::ExportJSONStream(ctx_, *reloaded, local, *storages_->envelopes, *storages_->jobs, *storages_->logs,
                                         logger::BaseLogger(), what));
  const Json whole = Json::parse(got.data);
  ASSERT_TRUE(whole.is_array());
  ASSERT_EQ(whole.size(), 1u);
  EXPECT_TRUE(whole[0].contains("envelopes"));
  // Where they differ, not the megabytes of both.
  std::string paths;
  // The diff lists the operations that turn one object into the other; joining only their paths
  // keeps a failure readable, and no path means equality.
  for (const auto& op : Json::diff(Json::parse(local.Buffer()), whole[0])) paths += op["path"].get<std::string>() + " ";
  EXPECT_EQ(paths, "");

  // The second of three unknown: the first object, then the failure.
  const api::UUID ghost = *api::UUIDV4();
  // A valid process after the unknown one, which must not appear in the output.
  const api::UUID third = Processes(1, vesk::Process::DONE).at(0);
  ProcessExportRequest three;
  three.add_processids(big.ID.ToBytes());
  three.add_processids(ghost.ToBytes());
  three.add_processids(third.ToBytes());
  auto cut = exportOf(three);
  ExpectRefused(cut.err, ::busrpc::Error::CLIENT, "no such process: " + ghost.String());
  ASSERT_FALSE(cut.chunks.empty());
  // The last chunk still reports one finished process of three, although the stream ends with an
  // error.
  EXPECT_EQ(cut.chunks.back().progression(), 1);
  EXPECT_EQ(cut.chunks.back().maxprogression(), 3);
  // A failed export stops before the closing bracket, so the text as received is not valid JSON.
  // Adding the bracket here makes the part before the failure readable.
  const Json first = Json::parse(cut.data + "\n]");
  ASSERT_EQ(first.size(), 1u) << "the array must hold the first object only";
  EXPECT_EQ(first[0]["id"], big.ID.String());

  ProcessExportRequest malformed;
  malformed.add_processids(std::string(15, 'x'));
  auto refused = exportOf(malformed);
  ExpectRefused(refused.err, ::busrpc::Error::SERVER, "Invalid UUID");
  // Malformed IDs are refused before the first chunk is sent, unlike unknown ones, which cut the
  // stream midway.
  EXPECT_TRUE(refused.chunks.empty());
}

// Many processes, each with its lists, read a group at a time: the array
// holds in request order what the export of each one alone gives, and an
// unknown identifier in a later group ends it after the ones before.
TEST_F(ProcessControlTest, ExportStreamOfManyEqualsTheOneByOneExports) {
  // Two full groups and seven more, so the export crosses two group borders and ends with a partly
  // filled group.
  const size_t n = kExportLoadGroupWithLists * 2 + 7;
  auto ids = Processes(n, vesk::Process::DONE, true);
  ASSERT_EQ(ids.size(), n);
  // Not in creation order, with lists of different lengths.
  std::reverse(ids.begin(), ids.begin() + static_cast<std::ptrdiff_t>(n / 2));
  ASSERT_FALSE(storages_->processes->SetStatus(ctx_, ids[3], vesk::Process::DONE, ""));
  for (size_t i = 0; i < n; i += 3) {
    // The lists differ in length from one process to the next: indexes 0, 3, 6 and 9 get 1, 4, 3
    // and 2 entries, and those not divisible by three get none.
    for (size_t k = 0; k <= i % 4; ++k) {
      vesk::LogEntry e;
      e.set_processid(ids[i].ToBytes());
      e.set_nodeid("w");
      // Each entry of a process is a second later than the one before, which gives the list a
      // definite order.
      e.mutable_message()->mutable_time()->set_seconds(1700000000 + static_cast<int64_t>(k));
      e.mutable_message()->set_level(k % 2 ? vesk::ERROR : vesk::NOTICE);
      e.mutable_message()->set_text("message " + std::to_string(k));
      storages_->logs->Log(ctx_, e);
    }
    // Acknowledged and unacknowledged processes now alternate within a group, so a state given to
    // the wrong process would show in the comparison.
    storages_->processes->AckResult(ctx_, ids[i]);
  }
  // Goes to the last process, which lies in the last and partly filled group. The angle brackets
  // and the 7000 nanoseconds test escaping and fractions of a second.
  storages_->processes->SetPostMortemState(ctx_, ids[n - 1], {vesk::ERROR, vesk::PMProcess_Status_NEW, "<later>",
                                                              utils::Time::FromUnix(1700000000, 7000)});

  // The error comes back through the pointer so that the text received before a failure can still
  // be examined.
  auto exported = [&](const std::vector<api::UUID>& which, utils::Error* err) {
    ProcessExportRequest r;
    for (const auto& id : which) r.add_processids(id.ToBytes());
    r.set_exportfull(true);
    auto s = Stream(&ProcessClient::ExportStream, r);
    *err = s.err;
    std::string data;
    for (const auto& c : s.replies) data += c.chunks(0).data();
    return data;
  };
  Json want = Json::array();
  process::ExportRequest what{true, true, true, true, 0, vesk::LogLevel::NOTICE};
  // The reference is built from one process at a time and so does not depend on how the server
  // loads its groups.
  for (const auto& id : ids) {
    auto p = storages_->processManager->Get(ctx_, id);
    ASSERT_TRUE(p.ok()) << p.error().message();
    client::utils::JSONStream one;
    ASSERT_FALSE(process::ExportJSONStream(ctx_, *p, one, *storages_->envelopes, *storages_->jobs, *storages_->logs,
                                           logger::BaseLogger(), what));
    want.push_back(Json::parse(one.Buffer()));
  }
  utils::Error err;
  const Json got = Json::parse(exported(ids, &err));
  ASSERT_FALSE(err) << RPCFailure(err);
  ASSERT_EQ(got.size(), n);
  for (size_t i = 0; i < n; ++i) {
    std::string paths;
    // Comparing index by index also checks the order of the array, and a failure names the process
    // and the differing paths.
    for (const auto& op : Json::diff(want[i], got[i])) paths += op["path"].get<std::string>() + " ";
    EXPECT_EQ(paths, "") << "process " << i;
  }
  // Each process was stored with one job, so an empty list here would mean that the comparison ran
  // on processes without lists.
  EXPECT_EQ(got[0]["jobs"].size(), 1u);
  EXPECT_EQ(got[n - 1]["postmortem_state"], want[n - 1]["postmortem_state"]);

  std::vector<api::UUID> cut = ids;
  // Five places into the second group, so the failure comes after one whole group and part of
  // another.
  const size_t at = kExportLoadGroupWithLists + 5;
  const api::UUID ghost = *api::UUIDV4();
  cut.insert(cut.begin() + static_cast<std::ptrdiff_t>(at), ghost);
  const std::string partial = exported(cut, &err);
  ExpectRefused(err, ::busrpc::Error::CLIENT, "no such process: " + ghost.String());
  const Json before = Json::parse(partial + "\n]");
  // Exactly the objects before the unknown ID must have been sent: the full first group and five
  // of the second.
  ASSERT_EQ(before.size(), at);
  // The ID was inserted at position at, so the entries before it keep their places and the last
  // object must be the one right before it.
  EXPECT_EQ(before[at - 1]["id"], ids[at - 1].String());
}

}  // namespace
}  // namespace vesk::control
