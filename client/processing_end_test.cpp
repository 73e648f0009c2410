/*
 * Exercises the delivery of job ends to the daemon: the record key, the choice between retryable
 * and final errors, the delay sequence, and the worker that sends waiting ends again. The fixture
 * joins a real store file in a temporary directory, a scripted send function and a clock moved by
 * hand. A typical test starts the worker, fails a first Try, awaits the worker's deadline, sets
 * the clock to it, then compares the sends, the waiting count and the lines of the store file.
 * Sends happen on the test's thread and on the worker's, so the fixture records them under its own
 * mutex.
 */
#include "client/processing_end.h"

#include <nats/nats.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>

#include <gtest/gtest.h>

#include "client/api/busrpc/conn.h"
#include "client/api/busrpc/rpc.h"
#include "client/api/busrpc/testing_helpers.h"
#include "client/client.h"
#include "client/store.h"
#include "client/tools/inbox_conn.h"
#include "server/testing/wait.h"

namespace vesk::client {
namespace {

using namespace std::chrono_literals;
using server::testing::Eventually;
using vesk::utils::Error;
namespace fs = std::filesystem;

// A clock that moves only when the test sets it. The worker's waits poll
// it, so a set time is seen at once.
class TestClock : public RetryClock {
 public:
  time_point Now() override {
    std::lock_guard lk(mu_);
    return now_;
  }
  // Returns after about 1 ms or a notification, whether or not the deadline has come, so the
  // caller has to look at Now() again. A real wait until the deadline would never follow Set.
  void WaitUntil(std::unique_lock<std::mutex>& lk, std::condition_variable& cv, time_point deadline) override {
    {
      // Its scope ends before the wait, so Now, Set and AwaitDeadline are not held up while the
      // worker sleeps.
      std::lock_guard l(mu_);
      waiting_ = deadline;
    }
    cv.wait_for(lk, 1ms);
  }
  // The later deadline the worker waits for, once it waits for one.
  std::optional<time_point> AwaitDeadline() {
    // Real time, unlike now_: it bounds the wait at 10 s so that a worker that never waits fails
    // the test instead of hanging it.
    auto limit = std::chrono::steady_clock::now() + 10s;
    while (std::chrono::steady_clock::now() < limit) {
      {
        std::lock_guard lk(mu_);
        // Strictly later than now_: after Set(1001 s) the worker may still record the old deadline
        // of 1001 s, and that must not pass for the next one.
        if (waiting_ && *waiting_ > now_) return waiting_;
      }
      std::this_thread::sleep_for(1ms);
    }
    return std::nullopt;
  }
  void Set(time_point t) {
    std::lock_guard lk(mu_);
    now_ = t;
    // Forgets the deadline of the wait just ended, so AwaitDeadline reports one recorded after the
    // move.
    waiting_.reset();
  }

 private:
  std::mutex mu_;
  // The tests compare differences between deadlines, so the starting value itself does not matter.
  time_point now_ = time_point() + 1000s;
  std::optional<time_point> waiting_;
};


// Entries made here share actor, process and status and differ in the node alone, so the node name
// is what gives them separate store keys.
processingEndEntry Entry(const std::string& node) {
  processingEndEntry e;
  e.actorID = api::MustUUIDFromString("11111111-2222-4333-8444-555555555555");
  e.context.set_processid(api::MustUUIDFromString("aaaaaaaa-bbbb-4ccc-8ddd-eeeeeeeeeeee").ToBytes());
  e.context.set_nodeid(node);
  e.status = vesk::ActorProcessingState::SUCCESS;
  return e;
}

class ProcessingEndTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // An array rather than a string literal, because mkdtemp writes the chosen name over the X
    // characters.
    char tmpl[] = "/tmp/pend-test.XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    auto store = FilePersistentStore::New(dir_ + "/pstore.db");
    ASSERT_TRUE(store.ok()) << store.error().message();
    store_ = std::make_shared<FilePersistentStore>(std::move(store).value());
    clock_ = std::make_shared<TestClock>();
    logs_ = std::make_shared<logger::BufferWriter>();
  }
  void TearDown() override {
    // The send function uses mu_, sent_ and attempts_, which are declared after delivery_ and so
    // would be destroyed before it. Resetting here ends the delivery while they still exist, and
    // before its store's directory is removed.
    delivery_.reset();
    fs::remove_all(dir_);
  }

