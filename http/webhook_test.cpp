// The webhook service on its own: its configuration, its waits, and its
// jobs posted to a local endpoint (the job's bus operations recorded here).
#include "http/webhook.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "client/actor.h"
#include "client/api/busrpc/rpc.h"
#include "client/api/json_forms.h"
#include "client/envelope_receiver.h"
#include "client/logger/writer.h"
#include "client/processing_context.h"
#include "client/settings.h"
#include "http/testing/endpoint.h"

namespace vesk::http {
namespace {

using namespace std::chrono_literals;
using testing::Answer;
using testing::Endpoint;
using testing::Post;
using testing::StateAnswer;
using utils::Error;
using State = vesk::ActorProcessingState;
using Entries = std::vector<std::pair<std::string, std::string>>;

const api::UUID kProcess = api::MustUUIDFromString("20000000-0000-4000-8000-000000000002");
const api::UUID kEnvA = api::MustUUIDFromString("30000000-0000-4000-8000-00000000000a");
const api::UUID kEnvB = api::MustUUIDFromString("30000000-0000-4000-8000-00000000000b");

std::shared_ptr<client::Actor> MakeActor(const Entries& entries, std::shared_ptr<logger::BufferWriter> logs = nullptr) {
  vesk::Actor record;
  record.set_id(api::MustUUIDFromString("10000000-0000-4000-8000-000000000001").ToBytes());
  record.set_name("w");
  record.set_kind(vesk::Actor::WORKER);
  for (const auto& [k, v] : entries) {
    auto* e = record.add_config();
    e->set_key(k);
    e->set_value(v);
  }
  auto a = client::NewActor(nullptr, record, kWebHookServiceType, config::Value());
  if (logs) a->Log = logger::Logger(logger::BaseLogger(logs));
  return a;
}

utils::Result<std::shared_ptr<WebHookHandler>> Build(const Entries& entries) {
  auto svc = NewWebHookHandler(MakeActor(entries), client::Settings());
  if (!svc.ok()) return svc.error();
  return std::dynamic_pointer_cast<WebHookHandler>(*svc);
}

// ---- Configuration

TEST(WebHookConfig, WaitsGrowByTheBackoffUpToTheMaxDelay) {
  struct Case {
    std::chrono::nanoseconds initial;
    int64_t backoff;
    std::chrono::nanoseconds max;
    std::vector<std::chrono::nanoseconds> waits;
  };
  const std::vector<Case> cases = {
      {1s, 50, 5s, {1s, 1500ms, 2250ms, 3375ms, 5s, 5s}},
      {1s, 25, 5s, {1s, 1250ms, 1562500us, 1953125us, 2441406250ns}},
      {1s, 100, 5s, {1s, 2s, 4s, 5s}},
      {200ms, 50, 5min, {200ms, 300ms, 450ms, 675ms}},
      {1s, 0, 5s, {1s, 1s, 1s}},
      // Large waits do not overflow on the way to their cap.
      {std::chrono::hours(1000000), 100, std::chrono::hours(1500000),
       {std::chrono::hours(1000000), std::chrono::hours(1500000)}},
  };
  for (const auto& c : cases) {
    std::chrono::nanoseconds d = c.initial;
    for (size_t i = 0; i < c.waits.size(); ++i) {
      EXPECT_EQ(d, c.waits[i]) << "wait " << i << " with backoff " << c.backoff;
      d = NextRetryDelay(d, c.backoff, c.max);
    }
  }
}

TEST(WebHookConfig, DefaultsAndAcceptedForms) {
  auto h = Build({{"http.webhook.url", "http://127.0.0.1:1/hook"}});
  ASSERT_TRUE(h.ok()) << h.error().message();
  EXPECT_EQ((*h)->payloadType, WebHookPayloadType::FullRequest);
  EXPECT_EQ((*h)->successHTTPCodes, std::vector<int>{200});
  EXPECT_TRUE((*h)->temporaryFailureHTTPCodes.empty());
  EXPECT_EQ((*h)->contentType, "application/json");
  EXPECT_EQ((*h)->jsonItemEncodings, std::vector<api::ItemEncoding>{api::ItemBinary});
  EXPECT_EQ((*h)->retryInitialDelay, 1s);
  EXPECT_EQ((*h)->retryMaxDelay, 5min);
  EXPECT_EQ((*h)->retryTimeout, 1h);
  EXPECT_EQ((*h)->retryBackoff, 50);

  struct Case {
    Entries extra;
    std::function<void(const WebHookHandler&)> check;
  };
  const std::vector<Case> cases = {
      {{{"http.webhook.payload-type", "envelope"}}, [](auto& w) { EXPECT_EQ(w.successHTTPCodes, std::vector<int>{204}); }},
      {{{"http.webhook.payload-type", "message-in-request"}},
       [](auto& w) { EXPECT_EQ(w.successHTTPCodes, std::vector<int>{200}); }},
      {{{"http.webhook.payload-type", "message-content"}, {"http.webhook.http-codes.success", " 200, ,201 "}},
       [](auto& w) { EXPECT_EQ(w.successHTTPCodes, (std::vector<int>{200, 201})); }},
      {{{"http.webhook.http-codes.temporary-failure", "503,429"}},
       [](auto& w) { EXPECT_EQ(w.temporaryFailureHTTPCodes, (std::vector<int>{503, 429})); }},
      {{{"http.webhook.retry.backoff", "25%"}}, [](auto& w) { EXPECT_EQ(w.retryBackoff, 25); }},
      {{{"http.webhook.retry.backoff", "1"}}, [](auto& w) { EXPECT_EQ(w.retryBackoff, 100); }},
      {{{"http.webhook.retry.backoff", ""}}, [](auto& w) { EXPECT_EQ(w.retryBackoff, 50); }},
      {{{"http.webhook.retry.backoff", "0%"}}, [](auto& w) { EXPECT_EQ(w.retryBackoff, 0); }},
      {{{"http.webhook.content-type", "proto"}}, [](auto& w) { EXPECT_EQ(w.contentType, "application/x-protobuf"); }},
      {{{"http.webhook.content-type", "protobuf"}}, [](auto& w) { EXPECT_EQ(w.contentType, "application/x-protobuf"); }},
      {{{"http.webhook.content-type", "json"}}, [](auto& w) { EXPECT_EQ(w.contentType, "application/json"); }},
      {{{"http.webhook.content-type", "application/x-protobuf"}},
       [](auto& w) { EXPECT_EQ(w.contentType, "application/x-protobuf"); }},
      {{{"http.webhook.json-item-encoding", " Text , json"}},
       [](auto& w) { EXPECT_EQ(w.jsonItemEncodings, (std::vector<api::ItemEncoding>{api::ItemText, api::ItemJSON})); }},
      {{{"http.webhook.retry.initial-delay", "200ms"}, {"http.webhook.retry.max-delay", "1m30s"},
        {"http.webhook.retry.timeout", "2h"}},
       [](auto& w) {
         EXPECT_EQ(w.retryInitialDelay, 200ms);
         EXPECT_EQ(w.retryMaxDelay, 90s);
         EXPECT_EQ(w.retryTimeout, 2h);
       }},
      {{{"http.webhook.headers", "\n  X-One: a:b \n\nX-Two:\n"}},
       [](auto& w) {
         ASSERT_EQ(w.headers.size(), 2u);
         EXPECT_EQ(w.headers[0].Key, "X-One");
         EXPECT_EQ(w.headers[0].Value, "a:b");
         EXPECT_EQ(w.headers[1].Key, "X-Two");
         EXPECT_EQ(w.headers[1].Value, "");
       }},
      // The first entry of a key counts.
      {{{"http.webhook.payload-type", "envelope"}, {"http.webhook.payload-type", "nonsense"}},
       [](auto& w) { EXPECT_EQ(w.payloadType, WebHookPayloadType::Envelope); }},
  };
  for (const auto& c : cases) {
    Entries e = {{"http.webhook.url", "http://127.0.0.1:1/hook"}};
    e.insert(e.end(), c.extra.begin(), c.extra.end());
    auto w = Build(e);
    ASSERT_TRUE(w.ok()) << c.extra[0].first << ": " << w.error().message();
    c.check(**w);
  }
}

TEST(WebHookConfig, EachInvalidKeyFailsWithItsText) {
  const std::string url = "http://127.0.0.1:1/hook";
  const std::vector<std::pair<Entries, std::string>> cases = {
      {{}, "no webhook on this actor"},
      {{{"http.webhook.url", ""}, {"http.webhook.url", url}}, "no webhook on this actor"},
      {{{"http.webhook.url", url}, {"http.webhook.headers", "X-A: 1\n  no colon here \n"}},
       "error parsing http.webhook.headers: invalid header line: no colon here"},
      {{{"http.webhook.url", url}, {"http.webhook.headers", ": no name"}},
       "error parsing http.webhook.headers: invalid header line: : no name"},
      {{{"http.webhook.url", url}, {"http.webhook.headers", "X-A: one\rX-Injected: two"}},
       "error parsing http.webhook.headers: invalid header line: X-A: one\rX-Injected: two"},
      {{{"http.webhook.url", url}, {"http.webhook.content-type", "text/plain"}},
       "no marshaler for contenttype: text/plain"},
      {{{"http.webhook.url", url}, {"http.webhook.json-item-encoding", "binary,base64"}},
       "error parsing http.weebhook.json-item-encoding"},
      {{{"http.webhook.url", url}, {"http.webhook.http-codes.success", "200, 2x0"}},
       "error parsing http.webhook.http-codes.success: could not parse '2x0': strconv.Atoi: parsing \"2x0\": invalid "
       "syntax"},
      {{{"http.webhook.url", url}, {"http.webhook.http-codes.temporary-failure", "99999999999"}},
       "error parsing http.webhook.http-codes.temporary-failure: could not parse '99999999999': strconv.Atoi: parsing "
       "\"99999999999\": value out of range"},
      {{{"http.webhook.url", url}, {"http.webhook.retry.backoff", "half%"}},
       "error parsing http.webhook.retry.backoff: strconv.Atoi: parsing \"half\": invalid syntax"},
      {{{"http.webhook.url", url}, {"http.webhook.retry.backoff", "-50%"}},
       "error parsing http.webhook.retry.backoff: the backoff must not be negative, got -50%"},
      {{{"http.webhook.url", url}, {"http.webhook.retry.backoff", "-1"}},
       "error parsing http.webhook.retry.backoff: the backoff must not be negative, got -1"},
      {{{"http.webhook.url", url}, {"http.webhook.retry.initial-delay", "1x"}},
       "error parsing http.webhook.retry.initial-delay: time: unknown unit \"x\" in duration \"1x\""},
      {{{"http.webhook.url", url}, {"http.webhook.retry.initial-delay", "0s"}},
       "error parsing http.webhook.retry.initial-delay: the duration must be positive, got 0s"},
      {{{"http.webhook.url", url}, {"http.webhook.retry.max-delay", "-5m"}},
       "error parsing http.webhook.retry.max-delay: the duration must be positive, got -5m"},
      {{{"http.webhook.url", url}, {"http.webhook.retry.timeout", "1"}},
       "error parsing http.webhook.retry.timeout: time: missing unit in duration \"1\""},
      {{{"http.webhook.url", url}, {"http.webhook.payload-type", "Envelope"}},
       "error parsing http.webhook.payload-type: invalid webhook payload type: Envelope"},
      // Keys are read in order: the first invalid one is reported, and
      // the content type is checked only after all of them.
      {{{"http.webhook.url", url}, {"http.webhook.retry.timeout", "x"}, {"http.webhook.headers", "bad"}},
       "error parsing http.webhook.headers: invalid header line: bad"},
      {{{"http.webhook.url", url}, {"http.webhook.content-type", "text/plain"}, {"http.webhook.retry.backoff", "x"}},
       "error parsing http.webhook.retry.backoff: strconv.Atoi: parsing \"x\": invalid syntax"},
  };
  for (const auto& [entries, want] : cases) {
    auto h = Build(entries);
    ASSERT_FALSE(h.ok()) << want;
    EXPECT_EQ(h.error().message(), want);
  }
  auto logs = std::make_shared<logger::BufferWriter>();
  EXPECT_FALSE(NewWebHookHandler(MakeActor({}, logs), client::Settings()).ok());
  EXPECT_NE(logs->Contents().find("No webhook on this actor"), std::string::npos) << logs->Contents();
}

TEST(WebHookConfig, PayloadTypeFromText) {
  const std::vector<std::pair<std::string, WebHookPayloadType>> good = {
      {"", WebHookPayloadType::FullRequest},
      {"full-request", WebHookPayloadType::FullRequest},
      {"envelope", WebHookPayloadType::Envelope},
      {"message-content", WebHookPayloadType::MessageContent},
      {"message-in-request", WebHookPayloadType::MessageInRequest},
      {"message-in-envelope", WebHookPayloadType::MessageInEnvelope},
  };
  for (const auto& [text, want] : good) {
    auto t = WebHookPayloadTypeFromString(text);
    ASSERT_TRUE(t.ok()) << text;
    EXPECT_EQ(*t, want);
  }
  for (std::string bad : {"Envelope", " envelope", "message", "full_request"}) {
    auto t = WebHookPayloadTypeFromString(bad);
    ASSERT_FALSE(t.ok()) << bad;
    EXPECT_TRUE(t.error().Is(ErrInvalidWebHookPayloadType));
    EXPECT_EQ(t.error().message(), "invalid webhook payload type: " + bad);
  }
}

TEST(WebHookConfig, LoggedURLsHideUserInfoAndQuery) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"http://127.0.0.1:8080/hook", "http://127.0.0.1:8080/hook"},
      {"https://user:secret@example.org/a/b", "https://***@example.org/a/b"},
      {"https://example.org/hook?token=secret&x=1", "https://example.org/hook?***"},
      {"https://u:p@example.org?token=secret#frag", "https://***@example.org?***#frag"},
      {"http://example.org", "http://example.org"},
  };
  for (const auto& [url, want] : cases) EXPECT_EQ(RedactURL(url), want) << url;
}

