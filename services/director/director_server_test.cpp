// The Director bus service on the SQL storages of a test database: ends
// refused before any write, an end that keeps the job's bookkeeping and
// records the node end, ends checked against the job's state, log writes, the detached-job listing with first
// fragments, and how its failures reach a bus caller.
#include "services/director/director_server.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "client/api/busrpc/rpc.h"
#include "client/api/busrpc/testing_helpers.h"
#include "client/api/records.h"
#include "client/logger/writer.h"
#include "process/process.h"
#include "services/testing/fragments.h"
#include "services/testing/jobs.h"
#include "services/testing/pipeline.h"
#include "services/testing/storages.h"
#include "storage/envelope_storage.h"
#include "storage/job_storage.h"
#include "storage/log_storage.h"
#include "storage/process_storage.h"
#include "testutils/pg/pg.h"

namespace vesk::services::director {
namespace {

using testing::Fragments;
using testing::NewID;
using testing::Storages;

// Given both to the pipeline and to the envelopes stored for it, so that the two agree.
constexpr const char* kType = "vesk.test";

// The tests call the server directly, except the bus one at the end, and look at the same storages
// for what it wrote. They act mostly as actor w, whose job sits between the emitter em and the
// consumer c.
class DirectorServerTest : public testutils::PgTest {
 protected:
  void SetUp() override {
    PgTest::SetUp();
    // A skip or a fatal failure in the base SetUp returns from that function only, so it has to be
    // asked for here, before the database is opened.
    if (IsSkipped() || HasFatalFailure()) return;
    // Set before the storages and the server are made, since both are given this logger; what they
    // log can then be searched in `lines`.
    log = logger::BaseLogger(lines);
    auto s = Storages::Open(Dsn(), true, log);
    ASSERT_TRUE(s.ok()) << s.error().message();
    st = *s;
    em = testing::StoreActor(*st, "em", vesk::Actor::EMITTER).value();
    w = testing::StoreActor(*st, "w", vesk::Actor::WORKER).value();
    c = testing::StoreActor(*st, "c", vesk::Actor::CONSUMER).value();
    wID = api::GetIDAsUUID(w);
    auto p = testing::ActivatePipeline(*st, "line", testing::LinePipeline("em", "w", "c", kType));
    ASSERT_TRUE(p.ok()) << p.error().message();
    // The server shares its storages with `st`, so a test reads back through `st` what the server
    // stored and can change a job's state under it between two calls.
    server = std::make_shared<DirectorServer>(ServerDeps{log, st->envelopes, st->logs, st->jobs, st->processManager});
  }

  // A process whose worker node has its input (`fragments`, or a small
  // envelope) and whose worker job is stored RUNNING after two attempts.
  process::Process WithWorkerJob(std::vector<vesk::Envelope> fragments = {}, bool detached = false) {
    // A new envelope ID on each call, so that a test can make several processes whose inputs do
    // not mix.
    if (fragments.empty()) fragments = Fragments(NewID(), kType, 1, 10);
    auto p = testing::RoutedProcess(*st, em, fragments, kType);
    // Raised rather than asserted: ASSERT macros return nothing and so cannot be used in a
    // function that returns a value.
    if (!p.ok()) throw utils::Exception(p.error());
    storage::JobState state;
    state.CreatedAt = utils::Time::FromUnix(1700000000, 0);
    state.Status = vesk::ActorProcessingState::RUNNING;
    state.Detached = detached;
    // The job names its input envelope by the ID in the first fragment. The test of an input given
    // up replaces this list to make the job one that ran on the envelope cut short.
    state.EnvelopeIDs = {api::MustUUIDFromBytes(fragments.front().id())};
    // The first attempt's time marks the job as offered to its actor. Without it a PENDING job
    // cannot be ended, whatever its attempt count says.
    state.FirstAttempt = utils::Time::FromUnix(1700000002, 0);
    state.AttemptCount = 2;
    st->jobs->NewJob(ctx, WorkerJob(*p), state);
    st->jobs->SetState(ctx, WorkerJob(*p), state);  // the attempts, which NewJob does not store
    return *p;
  }
  // A job's key is the process, the actor's UUID and the node's name. The actor and its node are
  // both called "w" here, but the key holds the actor by its UUID.
  storage::JobID WorkerJob(const process::Process& p) const { return {p.ID, {wID, "w"}}; }

