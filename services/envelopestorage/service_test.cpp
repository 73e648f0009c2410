// The envelope-storage service in this process, on the SQL storage of a
// test database and a real NATS server, with a short stall delay: a reader
// of an envelope that stalled goes on once a new fragment is stored.
#include "services/envelopestorage/service.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "client/api/busrpc/pool.h"
#include "client/api/busrpc/testing_helpers.h"
#include "client/api/services/client.h"
#include "services/testing/fragments.h"
#include "services/testing/storages.h"
#include "services/testing/wait.h"
#include "storage/envelope_storage.h"
#include "testutils/pg/pg.h"

namespace vesk::envelopestorage {
namespace {

using namespace std::chrono_literals;
using services::testing::Eventually;
using services::testing::Fragments;
using services::testing::NewID;

class RetrieveTest : public testutils::PgTest {
 protected:
  void SetUp() override {
    PgTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    auto s = services::testing::Storages::Open(Dsn(), true);
    ASSERT_TRUE(s.ok()) << s.error().message();
    st = *s;
    nc = busrpc::testing::Connect();
    Options o;
    o.Common.Conn = nc;
    o.EnvelopeStorage = st->envelopes;
    o.JobStorage = st->jobs;
    o.ProcessStorage = st->processes;
    o.BrokerRefusals = refusals;
    svc = NewService(utils::Context::Background(), std::move(o));
    ASSERT_FALSE(svc->Startup());
    ASSERT_FALSE(nc->Flush());
  }
  void TearDown() override {
    if (svc) svc->Shutdown();
    EnvelopeStallDelay = std::chrono::seconds(30);
    PgTest::TearDown();
  }

  std::shared_ptr<services::testing::Storages> st;
  std::shared_ptr<busrpc::NatsConn> nc;
  std::shared_ptr<Service> svc;
  std::shared_ptr<busrpc::RefusalMark> refusals = std::make_shared<busrpc::RefusalMark>();
};

// Starts a Retrieve of the envelope from its start, counting the items read.
std::thread Reader(std::shared_ptr<busrpc::NatsConn> nc, const api::UUID& envelope, std::atomic<int>& items, utils::Error& err) {
  return std::thread([nc, envelope, &items, &err] {
    api::Client client(nc);
    vesk::EnvelopePosition start;
    start.set_envelopeid(envelope.ToBytes());
    start.set_start(true);
    err = client.EnvelopeStorage->Retrieve(utils::Context::Background(), "account", NewID().String(), start,
                                           [&](const utils::Context&, const vesk::EnvelopeFragmentAndPosition& fp) {
                                             for (const auto& e : fp.fragment().events()) items += e.items_size();
                                           });
  });
}

TEST_F(RetrieveTest, AReaderOfAStalledEnvelopeGoesOnWithTheNextFragment) {
  EnvelopeStallDelay = std::chrono::milliseconds(300);
  const utils::Context ctx = utils::Context::Background();
  const api::UUID envelope = NewID();
  auto fragments = Fragments(envelope, "vesk.test", 2, 100);
  ASSERT_FALSE(st->envelopes->StoreEnvelope(ctx, fragments[0]).Err);

  std::atomic<int> items{0};
  utils::Error err;
  std::thread reader = Reader(nc, envelope, items, err);
  // The waiting reader's polls mark the envelope stalled.
  ASSERT_TRUE(Eventually([&] {
    auto s = st->envelopes->ReceptionStatus(ctx, envelope);
    return s.ok() && *s == storage::EnvelopeStorageReceptionStalled;
  }));
  EXPECT_EQ(items, 1);
  ASSERT_FALSE(st->envelopes->StoreEnvelope(ctx, fragments[1]).Err);
  reader.join();
  EXPECT_FALSE(err) << err.message();
  EXPECT_EQ(items, 2);
}

// A sender held back by a too-busy broker is not a stalled one: no stall is
// marked while the broker refuses, and one is once it has stopped for the
// stall delay.
TEST_F(RetrieveTest, NoStallWhileTheBrokerRefusesAsTooBusy) {
  EnvelopeStallDelay = std::chrono::milliseconds(300);
  const utils::Context ctx = utils::Context::Background();
  const api::UUID envelope = NewID();
  auto fragments = Fragments(envelope, "vesk.test", 2, 100);
  ASSERT_FALSE(st->envelopes->StoreEnvelope(ctx, fragments[0]).Err);

  std::atomic<bool> refusing{true};
  std::thread broker([&] {
    while (refusing) {
      refusals->Note();
      std::this_thread::sleep_for(50ms);
    }
  });
  std::atomic<int> items{0};
  utils::Error err;
  std::thread reader = Reader(nc, envelope, items, err);
  ASSERT_TRUE(Eventually([&] { return items == 1; }));
  // Absence cannot be waited for: three stall delays of refusals.
  std::this_thread::sleep_for(900ms);
  auto s = st->envelopes->ReceptionStatus(ctx, envelope);
  ASSERT_TRUE(s.ok());
  EXPECT_EQ(*s, storage::EnvelopeStorageReceptionReceiving);

  refusing = false;
  broker.join();
  EXPECT_TRUE(Eventually([&] {
    auto s = st->envelopes->ReceptionStatus(ctx, envelope);
    return s.ok() && *s == storage::EnvelopeStorageReceptionStalled;
  }));
  ASSERT_FALSE(st->envelopes->StoreEnvelope(ctx, fragments[1]).Err);
  reader.join();
  EXPECT_FALSE(err) << err.message();
  EXPECT_EQ(items, 2);
}

TEST_F(RetrieveTest, ACompletePositionGivesAnEmptyStreamAndOtherKindsAreRefused) {
  api::Client client(nc);
  const utils::Context ctx = utils::Context::Background();
  vesk::EnvelopePosition done;
  done.set_envelopeid(NewID().ToBytes());
  done.set_complete(true);
  int got = 0;
  auto count = [&](const utils::Context&, const vesk::EnvelopeFragmentAndPosition&) { ++got; };
  EXPECT_FALSE(client.EnvelopeStorage->Retrieve(ctx, "account", NewID().String(), done, count));
  EXPECT_EQ(got, 0);
  utils::Error err = client.EnvelopeStorage->Retrieve(ctx, "gateway", NewID().String(), done, count);
  ASSERT_NE(busrpc::AsRPCError(err), nullptr) << err.message();
  EXPECT_EQ(busrpc::AsRPCError(err)->type(), ::busrpc::Error::CLIENT);
  EXPECT_EQ(busrpc::AsRPCError(err)->message(), "permission denied");
  // An actor ID that is no UUID.
  err = client.EnvelopeStorage->Retrieve(ctx, "actor", "nope", done, count);
  ASSERT_NE(busrpc::AsRPCError(err), nullptr) << err.message();
  EXPECT_EQ(busrpc::AsRPCError(err)->type(), ::busrpc::Error::CLIENT);
}

}  // namespace
}  // namespace vesk::envelopestorage
