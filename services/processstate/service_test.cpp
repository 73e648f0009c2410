// The process-state service of the daemon running in this process, called
// by an emitter's account over TLS with the generated stubs: the states
// published at each status change (protobuf and ".json"), GetEnvelopeState,
// AckResult and List with their fill rules, read budgets and refusals.
// Processes are moved on through the daemon's own process storage, whose
// status callback makes the core service publish the Process event.
#include "services/processstate/service.h"

#include <gtest/gtest.h>

#include <set>

#include "client/api/busrpc/conn.h"
#include "client/api/busrpc/rpc.h"
#include "client/api/records.h"
#include "client/api/vesk.pb.h"
#include "client/api/vesk.services.h"
#include "server/server.h"
#include "services/core/service.h"
#include "services/testing/fragments.h"
#include "services/testing/inprocess.h"
#include "services/testing/rpc.h"
#include "storage/envelope_storage.h"
#include "storage/log_storage.h"
#include "storage/process_storage.h"

namespace vesk::processstate {
namespace {

using namespace std::chrono_literals;
using services::testing::ExpectRefused;
using services::testing::Fragments;
using services::testing::ItemsOf;
using services::testing::NewID;
using services::testing::RPCFailure;

// The items of a fragment, in order.
std::vector<std::string> ItemsIn(const vesk::EmitterEnvelopeState& s, bool response) {
  // Protobuf returns a default message for an absent field, so a state without this envelope can
  // be passed in without a check.
  const auto& fp = response ? s.response() : s.triggerenvelope();
  return ItemsOf({fp.fragment()});
}

// Keeps the order of the state's errors, which the test of time order compares.
std::vector<std::string> Texts(const vesk::EmitterEnvelopeState& s) {
  std::vector<std::string> out;
  for (const auto& m : s.errors()) out.push_back(m.text());
  return out;
}

// Runs a daemon with two emitter accounts, E as the caller and F as the stranger whose processes
// must stay out of reach. Tests write to the storages directly and then watch what the service
// publishes or answers.
class ProcessStateTest : public services::testing::InProcessFixture {
 protected:
  void SetUp() override {
    InProcessFixture::SetUp();
    // A skip or fatal failure in the base set-up only returns from that function, so it has to be
    // checked here before the daemon is started. The same holds after StartDaemon.
    if (IsSkipped() || HasFatalFailure()) return;
    services::testing::InProcessDaemon::Settings s;
    // Services these tests do not call are switched off; the core service still publishes the
    // process events they depend on.
    s.sentinel = s.clientapi = s.registration = false;
    s.processstate = true;
    StartDaemon(s);
    if (HasFatalFailure()) return;
    acc = NewAccount("acc", vesk::Account::ACTOR, {{"E", vesk::Actor::EMITTER}});
    other = NewAccount("other", vesk::Account::ACTOR, {{"F", vesk::Actor::EMITTER}});
    ASSERT_TRUE(acc && other);
    E = acc->ActorID("E");
    F = other->ActorID("F");
  }

  // Stores the envelope: one event of `n` items of `size` bytes, in n fragments.
  std::vector<vesk::Envelope> Store(const api::UUID& envelope, size_t n = 2, size_t size = 100) {
    auto fragments = Fragments(envelope, "vesk.test", n, size);
    for (const auto& f : fragments) {
      auto r = storages_->envelopes->StoreEnvelope(ctx, f);
      // EXPECT is used because gtest's ASSERT macros return without a value and so cannot stand in
      // a function that returns one. A failed store is reported and the test goes on.
      EXPECT_FALSE(r.Err) << r.Err.message();
    }
    return fragments;
  }

  // A process of the emitter triggered by the envelope.
  api::UUID NewProcess(const api::UUID& emitter, const api::UUID& envelope) {
    storage::Process p;
    p.TriggerEmitterID = emitter;
    p.TriggerEnvelopeID = envelope;
    auto id = storages_->processes->CreateProcess(ctx, p);
    EXPECT_TRUE(id.ok()) << id.error().message();
    // A failed creation is reported above and gives a default identifier, so the result is not
    // dereferenced.
    return id.ok() ? *id : api::UUID();
  }