  // Builds an actor's end for any process and node, also ones that do not exist, so that the
  // refusals can be tried. Without `texts` the end carries no messages.
  static vesk::ActorProcessingState End(const api::UUID& process, const std::string& node,
                                        vesk::ActorProcessingState_Status status,
                                        const std::vector<std::string>& texts = {}) {
    vesk::ActorProcessingState s;
    s.mutable_context()->set_processid(process.ToBytes());
    s.mutable_context()->set_nodeid(node);
    s.set_status(status);
    for (const auto& t : texts) {
      auto* m = s.add_messages();
      // WARNING is above the NOTICE threshold with which the messages are read back, so they are
      // not filtered out there.
      m->set_level(vesk::WARNING);
      m->set_text(t);
    }
    return s;
  }

  // Everything an end or a log write could change.
  std::string Written() const {
    // Comparing this string before and after a call shows added log or process entries by their
    // counts, and a changed job by its status, detached flag and attempt count. The jobs are
    // ordered by id, as SQL promises no order otherwise. Other columns of a job are not covered,
    // so tests that care about them compare the whole JobState as well.
    return st->Raw("SELECT count(*) FROM log_entry") + " log entries, " +
           st->Raw("SELECT count(*) FROM process_log_entry") + " process entries, jobs " +
           st->Raw("SELECT string_agg(status || ' ' || detached::text || ' ' || attempt_count::text, ',' ORDER BY id) "
                   "FROM job");
  }

  // Picks the node ends out of the process's log and skips its other entries. Repeated ends are
  // kept, so that a node ended twice shows as two elements.
  std::vector<storage::ProcessNodeEnd> NodeEnds(const api::UUID& process) const {
    std::vector<storage::ProcessNodeEnd> out;
    for (const auto& e : st->processes->GetProcessLogEntries(ctx, process)) {
      if (e.ProcessNodeEnd) out.push_back(*e.ProcessNodeEnd);
    }
    return out;
  }

