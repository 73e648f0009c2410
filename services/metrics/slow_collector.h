#pragma once
// A collector whose collection is slow (control requests, database
// queries), wrapped so that a scrape never waits for it: the batch is
// collected in the background, kept, and handed to each scrape within
// 100 ms. The batch is refreshed at least every 60 s and, once the scrape
// interval is learnt from the scrapes' arrival times, collected so that it
// ends just before the next expected scrape.
//
//   auto slow = NewSlowCollector(ctx, "process-summary", summary, 15s, log);
//   registry->Register(slow);
//   ...
//   slow->Close();
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "client/logger/logger.h"
#include "metrics/desc.h"
#include "services/metrics/clock.h"
#include "utils/context.h"

namespace vesk::metrics {

inline constexpr std::chrono::milliseconds kScrapeWait{100};
inline constexpr std::chrono::seconds kMaxCollectInterval{60};
inline constexpr std::chrono::milliseconds kShortestTimer{1};

class SlowCollector final : public Collector {
 public:
  SlowCollector(const utils::Context& ctx, std::string name, std::shared_ptr<Collector> collector,
                std::chrono::nanoseconds delay_hint, logger::BaseLogger log, std::shared_ptr<Clock> clock);
  ~SlowCollector() override;  // Close
  SlowCollector(const SlowCollector&) = delete;
  SlowCollector& operator=(const SlowCollector&) = delete;

  // The wrapped collector's descriptions, unchanged.
  void Describe(std::vector<DescPtr>& out) override;
  // The current batch; nothing (with a warning) when none comes in 100 ms.
  void Collect(std::vector<Metric>& out) override;
  // Stops the background loop, waiting for a collection that runs.
  void Close();

  const std::shared_ptr<Collector>& Wrapped() const { return collector_; }

 private:
  using time_point = Clock::time_point;
  void schedulerLoop();
  // Runs the wrapped collection (without the lock) and hands the batch on.
  void collect();
  void onScrape(time_point g);  // under mu_

  const std::shared_ptr<Collector> collector_;
  const std::chrono::nanoseconds delay_hint_;
  const logger::BaseLogger log_;
  const std::shared_ptr<Clock> clock_;
  utils::Context ctx_;
  utils::Context::CancelFunc stop_;
  uint64_t on_done_ = 0;

  // The holder's state: the current batch and the latest scrape report;
  // batches are only replaced by the scheduler.
  std::mutex mu_;
  std::condition_variable holder_cv_;     // a batch came, or closed
  std::condition_variable scheduler_cv_;  // a scrape report, or stop
  std::shared_ptr<const std::vector<Metric>> batch_;
  std::optional<time_point> report_;
  bool stopping_ = false;
  bool closed_ = false;

  // The scheduler's state (its thread only).
  std::chrono::nanoseconds last_measured_;
  std::chrono::nanoseconds current_;
  std::optional<time_point> previous_scrape_;
  std::chrono::nanoseconds last_duration_{0};
  time_point planned_;
  time_point timer_;

  std::thread loop_;
  std::once_flag close_once_;
};

std::shared_ptr<SlowCollector> NewSlowCollector(const utils::Context& ctx, std::string name,
                                                std::shared_ptr<Collector> collector,
                                                std::chrono::nanoseconds delay_hint, logger::BaseLogger log,
                                                std::shared_ptr<Clock> clock = SteadyClock());

}  // namespace vesk::metrics
