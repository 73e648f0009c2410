// The process-state service of the built veskd, end to end: the account
// "acc" with emitter E, worker W and consumer C, the pipeline "line"
// E -> W -> C active, W and C served over TLS by the test actors. E
// watches the states of the envelope it emits, in both encodings, and
// asks for the end state afterwards.
#include <gtest/gtest.h>

#include <sstream>

#include "client/actor.h"
#include "client/api/records.h"
#include "client/api/vesk.services.h"
#include "client/client.h"
#include "client/emission.h"
#include "client/envelope/envelope.h"
#include "client/envelope/message.h"
#include "services/processstate/service.h"
#include "services/testing/actors.h"
#include "services/testing/client.h"
#include "services/testing/fragments.h"
#include "services/testing/road.h"
#include "services/testing/rpc.h"
#include "services/testing/serve.h"
#include "storage/envelope_storage.h"
#include "storage/log_storage.h"
#include "storage/process_storage.h"

namespace vesk::processstate {
namespace {

using namespace std::chrono_literals;
using services::testing::Behaviour;
using services::testing::Emit;
using services::testing::Eventually;
using services::testing::Fragments;
using services::testing::ItemsOf;
using services::testing::NewID;
using services::testing::RPCFailure;
using services::testing::TestActor;

std::vector<std::string> Texts(const vesk::EmitterEnvelopeState& s) {
  std::vector<std::string> out;
  for (const auto& m : s.errors()) out.push_back(m.text());
  return out;
}

class ProcessStateE2ETest : public services::testing::ServeFixture {
 protected:
  ProcessStateE2ETest() : ServeFixture("/tmp/vesk-processstate.") {}

  void SetUp() override {
    ServeFixture::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    acc = NewLineAccount();
    ASSERT_TRUE(acc);
    Serve();
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_FALSE(acc->Connect(At()));
    E = acc->ActorID("E");
    auto w = TestActor::Start(acc->bus, acc->ActorID("W"), Behaviour::kEcho);
    ASSERT_TRUE(w.ok()) << w.error().message();
    W = std::move(*w);
    auto c = TestActor::Start(acc->bus, acc->ActorID("C"), Behaviour::kSucceed);
    ASSERT_TRUE(c.ok()) << c.error().message();
    C = std::move(*c);
  }

  // E's subscription to the states of the envelope, in that encoding.
  api::ProcessStateEnvelopeStatesSubscription Subscribe(const std::string& encoding, const api::UUID& envelope) {
    api::ProcessStateClient c = *acc->bus.api->ProcessState;
    c.Encoding = encoding;
    auto sub = c.EnvelopeStatesSubscribeSync(E.String(), envelope.String());
    if (!sub.ok()) throw utils::Exception(sub.error());
    if (auto err = acc->bus.nc->Flush()) throw utils::Exception(err);
    return std::move(sub).value();
  }

  // The texts of the process's ERROR entries, in time order, as stored.
  std::vector<std::string> StoredErrors(const api::UUID& process) {
    std::vector<std::string> out;
    for (const auto& e : storages_->logs->GetProcessMessages(ctx, process, vesk::ERROR)) {
      out.push_back(e.message().text());
    }
    return out;
  }

