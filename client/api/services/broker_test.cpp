// The real Broker and ActorAgent services served and called through the
// generated code over a real NATS server, and the call metrics they leave
// in the default registry and its exposition.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>

#include "client/api/busrpc/testing_helpers.h"
#include "client/api/vesk.services.h"
#include "metrics/text.h"

namespace vesk::api {
namespace {

using namespace std::chrono_literals;
using busrpc::Msg;
using utils::Error;

// Echoes what reached the server: the reason joins the actorID taken from the subject with the
// output taken from the body, so actor "A" and output "default" give "A/default".
class Broker : public BrokerServer {
 public:
  utils::Result<::vesk::EnvelopeAck> Output(const utils::Context& ctx, const ::vesk::OutputRequest& request) override {
    ::vesk::EnvelopeAck ack;
    ack.set_status(::vesk::EnvelopeAck::ACCEPTED);
    ack.set_reason(busrpc::ServiceParameter(ctx, "actorID") + "/" + request.output());
    return ack;
  }
};

class Agent : public ActorAgentServer {
 public:
  // Sends both states before it looks at the request, so a failing run delivers two records as
  // well and its error arrives after them.
  utils::Error Process(const utils::Context& ctx, const ::vesk::ActorProcessRequest& request,
                       const std::function<void(const ::vesk::ActorProcessingState&)>& send) override {
    ::vesk::ActorProcessingState st;
    st.set_status(::vesk::ActorProcessingState::RUNNING);
    send(st);
    st.set_status(::vesk::ActorProcessingState::SUCCESS);
    send(st);
    if (request.inputs_size() > 0 && request.inputs(0).name() == "fail") return Error::New("agent failed");
    // Reached on the successful path only; a failing request leaves the value of the earlier call
    // in place.
    actor = busrpc::ServiceParameter(ctx, "actorID");
    return Error();
  }
  std::string actor;
};

// Gathers the whole default registry, which all tests of the process share, so the text also holds
// what earlier tests counted.
std::string Exposition() {
  std::string text;
  auto err = metrics::GatherText(*metrics::DefaultRegistry(), text);
  EXPECT_FALSE(err) << err.message();
  return text;
}

// The value of the sample of `family` whose labels are exactly `labels`
// (in any order), or -1.
double Sample(const std::string& text, const std::string& family, std::set<std::string> labels) {
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    // The "{" in the prefix keeps a family from matching a longer name: "x{" does not match a line
    // that starts with "x_count{".
    if (line.rfind(family + "{", 0) != 0) continue;
    auto close = line.find("} ");
    // Cuts out the text between the braces. For the line f{a="b"} 3 the family has 1 character and
    // close is 7, so 5 characters are taken from position 2: a="b".
    std::string inner = line.substr(family.size() + 1, close - family.size() - 1);
    std::set<std::string> got;
    // The value part stops at the first quote, so this reads label values that contain no escaped
    // quotes.
    std::regex pair(R"re(([a-z_]+="[^"]*"))re");
    for (auto it = std::sregex_iterator(inner.begin(), inner.end(), pair); it != std::sregex_iterator(); ++it) {
      got.insert((*it)[1]);
    }
    // The sets must be equal, not merely overlap: a line that also has a quantile label is passed
    // over unless the caller asks for that quantile. The value starts two characters on, after the
    // brace and the space.
    if (got == labels) return std::stod(line.substr(close + 2));
  }
  // No count or sum looked up here can be negative, so -1 marks an absent sample; the first test
  // clamps it to 0 before it subtracts.
  return -1;
}

class BusServicesTest : public ::testing::Test {
 protected:
  void SetUp() override { nc = busrpc::testing::Connect(); }

  // The callback holds the handler by reference, so the handler has to outlive the returned
  // subscription. The tests that close a pool therefore reset the subscription before anything
  // else.
  std::unique_ptr<busrpc::Subscription> Serve(servicekit::HandlerBase& h, const std::string& queue) {
    auto sub = nc->QueueSubscribe(h.Subject(), queue, [&h](Msg m) { h.Handler(m); });
    EXPECT_TRUE(sub.ok());
    // The flush makes sure that the NATS server knows the subscription before the test sends its
    // first request on another subject path.
    EXPECT_FALSE(nc->Flush());
    return std::move(sub).value();
  }

