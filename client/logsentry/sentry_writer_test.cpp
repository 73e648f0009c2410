/*
 * Checks the path of a log line from text to Sentry event. getLevel and buildEvent are called
 * directly on literal lines; the SentryWriter tests then push lines through a real hub and client
 * to a StoreServer, with a BufferWriter as the next stage, so that both ends can be compared.
 * Sending happens apart from writing, so a test has to flush the hub, close the writer or wait on
 * the store before it reads the events.
 */
#include "client/logsentry/sentry_writer.h"

#include <gtest/gtest.h>

#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <thread>

#include "client/logger/logger.h"
#include "sentry/testing/store_server.h"
#include "utils/text.h"

namespace vesk::logsentry {
namespace {

using namespace std::chrono_literals;
using logger::Level;
using nlohmann::json;

using sentry::testing::StoreServer;

// Builds a hub whose client is already started, so captured events can leave at once. The two
// scope tags come back in the masking test as tags of the event. log receives the client's own
// lines, and a small queue_size or a long http_timeout lets a test fill the queue and keep it
// full.
std::shared_ptr<sentry::Hub> MakeHub(const std::string& dsn, size_t queue_size = 100,
                                     std::function<void(std::string_view)> log = nullptr,
                                     std::chrono::milliseconds http_timeout = 2s) {
  sentry::ClientOptions o{.dsn = dsn, .release = "3.5.0", .environment = "test"};
  o.queue_size = queue_size;
  o.log = std::move(log);
  o.http_timeout = http_timeout;
  auto c = sentry::Client::New(std::move(o));
  EXPECT_TRUE(c.ok());
  std::shared_ptr<sentry::Client> client(std::move(c.value()));
  client->Start();
  return std::make_shared<sentry::Hub>(client,
                                       sentry::Scope{{{"vesk.instance", "vesk"}, {"vesk.production", "false"}}});
}

// A logger of the daemon's shape writing through the forwarder into a buffer.
struct LoggedDaemon {
  // Shared with the logger as its output, so a test can read what came out behind the forwarder.
  // The default initialiser runs before the constructor body, which already hands out to the
  // logger options.
  std::shared_ptr<logger::BufferWriter> out = std::make_shared<logger::BufferWriter>();
  logger::BaseLogger log;
  // The component is added through With, so it is on every line of this logger and stands after
  // the app: level, app, component, then the members of the single call, then the message. The
  // masking test compares a whole line and relies on this order.
  explicit LoggedDaemon(std::shared_ptr<const sentry::Hub> hub) {
    logger::LoggerOptions o{.App = "veskd", .Output = out, .WrapOutput = GetSentryOutputMiddleware(std::move(hub))};
    log = logger::GetLogger(o).logger.With().Str("component", "vesk").Logger();
  }
};

// Covers the limits of reading the level without parsing the JSON. With two level members the
// first one counts, so info wins over the later error. A line that ends right after the marker has
// no byte to look at and gives warn, as do the empty line and the unknown word "notice"; such
// lines are therefore forwarded rather than lost.
TEST(GetLevel, FromTheLine) {
  struct Case {
    std::string_view line;
    Level want;
  } cases[] = {
      {R"({"level":"debug","message":"x"})", Level::Debug},
      {R"({"level":"info"})", Level::Info},
      {R"({"level":"trace"})", Level::Trace},
      {R"({"level":"warn"})", Level::Warn},
      {R"({"level":"error"})", Level::Error},
      {R"({"level":"fatal"})", Level::Fatal},
      {R"({"level":"panic"})", Level::Panic},
      {R"({"message":"no level"})", Level::Warn},
      {R"({"level":"notice"})", Level::Warn},
      {R"({"level":")", Level::Warn},
      {R"({"app":"x","level":"info","level":"error"})", Level::Info},
      {"", Level::Warn},
  };
  for (const auto& c : cases) EXPECT_EQ(getLevel(c.line), c.want) << c.line;
}

TEST(BuildEvent, MembersMapToTheEvent) {
  struct Case {
    const char* name;
    std::string line;
    std::string message;
    std::string level;
    json extra;  // members that must be there
  } cases[] = {
      {"error then message",
       R"({"level":"warn","error":"boom","message":"failed"})",
       "failed",
       "warning",
       {{"error", "boom"}}},
      {"message then error",
       R"({"message":"failed","error":"boom","level":"error"})",
       "failed",
       "error",
       {{"error", "boom"}}},
      {"error alone", R"({"level":"error","error":"boom"})", "boom", "error", {{"error", "boom"}}},
      {"empty message then error", R"({"message":"","error":"boom"})", "boom", "", {{"error", "boom"}}},
      {"other level unchanged", R"({"level":"panic","message":"m"})", "m", "panic", json::object()},
      {"api tag and operation",
       R"({"api-tag":"control","api-operation-id":"listAccounts","message":"m"})",
       "control/listAccounts: m",
       "",
       {{"api-tag", "control"}, {"api-operation-id", "listAccounts"}}},
      {"operation without tag", R"({"api-operation-id":"op","message":"m"})", "/op: m", "", json::object()},
      {"operation not a text",
       R"({"api-tag":3,"api-operation-id":42,"message":"m"})",
       "/42: m",
       "",
       {{"api-operation-id", 42}}},
      {"request method and url",
       R"({"message":"m","request":{"method":"GET","url":"http://127.0.0.1/x","headers":{"Accept":"*/*"}}})",
       "GET http://127.0.0.1/x: m", "", json::object()},
      {"request without method", R"({"message":"m","request":{"url":"http://127.0.0.1/x"}})", "m", "", json::object()},
      {"extras of every kind",
       R"({"message":"m","time":"2026-01-01T00:00:00Z","n":1.5,"b":true,"z":null,"a":[1,"x"],"o":{"k":"v"}})",
       "m",
       "",
       {{"time", "2026-01-01T00:00:00Z"},
        {"n", 1.5},
        {"b", true},
        {"z", nullptr},
        {"a", {1, "x"}},
        {"o", {{"k", "v"}}}}},
  };
  for (const auto& c : cases) {
    auto ev = buildEvent(c.line);
    ASSERT_TRUE(ev.has_value()) << c.name;
    EXPECT_EQ(ev->message, c.message) << c.name;
    EXPECT_EQ(ev->level, c.level) << c.name;
    // Only the listed extras are compared, so an event may carry more than a case names. The error
    // stays among the extras even when it also serves as the message.
    for (auto it = c.extra.begin(); it != c.extra.end(); ++it) {
      EXPECT_EQ(ev->extra[it.key()], it.value()) << c.name << ": " << it.key();
    }
    // Both members have fields of their own in the event and must not appear a second time as
    // extras.
    EXPECT_FALSE(ev->extra.contains("message")) << c.name;
    EXPECT_FALSE(ev->extra.contains("level")) << c.name;
  }
}

// Covers the three nested objects that get fields of their own in the event. A member of user
// other than the id is kept as a dotted extra, here "user.name", while the user and request
// objects themselves do not stay in the extras.
TEST(BuildEvent, UserRequestAndException) {
  // The line ends in a newline, as the lines of the logger do, which must not make it unreadable.
  auto ev = buildEvent(R"({"level":"error","user":{"id":"u1","name":"alice"},)"
                       R"("request":{"method":"POST","url":"http://127.0.0.1/a","query_string":"q=1","data":{"x":1},)"
                       R"("cookies":"s=1","headers":{"Authorization":"Bearer t"},"env":{"REMOTE_ADDR":"127.0.0.1"}},)"
                       R"("exception":{"type":"RuntimeError","value":"boom","module":"m","thread_id":7,)"
                       R"("stacktrace":{"frames":[]},"mechanism":{"type":"generic"}},"message":"m"})"
                       "\n");
  ASSERT_TRUE(ev.has_value());
  EXPECT_EQ(ev->user.id, "u1");
  EXPECT_EQ(ev->extra["user.name"], "alice");
  EXPECT_FALSE(ev->extra.contains("user"));
  EXPECT_FALSE(ev->extra.contains("request"));
  EXPECT_EQ(ev->request.method, "POST");
  EXPECT_EQ(ev->request.query_string, "q=1");
  EXPECT_EQ(ev->request.data, json({{"x", 1}}));
  EXPECT_EQ(ev->request.cookies, "s=1");
  EXPECT_EQ(ev->request.headers.at("Authorization"), "Bearer t");
  EXPECT_EQ(ev->request.env.at("REMOTE_ADDR"), "127.0.0.1");
  ASSERT_EQ(ev->exception.size(), 1u);
  EXPECT_EQ(ev->exception[0].type, "RuntimeError");
  EXPECT_EQ(ev->exception[0].value, "boom");
  // The line holds the number 7; the event keeps thread ids as text.
  EXPECT_EQ(ev->exception[0].thread_id, "7");
  EXPECT_EQ(ev->exception[0].mechanism, json({{"type", "generic"}}));
  EXPECT_EQ(ev->message, "POST http://127.0.0.1/a: m");
}

// Separates two kinds of refusal. Text that is not a JSON object is normal output of a terminal
// logger and is dropped without a word. A line that starts as an object but is broken, or has a
// member of the wrong type, gives up the whole event and prints the reason.
TEST(BuildEvent, UnreadableLines) {
  struct Case {
    const char* name;
    std::string line;
    bool printed;  // "Error building sentry obj ..." on standard output
  } cases[] = {
      {"terminal text", "12:00:00 ERR something failed component=vesk\n", false},
      {"array", R"(["level","error"])", false},
      {"empty", "", false},
      {"broken json", R"({"level":"error","message":)", true},
      {"message not a text", R"({"level":"error","message":3})", true},
      {"error not a text", R"({"error":{"x":1}})", true},
      {"user id not a text", R"({"user":{"id":5}})", true},
      {"user not an object", R"({"user":"u1"})", true},
      {"header not a text", R"({"request":{"headers":{"A":1}}})", true},
      {"stacktrace not an object", R"({"exception":{"stacktrace":"x"}})", true},
  };
  for (const auto& c : cases) {
    // Capturing surrounds just the call under test and ends before the expectations, so their own
    // failure output is not taken for output of buildEvent.
    testing::internal::CaptureStdout();
    auto ev = buildEvent(c.line);
    std::string printed = testing::internal::GetCapturedStdout();
    EXPECT_FALSE(ev.has_value()) << c.name;
    if (c.printed) {
      // rfind with position 0 matches only at the start of the text, so this is a prefix test.
      EXPECT_EQ(printed.rfind("Error building sentry obj ", 0), 0u) << c.name << ": " << printed;
      EXPECT_EQ(printed.back(), '\n') << c.name;
    } else {
      EXPECT_EQ(printed, "") << c.name;
    }
  }
}

// Masking belongs to the event alone: the store must see filtered values, while the log keeps the
// line as it was written.
TEST(SentryWriter, WarnLineArrivesMaskedInfoLineDoesNot) {
  StoreServer store;
  auto hub = MakeHub(store.Dsn());
  LoggedDaemon d(hub);

  d.log.Info().Str("service", "core").Msg("all good");
  // RawJSON embeds the request as an object instead of a quoted text, so buildEvent can take it
  // apart into method, URL and headers.
  d.log.Warn()
      .RawJSON("request", R"({"method":"GET","url":"http://127.0.0.1/api","cookies":"session=abc",)"
                          R"("headers":{"Authorization":"Bearer secret-token","Proxy-Authorization":"Basic x",)"
                          R"("Cookie":"s=1","Set-Cookie":"s=2","X-Api-Key":"k1","Accept":"*/*"}})")
      .Str("password", "hunter2")
      .Str("api_key", "k2")
      .Str("error", "slow answer")
      .Msg("request took long");
  // The events are read from the store only after the queue has been emptied; without the flush
  // the warn event could still be on its way.
  ASSERT_TRUE(hub->Flush(5s));
  auto events = store.Events();
  ASSERT_EQ(events.size(), 1u) << "only the warn line is an event";
  const json& e = events[0];
  EXPECT_EQ(e["level"], "warning");
  EXPECT_EQ(e["message"], "GET http://127.0.0.1/api: request took long");
  EXPECT_EQ(e["release"], "3.5.0");
  EXPECT_EQ(e["environment"], "test");
  EXPECT_EQ(e["tags"]["vesk.instance"], "vesk");
  EXPECT_EQ(e["tags"]["vesk.production"], "false");
  EXPECT_EQ(e["extra"]["app"], "veskd");
  EXPECT_EQ(e["extra"]["component"], "vesk");
  EXPECT_EQ(e["extra"]["error"], "slow answer");
  EXPECT_EQ(e["extra"]["password"], sentry::kFiltered);
  EXPECT_EQ(e["extra"]["api_key"], sentry::kFiltered);
  const json& h = e["request"]["headers"];
  for (const char* name : {"Authorization", "Proxy-Authorization", "Cookie", "Set-Cookie", "X-Api-Key"}) {
    EXPECT_EQ(h[name], sentry::kFiltered) << name;
  }
  EXPECT_EQ(h["Accept"], "*/*");
  EXPECT_EQ(e["request"]["cookies"], sentry::kFiltered);
  // Searches the whole event as text, so a value that was masked in its own field but copied into
  // another one would still be found.
  EXPECT_EQ(e.dump().find("secret-token"), std::string::npos);
  EXPECT_EQ(e.dump().find("hunter2"), std::string::npos);

  // Both lines reach the log, unchanged.
  auto lines = d.out->Lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], R"({"level":"info","app":"veskd","component":"vesk","service":"core","message":"all good"})");
  EXPECT_NE(lines[1].find(R"("Authorization":"Bearer secret-token")"), std::string::npos);
  EXPECT_NE(lines[1].find(R"("password":"hunter2")"), std::string::npos);
}

// Tests both ways in: WriteLevel, where the argument decides, and Write, where the line does.
TEST(SentryWriter, LevelsThatAreForwarded) {
  StoreServer store;
  auto hub = MakeHub(store.Dsn());
  auto out = std::make_shared<logger::BufferWriter>();
  SentryWriter w(hub, out);
  struct Case {
    Level level;
    bool forwarded;
  } cases[] = {{Level::Trace, false}, {Level::Debug, false}, {Level::Info, false}, {Level::Warn, true},
               {Level::Error, true},  {Level::Fatal, true},  {Level::Panic, true}, {Level::NoLevel, true}};
  size_t want = 0;
  for (const auto& c : cases) {
    // The line has no level member, so only the argument can decide about forwarding. The number
    // in the message tells afterwards which levels arrived.
    std::string line = R"({"message":"level )" + std::to_string(static_cast<int>(c.level)) + "\"}\n";
    auto r = w.WriteLevel(c.level, line);
    ASSERT_TRUE(r.ok());
    // The count is that of the next writer for the full line with its newline, whether the line
    // was forwarded or not.
    EXPECT_EQ(*r, line.size());
    if (c.forwarded) ++want;
  }
  // Through Write the level comes from the line: none, or an unknown word, is warn.
  for (const char* line : {"{\"message\":\"plain\"}\n", "{\"level\":\"notice\",\"message\":\"odd\"}\n",
                           "{\"level\":\"info\",\"message\":\"quiet\"}\n"}) {
    ASSERT_TRUE(w.Write(line).ok());
  }
  // Of the three lines only the first two are forwarded, the info line is not. With the five
  // forwarded levels above, 7 events are expected.
  want += 2;
  ASSERT_TRUE(hub->Flush(5s));
  auto events = store.Events();
  ASSERT_EQ(events.size(), want);
  std::set<std::string> messages;
  for (const auto& e : events) messages.insert(e["message"]);
  EXPECT_TRUE(messages.count("level 2") && messages.count("level 6") && messages.count("plain") &&
              messages.count("odd"));
  EXPECT_FALSE(messages.count("level 1") || messages.count("quiet"));
  // Forwarding takes nothing away from the log: 8 lines through WriteLevel and 3 through Write
  // make 11.
  EXPECT_EQ(out->Lines().size(), std::size(cases) + 3);
}

// The level alone would forward this line, but buildEvent finds no JSON object in it. It must then
// reach the next writer with no event and nothing on standard output.
TEST(SentryWriter, TerminalTextGoesThroughSilently) {
  StoreServer store;
  auto hub = MakeHub(store.Dsn());
  auto out = std::make_shared<logger::BufferWriter>();
  SentryWriter w(hub, out);
  testing::internal::CaptureStdout();
  ASSERT_TRUE(w.WriteLevel(Level::Error, "12:00:00 ERR could not start component=vesk\n").ok());
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  ASSERT_TRUE(hub->Flush(5s));
  EXPECT_TRUE(store.Events().empty());
  EXPECT_EQ(out->Contents(), "12:00:00 ERR could not start component=vesk\n");
}

// The delay of 300 ms is well inside the one second given to Flush, so success means that Flush
// waited for the post to finish and not merely for the queue to be handed over.
TEST(SentryWriter, FlushDeliversAPendingEvent) {
  StoreServer store({.delay = 300ms});  // the endpoint answers slowly
  auto hub = MakeHub(store.Dsn());
  LoggedDaemon d(hub);
  d.log.Error().Str("error", "lost connection").Msg("Error shutting down services");
  // What the daemon does last at shut-down: at most one second.
  EXPECT_TRUE(hub->Flush(1s));
  auto events = store.Events();  // no waiting: the flush already did
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0]["message"], "Error shutting down services");
  EXPECT_EQ(events[0]["level"], "error");
}