// ---- Jobs posted to a local endpoint

// A fragment holding whole events of the given types and contents.
vesk::Envelope Head(const api::UUID& id, const std::vector<std::pair<std::string, std::string>>& messages) {
  vesk::Envelope out;
  out.set_id(id.ToBytes());
  for (const auto& [type, content] : messages) {
    vesk::Envelope one = client::ForgeEnvelopeFromItems(type, {content});
    for (const auto& eid : one.eventids()) out.add_eventids(eid);
    for (const auto& ev : one.events()) *out.add_events() = ev;
  }
  out.set_last(true);
  return out;
}

class WebHookJobTest : public ::testing::Test {
 protected:
  using Inputs = std::vector<std::pair<std::string, vesk::Envelope>>;

  // A job of the handler over these inputs, whose heads hold the whole
  // envelopes, so that nothing is fetched from the bus.
  std::shared_ptr<client::ActorProcessingContext> Job(const Inputs& inputs) {
    vesk::ActorProcessRequest req;
    req.mutable_context()->set_processid(kProcess.ToBytes());
    req.mutable_context()->set_nodeid("w");
    for (const auto& [name, env] : inputs) {
      auto* in = req.add_inputs();
      in->set_name(name);
      *in->mutable_envelope() = env;
    }
    client::ActorProcessingContext::Operations ops;
    ops.receiveEnvelope = [](const utils::Context&, const std::string&, const std::string&, client::FragmentPtr head,
                             const vesk::EnvelopePosition*,
                             const api::UUID& id) -> utils::Result<client::ReceptionPtr> {
      auto r = std::make_shared<client::Reception>(id);
      if (head) {
        if (Error err = r->Add(head)) return err;
      }
      return r;
    };
    ops.processingEnd = [this](const vesk::ProcessingContext&, State::Status status,
                               const std::vector<vesk::LogMessage>& messages) {
      lateEnds.push_back(status);
      return Error();
    };
    return std::make_shared<client::ActorProcessingContext>(
        req, utils::Context::Background(), actor, logger::Logger(logger::BaseLogger(logs)),
        [this](const State& s) { pushed.push_back(s); }, ops);
  }