  std::shared_ptr<busrpc::NatsConn> nc;
};

// The registry is the process's: every count below is read before and after,
// so that the test holds when run again in the same process.
TEST_F(BusServicesTest, BrokerOutputThroughAWorkerPoolAndItsMetrics) {
  // The two sides label the method differently: the server uses the token of the subject,
  // "output", and the client the schema name, "Output".
  const std::set<std::string> server = {R"(service="Broker")", R"(method="output")"};
  const std::set<std::string> server_ok = {R"(service="Broker")", R"(method="output")", R"(encoding="protobuf")",
                                           R"(result_type="success")"};
  const std::set<std::string> client_side = {R"(service="Broker")", R"(method="Output")"};
  const std::set<std::string> client_ok = {R"(service="Broker")", R"(method="Output")", R"(encoding="protobuf")",
                                           R"(result_type="success")"};
  const std::string before = Exposition();
  // How much a sample grew since `before`; an absent sample counts 0.
  auto grown = [&before](const std::string& text, const std::string& family, const std::set<std::string>& labels) {
    // Clamping both readings lets a series that appears for the first time count from 0: -1 before
    // and 1 now gives 1, not 2.
    return std::max(Sample(text, family, labels), 0.0) - std::max(Sample(before, family, labels), 0.0);
  };

  auto [ctx, cancel] = utils::Context::WithCancel(utils::Context::Background());
  std::shared_ptr<busrpc::RPCWorkerPool> pool = busrpc::NewRPCWorkerPool(ctx, 5, 5, 1s);
  BrokerHandler handler(pool, nc, std::make_shared<Broker>());
  EXPECT_EQ(handler.Subject(), "vesk.default.broker.*.>");
  auto sub = Serve(handler, "broker_queue");

  BrokerClient client;
  client.nc = nc;
  // The identifier becomes the subject token in the place of the handler's "*", where the server
  // reads it back as the service parameter actorID.
  client.SvcParamactorID = "A";
  ::vesk::OutputRequest req;
  req.set_output("default");
  auto ack = client.Output(req);
  ASSERT_TRUE(ack.ok()) << ack.error().message();
  EXPECT_EQ(ack->status(), ::vesk::EnvelopeAck::ACCEPTED);
  EXPECT_EQ(ack->reason(), "A/default");

  // The server counts after its answer went out: wait for it.
  std::string text;
  // At most 500 rounds of 10 ms, so about 5 s; if the count never comes, the checks below fail on
  // the last text read.
  for (int i = 0; i < 500; ++i) {
    text = Exposition();
    if (grown(text, "busrpc_server_handler_execution_time_seconds_count", server) >= 1) break;
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(grown(text, "busrpc_server_handler_execution_time_seconds_count", server), 1);
  EXPECT_EQ(grown(text, "busrpc_server_requests_count", server_ok), 1);
  // A quantile does not add up over time, so it is read as it stands and not as growth. An absent
  // sample gives -1 and fails the check too.
  for (std::string q : {"0.9", "0.95", "0.99"}) {
    std::set<std::string> labels = server;
    labels.insert("quantile=\"" + q + "\"");
    EXPECT_GE(Sample(text, "busrpc_server_handler_execution_time_seconds", labels), 0) << q << "\n" << text;
  }
  EXPECT_GT(grown(text, "busrpc_server_handler_execution_time_seconds_sum", server), 0);
  EXPECT_EQ(grown(text, "busrpc_client_calls_count", client_ok), 1);
  EXPECT_EQ(grown(text, "busrpc_client_request_completion_time_seconds_count", client_side), 1);
  // Nothing is ever recorded for the publications of CoreEvents.
  EXPECT_EQ(text.find(R"(service="CoreEvents")"), std::string::npos);

  // The subscription goes first so that no new message is handed to a pool that is closing; the
  // context is cancelled last.
  sub.reset();
  pool->ClosePool(0s);
  cancel();
}

TEST_F(BusServicesTest, BrokerOutputInJSONAndTimeOut) {
  // Built on a context instead of a worker pool, which is the other way to construct a handler.
  BrokerHandler handler(utils::Context::Background(), nc, std::make_shared<Broker>());
  auto sub = Serve(handler, "broker_queue");
  BrokerClient client;
  client.nc = nc;
  client.SvcParamactorID = "B";
  client.Encoding = "json";
  // The counter belongs to the process, so the test keeps the value before the call and expects it
  // to grow by one.
  double succeeded = BrokerMetrics().clientCalls->WithLabelValues("Output", "json", "success").Value();
  auto ack = client.Output(::vesk::OutputRequest());
  ASSERT_TRUE(ack.ok()) << ack.error().message();
  // The request is empty, so nothing follows the slash.
  EXPECT_EQ(ack->reason(), "B/");
  EXPECT_EQ(BrokerMetrics().clientCalls->WithLabelValues("Output", "json", "success").Value(), succeeded + 1);

  // Nobody answers the unknown token "Output": the caller ends by its time-out.
  auto r = nc->Request("vesk.default.broker.B.Output", "", 300ms);
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().Is(busrpc::ErrTimeout));

  // With the handler's subscription gone, the silent one below is the only receiver left on this
  // subject.
  sub.reset();
  client.Timeout = 200ms;
  double before = BrokerMetrics().clientCalls->WithLabelValues("Output", "json", "call_fail").Value();
  // A listener that never answers, so that the call ends by time-out.
  auto silent = nc->SubscribeSync("vesk.default.broker.B.output.json");
  ASSERT_TRUE(silent.ok());
  // Without the flush the call could reach the NATS server before the silent subscription does.
  ASSERT_FALSE(nc->Flush());
  ack = client.Output(::vesk::OutputRequest());
  ASSERT_FALSE(ack.ok());
  EXPECT_TRUE(ack.error().Is(busrpc::ErrTimeout)) << ack.error().message();
  EXPECT_EQ(BrokerMetrics().clientCalls->WithLabelValues("Output", "json", "call_fail").Value(), before + 1);
}

TEST_F(BusServicesTest, ActorAgentProcessStreams) {
  auto agent = std::make_shared<Agent>();
  // As an actor serves it: one worker, no pending room, its own queue group.
  auto [ctx, cancel] = utils::Context::WithCancel(utils::Context::Background());
  std::shared_ptr<busrpc::RPCWorkerPool> pool = busrpc::NewRPCWorkerPool(ctx, 1, 0, 1s);
  ActorAgentHandler handler(pool, nc, agent);
  EXPECT_EQ(handler.Subject(), "vesk.default.actoragent.*.>");
  auto sub = Serve(handler, "C");

  ActorAgentClient client;
  client.nc = nc;
  client.SvcParamactorID = "C";
  std::vector<int> statuses;
  // Collects the addresses of the records: a single address for two calls of the callback means
  // that one record is reused, so a callback has to copy what it wants to keep.
  std::set<const void*> records;
  double succeeded = ActorAgentMetrics().clientCalls->WithLabelValues("Process", "protobuf", "success").Value();
  auto err = client.Process(utils::Context::Background(), ::vesk::ActorProcessRequest(),
                            [&](const utils::Context&, const ::vesk::ActorProcessingState& st) {
                              statuses.push_back(st.status());
                              records.insert(&st);
                            });
  EXPECT_FALSE(err) << err.message();
  EXPECT_EQ(statuses, (std::vector<int>{::vesk::ActorProcessingState::RUNNING, ::vesk::ActorProcessingState::SUCCESS}));
  EXPECT_EQ(records.size(), 1u);
  EXPECT_EQ(agent->actor, "C");

  ::vesk::ActorProcessRequest failing;
  // The input name "fail" is what makes Agent return its error after the two states.
  failing.add_inputs()->set_name("fail");
  statuses.clear();
  err = client.Process(utils::Context::Background(), failing,
                       [&](const utils::Context&, const ::vesk::ActorProcessingState& st) {
                         statuses.push_back(st.status());
                       });
  EXPECT_EQ(err.message(), "CLIENT error: agent failed");
  EXPECT_EQ(statuses.size(), 2u);
  // Both calls count as a success, the failing one included: the stream ran to its end, and the
  // agent's failure is passed on as the returned error.
  EXPECT_EQ(ActorAgentMetrics().clientCalls->WithLabelValues("Process", "protobuf", "success").Value(),
            succeeded + 2);

  sub.reset();
  pool->ClosePool(0s);
  cancel();
}

TEST(BusMetrics, EverySetIsRegisteredAtStart) {
  // Nothing of Sentinel has been used in this test: its set is there all
  // the same, and a second set of the same service clashes with it.
  servicekit::ServiceMetrics again("Sentinel");
  // Registering a second set with the same service label must be refused, which proves that the
  // first set is already in the registry.
  auto err = metrics::DefaultRegistry()->Register(again.clientRCT);
  ASSERT_TRUE(err);
  EXPECT_NE(err.As<metrics::AlreadyRegisteredError>(), nullptr) << err.message();
}

TEST(BusMetrics, DurationsAreSeconds) {
  EXPECT_DOUBLE_EQ(servicekit::Seconds(std::chrono::milliseconds(1500)), 1.5);
  EXPECT_DOUBLE_EQ(servicekit::Seconds(std::chrono::nanoseconds(2000000001)), 2.000000001);
}

// The exposition of the test's registry reads without a parse error, its
// lint findings are only about the counter names that the system fixes,
// and every family has its help text.
TEST_F(BusServicesTest, ExpositionPassesPromtool) {
  BrokerHandler handler(utils::Context::Background(), nc, std::make_shared<Broker>());
  auto sub = Serve(handler, "broker_queue");
  BrokerClient client;
  client.nc = nc;
  client.SvcParamactorID = "D";
  ASSERT_TRUE(client.Output(::vesk::OutputRequest()).ok());
  // The server counts after its answer went out, so its series may still be absent when Output
  // returns.
  std::this_thread::sleep_for(50ms);
  std::string text = Exposition();

  std::istringstream in(text);
  std::string line, last_help;
  int families = 0;
  while (std::getline(in, line)) {
    if (line.rfind("# HELP ", 0) == 0) last_help = line;
    if (line.rfind("# TYPE ", 0) == 0) {
      ++families;
      // The name runs from position 7, after "# TYPE ", to the next space: in "# TYPE abc counter"
      // the space is at 10, so 3 characters are taken.
      std::string name = line.substr(7, line.find(' ', 7) - 7);
      // Compares with the latest help line seen, so each family must have its own help line ahead
      // of its type line.
      EXPECT_EQ(last_help.rfind("# HELP " + name + " ", 0), 0u) << name;
      // "# HELP " and the space after the name take 8 characters, so a longer line means that the
      // help text is not empty.
      EXPECT_GT(last_help.size(), name.size() + 8) << name;
    }
  }
  // These are the two counters and the two timings that the first test reads by name; the services
  // share them and differ by label.
  EXPECT_EQ(families, 4);

  // The checks above have run by now, so a machine without the tool skips only the rest.
  if (access("/usr/bin/promtool", X_OK) != 0) GTEST_SKIP() << "promtool is not installed";
  // A writable array, because mkstemp replaces the X characters in place and the final name is
  // used again for the command and for unlink.
  char path[] = "/tmp/vesk-exposition-XXXXXX";
  int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  close(fd);
  // Joins the error stream to the output, so that findings written to either one are read through
  // the pipe.
  std::string cmd = std::string("/usr/bin/promtool check metrics < ") + path + " 2>&1";
  FILE* p = popen(cmd.c_str(), "r");
  ASSERT_NE(p, nullptr);
  std::string out;
  char buf[512];
  while (fgets(buf, sizeof buf, p) != nullptr) out += buf;
  int status = pclose(p);
  unlink(path);
  ASSERT_TRUE(WIFEXITED(status));
  // Status 1 means that the text could not be read. Lint findings end with a different nonzero
  // status, so they are judged line by line below.
  EXPECT_NE(WEXITSTATUS(status), 1) << out;
  std::istringstream findings(out);
  while (std::getline(findings, line)) {
    if (line.empty()) continue;
    // A finding is accepted only if it names one of these two counters; a finding about another
    // family fails the test.
    bool ours = line.find("busrpc_client_calls_count") != std::string::npos ||
                line.find("busrpc_server_requests_count") != std::string::npos;
    EXPECT_TRUE(ours) << line;
  }
}

}  // namespace
}  // namespace vesk::api