TEST(SentryWriter, UnreachableEndpointNeverHoldsLinesBack) {
  // An endpoint that takes the first post and never answers it; the post
  // outlasts the test, so the sender stays stuck in it and the queue stays
  // full once filled, however the threads are scheduled.
  StoreServer store;
  store.Hold();
  // The sender's own lines go to the same forwarding logger, as in the daemon.
  std::atomic<const logger::BaseLogger*> log_to{nullptr};
  // The logger needs the hub and the hub's client needs the logger, so the callback goes through
  // log_to, which stays null until the logger exists. Lines the client logs before that are left
  // out. The queue holds 4 events.
  auto hub = MakeHub(
      store.Dsn(), 4,
      [&](std::string_view line) {
        if (auto* l = log_to.load()) l->Warn().Msg(line);
      },
      60s);
  LoggedDaemon d(hub);
  log_to = &d.log;
  constexpr int kLines = 2000;
  // The first line goes alone, and the test waits until the store has it. From then on exactly one
  // event is in the post and the queue is empty, which makes the counts below exact.
  d.log.Warn().Int("i", 0).Msg("queue full");
  ASSERT_EQ(store.WaitFor(1, 30s).size(), 1u) << "the sender took the first event into its post";
  for (int i = 1; i < kLines; ++i) d.log.Warn().Int("i", i).Msg("queue full");
  auto lines = d.out->Lines();
  // 2000 lines plus one notice make 2001. The notice is itself a warn line through the same
  // forwarder, so its event meets the full queue too; if that caused another notice, the logger
  // would feed itself without end.
  ASSERT_EQ(lines.size(), static_cast<size_t>(kLines) + 1) << "every line, and one overflow notice";
  size_t notices = 0;
  for (const auto& l : lines) notices += l.find("sentry: the event queue is full") != std::string::npos;
  EXPECT_EQ(notices, 1u);
  // One in the post, four queued; the rest (and the notice's own event) dropped.
  EXPECT_EQ(hub->client()->Dropped(), static_cast<uint64_t>(kLines - 5 + 1));
  // With the queue full the event is not even built.
  bool built = false;
  // CaptureEvent takes a function that builds the event, so a full queue costs the logging thread
  // no parsing. The empty text returned means that no event was taken.
  EXPECT_EQ(hub->CaptureEvent([&]() -> std::optional<sentry::Event> {
    built = true;
    return sentry::Event{};
  }),
            "");
  EXPECT_FALSE(built);
  // The callback is cut off before flushing and stopping, so nothing the client logs from here on
  // goes to the logger, which is destroyed before the hub.
  log_to = nullptr;
  // The held post cannot finish, so the flush has to give up after its 50 ms and report that.
  EXPECT_FALSE(hub->Flush(50ms));
  hub->client()->Stop();
}

