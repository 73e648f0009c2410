// Every control service and method: subject, kind and encoding token on
// the stub side and on the handler side, the serving settings, and the
// control Client.
#include <gtest/gtest.h>

#include "client/api/busrpc/testing_helpers.h"
#include "client/api/control/services/client.h"
#include "client/api/control/services/serving.h"
#include "client/api/servicekit/testing.h"

namespace vesk::control {
namespace {

using namespace std::chrono_literals;
using servicekit::MethodKind;
using Row = servicekit::testing::SurfaceRow<Client>;

constexpr auto kRR = MethodKind::kRequestReply;
constexpr auto kStream = MethodKind::kStreamed;

// The generic second parameter lets this one callback stand in for every streamed method, whatever
// its response type.
auto Ignore = [](const utils::Context&, const auto&) {};

// The expected surface, written out by hand: service, method, kind, parameters, protobuf subject
// and a call through the stub. Each call comes down to the error's message, so methods that return
// a Result and those that return a bare error can be compared alike. The table is built on first
// use and lives until the program ends, so references to its rows stay valid.
const std::vector<Row>& Rows() {
  static const std::vector<Row> rows = {
      {"Account", "List", kRR, {}, "vesk.default.control.account.list", [](Client& c) { return c.Account->List({}).error().message(); }},
      {"Account", "Update", kRR, {}, "vesk.default.control.account.update", [](Client& c) { return c.Account->Update({}).error().message(); }},
      {"Account", "Delete", kRR, {}, "vesk.default.control.account.delete", [](Client& c) { return c.Account->Delete({}).message(); }},
      {"Account", "RenewAPIKey", kRR, {}, "vesk.default.control.account.renew_apikey", [](Client& c) { return c.Account->RenewAPIKey({}).error().message(); }},
      {"Account", "GetAPIKey", kRR, {}, "vesk.default.control.account.get_apikey", [](Client& c) { return c.Account->GetAPIKey({}).error().message(); }},
      {"Account", "SetAPIKey", kRR, {}, "vesk.default.control.account.set_apikey", [](Client& c) { return c.Account->SetAPIKey({}).error().message(); }},
      {"Account", "ResetCert", kRR, {}, "vesk.default.control.account.resetcert", [](Client& c) { return c.Account->ResetCert({}).message(); }},
      {"Account", "PasswordSet", kRR, {}, "vesk.default.control.account.passwordset", [](Client& c) { return c.Account->PasswordSet({}).message(); }},
      {"Actor", "Create", kRR, {}, "vesk.default.control.actor.create", [](Client& c) { return c.Actor->Create({}).error().message(); }},
      {"Actor", "Update", kRR, {}, "vesk.default.control.actor.update", [](Client& c) { return c.Actor->Update({}).error().message(); }},
      {"Actor", "Delete", kRR, {}, "vesk.default.control.actor.delete", [](Client& c) { return c.Actor->Delete({}).error().message(); }},
      {"Actor", "Query", kRR, {}, "vesk.default.control.actor.query", [](Client& c) { return c.Actor->Query({}).error().message(); }},
      {"Envelope", "Purge", kStream, {}, "vesk.default.control.envelope.purge", [](Client& c) { return c.Envelope->Purge(utils::Context::Background(), Ignore).message(); }},
      {"Envelope", "GetStorageStat", kRR, {}, "vesk.default.control.envelope.getstoragestat", [](Client& c) { return c.Envelope->GetStorageStat().error().message(); }},
      {"Pipeline", "Query", kRR, {}, "vesk.default.control.pipeline.query", [](Client& c) { return c.Pipeline->Query({}).error().message(); }},
      {"Pipeline", "Save", kRR, {}, "vesk.default.control.pipeline.save", [](Client& c) { return c.Pipeline->Save({}).error().message(); }},
      {"Pipeline", "SetStatus", kRR, {}, "vesk.default.control.pipeline.setstatus", [](Client& c) { return c.Pipeline->SetStatus({}).error().message(); }},
      {"Pipeline", "GetGraph", kRR, {}, "vesk.default.control.pipeline.getgraph", [](Client& c) { return c.Pipeline->GetGraph({}).error().message(); }},
      {"Logs", "Purge", kStream, {}, "vesk.default.control.logs.purge", [](Client& c) { return c.Logs->Purge(utils::Context::Background(), {}, Ignore).message(); }},
      {"Logs", "GetStorageStat", kRR, {}, "vesk.default.control.logs.getstoragestat", [](Client& c) { return c.Logs->GetStorageStat().error().message(); }},
      {"PMProcess", "Query", kStream, {}, "vesk.default.control.pm.query", [](Client& c) { return c.PMProcess->Query(utils::Context::Background(), {}, Ignore).message(); }},
      {"PMProcess", "SetStatus", kRR, {}, "vesk.default.control.pm.setstatus", [](Client& c) { return c.PMProcess->SetStatus({}).message(); }},
      {"Process", "Query", kStream, {}, "vesk.default.control.process.query", [](Client& c) { return c.Process->Query(utils::Context::Background(), {}, Ignore).message(); }},
      {"Process", "QuerySummary", kStream, {}, "vesk.default.control.process.querysummary", [](Client& c) { return c.Process->QuerySummary(utils::Context::Background(), {}, Ignore).message(); }},
      {"Process", "Control", kRR, {}, "vesk.default.control.process.control", [](Client& c) { return c.Process->Control({}).message(); }},
      {"Process", "Export", kRR, {}, "vesk.default.control.process.export", [](Client& c) { return c.Process->Export({}).error().message(); }},
      {"Process", "ExportStream", kStream, {}, "vesk.default.control.process.exportstream", [](Client& c) { return c.Process->ExportStream(utils::Context::Background(), {}, Ignore).message(); }},
      {"Process", "Purge", kStream, {}, "vesk.default.control.process.purge", [](Client& c) { return c.Process->Purge(utils::Context::Background(), {}, Ignore).message(); }},
      {"Process", "Replay", kRR, {}, "vesk.default.control.process.replay", [](Client& c) { return c.Process->Replay({}).error().message(); }},
      {"Debug", "Info", kStream, {}, "vesk.default.control.debug.info", [](Client& c) { return c.Debug->Info(utils::Context::Background(), {}, Ignore).message(); }},
  };
  return rows;
}

// Maps the table's service name to the description used by the handlers. An unknown name makes
// at() throw, which fails the test instead of skipping the row.
const servicekit::ServiceInfo& InfoOf(const std::string& service) {
  static const std::map<std::string, const servicekit::ServiceInfo*> infos = {
      {"Account", &AccountInfo()},   {"Actor", &ActorInfo()},         {"Envelope", &EnvelopeInfo()},
      {"Pipeline", &PipelineInfo()}, {"Logs", &LogsInfo()},           {"PMProcess", &PMProcessInfo()},
      {"Process", &ProcessInfo()},   {"Debug", &DebugInfo()},
  };
  return *infos.at(service);
}

// The expected subject tokens, kept apart from ServiceInfo so that the two can be checked against
// each other. PMProcess is the one whose token, "pm", is not its name in lower case.
const std::map<std::string, std::string> kServiceTokens = {
    {"Account", "account"}, {"Actor", "actor"}, {"Envelope", "envelope"}, {"Pipeline", "pipeline"},
    {"Logs", "logs"},       {"PMProcess", "pm"}, {"Process", "process"},  {"Debug", "debug"},
};

// Protobuf is the unmarked encoding: "vesk.default.control.actor.query" stays as it is for
// protobuf and becomes "vesk.default.control.actor.query.json" for json.
std::string WithEncoding(const std::string& subject, const std::string& encoding) {
  return encoding == "protobuf" ? subject : subject + "." + encoding;
}

Client Made(std::shared_ptr<busrpc::RPCConn> nc, const std::string& encoding, busrpc::Duration timeout) {
  Client c(std::move(nc));
  c.SetEncoding(encoding);
  c.SetTimeout(timeout);
  return c;
}

class ControlSurfaceTest : public ::testing::Test {
 protected:
  // gtest makes a new fixture object for each test, so Connect() runs before each one.
  void SetUp() override { nc = busrpc::testing::Connect(); }
  std::shared_ptr<busrpc::NatsConn> nc;
};

// Checks the table and the service descriptions in both directions: each row must find its method,
// and the counts at the end show up a described method that has no row.
TEST_F(ControlSurfaceTest, EveryMethodIsDescribedAsTheTableSays) {
  std::map<std::string, size_t> per_service;
  for (const Row& row : Rows()) {
    SCOPED_TRACE(row.service + "." + row.method);
    const auto& info = InfoOf(row.service);
    EXPECT_EQ(info.package_subject, "vesk.default.control");
    EXPECT_EQ(info.token, kServiceTokens.at(row.service));
    EXPECT_TRUE(info.service_params.empty());
    // Points into info.methods, which outlives the loop because InfoOf returns a reference to a
    // lasting description. It stays null if no name matches.
    const servicekit::MethodInfo* m = nullptr;
    for (const auto& mi : info.methods) {
      if (mi.name == row.method) m = &mi;
    }
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(m->kind, row.kind) << servicekit::KindName(m->kind);
    EXPECT_TRUE(m->params.empty());
    // Rebuilds the subject from its tokens, so "actor" and "query" must give the literal
    // "vesk.default.control.actor.query" in the row.
    EXPECT_EQ(row.subject, "vesk.default.control." + info.token + "." + m->token);
    per_service[row.service]++;
  }
  // Account, for example, has eight rows, so its description must hold eight methods. A method
  // added to a service without a row here fails at this line.
  for (const auto& [service, count] : per_service) EXPECT_EQ(InfoOf(service).methods.size(), count) << service;
  // A service with no rows at all would be missing from per_service and escape the loop above, so
  // the number of services is checked too.
  EXPECT_EQ(per_service.size(), 8u);
}

TEST_F(ControlSurfaceTest, HandlerSubjects) {
  for (const auto& [service, token] : kServiceTokens) {
    servicekit::testing::ProbeHandler probe(InfoOf(service), nc);
    // In a NATS subject ">" matches one or more trailing tokens, so a single subscription receives
    // every method of the service, with or without an encoding token at the end.
    EXPECT_EQ(probe.Subject(), "vesk.default.control." + token + ".>");
  }
}

// Listens on the whole control subject tree with a plain subscription and looks at what each stub
// puts on the wire. Nothing here answers the requests.
TEST_F(ControlSurfaceTest, StubsSendOnTheMethodSubjects) {
  auto raw = nc->SubscribeSync("vesk.default.control.>");
  ASSERT_TRUE(raw.ok());
  // Flush makes sure the server has handled the subscription before the first stub sends;
  // otherwise early messages could be missed. The returned error is false on success, hence
  // ASSERT_FALSE.
  ASSERT_FALSE(nc->Flush());
  for (std::string enc : {"protobuf", "json"}) {
    // With no one answering, a call waiting for a reply ends by its time-out. There are 30 rows
    // and two encodings, so 60 calls at 50 ms take about 3 s if each waits once.
    Client c = Made(nc, enc, 50ms);
    for (const Row& row : Rows()) {
      SCOPED_TRACE(row.service + "." + row.method + " " + enc);
      // The returned message is left unused: the call is expected to fail, and only what it sent
      // matters here.
      row.call(c);
      auto m = (*raw)->NextMsg(2s);
      ASSERT_TRUE(m.ok()) << m.error().message();
      EXPECT_EQ(m->subject, WithEncoding(row.subject, enc));
      // Both kinds need a reply subject, since a streamed method also sends its responses back to
      // the caller.
      EXPECT_FALSE(m->reply.empty());
      // Drains whatever else the call sent until 1 ms passes with nothing, so the next row does
      // not take a leftover message for its own.
      while ((*raw)->NextMsg(1ms).ok()) {
      }
    }
  }
}

// Hands messages straight to the handler without a subscription, so this covers subject parsing
// and method choice alone.
TEST_F(ControlSurfaceTest, HandlersDispatchEveryMethod) {
  for (std::string enc : {"protobuf", "json"}) {
    for (const Row& row : Rows()) {
      SCOPED_TRACE(row.service + "." + row.method + " " + enc);
      const auto& info = InfoOf(row.service);
      servicekit::testing::ProbeHandler probe(info, nc);
      busrpc::Msg m;
      m.subject = WithEncoding(row.subject, enc);
      m.reply = "_INBOX.probe." + row.method;
      // The smallest valid request in each encoding: zero bytes decode as a protobuf message with
      // every field at its default, while JSON needs at least an empty object.
      m.data = enc == "json" ? "{}" : "";
      probe.Handler(m);
      auto d = probe.Take();
      ASSERT_TRUE(d.has_value());
      // The probe reports the method as an index into info.methods, so it is turned back into a
      // name for the comparison.
      EXPECT_EQ(info.methods[d->index].name, row.method);
      EXPECT_TRUE(d->params.empty());
      EXPECT_EQ(d->encoding, enc);
      // A tail longer than the encoding token does not parse.
      busrpc::testing::LogCapture logs;
      m.subject = row.subject + ".json.x";
      probe.Handler(m);
      // Relies on the earlier Take() having removed the first dispatch; a value here would mean
      // that the malformed subject was dispatched as well.
      EXPECT_FALSE(probe.Take().has_value());
      // Keep the spelling "Hanlder": this is the log text the test expects, and changing it here
      // alone makes the test fail.
      EXPECT_TRUE(logs.Has(row.method + "Hanlder: " + row.method + " subject parsing failed: "));
    }
  }
}

// Pairs each service's handler with a server that implements nothing. Any name not tested for
// falls through to Debug, so callers must pass only names from kServiceTokens. The pool is used
// for Process alone; the others get a background context.
std::shared_ptr<servicekit::HandlerBase> UnimplementedHandler(const std::string& service,
                                                              std::shared_ptr<busrpc::RPCConn> nc,
                                                              std::shared_ptr<busrpc::RPCWorkerPool> pool) {
  auto bg = utils::Context::Background();
  if (service == "Account") return std::make_shared<AccountHandler>(bg, nc, std::make_shared<UnimplementedAccountServer>());
  if (service == "Actor") return std::make_shared<ActorHandler>(bg, nc, std::make_shared<UnimplementedActorServer>());
  if (service == "Envelope") return std::make_shared<EnvelopeHandler>(bg, nc, std::make_shared<UnimplementedEnvelopeServer>());
  if (service == "Pipeline") return std::make_shared<PipelineHandler>(bg, nc, std::make_shared<UnimplementedPipelineServer>());
  if (service == "Logs") return std::make_shared<LogsHandler>(bg, nc, std::make_shared<UnimplementedLogsServer>());
  if (service == "PMProcess") return std::make_shared<PMProcessHandler>(bg, nc, std::make_shared<UnimplementedPMProcessServer>());
  // The one control handler with a worker pool.
  if (service == "Process") return std::make_shared<ProcessHandler>(pool, nc, std::make_shared<UnimplementedProcessServer>());
  return std::make_shared<DebugHandler>(bg, nc, std::make_shared<UnimplementedDebugServer>());
}

// Runs the whole path: stub, connection, queue subscription, handler, server method and the error
// on its way back.
TEST_F(ControlSurfaceTest, StubsReachTheirServerMethodThroughTheGeneratedHandlers) {
  auto [ctx, cancel] = utils::Context::WithCancel(utils::Context::Background());
  ControlPoolSettings ps;
  std::shared_ptr<busrpc::RPCWorkerPool> pool = busrpc::NewRPCWorkerPool(ctx, ps.workers, ps.max_pending, ps.max_wait);
  std::vector<std::shared_ptr<servicekit::HandlerBase>> handlers;
  std::vector<std::unique_ptr<busrpc::Subscription>> subs;
  for (const auto& [service, token] : kServiceTokens) {
    auto h = UnimplementedHandler(service, nc, pool);
    handlers.push_back(h);
    // The lambda holds its own reference to the handler, which keeps it alive for as long as the
    // callback exists. All services share one queue group, but their subjects do not overlap, so a
    // request can reach only its own handler.
    auto sub = nc->QueueSubscribe(h->Subject(), std::string(kControlQueueGroup), [h](busrpc::Msg m) { h->Handler(m); });
    ASSERT_TRUE(sub.ok());
    subs.push_back(std::move(sub).value());
  }
  // The subscriptions must be known to the server before the first call, or that call could find
  // no one to answer it.
  ASSERT_FALSE(nc->Flush());
  for (std::string enc : {"protobuf", "json"}) {
    // Here the handlers answer, so the 2 s limit is only reached when something fails, unlike the
    // 50 ms used where no reply is expected.
    Client c = Made(nc, enc, 2s);
    for (const Row& row : Rows()) {
      SCOPED_TRACE(row.service + "." + row.method + " " + enc);
      // The text names the service and method, as in "CLIENT error: Actor.Query is not
      // implemented", so a request routed to a neighbouring method fails the comparison.
      EXPECT_EQ(row.call(c), "CLIENT error: " + row.service + "." + row.method + " is not implemented");
    }
  }
  // The order matters: subscriptions go first so that no callback feeds the pool, then the pool
  // gets its grace period to close, and the context it was created under is cancelled last.
  subs.clear();
  pool->ClosePool(ps.close_grace);
  cancel();
}

// Pins the values the daemon serves with, so that a change to them has to be made on purpose in
// both places.
TEST(ControlServing, Settings) {
  // NATS delivers one copy of a message to each queue group. Daemons running with different group
  // names would therefore both handle the same request.
  EXPECT_EQ(kControlQueueGroup, "vesk.control");
  ControlPoolSettings ps;
  EXPECT_EQ(ps.workers, 5u);
  EXPECT_EQ(ps.max_pending, 5u);
  EXPECT_EQ(ps.max_wait, busrpc::Duration(1s));
  EXPECT_EQ(ps.close_grace, busrpc::Duration(1s));
}

TEST_F(ControlSurfaceTest, ClientSpreadsItsSettingsToTheStubsItHolds) {
  Client c(nc);
  // A stub's Subject is just the service token; the package part is kept separately in PkgSubject.
  EXPECT_EQ(c.PMProcess->Subject, "pm");
  EXPECT_EQ(c.Account->PkgSubject, "vesk.default.control");
  EXPECT_EQ(c.Account->Timeout, busrpc::Duration(5s));
  // Emptied before the setters run, to show that they pass over an empty field and do not fill it
  // again.
  c.Debug.reset();
  c.SetEncoding("json");
  c.SetTimeout(30s);
  EXPECT_FALSE(c.Debug);
  EXPECT_EQ(c.Account->Encoding, "json");
  EXPECT_EQ(c.Process->Timeout, busrpc::Duration(30s));
  EXPECT_EQ(c.DefaultEncoding(), "json");

  // An encoding that is not one: every call refuses it.
  c.SetEncoding("JSON");
  // SetEncoding took the name without complaint, so the refusal appears only at the call. Names
  // are case-sensitive: "json" works and "JSON" does not.
  auto r = c.Account->List({});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "Invalid encoding: JSON");

  // A stub's own change stays its own.
  c.SetEncoding("protobuf");
  // Done after SetEncoding, since a later SetEncoding would overwrite this stub's own choice.
  c.Actor->Encoding = "json";
  EXPECT_EQ(c.Account->Encoding, "protobuf");
}

}  // namespace
}  // namespace vesk::control