  // Through the daemon's storage, so that the core service publishes it.
  void SetStatus(const api::UUID& process, vesk::Process_Status status) {
    auto err = daemon_->Server().ProcessStorage()->SetStatus(ctx, process, status, "test");
    ASSERT_FALSE(err) << err.message();
  }

  void SetResponse(const api::UUID& process, const api::UUID& envelope) {
    auto up = storages_->processes->GetStateUpdater(ctx, process);
    // Reads the whole state and changes one field, so the status and the rest are written back as
    // they were. Unlock comes last, after the new state is stored.
    auto st = up->Get(ctx);
    ASSERT_TRUE(st.ok()) << st.error().message();
    st->ResponseEnvelopeID = envelope;
    ASSERT_FALSE(up->Set(ctx, *st));
    ASSERT_FALSE(up->Unlock());
  }

  void LogMessage(const api::UUID& process, vesk::LogLevel level, const std::string& text) {
    vesk::LogEntry e;
    e.set_processid(process.ToBytes());
    auto* m = e.mutable_message();
    // Stamped at the moment of the call, so entries get their times in the order the test logs
    // them.
    const utils::Time now = utils::Time::Now();
    m->mutable_time()->set_seconds(now.Unix());
    m->mutable_time()->set_nanos(now.Nanosecond());
    m->set_level(level);
    m->set_text(text);
    storages_->logs->Log(ctx, e);
  }

  // E's subscription to the states of the envelope, in that encoding.
  api::ProcessStateEnvelopeStatesSubscription Subscribe(const std::string& encoding, const api::UUID& envelope) {
    // A copy of the client, so choosing an encoding here does not change the shared one that
    // States returns.
    api::ProcessStateClient c = *acc->bus.api->ProcessState;
    c.Encoding = encoding;
    auto sub = c.EnvelopeStatesSubscribeSync(E.String(), envelope.String());
    if (!sub.ok()) throw utils::Exception(sub.error());
    // Waits until the server has taken in the subscription. Without this, a status set right
    // afterwards could be published before anyone listens, and Next would run into its timeout.
    if (auto err = acc->bus.nc->Flush()) throw utils::Exception(err);
    return std::move(sub).value();
  }

  api::ProcessStateClient& States(services::testing::TestAccount& a) { return *a.bus.api->ProcessState; }

  // Every state of E's List for the filter, batch by batch.
  std::vector<vesk::EmitterEnvelopeStateList> List(const vesk::ProcessFilter& filter) {
    std::vector<vesk::EmitterEnvelopeStateList> got;
    auto err = States(*acc).List(ctx, E.String(), filter,
                                 [&](const utils::Context&, const vesk::EmitterEnvelopeStateList& l) {
                                   got.push_back(l);
                                 });
    // Does not stop the test; the batches received before the error are still returned for the
    // checks that follow.
    EXPECT_FALSE(err) << RPCFailure(err);
    return got;
  }

  // The service on the test's storages, for calls without the bus.
  std::unique_ptr<Service> Direct() {
    // Startup is not called on this object, so it has no handler to publish through. That is
    // enough for List, which needs just the storages, and it lets a test hold the context that
    // List runs under.
    Options o;
    o.LogStorage = storages_->logs;
    o.ProcessManager = storages_->processManager;
    o.EnvelopeStorage = storages_->envelopes;
    o.ActorStorage = storages_->actors;
    return std::make_unique<Service>(ctx, o);
  }

