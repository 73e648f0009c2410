#include <gtest/gtest.h>

#include <atomic>
#include <mutex>

#include <fmt/format.h>

#include "sentry/client.h"
#include "sentry/dsn.h"
#include "sentry/event.h"
#include "sentry/testing/store_server.h"
#include "utils/text.h"

namespace vesk::sentry {
namespace {

using namespace std::chrono_literals;

using testing::StoreServer;

TEST(Dsn, Parse) {
  struct Case {
    const char* dsn;
    const char* store_url;  // empty: must fail
    const char* key;
  } cases[] = {
      {"https://abc@o1.ingest.example/12", "https://o1.ingest.example/api/12/store/", "abc"},
      {"https://abc:old@sentry.example:8443/prefix/7", "https://sentry.example:8443/prefix/api/7/store/", "abc"},
      {"http://k@127.0.0.1:9000/3/", "http://127.0.0.1:9000/api/3/store/", "k"},
      {"http://k@[::1]:9000/3", "http://[::1]:9000/api/3/store/", "k"},
      {"", "", ""},
      {"sentry.example/12", "", ""},
      {"ftp://k@sentry.example/12", "", ""},
      {"https://sentry.example/12", "", ""},
      {"https://@sentry.example/12", "", ""},
      {"https://k@/12", "", ""},
      {"https://k@sentry.example", "", ""},
      {"https://k@sentry.example/", "", ""},
      {"https://k@sentry.example/abc", "", ""},
      {"https://k@sentry.example:99999/1", "", ""},
      {"https://k@sentry.example:x/1", "", ""},
  };
  for (const auto& c : cases) {
    auto d = ParseDsn(c.dsn);
    if (std::string(c.store_url).empty()) {
      ASSERT_FALSE(d.ok()) << c.dsn;
      EXPECT_EQ(d.error().message().find(c.dsn[0] ? c.dsn : "\x01"), std::string::npos) << "echoes the DSN";
      continue;
    }
    ASSERT_TRUE(d.ok()) << c.dsn << ": " << d.error().message();
    EXPECT_EQ(d->StoreURL(), c.store_url);
    EXPECT_EQ(d->public_key, c.key);
  }
  EXPECT_EQ(ParseDsn("https://abc@h/1")->AuthHeader(),
            "Sentry sentry_version=7, sentry_client=vesk/3.5.0, sentry_key=abc");
}

TEST(Mask, CredentialsAreFiltered) {
  Event e;
  e.request.headers = {{"authorization", "Bearer x"}, {"Proxy-Authorization", "Basic y"}, {"Cookie", "s=1"},
                       {"SET-COOKIE", "s=2"}, {"X-Api-Key", "k"}, {"Accept", "text/plain"}};
  e.request.cookies = "session=abc";
  e.extra = {{"password", "p"}, {"db_passwd", "p"}, {"accessToken", "t"}, {"client-secret", "s"},
             {"api_key", "k"}, {"X-API-KEY", "k"}, {"error", "plain text"}, {"user.id", "u1"},
             {"nested", {{"refresh_token", "t"}, {"keep", 1}}},
             {"list", {{{"secret", "s"}}}}};
  Mask(e);
  for (const auto& [name, value] : e.request.headers) {
    if (name == "Accept") {
      EXPECT_EQ(value, "text/plain");
    } else {
      EXPECT_EQ(value, kFiltered) << name;
    }
  }
  EXPECT_EQ(e.request.cookies, kFiltered);
  for (const char* k : {"password", "db_passwd", "accessToken", "client-secret", "api_key", "X-API-KEY"}) {
    EXPECT_EQ(e.extra[k], kFiltered) << k;
  }
  EXPECT_EQ(e.extra["error"], "plain text");
  EXPECT_EQ(e.extra["user.id"], "u1");
  EXPECT_EQ(e.extra["nested"]["refresh_token"], kFiltered);
  EXPECT_EQ(e.extra["nested"]["keep"], 1);
  EXPECT_EQ(e.extra["list"][0]["secret"], kFiltered);
}

TEST(Event, StoreJSON) {
  Event e;
  e.event_id = "0123456789abcdef0123456789abcdef";
  e.timestamp = utils::Time::FromUnix(1700000000, 500000000);
  e.level = "warning";
  e.message = "disk almost full";
  e.logger = "veskd";
  e.tags = {{"vesk.emitter", "e1"}};
  e.extra = {{"error", "boom"}};
  e.user.id = "u1";
  e.request.url = "http://127.0.0.1/x";
  e.request.headers = {{"Accept", "*/*"}};
  e.exception.push_back({.type = "RuntimeError", .value = "boom"});
  auto j = ToJSON(e);
  EXPECT_EQ(j["event_id"], e.event_id);
  EXPECT_EQ(j["timestamp"], "2023-11-14T22:13:20.5Z");
  EXPECT_EQ(j["level"], "warning");
  EXPECT_EQ(j["message"], "disk almost full");
  EXPECT_EQ(j["logger"], "veskd");
  EXPECT_EQ(j["platform"], "native");
  EXPECT_EQ(j["tags"]["vesk.emitter"], "e1");
  EXPECT_EQ(j["extra"]["error"], "boom");
  EXPECT_EQ(j["user"]["id"], "u1");
  EXPECT_EQ(j["request"]["headers"]["Accept"], "*/*");
  EXPECT_EQ(j["exception"]["values"][0]["type"], "RuntimeError");
  EXPECT_EQ(j["exception"]["values"][0]["value"], "boom");
  EXPECT_FALSE(j.contains("environment"));
  EXPECT_FALSE(j["request"].contains("cookies"));
  EXPECT_EQ(NewEventID().size(), 32u);
  EXPECT_NE(NewEventID(), NewEventID());
}

TEST(Client, FlushDeliversMaskedEventWithAuthHeader) {
  StoreServer server;
  auto client = Client::New({.dsn = server.Dsn(), .release = "3.5.0", .environment = "test"});
  ASSERT_TRUE(client.ok()) << client.error().message();
  (*client)->Start();

  Event e;
  e.level = "warning";
  e.message = "something odd";
  e.request.headers = {{"Authorization", "Bearer secret-value"}, {"Accept", "*/*"}};
  e.request.cookies = "session=secret-value";
  e.extra = {{"password", "secret-value"}, {"note", "kept"}};
  std::string id = (*client)->Capture(e);
  ASSERT_EQ(id.size(), 32u);
  ASSERT_TRUE((*client)->Flush(5s));
  (*client)->Stop();

  auto got = server.WaitFor(1, 1s);
  ASSERT_EQ(got.size(), 1u);
  const auto& r = got[0];
  EXPECT_EQ(r.method, "POST");
  EXPECT_EQ(r.path, "/api/42/store/");
  EXPECT_EQ(r.headers.at("x-sentry-auth"), "Sentry sentry_version=7, sentry_client=vesk/3.5.0, sentry_key=public");
  EXPECT_EQ(r.headers.at("content-type"), "application/json");
  EXPECT_EQ(r.body.find("secret-value"), std::string::npos) << r.body;
  auto j = nlohmann::json::parse(r.body);
  EXPECT_EQ(j["event_id"], id);
  EXPECT_EQ(j["level"], "warning");
  EXPECT_EQ(j["message"], "something odd");
  EXPECT_EQ(j["release"], "3.5.0");
  EXPECT_EQ(j["environment"], "test");
  EXPECT_EQ(j["request"]["headers"]["Authorization"], kFiltered);
  EXPECT_EQ(j["request"]["headers"]["Accept"], "*/*");
  EXPECT_EQ(j["request"]["cookies"], kFiltered);
  EXPECT_EQ(j["extra"]["password"], kFiltered);
  EXPECT_EQ(j["extra"]["note"], "kept");
  EXPECT_EQ((*client)->Sent(), 1u);
}

TEST(Client, HangingEndpointNeverBlocksCapture) {
  StoreServer server({.accept = false});
  std::mutex mu;
  std::vector<std::string> lines;
  Client* self = nullptr;
  auto client = Client::New({.dsn = server.Dsn(),
                             .queue_size = 4,
                             .http_timeout = 60s,
                             .log = [&](std::string_view line) {
                               {
                                 std::lock_guard lock(mu);
                                 lines.emplace_back(line);
                               }
                               // A logger that forwards to Sentry: must not loop.
                               Event echo;
                               echo.message = std::string(line);
                               self->Capture(echo);
                             }});
  ASSERT_TRUE(client.ok());
  self = client->get();
  (*client)->Start();
  int queued = 0;
  for (int i = 0; i < 200; ++i) {
    Event e;
    e.message = "event " + std::to_string(i);
    if (!(*client)->Capture(e).empty()) ++queued;
  }
  // At most the queue plus the one in flight; the rest are dropped.
  EXPECT_LE(queued, 5);
  EXPECT_GE((*client)->Dropped(), 195u);
  EXPECT_FALSE((*client)->Flush(50ms));
  (*client)->Stop();  // aborts the hanging post
  std::lock_guard lock(mu);
  ASSERT_EQ(lines.size(), 1u) << lines[1];
  EXPECT_NE(lines[0].find("sentry: the event queue is full"), std::string::npos) << lines[0];
}

TEST(Client, RefusedEndpointLogsOnceAndGoesOn) {
  int port = testing::UnusedPort();  // connections are refused
  std::mutex mu;
  std::vector<std::string> lines;
  auto client = Client::New({.dsn = "http://k@127.0.0.1:" + std::to_string(port) + "/1",
                             .log = [&](std::string_view line) {
                               std::lock_guard lock(mu);
                               lines.emplace_back(line);
                             }});
  ASSERT_TRUE(client.ok());
  (*client)->Start();
  for (int i = 0; i < 3; ++i) (*client)->Capture(Event{.message = "x"});
  EXPECT_TRUE((*client)->Flush(10s));
  (*client)->Stop();
  EXPECT_EQ((*client)->Sent(), 0u);
  std::lock_guard lock(mu);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("sentry: could not send event"), std::string::npos) << lines[0];
  // Captures after Stop are dropped without a log line.
  EXPECT_TRUE((*client)->Capture(Event{.message = "late"}).empty());
}

TEST(Repeats, PeerPrefixIsNotPartOfTheKind) {
  struct Case {
    std::string_view message, kind;
  } cases[] = {
      {"127.0.0.1:4222 - cid:5 - authentication error", "authentication error"},
      {"[::1]:80 - cid:12 - TLS handshake error: bad record", "TLS handshake error: bad record"},
      {"[fe80::1%eth0]:80 - Maximum connections exceeded", "Maximum connections exceeded"},
      {"10.0.0.7:51234 - Maximum connections exceeded", "Maximum connections exceeded"},
      {"cid:7 - Authentication Timeout", "Authentication Timeout"},
      {"disk - almost full", "disk - almost full"},
      {"host:abc - x", "host:abc - x"},
      {"127.0.0.1 - x", "127.0.0.1 - x"},
      {"1.2.3.4:5 - cid: - x", "cid: - x"},
      {"a - cid:3 - b", "a - cid:3 - b"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(WithoutPeerPrefix(c.message), c.kind) << c.message;
}

TEST(Client, RepeatsBeyondTheLimitAreCountedIntoTheNextOfTheirKind) {
  StoreServer server;
  std::atomic<int64_t> now_s{0};
  auto start = std::chrono::steady_clock::now();
  std::mutex mu;
  std::vector<std::string> lines;
  auto client = Client::New({.dsn = server.Dsn(),
                             .log = [&](std::string_view line) {
                               std::lock_guard lock(mu);
                               lines.emplace_back(line);
                             },
                             .repeat_limit = 3,
                             .repeat_window = 60s,
                             .clock = [&] { return start + std::chrono::seconds(now_s.load()); }});
  ASSERT_TRUE(client.ok());
  Client& c = **client;
  c.Start();
  auto capture = [&](std::string level, std::string message) {
    return !c.Capture(Event{.level = std::move(level), .message = std::move(message)}).empty();
  };
  // One refusal from many peers is one kind of event.
  int sent = 0;
  for (int i = 0; i < 10; ++i) sent += capture("error", fmt::format("127.0.0.1:{} - cid:{} - authentication error", 40000 + i, i));
  EXPECT_EQ(sent, 3);
  EXPECT_FALSE(capture("error", "[::1]:5 - cid:99 - authentication error"));
  // Another text or another level is another kind.
  EXPECT_TRUE(capture("error", "127.0.0.1:1 - cid:1 - Authentication Timeout"));
  EXPECT_TRUE(capture("warning", "127.0.0.1:1 - cid:1 - authentication error"));
  EXPECT_EQ(c.Repeats(), 8u);
  EXPECT_EQ(c.Dropped(), 0u);
  // Within the window another thirty seconds later: still left out.
  now_s = 30;
  EXPECT_FALSE(capture("error", "127.0.0.1:2 - cid:2 - authentication error"));
  // A new window: the next of the kind goes out with the count, the one
  // after it without.
  now_s = 61;
  EXPECT_TRUE(capture("error", "10.1.2.3:4 - cid:77 - authentication error"));
  EXPECT_TRUE(capture("error", "10.1.2.3:5 - cid:78 - authentication error"));
  ASSERT_TRUE(c.Flush(5s));
  c.Stop();

  auto events = server.WaitForEvents(7, 2s);
  ASSERT_EQ(events.size(), 7u);
  int carrying = 0;
  for (const auto& e : events) {
    if (!e.contains("extra") || !e["extra"].contains("dropped-repeats")) continue;
    ++carrying;
    EXPECT_EQ(e["message"], "10.1.2.3:4 - cid:77 - authentication error") << "the message itself is unchanged";
    EXPECT_EQ(e["extra"]["dropped-repeats"], 9);
  }
  EXPECT_EQ(carrying, 1);
  std::lock_guard lock(mu);
  EXPECT_TRUE(lines.empty()) << "nothing about repeats goes through the logger: " << lines.front();
}

TEST(Client, RepeatLimitOfZeroSendsEveryEvent) {
  StoreServer server;
  auto client = Client::New({.dsn = server.Dsn(), .repeat_limit = 0});
  ASSERT_TRUE(client.ok());
  (*client)->Start();
  for (int i = 0; i < 20; ++i) EXPECT_FALSE((*client)->Capture(Event{.level = "error", .message = "same"}).empty());
  ASSERT_TRUE((*client)->Flush(5s));
  EXPECT_EQ((*client)->Sent(), 20u);
  EXPECT_EQ((*client)->Repeats(), 0u);
}

}  // namespace
}  // namespace vesk::sentry
