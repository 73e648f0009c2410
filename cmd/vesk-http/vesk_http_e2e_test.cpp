// vesk-http against veskd serve on a private database, as a new user runs
// it: registration of the gateway, the actor routes with an actor
// account's API key, the UI files, the web-socket bridge in headless
// Chromium, the stop on a signal, and the webhook workers run by serve
// against a local endpoint.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <netinet/in.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "cmd/veskctl/serve_fixture_test.h"
#include "http/testing/endpoint.h"
#include "server/testing/wait.h"
#include "services/testing/http.h"
#include "services/testing/pipeline.h"
#include "testutils/program/program.h"

namespace vesk::http::cmd {
namespace {

using veskctl::Contains;
using veskctl::Lines;

// What the daemon logs when it admits a per-request connection of the gateway.
const std::string kOnBehalf = "gateway connects on behalf of another account";

// The stream is a temporary, so the file is flushed and closed when the statement ends, and a
// program started next reads it whole. An existing file is replaced.
void WriteFile(const std::string& path, const std::string& text) { std::ofstream(path) << text; }

// The messages of the JSON log lines of a program's output.
std::vector<std::string> Messages(const std::string& err) {
  std::vector<std::string> out;
  std::istringstream in(err);
  for (std::string line; std::getline(in, line);) {
    // With exceptions off, a line that is not JSON gives a discarded value, for which is_object is
    // false; plain text mixed into the output is passed over.
    auto j = nlohmann::json::parse(line, nullptr, false);
    if (j.is_object() && j.contains("message") && j["message"].is_string()) out.push_back(j["message"].get<std::string>());
  }
  return out;
}

// Matches a whole message, after JSON unescaping: line breaks and quotes are written in the
// expected text as in C++, not as they stand in the log.
bool HasMessage(const std::string& err, const std::string& msg) {
  for (const auto& m : Messages(err)) {
    if (m == msg) return true;
  }
  return false;
}

// rfind from position 0 can match only at the start, which makes it a prefix test. With
// EXPECT_FALSE it also shows that no "Listening on" line was logged, whatever the address.
bool HasMessageStarting(const std::string& err, const std::string& start) {
  for (const auto& m : Messages(err)) {
    if (m.rfind(start, 0) == 0) return true;
  }
  return false;
}

bool HasMessageContaining(const std::string& err, const std::string& part) {
  for (const auto& m : Messages(err)) {
    if (Contains(m, part)) return true;
  }
  return false;
}

// What Curl makes of one exchange. status stays 0 when curl failed or no header block came, so no
// expected code matches it; raw keeps the output and the error text for failure messages.
struct Reply {
  int status = 0;
  // A repeated header overwrites the earlier one. The tests read with operator[], which gives an
  // empty string for an absent name.
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;
  std::string raw;
};

// One request with curl as a user would send it; the path is sent as
// written (no "." or ".." folding on the client side).
Reply Curl(const std::vector<std::string>& args) {
  testutils::ProgramRun run;
  run.binary = "/usr/bin/curl";
  // -i puts the headers before the body on standard output, which the split below relies on.
  // curl's own 60 s are shorter than the 90 s of the run, so a slow answer ends as a curl error
  // with its text.
  run.args = {"-sS", "-i", "--path-as-is", "--max-time", "60"};
  run.args.insert(run.args.end(), args.begin(), args.end());
  run.limit = std::chrono::seconds(90);
  auto out = testutils::RunProgram(run);
  Reply r;
  r.raw = out.out + out.err;
  size_t end = out.out.find("\r\n\r\n");
  if (out.status != 0 || end == std::string::npos) return r;
  std::istringstream head(out.out.substr(0, end));
  std::string line;
  std::getline(head, line);
  std::istringstream status(line);
  std::string version;
  status >> version >> r.status;
  while (std::getline(head, line)) {
    // The block was cut before its final line end, so the last header carries no '\r', hence the
    // test.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string name = line.substr(0, colon);
    for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    // Skips the colon and at most one space: "Location: /ui/" gives "/ui/", and a line that ends
    // at the colon gives "" without reading past it.
    r.headers[name] = line.substr(colon + 1 + (line.size() > colon + 1 && line[colon + 1] == ' ' ? 1 : 0));
  }
  r.body = out.out.substr(end + 4);
  return r;
}

// Values that do not read as their flag's or key's type: parser errors
// naming the flag and the value, before any connection.
TEST(VeskHTTPProgram, ValuesThatDoNotReadAreParserErrors) {
  struct {
    std::vector<std::string> args;
    std::map<std::string, std::string> env;
    std::string flag, value;
  } cases[] = {
      {{"serve", "--http.websocket=maybe"}, {}, "--http.websocket", "maybe"},
      {{"serve", "--http.port", "80.5"}, {}, "--http.port", "80.5"},
      {{"--force-start=yes-ish", "serve"}, {}, "--force-start", "yes-ish"},
      {{"serve"}, {{"VESK_HTTP_HTTP_PORT", "eighty"}}, "VESK_HTTP_HTTP_PORT", "eighty"},
      {{"serve"}, {{"VESK_HTTP_HTTP_WEBSOCKET", "perhaps"}}, "VESK_HTTP_HTTP_WEBSOCKET", "perhaps"},
  };
  for (const auto& c : cases) {
    auto r = testutils::RunProgram(
        {.binary = VESK_HTTP_BINARY, .args = c.args, .env = c.env, .drop_prefixes = {"VESK_HTTP_"}, .dir = "/tmp"});
    // A refused flag or variable ends with 255, where failures inside doServe return 1. The
    // parser's text is looked for on standard output.
    EXPECT_EQ(r.status, 255) << c.flag << "\n" << r.err;
    EXPECT_NE(r.out.find(c.flag), std::string::npos) << c.flag << ": " << r.out;
    EXPECT_NE(r.out.find(c.value), std::string::npos) << c.flag << ": " << r.out;
  }
}

TEST(VeskHTTPProgram, Version) {
  auto r = testutils::RunProgram({.binary = VESK_HTTP_BINARY, .args = {"--version"}, .drop_prefixes = {"VESK_HTTP_"}});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "vesk-http 3.5.0\n");
  // No command at all is not an error: it gives the help text and status 0, while the unknown
  // command below gives 255.
  r = testutils::RunProgram({.binary = VESK_HTTP_BINARY, .args = {}, .drop_prefixes = {"VESK_HTTP_"}});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(Contains(r.out, "Usage:")) << r.out;
  EXPECT_TRUE(Contains(r.out, "serve")) << r.out;
  r = testutils::RunProgram({.binary = VESK_HTTP_BINARY, .args = {"frobnicate"}, .drop_prefixes = {"VESK_HTTP_"}});
  EXPECT_EQ(r.status, 255);
}

// Adds to the base fixture the accounts, the consumer and the gateway configuration of SetUpStory.
// That step is separate because RegisterAcceptServe needs a gateway account that does not exist
// yet. The helpers that use ASSERT_ return only from themselves on a failure, so their callers
// check HasFatalFailure before they go on.
class VeskHTTPE2E : public veskctl::CtlServeTest {
 protected:
  void SetUp() override {
    CtlServeTest::SetUp();
    // A skip or a fatal failure in the base's SetUp ends only that function; without this check
    // ServeWithCtl would run on a half-made fixture.
    if (IsSkipped() || HasFatalFailure()) return;
    ServeWithCtl();
  }

