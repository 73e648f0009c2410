// The envelope-storage service in this process, on the SQL storage of a
// test database and a real NATS server, with a short stall delay: a reader
// of an envelope that stalled or failed ends with that state, an envelope
// that nobody reads is found stalled all the same, and readers waiting for
// fragments leave workers to the reads that do not wait.
#include "services/envelopestorage/service.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <thread>
#include <vector>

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
    Start();
  }
  void Start() {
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
  bool StatusIs(const api::UUID& envelope, storage::EnvelopeStorageReceptionStatus want) {
    auto s = st->envelopes->ReceptionStatus(utils::Context::Background(), envelope);
    return s.ok() && *s == want;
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
// The thread joins when it goes, so a failed assertion that returns early
// does not leave it joinable.
std::jthread Reader(std::shared_ptr<busrpc::NatsConn> nc, const api::UUID& envelope, std::atomic<int>& items, utils::Error& err) {
  return std::jthread([nc, envelope, &items, &err] {
    api::Client client(nc);
    vesk::EnvelopePosition start;
    start.set_envelopeid(envelope.ToBytes());
    start.set_start(true);
    // Bounded, so that a reader that never ends fails the test.
    auto [ctx, cancel] = utils::Context::WithTimeout(utils::Context::Background(), std::chrono::seconds(30));
    err = client.EnvelopeStorage->Retrieve(ctx, "account", NewID().String(), start,
                                           [&](const utils::Context&, const vesk::EnvelopeFragmentAndPosition& fp) {
                                             for (const auto& e : fp.fragment().events()) items += e.items_size();
                                           });
    cancel();
  });
}

// The CLIENT error that ends a read, by its text.
std::string ClientFailure(const utils::Error& err) {
  const auto* rpc = busrpc::AsRPCError(err);
  if (rpc == nullptr) return "not a remote failure: " + err.message();
  if (rpc->type() != ::busrpc::Error::CLIENT) return "not a CLIENT error: " + err.message();
  return rpc->message();
}

// A reader waiting on an envelope that stalls ends with "stalled" once the
// stall is known; a read of an envelope already stalled ends at once.
TEST_F(RetrieveTest, AReaderOfAStalledEnvelopeEndsWithStalled) {
  EnvelopeStallDelay = std::chrono::milliseconds(300);
  const utils::Context ctx = utils::Context::Background();
  const api::UUID envelope = NewID();
  auto fragments = Fragments(envelope, "vesk.test", 2, 100);
  ASSERT_FALSE(st->envelopes->StoreEnvelope(ctx, fragments[0]).Err);

  std::atomic<int> items{0};
  utils::Error err;
  std::jthread reader = Reader(nc, envelope, items, err);
  reader.join();
  EXPECT_EQ(ClientFailure(err), "stalled");
  EXPECT_EQ(items, 1);
  EXPECT_TRUE(StatusIs(envelope, storage::EnvelopeStorageReceptionStalled));

  std::atomic<int> again{0};
  std::jthread late = Reader(nc, envelope, again, err);
  late.join();
  EXPECT_EQ(ClientFailure(err), "stalled");
  EXPECT_EQ(again, 1);
}

// An envelope whose reception failed (its checksum does not match its
// items) ends its waiting reader with the reason.
TEST_F(RetrieveTest, AReaderOfAFailedReceptionEndsWithTheReason) {
  const utils::Context ctx = utils::Context::Background();
  const api::UUID envelope = NewID();
  auto fragments = Fragments(envelope, "vesk.test", 2, 100);
  auto* first = fragments[0].mutable_events(0);
  first->set_checksum(first->checksum() + 1);
  ASSERT_FALSE(st->envelopes->StoreEnvelope(ctx, fragments[0]).Err);

  std::atomic<int> items{0};
  utils::Error err;
  std::jthread reader = Reader(nc, envelope, items, err);
  ASSERT_TRUE(Eventually([&] { return items == 1; }));
  ASSERT_FALSE(st->envelopes->StoreEnvelope(ctx, fragments[1]).Err);
  reader.join();
  ASSERT_TRUE(StatusIs(envelope, storage::EnvelopeStorageReceptionError));
  EXPECT_EQ(ClientFailure(err).rfind("reception failed: ", 0), 0u) << ClientFailure(err);
}

// With no reader at all, in a run that started after the envelope's last
// fragment (a restart), the envelope is found stalled and reported once.
TEST_F(RetrieveTest, AnEnvelopeThatNobodyReadsIsFoundStalled) {
  svc->Shutdown();
  svc.reset();
  const utils::Context ctx = utils::Context::Background();
  std::mutex mu;
  std::vector<api::UUID> reported;
  st->envelopes->SetEventHandler([&](const api::UUID& id, storage::EnvelopeStorageReceptionStatus s, bool) {
    std::lock_guard lk(mu);
    if (s == storage::EnvelopeStorageReceptionStalled) reported.push_back(id);
  });
  const api::UUID envelope = NewID();
  auto fragments = Fragments(envelope, "vesk.test", 2, 100);
  ASSERT_FALSE(st->envelopes->StoreEnvelope(ctx, fragments[0]).Err);

  EnvelopeStallDelay = std::chrono::milliseconds(300);
  Start();
  EXPECT_TRUE(Eventually([&] { return StatusIs(envelope, storage::EnvelopeStorageReceptionStalled); }));
  svc->Shutdown();
  svc.reset();
  st->envelopes->SetEventHandler(nullptr);
  std::lock_guard lk(mu);
  EXPECT_EQ(reported, std::vector<api::UUID>{envelope});
}

// 200 readers of an envelope still receiving: those beyond the bound are
// refused as too busy, the others wait, and a read of a complete envelope
// is answered beside them.
TEST_F(RetrieveTest, AnOrdinaryReadIsAnsweredBesideManyWaitingReaders) {
  const utils::Context ctx = utils::Context::Background();
  const api::UUID waited = NewID();
  auto fragments = Fragments(waited, "vesk.test", 2, 100);
  ASSERT_FALSE(st->envelopes->StoreEnvelope(ctx, fragments[0]).Err);
  const api::UUID whole = NewID();
  for (const auto& f : Fragments(whole, "vesk.test", 1, 100)) ASSERT_FALSE(st->envelopes->StoreEnvelope(ctx, f).Err);

  constexpr int kReaders = 200;
  std::vector<std::atomic<int>> items(kReaders);
  std::vector<utils::Error> errs(kReaders);
  std::vector<std::atomic<bool>> ended(kReaders);
  auto [readersCtx, stopReaders] = utils::Context::WithCancel(ctx);
  std::vector<std::thread> readers;
  // However the test ends, the readers are let go and joined first: a
  // thread left joinable ends the whole binary.
  struct JoinAtExit {
    std::vector<std::thread>& threads;
    utils::Context::CancelFunc stop;
    ~JoinAtExit() {
      stop();
      for (auto& t : threads) {
        if (t.joinable()) t.join();
      }
    }
  } join_at_exit{readers, stopReaders};
  for (int i = 0; i < kReaders; ++i) {
    readers.emplace_back([&, i] {
      api::Client client(nc);
      vesk::EnvelopePosition start;
      start.set_envelopeid(waited.ToBytes());
      start.set_start(true);
      errs[i] = client.EnvelopeStorage->Retrieve(readersCtx, "account", NewID().String(), start,
                                                 [&](const utils::Context&, const vesk::EnvelopeFragmentAndPosition& fp) {
                                                   for (const auto& e : fp.fragment().events()) items[i] += e.items_size();
                                                 });
      ended[i] = true;
    });
  }
  // Every reader either waits (it has the first fragment) or was refused.
  EXPECT_TRUE(Eventually([&] {
    for (int i = 0; i < kReaders; ++i) {
      if (!ended[i] && items[i] == 0) return false;
    }
    return true;
  }, 30s)) << "readers neither refused nor served";

  api::Client client(nc);
  vesk::EnvelopePosition start;
  start.set_envelopeid(whole.ToBytes());
  start.set_start(true);
  auto [readCtx, cancel] = utils::Context::WithTimeout(ctx, 10s);
  int got = 0;
  const auto began = std::chrono::steady_clock::now();
  utils::Error err = client.EnvelopeStorage->Retrieve(readCtx, "account", NewID().String(), start,
                                                      [&](const utils::Context&, const vesk::EnvelopeFragmentAndPosition&) {
                                                        ++got;
                                                      });
  const auto took = std::chrono::steady_clock::now() - began;
  cancel();
  EXPECT_FALSE(err) << err.message();
  EXPECT_EQ(got, 1);
  std::printf("ordinary read beside %d waiting readers: %.3f s\n", kReaders,
              std::chrono::duration<double>(took).count());

  // The end of the waited envelope ends the waiting readers whole.
  ASSERT_FALSE(st->envelopes->StoreEnvelope(ctx, fragments[1]).Err);
  int refused = 0, whole_reads = 0;
  for (auto& t : readers) t.join();
  for (int i = 0; i < kReaders; ++i) {
    if (!errs[i]) {
      ++whole_reads;
      EXPECT_EQ(items[i], 2);
      continue;
    }
    const auto* rpc = busrpc::AsRPCError(errs[i]);
    ASSERT_NE(rpc, nullptr) << errs[i].message();
    EXPECT_EQ(rpc->type(), ::busrpc::Error::SERVERTOOBUSY) << errs[i].message();
    ++refused;
  }
  EXPECT_LE(whole_reads, kMaxWaitingReaders);
  std::printf("%d readers read the envelope whole, %d were refused as too busy\n", whole_reads, refused);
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
  std::jthread broker([&](std::stop_token stop) {
    while (refusing && !stop.stop_requested()) {
      refusals->Note();
      std::this_thread::sleep_for(50ms);
    }
  });
  std::atomic<int> items{0};
  utils::Error err;
  std::jthread reader = Reader(nc, envelope, items, err);
  ASSERT_TRUE(Eventually([&] { return items == 1; }));
  // Absence cannot be waited for: three stall delays of refusals.
  std::this_thread::sleep_for(900ms);
  auto s = st->envelopes->ReceptionStatus(ctx, envelope);
  ASSERT_TRUE(s.ok());
  EXPECT_EQ(*s, storage::EnvelopeStorageReceptionReceiving);

  refusing = false;
  broker.join();
  reader.join();
  EXPECT_EQ(ClientFailure(err), "stalled");
  EXPECT_TRUE(StatusIs(envelope, storage::EnvelopeStorageReceptionStalled));
  EXPECT_EQ(items, 1);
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