  // The delivery sends through `answer` (node ID, attempt of that node
  // counted from 1) and records each sent node in order.
  void Make(std::function<Error(const std::string&, int)> answer) {
    auto log = logger::Logger(logger::BaseLogger(logs_));
    delivery_ = std::make_unique<ProcessingEndDelivery>(
        [this, answer](const processingEndEntry& e) {
          // Held while `answer` runs too, so Sent() shows an entry only once its answer is
          // decided. The delivery handles that answer after the lock is released, which is why
          // tests also wait on Waiting() or Delay().
          std::lock_guard lk(mu_);
          sent_.push_back(e.context.nodeid());
          sentAt_.push_back(clock_->Now());
          // A node not seen before starts at 0 in the map, so its first send passes 1.
          return answer(e.context.nodeid(), ++attempts_[e.context.nodeid()]);
        },
        store_, [log] { return log; }, clock_);
  }
  std::vector<std::string> Sent() {
    std::lock_guard lk(mu_);
    return sent_;
  }
  // The raw file, where a Put shows as "put:<key>:<value>" and a Del as "del:<key>", in the order
  // written. Comparing the text therefore checks the order and number of writes as well as the
  // final state.
  std::string StoreLines() {
    std::ifstream in(dir_ + "/pstore.db");
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  static std::string Key(const std::string& node) { return ProcessingEndKey(Entry(node).actorID, Entry(node).context).value(); }

  std::string dir_;
  std::shared_ptr<FilePersistentStore> store_;
  std::shared_ptr<TestClock> clock_;
  std::shared_ptr<logger::BufferWriter> logs_;
  std::unique_ptr<ProcessingEndDelivery> delivery_;
  std::mutex mu_;
  std::vector<std::string> sent_;
  std::vector<RetryClock::time_point> sentAt_;
  std::map<std::string, int> attempts_;
};

TEST(ProcessingEndKey, ActorProcessNodeAndSuffix) {
  auto e = Entry("node-1");
  EXPECT_EQ(ProcessingEndKey(e.actorID, e.context).value(),
            "11111111-2222-4333-8444-555555555555/aaaaaaaa-bbbb-4ccc-8ddd-eeeeeeeeeeee/node-1/processingend");
  // Not the 16 bytes of a UUID, so no key can be built and the error is returned instead.
  e.context.set_processid("short");
  EXPECT_TRUE(ProcessingEndKey(e.actorID, e.context).error().Is(api::ErrInvalidUUID));
}

TEST(IsRetryableEndError, OnlyFailuresThatAreNoAnswerOfTheDaemon) {
  struct Case {
    Error err;
    bool retryable;
  };
  // Plain errors and an RPC error worded like connection failures expect false, while wrapped ones
  // expect true: the decision has to rest on the error's identity, kept through Wrap, and not on
  // its text.
  const Case cases[] = {
      {busrpc::ErrTimeout, true},
      {busrpc::ErrConnectionClosed, true},
      {busrpc::ErrNoServers, true},
      {ErrNotConnected, true},
      {busrpc::StatusError(NATS_STALE_CONNECTION), true},
      {busrpc::StatusError(NATS_IO_ERROR), true},
      {Error::Wrap("calling", busrpc::StatusError(NATS_IO_ERROR)), true},
      {busrpc::StatusError(NATS_CONNECTION_DISCONNECTED), true},
      {busrpc::StatusError(NATS_NOT_YET_CONNECTED), true},
      {Error::Wrap("calling", busrpc::ErrTimeout), true},
      {Error::Wrap("calling", Error::WithCause(R"(Permissions Violation for Publish to "a")",
                                               busrpc::ErrPermissionViolation)),
       true},
      {Error::New(R"(Permissions Violation for Publish to "a")"), false},
      {busrpc::NewRPCError(::busrpc::Error::SERVER, "nats: timeout"), false},
      {busrpc::NewRPCError(::busrpc::Error::CLIENT, "no such process"), false},
      // A daemon whose director is not subscribed yet has not taken the end.
      {busrpc::ErrNoResponders, true},
      {Error::Wrap("calling", busrpc::ErrNoResponders), true},
      {Error::New("nats: timeout"), false},
      {Error(), false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsRetryableEndError(c.err), c.retryable) << c.err.message();
}

// What an earlier run left: only final ends of the actors asked for, each
// key's last record counting.
TEST_F(ProcessingEndTest, UnconfirmedEndsAreTheFinalEndsWithoutADeletion) {
  const std::string other = "99999999-2222-4333-8444-555555555555";
  // Nine puts leave three ends. "running" is not final, "taken" is deleted below, and the last
  // three keys have another actor, another suffix or no key structure; "again" counts once, with
  // its later SUCCESS.
  for (auto [key, value] : std::vector<std::pair<std::string, std::string>>{
           {Key("done"), "SUCCESS"},
           {Key("failed"), "ERROR"},
           {Key("taken"), "SUCCESS"},
           {Key("running"), "RUNNING"},
           {Key("again"), "ERROR"},
           {Key("again"), "SUCCESS"},
           {other + "/aaaaaaaa-bbbb-4ccc-8ddd-eeeeeeeeeeee/n/processingend", "SUCCESS"},
           {"11111111-2222-4333-8444-555555555555/aaaaaaaa-bbbb-4ccc-8ddd-eeeeeeeeeeee/n/other", "SUCCESS"},
           {"some-key", "SUCCESS"},
       }) {
    ASSERT_FALSE(store_->Put(key, value));
  }
  ASSERT_FALSE(store_->Del(Key("taken")));
  // Only the actor ID of this entry is used, so the node "x" need not exist in the store.
  auto ends = UnconfirmedEnds(*store_, {Entry("x").actorID});
  ASSERT_TRUE(ends.ok()) << ends.error().message();
  std::map<std::string, vesk::ActorProcessingState_Status> got;
  for (const auto& e : *ends) {
    EXPECT_EQ(e.actorID, Entry("x").actorID);
    EXPECT_EQ(e.context.processid(), Entry("x").context.processid());
    EXPECT_TRUE(e.resumed);
    got[e.context.nodeid()] = e.status;
  }
  EXPECT_EQ(got, (std::map<std::string, vesk::ActorProcessingState_Status>{
                     {"again", vesk::ActorProcessingState::SUCCESS},
                     {"done", vesk::ActorProcessingState::SUCCESS},
                     {"failed", vesk::ActorProcessingState::ERROR},
                 }));
}

// Ends read back go at once (in key order); one the daemon refuses for
// good loses its record (it would be sent at every start), one it takes is
// deleted as usual, one without an answer waits.
TEST_F(ProcessingEndTest, ResumedEndsAreSentAtOnceAndARefusalEndsTheirRecord) {
  Make([](const std::string& node, int) -> Error {
    // An answer from the daemon is final, whereas ErrNoResponders on the next line means that
    // nobody took the call, so that end stays queued.
    if (node == "b-refused") return busrpc::NewRPCError(::busrpc::Error::CLIENT, "no such process");
    if (node == "c-later") return busrpc::ErrNoResponders;
    return Error();
  });
  delivery_->Start();
  for (const char* n : {"a-taken", "b-refused", "c-later"}) ASSERT_FALSE(store_->Put(Key(n), "SUCCESS"));
  auto ends = UnconfirmedEnds(*store_, {Entry("x").actorID});
  ASSERT_TRUE(ends.ok());
  ASSERT_EQ(ends->size(), 3u);
  delivery_->Resume(std::move(ends).value());
  // The clock is not moved in this test, so these sends cannot come from a delay running out.
  ASSERT_TRUE(Eventually([&] { return Sent().size() == 3; })) << logs_->Contents();
  ASSERT_TRUE(Eventually([&] { return delivery_->Waiting() == 1; }));
  const std::string lines = StoreLines();
  EXPECT_NE(lines.find("del:" + Key("a-taken") + "\n"), std::string::npos) << lines;
  // A refusal on Try leaves the record in place; it is the resumed end whose record goes.
  EXPECT_NE(lines.find("del:" + Key("b-refused") + "\n"), std::string::npos) << lines;
  EXPECT_EQ(lines.find("del:" + Key("c-later")), std::string::npos) << lines;
}

TEST(NextProcessingEndDelay, GrowsByOnePointSixUntilPast300Seconds) {
  std::chrono::nanoseconds d = 1s;
  std::vector<std::chrono::nanoseconds> seq;
  for (int i = 0; i < 16; ++i) {
    // Stored before growing, so seq[i] is the delay after i steps: seq[0] is 1 s and seq[3] is 1.6
    // cubed, 4.096 s.
    seq.push_back(d);
    d = NextProcessingEndDelay(d);
  }
  EXPECT_EQ(seq[1], 1600ms);
  EXPECT_EQ(seq[2], 2560ms);
  EXPECT_EQ(seq[3], 4096ms);
  // The last one under 300 s, then the one that stays.
  EXPECT_EQ(seq[12].count(), 281474976708);  // whole nanoseconds, rounded down at each step
  // 281474976708 * 1.6 = 450359962732.8, cut to a whole nanosecond. The value is past 300 s and
  // then stays as it is; it is not lowered to 300 s.
  EXPECT_EQ(seq[13].count(), 450359962732);
  EXPECT_EQ(seq[14], seq[13]);
  EXPECT_EQ(seq[15], seq[13]);
}

TEST_F(ProcessingEndTest, RetryDelaysGrowOnTheInjectedClock) {
  Make([](const std::string&, int) { return busrpc::ErrTimeout; });
  delivery_->Start();
  auto [retry, err] = delivery_->Try(Entry("n"), true);
  EXPECT_TRUE(retry);
  EXPECT_TRUE(err.Is(busrpc::ErrTimeout));

  // Still the time of the failed Try, as the clock has not been set since.
  auto start = clock_->Now();
  std::vector<std::chrono::nanoseconds> delays;
  auto last = start;
  for (int i = 0; i < 3; ++i) {
    auto deadline = clock_->AwaitDeadline();
    ASSERT_TRUE(deadline) << "the worker never waited";
    // From a start of 1000 s the deadlines are 1001 s, 1002.6 s and 1005.16 s, which gives the
    // steps of 1 s, 1.6 s and 2.56 s expected below.
    delays.push_back(*deadline - last);
    last = *deadline;
    clock_->Set(*deadline);
    // Try made the first send and each pass adds one, so pass i = 0 brings the count to 2. Without
    // this wait the clock could move on before the pass had run.
    ASSERT_TRUE(Eventually([&] { return Sent().size() == static_cast<size_t>(i + 2); }));
  }
  EXPECT_EQ(delays, (std::vector<std::chrono::nanoseconds>{1s, 1600ms, 2560ms}));
  // Polled, because the send is recorded before the worker has raised the delay.
  ASSERT_TRUE(Eventually([&] { return delivery_->Delay() == 4096ms; }));
  EXPECT_EQ(delivery_->Waiting(), 1u);
  EXPECT_NE(logs_->Contents().find(R"("delay":"2.56s")"), std::string::npos) << logs_->Contents();
  EXPECT_NE(logs_->Contents().find("Will try again later"), std::string::npos);
}

TEST_F(ProcessingEndTest, APassStopsAtTheFirstTimeOutAndKeepsTheRest) {
  // Each first attempt fails (the connection is away); on the first pass
  // b times out again.
  Make([](const std::string& node, int attempt) {
    if (attempt == 1 || (node == "b" && attempt == 2)) return busrpc::ErrTimeout;
    return Error();
  });
  delivery_->Start();
  for (const char* n : {"a", "b", "c"}) EXPECT_TRUE(delivery_->Try(Entry(n), true).first);
  ASSERT_TRUE(Eventually([&] { return delivery_->Waiting() == 3; }));

  auto first = clock_->AwaitDeadline();
  ASSERT_TRUE(first);
  clock_->Set(*first);
  // Three sends from Try, then a and b; c is not tried after b's time-out, and so two ends remain.
  ASSERT_TRUE(Eventually([&] { return Sent().size() == 5; }));
  ASSERT_TRUE(Eventually([&] { return delivery_->Waiting() == 2; }));
  EXPECT_EQ(delivery_->Delay(), 1600ms);

  auto second = clock_->AwaitDeadline();
  ASSERT_TRUE(second);
  // The failed pass ran at the first deadline, so the longer delay counts from there: 1001 s + 1.6
  // s = 1002.6 s.
  EXPECT_EQ(*second - *first, 1600ms);
  clock_->Set(*second);
  ASSERT_TRUE(Eventually([&] { return delivery_->Waiting() == 0; }));
  // a is not sent again; b and c go in order.
  EXPECT_EQ(Sent(), (std::vector<std::string>{"a", "b", "c", "a", "b", "b", "c"}));
  // A pass that empties the queue also puts the delay back to its start.
  EXPECT_EQ(delivery_->Delay(), 1s);
  // One put per end although b was sent three times: a retry writes no new record, and the
  // deletion follows when the end is taken.
  EXPECT_EQ(StoreLines(), "put:" + Key("a") + ":SUCCESS\nput:" + Key("b") + ":SUCCESS\nput:" + Key("c") +
                              ":SUCCESS\ndel:" + Key("a") + "\ndel:" + Key("b") + "\ndel:" + Key("c") + "\n");
}

// The refusal is final for this run, so nothing is queued. The record stays without a deletion,
// which is the state UnconfirmedEnds picks up.
TEST_F(ProcessingEndTest, AnEndTheDaemonRefusesIsNotRetriedAndKeepsItsRecord) {
  Make([](const std::string&, int) { return busrpc::NewRPCError(::busrpc::Error::CLIENT, "no such job"); });
  delivery_->Start();
  auto [retry, err] = delivery_->Try(Entry("r"), true);
  EXPECT_FALSE(retry);
  EXPECT_EQ(err.message(), "CLIENT error: no such job");
  EXPECT_EQ(delivery_->Waiting(), 0u);
  EXPECT_EQ(StoreLines(), "put:" + Key("r") + ":SUCCESS\n");
}

// Start is not called here. Try still reports the error as retryable, but Waiting() stays 0 and
// the records in the store are what is left of the ends.
TEST_F(ProcessingEndTest, WithoutAWorkerARetryableEndIsNotQueued) {
  Make([](const std::string&, int) { return busrpc::ErrConnectionClosed; });
  for (int i = 0; i < 3; ++i) {
    auto [retry, err] = delivery_->Try(Entry("w" + std::to_string(i)), true);
    EXPECT_TRUE(retry);
    EXPECT_TRUE(err.Is(busrpc::ErrConnectionClosed));
  }
  EXPECT_EQ(delivery_->Waiting(), 0u);
  EXPECT_EQ(StoreLines(), "put:" + Key("w0") + ":SUCCESS\nput:" + Key("w1") + ":SUCCESS\nput:" + Key("w2") +
                              ":SUCCESS\n");
}

// The first send is a real call that the server refuses (its time-out,
// 30 s, is longer than the test may take); the end is kept for the worker
// as after a time-out, and the next pass sends it.
TEST_F(ProcessingEndTest, AnEndTheServerRefusesIsRetriedAsATimeOutIs) {
  const std::string prefix = "_INBOX.11111111-2222-4333-8444-555555555555.in.";
  // The call below goes to "vesk.default.shut...", outside the permitted "vesk.default.open.>",
  // while the reply inbox under prefix is permitted. The refusal thus concerns the publish and not
  // the reply subscription.
  auto conn = std::make_shared<tools::CustomInboxPrefixConn>(
      busrpc::testing::ConnectRestricted({"vesk.default.open.>"}, {prefix + "*"}), prefix);
  Make([conn](const std::string&, int attempt) {
    // Only the first attempt uses the connection; the worker's later one is simply taken.
    if (attempt > 1) return Error();
    ::busrpc::Void in, out;
    return busrpc::CallMethod(in, &out, *conn, "vesk.default.shut.processingend", 30s, "protobuf");
  });
  delivery_->Start();
  auto [retry, err] = delivery_->Try(Entry("p"), true);
  EXPECT_TRUE(retry);
  EXPECT_TRUE(err.Is(busrpc::ErrPermissionViolation)) << err.message();
  ASSERT_TRUE(Eventually([&] { return delivery_->Waiting() == 1; }));

  auto deadline = clock_->AwaitDeadline();
  ASSERT_TRUE(deadline);
  clock_->Set(*deadline);
  ASSERT_TRUE(Eventually([&] { return delivery_->Waiting() == 0; }));
  EXPECT_EQ(Sent(), (std::vector<std::string>{"p", "p"}));
  EXPECT_EQ(StoreLines(), "put:" + Key("p") + ":SUCCESS\ndel:" + Key("p") + "\n");
}

TEST_F(ProcessingEndTest, ForceRetryPassesAtOnceWithTheDelayBackToOneSecond) {
  // Atomic because the worker's thread reads it in the send function while the test sets it.
  std::atomic<bool> up{false};
  Make([&up](const std::string&, int) { return up ? Error() : busrpc::ErrNoServers; });
  delivery_->Start();
  EXPECT_TRUE(delivery_->Try(Entry("f"), true).first);
  auto first = clock_->AwaitDeadline();
  ASSERT_TRUE(first);
  clock_->Set(*first);
  // A failed pass first lifts the delay to 1.6 s; otherwise the check for 1 s at the end would
  // hold without any reset.
  ASSERT_TRUE(Eventually([&] { return delivery_->Delay() == 1600ms; }));

  up = true;
  delivery_->ForceRetry();  // the clock stays where it is
  // The clock still reads 1001 s and the next deadline is 1002.6 s, so only the forced pass can
  // empty the queue.
  ASSERT_TRUE(Eventually([&] { return delivery_->Waiting() == 0; }));
  EXPECT_EQ(delivery_->Delay(), 1s);
  // Try, the pass at the first deadline and the forced pass.
  EXPECT_EQ(Sent().size(), 3u);
  EXPECT_EQ(StoreLines(), "put:" + Key("f") + ":SUCCESS\ndel:" + Key("f") + "\n");
}

}  // namespace
}  // namespace vesk::client