  utils::Context ctx = utils::Context::Background();
  std::shared_ptr<logger::BufferWriter> lines = std::make_shared<logger::BufferWriter>();
  logger::BaseLogger log;
  std::shared_ptr<Storages> st;
  vesk::Actor em, w, c;
  api::UUID wID;
  std::shared_ptr<DirectorServer> server;
};

// The job is RUNNING and could be ended, so each case is refused for the one thing wrong in its
// request. Each carries a message, which would raise the log entry count if messages were written
// before the checks.
TEST_F(DirectorServerTest, RefusedEndsWriteNothing) {
  const process::Process p = WithWorkerJob();
  const api::UUID unknown = NewID();
  struct Case {
    std::string name;
    std::string actor;
    vesk::ActorProcessingState state;
    std::string want;
  };
  // The last two cases each change one part of the job's key: w at node "c", then c at node "w".
  // Either way no job is found, and the error gives the key looked for as process/actor/node.
  const std::vector<Case> cases = {
      {"running", wID.String(), End(p.ID, "w", vesk::ActorProcessingState::RUNNING, {"m"}), "invalid status: RUNNING"},
      {"pending", wID.String(), End(p.ID, "w", vesk::ActorProcessingState::PENDING, {"m"}), "invalid status: PENDING"},
      {"unknown process", wID.String(), End(unknown, "w", vesk::ActorProcessingState::SUCCESS, {"m"}),
       "no such process: " + unknown.String()},
      {"another node", wID.String(), End(p.ID, "c", vesk::ActorProcessingState::SUCCESS, {"m"}),
       "no such job: " + p.ID.String() + "/" + wID.String() + "/c"},
      {"another actor", api::GetIDAsUUID(c).String(), End(p.ID, "w", vesk::ActorProcessingState::ERROR, {"m"}),
       "no such job: " + p.ID.String() + "/" + api::GetIDAsUUID(c).String() + "/w"},
  };
  const std::string before = Written();
  for (const auto& tc : cases) {
    utils::Error err = server->ProcessingEnd(ctx, tc.actor, tc.state);
    EXPECT_EQ(err.message(), tc.want) << tc.name;
    EXPECT_EQ(Written(), before) << tc.name;
  }
  // An actor identifier that does not parse is expected back as a returned error, since an
  // exception would fail the test. Its text is left open.
  EXPECT_TRUE(server->ProcessingEnd(ctx, "not an actor", End(p.ID, "w", vesk::ActorProcessingState::SUCCESS)));
  EXPECT_EQ(Written(), before);
}

TEST_F(DirectorServerTest, AnEndKeepsTheJobsBookkeepingAndEndsTheNodeOnce) {
  const process::Process p = WithWorkerJob();
  // Read back instead of built by hand, so that the comparison below starts from the values as the
  // database keeps them.
  const storage::JobState stored = st->jobs->GetState(ctx, WorkerJob(p));

  ASSERT_FALSE(server->ProcessingEnd(ctx, wID.String(),
                                     End(p.ID, "w", vesk::ActorProcessingState::SUCCESS, {"first", "second"})));

  // Reading from NOTICE up includes the two WARNING messages. They must come back in the order in
  // which the end listed them, under the actor and node that sent them and without an envelope.
  auto messages = st->logs->GetProcessMessages(ctx, p.ID, vesk::NOTICE);
  ASSERT_EQ(messages.size(), 2u);
  for (size_t i = 0; i < messages.size(); ++i) {
    EXPECT_EQ(messages[i].message().text(), i == 0 ? "first" : "second");
    EXPECT_EQ(messages[i].message().level(), vesk::WARNING);
    EXPECT_TRUE(messages[i].envelopeid().empty());
    EXPECT_EQ(messages[i].actorid(), wID.ToBytes());
    EXPECT_EQ(messages[i].nodeid(), "w");
  }

  // Only two fields may differ from the stored state: the status, and Detached, which the actor's
  // own end turns from false to true. The creation time, the envelope IDs, the first attempt and
  // the count of 2 must survive, so the end has to work on the stored state and not on a fresh
  // one.
  storage::JobState want = stored;
  want.Status = vesk::ActorProcessingState::SUCCESS;
  want.Detached = true;
  EXPECT_EQ(st->jobs->GetState(ctx, WorkerJob(p)), want);
  const storage::ProcessNodeEnd end{{wID, "w"}, vesk::ActorProcessingState::SUCCESS};
  EXPECT_EQ(NodeEnds(p.ID), std::vector<storage::ProcessNodeEnd>{end});

  // An actor retrying its end: answered as the first time, and nothing is
  // written again.
  const std::string written = Written();
  // The retry carries a message the first end did not have. Were it logged, the count of log
  // entries would go from 2 to 3 and the comparison with `written` would fail.
  ASSERT_FALSE(server->ProcessingEnd(ctx, wID.String(), End(p.ID, "w", vesk::ActorProcessingState::SUCCESS, {"m"})));
  EXPECT_EQ(st->jobs->GetState(ctx, WorkerJob(p)), want);
  EXPECT_EQ(NodeEnds(p.ID), std::vector<storage::ProcessNodeEnd>{end});
  EXPECT_EQ(Written(), written);
}

// An end is checked against the job's stored state: the status it has
// already is answered as done, another end of an ended job and the end of
// a job never offered to the actor are refused; neither writes anything.
TEST_F(DirectorServerTest, AnEndIsCheckedAgainstTheJobsState) {
  using S = vesk::ActorProcessingState;
  // `stored` and `offered` set up the job, `end` is what the actor then sends.
  struct Case {
    std::string name;
    S::Status stored;
    bool offered;
    S::Status end;
    std::string want;  // %s for the job; empty: accepted
  };
  const std::vector<Case> cases = {
      {"ended, the same end", S::SUCCESS, true, S::SUCCESS, ""},
      {"failed, the same end", S::ERROR, true, S::ERROR, ""},
      {"ended, another end", S::SUCCESS, true, S::ERROR, "job %s has ended already: SUCCESS"},
      {"failed, another end", S::ERROR, true, S::SUCCESS, "job %s has ended already: ERROR"},
      {"never offered", S::PENDING, false, S::ERROR, "job %s is PENDING: it was never offered to its actor"},
  };
  // Each case gets a process and job of its own, so that no state is left over from the case
  // before.
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    const process::Process p = WithWorkerJob();
    storage::JobState state = st->jobs->GetState(ctx, WorkerJob(p));
    state.Status = tc.stored;
    // An empty time means never offered. The attempt count stays at 2 even then, so the refusal of
    // the PENDING job cannot rest on the count.
    state.FirstAttempt = tc.offered ? utils::Time::FromUnix(1700000002, 0) : utils::Time();
    st->jobs->SetState(ctx, WorkerJob(p), state);
    // As stored: the attempt count never goes back.
    state = st->jobs->GetState(ctx, WorkerJob(p));
    // The process's own status is compared as well, because Written does not cover it.
    const auto status = st->processes->GetState(ctx, p.ID).Status;
    const std::string before = Written();
    // The message must be dropped in the accepted cases too: a repeated end is answered without an
    // error but adds nothing to the log.
    utils::Error err = server->ProcessingEnd(ctx, wID.String(), End(p.ID, "w", tc.end, {"m"}));
    std::string want = tc.want;
    // The cases are listed before their processes exist, so the job's key is filled in only now.
    if (auto at = want.find("%s"); at != std::string::npos) want.replace(at, 2, WorkerJob(p).String());
    EXPECT_EQ(err.message(), want);
    EXPECT_EQ(Written(), before);
    EXPECT_EQ(st->jobs->GetState(ctx, WorkerJob(p)), state);
    EXPECT_EQ(st->processes->GetState(ctx, p.ID).Status, status);
  }

