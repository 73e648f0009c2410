// Unary calls and publications against a real NATS server.
#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "client/api/busrpc/testing_helpers.h"

namespace vesk::busrpc {
namespace {

using namespace std::chrono_literals;
using testing::Connect;
using testing::LogCapture;
using testing::Serve;
using testing::UniqueService;
using utils::Error;

// A server method "echo" that answers its HeartBeat back, "fail" that
// returns the failure "x", "raise" that throws "x".
void EchoService(RPCRequest& req, const Msg& m) {
  // The closure set below runs after this function has returned, so it shares ownership of the
  // message and copies bad and method instead of referring to them or to req.
  auto in = std::make_shared<::busrpc::HeartBeat>();
  Error bad = DecodeMessage(req.encoding, m.data, in.get());
  std::string method = req.method_token;
  req.server_call = [in, bad, method](const utils::Context& ctx) -> CallResult {
    // A decoding failure is kept until the call runs, and is tested before the method name, so an
    // undecodable body gives the same answer for every method.
    if (bad) return {nullptr, Error::New("bad request received: " + bad.message())};
    if (method == "fail") return {nullptr, Error::New("x")};
    if (method == "raise") throw std::runtime_error("x");
    if (method == "param") {
      auto out = std::make_unique<::busrpc::Error>();
      out->set_message(ServiceParameter(ctx, "actorID"));
      return {std::move(out), Error()};
    }
    return {std::make_unique<::busrpc::HeartBeat>(*in), Error()};
  };
  // Set while the request is being prepared; the closure reads it back through its context, which
  // is how "A" reaches the caller.
  if (method == "param") req.service_parameters["actorID"] = "A";
}

TEST(CallMethod, EchoInBothEncodings) {
  auto nc = Connect();
  std::string svc = UniqueService();
  auto sub = Serve(nc, svc, EchoService);
  for (std::string enc : {"protobuf", "json"}) {
    ::busrpc::HeartBeat in, out;
    // True differs from the field's initial value, so an answer that lost the field would show.
    // Both messages are new for each encoding, so the first pass cannot satisfy the second.
    in.set_lastbeat(true);
    ASSERT_FALSE(CallMethod(in, &out, *nc, svc + ".echo", 5s, enc)) << enc;
    EXPECT_TRUE(out.lastbeat()) << enc;
  }
}

TEST(CallMethod, ReturnedFailureIsAClientErrorInJSON) {
  auto nc = Connect();
  std::string svc = UniqueService();
  auto sub = Serve(nc, svc, EchoService);
  // The raw answer, as a bare request sees it.
  auto raw = nc->Request(svc + ".fail.json", "{}", 5s);
  ASSERT_TRUE(raw.ok()) << raw.error().message();
  // The type is left out here, while the raise test shows it for SERVER: CLIENT is the default
  // value, and the decoder gives it back when the field is absent.
  EXPECT_EQ(raw->data, R"({"__error__":{"message":"x"}})");

  ::busrpc::HeartBeat in, out;
  Error err = CallMethod(in, &out, *nc, svc + ".fail", 5s, "json");
  EXPECT_EQ(err.message(), "CLIENT error: x");
  ASSERT_NE(AsRPCError(err), nullptr);
  EXPECT_EQ(AsRPCError(err)->type(), ::busrpc::Error::CLIENT);
}

TEST(CallMethod, RaisedFailureIsAServerErrorAndTheServerGoesOn) {
  // Declared first so that it is destroyed last, after the subscription and the connection that
  // may still log.
  LogCapture logs;
  auto nc = Connect();
  std::string svc = UniqueService();
  auto sub = Serve(nc, svc, EchoService);
  ::busrpc::HeartBeat in, out;
  // The exception's what() text becomes the message, and the type tells a raised failure from a
  // returned one: "SERVER error: x" against "CLIENT error: x".
  EXPECT_EQ(CallMethod(in, &out, *nc, svc + ".raise", 5s, "protobuf").message(), "SERVER error: x");
  auto raw = nc->Request(svc + ".raise.json", "{}", 5s);
  ASSERT_TRUE(raw.ok());
  EXPECT_EQ(raw->data, R"({"__error__":{"type":"SERVER","message":"x"}})");
  EXPECT_TRUE(logs.Has(" Caught panic: x\n"));
  EXPECT_TRUE(logs.Has("raise handler failed: SERVER error: x"));
  in.set_lastbeat(true);
  ASSERT_FALSE(CallMethod(in, &out, *nc, svc + ".echo", 5s, "protobuf"));
  EXPECT_TRUE(out.lastbeat());
}

TEST(CallMethod, ServiceParameterReachesTheServerMethod) {
  auto nc = Connect();
  std::string svc = UniqueService();
  auto sub = Serve(nc, svc, EchoService);
  ::busrpc::HeartBeat in;
  ::busrpc::Error out;
  ASSERT_FALSE(CallMethod(in, &out, *nc, svc + ".param", 5s, "protobuf"));
  EXPECT_EQ(out.message(), "A");
  // A context that comes from no request holds no parameters, and the lookup then gives an empty
  // string, not a failure.
  EXPECT_EQ(ServiceParameter(utils::Context::Background(), "actorID"), "");
}

TEST(CallMethod, UndeclaredJSONFieldIsABadRequest) {
  auto nc = Connect();
  std::string svc = UniqueService();
  auto sub = Serve(nc, svc, EchoService);
  // Sent as a bare request because a HeartBeat cannot hold an undeclared field, so CallMethod
  // could not produce this body.
  auto raw = nc->Request(svc + ".echo.json", R"({"nope":1})", 5s);
  ASSERT_TRUE(raw.ok());
  ::busrpc::HeartBeat out;
  Error err = DecodeReply("json", raw->data, &out);
  // rfind from position 0 is a prefix test; what follows is the decoder's own wording, which is
  // left open.
  EXPECT_EQ(err.message().rfind("CLIENT error: bad request received: ", 0), 0u) << err.message();
}

TEST(CallMethod, NoRespondersTimeoutAndInvalidEncoding) {
  LogCapture logs;
  auto nc = Connect();
  std::string svc = UniqueService();
  ::busrpc::HeartBeat in, out;
  // With no subscriber the server reports it at once, so this returns without using up its 5 s.
  EXPECT_EQ(CallMethod(in, &out, *nc, svc + ".nobody", 5s, "protobuf"), ErrNoResponders);
  EXPECT_TRUE(logs.Has("busrpc: nats request failed: nats: no responders available for request"));

  // A listener that never answers.
  auto silent = nc->SubscribeSync(svc + ".silent");
  ASSERT_TRUE(silent.ok());
  // The round trip makes sure the server knows the subscription before the request arrives.
  // Without it the call could end in ErrNoResponders instead of timing out.
  ASSERT_FALSE(nc->Flush());
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(CallMethod(in, &out, *nc, svc + ".silent", 300ms, "protobuf"), ErrTimeout);
  // Shows that the call really waited; the 50 ms below the time-out leaves room for timer
  // rounding.
  EXPECT_GE(std::chrono::steady_clock::now() - start, 250ms);

  // The wildcard takes every subject below the service, so a message would be seen whatever suffix
  // it was sent with.
  auto seen = nc->SubscribeSync(svc + ".>");
  ASSERT_TRUE(seen.ok());
  ASSERT_FALSE(nc->Flush());
  // Encoding names are case-sensitive, and the check comes before anything is sent.
  EXPECT_EQ(CallMethod(in, &out, *nc, svc + ".x", 1s, "JSON").message(), "Invalid encoding: JSON");
  EXPECT_EQ((*seen)->NextMsg(200ms).error(), ErrTimeout);  // nothing was published
}

TEST(CallMethod, NoReplyOnlyPublishes) {
  auto nc = Connect();
  std::string svc = UniqueService();
  ::busrpc::HeartBeat in;
  ::busrpc::NoReply none;
  // A NoReply output turns the call into a plain publication, so the absence of listeners is no
  // error here, unlike in a call that wants an answer.
  EXPECT_FALSE(CallMethod(in, &none, *nc, svc + ".announce", 1s, "protobuf"));  // nobody listens

  // JSON calls add ".json" to the subject, so this listens on the full name and not on the one
  // given to CallMethod.
  auto seen = nc->SubscribeSync(svc + ".announce.json");
  ASSERT_TRUE(seen.ok());
  ASSERT_FALSE(nc->Flush());
  in.set_lastbeat(true);
  ASSERT_FALSE(CallMethod(in, &none, *nc, svc + ".announce", 1s, "json"));
  auto m = (*seen)->NextMsg(2s);
  ASSERT_TRUE(m.ok());
  EXPECT_EQ(m->data, R"({"lastbeat":true})");
  EXPECT_EQ(m->reply, "");
}

TEST(Answer, ClientErrorWithNothingSetStillCarriesAMessage) {
  auto nc = Connect();
  std::string svc = UniqueService();
  auto sub = Serve(nc, svc, [](RPCRequest& req, const Msg&) {
    req.server_call = [](const utils::Context&) {
      return CallResult{nullptr, NewRPCError(::busrpc::Error::CLIENT, "")};
    };
  });
  auto raw = nc->Request(svc + ".empty", "", 5s);
  ASSERT_TRUE(raw.ok());
  // The string is built by length because a "\0" literal would stop at its terminator and compare
  // as an empty string.
  EXPECT_NE(raw->data, std::string(1, '\0'));
  ::busrpc::Void out;
  EXPECT_EQ(DecodeReply("protobuf", raw->data, &out).message(), "CLIENT error: unknown error");
}

TEST(Execute, AfterReplyHookSeesOutcome) {
  auto nc = Connect();
  std::string svc = UniqueService();
  // Guards seen, which the hook fills on another thread. Both are declared before sub, so the
  // subscription that refers to them is destroyed first.
  std::mutex mu;
  std::vector<std::pair<bool, bool>> seen;
  auto sub = Serve(nc, svc, [&](RPCRequest& req, const Msg& m) {
    EchoService(req, m);
    if (req.method_token == "announce") req.no_reply = true;
    req.after_reply = [&](const RPCRequest&, bool ok, bool answered) {
      std::lock_guard lk(mu);
      seen.emplace_back(ok, answered);
    };
  });
  ::busrpc::HeartBeat in, out;
  ASSERT_FALSE(CallMethod(in, &out, *nc, svc + ".echo", 5s, "protobuf"));
  ASSERT_TRUE(CallMethod(in, &out, *nc, svc + ".fail", 5s, "protobuf"));
  // No reply subject: the answer cannot go out.
  ASSERT_FALSE(nc->Publish(svc + ".echo", ""));
  ::busrpc::NoReply none;
  ASSERT_FALSE(CallMethod(in, &none, *nc, svc + ".announce", 5s, "protobuf"));
  ASSERT_FALSE(nc->Flush());
  // Hooks may run after the caller has its answer, so the test polls for at most 100 x 20 ms = 2
  // s. The inner scope releases the lock before each sleep, or the hook could not append.
  for (int i = 0; i < 100; ++i) {
    {
      std::lock_guard lk(mu);
      if (seen.size() == 4) break;
    }
    std::this_thread::sleep_for(20ms);
  }
  std::lock_guard lk(mu);
  // Must stop the test on a mismatch, since the lines below index up to seen[3].
  ASSERT_EQ(seen.size(), 4u);
  EXPECT_EQ(seen[0], std::make_pair(true, true));
  // The method failed, yet its error was sent as an answer: the two flags are independent.
  EXPECT_EQ(seen[1], std::make_pair(false, true));
  // The bare publication had no reply subject, so the method succeeded but its answer could not be
  // delivered.
  EXPECT_EQ(seen[2], std::make_pair(true, false));
  // With no_reply set nothing is owed to the caller, and that counts as answered.
  EXPECT_EQ(seen[3], std::make_pair(true, true));
}

TEST(Subscription, RequestFromManyThreadsAndDestroyInsideCallback) {
  auto nc = Connect();
  std::string svc = UniqueService();
  auto sub = Serve(nc, svc, EchoService);
  std::atomic<int> ok{0};
  std::vector<std::thread> ts;
  for (int t = 0; t < 8; ++t) {
    ts.emplace_back([&] {
      for (int i = 0; i < 50; ++i) {
        ::busrpc::HeartBeat in, out;
        // Alternating values let an answer handed to the wrong call show up as a mismatch, which a
        // constant value would hide.
        in.set_lastbeat(i % 2 == 0);
        if (!CallMethod(in, &out, *nc, svc + ".echo", 5s, "protobuf") && out.lastbeat() == in.lastbeat()) ++ok;
      }
    });
  }
  for (auto& t : ts) t.join();
  // 8 threads x 50 calls, each with the right value.
  EXPECT_EQ(ok.load(), 400);

  // A subscription may end itself from its own callback without hanging.
  std::unique_ptr<Subscription> self;
  std::atomic<bool> done{false};
  std::mutex mu;
  auto s = nc->Subscribe(svc + ".self", [&](Msg) {
    std::lock_guard lk(mu);
    // This destroys the subscription whose callback is running. Its destructor compares the
    // current thread with the one OnMsg stored and skips the wait for completion, which cannot
    // come before this callback returns.
    self.reset();
    done = true;
  });
  ASSERT_TRUE(s.ok());
  {
    std::lock_guard lk(mu);
    // The result gives up ownership, so self is the only owner and its reset really destroys the
    // subscription. This happens before the publication, so the callback never finds self empty.
    self = std::move(s.value());
  }
  ASSERT_FALSE(nc->Publish(svc + ".self", "x"));
  // Waits about 1 s at most, less than the destructor's 10 s bound, so a destructor that waited on
  // its own callback would fail the test.
  for (int i = 0; i < 100 && !done; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(done);
}

TEST(CallMethodContext, AnswersTimesOutAndCancels) {
  auto nc = Connect();
  std::string svc = UniqueService();
  auto sub = Serve(nc, svc, EchoService);
  ::busrpc::HeartBeat in, out;
  in.set_lastbeat(true);
  auto bg = utils::Context::Background();
  ASSERT_FALSE(CallMethod(bg, in, &out, *nc, svc + ".echo", 5s, "json"));
  EXPECT_TRUE(out.lastbeat());
  EXPECT_EQ(CallMethod(bg, in, &out, *nc, svc + ".fail", 5s, "protobuf").message(), "CLIENT error: x");
  // There is no dot after svc, so this names a different service. EchoService echoes for method
  // names it does not know, so a subject inside the service would be answered.
  EXPECT_EQ(CallMethod(bg, in, &out, *nc, svc + "none.x", 5s, "protobuf"), ErrNoResponders);

  auto silent = nc->SubscribeSync(svc + "q.silent");
  ASSERT_TRUE(silent.ok());
  ASSERT_FALSE(nc->Flush());
  EXPECT_EQ(CallMethod(bg, in, &out, *nc, svc + "q.silent", 200ms, "protobuf"), ErrTimeout);
  // The context's deadline cuts a longer time-out short.
  auto [short_ctx, c1] = utils::Context::WithTimeout(bg, 200ms);
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(CallMethod(short_ctx, in, &out, *nc, svc + "q.silent", 5s, "protobuf"), ErrTimeout);
  // The bound lies between the context's 200 ms and the call's 5 s, so it tells which of the two
  // ended the wait.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);

  auto [ctx, cancel] = utils::Context::WithCancel(bg);
  // The init capture gives the thread its own copy; before C++20 a structured binding cannot be
  // captured by name.
  std::thread canceller([cancel = cancel] {
    std::this_thread::sleep_for(200ms);
    cancel();
  });
  start = std::chrono::steady_clock::now();
  EXPECT_EQ(CallMethod(ctx, in, &out, *nc, svc + "q.silent", 5s, "protobuf"), ErrCallCanceled);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  canceller.join();
  // Already done: nothing is sent.
  while ((*silent)->NextMsg(50ms).ok()) {
  }
  // The loop above removed what the three earlier calls left on this subject, so a message found
  // now could come only from this call.
  EXPECT_EQ(CallMethod(ctx, in, &out, *nc, svc + "q.silent", 5s, "protobuf"), ErrCallCanceled);
  EXPECT_EQ((*silent)->NextMsg(200ms).error(), ErrTimeout);
}

// The restricting server refuses what a connection may not publish or
// subscribe; the caller gets the refusal, not its time-out (30 s, longer
// than the test may take).
TEST(Refusal, ARefusedCallFailsWithTheServersText) {
  auto& server = testing::TestNatsServer::Restricting();
  auto open = Connect(server);
  std::string svc = "open." + UniqueService();
  auto sub = Serve(open, svc, EchoService);
  // The calls come from another connection, and the server keeps no order between connections: the
  // subscription must be registered before they start.
  ASSERT_FALSE(open->Flush());
  auto nc = testing::ConnectRestricted({"open.>"}, {"_INBOX.>"});
  ::busrpc::HeartBeat in, out;
  auto bg = utils::Context::Background();
  struct Case {
    // The plain subject is what the call registers, the quoted one what the server prints.
    // RefusedSubject has to undo the escapes, turning shut.q\"uote back into shut.q"uote, to find
    // the pending call, while the error keeps the server's text.
    std::string subject, quoted;
  } cases[] = {
      {"shut.plain", R"("shut.plain")"},
      {"shut.q\"uote", R"("shut.q\"uote")"},
      {"shut.back\\slash", R"("shut.back\\slash")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.subject);
    Error err = CallMethod(bg, in, &out, *nc, c.subject, 30s, "protobuf");
    // The message is the server's own text, so the kind of failure is recognised by its cause, not
    // by comparing with ErrPermissionViolation.
    EXPECT_TRUE(err.Is(ErrPermissionViolation)) << err.message();
    EXPECT_EQ(err.message(), "Permissions Violation for Publish to " + c.quoted);
  }
  // The refusals named other subjects: a call it may make still answers.
  in.set_lastbeat(true);
  ASSERT_FALSE(CallMethod(bg, in, &out, *nc, svc + ".echo", 30s, "protobuf"));
  EXPECT_TRUE(out.lastbeat());

  // A reply inbox it may not subscribe: the refusal names the inbox.
  auto deaf = testing::ConnectRestricted({"open.>"}, {"elsewhere.>"});
  // The publication itself is allowed here. A refused subscription is matched against the reply
  // subject of the pending calls, not against the subject they publish to.
  Error err = CallMethod(bg, in, &out, *deaf, svc + ".echo", 30s, "protobuf");
  EXPECT_TRUE(err.Is(ErrPermissionViolation)) << err.message();
  EXPECT_EQ(err.message().rfind("Permissions Violation for ", 0), 0u) << err.message();
  EXPECT_NE(err.message().find("\"_INBOX."), std::string::npos) << err.message();
}

// Refusals that come together are each matched to their own call: read
// from a buffer that the next refusal overwrites, one would fail another
// call (or none) and leave its own to its time-out.
TEST(Refusal, RefusalsTogetherEachFailTheirOwnCall) {
  testing::TestNatsServer::Restricting();
  auto nc = testing::ConnectRestricted({"open.>"}, {"_INBOX.>"});
  constexpr int kThreads = 8, kCalls = 20;
  // One list per thread needs no lock, as the lists are read only after the joins.
  std::vector<std::string> wrong[kThreads];
  std::vector<std::thread> callers;
  for (int t = 0; t < kThreads; ++t) {
    callers.emplace_back([&, t] {
      ::busrpc::HeartBeat in, out;
      for (int i = 0; i < kCalls; ++i) {
        // Each call has its own subject, such as shut.t3.c7, because a refusal fails every pending
        // call registered under the subject it names.
        const std::string subject = "shut.t" + std::to_string(t) + ".c" + std::to_string(i);
        Error err = CallMethod(utils::Context::Background(), in, &out, *nc, subject, 3s, "protobuf");
        // Both are checked: the cause alone would also accept a refusal meant for another call. A
        // lost refusal ends in a time-out after 3 s and is recorded too.
        if (!err.Is(ErrPermissionViolation) ||
            err.message() != "Permissions Violation for Publish to \"" + subject + "\"") {
          wrong[t].push_back(subject + ": " + err.message());
        }
      }
    });
  }
  for (auto& c : callers) c.join();
  for (int t = 0; t < kThreads; ++t) {
    // The streamed text is evaluated only when the expectation fails, so front() is not called on
    // an empty list.
    EXPECT_TRUE(wrong[t].empty()) << wrong[t].size() << " of thread " << t << ", first " << wrong[t].front();
  }
}

TEST(Connection, ClosedConnectionErrors) {
  auto nc = Connect();
  nc->Close();
  EXPECT_EQ(nc->Publish("a.b", "x"), ErrConnectionClosed);
  ::busrpc::HeartBeat in, out;
  // The closed connection is reported as such, not as a time-out or as missing responders.
  EXPECT_EQ(CallMethod(in, &out, *nc, "a.b", 1s, "protobuf"), ErrConnectionClosed);
}

}  // namespace
}  // namespace vesk::busrpc