// The test does not flush by itself: the event can be in the store only because Close waited for
// it. The delay of 200 ms fits into the second that Close allows.
TEST(SentryWriter, CloseOfAFatalLineDeliversItsEvent) {
  StoreServer store({.delay = 200ms});
  auto hub = MakeHub(store.Dsn());
  auto out = std::make_shared<logger::BufferWriter>();
  SentryWriter w(hub, out);
  ASSERT_TRUE(w.WriteLevel(Level::Fatal, "{\"level\":\"fatal\",\"message\":\"Could not start the server\"}\n").ok());
  // An Error converts to true when it holds one, so false means that closing succeeded.
  EXPECT_FALSE(w.Close());
  auto events = store.Events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0]["level"], "fatal");
}

// A hub without a client stands for reporting switched off. Writing and closing must then work as
// if the next writer were used alone.
TEST(SentryWriter, NoClientStillWrites) {
  auto hub = std::make_shared<sentry::Hub>(nullptr, sentry::Scope{});
  auto out = std::make_shared<logger::BufferWriter>();
  SentryWriter w(hub, out);
  ASSERT_TRUE(w.WriteLevel(Level::Error, R"({"level":"error","message":"x"})").ok());
  EXPECT_EQ(out->Lines().size(), 1u);
  EXPECT_FALSE(w.Close());
}

}  // namespace
}  // namespace vesk::logsentry
