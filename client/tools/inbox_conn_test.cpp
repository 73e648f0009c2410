/*
 * Checks request-reply and streamed calls over custom reply inboxes against a NATS server: the
 * shape of the reply subject, time-outs, missing responders, leftover subscriptions and permission
 * refusals. Most tests give CustomInboxPrefixConn a connection and a unique service name, and use
 * a Recorder as the remote side to see which reply subject arrived. The last test needs no
 * connection and checks the random letter generator by its length, alphabet and distribution.
 */
#include "client/tools/inbox_conn.h"

#include <gtest/gtest.h>

#include <map>
#include <regex>
#include <thread>

#include "client/api/busrpc/stream.h"
#include "client/api/busrpc/testing_helpers.h"
#include "client/tools/whoami_conn.h"

namespace vesk::tools {
namespace {

using namespace std::chrono_literals;
using busrpc::Msg;
using busrpc::testing::Connect;
using busrpc::testing::UniqueService;

const std::string kAccount = "6ba7b810-9dad-11d1-80b4-00c04fd430c8";

// Answers every message on `subject` `answers` times and records its reply subject.
struct Recorder {
  // Guards replies, which the handler appends to and Last reads.
  std::mutex mu;
  std::vector<std::string> replies;
  // Declared last so that it is destroyed first: the handler uses mu and replies through this, and
  // they must still exist while the subscription does.
  std::unique_ptr<busrpc::Subscription> sub;
  // The handler keeps this and a reference to nc, so a Recorder must stay where it was built and
  // nc must outlive it. With answers at 0 the subject has a subscriber that stays silent, which
  // leads to a time-out and not to the no-responders error.
  Recorder(busrpc::NatsConn& nc, const std::string& subject, int answers) {
    auto s = nc.Subscribe(subject, [this, &nc, answers](Msg m) {
      {
        std::lock_guard lk(mu);
        // Recorded before the answers go out, so a caller that has its reply can rely on Last()
        // returning that request's inbox.
        replies.push_back(m.reply);
      }
      for (int i = 0; i < answers; ++i) nc.Publish(m.reply, std::to_string(i));
    });
    if (!s.ok()) throw utils::Exception(s.error());
    sub = std::move(s.value());
    // Waits until the server has handled the subscription; a request sent earlier could find no
    // responder.
    nc.Flush();
  }
  std::string Last() {
    std::lock_guard lk(mu);
    return replies.empty() ? "" : replies.back();
  }
};

TEST(CustomInboxPrefixConn, ReplySubjectIsPrefixAndOneToken) {
  auto nc = Connect();
  std::string svc = UniqueService();
  Recorder rec(*nc, svc + ".ask", 2);
  CustomInboxPrefixConn conn(nc, "_INBOX." + kAccount + ".in.");
  auto reply = conn.Request(svc + ".ask", "hi", 5s);
  ASSERT_TRUE(reply.ok()) << reply.error().message();
  // The first of two answers comes back.
  EXPECT_EQ(reply->data, "0");
  // The pattern allows exactly one token of 22 letters and digits after the prefix, so a further
  // dot would fail the match.
  std::regex want("^_INBOX\\." + std::regex_replace(kAccount, std::regex("-"), "\\-") +
                  "\\.in\\.[0-9A-Za-z]{22}$");
  EXPECT_TRUE(std::regex_match(rec.Last(), want)) << rec.Last();
}

TEST(CustomInboxPrefixConn, TimeoutAndNoResponders) {
  auto nc = Connect();
  std::string svc = UniqueService();
  CustomInboxPrefixConn conn(nc, "_INBOX." + kAccount + ".in.");
  // Without the status check an empty status message would be a reply.
  EXPECT_EQ(conn.Request(svc + ".nobody", "hi", 5s).error(), busrpc::ErrNoResponders);
  Recorder rec(*nc, svc + ".mute", 0);
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(conn.Request(svc + ".mute", "hi", 300ms).error(), busrpc::ErrTimeout);
  // The bound is 50 ms under the 300 ms time-out, to leave room for timer inaccuracy while still
  // catching a request that gives up at once.
  EXPECT_GE(std::chrono::steady_clock::now() - start, 250ms);
}

TEST(CustomInboxPrefixConn, NoSubscriptionOutlivesARequest) {
  auto nc = Connect();
  // Counting subscriptions needs access to the server's own table, which only an embedded server
  // offers.
  auto* server = busrpc::testing::TestNatsServer::Shared().Embedded();
  if (server == nullptr) GTEST_SKIP() << "needs the embedded server";
  std::string svc = UniqueService();
  Recorder answering(*nc, svc + ".ask", 1);
  Recorder mute(*nc, svc + ".mute", 0);
  ASSERT_FALSE(nc->Flush());
  // Taken after both recorders are registered, so their subscriptions are part of the baseline and
  // only the request's inbox can change the count.
  size_t before = server->sublist().count();
  CustomInboxPrefixConn conn(nc, "_INBOX." + kAccount + ".in.");
  EXPECT_TRUE(conn.Request(svc + ".ask", "hi", 5s).ok());
  // The removal of the inbox has to reach the server before its table is counted.
  ASSERT_FALSE(nc->Flush());
  EXPECT_EQ(server->sublist().count(), before) << "answered";
  // No message arrives here, so the limit of one message never ends the subscription; it has to be
  // removed when the request returns.
  EXPECT_EQ(conn.Request(svc + ".mute", "hi", 100ms).error(), busrpc::ErrTimeout);
  ASSERT_FALSE(nc->Flush());
  EXPECT_EQ(server->sublist().count(), before) << "timed out";
}

TEST(CustomInboxPrefixConn, UnaryCallThroughTheLayer) {
  auto nc = Connect();
  std::string svc = UniqueService();
  auto sub = busrpc::testing::Serve(nc, svc + "x", [](busrpc::RPCRequest& req, const Msg&) {
    req.server_call = [](const utils::Context&) {
      auto out = std::make_unique<::busrpc::HeartBeat>();
      out->set_lastbeat(true);
      return busrpc::CallResult{std::move(out), utils::Error()};
    };
  });
  CustomInboxPrefixConn conn(nc, "_INBOX." + kAccount + ".in.");
  ::busrpc::Void in;
  ::busrpc::HeartBeat out;
  ASSERT_FALSE(busrpc::CallMethod(in, &out, conn, svc + "x.m", 5s, "protobuf"));
  EXPECT_TRUE(out.lastbeat());
  // Without this, the second check could pass on the value left by the first call.
  out.Clear();
  // The overload that takes a context has to work through the wrapper as well.
  ASSERT_FALSE(busrpc::CallMethod(utils::Context::Background(), in, &out, conn, svc + "x.m", 5s, "protobuf"));
  EXPECT_TRUE(out.lastbeat());
}

// What an account's connection may do: publish under "open.", receive on
// its own inboxes and on "shut.m.reply". A request the server refuses
// fails with the refusal, not after its time-out (30 s, longer than the
// test may take), through every way this package sends one.
TEST(CustomInboxPrefixConn, ARefusedRequestFailsWithTheServersText) {
  const std::string prefix = "_INBOX." + kAccount + ".in.";
  // The first list holds the subjects it may publish to, the second those it may subscribe to.
  // "shut.m" is in neither, so publishing a request there is refused even though its reply inbox
  // is allowed.
  auto nc = busrpc::testing::ConnectRestricted({"open.>"}, {prefix + "*", "shut.m.reply"});
  auto conn = std::make_shared<CustomInboxPrefixConn>(nc, prefix);
  WhoAmIConn whoami(nc);
  ::busrpc::Void in;
  ::busrpc::HeartBeat out;
  const std::string refusal = R"(Permissions Violation for Publish to "shut.m")";
  struct Case {
    std::string name;
    std::function<utils::Error()> call;
    std::string text;
    std::string also = {};  // the other refusal may come first
  } cases[] = {
      {"request", [&] { return conn->Request("shut.m", "x", 30s).error(); }, refusal},
      {"unary call", [&] { return busrpc::CallMethod(in, &out, *conn, "shut.m", 30s, "protobuf"); }, refusal},
      {"unary call with a context",
       [&] { return busrpc::CallMethod(utils::Context::Background(), in, &out, *conn, "shut.m", 30s, "protobuf"); },
       refusal},
      {"streamed call",
       [&] {
         auto r = busrpc::CallStreamed(utils::Context::Background(), conn, "shut.m", in, 30s, "protobuf");
         // The refusal may show up when the stream is opened or only at the first read, so both
         // places are turned into the case's error.
         return r.ok() ? (*r)->NextReply(&out) : r.error();
       },
       refusal},
      {"WhoAmI", [&] { return whoami.Request("shut.m", "x", 30s).error(); }, refusal},
      {"inbox it may not subscribe",
       [&] { return RequestWithInbox(*conn, "open.m", "_INBOX.other.in.x", "x", 30s).error(); },
       R"(Permissions Violation for Subscription to "_INBOX.other.in.x")",
       R"(Permissions Violation for Publish with Reply of "_INBOX.other.in.x")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    utils::Error err = c.call();
    EXPECT_TRUE(err.Is(busrpc::ErrPermissionViolation)) << err.message();
    // The inbox case breaks two rules at once, subscribing to the inbox and naming it as reply
    // subject, and either refusal may be reported; the other cases have one accepted text.
    if (c.also.empty() || err.message() != c.also) { EXPECT_EQ(err.message(), c.text); }
  }
}

TEST(ReplyInboxFactory, StreamedCallsUseThePrefix) {
  auto nc = Connect();
  std::string svc = UniqueService();
  Recorder rec(*nc, svc + ".stream", 0);
  // Uses ".out." where the other tests use ".in.", so a match shows that the prefix comes from
  // this very wrapper.
  auto wrapped = std::make_shared<CustomInboxPrefixConn>(nc, "_INBOX." + kAccount + ".out.");
  ::busrpc::Void req;
  {
    auto reader = busrpc::CallStreamed(utils::Context::Background(), wrapped, svc + ".stream", req, 1s, "protobuf");
    ASSERT_TRUE(reader.ok());
    EXPECT_TRUE(std::regex_match((*reader)->Inbox(), std::regex("^_INBOX\\.[0-9a-f-]{36}\\.out\\.[0-9A-Za-z]{22}$")))
        << (*reader)->Inbox();
  }
  // The same call on the bare connection must fall back to the default prefix, with the token
  // directly after "_INBOX.".
  auto plain = busrpc::CallStreamed(utils::Context::Background(), nc, svc + ".stream", req, 1s, "protobuf");
  ASSERT_TRUE(plain.ok());
  EXPECT_TRUE(std::regex_match((*plain)->Inbox(), std::regex("^_INBOX\\.[0-9A-Za-z]{22}$"))) << (*plain)->Inbox();
  // The call can return before the recorder's handler has run, so this polls for up to 100 times
  // 10 ms, about one second, before the final check.
  for (int i = 0; i < 100 && rec.Last() != (*plain)->Inbox(); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(rec.Last(), (*plain)->Inbox());
}

TEST(RandomLetters, LengthAlphabetAndSpread) {
  EXPECT_EQ(randStringBytesMaskImprSrcUnsafe(0), "");
  std::map<char, int> seen;
  for (int i = 0; i < 2000; ++i) {
    std::string s = randStringBytesMaskImprSrcUnsafe(32);
    ASSERT_EQ(s.size(), 32u);
    for (char c : s) {
      ASSERT_TRUE((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) << c;
      ++seen[c];
    }
  }
  // 64000 letters over 52: about 1231 each; a biased draw strays far.
  ASSERT_EQ(seen.size(), 52u);
  // Only letters that were drawn have an entry, hence the size check before the loop. The standard
  // deviation is about 35, so both limits lie more than six deviations from the mean. Taking 6-bit
  // values modulo 52 would give 12 letters a double share, about 2000 each, and break the upper
  // limit.
  for (auto [c, n] : seen) {
    EXPECT_GT(n, 1000) << c;
    EXPECT_LT(n, 1470) << c;
  }
}

}  // namespace
}  // namespace vesk::tools
