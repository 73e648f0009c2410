/*
 * Exercises the metrics library from registration to scrape: tests build collectors, register
 * them, record values and compare the gathered text or samples with exact expectations. Each test
 * makes its own registry, so metric names such as "s" or "c_total" can recur without clashing.
 * Small collectors defined here stand for code that produces samples at scrape time, misbehaves or
 * throws. The quantile estimator is also driven directly, against a sorted copy of its input. The
 * global allocation operators are replaced for the whole test binary, with counting switched on
 * only around one loop.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <fstream>
#include <limits>
#include <random>
#include <thread>
#include <unistd.h>

#include "metrics/metrics.h"

// Counts allocations on this thread while enabled, for the test that
// recording into an existing child allocates nothing. GCC sees malloc
// through the inlined replacement and warns at every delete; the pairing
// is right.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
namespace {
// Both variables are thread_local, so the threads started by the concurrency test neither race on
// them nor disturb a count being taken elsewhere.
thread_local bool count_allocations = false;
thread_local size_t allocations = 0;
}  // namespace

// Replaces the global operator, so strings, vectors and the default array form, which forwards
// here, are all counted.
void* operator new(size_t n) {
  if (count_allocations) ++allocations;
  // A request for zero bytes becomes one byte, because malloc(0) may return null while operator
  // new must return a valid pointer or throw.
  if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
  throw std::bad_alloc();
}
// Memory from the replaced operator new comes from malloc, so it has to go back through free. The
// sized form below is needed as well, since the compiler may call it wherever it knows the size of
// the object.
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }

namespace vesk::metrics {
namespace {

// Quantile to allowed rank error. With 100000 observations, 0.99 with error 0.001 accepts ranks
// 98900 to 99100. The keys are also looked up by exact double value in QuantilesWithinObjectives,
// so quantiles must come back unchanged.
const std::map<double, double> kObjectives = {{0.9, 0.01}, {0.95, 0.01}, {0.99, 0.001}};

// Gathers and renders in one step. A gather error is reported as a non-fatal failure, so the text
// is still returned and the caller's comparison shows what was produced.
std::string Expose(Gatherer& g) {
  std::string text;
  auto err = GatherText(g, text);
  EXPECT_FALSE(err) << err.message();
  return text;
}

// The cases sit on both sides of the switch to exponent form: 123456 and 0.0001 stay plain, while
// 1e6 and 0.00001 do not. 0.1 + 0.2 must keep all 17 digits so that the text reads back as the
// same double.
TEST(FormatFloat, Forms) {
  struct Case {
    double v;
    const char* want;
  } cases[] = {
      {0, "0"},
      {1, "1"},
      {-1, "-1"},
      {0.5, "0.5"},
      {123456, "123456"},
      {1234567, "1.234567e+06"},
      {1e6, "1e+06"},
      {0.0001, "0.0001"},
      {0.00001, "1e-05"},
      {0.1 + 0.2, "0.30000000000000004"},
      {std::numeric_limits<double>::infinity(), "+Inf"},
      {-std::numeric_limits<double>::infinity(), "-Inf"},
      {std::numeric_limits<double>::quiet_NaN(), "NaN"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatFloat(c.v), c.want) << c.v;
}

TEST(Seconds, WholeAndFraction) {
  using namespace std::chrono;
  // Exact comparison works here because whole seconds and remainder are converted separately: 2500
  // ms gives 2 + 500000000 / 1e9 = 2.5, and one hour plus 5 ns gives 3600 + 5 / 1e9, the same
  // operations as the expected expression.
  EXPECT_EQ(Seconds(nanoseconds(0)), 0);
  EXPECT_EQ(Seconds(milliseconds(2500)), 2.5);
  EXPECT_EQ(Seconds(nanoseconds(1)), 1e-9);
  EXPECT_EQ(Seconds(hours(1) + nanoseconds(5)), 3600 + 5e-9);
}

TEST(Exposition, GoldenText) {
  auto reg = NewRegistry();
  // Two vectors of one family, told apart by a constant label: one family
  // in the text, under one HELP and TYPE.
  auto broker = NewCounterVec({.name = "calls_count", .help = "Calls.", .const_labels = {{"service", "Broker"}}},
                              {"method", "result_type"});
  auto director =
      NewCounterVec({.name = "calls_count", .help = "Calls.", .const_labels = {{"service", "Director"}}},
                    {"method", "result_type"});
  auto gauge = NewGauge({.namespace_name = "vesk", .name = "temperature", .help = "Back\\slash and\nnewline."});
  auto labelled = NewGaugeVec({.name = "escaped", .help = "Escapes."}, {"v"});
  // Only the two finite bounds are given; the +Inf bucket in the expected text is added by the
  // library.
  auto hist = NewHistogram({.name = "sizes", .help = "Sizes.", .buckets = {1, 10}});
  // Registered but never given a child, so the expected text has no HELP or TYPE line for it.
  auto empty = NewCounterVec({.name = "never_used", .help = "Nothing yet."}, {"x"});
  reg->MustRegister({broker, director, gauge, labelled, hist, empty});

  broker->WithLabelValues("output", "success").Inc();
  broker->WithLabelValues("output", "success").Inc();
  broker->WithLabelValues("Output", "call_fail").Add(3);
  director->WithLabelValues("processingend", "success").Inc();
  gauge->Set(std::numeric_limits<double>::infinity());
  // A quote, a backslash and a newline in one label value, each of which needs escaping. In the
  // help text above, only the backslash and the newline do.
  labelled->WithLabelValues("a\"b\\c\nd").Set(std::nan(""));
  hist->Observe(0.5);
  hist->Observe(5);
  hist->Observe(50);

  // The expected order does not depend on registration order: families are sorted by name, labels
  // within a series by label name, and "Output" precedes "output" because upper case sorts first
  // in bytes. Buckets are cumulative: 0.5, 5 and 50 give 1 for le="1", 2 for le="10" and 3 for
  // +Inf, with sum 55.5.
  EXPECT_EQ(Expose(*reg),
            "# HELP calls_count Calls.\n"
            "# TYPE calls_count counter\n"
            "calls_count{method=\"Output\",result_type=\"call_fail\",service=\"Broker\"} 3\n"
            "calls_count{method=\"output\",result_type=\"success\",service=\"Broker\"} 2\n"
            "calls_count{method=\"processingend\",result_type=\"success\",service=\"Director\"} 1\n"
            "# HELP escaped Escapes.\n"
            "# TYPE escaped gauge\n"
            "escaped{v=\"a\\\"b\\\\c\\nd\"} NaN\n"
            "# HELP sizes Sizes.\n"
            "# TYPE sizes histogram\n"
            "sizes_bucket{le=\"1\"} 1\n"
            "sizes_bucket{le=\"10\"} 2\n"
            "sizes_bucket{le=\"+Inf\"} 3\n"
            "sizes_sum 55.5\n"
            "sizes_count 3\n"
            "# HELP vesk_temperature Back\\\\slash and\\nnewline.\n"
            "# TYPE vesk_temperature gauge\n"
            "vesk_temperature +Inf\n");
}

TEST(Exposition, SummaryLines) {
  auto reg = NewRegistry();
  auto s = NewSummaryVec({.name = "rct_seconds", .help = "Time.", .const_labels = {{"service", "Broker"}},
                          .objectives = kObjectives},
                         {"method"});
  reg->MustRegister({s});
  s->WithLabelValues("Output").Observe(2);
  // The quantile label comes last, after the sorted constant and variable labels, and is absent
  // from the _sum and _count lines. With a single observation, each quantile is that observation.
  EXPECT_EQ(Expose(*reg),
            "# HELP rct_seconds Time.\n"
            "# TYPE rct_seconds summary\n"
            "rct_seconds{method=\"Output\",service=\"Broker\",quantile=\"0.9\"} 2\n"
            "rct_seconds{method=\"Output\",service=\"Broker\",quantile=\"0.95\"} 2\n"
            "rct_seconds{method=\"Output\",service=\"Broker\",quantile=\"0.99\"} 2\n"
            "rct_seconds_sum{method=\"Output\",service=\"Broker\"} 2\n"
            "rct_seconds_count{method=\"Output\",service=\"Broker\"} 1\n");
}

TEST(Registry, RegistrationErrors) {
  auto reg = NewRegistry();
  auto a = NewCounterVec({.name = "requests", .help = "Requests."}, {"method"});
  // An error object converts to true when something went wrong, so ASSERT_FALSE means that
  // registration succeeded.
  ASSERT_FALSE(reg->Register(a));

  // The same collector again: AlreadyRegistered, pointing at the first.
  auto again = reg->Register(a);
  ASSERT_TRUE(again);
  auto* already = again.As<AlreadyRegisteredError>();
  ASSERT_NE(already, nullptr);
  EXPECT_EQ(already->existing, a);
  EXPECT_EQ(again.message(), "duplicate metrics collector registration attempted");

  // An equal collector made separately is also already registered.
  auto twin = NewCounterVec({.name = "requests", .help = "Requests."}, {"method"});
  auto err = reg->Register(twin);
  ASSERT_NE(err.As<AlreadyRegisteredError>(), nullptr);
  // The error hands back the collector registered first, not the twin, so a caller can go on
  // recording into the one that is actually scraped.
  EXPECT_EQ(err.As<AlreadyRegisteredError>()->existing, a);

  // The first two definitions conflict with the registered "requests"; the others are invalid by
  // themselves. Constructing an invalid collector does not throw: the problem is kept and returned
  // by Register, which is why the table can hold them all.
  struct Case {
    std::shared_ptr<Collector> c;
    std::string want;
  } cases[] = {
      {NewCounterVec({.name = "requests", .help = "Other help."}, {"method"}),
       "has different label names or a different help string"},
      {NewCounterVec({.name = "requests", .help = "Requests."}, {"verb"}),
       "has different label names or a different help string"},
      {NewCounter({.name = "bad-name", .help = "x"}), "\"bad-name\" is not a valid metric name"},
      {NewCounterVec({.name = "x", .help = "x"}, {"__reserved"}), "is not a valid label name"},
      {NewCounterVec({.name = "x", .help = "x", .const_labels = {{"a", "1"}}}, {"a"}), "duplicate label names"},
      {NewSummaryVec({.name = "s", .help = "x"}, {"quantile"}), "\"quantile\" is not allowed as label name"},
      {NewHistogram({.name = "h", .help = "x", .const_labels = {{"le", "1"}}}), "\"le\" is not allowed"},
      {NewHistogram({.name = "h", .help = "x", .buckets = {2, 1}}), "increasing order"},
  };
  for (const auto& c : cases) {
    auto e = reg->Register(c.c);
    ASSERT_TRUE(e) << c.want;
    EXPECT_NE(e.message().find(c.want), std::string::npos) << e.message();
  }

  // Unregistering frees the name for a new definition.
  EXPECT_TRUE(reg->Unregister(a));
  // Removing a collector that is no longer registered is reported by false, not by an exception.
  EXPECT_FALSE(reg->Unregister(a));
  // The same name with other help and another label was refused in forms like these above, and is
  // accepted now only because the first definition is gone.
  EXPECT_FALSE(reg->Register(NewCounterVec({.name = "requests", .help = "Other help."}, {"verb"})));
}

TEST(Registry, UnregisteredCollectorIsNoLongerGathered) {
  auto reg = NewRegistry();
  auto c = NewCounter({.name = "a_total", .help = "A."});
  // The value comes from the callback, so the expected "b 7" appears without any Set call.
  auto g = NewGaugeFunc({.name = "b", .help = "B."}, [] { return 7.0; });
  reg->MustRegister({c, g});
  ASSERT_TRUE(reg->Unregister(c));
  EXPECT_EQ(Expose(*reg), "# HELP b B.\n# TYPE b gauge\nb 7\n");
}

// A collector that announces nothing and produces samples of its own
// making at scrape time, like the statistics collectors.
class PoolCollector : public Collector {
 public:
  explicit PoolCollector(std::string db) : db_(std::move(db)) {}
  // With nothing announced, Register has no descriptor to check, and consistency can only be
  // checked on the samples at gather time.
  void Describe(std::vector<DescPtr>&) override {}
  void Collect(std::vector<Metric>& out) override {
    out.push_back(MustNewConstMetric(open_, MetricType::kGauge, 3, std::vector<std::string>{db_}));
  }

 private:
  std::string db_;
  // Each instance owns a separate but equal descriptor. Samples of two instances therefore join
  // one family, and db_name keeps their series apart.
  DescPtr open_ = NewDesc("pool_open_connections", "Open connections.", {"db_name"});
};

// Fails during collection, to check that Gather turns an exception into an error and does not let
// it escape.
class ThrowingCollector : public Collector {
 public:
  void Describe(std::vector<DescPtr>&) override {}
  void Collect(std::vector<Metric>&) override { throw std::runtime_error("boom"); }
};

TEST(Registry, UncheckedCollectorsAndCollectionFailures) {
  auto reg = NewRegistry();
  auto a = std::make_shared<PoolCollector>("default");
  auto b = std::make_shared<PoolCollector>("process-storage");
  reg->MustRegister({a, b, std::make_shared<ThrowingCollector>()});
  // Two different collectors without descriptors were accepted side by side, but the same object
  // twice is not: here identity is what counts.
  EXPECT_TRUE(reg->Register(a).As<AlreadyRegisteredError>() != nullptr);

  std::vector<MetricFamily> fams;
  auto err = reg->Gather(fams);
  ASSERT_TRUE(err);
  EXPECT_NE(err.message().find("boom"), std::string::npos);
  // What could be gathered is still there.
  EXPECT_EQ(TextFormat(fams),
            "# HELP pool_open_connections Open connections.\n"
            "# TYPE pool_open_connections gauge\n"
            "pool_open_connections{db_name=\"default\"} 3\n"
            "pool_open_connections{db_name=\"process-storage\"} 3\n");

  EXPECT_TRUE(reg->Unregister(b));
  // The first call removed exactly this instance although it has no descriptors to be found by;
  // the second finds nothing left.
  EXPECT_FALSE(reg->Unregister(b));
}

TEST(Registry, GatherReportsInconsistentSamples) {
  // Emits two samples with the same name and no labels, which makes them the same series with
  // different values.
  struct Twice : Collector {
    DescPtr d = NewDesc("dup", "Dup.", {});
    void Describe(std::vector<DescPtr>& out) override { out.push_back(d); }
    void Collect(std::vector<Metric>& out) override {
      out.push_back(MustNewConstMetric(d, MetricType::kGauge, 1));
      out.push_back(MustNewConstMetric(d, MetricType::kGauge, 2));
    }
  };
  // Uses the name "dup" as a counter while Twice uses it as a gauge. It describes nothing, so
  // registration accepts it and the type conflict shows up only in the gathered samples.
  struct Clash : Collector {
    DescPtr d = NewDesc("dup", "Dup.", {});
    void Describe(std::vector<DescPtr>&) override {}
    void Collect(std::vector<Metric>& out) override { out.push_back(MustNewConstMetric(d, MetricType::kCounter, 1)); }
  };
  // A gauge called "lat_count" has the same name as the count line that the summary "lat" writes
  // in the text format.
  struct Suffix : Collector {
    DescPtr d = NewDesc("lat_count", "Count.", {});
    void Describe(std::vector<DescPtr>&) override {}
    void Collect(std::vector<Metric>& out) override { out.push_back(MustNewConstMetric(d, MetricType::kGauge, 1)); }
  };
  auto reg = NewRegistry();
  reg->MustRegister({std::make_shared<Twice>(), std::make_shared<Clash>(),
                     NewSummary({.name = "lat", .help = "Latency."}), std::make_shared<Suffix>()});
  std::vector<MetricFamily> fams;
  auto err = reg->Gather(fams);
  ASSERT_TRUE(err);
  // All three complaints are expected in a single message, so gathering must carry on after the
  // first inconsistency and collect the rest.
  const auto& text = err.message();
  EXPECT_NE(text.find("was collected before with the same name and label values"), std::string::npos) << text;
  EXPECT_NE(text.find("should be a gauge"), std::string::npos) << text;
  EXPECT_NE(text.find("collides with previously collected"), std::string::npos) << text;
}

TEST(Gatherers, MergesRegistries) {
  auto own = NewRegistry();
  auto global = NewRegistry();
  auto a = NewGaugeVec({.name = "online", .help = "Online."}, {"name"});
  auto b = NewGaugeVec({.name = "online", .help = "Online."}, {"name"});
  own->MustRegister({a});
  global->MustRegister({b, NewCounter({.name = "other_total", .help = "Other."})});
  a->WithLabelValues("w1").Set(1);
  b->WithLabelValues("w2").Set(0);

  // Both registries hold a family "online" with equal help and type; the merge must give one
  // family with the series of both, under one HELP and TYPE.
  Gatherers both({own, global});
  EXPECT_EQ(Expose(both),
            "# HELP online Online.\n# TYPE online gauge\nonline{name=\"w1\"} 1\nonline{name=\"w2\"} 0\n"
            "# HELP other_total Other.\n# TYPE other_total counter\nother_total 0\n");

  // The same series in both, and a family whose help differs.
  b->WithLabelValues("w1").Set(1);
  auto c = NewRegistry();
  auto other = NewGauge({.name = "online", .help = "Different."});
  c->MustRegister({other});
  // Holds two conflicts at once: "online" with name="w1" now exists in two registries, and the
  // third registry has other help for the same family. The help met first, "Online.", is the one
  // the others are measured against.
  Gatherers bad({own, global, c});
  std::vector<MetricFamily> fams;
  auto err = bad.Gather(fams);
  ASSERT_TRUE(err);
  EXPECT_NE(err.message().find("was collected before"), std::string::npos) << err.message();
  EXPECT_NE(err.message().find("has help \"Different.\" but should have \"Online.\""), std::string::npos);
}

TEST(WrapRegisterer, AddsConstantLabels) {
  auto reg = NewRegistry();
  // Collectors registered through the wrapper end up in reg with the extra label, which is why the
  // text below is read from reg.
  auto wrapped = WrapRegistererWith({{"instance_name", "vesk"}}, reg);
  auto info = NewGauge({.name = "vesk_server_info", .help = "Info.", .const_labels = {{"version", "3.5.0"}}});
  auto pools = std::make_shared<PoolCollector>("default");
  ASSERT_FALSE(wrapped->Register(info));
  // This collector announces no descriptors, so the extra label has to be added to its samples as
  // they are collected.
  ASSERT_FALSE(wrapped->Register(pools));
  info->Set(1);
  EXPECT_EQ(Expose(*reg),
            "# HELP pool_open_connections Open connections.\n"
            "# TYPE pool_open_connections gauge\n"
            "pool_open_connections{db_name=\"default\",instance_name=\"vesk\"} 3\n"
            "# HELP vesk_server_info Info.\n"
            "# TYPE vesk_server_info gauge\n"
            "vesk_server_info{instance_name=\"vesk\",version=\"3.5.0\"} 1\n");
  // The caller passes the original collector, and the wrapper has to find what it registered for
  // it. Both removals must reach reg, which is then empty.
  EXPECT_TRUE(wrapped->Unregister(info));
  EXPECT_TRUE(wrapped->Unregister(pools));
  EXPECT_FALSE(wrapped->Unregister(info));
  EXPECT_EQ(Expose(*reg), "");

  // The collector already has a label called instance_name. That is an error, not a case where one
  // of the two values wins.
  auto clash = NewGauge({.name = "g", .help = "G.", .const_labels = {{"instance_name", "x"}}});
  EXPECT_TRUE(wrapped->Register(clash));
}

TEST(Vec, ChildrenByLabelValues) {
  auto v = NewCounterVec({.name = "c_total", .help = "C."}, {"a", "b"});
  Counter& one = v->WithLabelValues("x", "y");
  // String literals, std::string and std::string_view must all lead to the same child, and so must
  // the map form below, whatever the order of its entries.
  EXPECT_EQ(&one, &v->WithLabelValues(std::string("x"), std::string_view("y")));
  EXPECT_EQ(&one, &v->With({{"b", "y"}, {"a", "x"}}));
  EXPECT_NE(&one, &v->WithLabelValues("xy", ""));  // the separator keeps these apart
  // Too few values throws, and so does the right number of labels with a wrong name on the next
  // line.
  EXPECT_THROW(v->WithLabelValues("x"), utils::Exception);
  EXPECT_THROW(v->With({{"a", "x"}, {"c", "y"}}), utils::Exception);
  // The byte 0xff cannot occur in UTF-8 and is the separator that Hasher mixes in after each text.
  // The Get form returns the refusal as a result instead of throwing.
  EXPECT_FALSE(v->GetMetricWithLabelValues(std::vector<std::string_view>{"\xff", "y"}).ok());
  // A counter only goes up. The refused call must leave the value alone, since 2.5 + 1 is expected
  // to give exactly 3.5 below.
  EXPECT_THROW(one.Add(-1), utils::Exception);

  one.Add(2.5);
  one.Inc();
  EXPECT_DOUBLE_EQ(one.Value(), 3.5);
  EXPECT_TRUE(v->DeleteLabelValues(std::vector<std::string_view>{"x", "y"}));
  EXPECT_FALSE(v->Delete({{"a", "x"}, {"b", "y"}}));
  EXPECT_DOUBLE_EQ(one.Value(), 3.5);  // a retired child stays usable
  // Asking for the deleted labels again makes a new child starting at 0, separate from the retired
  // one that still holds 3.5.
  EXPECT_EQ(v->WithLabelValues("x", "y").Value(), 0);
  v->Reset();
  std::vector<Metric> out;
  v->Collect(out);
  EXPECT_TRUE(out.empty());
}

TEST(Vec, RecordingIntoAnExistingChildDoesNotAllocate) {
  auto c = NewCounterVec({.name = "c_total", .help = "C."}, {"service", "method", "encoding", "result_type"});
  auto h = NewHistogramVec({.name = "h", .help = "H."}, {"method"});
  auto g = NewGaugeVec({.name = "g", .help = "G."}, {"name"});
  // The strings and the map are built before counting starts, so that their own allocations are
  // not charged to the lookups.
  std::vector<std::string> owned = {"Broker", "Output", "protobuf", "success"};
  Labels map = {{"name", "worker-1"}};
  // The first use of each label set creates the child, which may allocate, so it happens outside
  // the counted loop. It also leaves the counter at 1.
  c->WithLabelValues(owned).Inc();
  h->WithLabelValues("Output").Observe(0.1);
  g->With(map).Set(1);

  allocations = 0;
  count_allocations = true;
  for (int i = 0; i < 100; ++i) {
    c->WithLabelValues("Broker", "Output", "protobuf", "success").Inc();
    c->WithLabelValues(owned).Add(2);
    h->WithLabelValues("Output").Observe(0.2);
    g->With(map).Inc();
  }
  // Counting stops before the expectations, because the test framework may allocate for itself.
  count_allocations = false;
  EXPECT_EQ(allocations, 0u);
  // One from the warm-up plus 100 rounds of 1 + 2 gives 301, which also shows that the literals
  // and the owned strings reached the same child.
  EXPECT_EQ(c->WithLabelValues(owned).Value(), 301);
}

TEST(Vec, ConcurrentRecordingLosesNothing) {
  auto c = NewCounterVec({.name = "c_total", .help = "C."}, {"method"});
  auto s = NewSummaryVec({.name = "s", .help = "S.", .objectives = kObjectives}, {"method"});
  auto g = NewGauge({.name = "g", .help = "G."});
  constexpr int kThreads = 8, kEach = 20000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      const char* method = t % 2 ? "odd" : "even";
      for (int i = 0; i < kEach; ++i) {
        // The threads look the child up each time, so they also race to create it on their first
        // round.
        c->WithLabelValues(method).Inc();
        s->WithLabelValues(method).Observe(1);
        g->Add(0.5);
      }
    });
  }
  // Reading starts only after the join; from then on the totals are final and can be compared
  // exactly.
  for (auto& th : threads) th.join();
  EXPECT_EQ(c->WithLabelValues("odd").Value() + c->WithLabelValues("even").Value(), kThreads * kEach);
  Metric m;
  s->WithLabelValues("odd").Write(m);
  // Threads 1, 3, 5 and 7 record as "odd", so 4 * 20000 = 80000 observations of 1 are expected,
  // and the sum is the same number.
  EXPECT_EQ(m.sample_count, kThreads / 2 * kEach);
  EXPECT_DOUBLE_EQ(m.sample_sum, kThreads / 2 * kEach);
  // 160000 additions of 0.5 give 80000. Multiples of 0.5 of this size are exact in a double, so a
  // difference means a lost update, not rounding.
  EXPECT_DOUBLE_EQ(g->Value(), kThreads * kEach * 0.5);
}

TEST(Summary, QuantilesWithinObjectives) {
  auto s = NewSummary({.name = "s", .help = "S.", .objectives = kObjectives});
  constexpr int kN = 100000;
  std::vector<double> values;
  // The values are 1 to 100000, so each value equals its rank and a rank error can be read
  // directly from the value. The fixed seed keeps the shuffled order the same from run to run.
  for (int i = 1; i <= kN; ++i) values.push_back(i);
  std::shuffle(values.begin(), values.end(), std::mt19937(42));
  for (double v : values) s->Observe(v);
  Metric m;
  s->Write(m);
  EXPECT_EQ(m.sample_count, static_cast<uint64_t>(kN));
  EXPECT_DOUBLE_EQ(m.sample_sum, kN * (kN + 1.0) / 2);
  ASSERT_EQ(m.quantiles.size(), 3u);
  for (const auto& q : m.quantiles) {
    double err = kObjectives.at(q.quantile);
    // For 0.9 with error 0.01, the answer has to lie between 89000 and 91000.
    EXPECT_GE(q.value, (q.quantile - err) * kN) << q.quantile;
    EXPECT_LE(q.value, (q.quantile + err) * kN) << q.quantile;
  }
}

TEST(Summary, EmptyAndExpiredWindowGiveNaN) {
  SummaryOpts opts{.name = "s", .help = "S.", .objectives = kObjectives};
  // A short window of two streams, so that the test can wait for it to pass.
  opts.max_age = std::chrono::milliseconds(200);
  opts.age_buckets = 2;
  auto s = NewSummary(opts);
  Metric m;
  s->Write(m);
  // QuantileStream::Query returns 0 when empty, so the summary has to tell an empty window apart
  // and report NaN.
  for (const auto& q : m.quantiles) EXPECT_TRUE(std::isnan(q.value));

  s->Observe(3);
  // Starts from a clean Metric, so results of the previous Write cannot be mistaken for new ones.
  m = {};
  s->Write(m);
  EXPECT_EQ(m.quantiles[0].value, 3);

  // More than twice the 200 ms window, so both streams have expired even if the observation came
  // just after a rotation.
  std::this_thread::sleep_for(std::chrono::milliseconds(450));
  m = {};
  s->Write(m);
  // Out of the window, yet still counted.
  for (const auto& q : m.quantiles) EXPECT_TRUE(std::isnan(q.value));
  EXPECT_EQ(m.sample_count, 1u);
  EXPECT_EQ(m.sample_sum, 3);
}

// Without objectives there is nothing to estimate: only the count and the sum are written, and the
// quantile list stays empty.
TEST(Summary, NoObjectivesGivesCountAndSum) {
  auto s = NewSummary({.name = "s", .help = "S."});
  s->Observe(1.5);
  s->Observe(2.5);
  Metric m;
  s->Write(m);
  EXPECT_TRUE(m.quantiles.empty());
  EXPECT_EQ(m.sample_count, 2u);
  EXPECT_EQ(m.sample_sum, 4);
}

TEST(QuantileStream, SkewedInputStaysSmallAndAccurate) {
  QuantileStream q(kObjectives);
  std::mt19937 rng(7);
  // Most values are small with a long thin tail, so the high quantiles fall where samples are
  // sparse.
  std::exponential_distribution<double> dist(1.0);
  std::vector<double> all;
  for (int i = 0; i < 200000; ++i) {
    double v = dist(rng);
    all.push_back(v);
    q.Insert(v);
  }
  std::sort(all.begin(), all.end());
  for (auto [quantile, err] : kObjectives) {
    double got = q.Query(quantile);
    // The share of inputs strictly below the answer, which is the rank it really has. For 0.99 the
    // tolerance of 1.5 * 0.001 accepts 0.9885 to 0.9915.
    auto rank = static_cast<double>(std::lower_bound(all.begin(), all.end(), got) - all.begin()) / all.size();
    EXPECT_NEAR(rank, quantile, err * 1.5) << quantile;
  }
  // SampleCount leaves out the buffer, but 200000 inserts fill the default buffer of 500 exactly
  // 400 times, so everything has been merged by now. Fewer than 2000 samples then stand for all
  // 200000 values.
  EXPECT_LT(q.SampleCount(), 2000u);
  EXPECT_EQ(q.Count(), all.size());
}

// promtool reads our text without a parse error; its lint findings are
// only about names fixed by the system (counters named *_count).
TEST(Exposition, PromtoolAcceptsIt) {
  if (access("/usr/bin/promtool", X_OK) != 0) GTEST_SKIP() << "promtool is not installed";
  auto reg = NewRegistry();
  auto calls = NewCounterVec({.name = "busrpc_client_calls_count",
                              .help = "The count of calls made by the client.",
                              .const_labels = {{"service", "Broker"}}},
                             {"method", "encoding", "result_type"});
  auto rct = NewSummaryVec({.name = "busrpc_client_request_completion_time_seconds",
                            .help = "The request completion time for calls, measured client-side.",
                            .const_labels = {{"service", "Broker"}},
                            .objectives = kObjectives},
                           {"method"});
  auto info = NewGauge({.name = "vesk_server_info",
                        .help = "Informations about the vesk server",
                        .const_labels = {{"version", "3.5.0"}, {"protocol", "3.0"}}});
  auto hist = NewHistogramVec({.name = "vesk_test_sizes_bytes", .help = "Sizes \"quoted\" \\ x."}, {"kind"});
  auto inf = NewGauge({.name = "vesk_test_limit", .help = "Limit."});
  reg->MustRegister({calls, rct, info, hist, inf});
  calls->WithLabelValues("Output", "protobuf", "success").Inc();
  rct->WithLabelValues("Output").Observe(0.002);
  rct->WithLabelValues("Retrieve");  // a child without observations: NaN quantiles
  info->Set(1);
  hist->WithLabelValues("a\"\n\\b").Observe(0.3);
  inf->Set(-std::numeric_limits<double>::infinity());

  // mkstemp writes the generated name over the X characters, so this must be a writable array and
  // not a pointer to a literal.
  char path[] = "/tmp/vesk-metrics-XXXXXX";
  int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  close(fd);
  // The temporary stream is destroyed at the end of the statement, which flushes and closes the
  // file before promtool reads it.
  std::ofstream(path) << Expose(*reg);
  // popen captures standard output only, so standard error is redirected into it to get the
  // messages as well.
  FILE* p = popen((std::string("/usr/bin/promtool check metrics < ") + path + " 2>&1").c_str(), "r");
  ASSERT_NE(p, nullptr);
  std::string output;
  char buf[512];
  while (fgets(buf, sizeof buf, p)) output += buf;
  // pclose returns a wait status, not an exit code, so WIFEXITED has to be checked before
  // WEXITSTATUS means anything.
  int status = pclose(p);
  unlink(path);
  ASSERT_TRUE(WIFEXITED(status));
  // Only exit status 1 fails here. Other statuses pass, and the lines printed are judged by the
  // loop below.
  EXPECT_NE(WEXITSTATUS(status), 1) << output;
  std::istringstream lines(output);
  for (std::string line; std::getline(lines, line);) {
    if (line.empty()) continue;
    // The space at the end of the prefix ends the metric name, so a remark about a longer name
    // with the same beginning would not match.
    EXPECT_TRUE(line.starts_with("busrpc_client_calls_count ")) << line;
  }
}

}  // namespace
}  // namespace vesk::metrics
