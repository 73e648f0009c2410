// The line protocol against an environment of its own: replies, prompts,
// help, the end of reading, raised failures and the gate.
#include "cmd/vesk-fullenv/protocol.h"

#include <gtest/gtest.h>

#include <future>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "cmd/vesk-fullenv/redact.h"

namespace vesk::fullenv::cmd {
namespace {

using vesk::utils::Error;

// Knows the single client "c1", counts the calls and returns the errors a test has set. onStartup
// runs before the error is returned, so a test can raise or block inside a command.
class FakeEnv : public Environment {
 public:
  std::string WorkDir() const override { return "/tmp/D"; }
  Error Startup() override {
    ++startups;
    if (onStartup) onStartup();
    return startupErr;
  }
  Error Shutdown() override {
    ++shutdowns;
    return shutdownErr;
  }
  vesk::utils::Result<std::string> ClientConfig(const std::string& name) override {
    if (name == "c1") return std::string("/tmp/D/client-c1/vesk-client.yaml");
    return Error::New("no such client: " + name);
  }

  int startups = 0, shutdowns = 0;
  Error startupErr, shutdownErr;
  std::function<void()> onStartup;
};

// Environment, gate, stop signal and log belong to one test, so what a run leaves behind in them
// can be examined afterwards.
class ProtocolTest : public ::testing::Test {
 protected:
  // Runs the reader over the input to its end.
  std::string Run(const std::string& input, bool prompt = false) {
    std::istringstream in(input);
    std::ostringstream out;
    inputHandler(env_, gate_, stop_, prompt, in, out, log_);
    return out.str();
  }
  // Takes the "message" of each JSON log line; a line without one gives an empty string.
  std::vector<std::string> Messages() const {
    std::vector<std::string> m;
    for (const auto& l : logs_->Lines()) m.push_back(nlohmann::json::parse(l).value("message", ""));
    return m;
  }

