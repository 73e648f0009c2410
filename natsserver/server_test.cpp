// Behaviour with the real libnats client and raw protocol sockets. Every
// test of the Both suite also runs against the standard nats-server, which
// shows the behaviour is the standard one.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "natsserver/server.h"
#include "natsserver/testing/support.h"

namespace vesk::natsserver::testing {
namespace {

using namespace std::chrono_literals;

// Each test starts the server for its mode through START_OR_SKIP and then drives it in one of two
// ways: libnats connections show what an ordinary client sees, while RawConn sends protocol text
// and compares the exact bytes that come back. Both modes share the expectations; a test branches
// on embedded() where it needs Varz from the server object or where the two servers may answer
// differently. The Embedded tests further down build a Server directly and follow its life from
// Create through Start to Shutdown. Waits have an upper bound, so a message that never arrives
// fails a test instead of hanging it.
class Both : public BothServers {};

// The length is passed explicitly, so a payload with zero bytes in it would be kept whole.
std::string Data(natsMsg* m) { return std::string(natsMsg_GetData(m), static_cast<size_t>(natsMsg_GetDataLength(m))); }

TEST_P(Both, PublishSubscribe) {
  START_OR_SKIP(srv);
  auto nc = Connect(srv->url());
  ASSERT_TRUE(nc);
  auto sub = SubscribeSync(nc.get(), "greet.one");
  // No flush is needed after subscribing: the subscription and the publications travel over one
  // connection, and the server handles them in that order.
  ASSERT_EQ(natsConnection_PublishString(nc.get(), "greet.one", "hello"), NATS_OK);
  ASSERT_EQ(natsConnection_PublishString(nc.get(), "greet.two", "not for us"), NATS_OK);
  ASSERT_EQ(natsConnection_PublishString(nc.get(), "greet.one", "again"), NATS_OK);
  auto m1 = NextMsg(sub.get());
  auto m2 = NextMsg(sub.get());
  ASSERT_TRUE(m1 && m2);
  EXPECT_EQ(Data(m1.get()), "hello");
  EXPECT_EQ(Data(m2.get()), "again");
  // "again" arriving second already shows that greet.two was passed over; this last wait shows
  // that nothing extra follows.
  EXPECT_FALSE(NextMsg(sub.get(), 100));
}

TEST_P(Both, WildcardsMatchTokens) {
  START_OR_SKIP(srv);
  auto nc = Connect(srv->url());
  ASSERT_TRUE(nc);
  struct Case {
    const char* pattern;
    // Listed in the order of publication, because the comparison below is between ordered vectors.
    std::vector<std::string> want;
  };
  // The table pins the edges of matching: "a.>" needs at least one token after "a", so plain "a"
  // is not in its list, and "*" stands for exactly one token, so it takes "a" but not "a.b".
  std::vector<Case> cases = {
      {"a.*", {"a.b"}},
      {"a.>", {"a.b", "a.b.c"}},
      {">", {"a", "a.b", "a.b.c", "x.b.c"}},
      {"*.b.c", {"a.b.c", "x.b.c"}},
      {"a.*.c", {"a.b.c"}},
      {"a", {"a"}},
      {"*", {"a"}},
  };
  std::vector<SubPtr> subs;
  for (auto& c : cases) subs.push_back(SubscribeSync(nc.get(), c.pattern));
  ASSERT_EQ(natsConnection_Flush(nc.get()), NATS_OK);
  for (const char* subj : {"a", "a.b", "a.b.c", "x.b.c"}) natsConnection_PublishString(nc.get(), subj, subj);
  ASSERT_EQ(natsConnection_Flush(nc.get()), NATS_OK);
  for (size_t i = 0; i < cases.size(); ++i) {
    // Reading goes on until 200 ms pass without a message, so a wrong match lands in the list and
    // fails the comparison just as a missing one does.
    std::vector<std::string> got;
    while (auto m = NextMsg(subs[i].get(), 200)) got.push_back(natsMsg_GetSubject(m.get()));
    EXPECT_EQ(got, cases[i].want) << cases[i].pattern;
  }
}

TEST_P(Both, QueueGroupSharesLoadAndPlainSubscribersGetAll) {
  START_OR_SKIP(srv);
  std::vector<ConnPtr> conns;
  std::vector<SubPtr> members;
  // Every group member has a connection of its own, so the sharing is seen across clients and not
  // just among subscriptions of one client.
  for (int i = 0; i < 4; ++i) {
    conns.push_back(Connect(srv->url()));
    ASSERT_TRUE(conns.back());
    members.push_back(SubscribeSync(conns.back().get(), "work", "workers"));
    // A flush is a PING and PONG round trip. It is needed here because the publisher uses another
    // connection, and nothing orders one connection against another: without it the first jobs
    // could arrive before this member has joined.
    natsConnection_Flush(conns.back().get());
  }
  auto plain_conn = Connect(srv->url());
  auto plain = SubscribeSync(plain_conn.get(), "work");
  natsConnection_Flush(plain_conn.get());
  auto pub = Connect(srv->url());
  constexpr int kCount = 400;
  for (int i = 0; i < kCount; ++i) natsConnection_PublishString(pub.get(), "work", "job");
  natsConnection_Flush(pub.get());
  int total = 0;
  for (auto& m : members) {
    int n = 0;
    while (NextMsg(m.get(), 200)) ++n;
    // An even split of 400 messages over four members would be 100 each. Asking just for more than
    // none keeps the test independent of how the server picks a member.
    EXPECT_GT(n, 0) << "every member takes a share";
    total += n;
  }
  // Duplicates would push the sum above 400 and losses would pull it below, so equality rules out
  // either one alone.
  EXPECT_EQ(total, kCount) << "each message to exactly one member";
  int plain_n = 0;
  while (NextMsg(plain.get(), 200)) ++plain_n;
  EXPECT_EQ(plain_n, kCount);
}

TEST_P(Both, RequestReplyWithCustomInboxPrefix) {
  START_OR_SKIP(srv);
  auto responder = Connect(srv->url());
  ASSERT_TRUE(responder);
  struct Ctx {
    natsConnection* nc;
    // Atomic because libnats runs the callback on a thread of its own while the test thread reads
    // the count at the end.
    std::atomic<int> seen{0};
  } ctx{responder.get()};
  natsSubscription* raw = nullptr;
  ASSERT_EQ(natsConnection_Subscribe(
                &raw, responder.get(), "svc.echo",
                [](natsConnection*, natsSubscription*, natsMsg* msg, void* closure) {
                  auto* c = static_cast<Ctx*>(closure);
                  ++c->seen;
                  std::string answer = "re:" + std::string(natsMsg_GetData(msg), natsMsg_GetDataLength(msg));
                  natsConnection_PublishString(c->nc, natsMsg_GetReply(msg), answer.c_str());
                  natsMsg_Destroy(msg);
                },
                &ctx),
            NATS_OK);
  // Declared after ctx and responder and therefore destroyed before them; the callback holds a
  // pointer to ctx, which has to outlive the subscription.
  SubPtr sub(raw);
  natsConnection_Flush(responder.get());

  // The old request style subscribes to a fresh inbox for each request, the newer one shares a
  // wildcard subscription between requests. The custom prefix has to hold for both.
  for (bool old_style : {false, true}) {
    auto opts = NewOptions(srv->url());
    natsOptions_SetCustomInboxPrefix(opts.get(), "_INBOX.acct42");
    natsOptions_UseOldRequestStyle(opts.get(), old_style);
    auto nc = Connect(opts.get());
    ASSERT_TRUE(nc);
    for (int i = 0; i < 5; ++i) {
      natsMsg* reply = nullptr;
      std::string body = "ping" + std::to_string(i);
      ASSERT_EQ(natsConnection_RequestString(&reply, nc.get(), "svc.echo", body.c_str(), 2000), NATS_OK) << old_style;
      MsgPtr r(reply);
      EXPECT_EQ(Data(r.get()), "re:" + body);
      // rfind with start position 0 can match only at the beginning, so a result of 0 means that
      // the subject starts with the prefix.
      EXPECT_EQ(std::string(natsMsg_GetSubject(r.get())).rfind("_INBOX.acct42.", 0), 0u);
    }
  }
  // Two styles with five requests each make 10; a higher count would mean that a request was
  // delivered twice.
  EXPECT_EQ(ctx.seen.load(), 10);
}

TEST_P(Both, AutoUnsubscribeAfterMaximum) {
  START_OR_SKIP(srv);
  auto nc = Connect(srv->url());
  auto sub = SubscribeSync(nc.get(), "limited");
  // libnats also counts deliveries and stops at the maximum by itself, so the count of 3 at the
  // end does not prove anything about the server. The raw connection below has no such help.
  ASSERT_EQ(natsSubscription_AutoUnsubscribe(sub.get(), 3), NATS_OK);
  for (int i = 0; i < 10; ++i) natsConnection_PublishString(nc.get(), "limited", "x");
  natsConnection_Flush(nc.get());
  // Raw check that the server itself stops after the maximum.
  RawConn raw(srv->port());
  raw.Send("CONNECT {\"verbose\":false,\"pedantic\":false}\r\nSUB lim 9\r\nUNSUB 9 2\r\n");
  raw.Send("PUB lim 1\r\na\r\nPUB lim 1\r\nb\r\nPUB lim 1\r\nc\r\nPING\r\n");
  std::string got = raw.ReadUntil("PONG\r\n", 2s);
  // The maximum of 2 is set before anything is published, so "a" and "b" pass and "c" does not.
  // The PONG answers a PING sent after all three, which shows that "c" was dropped and is not
  // merely late.
  EXPECT_EQ(got, "MSG lim 9 1\r\na\r\nMSG lim 9 1\r\nb\r\nPONG\r\n");
  int n = 0;
  while (NextMsg(sub.get(), 200)) ++n;
  EXPECT_EQ(n, 3);
}

TEST_P(Both, HeadersPassThrough) {
  START_OR_SKIP(srv);
  auto nc = Connect(srv->url());
  auto sub = SubscribeSync(nc.get(), "with.headers");
  natsConnection_Flush(nc.get());
  natsMsg* m = nullptr;
  ASSERT_EQ(natsMsg_Create(&m, "with.headers", "reply.here", "body", 4), NATS_OK);
  // Publishing does not take the message over, so this owner releases it at the end of the test;
  // `m` stays usable until then.
  MsgPtr out(m);
  natsMsgHeader_Set(m, "Vesk-Trace", "abc123");
  natsMsgHeader_Add(m, "Multi", "one");
  // Add appends a further value under the same key where Set would replace it, so both values must
  // arrive, in this order.
  natsMsgHeader_Add(m, "Multi", "two");
  ASSERT_EQ(natsConnection_PublishMsg(nc.get(), m), NATS_OK);
  auto got = NextMsg(sub.get());
  ASSERT_TRUE(got);
  EXPECT_EQ(Data(got.get()), "body");
  EXPECT_STREQ(natsMsg_GetReply(got.get()), "reply.here");
  const char* v = nullptr;
  ASSERT_EQ(natsMsgHeader_Get(got.get(), "Vesk-Trace", &v), NATS_OK);
  EXPECT_STREQ(v, "abc123");
  const char** values = nullptr;
  int count = 0;
  ASSERT_EQ(natsMsgHeader_Values(got.get(), "Multi", &values, &count), NATS_OK);
  ASSERT_EQ(count, 2);
  EXPECT_STREQ(values[0], "one");
  EXPECT_STREQ(values[1], "two");
  // The library allocates the array for the caller to free; the strings in it belong to the
  // message and must not be freed.
  free(values);
}

TEST_P(Both, NoRespondersFailsAtOnce) {
  START_OR_SKIP(srv);
  auto nc = Connect(srv->url());
  natsMsg* reply = nullptr;
  auto t0 = std::chrono::steady_clock::now();
  // The request allows 5 s and the check below allows 4 s, so a client that simply waited out its
  // time-out would fail on the status and on the clock.
  EXPECT_EQ(natsConnection_RequestString(&reply, nc.get(), "nobody.listens", "hi", 5000), NATS_NO_RESPONDERS);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 4s) << "must not wait for the time-out";
  // The raw form: an empty HMSG with the 503 status on the client's own reply subscription.
  RawConn raw(srv->port());
  raw.Send("CONNECT {\"verbose\":false,\"pedantic\":false,\"headers\":true,\"no_responders\":true}\r\n");
  raw.Send("SUB rep.* 7\r\nPUB nobody rep.x 2\r\nhi\r\nPING\r\n");
  // The status line "NATS/1.0 503" has 12 bytes, and its line end plus the empty line add 4, which
  // gives 16 header bytes. The total is 16 as well, so the payload is empty. The sid is 7 because
  // rep.x matches the client's own rep.* subscription.
  EXPECT_EQ(raw.ReadUntil("PONG\r\n", 2s), "HMSG rep.x 7 16 16\r\nNATS/1.0 503\r\n\r\n\r\nPONG\r\n");
  // Without no_responders declared nothing comes back.
  RawConn quiet(srv->port());
  quiet.Send("CONNECT {\"verbose\":false,\"pedantic\":false,\"headers\":true}\r\nSUB rep 7\r\nPUB nobody rep 2\r\nhi\r\nPING\r\n");
  EXPECT_EQ(quiet.ReadUntil("PONG\r\n", 2s), "PONG\r\n");
}

TEST_P(Both, MaxPayloadRefused) {
  TestOptions o;
  o.max_payload = 4096;
  START_OR_SKIP(srv, o);
  auto nc = Connect(srv->url());
  ASSERT_TRUE(nc);
  EXPECT_EQ(natsConnection_GetMaxPayload(nc.get()), 4096);
  std::string big(5000, 'x');
  // libnats learned the limit from INFO and refuses the message before sending it. The server's
  // own check is therefore reached only through the raw connection below.
  EXPECT_EQ(natsConnection_Publish(nc.get(), "big", big.data(), static_cast<int>(big.size())), NATS_MAX_PAYLOAD);
  RawConn raw(srv->port());
  EXPECT_NE(raw.info().find("\"max_payload\":4096"), std::string::npos) << raw.info();
  // Just the control line is sent, none of the 5000 bytes: the server has to refuse on the
  // announced size and must not wait for the payload.
  raw.Send("CONNECT {\"verbose\":false,\"pedantic\":false}\r\nPUB big 5000\r\n");
  std::string got = raw.ReadFor(500ms);
  EXPECT_EQ(got, "-ERR 'Maximum Payload Violation'\r\n");
  EXPECT_TRUE(raw.closed());
}

TEST_P(Both, EchoOnByDefaultAndOffOnRequest) {
  START_OR_SKIP(srv);
  auto nc = Connect(srv->url());
  auto sub = SubscribeSync(nc.get(), "self");
  natsConnection_PublishString(nc.get(), "self", "mine");
  EXPECT_TRUE(NextMsg(sub.get(), 1000)) << "own publications reach own subscriptions";

  auto opts = NewOptions(srv->url());
  natsOptions_SetNoEcho(opts.get(), true);
  auto quiet = Connect(opts.get());
  auto other = Connect(srv->url());
  auto qsub = SubscribeSync(quiet.get(), "self");
  auto osub = SubscribeSync(other.get(), "self");
  // Both subscriptions must be known to the server before the publication. Otherwise silence on
  // qsub could mean that it was not registered yet, and osub could miss the message.
  natsConnection_Flush(quiet.get());
  natsConnection_Flush(other.get());
  natsConnection_PublishString(quiet.get(), "self", "from quiet");
  natsConnection_Flush(quiet.get());
  EXPECT_FALSE(NextMsg(qsub.get(), 300));
  EXPECT_TRUE(NextMsg(osub.get(), 1000)) << "others still get it";
}

TEST_P(Both, SlowConsumerIsCutOffOthersUnharmed) {
  TestOptions o;
  // Room for a reading subscriber on a busy machine; the flood below is
  // far more than this plus the socket buffers.
  o.max_pending = 1024 * 1024;
  // Kept below max_pending, since a payload limit above it is refused as an option; the 16 KB
  // chunks fit well within both.
  o.max_payload = 64 * 1024;
  START_OR_SKIP(srv, o);
  RawConn slow(srv->port());
  slow.Send("CONNECT {\"verbose\":false,\"pedantic\":false}\r\nSUB flood 1\r\nPING\r\n");
  // The PONG confirms that the subscription is in place. From here on nothing reads this socket
  // until the flood is over, which is what makes the consumer slow.
  ASSERT_EQ(slow.ReadUntil("PONG\r\n", 2s), "PONG\r\n");
  auto good_conn = Connect(srv->url());
  natsSubscription* raw = nullptr;
  std::atomic<int> got{0};
  natsConnection_Subscribe(
      &raw, good_conn.get(), "flood",
      [](natsConnection*, natsSubscription*, natsMsg* m, void* c) {
        ++*static_cast<std::atomic<int>*>(c);
        natsMsg_Destroy(m);
      },
      &got);
  SubPtr good(raw);
  // Lifts the client library's own pending limits. With them, libnats could drop messages whenever
  // the callback falls behind, and the count would come out short for a reason that has nothing to
  // do with the server.
  natsSubscription_SetPendingLimits(raw, -1, -1);
  natsConnection_Flush(good_conn.get());
  auto pub = Connect(srv->url());
  std::string chunk(16 * 1024, 'z');
  constexpr int kCount = 4000;  // 64 MB: far beyond socket buffers
  for (int i = 0; i < kCount; ++i) {
    ASSERT_EQ(natsConnection_Publish(pub.get(), "flood", chunk.data(), static_cast<int>(chunk.size())), NATS_OK);
    // A round trip every 500 messages, about 8 MB, holds the publisher to the pace at which the
    // server takes its data in.
    if (i % 500 == 0) natsConnection_Flush(pub.get());
  }
  EXPECT_EQ(natsConnection_FlushTimeout(pub.get(), 10000), NATS_OK) << "the publisher is unharmed";
  // Polls for at most 200 times 50 ms, that is 10 s, and stops as soon as the last message is
  // counted.
  for (int i = 0; i < 200 && got.load() < kCount; ++i) std::this_thread::sleep_for(50ms);
  EXPECT_EQ(got.load(), kCount) << "the good subscriber gets everything";
  slow.ReadFor(3s);  // drains the socket until the server closed it
  EXPECT_TRUE(slow.closed());
  if (embedded()) {
    EXPECT_GE(srv->embedded()->Varz().slow_consumers, 1);
  }
}

TEST_P(Both, WriteDeadlineCutsOffAStalledSubscriber) {
  TestOptions o;
  o.write_deadline = 300ms;  // far below the pending limit, so the deadline decides
  START_OR_SKIP(srv, o);
  RawConn slow(srv->port());
  slow.Send("CONNECT {\"verbose\":false,\"pedantic\":false}\r\nSUB flood 1\r\nPING\r\n");
  ASSERT_EQ(slow.ReadUntil("PONG\r\n", 2s), "PONG\r\n");
  auto pub = Connect(srv->url());
  std::string chunk(32 * 1024, 'w');
  auto t0 = std::chrono::steady_clock::now();
  // About 32 MB over 3 s: the socket fills and stays full.
  for (int i = 0; i < 1000; ++i) {
    natsConnection_Publish(pub.get(), "flood", chunk.data(), static_cast<int>(chunk.size()));
    // True for i = 99, 199 and so on up to 999, so there are ten pauses of 300 ms with about 3 MB
    // sent before each. The pauses give the deadline time to run out while the flood is still
    // going on.
    if (i % 100 == 99) {
      natsConnection_Flush(pub.get());
      std::this_thread::sleep_for(300ms);
    }
  }
  EXPECT_EQ(natsConnection_Flush(pub.get()), NATS_OK);
  // The pauses alone take 3 s, which leaves 5 s for the publishing. A publisher held up by the
  // stalled subscriber would run over that.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 8s);
  slow.ReadFor(2s);
  EXPECT_TRUE(slow.closed());
  if (embedded()) {
    EXPECT_GE(srv->embedded()->Varz().slow_consumers, 1);
  }
}

TEST_P(Both, StaleConnectionClosed) {
  TestOptions o;
  o.ping_interval = 200ms;
  o.max_pings_out = 2;
  START_OR_SKIP(srv, o);
  RawConn raw(srv->port());
  raw.Send("CONNECT {\"verbose\":false,\"pedantic\":false}\r\n");
  std::string got = raw.ReadFor(3s);
  // With max_pings_out at 2, two PINGs may stay unanswered; what follows is the error and the
  // close, not a third PING. At 200 ms a step this fits easily into the 3 s of reading.
  EXPECT_EQ(got, "PING\r\nPING\r\n-ERR 'Stale Connection'\r\n");
  EXPECT_TRUE(raw.closed());
  // A client that answers stays.
  auto nc = Connect(srv->url());
  // Five ping intervals, longer than a silent client would last. libnats answers the PINGs from
  // its own thread, so the test has nothing to do meanwhile.
  std::this_thread::sleep_for(1s);
  EXPECT_EQ(natsConnection_Status(nc.get()), NATS_CONN_STATUS_CONNECTED);
}

TEST_P(Both, VerboseClientGetsOK) {
  START_OR_SKIP(srv);
  RawConn raw(srv->port());
  raw.Send("CONNECT {\"verbose\":true,\"pedantic\":false}\r\nSUB a 1\r\nPUB a 1\r\nx\r\nUNSUB 1\r\nPING\r\n");
  // The first three +OK answer CONNECT, SUB and PUB, and the one for PUB comes before the message
  // it caused. The fourth belongs to UNSUB; PING gets its PONG and no +OK.
  EXPECT_EQ(raw.ReadUntil("PONG\r\n", 2s), "+OK\r\n+OK\r\n+OK\r\nMSG a 1 1\r\nx\r\n+OK\r\nPONG\r\n");
}

TEST_P(Both, InfoAnnouncesTheStandardFields) {
  START_OR_SKIP(srv);
  RawConn raw(srv->port());
  const std::string& info = raw.info();
  ASSERT_EQ(info.rfind("INFO {", 0), 0u) << info;
  // The fields are searched for as plain text, so the JSON must have no space after the colons.
  // The max_payload value is the default, as no options are given here.
  for (const char* field : {"\"server_id\":", "\"version\":", "\"proto\":1", "\"host\":", "\"headers\":true", "\"max_payload\":1048576",
                            "\"client_id\":"}) {
    EXPECT_NE(info.find(field), std::string::npos) << field << " in " << info;
  }
  EXPECT_NE(info.find("\"port\":" + std::to_string(srv->port())), std::string::npos) << info;
}

TEST_P(Both, WildcardPublicationNotDeliveredAsSubject) {
  START_OR_SKIP(srv);
  RawConn raw(srv->port());
  // Taken as patterns, foo.* and foo.> would both match foo.bar. The subscription is there to
  // catch a server that lets a published wildcard select subscribers.
  raw.Send("CONNECT {\"verbose\":false,\"pedantic\":false}\r\nSUB foo.bar 1\r\nPUB foo.* 2\r\nhi\r\nPUB foo.> 2\r\nhi\r\nPING\r\n");
  std::string got = raw.ReadUntil("PONG\r\n", 2s);
  EXPECT_EQ(got.find("MSG"), std::string::npos) << got;
  EXPECT_FALSE(raw.closed());
  // Dropped without a word: a standard client would close on the error.
  EXPECT_EQ(got, "PONG\r\n");
}

TEST_P(Both, LargeControlLineForCertificateToken) {
  START_OR_SKIP(srv);
  // A PEM certificate as token: about 1-2 KB, with JSON-escaped newlines.
  std::string token = "-----BEGIN CERTIFICATE-----\\n";
  // The newline is written as a backslash and an "n", two characters that JSON turns back into
  // one. Forty lines of 66 characters make 2640, without the BEGIN and END lines.
  for (int i = 0; i < 40; ++i) token += std::string(64, 'A') + "\\n";
  token += "-----END CERTIFICATE-----\\n";
  RawConn raw(srv->port());
  raw.Send("CONNECT {\"verbose\":false,\"pedantic\":false,\"auth_token\":\"" + token + "\"}\r\nPING\r\n");
  EXPECT_EQ(raw.ReadUntil("PONG\r\n", 2s), "PONG\r\n");
  // And a long subject still within the limit (4096 for all but CONNECT).
  std::string subject(4000, 'a');
  // Each control line has 4 + 4000 + 2 = 4006 characters, just under the limit of 4096.
  raw.Send("SUB " + subject + " 1\r\nPUB " + subject + " 1\r\nx\r\nPING\r\n");
  EXPECT_EQ(raw.ReadUntil("PONG\r\n", 2s), "MSG " + subject + " 1 1\r\nx\r\nPONG\r\n");
}

// Malformed input: the standard -ERR where the server sends one, and the
// connection closed where it closes it.
struct Malformed {
  const char* name;
  std::string input;
  // Compared with the whole output, so anything sent after it fails the case too. An empty string
  // marks cases whose answer is not fixed; for those the text is checked on the embedded server
  // alone.
  std::string want_prefix;  // what the output starts with
  // Also decides how the output is read: up to the close, or up to the first PONG.
  bool closes;
};

TEST_P(Both, MalformedInputTable) {
  START_OR_SKIP(srv);
  // A valid handshake put before most inputs, so that the refusal comes from the line under test
  // and not from a missing CONNECT.
  const std::string c = "CONNECT {\"verbose\":false,\"pedantic\":false}\r\n";
  const std::string unknown = "-ERR 'Unknown Protocol Operation'\r\n";
  // The payload cases turn on counting: "PUB foo 5" takes "ab", the line end and the "P" of PING
  // as its five bytes, then finds "IN" where the line end should be. The binary case passes its
  // length of 5 explicitly, because a string built from the bare literal would end at the leading
  // zero byte.
  std::vector<Malformed> cases = {
      {"bad verb", c + "FOO bar\r\n", unknown, true},
      {"blank line", c + "\r\n", unknown, true},
      {"space before verb", c + " PING\r\n", unknown, true},
      {"binary garbage", std::string("\x00\x01\x02\xff\xfe", 5), unknown, true},
      {"message verb from a client", c + "MSG foo 1 2\r\nhi\r\n", unknown, true},
      {"pub without arguments", c + "PUB\r\n", unknown, true},
      {"pub without size", c + "PUB foo\r\n", "", true},
      {"pub with text size", c + "PUB foo bar\r\n", "", true},
      {"pub with negative size", c + "PUB foo -1\r\n", "", true},
      {"pub with signed size", c + "PUB foo +3\r\nabc\r\n", "", true},
      {"pub with too many fields", c + "PUB foo bar baz 3\r\nabc\r\n", "", true},
      {"payload longer than announced", c + "PUB foo 2\r\nabcdef\r\n", unknown, true},
      {"payload shorter than announced", c + "PUB foo 5\r\nab\r\nPING\r\n", unknown, true},
      {"payload above max", c + "PUB foo 2000000\r\n", "-ERR 'Maximum Payload Violation'\r\n", true},
      {"hpub header above total", c + "HPUB foo 5 3\r\nabc\r\n", "", true},
      {"hpub without headers declared", c + "HPUB foo 12 14\r\nNATS/1.0\r\n\r\nhi\r\n", "", true},
      {"sub without sid", c + "SUB foo\r\n", "", true},
      {"sub without arguments", c + "SUB\r\n", unknown, true},
      {"unsub without arguments", c + "UNSUB\r\n", unknown, true},
      {"connect not json", "CONNECT {bad\r\n", "", true},
      {"connect not an object", "CONNECT []\r\n", "", true},
      {"over-long control line", c + "SUB " + std::string(70000, 'a') + " 1\r\n", "-ERR 'maximum control line exceeded'\r\n", true},
      {"over-long line without end", c + "SUB " + std::string(70000, 'a'), "-ERR 'maximum control line exceeded'\r\n", true},
      {"client error verb", c + "-ERR 'oops'\r\n", "", true},
      // Errors that keep the connection open.
      {"invalid subscription subject", c + "SUB foo..bar 1\r\nPING\r\n", "-ERR 'Invalid Subject'\r\nPONG\r\n", false},
      {"wildcard not last", c + "SUB foo.>.bar 1\r\nPING\r\n", "-ERR 'Invalid Subject'\r\nPONG\r\n", false},
      {"unknown unsub sid", c + "UNSUB 99\r\nPING\r\n", "PONG\r\n", false},
      {"lower-case verbs", c + "ping\r\n", "PONG\r\n", false},
      {"bare newlines", c + "PING\nPING\n", "PONG\r\nPONG\r\n", false},
      {"tabs as separators", c + "SUB\tfoo\t1\r\nPUB\tfoo\t1\r\nx\r\nPING\r\n", "MSG foo 1 1\r\nx\r\nPONG\r\n", false},
      {"many spaces", c + "SUB   foo   1  \r\nPUB  foo   1 \r\nx\r\nPING\r\n", "MSG foo 1 1\r\nx\r\nPONG\r\n", false},
      {"duplicate sid", c + "SUB foo 1\r\nSUB foo 1\r\nPUB foo 1\r\nx\r\nPING\r\n", "MSG foo 1 1\r\nx\r\nPONG\r\n", false},
      {"zero payload", c + "SUB foo 1\r\nPUB foo 0\r\n\r\nPING\r\n", "MSG foo 1 0\r\n\r\nPONG\r\n", false},
      {"info and ok ignored", c + "INFO {}\r\n+OK\r\nPING\r\n", "PONG\r\n", false},
  };
  for (const auto& m : cases) {
    RawConn raw(srv->port());
    ASSERT_TRUE(raw.ok());
    raw.Send(m.input);
    std::string got = m.closes ? raw.ReadFor(1500ms) : raw.ReadUntil("PONG\r\n", 1500ms);
    // Looks a little further after the PONG: it picks up a second PONG, which the bare newlines
    // case expects, and shows any stray output that would otherwise go unnoticed.
    if (!m.closes) got += raw.ReadFor(100ms);
    EXPECT_EQ(raw.closed(), m.closes) << m.name << ": " << got;
    if (m.want_prefix.empty()) {
      // The standard server closes without a word; ours may say why.
      if (embedded()) {
        EXPECT_TRUE(got.empty() || got == unknown) << m.name << ": " << got;
      }
    } else {
      EXPECT_EQ(got, m.want_prefix) << m.name;
    }
  }
  // The server is fine after all of it.
  auto nc = Connect(srv->url());
  ASSERT_TRUE(nc);
  EXPECT_EQ(natsConnection_Flush(nc.get()), NATS_OK);
}

// The generator makes the mode the last part of the test name, for example
// Servers/Both.PublishSubscribe/Embedded, so a filter can pick the runs against one server.
INSTANTIATE_TEST_SUITE_P(Servers, Both, ::testing::Values(Mode::kEmbedded, Mode::kReference),
                         [](const ::testing::TestParamInfo<Mode>& i) { return i.param == Mode::kEmbedded ? "Embedded" : "Reference"; });

// Embedded-only: the embedding API and the statistics.

TEST(Embedded, PortZeroPicksAFreePort) {
  Options o;
  // Port 0 lets the operating system choose a free port; the number is known from port() once
  // Start has bound the listener.
  o.port = 0;
  std::string err;
  auto s = Server::Create(o, &err);
  ASSERT_TRUE(s) << err;
  EXPECT_EQ(s->port(), -1) << "no listener before start";
  ASSERT_TRUE(s->Start());
  ASSERT_TRUE(s->ReadyForConnections(1s));
  EXPECT_GT(s->port(), 0);
  EXPECT_EQ(s->ClientURL(), "nats://127.0.0.1:" + std::to_string(s->port()));
  auto nc = Connect(s->ClientURL());
  EXPECT_TRUE(nc);
}

TEST(Embedded, ListensOnIPv6Loopback) {
  Options o;
  o.host = "::1";
  o.port = 0;
  auto s = Server::Create(o, nullptr);
  if (!s->Start()) GTEST_SKIP() << "no IPv6 loopback here: " << s->start_error();
  // The address contains colons itself, so the URL needs brackets around it to keep the port
  // apart.
  EXPECT_EQ(s->ClientURL(), "nats://[::1]:" + std::to_string(s->port()));
  auto nc = Connect(s->ClientURL());
  ASSERT_TRUE(nc);
  auto sub = SubscribeSync(nc.get(), "v6");
  natsConnection_PublishString(nc.get(), "v6", "x");
  EXPECT_TRUE(NextMsg(sub.get()));
}

TEST(Embedded, CreateRefusesBadOptions) {
  struct Case {
    const char* name;
    // A plain function pointer is enough, as the lambdas capture nothing. Each one is applied to
    // fresh default options, so a single rule is broken per case and the message can be compared
    // in full.
    void (*mutate)(Options&);
    const char* want;
  };
  std::vector<Case> cases = {
      {"port", [](Options& o) { o.port = 70000; }, "invalid port 70000"},
      {"payload", [](Options& o) { o.max_payload = 0; }, "max_payload must be positive"},
      {"payload above pending",
       [](Options& o) {
         // Both limits are positive and acceptable on their own; only their relation is wrong, so
         // this reaches the check that compares them.
         o.max_payload = 2048;
         o.max_pending = 1024;
       },
       "max_payload (2048) cannot be higher than max_pending (1024)"},
      {"host", [](Options& o) { o.host.clear(); }, "no listening host"},
  };
  for (auto& c : cases) {
    Options o;
    c.mutate(o);
    std::string err;
    EXPECT_FALSE(Server::Create(o, &err)) << c.name;
    EXPECT_EQ(err, c.want) << c.name;
  }
}

TEST(Embedded, StartFailsWhenThePortIsTaken) {
  Options o;
  o.port = 0;
  auto first = Server::Create(o, nullptr);
  ASSERT_TRUE(first->Start());
  // The first server stays alive to the end of the test and keeps this port occupied.
  o.port = first->port();
  auto second = Server::Create(o, nullptr);
  EXPECT_FALSE(second->Start());
  EXPECT_FALSE(second->ReadyForConnections(200ms));
  EXPECT_NE(second->start_error().find("Error listening on port"), std::string::npos) << second->start_error();
  EXPECT_EQ(second->port(), -1);
  // After a failed start there is no listener to close, and stopping must still work, also the
  // second time.
  second->Shutdown();
  second->Shutdown();
}

TEST(Embedded, ShutdownClosesClientsAndIsIdempotent) {
  Options o;
  o.port = 0;
  auto never_started = Server::Create(o, nullptr);
  never_started->Shutdown();
  never_started->Shutdown();

  auto s = Server::Create(o, nullptr);
  ASSERT_TRUE(s->Start());
  ASSERT_TRUE(s->ReadyForConnections(1s));
  RawConn raw(s->port());
  raw.Send("CONNECT {}\r\nSUB x 1\r\nPING\r\n");
  // Waiting for the PONG makes sure that the server has taken the connection in before the count
  // is read.
  raw.ReadUntil("PONG\r\n", 1s);
  EXPECT_EQ(s->Varz().connections, 1);
  s->Shutdown();
  raw.ReadFor(1s);
  EXPECT_TRUE(raw.closed());
  EXPECT_EQ(s->port(), -1);
  EXPECT_FALSE(s->ReadyForConnections(10ms));
  s->Shutdown();
}

TEST(Embedded, ConnectionsAboveTheMaximumAreRefused) {
  Options o;
  o.port = 0;
  o.max_connections = 2;
  auto s = Server::Create(o, nullptr);
  ASSERT_TRUE(s->Start());
  RawConn a(s->port()), b(s->port());
  // Having read both INFO lines, the test knows that the two places are taken before the third
  // client connects.
  ASSERT_EQ(a.info().rfind("INFO ", 0), 0u);
  ASSERT_EQ(b.info().rfind("INFO ", 0), 0u);
  RawConn c(s->port());
  // info() holds the first line the server sent; for a refused client that is the error in place
  // of INFO.
  EXPECT_EQ(c.info(), "-ERR 'maximum connections exceeded'\r\n");
  c.ReadFor(500ms);
  EXPECT_TRUE(c.closed());
  a.Send("PING\r\n");
  EXPECT_EQ(a.ReadUntil("PONG\r\n", 1s), "PONG\r\n") << "the admitted ones are unharmed";
}

TEST(Embedded, StatisticsSnapshot) {
  Options o;
  o.port = 0;
  // Differs from the payload default checked below, so the snapshot has to report the configured
  // limit.
  o.max_pending = 8 * 1024 * 1024;
  auto s = Server::Create(o, nullptr);
  ASSERT_TRUE(s->Start());
  {
    auto a = Connect(s->ClientURL());
    auto b = Connect(s->ClientURL());
    auto sub1 = SubscribeSync(b.get(), "stats.>");
    auto sub2 = SubscribeSync(b.get(), "stats.x");
    natsConnection_Flush(b.get());
    for (int i = 0; i < 10; ++i) natsConnection_Publish(a.get(), "stats.x", "12345", 5);
    natsConnection_Flush(a.get());
    // Takes ten messages from each subscription in turn, odd rounds from sub1 and even ones from
    // sub2.
    for (int i = 0; i < 20; ++i) NextMsg(i % 2 ? sub1.get() : sub2.get(), 1000);
    // The outgoing counters may trail the delivery for a moment, so this polls for up to 1 s
    // before the snapshot is taken.
    for (int i = 0; i < 100 && s->Varz().out_msgs < 20; ++i) std::this_thread::sleep_for(10ms);
    Stats st = s->Varz();
    EXPECT_EQ(st.connections, 2);
    EXPECT_EQ(st.total_connections, 2);
    EXPECT_EQ(st.subscriptions, 2);
    EXPECT_EQ(st.in_msgs, 10);
    // Ten messages of five bytes make 50; both subscriptions match stats.x, so 20 messages and 100
    // bytes go out. The figures count payload only, without subjects or protocol lines.
    EXPECT_EQ(st.in_bytes, 50);
    EXPECT_EQ(st.out_msgs, 20);
    EXPECT_EQ(st.out_bytes, 100);
    EXPECT_EQ(st.max_payload, kDefaultMaxPayload);
    EXPECT_EQ(st.max_pending, 8 * 1024 * 1024);
    EXPECT_EQ(st.routes, 0);
    EXPECT_EQ(st.remotes, 0);
    EXPECT_EQ(st.version, kServerVersion);
    EXPECT_EQ(st.proto, 1);
  }
  // The clients went with the block above, but the server notices a closed socket in its own time.
  // The running count falls to 0 while the total stays at 2.
  for (int i = 0; i < 100 && s->Varz().connections != 0; ++i) std::this_thread::sleep_for(10ms);
  Stats st = s->Varz();
  EXPECT_EQ(st.connections, 0);
  EXPECT_EQ(st.total_connections, 2);
  EXPECT_EQ(st.subscriptions, 0) << "closed clients' subscriptions are gone";
}

// Collects the lines of all levels in one text, each with its level in front, so a test can search
// for "debug " or "trace ". The mutex is needed because the server may log from its I/O threads
// while the test thread reads.
class RecordingLogger : public Logger {
 public:
  void Notice(std::string_view l) override { Add("notice", l); }
  void Warn(std::string_view l) override { Add("warn", l); }
  void Error(std::string_view l) override { Add("error", l); }
  void Fatal(std::string_view l) override { Add("fatal", l); }
  void Debug(std::string_view l) override { Add("debug", l); }
  void Trace(std::string_view l) override { Add("trace", l); }
  std::string All() {
    std::lock_guard lock(mu_);
    return text_;
  }