  const utils::Context ctx = utils::Context::Background();
  std::unique_ptr<services::testing::TestAccount> acc;
  std::unique_ptr<TestActor> W, C;
  api::UUID E;
};

TEST_F(ProcessStateE2ETest, TheEmitterSeesRunningThenTheEndAndGetsTheEndState) {
  struct Case {
    const char* name;
    Behaviour w;
    vesk::Process_Status end;
    const char* failure;  // W's ERROR message, when W fails
  } cases[] = {
      {"W succeeds", Behaviour::kEcho, vesk::Process::DONE, nullptr},
      {"W fails", Behaviour::kFail, vesk::Process::ERROR, "W could not make sense of it"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    W->Set(c.w);
    if (c.failure) W->SetFailure(c.failure);
    const api::UUID envelope = NewID();
    // One fragment: the state of RUNNING may be published before a second one
    // is stored.
    const auto fragments = Fragments(envelope, "vesk.test", 1, 100);
    auto proto = Subscribe("protobuf", envelope);
    auto json = Subscribe("json", envelope);
    auto err = Emit(acc->Broker("E"), fragments);
    ASSERT_FALSE(err) << err.message();

    std::optional<storage::Process> p;
    ASSERT_TRUE(Eventually([&] {
      p = services::testing::ProcessOfTrigger(*storages_, envelope);
      return p.has_value();
    }));
    const api::UUID process = p->ID;
    auto st = services::testing::WaitForProcess(*storages_, process);
    ASSERT_EQ(st.Status, c.end) << st.Fmt() << services::testing::ProcessLog(*storages_, process) << Log();
    const std::vector<std::string> errors = StoredErrors(process);
    if (c.failure) {
      EXPECT_NE(std::find(errors.begin(), errors.end(), c.failure), errors.end())
          << services::testing::ProcessLog(*storages_, process);
    } else {
      EXPECT_TRUE(errors.empty()) << services::testing::ProcessLog(*storages_, process);
    }

    // RUNNING, then the end, in each encoding; nothing else.
    for (auto* sub : {&proto, &json}) {
      SCOPED_TRACE(sub->encoding);
      for (auto status : {vesk::Process::RUNNING, c.end}) {
        auto s = sub->Next(20s);
        ASSERT_TRUE(s.ok()) << s.error().message() << "\n" << Log();
        EXPECT_EQ(s->status(), status) << vesk::Process_Status_Name(s->status());
        EXPECT_EQ(api::MustUUIDFromBytes(s->processid()), process);
        EXPECT_FALSE(s->has_processcreatedat());
        EXPECT_EQ(ItemsOf({s->triggerenvelope().fragment()}), ItemsOf(fragments));
        EXPECT_TRUE(s->triggerenvelope().position().complete());
        EXPECT_EQ(api::MustUUIDFromBytes(s->triggerenvelope().position().envelopeid()), envelope);
        if (status == vesk::Process::RUNNING) {
          EXPECT_TRUE(s->errors().empty());
        } else {
          EXPECT_EQ(Texts(*s), errors);
          for (const auto& m : s->errors()) EXPECT_EQ(m.level(), vesk::ERROR);
        }
      }
    }

    vesk::GetEnvelopeStateRequest req;
    req.set_id(envelope.ToBytes());
    auto got = acc->bus.api->ProcessState->GetEnvelopeState(E.String(), req);
    ASSERT_TRUE(got.ok()) << RPCFailure(got.error());
    EXPECT_EQ(api::MustUUIDFromBytes(got->processid()), process);
    EXPECT_EQ(got->status(), c.end);
    EXPECT_EQ(got->processcreatedat().seconds(), p->CreatedAt.Unix());
    EXPECT_EQ(got->processcreatedat().nanos(), p->CreatedAt.Nanosecond());
    EXPECT_EQ(ItemsOf({got->triggerenvelope().fragment()}), ItemsOf(fragments));
    // Only an ERROR state answers with its errors.
    EXPECT_EQ(Texts(*got), c.failure ? errors : std::vector<std::string>{});
  }
  // Every call of W was answered as asked.
  for (const auto& call : W->Calls()) EXPECT_EQ(call.failure, "");
}

// The client library's wait: GetEnvelopeState right after the emission,
// then the states published. What it ends with, and every state on the
// way, carry the trigger as the database reads it.
TEST_F(ProcessStateE2ETest, AnEmitterWaitingForTheEndGetsTheStoredTriggerAndDone) {
  auto client = services::testing::ConnectClient(At(), *acc, dir_);
  ASSERT_TRUE(client.ok()) << client.error().message();
  struct Close {
    std::shared_ptr<client::Client> c;
    ~Close() { c->Close(); }
  } close{*client};
  (*client)->AddActor({acc->Actor("E"), {}});
  auto emitter = (*client)->GetActorByName("E");
  ASSERT_TRUE(emitter);
  auto msg = envelope::NewBytesMessage("vesk.test", "hello");
  ASSERT_TRUE(msg.ok()) << msg.error().message();
  auto env = envelope::NewEnvelope({*msg});
  ASSERT_TRUE(env.ok()) << env.error().message();
  const api::UUID envelope = (*env)->ID();
  auto proto = Subscribe("protobuf", envelope);

  auto [limited, cancel] = utils::Context::WithTimeout(ctx, 60s);
  auto e = emitter->Emit(limited, *env);
  ASSERT_TRUE(e.ok()) << e.error().message();
  auto done = (*e)->WaitCompletion();
  ASSERT_FALSE(done) << done.message() << "\n" << Log();
  auto end = (*e)->FinalState();
  ASSERT_TRUE(end);
  EXPECT_EQ(end->status(), vesk::Process::DONE);

  const storage::ReadEnvelopeResult stored =
      storages_->envelopes->ReadEnvelope(ctx, envelope, storage::EnvelopeReadPos::StartPos(), kSmallRead);
  ASSERT_FALSE(stored.Err) << stored.Err.message();
  ASSERT_TRUE(stored.Fragment);
  vesk::EnvelopeFragmentAndPosition trigger;
  *trigger.mutable_fragment() = *stored.Fragment;
  *trigger.mutable_position() = storage::EncodePosition(stored.NextPos, envelope);
  EXPECT_EQ(end->triggerenvelope().SerializeAsString(), trigger.SerializeAsString());
  for (auto status : {vesk::Process::RUNNING, vesk::Process::DONE}) {
    auto s = proto.Next(20s);
    ASSERT_TRUE(s.ok()) << s.error().message() << "\n" << Log();
    EXPECT_EQ(s->status(), status);
    EXPECT_EQ(s->processid(), end->processid());
    EXPECT_EQ(s->triggerenvelope().SerializeAsString(), trigger.SerializeAsString());
  }
}

// Items near the largest message: a first fragment that would take a state
// past one message in either encoding is left out, and the states still
// arrive with a start position to read the envelope from.
TEST_F(ProcessStateE2ETest, StatesOfAnEnvelopeOfLargeItemsFitOneMessage) {
  const api::UUID envelope = NewID();
  const auto fragments = Fragments(envelope, "vesk.test", 2, 900 * 1024);
  auto proto = Subscribe("protobuf", envelope);
  auto json = Subscribe("json", envelope);
  ASSERT_FALSE(Emit(acc->Broker("E"), fragments));
  std::optional<storage::Process> p;
  ASSERT_TRUE(Eventually([&] {
    p = services::testing::ProcessOfTrigger(*storages_, envelope);
    return p.has_value();
  }));
  auto st = services::testing::WaitForProcess(*storages_, p->ID);
  ASSERT_EQ(st.Status, vesk::Process::DONE) << st.Fmt() << Log();
  auto startOnly = [&](const vesk::EnvelopeFragmentAndPosition& fp) {
    EXPECT_FALSE(fp.has_fragment());
    EXPECT_TRUE(fp.position().start());
    EXPECT_EQ(api::MustUUIDFromBytes(fp.position().envelopeid()), envelope);
  };
  for (auto* sub : {&proto, &json}) {
    SCOPED_TRACE(sub->encoding);
    for (auto status : {vesk::Process::RUNNING, vesk::Process::DONE}) {
      auto s = sub->Next(20s);
      ASSERT_TRUE(s.ok()) << s.error().message() << "\n" << Log();
      EXPECT_EQ(s->status(), status);
      startOnly(s->triggerenvelope());
    }
  }
  vesk::GetEnvelopeStateRequest req;
  req.set_id(envelope.ToBytes());
  auto got = acc->bus.api->ProcessState->GetEnvelopeState(E.String(), req);
  ASSERT_TRUE(got.ok()) << RPCFailure(got.error());
  EXPECT_EQ(got->status(), vesk::Process::DONE);
  startOnly(got->triggerenvelope());
  EXPECT_EQ(Log().find("maximum payload exceeded"), std::string::npos);
}

}  // namespace
}  // namespace vesk::processstate