  // A job offered once and given back (its actor too busy, or gone for a
  // while) is still the actor's to end.
  const process::Process p = WithWorkerJob();
  // The status is PENDING as in the refused case above, but the first attempt's time is set, and
  // that makes the end acceptable.
  storage::JobState state = st->jobs->GetState(ctx, WorkerJob(p));
  state.Status = S::PENDING;
  state.FirstAttempt = utils::Time::FromUnix(1700000002, 0);
  state.AttemptCount = 1;
  st->jobs->SetState(ctx, WorkerJob(p), state);
  utils::Error err = server->ProcessingEnd(ctx, wID.String(), End(p.ID, "w", S::ERROR));
  ASSERT_FALSE(err) << err.message();
  EXPECT_EQ(st->jobs->GetState(ctx, WorkerJob(p)).Status, S::ERROR);
  EXPECT_EQ(NodeEnds(p.ID), (std::vector<storage::ProcessNodeEnd>{{{wID, "w"}, S::ERROR}}));
}

// An actor's failure on an input given up for a later one (its producer's
// job ran again) is not the end of a job its runner runs or gives again:
// dropped, nothing written. A detached job has no runner: its end stands.
TEST_F(DirectorServerTest, AFailureOnAnInputGivenUpEndsOnlyADetachedJob) {
  using S = vesk::ActorProcessingState;
  // Both rounds run the same steps and differ only in the detached flag, so the flag alone decides
  // between dropping the end and recording it.
  for (bool detached : {false, true}) {
    SCOPED_TRACE(detached ? "detached" : "the runner's");
    const process::Process p = WithWorkerJob({}, detached);
    const api::UUID cut = NewID(), again = NewID();
    // The same actor and source deliver two envelopes to the process, `cut` on attempt 0 and
    // `again` on attempt 1. The later attempt replaces the earlier, which makes `cut` the input
    // given up.
    for (const auto& [id, attempt] : {std::pair{cut, 0u}, std::pair{again, 1u}}) {
      storage::FragmentSteps steps;
      steps.Received = storage::Reception{p.ID, id, api::GetIDAsUUID(em), p.SourceRef, attempt};
      // The callback returns no targets; the test needs only the two receptions on record.
      auto r = p.processStorage().RecordFragment(ctx, steps, [] { return storage::ComputedTargets{}; });
      ASSERT_TRUE(r.ok()) << r.error().message();
    }
    storage::JobState state = st->jobs->GetState(ctx, WorkerJob(p));
    // Ties the job to the envelope given up. With `again` here instead, the failure would be an
    // ordinary one.
    state.EnvelopeIDs = {cut};
    st->jobs->SetState(ctx, WorkerJob(p), state);
    const std::string before = Written();
    utils::Error err = server->ProcessingEnd(ctx, wID.String(), End(p.ID, "w", S::ERROR, {"cut"}));
    // Expected in both rounds: the actor gets no error even when its end is dropped, so it cannot
    // tell the two apart from the reply.
    ASSERT_FALSE(err) << err.message();
    if (detached) {
      EXPECT_EQ(NodeEnds(p.ID), (std::vector<storage::ProcessNodeEnd>{{{wID, "w"}, S::ERROR}}));
      EXPECT_EQ(st->jobs->GetState(ctx, WorkerJob(p)).Status, S::ERROR);
    } else {
      // The job stays RUNNING with its node open, so that its runner can still give it again on
      // the new envelope.
      EXPECT_EQ(Written(), before);
      EXPECT_TRUE(NodeEnds(p.ID).empty());
      EXPECT_EQ(st->jobs->GetState(ctx, WorkerJob(p)).Status, S::RUNNING);
    }
  }
}

// The runner ends the node in error when the process's pipeline is gone;
// that end must not need the pipeline.
TEST_F(DirectorServerTest, AnEndIsRecordedForAProcessWhosePipelineIsGone) {
  const process::Process p = WithWorkerJob();
  st->Raw("UPDATE process SET pipeline_id = '" + NewID().String() + "' WHERE id = '" + p.ID.String() + "'");
  // Confirms the setup: the manager cannot load this process any more, so an end that went through
  // Get would fail.
  ASSERT_FALSE(st->processManager->Get(ctx, p.ID).ok());
  ASSERT_FALSE(server->ProcessingEnd(ctx, wID.String(),
                                     End(p.ID, "w", vesk::ActorProcessingState::ERROR, {"unknown pipeline"})));
  const storage::ProcessNodeEnd end{{wID, "w"}, vesk::ActorProcessingState::ERROR};
  EXPECT_EQ(NodeEnds(p.ID), std::vector<storage::ProcessNodeEnd>{end});
  EXPECT_EQ(st->jobs->GetState(ctx, WorkerJob(p)).Status, vesk::ActorProcessingState::ERROR);
}

// With an envelope the process must exist; without one, a named process must have this actor's job
// at this node; with neither, the message is written unchecked.
TEST_F(DirectorServerTest, LogChecksTheProcessWithAnEnvelopeAndTheJobWithAProcess) {
  const process::Process p = WithWorkerJob();
  const api::UUID unknown = NewID();
  const api::UUID envelope = p.TriggerEnvelopeID;  // log entries name stored envelopes only
  // A default-constructed UUID in either place stands for none, and the entry is then stored with
  // a null there.
  auto request = [&](const api::UUID& env, const api::UUID& process, const std::string& text) {
    vesk::ActorLogRequest r;
    r.set_envelopeid(env.ToBytes());
    r.mutable_context()->set_processid(process.ToBytes());
    r.mutable_context()->set_nodeid("w");
    r.add_messages()->set_text(text);
    return r;
  };
  struct Case {
    std::string name;
    vesk::ActorLogRequest req;
    std::string want;  // empty: written
  };
  // The first two cases name the same unknown process and differ only in the envelope, which
  // decides whether the process or the job is reported missing.
  const std::vector<Case> cases = {
      {"envelope of an unknown process", request(envelope, unknown, "a"), "no such process: " + unknown.String()},
      {"unknown process", request(api::UUID(), unknown, "b"),
       "no such job: " + unknown.String() + "/" + wID.String() + "/w"},
      {"no process", request(api::UUID(), api::UUID(), "c"), ""},
      {"the job's process", request(api::UUID(), p.ID, "d"), ""},
      {"the job's process with an envelope", request(envelope, p.ID, "e"), ""},
  };
  for (const auto& tc : cases) {
    const std::string before = Written();
    utils::Error err = server->Log(ctx, wID.String(), tc.req);
    EXPECT_EQ(err.message(), tc.want) << tc.name;
    // Only refusals are compared here. What the accepted requests wrote is checked in one go after
    // the loop.
    if (!tc.want.empty()) { EXPECT_EQ(Written(), before) << tc.name; }
  }
  // One text:envelope:process triple for each stored entry, with "-" for null. Texts a and b must
  // be absent, because their requests were refused.
  EXPECT_EQ(st->Raw("SELECT string_agg(convert_from(text, 'UTF8') || ':' || coalesce(envelope_id::text, '-') || ':' || "
                    "coalesce(process_id::text, '-'), ',' ORDER BY id) FROM log_entry"),
            "c:-:-,d:-:" + p.ID.String() + ",e:" + envelope.String() + ":" + p.ID.String());
  // The server also passes an actor's message on to its own logger, not only to the database.
  EXPECT_NE(lines->Contents().find(R"("msg":"d")"), std::string::npos) << lines->Contents();
}

TEST_F(DirectorServerTest, DetachedJobsAreListedInStoringOrderWithTheirFirstFragments) {
  std::vector<vesk::ActorProcessRequest> got;
  auto collect = [&](const vesk::ActorProcessRequest& r) { got.push_back(r); };
  // Having no jobs is not an error: the call succeeds and sends nothing.
  ASSERT_FALSE(server->GetRunningActorRequestList(ctx, wID.String(), collect));
  EXPECT_TRUE(got.empty());

  // Three items of 50000 bytes: the first fragment can hold two of them.
  const api::UUID bigID = NewID();
  // The items make 150000 bytes against a budget of 102400. Two take 100000 and leave 2400 for the
  // rest of the fragment, so the third has to wait for a later read.
  const process::Process big = WithWorkerJob(Fragments(bigID, kType, 3, 50000), true);
  const process::Process attached = WithWorkerJob();  // a call under way: not listed
  const api::UUID smallID = NewID();
  const process::Process small = WithWorkerJob(Fragments(smallID, kType, 1, 10), true);
  // Detached like the listed ones but ended before the listing, so being detached is not enough to
  // be listed.
  const process::Process ended = WithWorkerJob({}, true);
  ASSERT_FALSE(server->ProcessingEnd(ctx, wID.String(), End(ended.ID, "w", vesk::ActorProcessingState::SUCCESS)));

  ASSERT_FALSE(server->GetRunningActorRequestList(ctx, wID.String(), collect));
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].context().processid(), big.ID.ToBytes());
  EXPECT_EQ(got[1].context().processid(), small.ID.ToBytes());
  for (const auto& r : got) {
    EXPECT_EQ(r.context().nodeid(), "w");
    ASSERT_EQ(r.inputs_size(), 1);
    EXPECT_EQ(r.inputs(0).name(), "default");
    // The budget holds for the whole serialized envelope, not only for the bytes of its items.
    EXPECT_LE(r.inputs(0).envelope().ByteSizeLong(), static_cast<size_t>(kFirstFragmentBudget));
  }

  // Joins the items of all events in order, so that the comparison does not depend on how a
  // fragment groups them into events.
  auto items = [](const vesk::Envelope& e) {
    std::vector<std::string> out;
    for (const auto& ev : e.events()) out.insert(out.end(), ev.items().begin(), ev.items().end());
    return out;
  };
  const auto bigItems = testing::ItemsOf(Fragments(bigID, kType, 3, 50000));
  const vesk::ActorProcessRequest_Input& first = got[0].inputs(0);
  EXPECT_EQ(items(first.envelope()), std::vector<std::string>(bigItems.begin(), bigItems.begin() + 2));
  EXPECT_EQ(items(got[1].inputs(0).envelope()), testing::ItemsOf(Fragments(smallID, kType, 1, 10)));
  EXPECT_TRUE(got[1].inputs(0).position().complete());

  // The position given is where a reader goes on.
  ASSERT_FALSE(first.position().complete());
  EXPECT_EQ(first.position().envelopeid(), bigID.ToBytes());
  auto pos = storage::DecodePosition(first.position());
  ASSERT_TRUE(pos.ok()) << pos.error().message();
  // Reading on from the given position must yield exactly the third item and then be complete:
  // nothing repeated after the first two, nothing lost.
  auto rest = st->envelopes->ReadEnvelope(ctx, bigID, *pos, 0);
  ASSERT_FALSE(rest.Err) << rest.Err.message();
  ASSERT_TRUE(rest.Fragment);
  EXPECT_EQ(items(*rest.Fragment), std::vector<std::string>(bigItems.begin() + 2, bigItems.end()));
  EXPECT_TRUE(rest.NextPos.Complete);
  (void)attached;

  // On a pool of one connection the listing does not wait for a second one
  // while its cursor is open.
  auto one = Storages::Open(Dsn(), false, log, 1);
  ASSERT_TRUE(one.ok()) << one.error().message();
  DirectorServer narrow(ServerDeps{log, (*one)->envelopes, (*one)->logs, (*one)->jobs, (*one)->processManager});
  // If the listing did wait for a second connection, the limit of 20 seconds would turn the hang
  // into a failed test.
  auto [limited, cancel] = utils::Context::WithTimeout(ctx, std::chrono::seconds(20));
  size_t listed = 0;
  EXPECT_FALSE(narrow.GetRunningActorRequestList(limited, wID.String(),
                                                 [&](const vesk::ActorProcessRequest&) { ++listed; }));
  cancel();
  EXPECT_EQ(listed, 2u);
}

