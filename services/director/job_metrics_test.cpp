// The job durations in the default registry, as the daemon's metrics
// endpoint renders them.
#include "services/director/job_metrics.h"

#include <gtest/gtest.h>

#include <string>

#include "metrics/registry.h"
#include "metrics/text.h"

namespace vesk::services::director {
namespace {

// A failed gather is reported without stopping the test, so the caller still gets whatever text
// was written.
std::string Exposition() {
  std::string text;
  utils::Error err = metrics::GatherText(*metrics::DefaultRegistry(), text);
  EXPECT_FALSE(err) << err.message();
  return text;
}

TEST(JobMetricsTest, DurationsOfOneJobUnderItsLabels) {
  // The second call must neither fail nor register the summaries anew.
  RegisterJobMetrics();
  RegisterJobMetrics();
  // The quarter second checks that only differences count: it cancels out, leaving whole numbers
  // in the rendered text.
  const utils::Time created = utils::Time::FromUnix(1700000000, 250000000);
  // Two seconds in the queue, no retry, three seconds of call.
  ObserveJobDurations({"act", "pipe", "7", "nd", "success"},
                      {created, created.Add(std::chrono::seconds(2)), created.Add(std::chrono::seconds(2)),
                       created.Add(std::chrono::seconds(5))});
  const std::string text = Exposition();
  // Labels are expected sorted by name, with the constant service label in its place among them.
  // The closing brace is left off so that the quantile label can follow for those lines, while the
  // sum and count lines close it directly.
  const std::string labels = R"({actor="act",node="nd",pipeline="pipe",pipeline_version="7",service="director",status="success")";
  struct Case {
    std::string name, help, value;
  };
  const Case cases[] = {
      {"wait", "The actor job wait in queue before effective process, measured from the director service.", "2"},
      {"busy", "The actor busy time before effective process, measured from the director service.", "0"},
      {"process", "The actor job process time, measured from the director service.", "3"},
      {"total", "The actor job wait and execution time, measured from the director service.", "5"},
  };
  for (const auto& c : cases) {
    const std::string family = "vesk_service_director_job_" + c.name + "_time_seconds";
    EXPECT_NE(text.find("# HELP " + family + " " + c.help + "\n# TYPE " + family + " summary\n"), std::string::npos)
        << c.name;
    // With a single observation each quantile equals that observation, so one expected value
    // serves all three and the sum.
    for (const char* q : {"0.9", "0.95", "0.99"}) {
      const std::string line = family + labels + ",quantile=\"" + q + "\"} " + c.value + "\n";
      EXPECT_NE(text.find(line), std::string::npos) << line;
    }
    EXPECT_NE(text.find(family + "_sum" + labels + "} " + c.value + "\n"), std::string::npos) << c.name;
    // The registry is process-wide, so a count of 1 holds only while nothing else in this binary
    // observes under the same labels.
    EXPECT_NE(text.find(family + "_count" + labels + "} 1\n"), std::string::npos) << c.name;
  }
}

}  // namespace
}  // namespace vesk::services::director
