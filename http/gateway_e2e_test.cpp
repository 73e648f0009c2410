// The gateway's routes against the built veskd serve, as an HTTP caller
// uses them: an actor account "acme" with emitter e, worker w and consumer
// c (served by its own client), the pipeline e -> w -> c, the gateway
// account "gw" configured with e and w, and acme's API key made by the
// control API's renew-apikey.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <future>
#include <memory>
#include <string>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "client/actor.h"
#include "client/api/uuid.h"
#include "client/client.h"
#include "client/logger/logger.h"
#include "client/processing_context.h"
#include "client/services.h"
#include "client/settings.h"
#include "client/utils/base64.h"
#include "http/gateway.h"
#include "http/testing/client.h"
#include "http/testing/gateway_fixture.h"
#include "services/testing/client.h"
#include "services/testing/pipeline.h"
#include "services/testing/road.h"
#include "services/testing/serve.h"
#include "services/testing/storages.h"
#include "storage/actor_storage.h"

namespace vesk::http {
namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;
using testing::Get;
using testing::Headers;
using testing::Reply;
using testing::Send;
using vesk::utils::Context;
using Err = vesk::utils::Error;

// Fixed, so that a test can find the process this envelope triggers.
const char* const kEnvelopeID = "8f6a3d2e-1c4b-4e5f-9a7b-0c1d2e3f4a5b";

// The extra text goes in front of "envelope", so it must be empty or end with a comma: "output":
// "x", gives {"output": "x", "envelope": ...}.
std::string PostedEnvelope(const std::string& extra = "") {
  return R"({)" + extra + R"("envelope": {"id": ")" + kEnvelopeID +
         R"(", "events": [{"type": "vesk.test", "encoding": "text", "items": ["hello", "world"]}]}})";
}

class GatewayE2ETest : public testing::GatewayFixture {
 protected:
  GatewayE2ETest() : GatewayFixture("/tmp/vesk-gateway.") {}
  void SetUp() override {
    GatewayFixture::SetUp();
    // A skip or fatal failure in the base SetUp returns only from that function, so it has to be
    // tested here before gateway_ is used.
    if (IsSkipped() || HasFatalFailure()) return;
    // Replaces the default of 30 seconds: an answer of 204 then takes about one second, and the
    // loops that poll for a job turn quickly.
    gateway_->Timings.ProcessRequestWait = 1s;
  }
};

