/*
 * Runs a wrapped collector on a background thread and answers scrapes from the batch it last left.
 * A served scrape leaves its arrival time, from which the loop learns the scrape interval and sets
 * the next collection time. Batch, report and stop flags are shared under one mutex, while the
 * planning fields belong to the loop's thread.
 */
#include "services/metrics/slow_collector.h"

#include "utils/time.h"

namespace vesk::metrics {

using namespace std::chrono;

namespace {

// Whole seconds, halves away from zero; 0 counts as 1 s.
nanoseconds RoundInterval(nanoseconds d) {
  // 14.6 s becomes 15.1 s and truncates to 15 s; 0.3 s becomes 0.8 s, truncates to 0 and comes
  // back as 1 s.
  auto s = duration_cast<seconds>(d + (d >= nanoseconds(0) ? milliseconds(500) : -milliseconds(500)));
  if (s <= seconds(0)) return seconds(1);
  return s;
}

}  // namespace

SlowCollector::SlowCollector(const utils::Context& ctx, std::string name, std::shared_ptr<Collector> collector,
                             nanoseconds delay_hint, logger::BaseLogger log, std::shared_ptr<Clock> clock)
    : collector_(std::move(collector)),
      delay_hint_(delay_hint),
      log_(log.With().Str("slow-collector", name).Logger()),
      clock_(std::move(clock)),
      last_measured_(delay_hint),
      current_(delay_hint) {
  std::tie(ctx_, stop_) = utils::Context::WithCancel(ctx);
  on_done_ = ctx_.OnDone([this] {
    std::lock_guard g(mu_);
    stopping_ = true;
    scheduler_cv_.notify_all();
  });
  loop_ = std::thread([this] { schedulerLoop(); });
}

SlowCollector::~SlowCollector() { Close(); }

void SlowCollector::Describe(std::vector<DescPtr>& out) { collector_->Describe(out); }

void SlowCollector::Collect(std::vector<Metric>& out) {
  std::shared_ptr<const std::vector<Metric>> batch;
  {
    std::unique_lock lk(mu_);
    const auto deadline = clock_->Now() + kScrapeWait;
    while (!batch_ && !closed_ && clock_->Now() < deadline) clock_->WaitUntil(lk, holder_cv_, deadline);
    // Once closed, scrapes get nothing.
    if (closed_) return;
    batch = batch_;
    if (batch) {
      // Only the latest scrape matters to the scheduler.
      report_ = clock_->Now();
      scheduler_cv_.notify_all();
    }
  }
  if (!batch) {
    log_.Warn().Msg("could not get metrics fast enough. This is harmless on startup but should not occur shortly after");
    return;
  }
  // Copied without the lock: a stored batch is const and a later collection swaps the pointer, so
  // this one stays intact.
  out.insert(out.end(), batch->begin(), batch->end());
}

void SlowCollector::Close() {
  std::call_once(close_once_, [this] {
    stop_();
    if (loop_.joinable()) loop_.join();
    ctx_.RemoveOnDone(on_done_);
  });
}

void SlowCollector::collect() {
  log_.Debug().Msg("collecting metrics");
  auto batch = std::make_shared<std::vector<Metric>>();
  const auto start = clock_->Now();
  try {
    collector_->Collect(*batch);
  } catch (const std::exception& e) {
    // The wrapped collector reports its own failures; a raised one must
    // not end the loop.
    log_.Error().Str("error", e.what()).Msg("metrics collection failed");
  }
  last_duration_ = duration_cast<nanoseconds>(clock_->Now() - start);
  log_.Info().Dur("duration", last_duration_).Msg("collected metrics");
  std::lock_guard g(mu_);
  batch_ = std::move(batch);
  holder_cv_.notify_all();
}

void SlowCollector::onScrape(time_point g) {
  if (previous_scrape_) {
    const nanoseconds l = RoundInterval(duration_cast<nanoseconds>(g - *previous_scrape_));
    // An interval is adopted only when measured twice running: with 15 s in use, 30 s and again 30
    // s switches to 30 s, a lone 30 s does not.
    if (l == last_measured_) {
      if (l != current_) log_.Info().Dur("delay-hint", l).Msg("New delay hint");
      current_ = l;
    }
    last_measured_ = l;
  }
  // The margin is 1.1 times the last duration: a scrape at 15 s with 15 s in use and a 2 s
  // collection gives 30 - 2.2 = 27.8 s.
  const time_point wanted = g + current_ - nanoseconds(last_duration_.count() * 11 / 10);
  previous_scrape_ = g;
  if (wanted < planned_) {
    const auto now = clock_->Now();
    timer_ = wanted > now ? wanted : now + kShortestTimer;
    // Keeps the wanted time even when it is past and the timer is not, so a further scrape with a
    // later wish leaves the timer alone.
    planned_ = wanted;
  }
}

void SlowCollector::schedulerLoop() {
  auto plan = [this] { planned_ = timer_ = clock_->Now() + kMaxCollectInterval; };
  collect();
  plan();
  std::unique_lock lk(mu_);
  while (!stopping_) {
    // Reports come before the timer, so a scrape that arrived during a collection is applied to
    // the fresh plan before the loop sleeps.
    if (report_) {
      const time_point g = *report_;
      report_.reset();
      onScrape(g);
      continue;
    }
    if (clock_->Now() >= timer_) {
      lk.unlock();
      collect();
      plan();
      lk.lock();
      continue;
    }
    clock_->WaitUntil(lk, scheduler_cv_, timer_);
  }
  // A scrape waiting now gets nothing.
  closed_ = true;
  holder_cv_.notify_all();
}

std::shared_ptr<SlowCollector> NewSlowCollector(const utils::Context& ctx, std::string name,
                                                std::shared_ptr<Collector> collector, nanoseconds delay_hint,
                                                logger::BaseLogger log, std::shared_ptr<Clock> clock) {
  return std::make_shared<SlowCollector>(ctx, std::move(name), std::move(collector), delay_hint, std::move(log),
                                         std::move(clock));
}

}  // namespace vesk::metrics
