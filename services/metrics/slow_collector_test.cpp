#include "services/metrics/slow_collector.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <latch>

#include "client/logger/writer.h"
#include "metrics/metrics.h"

namespace vesk::metrics {
namespace {

using namespace std::chrono;
using namespace std::chrono_literals;

// A wrapped collector that notes when each collection starts (on the
// manual clock), takes `cost` of that clock, and can be held until
// released.
class timedCollector : public Collector {
 public:
  explicit timedCollector(std::shared_ptr<ManualClock> clock, nanoseconds cost) : clock_(std::move(clock)), cost_(cost) {}
  void Describe(std::vector<DescPtr>& out) override { out.push_back(desc_); }
  void Collect(std::vector<Metric>& out) override {
    std::unique_lock lk(mu_);
    starts_.push_back(clock_->Now() - clock_->Epoch());
    ++running_;
    cv_.notify_all();
    cv_.wait(lk, [&] { return !hold_; });
    lk.unlock();
    clock_->Advance(cost_);
    out.push_back(MustNewConstMetric(desc_, MetricType::kGauge, static_cast<double>(Count())));
    lk.lock();
    --running_;
    ++ended_;
  }
  std::vector<nanoseconds> Starts() {
    std::lock_guard g(mu_);
    return starts_;
  }
  size_t Count() {
    std::lock_guard g(mu_);
    return starts_.size();
  }
  int Ended() {
    std::lock_guard g(mu_);
    return ended_;
  }
  void Hold() {
    std::lock_guard g(mu_);
    hold_ = true;
  }
  void Release() {
    std::lock_guard g(mu_);
    hold_ = false;
    cv_.notify_all();
  }
  void WaitRunning() {
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return running_ > 0; });
  }

 private:
  std::shared_ptr<ManualClock> clock_;
  nanoseconds cost_;
  DescPtr desc_ = NewDesc("slow_test_collections", "Collections so far", {});
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<nanoseconds> starts_;
  int running_ = 0, ended_ = 0;
  bool hold_ = false;
};

class SlowCollectorTest : public ::testing::Test {
 protected:
  void Start(nanoseconds hint, nanoseconds cost) {
    inner_ = std::make_shared<timedCollector>(clock_, cost);
    const uint64_t w = clock_->Waits();
    slow_ = NewSlowCollector(utils::Context::Background(), "test", inner_, hint, logger::BaseLogger(log_), clock_);
    ASSERT_TRUE(clock_->Settle(w));  // the first collection is done
  }
  void TearDown() override {
    if (slow_) slow_->Close();
  }
  // Moves the clock to t after the start and lets the scheduler act on it.
  void At(nanoseconds t) {
    const uint64_t w = clock_->Waits();
    clock_->AdvanceTo(clock_->Epoch() + t);
    ASSERT_TRUE(clock_->Settle(w));
  }
  // A scrape at t; it must get the batch.
  void ScrapeAt(nanoseconds t) {
    At(t);
    const uint64_t w = clock_->Waits();
    std::vector<Metric> got;
    slow_->Collect(got);
    ASSERT_EQ(got.size(), 1u);
    ASSERT_TRUE(clock_->Settle(w));
  }
  size_t Count(const std::string& text) const {
    size_t n = 0;
    for (const auto& l : log_->Lines()) n += l.find(text) != std::string::npos;
    return n;
  }

  std::shared_ptr<ManualClock> clock_ = std::make_shared<ManualClock>();
  std::shared_ptr<logger::BufferWriter> log_ = std::make_shared<logger::BufferWriter>();
  std::shared_ptr<timedCollector> inner_;
  std::shared_ptr<SlowCollector> slow_;
};

TEST_F(SlowCollectorTest, KnownIntervalCollectsJustBeforeEachScrape) {
  Start(15s, 2s);  // first collection 0 s to 2 s
  for (int i = 1; i <= 4; ++i) {
    ScrapeAt(seconds(15 * i));
    // Planned at the next scrape less 1.1 x 2 s: nothing just before.
    At(seconds(15 * (i + 1)) - 2200ms - 1ms);
    EXPECT_EQ(inner_->Count(), static_cast<size_t>(i)) << "scrape " << i;
    At(seconds(15 * (i + 1)) - 2200ms);
    EXPECT_EQ(inner_->Count(), static_cast<size_t>(i + 1)) << "scrape " << i;
  }
  EXPECT_EQ(inner_->Starts().back(), 75s - 2200ms);
  EXPECT_EQ(Count("New delay hint"), 0u);
  EXPECT_EQ(Count("\"duration\":\"2s\""), 5u) << log_->Contents();
}