// Goes through the refusals of ExtractCredentials, newClient and getActor in turn. All of them
// must come back as 404 in plain text with the exact message.
TEST_F(GatewayE2ETest, RefusesCallersWithoutAUsableKey) {
  const std::string basic = "Basic " + client::utils::EncodeBase64("acme:secret");
  auto c_record = storages_->actors->GetByName(Context::Background(), "c");
  ASSERT_TRUE(c_record.has_value());
  // The refusal for c quotes its ID in text form, so the ID is fetched from storage to build the
  // expected body.
  const std::string c_id = api::MustUUIDFromBytes(c_record->id()).String();
  // Every byte of the certificate is percent-encoded, "-" as %2D for example, because PEM text
  // holds line ends and may hold "+", which a query would not carry unchanged.
  std::string cert_query;
  for (char ch : gw_->account().cert()) {
    cert_query += fmt::format("%{:02X}", static_cast<unsigned char>(ch));
  }
  struct Case {
    std::string name;
    std::string target;
    Headers headers;
    std::string body;
  };
  const Case cases[] = {
      {"no key", "/e/output", {}, "Error: no API key found in the request"},
      {"Basic alone", "/e/output", {{"Authorization", basic}}, "Error: no API key found in the request"},
      {"key and Basic", "/e/output", {{"Vesk-API-Key", key_}, {"Authorization", basic}},
       "Error: invalid headers: too many credentials"},
      {"the gateway itself", "/e/output", {{"Vesk-API-Key", "gateway"}}, "Error: invalid APIKey"},
      {"a certificate in the query", "/e/output?key=" + cert_query, {}, "Error: invalid APIKey"},
      {"a colon", "/e/output", {{"Vesk-API-Key", "webhook:" + acc_.id}}, "Error: invalid APIKey"},
      {"the query wins over the header", "/e/output?key=gateway", {{"Vesk-API-Key", key_}}, "Error: invalid APIKey"},
      {"a wrong key", "/e/request", {{"Vesk-API-Key", "nosuchkey0123456789"}}, "Error: invalid APIKey"},
      // The key's own account has c: it may learn what the gateway lacks.
      {"an actor the gateway does not serve", "/c/output", {{"Vesk-API-Key", key_}},
       "Error: no such actor: c; the gateway serves the actors of its configuration only: list it in the "
       "gateway's 'actors' with its ID (" + c_id + ")"},
      {"an unknown actor", "/zz/processingend", {{"Vesk-API-Key", key_}}, "Error: no such actor: zz"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case posts a valid envelope, so the 404 can only be due to the key or the actor.
    auto r = Call("POST", c.target, PostedEnvelope(), c.headers);
    ASSERT_EQ(r.status, 404) << r.error << r.body;
    EXPECT_EQ(r.body, c.body);
    EXPECT_EQ(r.Header("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_EQ(r.Header("X-Content-Type-Options"), "nosniff");
  }
  // The key in the query works as in the header.
  auto q = Call("POST", "/zz/output?key=" + key_, PostedEnvelope());
  // The key is checked before the actor is looked up, so a complaint about the actor shows that
  // the key was accepted.
  EXPECT_EQ(q.body, "Error: no such actor: zz");
}

// A key of another actor account names acme's actors, served by this
// gateway: each route answers as for an actor it does not serve, before it
// sends anything for that actor, with the key in the header or the query.
TEST_F(GatewayE2ETest, RefusesTheActorsOfAnotherAccount) {
  auto other = RegisterAccount("other", {{"o", vesk::Actor::EMITTER}});
  // The helper only records its failures; without this stop the test would go on with an account
  // that may not exist.
  ASSERT_FALSE(HasFailure());
  // Gives the second account a working key, so that the refusals below are about ownership and not
  // about a bad key.
  auto renewed = ctl_->AccountRenewAPIKey(api::MustUUIDFromString(other.id));
  ASSERT_TRUE(renewed.ok()) << renewed.error().message();
  const std::string key = renewed->apikey();
  std::string e_id;
  // The ID of e is taken from the gateway's configuration to address the actor by UUID as well,
  // which takes the other branch of getActor.
  for (const auto& a : gateway_->VeskOptions().ActorList) {
    if (a.Actor.name() == "e") e_id = api::MustUUIDFromBytes(a.Actor.id()).String();
  }
  ASSERT_FALSE(e_id.empty());
  struct Route {
    std::string method, name, body;
  } routes[] = {
      {"POST", "output", PostedEnvelope()},
      {"POST", "request", PostedEnvelope()},
      {"GET", "processrequest", ""},
      {"POST", "processingend", R"({"status": "SUCCESS"})"},
  };
  // Three ways to name an actor, four routes and two places for the key make 24 requests.
  for (const std::string& actor : {std::string("e"), std::string("w"), e_id}) {
    for (const auto& route : routes) {
      for (bool in_query : {false, true}) {
        SCOPED_TRACE(route.name + " of " + actor + (in_query ? ", key in the query" : ", key in the header"));
        std::string target = "/" + actor + "/" + route.name;
        Headers headers;
        if (in_query) {
          target += "?key=" + key;
        } else {
          headers.emplace_back("Vesk-API-Key", key);
        }
        auto r = Call(route.method, target, route.body, headers);
        ASSERT_EQ(r.status, 404) << r.error << r.body;
        // This route reports a refused actor as JSON, the other three in plain text. Both carry
        // the short message, without the hint and the ID that the actor's own account would get.
        if (route.name == "processrequest") {
          auto doc = json::parse(r.body, nullptr, false);
          ASSERT_FALSE(doc.is_discarded()) << r.body;
          EXPECT_EQ(doc["error"], "no such actor: " + actor);
        } else {
          EXPECT_EQ(r.body, "Error: no such actor: " + actor);
        }
      }
    }
  }
  // acme's key still reaches them.
  auto own = WithKey("GET", "/w/processrequest");
  // 204 means the call got past getActor and waited for a job, so the actors were reachable all
  // along and only the key made the difference.
  EXPECT_EQ(own.status, 204) << own.error << own.body;
}

TEST_F(GatewayE2ETest, ProcessRequestOfAnUnknownActorIsValidJSON) {
  // The path decodes to a quote, x, a backslash and "<": two characters that JSON must escape and
  // one that HTMLSafeJSONString escapes on top.
  auto r = WithKey("GET", "/%22x%5C%3C/processrequest");
  ASSERT_EQ(r.status, 404) << r.error;
  EXPECT_EQ(r.Header("Content-Type"), "application/json");
  auto doc = json::parse(r.body, nullptr, false);
  ASSERT_FALSE(doc.is_discarded()) << r.body;
  EXPECT_EQ(doc["error"], "no such actor: \"x\\<");
  EXPECT_EQ(r.body.find('<'), std::string::npos) << r.body;
}

TEST_F(GatewayE2ETest, RequestRefusesAnOutput) {
  auto r = WithKey("POST", "/e/request", PostedEnvelope(R"("output": "x", )"));
  EXPECT_EQ(r.status, 400) << r.error;
  EXPECT_EQ(r.body, "'output' field should not be defined");

  // The body has the key "envelope" with a wrong value, so ExplainJSONBody leaves the decoder's
  // message alone. Only the prefix is compared below, as the rest is the decoder's wording.
  auto bad = WithKey("POST", "/e/request", "{\"envelope\": 3}", {{"Content-Type", "application/json"}});
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(bad.Header("Content-Type"), "application/json");
  auto doc = json::parse(bad.body, nullptr, false);
  ASSERT_FALSE(doc.is_discarded()) << bad.body;
  EXPECT_EQ(doc["error"].get<std::string>().rfind("Error decoding body: ", 0), 0u) << bad.body;
  // Only the decode error of this route ends its JSON with a newline; ErrorObject itself adds
  // none.
  EXPECT_EQ(bad.body.back(), '\n');

  // "text" is a valid encoding and "yaml" is not: one bad entry refuses the whole list, and the
  // message names just that entry.
  auto enc = WithKey("POST", "/e/request", PostedEnvelope(),
                     {{"Content-Type", "application/json"}, {"Accept-Item-Encoding", "text, yaml"}});
  EXPECT_EQ(enc.status, 400);
  EXPECT_EQ(enc.body, "Invalid 'Accept-Item-Encoding': Invalid ItemEncoding: 'yaml'");
}

// A caller's mistakes answered at once and in its words: an envelope posted
// without {"envelope": ...} around it, a job asked of an emitter.
TEST_F(GatewayE2ETest, MistakesOfTheCallerAreNamed) {
  // An envelope without the object around it. It is well-formed JSON, so the reply can list the
  // keys it found.
  const std::string bare = R"({"events": [{"type": "t", "encoding": "text", "items": ["x"]}]})";
  const std::string form = R"(the body must be a JSON object with the envelope under "envelope")";
  auto out = WithKey("POST", "/e/output", bare);
  EXPECT_EQ(out.status, 400) << out.error;
  // rfind with position 0 compares the start only; the general form of the body is looked for
  // separately below.
  EXPECT_EQ(out.body.rfind(R"(Error decoding body: the body has no "envelope" (its keys: "events"): )", 0), 0u)
      << out.body;
  EXPECT_NE(out.body.find(form), std::string::npos) << out.body;
  // Valid JSON that is not an object takes another branch of ExplainJSONBody, which has no keys to
  // list.
  auto req = WithKey("POST", "/e/request", "[1]", {{"Content-Type", "application/json"}});
  EXPECT_EQ(req.status, 400) << req.error;
  auto doc = json::parse(req.body, nullptr, false);
  ASSERT_FALSE(doc.is_discarded()) << req.body;
  EXPECT_EQ(doc["error"].get<std::string>().rfind("Error decoding body: the body is not a JSON object: " + form, 0), 0u)
      << req.body;

  // The gateway serves e, so getActor succeeds and the refusal comes from the actor's kind, before
  // any subscription or wait.
  auto job = WithKey("GET", "/e/processrequest");
  EXPECT_EQ(job.status, 400) << job.error << job.body;
  doc = json::parse(job.body, nullptr, false);
  ASSERT_FALSE(doc.is_discarded()) << job.body;
  EXPECT_EQ(doc["error"], "the actor \"e\" is an emitter: it is handed no processing jobs, only workers and consumers are")
      << job.body;
}

TEST_F(GatewayE2ETest, ProcessRequestWithoutAJobGivesNoContent) {
  auto r = WithKey("GET", "/w/processrequest");
  // Nothing was emitted in this test, so the wait of one second runs out.
  EXPECT_EQ(r.status, 204) << r.error << r.body;
  EXPECT_EQ(r.body, "");
}

TEST_F(GatewayE2ETest, OutputThenProcessTheJobThroughHTTP) {
  // Emitting as e starts the pipeline, which leaves a job for w.
  auto out = WithKey("POST", "/e/output", PostedEnvelope());
  ASSERT_EQ(out.status, 200) << out.error << out.body << logs_->Contents();
  EXPECT_EQ(out.body, "OK");

  std::optional<storage::Process> p;
  // The 200 above does not mean that the process is stored already, so storage is polled for the
  // one triggered by the posted envelope ID.
  ASSERT_TRUE(services::testing::Eventually([&] {
    p = services::testing::ProcessOfTrigger(*storages_, api::MustUUIDFromString(kEnvelopeID));
    return p.has_value();
  }));

  // The job may reach w a little after the emission: ask until it comes.
  Reply job;
  // A call waits up to one second, so 30 of them allow about half a minute. 204 means no job yet;
  // any other status but 200 fails the test at once.
  for (int i = 0; i < 30 && job.status != 200; ++i) {
    // Without this header the items would be encoded as binary, and the comparison with "hello"
    // and "world" below would not hold. The route is called with POST here and with GET elsewhere;
    // it takes both.
    job = WithKey("POST", "/w/processrequest", "", {{"Accept-Item-Encoding", "text"}});
    ASSERT_TRUE(job.status == 200 || job.status == 204) << job.status << " " << job.error << job.body;
  }
  ASSERT_EQ(job.status, 200);
  EXPECT_EQ(job.Header("Content-Type"), "application/json");
  auto doc = json::parse(job.body, nullptr, false);
  ASSERT_FALSE(doc.is_discarded()) << job.body;
  const auto& ctx = doc["context"];
  // Ties the job to the emission: it must belong to the process found in storage.
  EXPECT_EQ(ctx["process_id"], p->ID.String()) << job.body;
  const auto& events = doc["inputs"][0]["envelope"]["events"];
  ASSERT_EQ(events.size(), 1u) << job.body;
  EXPECT_EQ(events[0]["encoding"], "text");
  EXPECT_EQ(events[0]["items"], json::array({"hello", "world"}));

  // The job stays open until the caller ends it.
  EXPECT_EQ(services::testing::WaitForProcess(*storages_, p->ID, vesk::Process_Status_DONE, 200ms).Status,
            vesk::Process_Status_RUNNING);

  // The end names the job by the context it came with. The process ID goes in as base64 of its raw
  // bytes under "processID", while the job's JSON showed it as text under "process_id".
  json end = {{"context",
               {{"processID", client::utils::EncodeBase64(p->ID.ToBytes())}, {"nodeID", ctx["node_id"]}}},
              {"status", "ERROR"},
              {"result", "success"}};
  auto ended = WithKey("POST", "/w/processingend", end.dump());
  ASSERT_EQ(ended.status, 200) << ended.error << ended.body;
  EXPECT_EQ(ended.body, "");
  // The process is expected to reach DONE although w reported ERROR, so the state tells that
  // processing is over and not how it went.
  auto st = services::testing::WaitForProcess(*storages_, p->ID, vesk::Process_Status_DONE);
  EXPECT_EQ(st.Status, vesk::Process_Status_DONE) << st.Fmt();

  // A status must be given by name. The 400 places the refusal in decoding the body, since an
  // error of RawProcessingEnd would be answered with 500.
  auto numeric = WithKey("POST", "/w/processingend", R"({"status": 2})");
  EXPECT_EQ(numeric.status, 400);
  EXPECT_EQ(numeric.Header("Content-Type"), "application/json");
  auto err = json::parse(numeric.body, nullptr, false);
  ASSERT_FALSE(err.is_discarded()) << numeric.body;
  EXPECT_EQ(err["error"].get<std::string>().rfind("Could not decode input payload: ", 0), 0u) << numeric.body;
}

// A request answered by w through the gateway too: w takes the job, posts
// its answer on its output with the job's context, and ends the job; the
// caller of /e/request gets the answer, here as protobuf.
TEST_F(GatewayE2ETest, RequestAnsweredThroughTheGateway) {
  auto activated =
      services::testing::ActivatePipelineWith(*ctl_, "ask", services::testing::RequestPipeline("e", "w", "vesk.ask"));
  ASSERT_FALSE(activated) << activated.message();

  // Posted without an envelope ID, so the gateway has to make one.
  vesk::OutputRequest ask;
  auto* ev = ask.mutable_envelope()->add_events();
  ev->set_type("vesk.ask");
  ev->add_items("question");
  std::string body;
  ASSERT_TRUE(ask.SerializeToString(&body));
  // The call blocks until the answer arrives, so it runs on another thread while this one plays
  // the part of w. The future is declared after body: if an assertion returns early, its
  // destructor waits for the call, and the captured reference stays valid.
  auto asked = std::async(std::launch::async, [&] {
    return WithKey("POST", "/e/request", body, {{"Content-Type", "application/x-protobuf"}});
  });

  Reply job;
  for (int i = 0; i < 30 && job.status != 200; ++i) {
    // For this route Accept picks the form of the reply, as there is no posted body to go by.
    job = WithKey("GET", "/w/processrequest", "", {{"Accept", "application/x-protobuf"}});
    ASSERT_TRUE(job.status == 200 || job.status == 204) << job.status << " " << job.error << job.body;
  }
  ASSERT_EQ(job.status, 200);
  EXPECT_EQ(job.Header("Content-Type"), "application/x-protobuf");
  vesk::ActorProcessRequest req;
  ASSERT_TRUE(req.ParseFromString(job.body));
  ASSERT_EQ(req.inputs_size(), 1);
  EXPECT_EQ(req.inputs(0).envelope().events(0).items(0), "question");

  // The answer, as JSON with the job's context, on w's output.
  const std::string process_id = api::MustUUIDFromBytes(req.context().processid()).String();
  // The context makes FragmentSender send this as the output of the running job; without it, w
  // would emit a new envelope on its own. Here the process ID is written as text.
  const std::string answer = R"({"context": {"process_id": ")" + process_id + R"(", "node_id": ")" +
                             req.context().nodeid() +
                             R"("}, "envelope": {"events": [{"type": "vesk.answer", "encoding": "text", "items": ["yes"]}]}})";
  auto out = WithKey("POST", "/w/output", answer);
  ASSERT_EQ(out.status, 200) << out.body;
  // Sent after the output, so the answer is already out when the job ends. This body takes the ID
  // as base64, unlike the one above.
  json end = {{"context",
               {{"processID", client::utils::EncodeBase64(req.context().processid())},
                {"nodeID", req.context().nodeid()}}},
              {"status", "SUCCESS"}};
  auto ended = WithKey("POST", "/w/processingend", end.dump());
  ASSERT_EQ(ended.status, 200) << ended.body;

  // A missing answer is reported here after a minute, where get() alone would wait without limit.
  ASSERT_EQ(asked.wait_for(60s), std::future_status::ready);
  auto r = asked.get();
  ASSERT_EQ(r.status, 200) << r.error << r.body;
  // The reply repeats the content type of the posted body.
  EXPECT_EQ(r.Header("Content-Type"), "application/x-protobuf");
  vesk::Envelope response;
  ASSERT_TRUE(response.ParseFromString(r.body));
  // Exactly one event is expected: the answer of w, without the question.
  ASSERT_EQ(response.events_size(), 1) << response.ShortDebugString();
  EXPECT_EQ(response.events(0).type(), "vesk.answer");
  ASSERT_EQ(response.events(0).items_size(), 1);
  EXPECT_EQ(response.events(0).items(0), "yes");
}