  FakeEnv env_;
  CommandGate gate_;
  StopSignal stop_;
  std::shared_ptr<logger::BufferWriter> logs_ = std::make_shared<logger::BufferWriter>();
  logger::Logger log_{logger::BaseLogger(logs_)};
};

// Compared as a whole because the layout is irregular: "wd" is indented with a tab, the others
// with four blanks.
TEST(HelpText, Layout) {
  EXPECT_EQ(HelpText(),
            "Valid commands are:\n"
            "    client-config <name> returns the configuration path of a client\n"
            "\twd                   returns the environment work directory\n"
            "    startup              start the clients\n"
            "    shutdown             shutdown the clients\n"
            "    quit                 shutdown everything and quit\n"
            "    help, ?              this help\n");
}

// A tab does not separate, and a lone blank gives two empty parts.
TEST(SplitLine, EverySingleBlank) {
  struct Case {
    std::string line;
    std::vector<std::string> parts;
  } cases[] = {
      {"wd", {"wd"}},
      {"client-config x", {"client-config", "x"}},
      {"client-config  x", {"client-config", "", "x"}},
      {"wd ", {"wd", ""}},
      {" ", {"", ""}},
      {"a\tb c", {"a\tb", "c"}},
  };
  for (const auto& c : cases) EXPECT_EQ(SplitLine(c.line), c.parts) << "'" << c.line << "'";
}

// Covers exact matching ("Startup" is unknown), ignored arguments ("wd anything") and the cut at
// each blank: "client-config  c1" has the arguments "" and "c1", hence "got 2", and the line with
// one blank is the command "".
TEST_F(ProtocolTest, RepliesOfEachCommand) {
  std::string out = Run(
      "wd\nwd anything\nStartup\nclient-config\nclient-config  c1\nclient-config x\nclient-config c1\n"
      "startup\nshutdown\n \n?\nquit\nwd\n");
  EXPECT_EQ(out,
            "< OK: /tmp/D\n"
            "< OK: /tmp/D\n"
            "< OK: /tmp/D\n"
            "< ERR: unknown command 'Startup'\n"
            "< ERR: expects 1 argument (got 0)\n"
            "< ERR: expects 1 argument (got 2)\n"
            "< ERR: no such client: x\n"
            "< OK: /tmp/D/client-c1/vesk-client.yaml\n"
            "< OK\n"
            "< OK\n"
            "< ERR: unknown command ''\n" +
                HelpText() +
                "< OK\n"
                "< OK\n");
  // Nothing after quit is read.
  EXPECT_EQ(env_.startups, 1);
  // The one call comes from the "shutdown" line: quit merely ends the reading and leaves the
  // closing to whoever waits for the stop.
  EXPECT_EQ(env_.shutdowns, 1);
  EXPECT_TRUE(stop_.Given());
}

TEST_F(ProtocolTest, PromptsAfterGreetingAndEveryLine) {
  std::string out = Run("wd\n\nquit\n", true);
  // The empty line gets no reply but a new prompt, hence "> > "; after quit there is none.
  EXPECT_EQ(out, "< OK: /tmp/D\n> < OK: /tmp/D\n> > < OK\n");
}

TEST_F(ProtocolTest, EndOfInputStopsWithoutQuit) {
  // The last line needs no line feed; a carriage return is not part of it.
  EXPECT_EQ(Run("wd\r\nclient-config c1"), "< OK: /tmp/D\n< OK: /tmp/D\n< OK: /tmp/D/client-c1/vesk-client.yaml\n");
  EXPECT_TRUE(stop_.Given());
  EXPECT_TRUE(Messages().empty());
}

// Both errors reach the reply, but only the failed startup is logged and followed by the next
// command; "wd" gets no answer after the failed shutdown.
TEST_F(ProtocolTest, FailedStartupGoesOnFailedShutdownEnds) {
  env_.startupErr = Error::New("client 'c1' already running");
  env_.shutdownErr = Error::New("boom");
  EXPECT_EQ(Run("startup\nshutdown\nwd\n"),
            "< OK: /tmp/D\n< ERR: client 'c1' already running\n< ERR: error shutting down - boom\n");
  EXPECT_EQ(Messages(), std::vector<std::string>{"Error calling startup: client 'c1' already running"});
  EXPECT_TRUE(stop_.Given());
}

TEST_F(ProtocolTest, RaisedFailureIsFatalAndStops) {
  env_.onStartup = [] { throw std::runtime_error("kaboom"); };
  // The reply takes the place of the normal one, and "wd" is never read.
  EXPECT_EQ(Run("startup\nwd\n"), "< OK: /tmp/D\n< FATAL: kaboom\n");
  ASSERT_EQ(Messages().size(), 1u);
  // The stack trace after the first line differs between builds, so only its presence is checked.
  EXPECT_EQ(Messages()[0].rfind("Caught fatal error: kaboom\n", 0), 0u) << Messages()[0];
  EXPECT_GT(Messages()[0].size(), std::string("Caught fatal error: kaboom\n").size());
  EXPECT_EQ(stop_.Reason(), "fatal error");
}

// 65536 characters are still a command, though an unknown one. One more fails the read, and the
// "wd" behind it is not reached.
TEST_F(ProtocolTest, LineTooLongIsAReadFailure) {
  std::string exact(kMaxLineBytes, 'x');
  std::string out = Run(exact + "\n" + std::string(kMaxLineBytes + 1, 'y') + "\nwd\n");
  EXPECT_EQ(out, "< OK: /tmp/D\n< ERR: unknown command '" + exact + "'\n");
  EXPECT_EQ(Messages(), std::vector<std::string>{"Error reading input: token too long"});
  EXPECT_TRUE(stop_.Given());
}

// The secret comes from the environment's error text, so the whole reply has to pass through
// redact, not just parts of it.
TEST_F(ProtocolTest, RepliesAreRedacted) {
  env_.startupErr = Error::New("password=s3cret refused");
  Redactor r;
  r.Add("s3cret");
  std::istringstream in("startup\n");
  std::ostringstream out;
  inputHandler(env_, gate_, stop_, false, in, out, log_, [&](std::string s) { return r.Apply(std::move(s)); });
  EXPECT_EQ(out.str(), "< OK: /tmp/D\n< ERR: password=*** refused\n");
}

// Two promises fix the order: "entered" says that startup runs and thus holds the gate, and
// "release" lets it return.
TEST_F(ProtocolTest, CloseWaitsForTheRunningCommand) {
  std::promise<void> entered, release;
  std::shared_future<void> released = release.get_future().share();
  env_.onStartup = [&] {
    entered.set_value();
    released.wait();
  };
  std::istringstream in("startup\n");
  std::ostringstream out;
  std::thread reader([&] { inputHandler(env_, gate_, stop_, false, in, out, log_); });
  // Without this wait the closer could take the gate first, and the command would be refused.
  entered.get_future().wait();

  std::atomic<bool> closed{false};
  std::thread closer([&] { gate_.Close([&] { closed = true; }); });
  // The close cannot run while startup runs; once it returns it does.
  EXPECT_FALSE(closed.load());
  release.set_value();
  closer.join();
  EXPECT_TRUE(closed.load());
  reader.join();
  EXPECT_EQ(out.str(), "< OK: /tmp/D\n< OK\n");
}

// Even the greeting is missing, since it goes through the gate too. The stop is given all the
// same, so nobody waiting for it hangs.
TEST_F(ProtocolTest, NoCommandRunsOnceClosed) {
  gate_.Close([] {});
  EXPECT_EQ(Run("startup\nquit\n"), "");
  EXPECT_EQ(env_.startups, 0);
  EXPECT_TRUE(stop_.Given());
  EXPECT_FALSE(gate_.Run([] {}));
}

// The cancelled parent calls Give a third time, which must not replace the first reason.
TEST(StopSignal, GivenOnce) {
  auto [ctx, cancel] = vesk::utils::Context::WithCancelCause(vesk::utils::Context::Background());
  StopSignal stop(ctx);
  EXPECT_FALSE(stop.Given());
  EXPECT_TRUE(stop.Give("end of input"));
  EXPECT_FALSE(stop.Give("fatal error"));
  cancel(Error::New("caught signal: interrupt"));
  stop.Wait();
  EXPECT_EQ(stop.Reason(), "end of input");
}

// The parent is cancelled from another thread while this one may already be waiting, so the
// callback has to wake it. A later Give then finds the signal taken.
TEST(StopSignal, GivenByItsParent) {
  auto [ctx, cancel] = vesk::utils::Context::WithCancelCause(vesk::utils::Context::Background());
  StopSignal stop(ctx);
  std::thread t([c = cancel] { c(Error::New("caught signal: terminated")); });
  stop.Wait();
  t.join();
  EXPECT_EQ(stop.Reason(), "caught signal: terminated");
  EXPECT_FALSE(stop.Give("end of input"));
}

// The second secret is p"w\x, which a JSON string shows as p\"w\\x; both spellings must vanish.
// "pw" occurs twice in "pwpw" and each occurrence gets its own three stars.
TEST(Redactor, HidesPlainAndJSONForms) {
  Redactor r;
  r.Add("");
  r.Add("p\"w\\x");
  r.Add("pw");
  EXPECT_EQ(r.Apply("a p\"w\\x b pw c"), "a *** b *** c");
  EXPECT_EQ(r.Apply(R"({"message":"dsn password=p\"w\\x"})"), R"({"message":"dsn password=***"})");
  EXPECT_EQ(r.Apply("pwpw"), "******");
  auto out = std::make_shared<logger::BufferWriter>();
  auto shared = std::make_shared<Redactor>();
  shared->Add("topsecret");
  RedactingWriter w(out, shared);
  auto n = w.Write("x topsecret y\n");
  ASSERT_TRUE(n.ok());
  // The length of the line handed in, although only the 8 bytes of "x *** y" and its line feed
  // reach the output.
  EXPECT_EQ(n.value(), 14u);
  EXPECT_EQ(out->Contents(), "x *** y\n");
}

}  // namespace
}  // namespace vesk::fullenv::cmd
