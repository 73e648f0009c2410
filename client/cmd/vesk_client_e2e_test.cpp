// vesk-client against veskd serve on a private database, as a new user
// runs it: registration, acceptance, a refused renewal, serving the
// demonstration actors, emit and request, signals and a daemon that goes
// away under serve. One daemon serves the whole story.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>
#include <sys/stat.h>

#include <cstring>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "services/testing/pipeline.h"
#include "storage/account_storage.h"
#include "storage/actor_storage.h"
#include "services/testing/serve.h"
#include "services/testing/vesk_client.h"
#include "services/testing/http.h"
#include "testutils/pki/pki.h"
#include "testutils/program/program.h"

namespace vesk::client::cmd {
namespace {

using server::testing::Eventually;
using server::testing::ReadFile;

// The messages of the JSON log lines of a program's standard error.
std::vector<std::string> Messages(const std::string& err) {
  std::vector<std::string> out;
  std::istringstream in(err);
  for (std::string line; std::getline(in, line);) {
    // With exceptions turned off, a line that is not JSON yields a discarded value, for which
    // is_object() is false, so plain text mixed into the log is skipped.
    auto j = nlohmann::json::parse(line, nullptr, false);
    if (j.is_object() && j.contains("message")) out.push_back(j["message"].get<std::string>());
  }
  return out;
}

// The whole message must be equal. Checks on a part of a text search the raw standard error
// instead.
bool HasMessage(const std::string& err, const std::string& msg) {
  for (const auto& m : Messages(err)) {
    if (m == msg) return true;
  }
  return false;
}

// Used where repetition is the point, such as "sent 5" appearing once per run of the counter.
int CountMessage(const std::string& err, const std::string& msg) {
  int n = 0;
  for (const auto& m : Messages(err)) n += m == msg ? 1 : 0;
  return n;
}

// The temporary stream is closed at the end of the statement, so the text is on disk before a
// program started next reads it. An existing file is replaced.
void WriteFile(const std::string& path, const std::string& text) { std::ofstream(path) << text; }

// Adds a client directory and a control account to the daemon fixture. Programs run with cdir_ as
// their working directory, so they pick up vesk-client.yaml by default, and relative names such as
// out.json land there.
class VeskClientE2E : public services::testing::ServeFixture {
 protected:
  VeskClientE2E() : ServeFixture("/tmp/vesk-client-e2e.") {}

  void SetUp() override {
    ServeFixture::SetUp();
    // A fatal assertion leaves just the function it stands in, so the state is tested after each
    // step that may have failed or skipped the test.
    if (IsSkipped() || HasFatalFailure()) return;
    Serve();
    if (HasFatalFailure()) return;
    cdir_ = dir_ + "/client";
    ASSERT_EQ(::mkdir(cdir_.c_str(), 0700), 0);
    // With offset 5 and limit 7 the counter sends 5, 6 and 7 and then stops, which gives the tests
    // a fixed number of messages to wait for. The order em, c, w, p matters too: the registration
    // message is expected to list the actors that way.
    WriteFile(cdir_ + "/vesk-client.yaml",
              "account-name: acme\n"
              "nats-url: nats://localhost:" + std::to_string(nats_port_) + "\n"
              "actors:\n"
              "  em:\n    kind: emitter\n"
              "  c:\n    kind: emitter\n    service:\n      type: demo.counter\n"
              "      settings:\n        interval: 10\n        offset: 5\n        limit: 7\n"
              "  w:\n    kind: worker\n    service:\n      type: demo.hello\n"
              "  p:\n    kind: consumer\n    service:\n      type: demo.print-to-console\n");
  }

  // Describes a run without starting it, so that RunClient can run it to its end and
  // StartedProgram can keep it in the background.
  testutils::ProgramRun Client(std::vector<std::string> args, std::string input = {}) const {
    testutils::ProgramRun run;
    run.binary = VESK_CLIENT_BINARY;
    run.args = std::move(args);
    run.dir = cdir_;
    run.input = std::move(input);
    run.drop_prefixes = {"VESKC_"};
    return run;
  }
  testutils::ProgramOutcome RunClient(std::vector<std::string> args, std::string input = {}) const {
    return testutils::RunProgram(Client(std::move(args), std::move(input)));
  }