TEST_F(SlowCollectorTest, TwoAgreeingIntervalsChangeTheDelayHint) {
  Start(15s, 0s);
  ScrapeAt(30s);  // no previous scrape
  ScrapeAt(60s);  // measures 30 s, keeps 15 s in use
  EXPECT_EQ(Count("New delay hint"), 0u);
  ScrapeAt(90s);  // 30 s again: adopted
  ScrapeAt(120s);
  ScrapeAt(150s);
  EXPECT_EQ(Count("New delay hint"), 1u) << log_->Contents();
  EXPECT_EQ(Count("\"delay-hint\":\"30s\""), 1u) << log_->Contents();
  // With 30 s in use, the scrape at 150 s plans the collection at 180 s,
  // not at 165 s.
  const size_t before = inner_->Count();
  At(179s);
  EXPECT_EQ(inner_->Count(), before);
  At(180s);
  EXPECT_EQ(inner_->Count(), before + 1);
}

TEST_F(SlowCollectorTest, ZeroHintCollectsOneMillisecondAfterEachScrape) {
  Start(0s, 1s);
  ScrapeAt(10s);  // wanted 10 s - 1.1 s: in the past
  At(10s + 999us);
  EXPECT_EQ(inner_->Count(), 1u);
  At(10s + 1ms);
  ASSERT_EQ(inner_->Count(), 2u);
  EXPECT_EQ(inner_->Starts()[1], 10s + 1ms);
}

TEST_F(SlowCollectorTest, CloseScrapesCountAsOneSecond) {
  Start(15s, 0s);
  ScrapeAt(10s);
  ScrapeAt(10300ms);  // 0.3 s rounds to 0: 1 s
  ScrapeAt(10600ms);  // 1 s again: adopted
  EXPECT_EQ(Count("\"delay-hint\":\"1s\""), 1u) << log_->Contents();
  // The plan is the last scrape plus 1 s.
  const size_t before = inner_->Count();
  At(11600ms - 1ms);
  EXPECT_EQ(inner_->Count(), before);
  At(11600ms);
  EXPECT_EQ(inner_->Count(), before + 1);
}

TEST_F(SlowCollectorTest, LaterWishNeverPostponesThePlan) {
  Start(15s, 0s);
  ScrapeAt(1s);    // plans 16 s
  ScrapeAt(2s);    // 1 s measured, 15 s in use: wants 17 s, keeps 16 s
  At(16s);
  EXPECT_EQ(inner_->Count(), 2u);
}

TEST_F(SlowCollectorTest, WithoutScrapesCollectsEveryMinute) {
  Start(15s, 0s);
  for (int i = 1; i <= 3; ++i) {
    At(seconds(60 * i) - 1ms);
    EXPECT_EQ(inner_->Count(), static_cast<size_t>(i));
    At(seconds(60 * i));
    EXPECT_EQ(inner_->Count(), static_cast<size_t>(i + 1));
  }
}

TEST_F(SlowCollectorTest, ScrapeDuringFirstCollectionGetsNothing) {
  inner_ = std::make_shared<timedCollector>(clock_, 0s);
  inner_->Hold();
  slow_ = NewSlowCollector(utils::Context::Background(), "test", inner_, 15s, logger::BaseLogger(log_), clock_);
  inner_->WaitRunning();
  const uint64_t w = clock_->Waits();
  auto scrape = std::async(std::launch::async, [&] {
    std::vector<Metric> got;
    slow_->Collect(got);
    return got.size();
  });
  ASSERT_TRUE(clock_->Settle(w));  // the scrape waits
  clock_->Advance(kScrapeWait);
  EXPECT_EQ(scrape.get(), 0u);
  EXPECT_EQ(Count("could not get metrics fast enough. This is harmless on startup but should not occur shortly after"),
            1u);
  inner_->Release();
  // Once collected, a scrape gets the batch.
  std::vector<Metric> got;
  slow_->Collect(got);
  EXPECT_EQ(got.size(), 1u);
}

TEST_F(SlowCollectorTest, CloseWaitsForRunningCollection) {
  Start(0s, 0s);
  inner_->Hold();
  const uint64_t w = clock_->Waits();
  std::vector<Metric> got;
  slow_->Collect(got);  // plans a collection 1 ms later
  ASSERT_TRUE(clock_->Settle(w));
  clock_->Advance(1ms);
  inner_->WaitRunning();
  std::atomic<bool> closed = false;
  auto close = std::async(std::launch::async, [&] {
    slow_->Close();
    closed = true;
    return inner_->Ended();
  });
  inner_->Release();
  EXPECT_EQ(close.get(), 2);  // Close returned after the collection ended
  EXPECT_TRUE(closed);
  // Closed: scrapes get nothing, at once.
  got.clear();
  slow_->Collect(got);
  EXPECT_TRUE(got.empty());
}

TEST_F(SlowCollectorTest, DescribePassesThrough) {
  Start(15s, 0s);
  std::vector<DescPtr> a, b;
  slow_->Describe(a);
  inner_->Describe(b);
  ASSERT_EQ(a.size(), 1u);
  EXPECT_EQ(a[0], b[0]);
}

}  // namespace
}  // namespace vesk::metrics