 private:
  void Add(const char* level, std::string_view l) {
    std::lock_guard lock(mu_);
    text_ += std::string(level) + " " + std::string(l) + "\n";
  }
  std::mutex mu_;
  std::string text_;
};

TEST(Embedded, LoggingHonoursSwitchesAndHidesSecrets) {
  for (bool verbose : {false, true}) {
    Options o;
    o.port = 0;
    auto s = Server::Create(o, nullptr);
    auto log = std::make_shared<RecordingLogger>();
    s->SetLogger(log, verbose, verbose);
    ASSERT_TRUE(s->Start());
    {
      RawConn raw(s->port());
      raw.Send("CONNECT {\"user\":\"bob\",\"pass\":\"hunter2\",\"auth_token\":\"s3cr3t\"}\r\nSUB a 1\r\nPING\r\n");
      raw.ReadUntil("PONG\r\n", 1s);
    }
    // Stopping the server ends its threads first, so the text read next is complete.
    s->Shutdown();
    std::string all = log->All();
    EXPECT_NE(all.find("notice Server is ready"), std::string::npos) << all;
    // Checked in both rounds, since the CONNECT line with the password is most likely to show up
    // once tracing is on.
    EXPECT_EQ(all.find("hunter2"), std::string::npos) << all;
    EXPECT_EQ(all.find("s3cr3t"), std::string::npos) << all;
    // Comparing with `verbose` covers both directions: no such lines with the switch off, at least
    // one with it on.
    EXPECT_EQ(all.find("debug ") != std::string::npos, verbose) << all;
    EXPECT_EQ(all.find("trace ") != std::string::npos, verbose) << all;
  }
}

TEST(Embedded, ManyPublishersKeepPerPublisherOrder) {
  Options o;
  o.port = 0;
  auto s = Server::Create(o, nullptr);
  ASSERT_TRUE(s->Start());
  auto subc = Connect(s->ClientURL());
  auto sub = SubscribeSync(subc.get(), "order.*");
  // Up to 4 times 5000 messages can queue in the client, because reading starts only after the
  // publishers have finished; a limit could drop some and look like a gap in the order.
  natsSubscription_SetPendingLimits(sub.get(), -1, -1);
  natsConnection_Flush(subc.get());
  constexpr int kPubs = 4, kEach = 5000;
  std::vector<std::thread> threads;
  for (int p = 0; p < kPubs; ++p) {
    // `p` is copied because the loop goes on changing it; what is captured by reference lives
    // until the threads are joined.
    threads.emplace_back([&, p] {
      auto nc = Connect(s->ClientURL());
      std::string subj = "order." + std::to_string(p);
      for (int i = 0; i < kEach; ++i) {
        std::string body = std::to_string(i);
        natsConnection_PublishString(nc.get(), subj.c_str(), body.c_str());
      }
      // Makes sure that the server has received everything before this connection goes out of
      // scope with the thread.
      natsConnection_Flush(nc.get());
    });
  }
  for (auto& t : threads) t.join();
  // The next number expected from each publisher. Messages of different publishers may mix freely;
  // only the order within one subject is checked.
  std::vector<int> next(kPubs, 0);
  int total = 0;
  while (total < kPubs * kEach) {
    auto m = NextMsg(sub.get(), 2000);
    ASSERT_TRUE(m) << "after " << total;
    // "order." takes the positions 0 to 5, so position 6 is the publisher's digit. This works for
    // up to ten publishers.
    int p = natsMsg_GetSubject(m.get())[6] - '0';
    // The bodies count up from 0, so a lost, repeated or swapped message shows at the first number
    // that does not fit.
    ASSERT_EQ(std::stoi(Data(m.get())), next[p]) << "publisher " << p;
    ++next[p];
    ++total;
  }
}

}  // namespace
}  // namespace vesk::natsserver::testing