  // The control account "ctl" and its configuration for vesk-test-ctl.
  void MakeControlAccount() {
    // The account has to exist before the files are written, since its certificate, key and ID go
    // into them. The paths are built from dir_, so they do not depend on cdir_.
    ctl_ = NewAccount("ctl", vesk::Account::USER);
    ASSERT_NE(ctl_, nullptr);
    WriteFile(dir_ + "/ctl.crt", ctl_->account().cert());
    WriteFile(dir_ + "/ctl.key", ctl_->KeyPEM());
    WriteFile(dir_ + "/ctl.yaml", "account-id: " + ctl_->ID().String() +
                                      "\naccount-name: ctl\nnats-url: nats://localhost:" +
                                      std::to_string(nats_port_) + "\ntls.certificate-file: " + dir_ +
                                      "/ctl.crt\ntls.private-key-file: " + dir_ + "/ctl.key\ntls.rootca-file: " +
                                      dir_ + "/certs/ServerCA.crt\n");
  }
  testutils::ProgramOutcome Ctl(std::vector<std::string> args) const {
    // The configuration path goes in front of the command, as in "ctl.yaml activate count
    // count.yaml".
    args.insert(args.begin(), dir_ + "/ctl.yaml");
    testutils::ProgramRun run;
    run.binary = VESK_TEST_CTL_BINARY;
    run.args = std::move(args);
    run.dir = dir_;
    return testutils::RunProgram(run);
  }
  // Returns void because ASSERT_EQ can only be used in such a function. The graph is written to a
  // file first, as the control program is given a path.
  void Activate(const std::string& name, const std::string& graph) {
    WriteFile(dir_ + "/" + name + ".yaml", graph);
    auto r = Ctl({"activate", name, dir_ + "/" + name + ".yaml"});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
  }