  // Puts --config before the command. HOME and the working folder both point at the fixture's
  // folder, not at that of whoever runs the tests.
  testutils::ProgramRun HTTPRun(const std::string& cfg, std::vector<std::string> args) const {
    args.insert(args.begin(), {"--config", cfg});
    return {.binary = VESK_HTTP_BINARY, .args = std::move(args), .env = {{"HOME", dir_}},
            .drop_prefixes = {"VESK_HTTP_"}, .dir = dir_};
  }

  // `serve` of the configuration on a free port of 127.0.0.1, listening.
  void StartServe(testutils::StartedProgram& p, const std::string& cfg, std::vector<std::string> flags = {}) {
    http_port_ = services::testing::FreePort();
    flags.insert(flags.begin(), {"serve", "--http.host", "127.0.0.1", "--http.port", std::to_string(http_port_)});
    ASSERT_TRUE(p.Start(HTTPRun(cfg, flags)));
    // doServe logs this line after Listen and Startup have succeeded, so the first Curl needs no
    // retry. The closing quote ties the match to the whole port: 1234 does not match 12345.
    ASSERT_TRUE(p.WaitForErr("\"message\":\"Listening on 127.0.0.1:" + std::to_string(http_port_) + "\""))
        << p.Err() << p.Out();
  }

  std::string URL(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(http_port_) + path; }

