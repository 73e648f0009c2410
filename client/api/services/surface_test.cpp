// Every bus service and method: subject, kind, parameters and encoding
// token on the stub side and on the handler side, the serving settings, the
// bus Client, and the envelope-state publications in both encodings.
#include <gtest/gtest.h>

#include "client/api/busrpc/testing_helpers.h"
#include "client/api/services/client.h"
#include "client/api/services/serving.h"
#include "client/api/servicekit/testing.h"

namespace vesk::api {
namespace {

using namespace std::chrono_literals;
using servicekit::MethodKind;
using Row = servicekit::testing::SurfaceRow<Client>;

constexpr auto kRR = MethodKind::kRequestReply;
constexpr auto kStream = MethodKind::kStreamed;
constexpr auto kNoReply = MethodKind::kNoReply;
constexpr auto kPub = MethodKind::kPublish;

// Drops the items of a streamed call. The second parameter is generic so that one callback fits
// whatever item type the stream delivers.
auto Ignore = [](const utils::Context&, const auto&) {};

// Each row gives a service, a method, its kind and its own parameters, then the subject without an
// encoding suffix and a call through the stub. The call returns the error text for requests and
// the bare subject for publications, so the tests can loop over unlike methods. P1 and P2 are the
// method parameters in order. ACC and ACT are service parameters, so the calls need a client made
// by BoundClient.
const std::vector<Row>& Rows() {
  static const std::vector<Row> rows = {
      {"Director", "ProcessingEnd", kRR, {"actorID"}, "vesk.default.director.processingend.P1",
       [](Client& c) { return c.Director->ProcessingEnd("P1", {}).message(); }},
      {"Director", "Log", kRR, {"actorID"}, "vesk.default.director.log.P1",
       [](Client& c) { return c.Director->Log("P1", {}).message(); }},
      {"Director", "GetRunningActorRequestList", kStream, {"actorID"},
       "vesk.default.director.getrunningactorrequestlist.P1",
       [](Client& c) {
         return c.Director->GetRunningActorRequestList(utils::Context::Background(), "P1", Ignore).message();
       }},
      {"EnvelopeStorage", "Retrieve", kStream, {"clientKind", "clientID"},
       "vesk.default.envelopestorage.retrieve.P1.P2",
       [](Client& c) {
         // Parameters become subject tokens in order: clientKind is P1 and clientID is P2, so a
         // swap would end in "retrieve.P2.P1" and fail the comparison.
         return c.EnvelopeStorage->Retrieve(utils::Context::Background(), "P1", "P2", {}, Ignore).message();
       }},
      {"ClientAPI", "GetActors", kRR, {}, "vesk.default.client.ACC.getactors",
       [](Client& c) { return c.ClientAPI->GetActors().error().message(); }},
      {"ClientAPI", "GetSessionToken", kRR, {}, "vesk.default.client.ACC.getsessiontoken",
       [](Client& c) { return c.ClientAPI->GetSessionToken({}).error().message(); }},
      {"WhoAmI", "WhoAmI", kRR, {"identifier"}, "vesk.default.client.whoami.P1",
       [](Client& c) { return c.WhoAmI->WhoAmI("P1").error().message(); }},
      {"ProcessState", "EnvelopeStates", kPub, {"emitterID", "envelopeID"},
       "vesk.default.processstate.envelopestates.P1.P2",
       [](Client& c) { return c.ProcessState->EnvelopeStatesSubject("P1", "P2"); }},
      {"ProcessState", "GetEnvelopeState", kRR, {"emitterID"}, "vesk.default.processstate.getenvelopestate.P1",
       [](Client& c) { return c.ProcessState->GetEnvelopeState("P1", {}).error().message(); }},
      {"ProcessState", "AckResult", kRR, {"emitterID"}, "vesk.default.processstate.ackresult.P1",
       [](Client& c) { return c.ProcessState->AckResult("P1", {}).message(); }},
      {"ProcessState", "List", kStream, {"emitterID"}, "vesk.default.processstate.list.P1",
       [](Client& c) {
         return c.ProcessState->List(utils::Context::Background(), "P1", {}, Ignore).message();
       }},
      {"ActorAgent", "Process", kStream, {}, "vesk.default.actoragent.ACT.process",
       [](Client& c) {
         return c.ActorAgent->Process(utils::Context::Background(), {}, Ignore).message();
       }},
      {"Broker", "Output", kRR, {}, "vesk.default.broker.ACT.output",
       [](Client& c) { return c.Broker->Output({}).error().message(); }},
      {"CoreEvents", "Actor", kPub, {}, "vesk.default.core.events.actor",
       [](Client& c) { return c.CoreEvents->ActorSubject(); }},
      {"CoreEvents", "Process", kPub, {}, "vesk.default.core.events.process",
       [](Client& c) { return c.CoreEvents->ProcessSubject(); }},
      {"CoreEvents", "ProcessNodeReady", kPub, {}, "vesk.default.core.events.processnodeready",
       [](Client& c) { return c.CoreEvents->ProcessNodeReadySubject(); }},
      {"CoreEvents", "Envelope", kPub, {}, "vesk.default.core.events.envelope",
       [](Client& c) { return c.CoreEvents->EnvelopeSubject(); }},
      {"SvcRegistration", "Register", kRR, {}, "vesk.default.registration.register",
       [](Client& c) { return c.SvcRegistration->Register({}).error().message(); }},
      {"SvcRegistration", "Update", kRR, {"accountID"}, "vesk.default.registration.update.P1",
       [](Client& c) { return c.SvcRegistration->Update("P1", {}).error().message(); }},
      {"Sentinel", "Survey", kPub, {}, "vesk.default.sentinel.survey",
       [](Client& c) { return c.Sentinel->SurveySubject(); }},
      {"Sentinel", "ActorReady", kNoReply, {"actorID"}, "vesk.default.sentinel.actorready.P1",
       [](Client& c) { return c.Sentinel->ActorReady("P1").message(); }},
      {"Sentinel", "ActorLeaving", kNoReply, {"actorID"}, "vesk.default.sentinel.actorleaving.P1",
       [](Client& c) { return c.Sentinel->ActorLeaving("P1").message(); }},
      {"Sentinel", "ListActors", kStream, {}, "vesk.default.sentinel.listactors",
       [](Client& c) {
         return c.Sentinel->ListActors(utils::Context::Background(), Ignore).message();
       }},
  };
  return rows;
}

// Finds a service's description by the name used in Rows. The map stores pointers, so the
// descriptions must outlive it, and at() throws for a name that is not listed, which makes a
// misspelt row fail loudly.
const servicekit::ServiceInfo& InfoOf(const std::string& service) {
  static const std::map<std::string, const servicekit::ServiceInfo*> infos = {
      {"Director", &DirectorInfo()},     {"EnvelopeStorage", &EnvelopeStorageInfo()},
      {"ClientAPI", &ClientAPIInfo()},   {"WhoAmI", &WhoAmIInfo()},
      {"ProcessState", &ProcessStateInfo()}, {"ActorAgent", &ActorAgentInfo()},
      {"Broker", &BrokerInfo()},         {"CoreEvents", &CoreEventsInfo()},
      {"SvcRegistration", &SvcRegistrationInfo()}, {"Sentinel", &SentinelInfo()},
  };
  return *infos.at(service);
}

// The subject token is not always the lower-cased service name: ClientAPI and WhoAmI share
// "client", and "core.events" spans two NATS tokens. The keys also serve as the list of services
// for which handlers are started below.
const std::map<std::string, std::string> kServiceTokens = {
    {"Director", "director"},   {"EnvelopeStorage", "envelopestorage"}, {"ClientAPI", "client"},
    {"WhoAmI", "client"},       {"ProcessState", "processstate"},       {"ActorAgent", "actoragent"},
    {"Broker", "broker"},       {"CoreEvents", "core.events"},          {"SvcRegistration", "registration"},
    {"Sentinel", "sentinel"},
};

// Makes a client on which every call in Rows can run. The ClientAPI, ActorAgent and Broker stubs
// are null until their parameter is set, and the rows dereference them without a check. Encoding
// and timeout are set last and spread to the stubs already bound.
Client BoundClient(std::shared_ptr<busrpc::RPCConn> nc, const std::string& encoding, busrpc::Duration timeout) {
  Client c(std::move(nc));
  c.SetClientAPIParams("ACC");
  c.SetActorAgentParams("ACT");
  c.SetBrokerParams("ACT");
  c.SetEncoding(encoding);
  c.SetTimeout(timeout);
  return c;
}

// Protobuf is the default and adds no token: "a.b" stays "a.b", while with "json" it becomes
// "a.b.json".
std::string WithEncoding(const std::string& subject, const std::string& encoding) {
  return encoding == "protobuf" ? subject : subject + "." + encoding;
}

class SurfaceTest : public ::testing::Test {
 protected:
  // GoogleTest builds a new fixture and runs this before each test, so the subscriptions of one
  // test are not carried in nc's owner to the next.
  void SetUp() override { nc = busrpc::testing::Connect(); }
  std::shared_ptr<busrpc::NatsConn> nc;
};

// Compares the table with the service descriptions in both directions: each row must be found in
// its description, and the counts then show that no described method lacks a row.
TEST_F(SurfaceTest, EveryMethodIsDescribedAsTheTableSays) {
  std::map<std::string, size_t> per_service;
  for (const Row& row : Rows()) {
    SCOPED_TRACE(row.service + "." + row.method);
    const auto& info = InfoOf(row.service);
    EXPECT_EQ(info.package_subject, "vesk.default");
    EXPECT_EQ(info.token, kServiceTokens.at(row.service));
    const servicekit::MethodInfo* m = nullptr;
    for (const auto& mi : info.methods) {
      if (mi.name == row.method) m = &mi;
    }
    // Stops the test when the name was not found, because the checks below dereference m.
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(m->kind, row.kind) << servicekit::KindName(m->kind);
    EXPECT_EQ(m->params, row.params);
    per_service[row.service]++;
  }
  // The table holds every method of every service.
  for (const auto& [service, count] : per_service) EXPECT_EQ(InfoOf(service).methods.size(), count) << service;
  // The loop above visits only services that have a row, so a service dropped from the table
  // altogether would show up only in this total.
  EXPECT_EQ(per_service.size(), 10u);
  // Service parameters belong to the whole service and are bound on the client, so they are absent
  // from the rows' own parameter lists.
  EXPECT_EQ(InfoOf("ClientAPI").service_params, std::vector<std::string>{"accountID"});
  EXPECT_EQ(InfoOf("Broker").service_params, std::vector<std::string>{"actorID"});
  EXPECT_EQ(InfoOf("ActorAgent").service_params, std::vector<std::string>{"actorID"});
}

// Listens to the raw bus while the stubs call, and compares what goes out with the table. No
// handler is subscribed, so calls that wait for a reply end in an error, which is ignored here.
TEST_F(SurfaceTest, StubsSendOnTheMethodSubjects) {
  // In NATS ">" matches one or more trailing tokens, so this sees every subject under "vesk" but
  // not the replies sent to "_INBOX" subjects.
  auto raw = nc->SubscribeSync("vesk.>");
  ASSERT_TRUE(raw.ok());
  // Waits until the server has processed the subscription; a request sent earlier could be missed.
  // An error value converts to true, so ASSERT_FALSE means success.
  ASSERT_FALSE(nc->Flush());
  for (std::string enc : {"protobuf", "json"}) {
    // Nobody answers, so the timeout is kept short to limit the wait on each row.
    Client c = BoundClient(nc, enc, 50ms);
    for (const Row& row : Rows()) {
      SCOPED_TRACE(row.service + "." + row.method + " " + enc);
      std::string expected = WithEncoding(row.subject, enc);
      std::string published = row.call(c);
      // A publication row only asks the stub for its subject and sends nothing, so waiting for a
      // message would fail.
      if (row.kind == kPub) {
        EXPECT_EQ(published, expected);
        continue;
      }
      auto m = (*raw)->NextMsg(2s);
      ASSERT_TRUE(m.ok()) << m.error().message();
      EXPECT_EQ(m->subject, expected);
      // Requests and streams must carry a reply subject and no-reply calls must not; comparing two
      // booleans covers both directions.
      EXPECT_EQ(m->reply.empty(), row.kind == kNoReply) << m->reply;
      // A streamed call's last heartbeat may follow on its inbox; drain
      // what is left under vesk.> before the next row.
      while ((*raw)->NextMsg(1ms).ok()) {
      }
    }
  }
}

// Feeds hand-made messages straight to a handler, without a subscription, and checks how it splits
// the subject into method, parameters and encoding.
TEST_F(SurfaceTest, HandlersDispatchEveryMethodWithItsParameters) {
  for (std::string enc : {"protobuf", "json"}) {
    for (const Row& row : Rows()) {
      SCOPED_TRACE(row.service + "." + row.method + " " + enc);
      const auto& info = InfoOf(row.service);
      // A new probe for each row keeps a dispatch recorded for one row from being taken for the
      // next.
      servicekit::testing::ProbeHandler probe(info, nc);
      busrpc::Msg m;
      m.subject = WithEncoding(row.subject, enc);
      // The inbox name is only a marker: what matters for no_reply is whether a reply subject is
      // present.
      m.reply = row.kind == kNoReply ? "" : "_INBOX.probe." + row.method;
      // An empty protobuf message serializes to zero bytes, whereas JSON needs at least an empty
      // object to parse.
      m.data = enc == "json" ? "{}" : "";
      probe.Handler(m);
      auto d = probe.Take();
      // Publications flow from the server side outwards, so a message on such a subject must not
      // be dispatched to a method.
      if (row.kind == kPub) {
        EXPECT_FALSE(d.has_value()) << "a publication reached a server method";
        continue;
      }
      ASSERT_TRUE(d.has_value());
      // The index is a position in info.methods, so it is turned back into a name before it is
      // compared with the row.
      EXPECT_EQ(info.methods[d->index].name, row.method);
      // Cut to the row's parameter count: none gives an empty list, one gives {"P1"}, two give
      // {"P1", "P2"}. A row with three would need another value here, as resize would pad with an
      // empty string.
      std::vector<std::string> want = {"P1", "P2"};
      want.resize(row.params.size());
      EXPECT_EQ(d->params, want);
      EXPECT_EQ(d->encoding, enc);
      EXPECT_EQ(d->no_reply, row.kind == kNoReply);
      // The services that have a service parameter have just one, as the description test checks,
      // so looking at the first is enough.
      if (!info.service_params.empty()) {
        std::string value = row.service == "ClientAPI" ? "ACC" : "ACT";
        EXPECT_EQ(d->service_params.at(info.service_params[0]), value);
      }
    }
  }
}

// Builds the generated handler of a service around a server whose operations all report that they
// are not implemented. Names are compared one by one and whatever is left falls through to
// Sentinel, so a new service needs its own branch before the last return.
std::shared_ptr<servicekit::HandlerBase> UnimplementedHandler(const std::string& service,
                                                              std::shared_ptr<busrpc::RPCConn> nc) {
  auto bg = utils::Context::Background();
  if (service == "Director") return std::make_shared<DirectorHandler>(bg, nc, std::make_shared<UnimplementedDirectorServer>());
  if (service == "EnvelopeStorage") {
    return std::make_shared<EnvelopeStorageHandler>(bg, nc, std::make_shared<UnimplementedEnvelopeStorageServer>());
  }
  if (service == "ClientAPI") return std::make_shared<ClientAPIHandler>(bg, nc, std::make_shared<UnimplementedClientAPIServer>());
  if (service == "WhoAmI") return std::make_shared<WhoAmIHandler>(bg, nc, std::make_shared<UnimplementedWhoAmIServer>());
  if (service == "ProcessState") {
    return std::make_shared<ProcessStateHandler>(bg, nc, std::make_shared<UnimplementedProcessStateServer>());
  }
  if (service == "ActorAgent") {
    return std::make_shared<ActorAgentHandler>(bg, nc, std::make_shared<UnimplementedActorAgentServer>());
  }
  if (service == "Broker") return std::make_shared<BrokerHandler>(bg, nc, std::make_shared<UnimplementedBrokerServer>());
  // CoreEvents has only publications in the table, so there is no server operation to call and the
  // server is null.
  if (service == "CoreEvents") return std::make_shared<CoreEventsHandler>(bg, nc, nullptr);
  if (service == "SvcRegistration") {
    return std::make_shared<SvcRegistrationHandler>(bg, nc, std::make_shared<UnimplementedSvcRegistrationServer>());
  }
  return std::make_shared<SentinelHandler>(bg, nc, std::make_shared<UnimplementedSentinelServer>());
}

// Calls through the stubs reach the generated handler of their service and
// the server operation of their own method.
TEST_F(SurfaceTest, StubsReachTheirServerMethodThroughTheGeneratedHandlers) {
  // The handlers are listed before the subscriptions, so at an early return from a failed ASSERT
  // the subscriptions are destroyed first.
  std::vector<std::shared_ptr<servicekit::HandlerBase>> handlers;
  std::vector<std::unique_ptr<busrpc::Subscription>> subs;
  for (const auto& [service, token] : kServiceTokens) {
    auto h = UnimplementedHandler(service, nc);
    handlers.push_back(h);
    // The default is the handler's own subject. ClientAPI and WhoAmI replace it with explicit
    // lists, since they share the "client" token and a wildcard for one would also take the
    // other's requests.
    std::vector<std::string> subjects = {h->Subject()};
    if (service == "ClientAPI") subjects = ClientAPISubjects();
    if (service == "WhoAmI") subjects = WhoAmISubjects();
    for (const auto& s : subjects) {
      // The callback copies the shared pointer, so the handler lives as long as the callback does.
      // The queue group differs per service, which keeps services from competing for each other's
      // messages.
      auto sub = nc->QueueSubscribe(s, "q-" + service, [h](busrpc::Msg m) { h->Handler(m); });
      ASSERT_TRUE(sub.ok());
      // Ownership of the subscription moves into subs, which keeps it in place until the calls are
      // done.
      subs.push_back(std::move(sub).value());
    }
  }
  // All subscriptions must be known to the server before the first call, or a request could find
  // nobody listening.
  ASSERT_FALSE(nc->Flush());
  for (std::string enc : {"protobuf", "json"}) {
    Client c = BoundClient(nc, enc, 2s);
    for (const Row& row : Rows()) {
      // Publications have no server method, and a no-reply call gives no answer whose text could
      // be compared.
      if (row.kind == kPub || row.kind == kNoReply) continue;
      SCOPED_TRACE(row.service + "." + row.method + " " + enc);
      // The text names both service and method, so a request that landed in the wrong handler or
      // operation gives a different string. "CLIENT error: " is the prefix for an error reported
      // back by the server side.
      EXPECT_EQ(row.call(c), "CLIENT error: " + row.service + "." + row.method + " is not implemented");
    }
  }
  subs.clear();
}

// Pins the settings as literal values, so a change to a pool size, queue group or encoding list
// has to be made here as well.
TEST(Serving, QueueGroupsPoolsAndEncodings) {
  struct Case {
    ServingSettings got;
    std::string queue;
    std::optional<PoolSettings> pool;
    std::vector<std::string> encodings;
  };
  std::vector<Case> cases = {
      {BrokerServing(), "broker_queue", PoolSettings{5, 5, 1s}, {"protobuf"}},
      {EnvelopeStorageServing(), "vesk.services.envelopestorage", PoolSettings{100, 100, 60s}, {"protobuf"}},
      {DirectorServing(), "director_queue", std::nullopt, {"protobuf"}},
      {ProcessStateServing(), "vesk.services.processstate", std::nullopt, {"protobuf", "json"}},
      {ActorAgentServing("6ba7b810-9dad-11d1-80b4-00c04fd430c8"), "6ba7b810-9dad-11d1-80b4-00c04fd430c8",
       PoolSettings{1, 0, 1s}, {"protobuf"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.queue);
    EXPECT_EQ(c.got.queue_group, c.queue);
    // Both must have a pool or both must lack one; stopping here protects the dereferences of
    // got.pool below.
    ASSERT_EQ(c.got.pool.has_value(), c.pool.has_value());
    if (c.pool) {
      EXPECT_EQ(c.got.pool->workers, c.pool->workers);
      EXPECT_EQ(c.got.pool->max_pending, c.pool->max_pending);
      EXPECT_EQ(c.got.pool->max_wait, c.pool->max_wait);
    }
    EXPECT_EQ(c.got.encodings, c.encodings);
  }
  // Vector equality also compares order, so reordering the subjects fails the test even though the
  // same set would be subscribed.
  EXPECT_EQ(ClientAPISubjects(), (std::vector<std::string>{
                                     "vesk.default.client.*.getactors", "vesk.default.client.*.getactors.json",
                                     "vesk.default.client.*.getsessiontoken",
                                     "vesk.default.client.*.getsessiontoken.json"}));
  EXPECT_EQ(WhoAmISubjects(),
            (std::vector<std::string>{"vesk.default.client.whoami.*", "vesk.default.client.whoami.*.json"}));
}

// Covers both identifiers zero, only the envelope zero, and neither zero.
TEST(EnvelopeStates, SubjectOfOneEmitterWithWildcardsForZero) {
  UUID e, v;
  // The two identifiers differ only in their eighth digit, enough to show if emitter and envelope
  // were swapped.
  ASSERT_FALSE(e.SetString("6ba7b810-9dad-11d1-80b4-00c04fd430c8"));
  ASSERT_FALSE(v.SetString("6ba7b811-9dad-11d1-80b4-00c04fd430c8"));
  EXPECT_EQ(EmitterEnvelopeStateSubject(UUID(), UUID()), "vesk.default.processstate.envelopestates.*.*");
  EXPECT_EQ(EmitterEnvelopeStateSubject(e, UUID()),
            "vesk.default.processstate.envelopestates.6ba7b810-9dad-11d1-80b4-00c04fd430c8.*");
  EXPECT_EQ(EmitterEnvelopeStateSubject(e, v),
            "vesk.default.processstate.envelopestates.6ba7b810-9dad-11d1-80b4-00c04fd430c8."
            "6ba7b811-9dad-11d1-80b4-00c04fd430c8");
}

// Follows one publish call to three listeners: a raw one that sees both encodings, a protobuf
// subscriber and a JSON subscriber.
TEST_F(SurfaceTest, EnvelopeStatePublishedOnceInEachEncoding) {
  ProcessStateHandler handler(utils::Context::Background(), nc, std::make_shared<UnimplementedProcessStateServer>());
  // The list decides both which encodings go out and in what order; protobuf comes first, as the
  // raw checks below expect.
  handler.SetEncodings(ProcessStateServing().encodings);
  Client pb(nc);
  Client js(nc);
  js.SetEncoding("json");
  auto raw = nc->SubscribeSync("vesk.default.processstate.envelopestates.>");
  // One subscriber fixes the emitter and the other the envelope, so the single state for "E" and
  // "V" matches both patterns while each wildcard position is tried.
  auto pb_sub = pb.ProcessState->EnvelopeStatesSubscribeSync("E", "*");
  auto js_sub = js.ProcessState->EnvelopeStatesSubscribeChan("*", "V");
  ASSERT_TRUE(raw.ok() && pb_sub.ok() && js_sub.ok());
  ASSERT_FALSE(nc->Flush());

  ::vesk::EmitterEnvelopeState state;
  state.set_status(::vesk::Process::DONE);
  ASSERT_FALSE(handler.EnvelopeStatesPublish("E", "V", state));

  // The ">" subscription also matches the subject with the ".json" token, so one publish yields
  // two messages here.
  auto first = (*raw)->NextMsg(2s);
  auto second = (*raw)->NextMsg(2s);
  ASSERT_TRUE(first.ok() && second.ok());
  EXPECT_EQ(first->subject, "vesk.default.processstate.envelopestates.E.V");
  EXPECT_EQ(first->data, state.SerializeAsString());
  EXPECT_EQ(second->subject, "vesk.default.processstate.envelopestates.E.V.json");
  EXPECT_EQ(second->data, R"({"status":"DONE"})");
  EXPECT_TRUE(first->reply.empty() && second->reply.empty());

  auto got_pb = pb_sub->Next(2s);
  ASSERT_TRUE(got_pb.ok()) << got_pb.error().message();
  EXPECT_EQ(got_pb->status(), ::vesk::Process::DONE);
  auto got_js = js_sub->chan->TakeFor(2s);
  ASSERT_TRUE(got_js.has_value());
  EXPECT_EQ(got_js->status(), ::vesk::Process::DONE);
  // Each subscriber gets its own encoding only.
  EXPECT_FALSE(pb_sub->Next(200ms).ok());
  EXPECT_FALSE(js_sub->chan->TakeFor(100ms).has_value());

  // With no encodings nothing goes out.
  handler.SetEncodings({});
  // An empty encoding list is not an error: the call succeeds and the raw subscription stays
  // silent.
  ASSERT_FALSE(handler.EnvelopeStatesPublish("E", "V", state));
  EXPECT_FALSE((*raw)->NextMsg(200ms).ok());
}

// Shows which stubs exist from the start, how settings reach them, and that stubs handed out
// separately stay independent.
TEST_F(SurfaceTest, ClientBindsStubsAndSpreadsItsSettings) {
  Client c(nc);
  // These three need a service parameter for their subject, so they start out null.
  EXPECT_FALSE(c.ClientAPI || c.ActorAgent || c.Broker);
  EXPECT_TRUE(c.Director && c.EnvelopeStorage && c.WhoAmI && c.ProcessState && c.CoreEvents && c.SvcRegistration &&
              c.Sentinel);
  EXPECT_EQ(c.WhoAmI->Subject, "client");
  EXPECT_EQ(c.CoreEvents->Subject, "core.events");
  c.SetEncoding("json");
  c.SetTimeout(7s);
  // Changing the settings must skip an unbound stub rather than create it.
  EXPECT_FALSE(c.ClientAPI);
  EXPECT_EQ(c.Director->Encoding, "json");
  EXPECT_EQ(c.Sentinel->Timeout, busrpc::Duration(7s));

  // Bound after the change: the current defaults.
  c.SetClientAPIParams("ACC");
  EXPECT_EQ(c.ClientAPI->SvcParamaccountID, "ACC");
  EXPECT_EQ(c.ClientAPI->Encoding, "json");
  EXPECT_EQ(c.ClientAPI->Timeout, busrpc::Duration(7s));
  // A stub made by a New operation does not follow later changes.
  BrokerClient own = c.NewBroker("ACT");
  // The client's own Broker is bound while the default is still "json", so the switch to protobuf
  // below has to reach a stub that already exists.
  c.SetBrokerParams("ACT");
  c.SetEncoding("protobuf");
  EXPECT_EQ(own.Encoding, "json");
  EXPECT_EQ(c.Broker->Encoding, "protobuf");
  EXPECT_EQ(c.ClientAPI->Encoding, "protobuf");
  EXPECT_EQ(c.NewActorAgent("X").SvcParamactorID, "X");
  // NewActorAgent returned a separate stub and must leave the client's own member unbound.
  EXPECT_FALSE(c.ActorAgent);
}

// Checks the payload of a request that has no argument; an empty payload would not be valid JSON.
TEST_F(SurfaceTest, VoidRequestsGoOutEmptyOrAsAnEmptyObject) {
  auto raw = nc->SubscribeSync("vesk.default.client.ACC.>");
  ASSERT_TRUE(raw.ok());
  ASSERT_FALSE(nc->Flush());
  for (std::string enc : {"protobuf", "json"}) {
    Client c = BoundClient(nc, enc, 50ms);
    // The call fails for want of a handler, but its request was already sent and can be read from
    // the raw subscription.
    EXPECT_FALSE(c.ClientAPI->GetActors().ok());
    auto m = (*raw)->NextMsg(2s);
    ASSERT_TRUE(m.ok());
    EXPECT_EQ(m->data, enc == "json" ? "{}" : "");
  }
}

TEST_F(SurfaceTest, PublicationWithoutReplyOnAClosedConnection) {
  // This connection gets closed in the middle of the test, so the fixture's nc is not used.
  auto own = busrpc::testing::Connect();
  Client c(own);
  EXPECT_FALSE(c.Sentinel->ActorReady("A")) << "nobody listens, yet the publication is accepted";
  own->Close();
  // The metrics outlive a single test, so the check compares the counter with its value just
  // before the failing call instead of assuming it starts at zero.
  double before = SentinelMetrics().clientCalls->WithLabelValues("ActorReady", "protobuf", "call_fail").Value();
  // Here true means an error was returned: without a reply to wait for, the closed connection is
  // what the caller learns about.
  EXPECT_TRUE(c.Sentinel->ActorReady("A"));
  EXPECT_EQ(SentinelMetrics().clientCalls->WithLabelValues("ActorReady", "protobuf", "call_fail").Value(), before + 1);
}

}  // namespace
}  // namespace vesk::api