// The daemon restarts while a caller of /e/request waits for its answer:
// the job is taken before the restart and answered after it, and the
// caller gets the answer. The route's client has no supervisor: its wait
// reconnects it and asks the state again.
TEST_F(GatewayE2ETest, RequestAnsweredAcrossADaemonRestart) {
  auto activated =
      services::testing::ActivatePipelineWith(*ctl_, "ask", services::testing::RequestPipeline("e", "w", "vesk.ask"));
  ASSERT_FALSE(activated) << activated.message();

  // Started before the restart and left waiting through it; the same call must deliver the answer
  // at the end.
  auto asked = std::async(std::launch::async, [&] {
    return WithKey("POST", "/e/request",
                   R"({"envelope": {"events": [{"type": "vesk.ask", "encoding": "text", "items": ["question"]}]}})",
                   {{"Accept-Item-Encoding", "text"}});
  });
  Reply job;
  // The loop must have the job before the daemon is stopped, otherwise the test would not cover a
  // job that is open across the restart.
  for (int i = 0; i < 30 && job.status != 200; ++i) {
    job = WithKey("GET", "/w/processrequest", "", {{"Accept", "application/x-protobuf"}});
    ASSERT_TRUE(job.status == 200 || job.status == 204) << job.status << " " << job.error << job.body;
  }
  ASSERT_EQ(job.status, 200);
  // The decoded job is all that is kept over the restart; its context is enough to answer and end
  // it afterwards.
  vesk::ActorProcessRequest req;
  ASSERT_TRUE(req.ParseFromString(job.body));

  // An exit status of 0 is required, so the restart follows an orderly stop and not a crash.
  ASSERT_EQ(Terminate(), 0);
  ServeAgain();
  // A fatal failure inside ServeAgain returns only from that helper, so it is tested here.
  ASSERT_FALSE(HasFatalFailure());

  const std::string process_id = api::MustUUIDFromBytes(req.context().processid()).String();
  // Built from the context handed out before the restart, so the restarted daemon must still know
  // the process.
  const std::string answer = R"({"context": {"process_id": ")" + process_id + R"(", "node_id": ")" +
                             req.context().nodeid() +
                             R"("}, "envelope": {"events": [{"type": "vesk.answer", "encoding": "text", "items": ["yes"]}]}})";
  // The gateway's calls fail until the daemon serves again: a poll of w
  // (which sends nothing) shows when it does.
  Reply poll;
  // While the daemon is down getActor cannot connect and the route gives 404; 200 or 204 shows
  // that connecting and subscribing work again.
  ASSERT_TRUE(services::testing::Eventually([&] {
    poll = WithKey("GET", "/w/processrequest", "", {{"Accept", "application/x-protobuf"}});
    return poll.status == 200 || poll.status == 204;
  }, 60s)) << poll.status << " " << poll.body << logs_->Contents();
  // Goes over a new connection, as each call does; only the request of e has been waiting since
  // before the restart.
  auto out = WithKey("POST", "/w/output", answer);
  ASSERT_EQ(out.status, 200) << out.body;
  json end = {{"context",
               {{"processID", client::utils::EncodeBase64(req.context().processid())},
                {"nodeID", req.context().nodeid()}}},
              {"status", "SUCCESS"}};
  auto ended = WithKey("POST", "/w/processingend", end.dump());
  ASSERT_EQ(ended.status, 200) << ended.body;

  // The logs are added to the failure, since a lost answer shows here only as a timeout.
  ASSERT_EQ(asked.wait_for(60s), std::future_status::ready) << logs_->Contents();
  auto r = asked.get();
  ASSERT_EQ(r.status, 200) << r.error << r.body;
  auto doc = json::parse(r.body, nullptr, false);
  ASSERT_FALSE(doc.is_discarded()) << r.body;
  // One event and no more: the restart must neither lose the answer nor deliver it twice.
  ASSERT_EQ(doc["events"].size(), 1u) << r.body;
  EXPECT_EQ(doc["events"][0]["type"], "vesk.answer") << r.body;
  EXPECT_EQ(doc["events"][0]["items"], json::array({"yes"})) << r.body;
}

}  // namespace
}  // namespace vesk::http