  std::shared_ptr<WebHookHandler> Handler(Entries entries) {
    actor = MakeActor(entries, logs);
    auto svc = NewWebHookHandler(actor, client::Settings());
    EXPECT_TRUE(svc.ok()) << svc.error().message();
    return svc.ok() ? std::dynamic_pointer_cast<WebHookHandler>(*svc) : nullptr;
  }

  // The state the job ended with (the last pushed one).
  State Ended() const { return pushed.empty() ? State() : pushed.back(); }
  std::string Texts(const State& s) const {
    std::string out;
    for (const auto& m : s.messages()) out += m.text() + "\n";
    return out;
  }

  std::shared_ptr<client::Actor> actor;
  std::shared_ptr<logger::BufferWriter> logs = std::make_shared<logger::BufferWriter>();
  std::vector<State> pushed;
  std::vector<State::Status> lateEnds;
};

TEST_F(WebHookJobTest, AFullRequestIsPostedAndItsAnswerEndsTheJob) {
  Endpoint ep([](const Post&, size_t) { return StateAnswer("SUCCESS"); });
  auto h = Handler({{"http.webhook.url", ep.URL("/hook/{msgtype}")},
                    {"http.webhook.json-item-encoding", "text"}});
  ASSERT_TRUE(h);
  auto job = Job({{"default", Head(kEnvA, {{"t.one", "hello"}, {"t.two", "world"}})}});
  ASSERT_FALSE(h->Process(job));
  EXPECT_EQ(Ended().status(), State::SUCCESS) << Texts(Ended());

  auto posts = ep.Posts();
  ASSERT_EQ(posts.size(), 1u);
  EXPECT_EQ(posts[0].method, "POST");
  EXPECT_EQ(posts[0].target, "/hook/") << "no message type for a whole request";
  EXPECT_EQ(posts[0].Header("content-type"), "application/json");
  EXPECT_EQ(posts[0].Header("accept"), "application/json");
  vesk::ActorProcessRequest got;
  client::utils::JSONReader r(posts[0].body);
  api::UnmarshalJSONStream(&got, r);
  ASSERT_FALSE(r.Err()) << r.Err().message() << "\n" << posts[0].body;
  ASSERT_EQ(got.inputs_size(), 1);
  EXPECT_EQ(got.context().processid(), kProcess.ToBytes());
  EXPECT_EQ(got.inputs(0).name(), "default");
  EXPECT_FALSE(got.inputs(0).has_position());
  ASSERT_EQ(got.inputs(0).envelope().events_size(), 2);
  EXPECT_EQ(got.inputs(0).envelope().events(1).items(0), "world");
  EXPECT_NE(posts[0].body.find("\"world\""), std::string::npos) << "items in the text encoding: " << posts[0].body;
}