TEST_F(DirectorServerTest, AnUnreadableInputFailsTheListingAndIsLogged) {
  const process::Process p = WithWorkerJob({}, true);
  const api::UUID envelope = NewID();  // never stored
  // Points the worker's input at an envelope that has no stored content, so that the job is still
  // listed but its input cannot be read.
  st->Raw("UPDATE route SET envelope_id = '" + envelope.String() + "' WHERE process_id = '" + p.ID.String() + "'");
  // Called directly first, to get the error that the listing must later return word for word.
  auto inputs = LoadInputs(ctx, *st->processes, *st->envelopes, WorkerJob(p), log);
  ASSERT_FALSE(inputs.ok());
  // Finding the text at position 0 makes this a test of the beginning only; the failure after the
  // colon is left open.
  EXPECT_EQ(inputs.error().message().rfind("could not read envelope " + envelope.String() + ": ", 0), 0u)
      << inputs.error().message();
  EXPECT_NE(lines->Contents().find("could not read envelope"), std::string::npos);
  EXPECT_NE(lines->Contents().find(R"("envelope-id":")" + envelope.String()), std::string::npos);

  int sent = 0;
  utils::Error err =
      server->GetRunningActorRequestList(ctx, wID.String(), [&](const vesk::ActorProcessRequest&) { ++sent; });
  EXPECT_EQ(err.message(), inputs.error().message());
  // The inputs are loaded before a request is sent, so a job with an unreadable input never
  // reaches the actor half filled.
  EXPECT_EQ(sent, 0);
}

// Over the bus: returned failures are CLIENT errors, raised ones SERVER
// errors, among them a node end that could not be recorded.
TEST_F(DirectorServerTest, BusCallersTellRefusalsFromServerFailures) {
  auto nc = busrpc::testing::Connect();
  auto handler = std::make_shared<api::DirectorHandler>(ctx, nc, server);
  // The lambda holds a reference to the handler, which keeps it alive as long as the subscription
  // can call it.
  auto sub = nc->Subscribe(handler->Subject(), [handler](busrpc::Msg m) { handler->Handler(m); });
  ASSERT_TRUE(sub.ok()) << sub.error().message();
  // Makes sure the subscription has reached the bus before the client sends its first request.
  ASSERT_FALSE(nc->Flush());
  api::DirectorClient client{nc};
  const process::Process p = WithWorkerJob();

  // An ASSERT in a lambda leaves only the lambda, so a failed check here does not stop the test;
  // it does keep a null `e` from being read.
  auto expect = [](const utils::Error& err, ::busrpc::Error::Type type, const std::string& text) {
    const ::busrpc::Error* e = busrpc::AsRPCError(err);
    ASSERT_NE(e, nullptr) << err.message();
    EXPECT_EQ(e->type(), type) << text;
    EXPECT_EQ(e->message(), text);
  };
  expect(client.ProcessingEnd(wID.String(), End(p.ID, "w", vesk::ActorProcessingState::RUNNING)),
         ::busrpc::Error::CLIENT, "invalid status: RUNNING");
  vesk::ActorProcessingState bad = End(p.ID, "w", vesk::ActorProcessingState::SUCCESS);
  // Not the bytes of a UUID. Parsing it raises, so the caller gets a SERVER error, although the
  // fault is in its own request.
  bad.mutable_context()->set_processid("abc");
  expect(client.ProcessingEnd(wID.String(), bad), ::busrpc::Error::SERVER, "Invalid UUID");

  st->Raw("CREATE FUNCTION refuse() RETURNS trigger LANGUAGE plpgsql AS $$ BEGIN RAISE EXCEPTION 'refused'; END $$");
  // Each insert of a process entry now fails while the job table can still be written. This is the
  // case in which a job saved too early would end up ended without its node end.
  st->Raw("CREATE TRIGGER refuse BEFORE INSERT ON process_log_entry FOR EACH ROW EXECUTE FUNCTION refuse()");
  utils::Error err = client.ProcessingEnd(wID.String(), End(p.ID, "w", vesk::ActorProcessingState::SUCCESS));
  const ::busrpc::Error* e = busrpc::AsRPCError(err);
  ASSERT_NE(e, nullptr) << err.message();
  EXPECT_EQ(e->type(), ::busrpc::Error::SERVER);
  EXPECT_NE(e->message().find("refused"), std::string::npos) << e->message();
  EXPECT_NE(lines->Contents().find("Error calling ProcessNodeEnd"), std::string::npos);
  EXPECT_TRUE(NodeEnds(p.ID).empty());

  // Once the database takes it again, the actor's retry ends the node.
  st->Raw("DROP TRIGGER refuse ON process_log_entry");
  // This works only because the failed attempt left the job open. Had the job been saved as
  // SUCCESS first, the retry would be answered as a repeat, and the count below would stay at 0.
  EXPECT_FALSE(client.ProcessingEnd(wID.String(), End(p.ID, "w", vesk::ActorProcessingState::SUCCESS)));
  EXPECT_EQ(NodeEnds(p.ID).size(), 1u);
}

}  // namespace
}  // namespace vesk::services::director
