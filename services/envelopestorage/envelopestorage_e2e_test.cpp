// Retrieve of the built veskd, called with the generated stubs over TLS:
// a user account reads any envelope, also while it arrives; an actor reads
// only with a running job on it; a waiting reader goes on with the next
// fragment stored, and its call ends once its caller stops the heartbeats.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "client/api/busrpc/rpc.h"
#include "client/api/records.h"
#include "services/testing/fragments.h"
#include "services/testing/rpc.h"
#include "services/testing/serve.h"
#include "storage/job_storage.h"

namespace vesk::envelopestorage {
namespace {

using namespace std::chrono_literals;
using services::testing::Eventually;
using services::testing::Fragments;
using services::testing::NewID;
using services::testing::RPCFailure;

// What one Retrieve call got.
struct Reader {
  std::mutex mu;
  std::vector<std::string> items;
  std::vector<size_t> reply_bytes;  // item bytes per reply
  utils::Error err;
  std::atomic<bool> done{false};

  size_t Items() {
    std::lock_guard lk(mu);
    return items.size();
  }
};

class EnvelopeStorageTest : public services::testing::ServeFixture {
 protected:
  EnvelopeStorageTest() : ServeFixture("/tmp/vesk-envstorage.") {}

  void SetUp() override {
    ServeFixture::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    acc = NewLineAccount();
    user = NewAccount("ops", vesk::Account::USER);
    ASSERT_TRUE(acc && user);
    Serve();
    ASSERT_FALSE(acc->Connect(At()));
    ASSERT_FALSE(user->Connect(At()));
  }

  void Send(const vesk::Envelope& f) {
    vesk::OutputRequest r;
    r.set_output("default");
    *r.mutable_envelope() = f;
    auto ack = acc->Broker("E").Output(r);
    ASSERT_TRUE(ack.ok()) << ack.error().message();
    ASSERT_NE(ack->status(), vesk::EnvelopeAck::ERROR) << ack->reason();
  }

  static vesk::EnvelopePosition Start(const api::UUID& envelope) {
    vesk::EnvelopePosition p;
    p.set_envelopeid(envelope.ToBytes());
    p.set_start(true);
    return p;
  }

  // Reads the envelope from its start into r, as kind/id.
  static void Read(services::testing::TestAccount& a, const std::string& kind, const std::string& id,
                   const api::UUID& envelope, Reader& r) {
    r.err = a.bus.api->EnvelopeStorage->Retrieve(
        utils::Context::Background(), kind, id, Start(envelope),
        [&](const utils::Context&, const vesk::EnvelopeFragmentAndPosition& fp) {
          std::lock_guard lk(r.mu);
          size_t bytes = 0;
          for (const auto& e : fp.fragment().events()) {
            for (const auto& i : e.items()) {
              r.items.push_back(i);
              bytes += i.size();
            }
          }
          r.reply_bytes.push_back(bytes);
        });
    r.done = true;
  }

  std::unique_ptr<services::testing::TestAccount> acc, user;
};

TEST_F(EnvelopeStorageTest, AUserAccountReadsALargeEnvelopeWhileItArrives) {
  const api::UUID envelope = NewID();
  // 2 MB in fragments of 100 kB.
  auto fragments = Fragments(envelope, "vesk.test", 20, 100000);
  ASSERT_EQ(fragments.size(), 20u);
  for (size_t i = 0; i < 10; ++i) Send(fragments[i]);

  Reader r;
  std::thread t([&] { Read(*user, "account", user->ID().String(), envelope, r); });
  // All that is stored so far arrives, then the reader waits.
  ASSERT_TRUE(Eventually([&] { return r.Items() == 10; })) << r.Items();
  EXPECT_FALSE(r.done);
  for (size_t i = 10; i < fragments.size(); ++i) Send(fragments[i]);
  t.join();
  ASSERT_FALSE(r.err) << r.err.message();
  EXPECT_EQ(r.items, services::testing::ItemsOf(fragments));
  EXPECT_GE(r.reply_bytes.size(), 4u);
  for (size_t b : r.reply_bytes) EXPECT_LE(b, 524288u);
}

TEST_F(EnvelopeStorageTest, AnActorReadsOnlyWithARunningJobOnTheEnvelope) {
  const api::UUID envelope = NewID();
  auto fragments = Fragments(envelope, "vesk.test", 2, 100);
  for (const auto& f : fragments) Send(f);
  const std::string w = acc->ActorID("W").String();

  Reader denied;
  Read(*acc, "actor", w, envelope, denied);
  EXPECT_EQ(RPCFailure(denied.err), "CLIENT: permission denied");
  EXPECT_TRUE(denied.items.empty());

  storage::JobState job;
  job.Status = vesk::ActorProcessingState::RUNNING;
  job.EnvelopeIDs = {envelope};
  storages_->jobs->NewJob(utils::Context::Background(), storage::JobID{NewID(), {acc->ActorID("W"), "w"}}, job);
  Reader allowed;
  Read(*acc, "actor", w, envelope, allowed);
  ASSERT_FALSE(allowed.err) << allowed.err.message();
  EXPECT_EQ(allowed.items, services::testing::ItemsOf(fragments));
}

TEST_F(EnvelopeStorageTest, AWaitingReaderGoesOnAndEndsWhenItsCallerStopsTheHeartbeats) {
  const api::UUID envelope = NewID();
  auto fragments = Fragments(envelope, "vesk.test", 2, 100);
  Send(fragments[0]);
  Reader r;
  std::thread t([&] { Read(*user, "account", user->ID().String(), envelope, r); });
  ASSERT_TRUE(Eventually([&] { return r.Items() == 1; }));
  Send(fragments[1]);
  t.join();
  ASSERT_FALSE(r.err) << r.err.message();
  EXPECT_EQ(r.items, services::testing::ItemsOf(fragments));

  // A caller that never answers the heartbeats: the request goes out by
  // hand on the account's own inbox.
  const api::UUID stalled = NewID();
  auto more = Fragments(stalled, "vesk.test", 2, 100);
  Send(more[0]);
  const std::string inbox = user->InboxPrefix() + "silent";
  auto sub = user->bus.nc->SubscribeSync(inbox);
  ASSERT_TRUE(sub.ok()) << sub.error().message();
  std::string request;
  ASSERT_TRUE(Start(stalled).SerializeToString(&request));
  ASSERT_FALSE(user->bus.nc->PublishRequest("vesk.default.envelopestorage.retrieve.account." + user->ID().String(), inbox,
                                        request));
  int records = 0;
  utils::Error end;
  auto last_record = std::chrono::steady_clock::now();
  for (;;) {
    auto m = (*sub)->NextMsg(30s);
    ASSERT_TRUE(m.ok()) << m.error().message();
    if (m->data == std::string(1, '\0')) continue;  // the server's heartbeat
    vesk::EnvelopeFragmentAndPosition fp;
    end = busrpc::DecodeReply("protobuf", m->data, &fp);
    if (end) break;
    ++records;
    last_record = std::chrono::steady_clock::now();
  }
  auto waited = std::chrono::steady_clock::now() - last_record;
  EXPECT_EQ(records, 1);
  ASSERT_NE(busrpc::AsRPCError(end), nullptr) << end.message();
  EXPECT_NE(busrpc::AsRPCError(end)->type(), ::busrpc::Error::EOS) << end.message();
  // Given up for the missing heartbeats, not at once.
  EXPECT_GE(waited, 3s);
}

}  // namespace
}  // namespace vesk::envelopestorage
