// No answer goes out on a subject the connection serves requests on.
#include "client/api/busrpc/served.h"

#include <gtest/gtest.h>

#include "client/api/busrpc/testing_helpers.h"

namespace vesk::busrpc {
namespace {

using namespace std::chrono_literals;
using testing::Connect;
using testing::LogCapture;
using testing::UniqueService;

TEST(SubjectMatches, Table) {
  struct Case {
    const char* pattern;
    const char* subject;
    bool matches;
  };
  // "*" takes exactly one token, so "whoami.*" does not cover "whoami.key.reply", and a token
  // after it must still be equal: "json" against "reply" fails. "a.>" needs at least one token
  // that is not empty, which rules out both "a" and "a.".
  const Case cases[] = {
      {"a.b", "a.b", true},          {"a.b", "a.b.c", false},     {"a.b", "a", false},
      {"a.*", "a.b", true},          {"a.*", "a", false},         {"a.*", "a.b.c", false},
      {"a.>", "a.b", true},          {"a.>", "a.b.c", true},      {"a.>", "a", false},
      {">", "a", true},              {"*.b.>", "x.b.c", true},    {"*.b.>", "x.c.d", false},
      {"a.*.c", "a.b.c", true},      {"a.*.c", "a..c", false},    {"a.>", "a.", false},
      {"vesk.default.control.account.>", "vesk.default.control.account.delete", true},
      {"vesk.default.client.*.getactors.*", "vesk.default.client.whoami.getactors.reply", true},
      {"vesk.default.client.whoami.*", "vesk.default.client.whoami.key.reply", false},
      {"vesk.default.client.whoami.*.json", "vesk.default.client.whoami.key.reply", false},
  };
  for (const auto& c : cases) EXPECT_EQ(SubjectMatches(c.pattern, c.subject), c.matches) << c.pattern << " / " << c.subject;
}

TEST(ServedSubjects, NamesTheSubjectMatched) {
  ServedSubjects s;
  EXPECT_EQ(s.Match("a.b"), "");
  s.Add("a.>");
  // Adding the same pattern again is harmless.
  s.Add("a.>");
  s.Add("x.*.z");
  // The result is the stored pattern, not the subject asked about, because the log texts name it.
  EXPECT_EQ(s.Match("a.b"), "a.>");
  EXPECT_EQ(s.Match("x.y.z"), "x.*.z");
  EXPECT_EQ(s.Match("_INBOX.abc"), "");
}

// What reaches a watcher of the served subject before a marker published
// after the request was done: the connection keeps its order.
std::vector<std::string> Before(const std::shared_ptr<NatsConn>& nc, Subscription& watch,
                                const std::string& marker) {
  std::vector<std::string> seen;
  // The marker must go out on the connection that would have sent the answer, as order holds only
  // within one connection. Once it arrives, anything published earlier has already been seen.
  EXPECT_TRUE(nc->Publish(marker, "end").ok());
  for (;;) {
    auto m = watch.NextMsg(5s);
    if (!m.ok()) {
      ADD_FAILURE() << "no marker: " << m.error().message();
      return seen;
    }
    if (m->subject == marker) return seen;
    seen.push_back(m->subject);
  }
}

TEST(ServedSubjects, NoAnswerNorHeartbeatGoesOutOnAServedSubject) {
  LogCapture logs;
  auto nc = Connect();
  auto other = Connect();
  const std::string served = UniqueService();
  // Registers the pattern without subscribing, so the watcher on the other connection is what
  // would receive a stray answer.
  nc->AddServed(served + ".>");
  auto watch = other->SubscribeSync(served + ".>");
  ASSERT_TRUE(watch.ok());
  // The flush waits until the server has handled the subscription; otherwise an answer could pass
  // unseen and the test would succeed for nothing.
  ASSERT_TRUE(other->Flush().ok());

  for (bool streamed : {false, true}) {
    SCOPED_TRACE(streamed ? "streamed" : "unary");
    auto req = std::make_shared<RPCRequest>();
    req->connection = nc;
    req->streamed = streamed;
    req->encoding = "protobuf";
    req->reply_subject = served + ".account.delete";
    req->method_token = "whoami";
    RPCRequest* r = req.get();
    // The callback is stored in the request itself, so it captures a raw pointer; a shared one
    // would form a cycle and keep the request alive.
    req->server_call = [r, streamed](const utils::Context&) {
      ::busrpc::Error record;
      record.set_message("reflected");
      if (streamed) r->SendStreamItem(record);
      return CallResult{std::make_unique<::busrpc::Error>(record), utils::Error()};
    };
    req->Execute();
    // The marker also lies under the served pattern, so the same watcher receives it, and the list
    // before it must be empty.
    EXPECT_EQ(Before(nc, **watch, served + ".marker"), std::vector<std::string>{});
    EXPECT_TRUE(logs.Has("whoami failed to publish the response: reply subject falls under the served subject " +
                         served + ".>"));
  }
  // Only the streamed round produces this line: the stream is refused at its start, apart from the
  // refusal of the final response.
  EXPECT_TRUE(logs.Has("busrpc: stream not started: reply subject falls under the served subject " + served + ".>"));

  // Any other reply is answered as before.
  auto inbox = other->SubscribeSync("_INBOX." + served);
  ASSERT_TRUE(inbox.ok());
  ASSERT_TRUE(other->Flush().ok());
  ::busrpc::Void v;
  // A false Error means success, so this asserts that the reply was published.
  ASSERT_FALSE(PublishReply(&v, nullptr, *nc, "_INBOX." + served, "protobuf"));
  EXPECT_TRUE((*inbox)->NextMsg(5s).ok());
}

}  // namespace
}  // namespace vesk::busrpc