  std::string cdir_;
  std::unique_ptr<services::testing::TestAccount> ctl_;
};

// The blocks build on one another: serving needs the certificate obtained by the second
// registration, and the later runs reuse the pipelines activated once. Moving a block changes what
// the following ones start from.
TEST_F(VeskClientE2E, RegisterServeEmitRequestAndSupervision) {
  const std::string certs = cdir_ + "/acme.certs";
  // ---- Registration, pending
  auto reg = RunClient({"register"});
  ASSERT_EQ(reg.status, 0) << reg.err;
  EXPECT_TRUE(HasMessage(reg.err, "Successfully sent the registration request.")) << reg.err;
  // The actors appear in file order because doRegister copies the configured list before Register
  // replaces it with the daemon's.
  EXPECT_TRUE(HasMessage(reg.err,
                         "The registration is pending approval. To approve from Vesk, run:\n\n"
                         "\tveskctl account accept \"acme\"\n"
                         "\tveskctl actor accept \"em\"\n\tveskctl actor accept \"c\"\n"
                         "\tveskctl actor accept \"w\"\n\tveskctl actor accept \"p\"\n"
                         "\nThen run the exact same command you just ran (register)\n"))
      << reg.err;
  struct stat st {};
  ASSERT_EQ(::stat(certs.c_str(), &st), 0);
  // The mask keeps the permission bits: the client must have created its material file readable
  // and writable by the owner alone.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // ---- Accepted by the operator, then registered again
  ASSERT_EQ(Accept("acme"), 0) << ReadFile(dir_ + "/run.err");
  // The ID is read from the daemon's own storage, as the test needs it to enable the account's
  // actors.
  auto acme = storages_->accounts->GetByName(vesk::utils::Context::Background(), "acme");
  ASSERT_TRUE(acme.has_value());
  api::UUID acmeID;
  // Unmarshal returns an error object that converts to true on failure, hence the ASSERT_FALSE.
  ASSERT_FALSE(acmeID.Unmarshal(acme->id()));
  EnableActors(acmeID.String());
  auto again = RunClient({"register"});
  ASSERT_EQ(again.status, 0) << again.err;
  EXPECT_TRUE(HasMessage(again.err, "The registration was already known by Vesk; it has been automatically accepted."))
      << again.err;

  // ---- A renewal without reset-cert is refused and leaves the material as it was
  const std::string before = ReadFile(certs);
  // Makes sure the second registration stored a certificate. Otherwise the comparison after the
  // renewal would hold without any certificate having been at stake.
  ASSERT_NE(before.find("tls.certificate"), std::string::npos) << before;
  // The new key and request replace the stored ones before the daemon is asked. As it does not
  // take the request, doRegister reports that and puts the earlier material back, and the command
  // ends with 1.
  auto renew = RunClient({"renew-cert", "--newkey"});
  EXPECT_EQ(renew.status, 1) << renew.err;
  EXPECT_NE(renew.err.find("'account reset-cert' was not called"), std::string::npos) << renew.err;
  EXPECT_NE(renew.err.find("README.md#renewing-a-certificate"), std::string::npos) << renew.err;
  // Compares the whole file, so a leftover new key or a reordered entry would show.
  EXPECT_EQ(ReadFile(certs), before);

  // ---- Pipelines from the control account, then serve
  MakeControlAccount();
  if (HasFatalFailure()) return;
  // Activated before serve starts, so that the first count already has a route to p.
  Activate("count", services::testing::EmitterConsumerPipeline("c", "p", {"demo.count"}));
  Activate("print", services::testing::EmitterConsumerPipeline("em", "p", {"demo.simplemessage"}));
  Activate("hello", services::testing::RequestPipeline("em", "w", "demo.simplemessage"));

  {
    testutils::StartedProgram serve;
    ASSERT_TRUE(serve.Start(Client({"serve"})));
    ASSERT_TRUE(serve.WaitForErr("Now Running")) << serve.Err();
    // One serve process runs both c and p, so the sending and the printing of a number are found
    // in the same log.
    for (int n = 5; n <= 7; ++n) {
      EXPECT_TRUE(serve.WaitForErr("\"message\":\"sent " + std::to_string(n) + "\"")) << serve.Err();
      EXPECT_TRUE(serve.WaitForErr("print-to-console - demo.count: " + std::to_string(n))) << serve.Err();
    }
    // Three counts make three processes. The list is polled because a process may reach its end a
    // little after its output is logged, and the exact count works only before the emissions below
    // add more.
    EXPECT_TRUE(Eventually([&] {
      auto r = Ctl({"processes"});
      size_t done = 0;
      // Counts occurrences: the search resumes one character after the last match until none is
      // left.
      for (size_t at = r.out.find(" DONE"); at != std::string::npos; at = r.out.find(" DONE", at + 1)) ++done;
      return r.status == 0 && done == 3;
    })) << Ctl({"processes"}).out;

    const std::string envelope = R"({"events":[{"type":"demo.simplemessage","encoding":"text","items":["hi"]}]})";
    // A second client of the same account runs beside serve. It loads its actors without services,
    // so the message is printed by the p that serve runs.
    auto emit = RunClient({"emit", "em"}, envelope + "\n");
    EXPECT_EQ(emit.status, 0) << emit.err;
    EXPECT_TRUE(serve.WaitForErr("print-to-console - demo.simplemessage: hi")) << serve.Err() << emit.err << Ctl({"processes"}).out << Log();
    // What was sent, on standard output alone: the envelope's ID.
    EXPECT_EQ(emit.out.size(), 37u) << emit.out;
    // The 37 characters are a UUID of 36 and a line feed. SetString returns an error object, so
    // EXPECT_FALSE means that the text parsed.
    api::UUID sent;
    EXPECT_FALSE(sent.SetString(emit.out.substr(0, 36))) << emit.out;
    EXPECT_EQ(emit.out.back(), '\n') << emit.out;
    {
      SCOPED_TRACE("emit --wait");
      // A fixed ID lets the whole output be compared: doEmit prints the ID right after sending,
      // and the state name once the process has ended.
      const std::string id = "6b1f0a52-3c1e-4d7a-9a57-0c2f3e4d5a61";
      auto waited = RunClient({"emit", "em", "--wait"},
                              R"({"id":")" + id + R"(","events":[{"type":"demo.simplemessage","encoding":"text",)"
                              R"("items":["again"]}]})");
      EXPECT_EQ(waited.status, 0) << waited.err;
      EXPECT_EQ(waited.out, id + "\nDONE\n") << waited.err;
    }

    // The text is not a UUID, so FindEmitter looks it up as a name and finds nothing. Prepare
    // stops there, before it reads the envelope.
    auto nosuch = RunClient({"emit", "nosuch"}, envelope);
    EXPECT_EQ(nosuch.status, 1);
    EXPECT_TRUE(HasMessage(nosuch.err, "No such emitter: nosuch")) << nosuch.err;
    // A consumer does not emit: it is told at once, in the log's own format.
    auto consumer = RunClient({"emit", "p"}, envelope + "\n");
    // The lookup by name does not look at the kind, so p is found and the refusal comes from Emit,
    // which explains the message "Error sending".
    EXPECT_EQ(consumer.status, 1);
    EXPECT_TRUE(HasMessage(consumer.err, "Error sending")) << consumer.err;
    // The search runs over raw JSON log lines, where a quote inside a message is written as a
    // backslash and a quote. That is why the backslashes are doubled here.
    EXPECT_NE(consumer.err.find("the actor \\\"p\\\" is not an emitter (its kind is CONSUMER)"), std::string::npos)
        << consumer.err;
    EXPECT_EQ(consumer.err.find("busrpc:"), std::string::npos) << consumer.err;
    // Here the actor exists, so the failure is that of loading the input, the last step of
    // Prepare.
    auto notjson = RunClient({"emit", "em"}, "not json\n");
    EXPECT_EQ(notjson.status, 1);
    EXPECT_TRUE(HasMessage(notjson.err, "Error loading envelope")) << notjson.err;
    // An envelope file without events is refused before anything is sent,
    // in the file's words.
    WriteFile(cdir_ + "/none.json", R"({"events":[]})");
    auto none = RunClient({"emit", "em", "-i", "none.json"});
    EXPECT_EQ(none.status, 1) << none.err;
    EXPECT_TRUE(HasMessage(none.err, "Error loading envelope")) << none.err;
    EXPECT_NE(none.err.find("the envelope has no events"), std::string::npos) << none.err;
    // Empty input must be named as such, without the parser's own wording.
    auto empty = RunClient({"emit", "em"}, "");
    EXPECT_EQ(empty.status, 1) << empty.err;
    EXPECT_NE(empty.err.find("the envelope input is empty"), std::string::npos) << empty.err;
    EXPECT_EQ(empty.err.find("ReadObjectCB"), std::string::npos) << empty.err;

    WriteFile(cdir_ + "/env.json", envelope);
    // Both file names are relative and resolve in cdir_, where env.json was just written and
    // out.json is read back.
    auto req = RunClient({"request", "em", "-i", "env.json", "-o", "out.json", "--indent"});
    EXPECT_EQ(req.status, 0) << req.err;
    EXPECT_TRUE(HasMessage(req.err, "Saved response to out.json")) << req.err;
    const std::string out = ReadFile(cdir_ + "/out.json");
    // Matches the line breaks and the two-space steps that --indent asks for. The parsed checks
    // below do not depend on the layout.
    EXPECT_NE(out.find("\n  \"events\": [\n    {"), std::string::npos) << out;
    auto j = nlohmann::json::parse(out, nullptr, false);
    ASSERT_TRUE(j.is_object()) << out;
    EXPECT_EQ(j["events"][0]["type"], "demo.simplemessage") << out;
    // The worker w answers with its greeting in front of the item, so "hi" comes back as "Hello
    // hi".
    EXPECT_EQ(j["events"][0]["items"], nlohmann::json::array({"Hello hi"})) << out;

    // Without --indent the response is a single line, hence exactly one line feed. The "Saved
    // response" message is left out when the output is "-".
    auto toStdout = RunClient({"request", "em", "-o", "-"}, envelope);
    EXPECT_EQ(toStdout.status, 0) << toStdout.err;
    EXPECT_EQ(std::count(toStdout.out.begin(), toStdout.out.end(), '\n'), 1) << toStdout.out;
    EXPECT_NE(toStdout.out.find("\"items\":[\"Hello hi\"]"), std::string::npos) << toStdout.out;
    EXPECT_EQ(toStdout.err.find("Saved response"), std::string::npos) << toStdout.err;

    // SignalOf cuts the prefix from "caught signal: terminated", which leaves the word expected
    // below. A stop by signal is a normal end with status 0.
    serve.Signal(SIGTERM);
    EXPECT_EQ(serve.Wait(), 0) << serve.Err();
    EXPECT_TRUE(HasMessage(serve.Err(), "Signal 'terminated' caught, shutting down")) << serve.Err();
  }

  // ---- The daemon stops under serve, then comes back
  {
    testutils::StartedProgram serve;
    ASSERT_TRUE(serve.Start(Client({"serve"})));
    // Waiting for the last number means the counter has finished its first round, so the totals of
    // two checked after the reconnection are those of two full rounds.
    ASSERT_TRUE(serve.WaitForErr("\"message\":\"sent 7\"")) << serve.Err();
    Terminate();
    EXPECT_TRUE(serve.WaitForErr("Got disconnected. Stopping services.")) << serve.Err();
    EXPECT_TRUE(serve.WaitForErr("Will reconnect")) << serve.Err();
    // Two failures show that the client goes on trying after the first one.
    EXPECT_TRUE(Eventually([&] { return CountMessage(serve.Err(), "Error reconnecting") >= 2; })) << serve.Err();
    EXPECT_TRUE(HasMessage(serve.Err(), "Reconnecting")) << serve.Err();
    ServeAgain();
    EXPECT_TRUE(serve.WaitForErr("\"message\":\"Connected again\"")) << serve.Err();
    // The services start afresh once connected, so the counter begins at its offset again and 5
    // and 7 are each logged a second time.
    EXPECT_TRUE(Eventually([&] { return CountMessage(serve.Err(), "sent 5") == 2; })) << serve.Err();
    EXPECT_TRUE(Eventually([&] { return CountMessage(serve.Err(), "sent 7") == 2; })) << serve.Err();
    // The other handled signal, which must lead to the same shutdown with its own name in the
    // message.
    serve.Signal(SIGINT);
    EXPECT_EQ(serve.Wait(), 0) << serve.Err();
    EXPECT_TRUE(HasMessage(serve.Err(), "Signal 'interrupt' caught, shutting down")) << serve.Err();
  }

  // ---- Without reconnection the client gives up
  {
    testutils::StartedProgram serve;
    // With this flag the loss of the daemon ends the client. That wakes doServe without a signal,
    // and it returns 1 instead of 0.
    ASSERT_TRUE(serve.Start(Client({"serve", "--no-reconnect"})));
    ASSERT_TRUE(serve.WaitForErr("Now Running")) << serve.Err();
    Terminate();
    EXPECT_EQ(serve.Wait(), 1) << serve.Err();
    EXPECT_TRUE(HasMessage(serve.Err(), "NoReconnect is set, shutting down")) << serve.Err();
    EXPECT_TRUE(HasMessage(serve.Err(), "The client stopped by itself")) << serve.Err();
  }
}

// A demonstration emitter at a period of zero or below would spin: serve
// refuses it at its start, naming the setting, and ends.
TEST_F(VeskClientE2E, ServeRefusesANonPositivePeriodAtItsStart) {
  // Zero and a negative value are both tried, as a check against zero alone would let -5 through.
  for (const std::string interval : {"0", "-5"}) {
    SCOPED_TRACE(interval);
    // Actor names are unique on the bus: one per account.
    const std::string tag = interval == "0" ? "0" : "m";
    // The tag gives the two rounds different names: tick0 with hw0, then tickm with hwm.
    auto c = NewVeskClient(VESK_CLIENT_BINARY, "tick" + tag,
                           "  hw" + tag + ":\n    kind: emitter\n    service:\n      type: demo.helloworld\n"
                           "      settings:\n        message: hi\n        interval: " + interval + "\n");
    ASSERT_NE(c, nullptr);
    // No signal is sent: serve has to end by itself, with the status doServe returns when Startup
    // fails.
    auto r = c->Run({"serve"});
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_NE(r.err.find("the setting 'interval' must be positive, got " + interval), std::string::npos) << r.err;
    // The refusal must come before the first emission.
    EXPECT_EQ(CountMessage(r.err, "Sending message"), 0) << r.err;
  }
}

// The daemon's CA already trusted by the configuration, inline or as a
// file: registration writes nothing there and the commands end with their
// own texts.
TEST_F(VeskClientE2E, AConfiguredServerCAIsNotWrittenAgain) {
  const std::string ca = cdir_ + "/ca.crt";
  WriteFile(ca, ReadFile(dir_ + "/certs/ServerCA.crt"));
  // Sets a known mode whatever the umask is, so that the check at the end of the loop can tell
  // whether a command changed it.
  ASSERT_EQ(::chmod(ca.c_str(), 0644), 0);
  struct {
    std::string name, tls;
  } cases[] = {
      {"inline", "tls:\n  rootca: " + dir_ + "/certs/ServerCA.crt\n"},
      {"byfile", "tls:\n  rootca-file: " + ca + "\n"},
  };
  // Both rounds talk to the same daemon, so the case name also serves as account name to keep the
  // registrations apart.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string cfg = cdir_ + "/" + c.name + ".yaml";
    WriteFile(cfg, "account-name: " + c.name + "\nnats-url: nats://localhost:" + std::to_string(nats_port_) + "\n" +
                       c.tls);
    auto reg = RunClient({"--config", cfg, "register"});
    EXPECT_EQ(reg.status, 0) << reg.err;
    // The configuration has no actors, so the message goes from the account line straight to the
    // closing advice.
    EXPECT_TRUE(HasMessage(reg.err,
                           "The registration is pending approval. To approve from Vesk, run:\n\n"
                           "\tveskctl account accept \"" + c.name + "\"\n"
                           "\nThen run the exact same command you just ran (register)\n"))
        << reg.err;
    EXPECT_EQ(reg.err.find("read-only"), std::string::npos) << reg.err;

    ASSERT_EQ(Accept(c.name), 0) << ReadFile(dir_ + "/run.err");
    auto again = RunClient({"--config", cfg, "register"});
    EXPECT_EQ(again.status, 0) << again.err;
    EXPECT_TRUE(HasMessage(again.err, "The registration was already known by Vesk; it has been automatically accepted."))
        << again.err;
    // The account is accepted but its certificate was not reset, so the renewal is refused. The
    // refusal must be the reported error, and not a failed write to the CA file.
    auto renew = RunClient({"--config", cfg, "renew-cert"});
    EXPECT_EQ(renew.status, 1) << renew.err;
    EXPECT_NE(renew.err.find("'account reset-cert' was not called"), std::string::npos) << renew.err;
    EXPECT_EQ(renew.err.find("read-only"), std::string::npos) << renew.err;

    // The content and the mode are both compared, after two registrations and a renewal.
    EXPECT_EQ(ReadFile(ca), ReadFile(dir_ + "/certs/ServerCA.crt"));
    struct stat st {};
    ASSERT_EQ(::stat(ca.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0644u);
  }
}


// The mistakes a newcomer makes with the connection, each told in its own
// words instead of the transport's (a refused publication, "nats: timeout",
// "no servers available").
TEST_F(VeskClientE2E, ConnectionMistakesAreNamed) {
  // The client's own mist.certs is the starting point for the cases: some use it as it is, and one
  // uses an altered copy.
  auto c = NewVeskClient(VESK_CLIENT_BINARY, "mist", "  me:\n    kind: emitter\n");
  ASSERT_NE(c, nullptr);
  const std::string certs = ReadFile(c->dir() + "/mist.certs");
  ASSERT_NE(certs.find("tls.rootca"), std::string::npos) << certs;

  // A listening port that never greets as the bus does.
  int mute = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(mute, 0);
  // The port is left at zero, so the system picks one, and getsockname reads it back after the
  // bind.
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(mute, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  // Listening is enough for the system to complete a connection. As accept is not called, the
  // client connects and then gets no greeting.
  ASSERT_EQ(::listen(mute, 4), 0);
  socklen_t len = sizeof sa;
  ::getsockname(mute, reinterpret_cast<sockaddr*>(&sa), &len);
  const int mute_port = ntohs(sa.sin_port);
  const int free_port = services::testing::FreePort();

  // The same certificate file with the root of another CA in it.
  std::string wrong = certs;
  {
    // The searches are chained: the first certificate after the "tls.rootca" key, then the end of
    // that one. This leaves the client's own certificate and key in place.
    const size_t at = wrong.find("tls.rootca");
    const size_t begin = wrong.find("-----BEGIN CERTIFICATE-----", at);
    const size_t end = wrong.find("-----END CERTIFICATE-----", begin);
    ASSERT_NE(end, std::string::npos) << certs;
    // The literal block keeps the indentation of its first line.
    const size_t line = wrong.rfind('\n', begin);
    // Takes what stands between the line break and the BEGIN marker, that is the spaces in front
    // of the block's first line.
    const std::string indent = wrong.substr(line + 1, begin - line - 1);
    // Another authority made for the same host name, so the signature is what fails to match, not
    // the name.
    std::string other = testutils::MakeCA("localhost").cert_pem;
    while (!other.empty() && other.back() == '\n') other.pop_back();
    std::string indented;
    // Puts the indentation after each line break: "A\nB" with two spaces becomes "A\n  B". The
    // trailing line feeds were removed before, so no line of mere spaces is added at the end.
    for (size_t i = 0; i < other.size(); ++i) {
      indented += other[i];
      if (other[i] == '\n') indented += indent;
    }
    // The range starts at the BEGIN marker, so the first line keeps the indentation already in the
    // file.
    wrong.replace(begin, end + std::strlen("-----END CERTIFICATE-----") - begin, indented);
  }
  WriteFile(c->dir() + "/wrong.certs", wrong);

  const std::string nats = "nats://localhost:" + std::to_string(nats_port_);
  // Each case changes one thing, the address or the certificate file, and leaves the other valid.
  // The file lost.certs is not created anywhere.
  struct Case {
    std::string name, url, certfile, expected;
  } cases[] = {
      {"daemon not running", "nats://localhost:" + std::to_string(free_port), "mist.certs",
       "no Vesk daemon answers at nats://localhost:" + std::to_string(free_port)},
      {"a port that is not the bus", "nats://localhost:" + std::to_string(mute_port), "mist.certs",
       "the peer at nats://localhost:" + std::to_string(mute_port) + " is not a Vesk daemon"},
      {"another CA", nats, "wrong.certs",
       "is not signed by the configured CA '" + c->dir() + "/wrong.certs' (key 'tls.rootca')"},
      {"certificate lost", nats, "lost.certs", "no certificate found in '" + c->dir() + "/lost.certs'"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    const std::string cfg = c->dir() + "/case.yaml";
    // A short time-out: the peer that never greets holds the connection
    // that long.
    WriteFile(cfg, "account-name: mist\nnats-url: " + k.url + "\ntls:\n  certfile: " + k.certfile +
                       "\n  timeout: 1\nactors:\n  me:\n    kind: emitter\n");
    auto r = c->Run({"--config", cfg, "emit", "me"}, R"({"events":[{"type":"t","encoding":"text","items":["x"]}]})");
    EXPECT_EQ(r.status, 1) << r.err;
    // Either message is right: the first stands for an error of GetClient, the second for one of
    // Startup. The case's own text is checked separately.
    EXPECT_TRUE(HasMessage(r.err, "Error initializing") || HasMessage(r.err, "Error starting client")) << r.err;
    EXPECT_NE(r.err.find(k.expected), std::string::npos) << r.err;
    // The envelope's ID is printed after a successful Emit, so a command that fails earlier must
    // leave standard output empty.
    EXPECT_EQ(r.out, "") << r.out;
  }
  ::close(mute);

  {
    SCOPED_TRACE("registered, not yet accepted");
    const std::string pdir = dir_ + "/pend";
    ASSERT_EQ(::mkdir(pdir.c_str(), 0700), 0);
    // This client is built directly and registered by hand without Accept, so its account stays
    // pending.
    services::testing::VeskClient pend(VESK_CLIENT_BINARY, pdir, "pend", nats_port_, "  pe:\n    kind: emitter\n");
    auto reg = pend.Run({"register"});
    ASSERT_EQ(reg.status, 0) << reg.err;
    // Both commands must tell the pending state and the operator's next command, in place of the
    // refusal the bus would word itself.
    for (const auto& cmd : std::vector<std::vector<std::string>>{{"emit", "pe"}, {"serve"}}) {
      auto r = pend.Run(cmd, R"({"events":[{"type":"t","encoding":"text","items":["x"]}]})");
      EXPECT_EQ(r.status, 1) << r.err;
      EXPECT_NE(r.err.find("registration is PENDING"), std::string::npos) << r.err;
      EXPECT_NE(r.err.find("account accept \\\"pend\\\""), std::string::npos) << r.err;
      EXPECT_EQ(r.err.find("Permissions Violation"), std::string::npos) << r.err;
    }
  }
}

// An accepted account declares a new actor with its own certificate: register
// sends it, the operator accepts it, and serve then runs it.
TEST_F(VeskClientE2E, AnAcceptedAccountAddsAnActorWithRegister) {
  auto c = NewVeskClient(VESK_CLIENT_BINARY, "grow", "  old:\n    kind: emitter\n");
  ASSERT_NE(c, nullptr);
  // Opened for appending, so the text continues the "actors" section at the end of the file. The
  // two spaces put "new" on the same level as "old".
  std::ofstream(c->dir() + "/vesk-client.yaml", std::ios::app)
      << "  new:\n    kind: consumer\n    service:\n      type: demo.print-to-console\n";
  auto reg = c->Run({"register"});
  ASSERT_EQ(reg.status, 0) << reg.err;
  // The account is accepted, so doRegister lists just the actors still pending. "old" must not
  // appear, which the comparison of the whole message ensures.
  EXPECT_TRUE(HasMessage(reg.err, "Actors pending approval. To approve from Vesk, run:\n\n"
                                  "\tveskctl actor accept \"new\"\n\nThen restart 'vesk-client serve'\n"))
      << reg.err;
  auto acc = storages_->accounts->GetByName(vesk::utils::Context::Background(), "grow");
  ASSERT_TRUE(acc.has_value());
  // The daemon's storage confirms that the actor was declared under this account and waits for
  // approval.
  auto made = storages_->actors->GetByName(vesk::utils::Context::Background(), "new");
  ASSERT_TRUE(made.has_value());
  EXPECT_EQ(made->accountid(), acc->id());
  EXPECT_EQ(made->status(), vesk::Actor::PENDING);
  // Registering again changes nothing and says the same.
  auto again = c->Run({"register"});
  // A repeated declaration is not an error: the actor is still pending and named again.
  EXPECT_EQ(again.status, 0) << again.err;
  EXPECT_NE(again.err.find("veskctl actor accept \\\"new\\\""), std::string::npos) << again.err;
}

// A key that the configuration file format does not know stops the program
// with its name, its file and its line, instead of an actor that does
// nothing.
TEST_F(VeskClientE2E, AnUnknownConfigurationKeyIsNamed) {
  // The misspelt key stands on the fifth line, after account-name, actors, p and kind, which is
  // the number expected in the message.
  WriteFile(cdir_ + "/typo.yaml", "account-name: acme\nactors:\n  p:\n    kind: consumer\n    servce:\n"
                                  "      type: demo.print-to-console\n");
  auto r = RunClient({"--config", cdir_ + "/typo.yaml", "serve"});
  EXPECT_NE(r.status, 0) << r.err;
  // The key is given with its full path, and the suggestion keeps that path and corrects the last
  // part.
  EXPECT_NE(r.err.find("unknown key \"actors.p.servce\" in the configuration file " + cdir_ +
                       "/typo.yaml, line 5 (did you mean \"actors.p.service\"?)"),
            std::string::npos)
      << r.err;
  // The file of the fixture, which uses every kind of key, still loads.
  auto ok = RunClient({"--version"});
  // Run in cdir_, the program finds the fixture's vesk-client.yaml, which shows that the check
  // does not reject valid keys.
  EXPECT_EQ(ok.status, 0) << ok.err;
}

}  // namespace
}  // namespace vesk::client::cmd
