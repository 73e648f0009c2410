/*
 * Splits the life of a job into consecutive intervals between its four timestamps and records
 * each, plus their sum, in a summary labelled by actor, pipeline, version, node and status. The
 * summaries sit in a function-local static, built and registered on first use, so observing needs
 * no earlier registration call. Registering up front uses the same static.
 */
#include "services/director/job_metrics.h"

#include <memory>
#include <span>
#include <string_view>

#include "metrics/metrics.h"

namespace vesk::services::director {

namespace {

namespace vm = ::vesk::metrics;

struct JobSummaries {
  std::shared_ptr<vm::SummaryVec> wait;
  std::shared_ptr<vm::SummaryVec> busy;
  std::shared_ptr<vm::SummaryVec> process;
  std::shared_ptr<vm::SummaryVec> total;
};

// The label names are matched by position with the values array in ObserveJobDurations, so a
// change of order here must be made there too.
std::shared_ptr<vm::SummaryVec> NewJobSummary(const char* name, const char* help) {
  return vm::NewSummaryVec({.name = name,
                            .help = help,
                            .const_labels = {{"service", "director"}},
                            .objectives = {{0.9, 0.01}, {0.95, 0.01}, {0.99, 0.001}}},
                           {"actor", "pipeline", "pipeline_version", "node", "status"});
}

const JobSummaries& Summaries() {
  // The initializer runs once even when first callers race, so MustRegister gets these summaries a
  // single time.
  static const JobSummaries s = [] {
    JobSummaries m{
        NewJobSummary("vesk_service_director_job_wait_time_seconds",
                      "The actor job wait in queue before effective process, measured from the director service."),
        NewJobSummary("vesk_service_director_job_busy_time_seconds",
                      "The actor busy time before effective process, measured from the director service."),
        NewJobSummary("vesk_service_director_job_process_time_seconds",
                      "The actor job process time, measured from the director service."),
        NewJobSummary("vesk_service_director_job_total_time_seconds",
                      "The actor job wait and execution time, measured from the director service."),
    };
    auto& r = *vm::DefaultRegistry();
    r.MustRegister({m.wait, m.busy, m.process, m.total});
    return m;
  }();
  return s;
}

}  // namespace

void RegisterJobMetrics() { (void)Summaries(); }

void ObserveJobDurations(const JobLabels& labels, const JobTimes& times) {
  const JobSummaries& s = Summaries();
  const double wait = vm::Seconds(times.FirstAttempt.Sub(times.CreatedAt));
  // Covers earlier attempts and the pauses between them: a first attempt at 2s and a last one
  // begun at 12s give 10.
  const double busy = vm::Seconds(times.ProcessStart.Sub(times.FirstAttempt));
  const double process = vm::Seconds(times.ProcessEnd.Sub(times.ProcessStart));
  // These views borrow the strings in labels, which outlive the call.
  const std::string_view values[] = {labels.Actor, labels.Pipeline, labels.PipelineVersion, labels.Node,
                                     labels.Status};
  const std::span<const std::string_view> v(values);
  // Label values that are not UTF-8 lose the observation, not the job.
  auto observe = [&](vm::SummaryVec& vec, double seconds) {
    auto m = vec.GetMetricWithLabelValues(v);
    if (m.ok()) (*m)->Observe(seconds);
  };
  observe(*s.wait, wait);
  observe(*s.busy, busy);
  observe(*s.process, process);
  observe(*s.total, wait + busy + process);
}

}  // namespace vesk::services::director