  const utils::Context ctx = utils::Context::Background();
  std::unique_ptr<services::testing::TestAccount> acc, other;
  api::UUID E, F;
};

// Works on plain messages without the fixture, as FitState needs neither storage nor a connection.
TEST(FitStateTest, WhatWouldNotFitIsLeftOutInOrder) {
  const std::string id(16, 'i');
  auto fragment = [&](size_t bytes) {
    vesk::EnvelopeFragmentAndPosition fp;
    fp.mutable_fragment()->set_id(id);
    fp.mutable_fragment()->add_events()->add_items(std::string(bytes, 'x'));
    fp.mutable_position()->set_envelopeid(id);
    // Gives the position an entry that a start position lacks, so the checks below can tell a
    // replaced position from the one set here.
    fp.mutable_position()->add_eventpositions()->set_index(1);
    return fp;
  };
  // Sizes are payload bytes, and the bound is 716800. A response of 0 means none is set, and
  // keepResponse is then not looked at. A keptErrors of -1 asks for at least one error without
  // fixing the number.
  struct Case {
    const char* name;
    size_t trigger, response, errors;
    bool keepTrigger, keepResponse;
    int keptErrors;
  } cases[] = {
      {"small", 100 * 1024, 500 * 1024, 3, true, true, 3},
      {"large response", 100 * 1024, 900 * 1024, 3, true, false, 3},
      {"both large", 650 * 1024, 650 * 1024, 0, true, false, 0},
      {"a trigger over the bound", 800 * 1024, 0, 0, false, true, 0},
      {"errors over the bound", 0, 0, 2000, false, true, -1},
  };
  // In "both large", 1300 KiB shrinks to 650 KiB once the response goes, so the trigger stays. In
  // "errors over the bound", 2000 texts of 1000 bytes are far over on their own, so even the tiny
  // trigger fragment is given up before errors are removed from the end, and roughly 700 remain.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    vesk::EmitterEnvelopeState st;
    st.set_status(vesk::Process::DONE);
    *st.mutable_triggerenvelope() = fragment(c.trigger);
    if (c.response > 0) *st.mutable_response() = fragment(c.response);
    for (size_t i = 0; i < c.errors; ++i) st.add_errors()->set_text(std::string(1000, 'e'));
    FitState(st);
    EXPECT_LE(st.ByteSizeLong(), kMaxStateBytes);
    // The status has to survive every case, since it is what the emitter most needs to learn.
    EXPECT_EQ(st.status(), vesk::Process::DONE);
    EXPECT_EQ(st.triggerenvelope().has_fragment(), c.keepTrigger);
    if (c.response > 0) { EXPECT_EQ(st.response().has_fragment(), c.keepResponse); }
    if (c.keptErrors >= 0) {
      EXPECT_EQ(st.errors_size(), c.keptErrors);
    } else {
      EXPECT_GT(st.errors_size(), 0);
    }
    for (const auto* fp : {&st.triggerenvelope(), &st.response()}) {
      // Passes over parts that kept their fragment and a response that was never set; only the
      // emptied ones are checked.
      if (fp->has_fragment() || !fp->has_position()) continue;
      // Left out: the reader starts from the envelope's beginning.
      EXPECT_TRUE(fp->position().start());
      EXPECT_EQ(fp->position().envelopeid(), id);
      EXPECT_EQ(fp->position().eventpositions_size(), 0);
    }
  }
}

// A DONE event of the core carries the state the core computed: the
// response it names is published, without the state being read back (the
// stored state here names none, and the process is not even stored).
TEST_F(ProcessStateTest, ADoneEventOfTheCoreIsPublishedFromItsOwnState) {
  // The process identifier is made up and never stored. If the service read the process back, that
  // lookup would fail, the state would go out without a response, and the comparison of items
  // below would fail.
  const api::UUID envelope = NewID(), response = NewID(), process = NewID();
  auto trigger = Store(envelope);
  auto answer = Store(response, 3, 50);
  // Subscribed before the event is published, as a plain NATS subscription does not receive
  // earlier messages.
  auto proto = Subscribe("protobuf", envelope);
  storage::ProcessState computed;
  computed.Status = vesk::Process::DONE;
  computed.ResponseEnvelopeID = response;
  vesk::CoreEvent ev;
  ev.set_name("status");
  auto* p = ev.mutable_process();
  p->set_id(process.ToBytes());
  p->set_triggeremitterid(E.ToBytes());
  p->set_triggerenvelopeid(envelope.ToBytes());
  p->set_status(vesk::Process::DONE);
  // Written by the core's own function, so the test also covers that ResponseIn understands the
  // text the core produces.
  p->set_state(core::StateText(computed));
  ev.set_processoldstatus(vesk::Process::RUNNING);
  // Goes straight to the core's event subject on the daemon's connection, which leaves the process
  // storage and its status callback out of play.
  ASSERT_FALSE(daemon_->Conn()->Publish("vesk.default.core.events.process", ev.SerializeAsString()));
  auto s = proto.Next(20s);
  ASSERT_TRUE(s.ok()) << s.error().message();
  EXPECT_EQ(s->status(), vesk::Process::DONE);
  EXPECT_EQ(ItemsIn(*s, false), ItemsOf(trigger));
  EXPECT_EQ(ItemsIn(*s, true), ItemsOf(answer));
  // Three items of 50 bytes are well within the budget, so the first read reaches the end of the
  // envelope.
  EXPECT_TRUE(s->response().position().complete());
}

// Follows one process from RUNNING to DONE. Each subscription receives its own copy of every
// state, which is why both are read after each status change.
TEST_F(ProcessStateTest, RunningThenDoneArriveInBothEncodingsAndGetGivesTheEnd) {
  const api::UUID envelope = NewID(), response = NewID();
  auto trigger = Store(envelope);
  auto answer = Store(response, 3, 50);
  const api::UUID id = NewProcess(E, envelope);
  auto json = Subscribe("json", envelope);
  auto proto = Subscribe("protobuf", envelope);

  SetStatus(id, vesk::Process::RUNNING);
  for (auto* sub : {&json, &proto}) {
    auto s = sub->Next(20s);
    ASSERT_TRUE(s.ok()) << sub->encoding << ": " << s.error().message();
    EXPECT_EQ(api::MustUUIDFromBytes(s->processid()), id);
    EXPECT_EQ(s->status(), vesk::Process::RUNNING);
    // The creation time is filled in by GetEnvelopeState alone; a published state goes without it.
    EXPECT_FALSE(s->has_processcreatedat());
    EXPECT_EQ(ItemsIn(*s, false), ItemsOf(trigger)) << sub->encoding;
    EXPECT_TRUE(s->triggerenvelope().position().complete());
    EXPECT_EQ(api::MustUUIDFromBytes(s->triggerenvelope().position().envelopeid()), envelope);
    EXPECT_FALSE(s->has_response());
    EXPECT_EQ(s->errors_size(), 0);
  }

  // A publication carries the errors whatever the status; a warning is no error.
  LogMessage(id, vesk::WARNING, "slow");
  LogMessage(id, vesk::ERROR, "lost one item");
  // Stored before the status is set, so the response is already known when the DONE event is made.
  SetResponse(id, response);
  SetStatus(id, vesk::Process::DONE);
  for (auto* sub : {&json, &proto}) {
    auto s = sub->Next(20s);
    ASSERT_TRUE(s.ok()) << sub->encoding << ": " << s.error().message();
    EXPECT_EQ(s->status(), vesk::Process::DONE);
    EXPECT_EQ(ItemsIn(*s, true), ItemsOf(answer)) << sub->encoding;
    EXPECT_TRUE(s->response().position().complete());
    EXPECT_EQ(Texts(*s), std::vector<std::string>{"lost one item"});
  }

  vesk::GetEnvelopeStateRequest req;
  // The request names the envelope, not the process; the service finds the process through the
  // emitter and this envelope.
  req.set_id(envelope.ToBytes());
  auto got = States(*acc).GetEnvelopeState(E.String(), req);
  ASSERT_TRUE(got.ok()) << RPCFailure(got.error());
  EXPECT_EQ(api::MustUUIDFromBytes(got->processid()), id);
  EXPECT_EQ(got->status(), vesk::Process::DONE);
  auto stored = storages_->processes->GetProcess(ctx, id);
  ASSERT_TRUE(stored);
  // Seconds and nanoseconds are compared separately, so a creation time cut to whole seconds would
  // show up.
  EXPECT_EQ(got->processcreatedat().seconds(), stored->CreatedAt.Unix());
  EXPECT_EQ(got->processcreatedat().nanos(), stored->CreatedAt.Nanosecond());
  // Only an ERROR state answers with its errors.
  EXPECT_EQ(got->errors_size(), 0);
  EXPECT_EQ(ItemsIn(*got, false), ItemsOf(trigger));
  EXPECT_EQ(ItemsIn(*got, true), ItemsOf(answer));
}

// Mixes levels between two errors, so both the filter by level and the order of what remains are
// tested, first in the published state and then in the answer to a request.
TEST_F(ProcessStateTest, AnErrorStateCarriesTheErrorMessagesInTimeOrder) {
  const api::UUID envelope = NewID();
  Store(envelope);
  const api::UUID id = NewProcess(E, envelope);
  auto json = Subscribe("json", envelope);
  LogMessage(id, vesk::ERROR, "first failure");
  LogMessage(id, vesk::NOTICE, "note");
  LogMessage(id, vesk::WARNING, "warned");
  LogMessage(id, vesk::ERROR, "second failure");
  // Set after all the messages are logged, because the service reads the log when the event
  // arrives and would miss later entries.
  SetStatus(id, vesk::Process::ERROR);

  const std::vector<std::string> want{"first failure", "second failure"};
  auto s = json.Next(20s);
  ASSERT_TRUE(s.ok()) << s.error().message();
  EXPECT_EQ(s->status(), vesk::Process::ERROR);
  EXPECT_EQ(Texts(*s), want);
  for (const auto& m : s->errors()) EXPECT_EQ(m.level(), vesk::ERROR);

  vesk::GetEnvelopeStateRequest req;
  req.set_id(envelope.ToBytes());
  auto got = States(*acc).GetEnvelopeState(E.String(), req);
  ASSERT_TRUE(got.ok()) << RPCFailure(got.error());
  EXPECT_EQ(got->status(), vesk::Process::ERROR);
  EXPECT_EQ(Texts(*got), want);
  // A response is only looked up for DONE, so an ERROR state has none.
  EXPECT_FALSE(got->has_response());
}

TEST_F(ProcessStateTest, ReadBudgetsOfGetAndList) {
  // Four items of 100000 bytes: one fits 102400 bytes, all four 524288.
  const api::UUID envelope = NewID();
  auto trigger = Store(envelope, 4, 100000);
  const api::UUID id = NewProcess(E, envelope);
  auto json = Subscribe("json", envelope);
  SetStatus(id, vesk::Process::RUNNING);
  auto published = json.Next(20s);
  ASSERT_TRUE(published.ok()) << published.error().message();
  // The second item would bring the read to 200000 bytes, past the small budget of 102400, so just
  // the first one comes along.
  EXPECT_EQ(ItemsIn(*published, false), std::vector<std::string>{ItemsOf(trigger)[0]});
  EXPECT_FALSE(published->triggerenvelope().position().complete());
  // The envelope holds a single event, so the position at which a partial read stopped has one
  // entry. The emitter can read on from there.
  EXPECT_EQ(published->triggerenvelope().position().eventpositions_size(), 1);

  vesk::GetEnvelopeStateRequest req;
  req.set_id(envelope.ToBytes());
  auto got = States(*acc).GetEnvelopeState(E.String(), req);
  ASSERT_TRUE(got.ok()) << RPCFailure(got.error());
  EXPECT_EQ(ItemsIn(*got, false), std::vector<std::string>{ItemsOf(trigger)[0]});
  EXPECT_FALSE(got->triggerenvelope().position().complete());

  // The same envelope read with the large budget: 400000 bytes fit within 524288, so List returns
  // it whole where the other two paths stopped after one item.
  auto batches = List({});
  ASSERT_EQ(batches.size(), 1u);
  ASSERT_EQ(batches[0].list_size(), 1);
  EXPECT_EQ(ItemsIn(batches[0].list(0), false), ItemsOf(trigger));
  EXPECT_TRUE(batches[0].list(0).triggerenvelope().position().complete());

  // A state that names no response envelope goes out without one.
  SetStatus(id, vesk::Process::DONE);
  auto done = json.Next(20s);
  ASSERT_TRUE(done.ok()) << done.error().message();
  EXPECT_EQ(done->status(), vesk::Process::DONE);
  EXPECT_FALSE(done->has_response());
}

TEST_F(ProcessStateTest, ListBatchesAndTheCallersOwnProcessesOnly) {
  std::set<api::UUID> mine;
  // 450 is two full batches of 200 and a rest of 50, which covers both the flush at the limit and
  // the final push.
  for (int i = 0; i < 450; ++i) {
    const api::UUID envelope = NewID();
    Store(envelope, 1, 10);
    mine.insert(NewProcess(E, envelope));
  }
  // These must not turn up in E's list, with or without a filter that names F.
  for (int i = 0; i < 3; ++i) NewProcess(F, NewID());

  vesk::ProcessFilter byF;
  byF.add_triggeremitterid(F.ToBytes());
  // The second filter asks for F's processes, yet must give the same result as the empty one,
  // since the service replaces the emitter criterion with the caller.
  for (const auto& filter : {vesk::ProcessFilter(), byF}) {
    auto batches = List(filter);
    std::vector<int> sizes;
    std::set<api::UUID> seen;
    for (const auto& b : batches) {
      sizes.push_back(b.list_size());
      for (const auto& s : b.list()) {
        seen.insert(api::MustUUIDFromBytes(s.processid()));
        EXPECT_EQ(ItemsIn(s, false).size(), 1u);
      }
    }
    // The sizes add up to 450 and the set of identifiers equals the 450 created, so together the
    // two checks rule out missing, foreign and repeated processes.
    EXPECT_EQ(sizes, (std::vector<int>{200, 200, 50}));
    EXPECT_EQ(seen, mine);
  }

  // Cut after its first batch, the list ends with the context's error.
  auto s = Direct();
  // The context is cancelled from inside the first push, a moment a test could hardly hit through
  // the bus.
  auto [cut, cancel] = utils::Context::WithCancel(ctx);
  size_t pushed = 0;
  // The init capture is there because a structured binding cannot be captured directly by a lambda
  // before C++20.
  utils::Error err = s->List(cut, E.String(), {}, [&, &cancel = cancel](const vesk::EmitterEnvelopeStateList&) {
    ++pushed;
    cancel();
  });
  EXPECT_TRUE(err);
  EXPECT_EQ(err.message(), cut.Err().message());
  // Without the cut there would be three pushes. The context is checked again for the next
  // process, so the second batch is never filled.
  EXPECT_EQ(pushed, 1u);

  // The other criteria still apply.
  vesk::ProcessFilter one;
  // The process criterion is kept beside the forced emitter, so one of E's own identifiers gives a
  // list of one.
  one.add_id(mine.begin()->ToBytes());
  auto batches = List(one);
  ASSERT_EQ(batches.size(), 1u);
  EXPECT_EQ(batches[0].list_size(), 1);
}

// Tests the bound by bytes, as three states are far from the limit of 200.
TEST_F(ProcessStateTest, ListKeepsEachBatchWithinAMessage) {
  // Three triggers of 400000 bytes: one list of all three would pass the
  // 1 MB a NATS message may hold.
  std::vector<std::vector<vesk::Envelope>> triggers;
  for (int i = 0; i < 3; ++i) {
    const api::UUID envelope = NewID();
    triggers.push_back(Store(envelope, 4, 100000));
    NewProcess(E, envelope);
  }
  auto batches = List({});
  size_t states = 0;
  for (const auto& b : batches) {
    // Twice 524288 is 1048576 bytes, the 1 MiB a message may hold.
    EXPECT_LE(b.ByteSizeLong(), 2 * kListBatchBytes);
    for (const auto& s : b.list()) {
      // All four items arrive, so the batches were kept small by splitting the list and not by
      // dropping fragments in FitState.
      EXPECT_EQ(ItemsIn(s, false).size(), 4u);
      ++states;
    }
  }
  EXPECT_EQ(states, 3u);
  // Any two of these states together make about 800000 bytes, past the batch limit of 524288, so
  // each one travels alone.
  EXPECT_EQ(batches.size(), 3u);
}

// Checks who gets refused and how. Errors the service returns arrive with the prefix CLIENT,
// raised ones with SERVER.
TEST_F(ProcessStateTest, Refusals) {
  const api::UUID envelope = NewID();
  Store(envelope);
  // Triggered by F with an envelope that E then asks about, so E's requests fail on ownership and
  // not because the data is absent.
  const api::UUID theirs = NewProcess(F, envelope);

  vesk::AckResultRequest ack;
  ack.set_processid(theirs.ToBytes());
  ExpectRefused(States(*acc).AckResult(E.String(), ack), ::busrpc::Error::CLIENT,
                "this emitter has no such process ID");
  // A refusal must leave no trace: the ownership check comes before the write, so the result stays
  // unacknowledged and the process log empty.
  EXPECT_FALSE(storages_->processes->GetState(ctx, theirs).ResultAcked);
  EXPECT_TRUE(storages_->processes->GetProcessLogEntries(ctx, theirs).empty());

  const api::UUID unknown = NewID();
  ack.set_processid(unknown.ToBytes());
  ExpectRefused(States(*acc).AckResult(E.String(), ack), ::busrpc::Error::CLIENT,
                "no such process: " + unknown.String());

  // E never sent that envelope.
  vesk::GetEnvelopeStateRequest req;
  req.set_id(envelope.ToBytes());
  auto none = States(*acc).GetEnvelopeState(E.String(), req);
  ASSERT_FALSE(none.ok());
  // A search with rfind from position 0 can only match at the start, so this tests the prefix and
  // leaves the rest of the message open.
  EXPECT_EQ(RPCFailure(none.error()).rfind("CLIENT: ", 0), 0u) << RPCFailure(none.error());

  // Emitter parameters that admission would not let an account send: on
  // the daemon's own connection.
  auto nc = daemon_->Connect();
  ASSERT_TRUE(nc.ok()) << nc.error().message();
  api::Client own(*nc);
  // The envelope identifier in the request is well formed, so the refusal can only come from the
  // emitter text.
  auto bad = own.ProcessState->GetEnvelopeState("not-an-id", req);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(RPCFailure(bad.error()).rfind("CLIENT: invalid emitterID: ", 0), 0u) << RPCFailure(bad.error());
  EXPECT_EQ(RPCFailure(own.ProcessState->AckResult("not-an-id", ack)).rfind("CLIENT: invalid emitterID: ", 0), 0u);
  // A well-formed identifier that belongs to no actor, so it passes the parsing and fails at the
  // lookup.
  auto stranger = own.ProcessState->GetEnvelopeState(unknown.String(), req);
  ASSERT_FALSE(stranger.ok());
  EXPECT_EQ(RPCFailure(stranger.error()), "CLIENT: unknown emitter: " + unknown.String());
  // Five bytes instead of the 16 of a UUID. The emitter is a stored one here, because its check
  // runs first and would otherwise hide this error.
  req.set_id("short");
  auto shortID = own.ProcessState->GetEnvelopeState(E.String(), req);
  ASSERT_FALSE(shortID.ok());
  EXPECT_EQ(RPCFailure(shortID.error()), "SERVER: Invalid UUID");
  // List parses the emitter with the raising function, so the text that gave a CLIENT error above
  // gives a SERVER error here.
  auto list = own.ProcessState->List(ctx, "not-an-id", {}, [](const utils::Context&, const auto&) {});
  EXPECT_EQ(RPCFailure(list).rfind("SERVER: ", 0), 0u) << RPCFailure(list);
  // An emitter without processes gets an empty stream.
  size_t batches = 0;
  // List does not look the emitter up, so the identifier GetEnvelopeState refused as unknown
  // succeeds here, without a single batch.
  EXPECT_FALSE(own.ProcessState->List(ctx, unknown.String(), {},
                                      [&](const utils::Context&, const auto&) { ++batches; }));
  EXPECT_EQ(batches, 0u);
}

// Complements the cut in the middle of a list: here the context has ended before the call, so
// nothing at all may be pushed.
TEST_F(ProcessStateTest, AListAskedWithAnEndedContextEndsWithItsError) {
  // With processes to find, the absence of pushes cannot be put down to an empty result. Their
  // envelopes are not stored, which does not matter as the list ends before reading them.
  for (int i = 0; i < 3; ++i) NewProcess(E, NewID());
  auto s = Direct();
  auto [cut, cancel] = utils::Context::WithCancel(ctx);
  cancel();
  size_t pushed = 0;
  utils::Error err = s->List(cut, E.String(), {}, [&](const vesk::EmitterEnvelopeStateList&) { ++pushed; });
  EXPECT_TRUE(err);
  // Holds whether the storage raised because of the ended context or the service noticed it first,
  // since List turns both into the context's error.
  EXPECT_EQ(err.message(), cut.Err().message());
  EXPECT_EQ(pushed, 0u);
}

}  // namespace
}  // namespace vesk::processstate