  // The gateway account gw stored and accepted, the actor account acc
  // with e -> w -> c, a vesk-client serving c, acc's API key, and the
  // gateway's configuration with e and w and the UI folder.
  void SetUpStory() {
    // The accounts come first: the pipeline names e, w and c, and both configuration files below
    // need account and actor IDs.
    gw_ = NewAccount("gw", vesk::Account::GATEWAY);
    ASSERT_NE(gw_, nullptr);
    acc_ = NewAccount("acc", vesk::Account::ACTOR,
                      {{"e", vesk::Actor::EMITTER}, {"w", vesk::Actor::WORKER}, {"c", vesk::Actor::CONSUMER}});
    ASSERT_NE(acc_, nullptr);
    auto p = services::testing::ActivatePipeline(*storages_, "line",
                                                 services::testing::LinePipeline("e", "w", "c", "vesk.test"));
    ASSERT_TRUE(p.ok()) << p.error().message();

    // A registered account has no API key: the operator makes one.
    auto r = Ctl({"account", "renew-apikey", "acc"});
    ASSERT_EQ(r.status, 0) << r.err;
    auto lines = Lines(r.out);
    // The key is read from the second line. The count is checked first, so that output of another
    // shape fails here and not later as a refused key.
    ASSERT_EQ(lines.size(), 2u) << r.out;
    key_ = lines[1];
    ASSERT_FALSE(key_.empty());

    const std::string nats = "nats://localhost:" + std::to_string(nats_port_);
    const std::string acc_id = acc_->ID().String();
    const std::string cdir = dir_ + "/client";
    ASSERT_EQ(::mkdir(cdir.c_str(), 0700), 0);
    WriteFile(cdir + "/vesk-client.yaml", "account-id: " + acc_id + "\naccount-name: acc\nnats-url: " + nats +
                                              "\ntls:\n  private-key: " + dir_ + "/" + acc_id + ".key\n" +
                                              "  certificate: " + dir_ + "/" + acc_id + ".crt\n" +
                                              "  rootca: " + dir_ + "/certs/ServerCA.crt\n" +
                                              "actors:\n  c:\n    kind: consumer\n    service:\n"
                                              "      type: demo.print-to-console\n");
    ASSERT_TRUE(consumer_.Start({.binary = VESK_CLIENT_BINARY, .args = {"serve"}, .drop_prefixes = {"VESKC_"},
                                 .dir = cdir}));
    // Waits until the consumer reports itself running, so that c is served by the time a test
    // sends an envelope down the line.
    ASSERT_TRUE(consumer_.WaitForErr("Now Running")) << consumer_.Err();

    ui_ = dir_ + "/ui";
    ASSERT_EQ(::mkdir(ui_.c_str(), 0700), 0);
    WriteFile(ui_ + "/index.html", "<!doctype html><title>vesk ui</title>");
    std::filesystem::copy_file(std::string(VESK_HTTP_BROWSER_DIR) + "/bridge.html", ui_ + "/bridge.html");
    // Lies beside the UI folder: "/ui/../outside.txt" would name it if ".." were followed.
    WriteFile(dir_ + "/outside.txt", "not for the web");

    const std::string gw_id = gw_->ID().String();
    const std::string gdir = dir_ + "/gw";
    ASSERT_EQ(::mkdir(gdir.c_str(), 0700), 0);
    gw_cfg_ = gdir + "/vesk-http.yaml";
    // c is left out because the vesk-client above serves it. The IDs are written down since e and
    // w belong to acc, not to the gateway's own account.
    WriteFile(gw_cfg_, "account-id: " + gw_id + "\naccount-name: gw\nnats-url: " + nats + "\ntls:\n  private-key: " +
                           dir_ + "/" + gw_id + ".key\n  certificate: " + dir_ + "/" + gw_id + ".crt\n" +
                           "  rootca: " + dir_ + "/certs/ServerCA.crt\n" + "actors:\n" +
                           "  e:\n    id: " + acc_->ActorID("e").String() + "\n    kind: emitter\n" +
                           "  w:\n    id: " + acc_->ActorID("w").String() + "\n    kind: worker\n");
  }

  std::string Key() const { return "Vesk-API-Key: " + key_; }

  // `veskctl actor config set <actor> <entry>`, as the operator runs it.
  void ConfigSet(const std::string& actor, const std::string& entry) {
    auto r = Ctl({"actor", "config", "set", actor, entry});
    ASSERT_EQ(r.status, 0) << entry << "\n" << r.err << r.out;
  }

  // Whether `veskctl ps --all` shows a process in that status within the
  // (generous) limit.
  bool ShownInPS(const std::string& status) {
    // Asks again until the text shows up, since a process may finish some time after the HTTP
    // answer. The whole listing is searched, so a hit tells that some process has that status, not
    // which one.
    return server::testing::Eventually([&] { return Contains(Ctl({"ps", "--all"}).out, status); },
                                       std::chrono::seconds(30));
  }