TEST_F(WebHookJobTest, TheAnswerToARequestDecidesTheOutcome) {
  struct Case {
    std::string name;
    Answer answer;
    // The outcome: a Process failure, a detached job, or an end state.
    std::string processError;
    bool detached = false;
    State::Status status = State::SUCCESS;
    std::string message{};
  };
  vesk::ActorProcessingState proto_state;
  proto_state.set_status(State::ERROR);
  proto_state.add_messages()->set_text("from the endpoint");
  proto_state.mutable_messages(0)->set_level(vesk::LogLevel::ERROR);
  const std::vector<Case> cases = {
      {"success", StateAnswer("SUCCESS"), "", false, State::SUCCESS, ""},
      {"pending", StateAnswer("PENDING"), "", true},
      {"error without message", StateAnswer("ERROR"), "", false, State::ERROR,
       "[http.webhook] The webhook returned a 'ERROR' state without any error message"},
      {"protobuf", Answer{200, {{"Content-Type", "application/x-protobuf"}}, proto_state.SerializeAsString()}, "",
       false, State::ERROR, "from the endpoint"},
      {"500", Answer{500, {{"Content-Type", "text/plain"}}, "it broke"}, "", false, State::ERROR,
       "[http.webhook] Invalid http status. Expected one of [200], got 500 Internal Server Error.\nThe response body "
       "is:\nit broke"},
      {"204 is no success here", Answer{204}, "", false, State::ERROR,
       "[http.webhook] Invalid http status. Expected one of [200], got 204 No Content.\nThe response body is:\n"},
      {"charset", Answer{200, {{"Content-Type", "application/json; charset=utf-8"}}, "{\"status\":\"SUCCESS\"}"},
       "[http.webhook] invalid Content-Type header in the response from the webhook. Expected 'application/json' or "
       "'application/x-protobuf', got application/json; charset=utf-8"},
      {"no content type", Answer{200, {}, "{\"status\":\"SUCCESS\"}"},
       "[http.webhook] missing Content-Type header in the response from the webhook"},
      {"bad json", Answer{200, {{"Content-Type", "application/json"}}, "{\"status\":"},
       "[http.webhook] error decoding json response: "},
      {"bad protobuf", Answer{200, {{"Content-Type", "application/x-protobuf"}}, "\xff\xff\xff"},
       "[http.webhook] error decoding protobuf response: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    pushed.clear();
    Endpoint ep([&](const Post&, size_t) { return c.answer; });
    auto h = Handler({{"http.webhook.url", ep.URL("/hook")}});
    ASSERT_TRUE(h);
    auto job = Job({{"default", Head(kEnvA, {{"t", "x"}})}});
    Error err = h->Process(job);
    if (!c.processError.empty()) {
      ASSERT_TRUE(err);
      EXPECT_EQ(err.message().substr(0, c.processError.size()), c.processError) << err.message();
      EXPECT_EQ(busrpc::AsRPCError(err), nullptr) << "the job must end with ERROR, not come again";
      continue;
    }
    ASSERT_FALSE(err) << err.message();
    EXPECT_EQ(job->IsDetached(), c.detached);
    if (c.detached) {
      EXPECT_TRUE(pushed.empty());
      continue;
    }
    EXPECT_EQ(Ended().status(), c.status);
    if (!c.message.empty()) {
      ASSERT_EQ(Ended().messages_size(), 1);
      EXPECT_EQ(Ended().messages(0).text(), c.message);
      EXPECT_EQ(Ended().messages(0).level(), vesk::LogLevel::ERROR);
    }
  }
}

TEST_F(WebHookJobTest, ProtoPostsProtobufAndExtraHeadersComeInOrderWithoutBeingLogged) {
  vesk::ActorProcessingState ok;
  ok.set_status(State::SUCCESS);
  Endpoint ep([&](const Post&, size_t) {
    return Answer{200, {{"Content-Type", "application/x-protobuf"}}, ok.SerializeAsString()};
  });
  std::string url = ep.URL("/hook?token=querysecret");
  url.insert(url.find("127.0.0.1"), "user:pass-secret@");
  auto h = Handler({{"http.webhook.url", url},
                    {"http.webhook.content-type", "proto"},
                    {"http.webhook.headers", "Accept: application/vnd.custom\nX-Api-Token: header-secret"}});
  ASSERT_TRUE(h);
  auto job = Job({{"default", Head(kEnvA, {{"t", "x"}})}});
  ASSERT_FALSE(h->Process(job));
  EXPECT_EQ(Ended().status(), State::SUCCESS);
  auto posts = ep.Posts();
  ASSERT_EQ(posts.size(), 1u);
  EXPECT_EQ(posts[0].target, "/hook?token=querysecret");
  EXPECT_EQ(posts[0].Header("content-type"), "application/x-protobuf");
  EXPECT_EQ(posts[0].Header("accept"), "application/vnd.custom") << "an extra header replaces an earlier one";
  EXPECT_EQ(posts[0].Header("x-api-token"), "header-secret");
  EXPECT_FALSE(posts[0].Header("authorization").empty()) << "the URL's user information is sent";
  vesk::ActorProcessRequest got;
  ASSERT_TRUE(got.ParseFromString(posts[0].body));
  ASSERT_EQ(got.inputs_size(), 1);
  EXPECT_EQ(got.inputs(0).envelope().events(0).items(0), "x");

  const std::string lines = logs->Contents();
  EXPECT_NE(lines.find("posting request"), std::string::npos) << lines;
  for (std::string secret : {"header-secret", "querysecret", "pass-secret"}) {
    EXPECT_EQ(lines.find(secret), std::string::npos) << secret << " logged:\n" << lines;
  }
}

TEST_F(WebHookJobTest, MessagesArePostedOneByOneUnderTheirTypes) {
  Endpoint ep([](const Post&, size_t) { return Answer{204}; });
  for (auto [payload, want_targets] :
       {std::pair<std::string, std::vector<std::string>>{"message-content", {"/h/t.one/x/t.one", "/h/t.two/x/t.two"}},
        {"message-in-envelope", {"/h/t.one/x/t.one", "/h/t.two/x/t.two"}},
        {"envelope", {"/h//x/"}}}) {
    SCOPED_TRACE(payload);
    pushed.clear();
    const size_t before = ep.Count();
    auto h = Handler({{"http.webhook.url", ep.URL("/h/{msgtype}/x/{msgtype}")}, {"http.webhook.payload-type", payload}});
    ASSERT_TRUE(h);
    ASSERT_FALSE(h->Process(Job({{"default", Head(kEnvA, {{"t.one", "first"}, {"t.two", "second"}})}})));
    EXPECT_EQ(Ended().status(), State::SUCCESS) << Texts(Ended());
    auto posts = ep.Posts();
    ASSERT_EQ(posts.size() - before, want_targets.size());
    for (size_t i = 0; i < want_targets.size(); ++i) EXPECT_EQ(posts[before + i].target, want_targets[i]);
    if (payload == "message-content") {
      EXPECT_EQ(posts[before].body, "first");
      EXPECT_EQ(posts[before + 1].body, "second");
    } else {
      vesk::Envelope got;
      client::utils::JSONReader r(posts[before].body);
      api::UnmarshalJSONStream(&got, r);
      ASSERT_FALSE(r.Err()) << r.Err().message();
      EXPECT_EQ(got.id(), kEnvA.ToBytes());
      EXPECT_EQ(got.events_size(), payload == "envelope" ? 2 : 1);
    }
  }
}

TEST_F(WebHookJobTest, AMessageInARequestHoldsOnlyThatMessage) {
  Endpoint ep([](const Post&, size_t) { return StateAnswer("SUCCESS"); });
  auto h = Handler({{"http.webhook.url", ep.URL("/m/{msgtype}")}, {"http.webhook.payload-type", "message-in-request"}});
  ASSERT_TRUE(h);
  vesk::Envelope head = Head(kEnvA, {{"t.one", "first"}, {"t.two", "second"}});
  ASSERT_FALSE(h->Process(Job({{"in", head}})));
  EXPECT_EQ(Ended().status(), State::SUCCESS) << Texts(Ended());
  auto posts = ep.Posts();
  ASSERT_EQ(posts.size(), 2u);
  EXPECT_EQ(posts[1].target, "/m/t.two");
  vesk::ActorProcessRequest got;
  client::utils::JSONReader r(posts[1].body);
  api::UnmarshalJSONStream(&got, r);
  ASSERT_FALSE(r.Err()) << r.Err().message();
  ASSERT_EQ(got.inputs_size(), 1);
  EXPECT_EQ(got.inputs(0).name(), "in");
  EXPECT_FALSE(got.inputs(0).has_position());
  const auto& e = got.inputs(0).envelope();
  EXPECT_EQ(e.id(), kEnvA.ToBytes());
  ASSERT_EQ(e.events_size(), 1);
  EXPECT_EQ(e.eventids(0), head.events(1).id());
  EXPECT_EQ(e.events(0).id(), head.events(1).id());
  EXPECT_EQ(e.events(0).index(), 1u);
  EXPECT_EQ(e.events(0).itemcount(), 1u);
  EXPECT_EQ(e.events(0).checksum(), head.events(1).checksum());
  EXPECT_EQ(e.events(0).items(0), "second");
}

TEST_F(WebHookJobTest, ABusyEndpointIsRetriedInPlaceAfterTheFirstMessage) {
  // The second message meets 503 three times, then 204.
  Endpoint ep([](const Post&, size_t i) { return Answer{i >= 1 && i <= 3 ? 503 : 204}; });
  auto h = Handler({{"http.webhook.url", ep.URL("/c/{msgtype}")},
                    {"http.webhook.payload-type", "message-content"},
                    {"http.webhook.http-codes.temporary-failure", "503"},
                    {"http.webhook.retry.initial-delay", "20ms"},
                    {"http.webhook.retry.backoff", "50%"}});
  ASSERT_TRUE(h);
  ASSERT_FALSE(h->Process(Job({{"default", Head(kEnvA, {{"a", "one"}, {"b", "two"}, {"c", "three"}})}})));
  EXPECT_EQ(Ended().status(), State::SUCCESS) << Texts(Ended());
  auto posts = ep.Posts();
  ASSERT_EQ(posts.size(), 6u);
  const std::vector<std::string> targets = {"/c/a", "/c/b", "/c/b", "/c/b", "/c/b", "/c/c"};
  for (size_t i = 0; i < posts.size(); ++i) {
    EXPECT_EQ(posts[i].target, targets[i]) << i;
    EXPECT_EQ(posts[i].body, i == 0 ? "one" : i == 5 ? "three" : "two") << "every attempt posts the whole message";
  }
  const std::string lines = logs->Contents();
  EXPECT_NE(lines.find("server unvailable error. waiting before new attempt"), std::string::npos) << lines;
  EXPECT_NE(lines.find("\"delay\":\"30ms\""), std::string::npos) << "the second wait grew by half: " << lines;
  EXPECT_NE(lines.find("\"delay\":\"45ms\""), std::string::npos) << lines;
  EXPECT_NE(lines.find("new attempt"), std::string::npos);
}

TEST_F(WebHookJobTest, ABusyFirstMessageOrATooLongWaitOffersTheJobAgain) {
  // Busy on the first message: at once, with no wait.
  {
    Endpoint ep([](const Post&, size_t) { return Answer{503, {}, "come back later"}; });
    auto h = Handler({{"http.webhook.url", ep.URL("/c")},
                      {"http.webhook.payload-type", "message-content"},
                      {"http.webhook.http-codes.temporary-failure", "503"}});
    ASSERT_TRUE(h);
    auto job = Job({{"default", Head(kEnvA, {{"a", "one"}, {"b", "two"}})}});
    Error err = h->Process(job);
    const auto* rec = busrpc::AsRPCError(err);
    ASSERT_NE(rec, nullptr) << err.message();
    EXPECT_EQ(rec->type(), ::busrpc::Error::SERVERTOOBUSY);
    EXPECT_EQ(rec->message(), "[http.webhook] Temporary failure: 503 Service Unavailablecome back later");
    EXPECT_EQ(ep.Count(), 1u);
    EXPECT_TRUE(pushed.empty());
    EXPECT_NE(logs->Contents().find("server unvailable error on first try: returning SERVERTOOBUSY"), std::string::npos);
  }
  // Busy for longer than the give-up limit on a later message.
  {
    Endpoint ep([](const Post&, size_t i) { return Answer{i == 0 ? 204 : 503}; });
    auto h = Handler({{"http.webhook.url", ep.URL("/c")},
                      {"http.webhook.payload-type", "message-in-envelope"},
                      {"http.webhook.http-codes.temporary-failure", "503"},
                      {"http.webhook.retry.initial-delay", "10ms"},
                      // Long beside one post even under a slow build, so the
                      // first retry always comes before giving up.
                      {"http.webhook.retry.timeout", "500ms"}});
    ASSERT_TRUE(h);
    Error err = h->Process(Job({{"default", Head(kEnvA, {{"a", "one"}, {"b", "two"}})}}));
    ASSERT_NE(busrpc::AsRPCError(err), nullptr) << err.message();
    EXPECT_GE(ep.Count(), 3u) << "retried in place before giving up";
    EXPECT_NE(logs->Contents().find("server unvailable error and waited for too long: returning SERVERTOOBUSY"),
              std::string::npos);
  }
  // An endpoint that cannot be reached is busy too.
  {
    int port = 0;
    {
      Endpoint gone([](const Post&, size_t) { return Answer{}; });
      port = gone.Port();
    }
    auto h = Handler({{"http.webhook.url", "http://127.0.0.1:" + std::to_string(port) + "/x?key=s3cret"}});
    ASSERT_TRUE(h);
    Error err = h->Process(Job({{"default", Head(kEnvA, {{"a", "one"}})}}));
    ASSERT_NE(busrpc::AsRPCError(err), nullptr) << err.message();
    EXPECT_EQ(err.message().find("s3cret"), std::string::npos) << err.message();
    EXPECT_NE(err.message().find("[http.webhook] Post \"http://127.0.0.1:"), std::string::npos) << err.message();
  }
}

TEST_F(WebHookJobTest, TheFirstFailedDeliveryEndsTheJobOverAllInputs) {
  Endpoint ep([](const Post&, size_t i) { return Answer{i == 0 ? 500 : 204}; });
  auto h = Handler({{"http.webhook.url", ep.URL("/c")}, {"http.webhook.payload-type", "message-content"}});
  ASSERT_TRUE(h);
  ASSERT_FALSE(h->Process(Job({{"a", Head(kEnvA, {{"t", "one"}})}, {"b", Head(kEnvB, {{"t", "two"}})}})));
  EXPECT_EQ(Ended().status(), State::ERROR);
  EXPECT_EQ(ep.Count(), 1u) << "the second input is not posted";
  EXPECT_NE(Texts(Ended()).find("got 500 Internal Server Error"), std::string::npos) << Texts(Ended());

  // The envelope payload stops the same way.
  pushed.clear();
  Endpoint ep2([](const Post&, size_t i) { return Answer{i == 0 ? 500 : 204}; });
  h = Handler({{"http.webhook.url", ep2.URL("/c")}, {"http.webhook.payload-type", "envelope"}});
  ASSERT_TRUE(h);
  ASSERT_FALSE(h->Process(Job({{"a", Head(kEnvA, {{"t", "one"}})}, {"b", Head(kEnvB, {{"t", "two"}})}})));
  EXPECT_EQ(Ended().status(), State::ERROR);
  EXPECT_EQ(ep2.Count(), 1u);
}

TEST_F(WebHookJobTest, AMessageJobWithNothingToPostSucceeds) {
  Endpoint ep([](const Post&, size_t) { return Answer{500}; });
  auto h = Handler({{"http.webhook.url", ep.URL("/c")}, {"http.webhook.payload-type", "message-content"}});
  ASSERT_TRUE(h);
  ASSERT_FALSE(h->Process(Job({})));
  EXPECT_EQ(Ended().status(), State::SUCCESS);
  EXPECT_EQ(ep.Count(), 0u);
}

}  // namespace
}  // namespace vesk::http