  std::unique_ptr<services::testing::TestAccount> gw_, acc_;
  testutils::StartedProgram consumer_;
  std::string key_, ui_, gw_cfg_;
  int http_port_ = 0;
};

// The steps of a new gateway in order, each resting on the one before: register, accept by the
// operator, register again, a renewal that is refused, then serve with the certificate from the
// registration.
TEST_F(VeskHTTPE2E, RegisterAcceptServe) {
  const std::string gdir = dir_ + "/reg";
  ASSERT_EQ(::mkdir(gdir.c_str(), 0700), 0);
  const std::string cfg = gdir + "/vesk-http.yaml";
  // Just a name and the daemon's address. The later serve runs from this same file, so whatever
  // else it needs has to come from register.
  WriteFile(cfg, "account-name: gw\nnats-url: nats://localhost:" + std::to_string(nats_port_) + "\n");

  auto r = testutils::RunProgram(HTTPRun(cfg, {"register"}));
  ASSERT_EQ(r.status, 0) << r.err << r.out;
  EXPECT_TRUE(HasMessage(r.err, "Successfully sent the registration request.")) << r.err;
  EXPECT_TRUE(HasMessage(r.err,
                         "The registration is pending approval. To approve from Vesk, run:\n\n"
                         "\tveskctl account accept \"gw\"\n\n"
                         "Then run the exact same command you just ran (register)\n"))
      << r.err;
  // One connection for the whole registration.
  const auto messages = Messages(r.err);
  EXPECT_EQ(std::count(messages.begin(), messages.end(), "Anonymous connection"), 1) << r.err;

  auto accept = Ctl({"account", "accept", "gw"});
  ASSERT_EQ(accept.status, 0) << accept.err << accept.out;

  r = testutils::RunProgram(HTTPRun(cfg, {"register"}));
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(HasMessage(r.err, "The registration was already known by Vesk; it has been automatically accepted."))
      << r.err;

  // A renewal the daemon was not told to expect is ignored, and leaves the
  // stored certificate: serve below connects with it, not anonymously.
  r = testutils::RunProgram(HTTPRun(cfg, {"renew-cert"}));
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_TRUE(HasMessageStarting(r.err, "The server ignored the new CSR. This is most probably because "
                                        "'account reset-cert' was not called."))
      << r.err;

  {
    SCOPED_TRACE("a port that is taken");
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(fd, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // sin_port is still 0, so the kernel picks a free port; getsockname below reads back which
    // one.
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
    ASSERT_EQ(::listen(fd, 1), 0);
    socklen_t len = sizeof sa;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
    const int busy = ntohs(sa.sin_port);
    // The address from the environment, as an operator may give it.
    auto run = HTTPRun(cfg, {"serve"});
    run.env["VESK_HTTP_HTTP_HOST"] = "127.0.0.1";
    run.env["VESK_HTTP_HTTP_PORT"] = std::to_string(busy);
    auto taken = testutils::RunProgram(run);
    ::close(fd);
    EXPECT_EQ(taken.status, 1) << taken.err;
    EXPECT_TRUE(HasMessage(taken.err, "http server error")) << taken.err;
    // The cause stands in the line's error field, which Messages does not return, so the raw
    // output is searched here.
    EXPECT_TRUE(Contains(taken.err, "listen tcp 127.0.0.1:" + std::to_string(busy))) << taken.err;
    // Those who wait for the line would take the busy port for this gateway.
    EXPECT_FALSE(HasMessageStarting(taken.err, "Listening on")) << taken.err;
  }

  {
    SCOPED_TRACE("an interrupt while serving");
    testutils::StartedProgram serve;
    StartServe(serve, cfg);
    if (HasFatalFailure()) return;
    // No UI and no bridge: only the actor routes.
    auto root = Curl({URL("/")});
    EXPECT_EQ(root.status, 404) << root.raw;
    EXPECT_EQ(Curl({URL("/__raw__")}).status, 404);
    serve.Signal(SIGINT);
    // doServe gives open connections one second to drain; ten leave room for a slow machine and
    // still catch a server that hangs. A stop by signal returns 0.
    EXPECT_EQ(serve.Wait(std::chrono::seconds(10)), 0) << serve.Err();
  }
}

TEST_F(VeskHTTPE2E, RoutesUIAndStop) {
  SetUpStory();
  if (HasFatalFailure()) return;
  testutils::StartedProgram serve;
  StartServe(serve, gw_cfg_, {"--http.uipath", ui_});
  if (HasFatalFailure()) return;
  EXPECT_TRUE(HasMessage(serve.Err(), "Enabling websocket gateway")) << serve.Err();
  EXPECT_TRUE(HasMessage(serve.Err(), "Open http://127.0.0.1:" + std::to_string(http_port_) + "/ui/ in your browser"))
      << serve.Err();

  const std::string cert = acc_->account().cert();
  std::string cert_query;
  // Percent-encodes each byte that is not a letter or digit, so that '+', '/', '=' and the line
  // breaks of the certificate survive in the query. '+' becomes "%2B": three characters and the
  // NUL fill buf exactly.
  for (unsigned char c : cert) {
    char buf[4];
    std::snprintf(buf, sizeof buf, "%%%02X", c);
    cert_query += std::isalnum(c) ? std::string(1, static_cast<char>(c)) : std::string(buf);
  }
  const std::string envelope = R"({"envelope":{"events":[{"type":"vesk.test","encoding":"text","items":["hello"]}]}})";

  {
    SCOPED_TRACE("credentials");
    struct Case {
      std::string name;
      std::vector<std::string> args;
      int status;
      std::string body;
    } cases[] = {
        {"no key", {"-d", envelope, URL("/e/output")}, 404, "Error: no API key found in the request"},
        {"Basic only", {"-u", "acc:pw", "-d", envelope, URL("/e/output")}, 404,
         "Error: no API key found in the request"},
        {"key and Basic", {"-H", Key(), "-u", "acc:pw", "-d", envelope, URL("/e/output")}, 404,
         "Error: invalid headers: too many credentials"},
        {"the gateway's own name", {"-H", "Vesk-API-Key: gateway", "-d", envelope, URL("/e/output")}, 404,
         "Error: invalid APIKey"},
        {"a certificate as key", {"-d", envelope, URL("/e/output?key=" + cert_query)}, 404, "Error: invalid APIKey"},
        {"no such actor", {"-H", Key(), "-d", envelope, URL("/nope/output")}, 404, "Error: no such actor: nope"},
        {"output on a request", {"-H", Key(), "-d", R"({"output":"x","envelope":{}})", URL("/e/request")}, 400,
         "'output' field should not be defined"},
    };
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      Reply r = Curl(c.args);
      EXPECT_EQ(r.status, c.status) << r.raw;
      // The refused credentials and the unknown actor share status 404 and differ in their text,
      // so the body is compared in full.
      EXPECT_EQ(r.body, c.body) << r.raw;
      EXPECT_EQ(r.headers["x-content-type-options"], "nosniff") << r.raw;
    }
    // The actor's name decodes to a quote and an x. This route answers errors as JSON, so a body
    // that parses shows that the quote was escaped.
    Reply bad = Curl({"-H", Key(), URL("/%22x/processrequest")});
    EXPECT_EQ(bad.status, 404) << bad.raw;
    auto j = nlohmann::json::parse(bad.body, nullptr, false);
    ASSERT_TRUE(j.is_object()) << bad.body;
    EXPECT_EQ(j["error"], "no such actor: \"x") << bad.body;
  }

  {
    SCOPED_TRACE("an envelope through e, w and c");
    Reply out = Curl({"-H", Key(), "-H", "Content-Type: application/json", "-d", envelope, URL("/e/output")});
    ASSERT_EQ(out.status, 200) << out.raw;
    EXPECT_EQ(out.body, "OK");
    // The accepted output of e leads to a job for w, and this request fetches it. w has no webhook
    // in this test, so the request plays the worker itself.
    Reply job = Curl({"-H", Key(), URL("/w/processrequest")});
    ASSERT_EQ(job.status, 200) << job.raw;
    EXPECT_EQ(job.headers["content-type"], "application/json");
    auto j = nlohmann::json::parse(job.body, nullptr, false);
    ASSERT_TRUE(j.is_object() && j.contains("context")) << job.body;
    // The job is in the bus's JSON form (UUID text); the end is plain
    // record JSON (the process ID's 16 bytes in base64).
    ASSERT_TRUE(j["context"].contains("process_id")) << job.body;
    const std::string bytes = api::MustUUIDFromString(j["context"]["process_id"].get<std::string>()).ToBytes();
    static const char* const kB64 = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string b64;
    // Base64 by hand, three bytes to four characters. The 16 bytes of a process ID leave one byte
    // for the last round (i = 15), which gives two characters and "==", 24 in all.
    for (size_t i = 0; i < bytes.size(); i += 3) {
      uint32_t n = static_cast<uint32_t>(static_cast<uint8_t>(bytes[i])) << 16;
      if (i + 1 < bytes.size()) n |= static_cast<uint32_t>(static_cast<uint8_t>(bytes[i + 1])) << 8;
      if (i + 2 < bytes.size()) n |= static_cast<uint8_t>(bytes[i + 2]);
      b64 += kB64[(n >> 18) & 63];
      b64 += kB64[(n >> 12) & 63];
      b64 += i + 1 < bytes.size() ? kB64[(n >> 6) & 63] : '=';
      b64 += i + 2 < bytes.size() ? kB64[n & 63] : '=';
    }
    // The names differ by direction: process_id and node_id come in with the job, processID and
    // nodeID go out with its end.
    nlohmann::json ctx = {{"processID", b64}, {"nodeID", j["context"]["node_id"]}};
    nlohmann::json end = {{"context", ctx}, {"result", "success"}};
    Reply done = Curl({"-H", Key(), "-d", end.dump(), URL("/w/processingend")});
    ASSERT_EQ(done.status, 200) << done.raw << "\n" << job.body;
    EXPECT_EQ(done.body, "");
    bool shown = false;
    for (int i = 0; i < 100 && !shown; ++i) {
      auto ps = Ctl({"ps", "--all"});
      shown = Contains(ps.out, "DONE");
      if (!shown) std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    EXPECT_TRUE(shown) << Ctl({"ps", "--all"}).out;
  }

  {
    SCOPED_TRACE("UI files");
    struct Case {
      std::string path;
      int status;
      std::string location, body;
    } cases[] = {
        {"/", 307, "/ui/", ""},
        {"/ui?a=b", 301, "/ui/?a=b", ""},
        {"/ui/", 200, "", "<!doctype html><title>vesk ui</title>"},
        {"/ui/nope", 200, "", "<!doctype html><title>vesk ui</title>"},
        {"/ui/../x", 400, "", "invalid URL path\n"},
        {"/ui/%2e%2e/x", 400, "", "invalid URL path\n"},
        {"/ui/../outside.txt", 400, "", "invalid URL path\n"},
        {"/ui/%2e%2e/outside.txt", 400, "", "invalid URL path\n"},
    };
    for (const auto& c : cases) {
      SCOPED_TRACE(c.path);
      Reply r = Curl({URL(c.path)});
      EXPECT_EQ(r.status, c.status) << r.raw;
      // An absent Location reads as "", so the cases without a redirect also check that none was
      // sent. Empty bodies in the table are not compared.
      EXPECT_EQ(r.headers["location"], c.location) << r.raw;
      if (!c.body.empty()) { EXPECT_EQ(r.body, c.body) << r.raw; }
    }
    // The bridge's path without a web-socket handshake.
    Reply plain = Curl({URL("/__raw__")});
    EXPECT_EQ(plain.status, 400) << plain.raw;
    Reply page = Curl({URL("/ui/bridge.html")});
    EXPECT_EQ(page.status, 200);
    EXPECT_EQ(page.headers["content-type"], "text/html; charset=utf-8");
    // Both ends are included: bytes 0 to 14 are 15 bytes, the length of "<!doctype html>".
    Reply part = Curl({"-H", "Range: bytes=0-14", URL("/ui/index.html")});
    EXPECT_EQ(part.status, 206) << part.raw;
    EXPECT_EQ(part.body, "<!doctype html>");
    Reply again = Curl({"-H", "If-Modified-Since: " + page.headers["last-modified"], URL("/ui/bridge.html")});
    EXPECT_EQ(again.status, 304) << again.raw;
  }

  {
    SCOPED_TRACE("no job for a while");
    // The one job of the envelope was fetched above, so the server waits in vain and ends with 204
    // and no body. Its wait has to stay within the 60 s that Curl allows.
    Reply none = Curl({"-H", Key(), URL("/w/processrequest")});
    EXPECT_EQ(none.status, 204) << none.raw;
    EXPECT_EQ(none.body, "");
  }

  {
    SCOPED_TRACE("an interrupt while a job is awaited");
    auto admitted = [&] {
      const std::string log = Log();
      size_t n = 0;
      // Counts the hits, going on one character after the last one. A count is needed because
      // earlier requests have left the same line in the log.
      for (size_t at = log.find(kOnBehalf); at != std::string::npos; at = log.find(kOnBehalf, at + 1)) ++n;
      return n;
    };
    // Taken before curl starts; taken later it might already include the new line, and the wait
    // for a higher count would fail.
    const size_t before = admitted();
    testutils::StartedProgram waiting;
    ASSERT_TRUE(waiting.Start({.binary = "/usr/bin/curl",
                               .args = {"-sS", "-o", "/dev/null", "-w", "%{http_code}", "-H", Key(),
                                        URL("/w/processrequest")}}));
    // The request is in when the daemon has admitted its connection.
    EXPECT_TRUE(server::testing::Eventually([&] { return admitted() > before; })) << Log();
    serve.Signal(SIGINT);
    // Well before the 30 s of the awaited job: the drain is bounded.
    EXPECT_EQ(serve.Wait(std::chrono::seconds(10)), 0) << serve.Err();
    waiting.Wait(std::chrono::seconds(40));
  }
  // Checked after serve has ended, so its output covers the requests of the whole test, refused
  // ones included.
  EXPECT_FALSE(Contains(serve.Err(), key_)) << "the API key is in a log line";
  EXPECT_FALSE(Contains(serve.Out(), key_)) << "the API key is on standard output";
}

TEST_F(VeskHTTPE2E, BrowserBridge) {
  const std::string driver = std::string(VESK_HTTP_BROWSER_DIR) + "/bridge_test.mjs";
  const bool ready = ::access("/usr/bin/chromium", X_OK) == 0 && ::access("/usr/bin/node", X_OK) == 0 &&
                     std::filesystem::exists(std::string(VESK_HTTP_BROWSER_DIR) + "/node_modules/puppeteer-core");
  if (!ready) {
    // On CI a missing browser is a failure, so that the test cannot drop out unnoticed; elsewhere
    // it is skipped.
    const char* ci = std::getenv("CI");
    if (ci != nullptr && std::string(ci) == "true") FAIL() << "chromium, node or puppeteer-core missing: scripts/install-deps";
    GTEST_SKIP() << "chromium, node or puppeteer-core missing: scripts/install-deps";
  }
  SetUpStory();
  if (HasFatalFailure()) return;
  testutils::StartedProgram serve;
  StartServe(serve, gw_cfg_, {"--http.uipath", ui_});
  if (HasFatalFailure()) return;
  // The driver gets the server's root address, the API key and acc's ID as arguments. The 120 s
  // cover the start of the browser and the checks together.
  testutils::ProgramRun run{.binary = "/usr/bin/node",
                            .args = {driver, URL(""), key_, acc_->ID().String()},
                            .env = {{"HOME", dir_}},
                            .dir = VESK_HTTP_BROWSER_DIR,
                            .limit = std::chrono::seconds(120)};
  auto r = testutils::RunProgram(run);
  std::string refusals;
  // Collected just to explain a failure: the daemon's error lines and those that mention
  // Authorization are appended to the message below.
  for (const auto& line : Lines(Log())) {
    if (Contains(line, "\"level\":\"error\"") || Contains(line, "Authorization")) refusals += line + "\n";
  }
  EXPECT_EQ(r.status, 0) << r.out << r.err << serve.Out() << serve.Err() << refusals;
  // The exit status alone would also accept a driver that ran fewer checks, so each check has to
  // show up by name in its output.
  for (const char* name : {"ok connect with the account's key", "ok WhoAmI through the account's inbox",
                           "ok a second CONNECT is refused", "ok a payload that reads as CONNECT goes through",
                           "ok a reply subject outside the account's subscriptions is refused",
                           "ok CONNECT without credentials is refused",
                           "ok CONNECT as the gateway is refused", "ok a PING before CONNECT ends the connection"}) {
    EXPECT_TRUE(Contains(r.out, name)) << name << "\n" << r.out;
  }
  serve.Signal(SIGINT);
  EXPECT_EQ(serve.Wait(std::chrono::seconds(10)), 0) << serve.Err();
  EXPECT_FALSE(Contains(serve.Err() + serve.Out(), key_)) << "the API key is in a log line";
}

TEST_F(VeskHTTPE2E, WebHookWorkers) {
  SetUpStory();
  if (HasFatalFailure()) return;
  http::testing::Endpoint ep([](const http::testing::Post&, size_t) { return http::testing::StateAnswer("SUCCESS"); });
  // From here on the gateway serves w itself: its jobs are posted to this address instead of
  // waiting for a processrequest.
  ConfigSet("w", "http.webhook.url=" + ep.URL("/hook"));
  if (HasFatalFailure()) return;

  {
    SCOPED_TRACE("a webhook configuration serve refuses");
    struct Case {
      std::string key, bad, good, message;
    } cases[] = {
        {"http.webhook.content-type", "text/plain", "json", "no marshaler for contenttype: text/plain"},
        {"http.webhook.retry.backoff", "-50%", "50%", "error parsing http.webhook.retry.backoff: "},
    };
    for (const auto& c : cases) {
      SCOPED_TRACE(c.key);
      // One bad value at a time, replaced by a good one at the end of the round. The next case is
      // then judged by its own error, and the serve started later finds a valid configuration.
      ConfigSet("w", c.key + "=" + c.bad);
      auto run = HTTPRun(gw_cfg_, {"serve", "--http.host", "127.0.0.1", "--http.port",
                                   std::to_string(services::testing::FreePort())});
      // A serve that accepted the value would run on; the limit turns that into a failed case
      // instead of a test that hangs.
      run.limit = std::chrono::seconds(60);
      auto r = testutils::RunProgram(run);
      // The port is free, so it is Startup that fails, and its error is logged as the message
      // itself. "Listening on" is logged after Startup and must be missing.
      EXPECT_EQ(r.status, 1) << r.err;
      EXPECT_TRUE(HasMessageContaining(r.err, c.message)) << r.err;
      EXPECT_FALSE(HasMessageStarting(r.err, "Listening on")) << r.err;
      ConfigSet("w", c.key + "=" + c.good);
    }
  }

  // A second account with a webhook worker of its own.
  auto other = NewAccount("other", vesk::Account::ACTOR, {{"w2", vesk::Actor::WORKER}});
  ASSERT_NE(other, nullptr);
  ConfigSet("w2", "http.webhook.url=" + ep.URL("/other"));
  if (HasFatalFailure()) return;

  // The operator asks the gateway to stop with the daemon.
  std::ofstream(gw_cfg_, std::ios::app) << "no-reconnect: true\n";
  testutils::StartedProgram serve;
  StartServe(serve, gw_cfg_);
  if (HasFatalFailure()) return;

  {
    SCOPED_TRACE("one webhook client per account");
    auto delegated = [&](const std::string& name) {
      for (const auto& line : Lines(Log())) {
        // The parts must stand in one log line; matched over the whole log, lines about different
        // accounts could add up to a false hit.
        if (Contains(line, kOnBehalf) && Contains(line, "\"account-name\":\"" + name + "\"") &&
            Contains(line, "\"gateway-account\":\"gw\"")) {
          return true;
        }
      }
      return false;
    };
    // Nothing was sent through the routes yet: these are the webhook clients.
    for (const std::string name : {"acc", "other"}) {
      EXPECT_TRUE(server::testing::Eventually([&] { return delegated(name); })) << name << "\n" << Log();
    }
  }

  {
    SCOPED_TRACE("a second gateway on the same port");
    // It never served the webhook actors: ending, it must not announce them
    // leaving, or the running gateway's worker w would go DOWN and the
    // envelope below would wait for it.
    auto run = HTTPRun(gw_cfg_, {"serve", "--http.host", "127.0.0.1", "--http.port", std::to_string(http_port_)});
    // Same configuration and same port, so Listen fails. doServe calls it before Startup, and the
    // guard that calls Shutdown is made after Startup, so neither runs here.
    auto second = testutils::RunProgram(run);
    EXPECT_EQ(second.status, 1) << second.err;
    EXPECT_TRUE(Contains(second.err, "listen tcp 127.0.0.1:" + std::to_string(http_port_))) << second.err;
    EXPECT_FALSE(HasMessageStarting(second.err, "Listening on")) << second.err;
    EXPECT_FALSE(Contains(second.err, "ActorLeaving called")) << second.err;
  }

  {
    SCOPED_TRACE("an envelope through e, the webhook worker w and c");
    const std::string envelope =
        R"({"envelope":{"events":[{"type":"vesk.test","encoding":"text","items":["hello"]}]}})";
    // Goes to the first gateway, which must still be serving. The 200 only tells that the output
    // of e was accepted, so the result is awaited in ps.
    Reply out = Curl({"-H", Key(), "-H", "Content-Type: application/json", "-d", envelope, URL("/e/output")});
    ASSERT_EQ(out.status, 200) << out.raw;
    EXPECT_TRUE(ShownInPS("DONE")) << Ctl({"ps", "--all"}).out << serve.Err();
    auto posts = ep.Posts();
    // ASSERT, because posts[0] is read next. One post in total also shows that "/other" got
    // nothing and that the job was not posted twice.
    ASSERT_EQ(posts.size(), 1u);
    EXPECT_EQ(posts[0].target, "/hook");
    EXPECT_EQ(posts[0].method, "POST");
    EXPECT_EQ(posts[0].Header("content-type"), "application/json");
    // The whole job in the bus's JSON form, the item's bytes in base64.
    auto j = nlohmann::json::parse(posts[0].body, nullptr, false);
    ASSERT_TRUE(j.is_object()) << posts[0].body;
    EXPECT_EQ(j["context"]["node_id"], "w") << posts[0].body;
    auto items = j["inputs"][0]["envelope"]["events"][0]["items"];
    // "aGVsbG8=" is base64 for "hello", the item sent above as text.
    EXPECT_EQ(items, nlohmann::json::array({"aGVsbG8="})) << posts[0].body;
  }

  {
    SCOPED_TRACE("the daemon stops");
    // No signal goes to serve here. With no-reconnect set, the end of a webhook client completes
    // ClientDone, which wakes the stopper thread in doServe; that shuts the server down and gives
    // status 0.
    Terminate();
    const auto stopped = std::chrono::steady_clock::now();
    EXPECT_EQ(serve.Wait(std::chrono::seconds(30)), 0) << serve.Err();
    // The time is printed, not checked, as it varies with the machine; the 30 s above are the
    // limit.
    std::printf("[ stopped ] serve ended %lld ms after the daemon\n",
                static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                           std::chrono::steady_clock::now() - stopped)
                                           .count()));
  }
}

}  // namespace
}  // namespace vesk::http::cmd
