/*
 * Runs a veskLogWriter against a recording send function and in-memory outputs, then checks where
 * each line went and what it became. Lines come in through loggers built on the writer or as raw
 * text given straight to it. A line may be sent, copied to the local output, answered by a failure
 * report, or a mix of these. The assertions read the recordings right after the write without
 * waiting, so all of that has to happen before the write returns.
 */
#include "client/log_writer.h"

#include <gtest/gtest.h>

#include <mutex>
#include <vector>

#include "client/api/log_fields.h"

namespace vesk::client {
namespace {

using vesk::utils::Error;

// The writer hands on the actor id as text but the process id as UUID bytes, so tests compare one
// directly and the other through Fixture::Bytes.
constexpr const char* kActor = "0b5a0a4c-7e4c-4a36-9a57-2f0d6f2a9e11";
constexpr const char* kProcess = "6f1c2d3e-4b5a-4c6d-8e7f-9a0b1c2d3e4f";

struct Sent {
  std::string actor_id;
  vesk::ActorLogRequest req;
};

// A writer over a recording send function, a local output and an output
// for the writer's own failure reports.
struct Fixture {
  std::mutex mu;
  std::vector<Sent> sent;
  Error fail;  // returned by the send function when set
  std::shared_ptr<logger::BufferWriter> local = std::make_shared<logger::BufferWriter>();
  std::shared_ptr<logger::BufferWriter> reports = std::make_shared<logger::BufferWriter>();
  std::shared_ptr<veskLogWriter> writer;
  vesk::ProcessingContext pc;

  Fixture() {
    writer = std::make_shared<veskLogWriter>(
        [this](const std::string& actor_id, const vesk::ActorLogRequest& req) {
          std::lock_guard<std::mutex> l(mu);
          // Recorded before fail is returned, so a failed send still counts as forwarded in the
          // tests.
          sent.push_back({actor_id, req});
          return fail;
        },
        logger::BaseLogger(reports).With().Str("app", "a").Logger(), local);
    pc.set_processid(Bytes(kProcess));
    pc.set_nodeid("w");
  }
  static std::string Bytes(const char* text) {
    api::UUID id;
    EXPECT_FALSE(id.SetString(text));
    return id.ToBytes();
  }
  // The actor logger as the runtime gives it: app, actor, actor_id.
  logger::Logger ActorLogger(logger::Level min = logger::Level::Info) const {
    return logger::Logger(
        logger::BaseLogger(writer).With().Str("app", "a").Str("actor", "w").Str("actor_id", kActor).Logger().WithMinLevel(
            min));
  }
  // A job's logger: the actor logger plus the processing context.
  logger::Logger JobLogger(logger::Level min = logger::Level::Info) const {
    // LogObject(pc) is written into the logger's context here, so a later change to pc does not
    // reach loggers already made.
    return logger::Logger(ActorLogger(min).With().Object("processing_context", api::LogObject(pc)).Logger());
  }
};

TEST(VeskLogWriter, WhereEachLineGoes) {
  struct Case {
    const char* name;
    std::function<void(Fixture&)> write;
    bool forwarded;
    bool local;
    bool report = false;
  };
  // The flags are forwarded, local, report. A debug line, a line without a processing context and
  // one marked vesk-log false are not forwarded. The marker local-log false is ignored for the
  // debug line and the one without a context, which would otherwise be lost, yet it holds when
  // sending fails or when vesk-log is false as well. Str adds a second actor_id after the valid
  // one, so the "nope" cases also need the later member to win.
  const std::vector<Case> cases = {
      {"debug line with local-log false and a context",
       [](Fixture& f) { f.JobLogger(logger::Level::Debug).NoLocalLogger().Debug().Msg("d"); }, false, true},
      {"info line with a context", [](Fixture& f) { f.JobLogger().Info().Msg("i"); }, true, true},
      {"info line with a context and local-log false",
       [](Fixture& f) { f.JobLogger().Info().NoLocalLog().Msg("i"); }, true, false},
      {"local-log false logger", [](Fixture& f) { f.JobLogger().NoLocalLogger().Warn().Msg("w"); }, true, false},
      {"info line without a context and local-log false",
       [](Fixture& f) { f.ActorLogger().Info().NoLocalLog().Msg("i"); }, false, true},
      {"warn line with both markers false",
       [](Fixture& f) {
         // NoVeskLog returns a plain Event&, which has no NoLocalLog, so the event is named and
         // marked in two calls.
         auto e = f.JobLogger().Warn();
         e.NoVeskLog();
         e.NoLocalLog();
         e.Msg("w");
       },
       false, false},
      {"vesk-log false logger", [](Fixture& f) { f.JobLogger().NoVeskLogger().Error().Msg("e"); }, false, true},
      {"actor_id not a UUID",
       [](Fixture& f) { f.JobLogger().With().Str("actor_id", "nope").Logger().Info().Msg("i"); }, false, true, true},
      {"actor_id not a UUID and local-log false",
       [](Fixture& f) { logger::Logger(f.JobLogger().With().Str("actor_id", "nope").Logger()).Info().NoLocalLog().Msg("i"); },
       false, false, true},
      {"plain text", [](Fixture& f) { (void)f.writer->Write("just some text\n"); }, false, true},
      {"time not RFC 3339",
       [](Fixture& f) {
         (void)f.writer->Write(R"({"level":"info","time":"yesterday","processing_context":{},"message":"m"})");
       },
       false, true, true},
      {"sending fails",
       [](Fixture& f) {
         f.fail = Error::New("not connected");
         f.JobLogger().Info().Msg("i");
       },
       true, true, true},
      {"sending fails with local-log false",
       [](Fixture& f) {
         f.fail = Error::New("not connected");
         f.JobLogger().Info().NoLocalLog().Msg("i");
       },
       true, false, true},
  };
  for (const Case& c : cases) {
    // A new fixture for each case keeps the counts at zero or one and carries no fail value over.
    Fixture f;
    c.write(f);
    EXPECT_EQ(f.sent.size(), c.forwarded ? 1u : 0u) << c.name;
    EXPECT_EQ(f.local->Lines().size(), c.local ? 1u : 0u) << c.name << ": " << f.local->Contents();
    auto reports = f.reports->Lines();
    ASSERT_EQ(reports.size(), c.report ? 1u : 0u) << c.name << ": " << f.reports->Contents();
    if (c.report) {
      EXPECT_NE(reports[0].find(R"("level":"error")"), std::string::npos) << reports[0];
      EXPECT_NE(reports[0].find(R"("message":"could not send log to vesk")"), std::string::npos) << reports[0];
      EXPECT_NE(reports[0].find(R"("error":")"), std::string::npos) << reports[0];
    }
  }
}

TEST(VeskLogWriter, ForwardedRequest) {
  Fixture f;
  f.JobLogger().Info().Int("k", 5).RawJSON("n", "null").Msg("hi");
  ASSERT_EQ(f.sent.size(), 1u);
  const Sent& s = f.sent[0];
  EXPECT_EQ(s.actor_id, kActor);
  EXPECT_EQ(s.req.envelopeid(), "");
  EXPECT_EQ(s.req.context().processid(), Fixture::Bytes(kProcess));
  EXPECT_EQ(s.req.context().nodeid(), "w");
  ASSERT_EQ(s.req.messages_size(), 1);
  EXPECT_EQ(s.req.messages(0).level(), vesk::NOTICE);
  // actor_id and processing_context are absent from the text because they travel in the request's
  // own fields. The other members keep their order as key=value, a null shows as nothing after the
  // equals sign, and the message comes last without a key.
  EXPECT_EQ(s.req.messages(0).text(), "level=info app=a actor=w k=5 n= hi");
}

// Raw lines, as the writer may get them from any logger.
TEST(VeskLogWriter, TextLevelAndIdsOfRawLines) {
  const std::string pc = R"("processing_context":{"process_id":")" + std::string(kProcess) + R"(","node_id":"n1"})";
  // The defaults are what a line gives that carries pc and names no actor or envelope, so a case
  // states only what differs.
  struct Case {
    std::string line;
    std::string text;
    vesk::LogLevel level;
    std::string process_id = Fixture::Bytes(kProcess);
    std::string actor_id = "00000000-0000-0000-0000-000000000000";
    std::string envelope_id = "";
  };
  const std::string env = "1e2d3c4b-5a69-4788-9a0b-c1d2e3f40516";
  // Nested JSON and numbers keep their bytes: [1, 2] keeps its blank and 1.50 its zero. Fatal has
  // the same bus level as error, and info becomes NOTICE. An empty process_id gives empty bytes,
  // and the envelope id is taken under either spelling, envelope-id or envelope_id.
  const std::vector<Case> cases = {
      // No "level": read as warn; the message alone has no leading blank.
      {R"({"message":"alone",)" + pc + "}", "alone", vesk::WARNING},
      {R"({"level":"warn",)" + pc + R"(,"message":"w"})", "level=warn w", vesk::WARNING},
      {R"({"level":"error","obj":{"a":[1, 2]},"b":true,"f":1.50,)" + pc + R"(,"message":"e"})",
       R"(level=error obj={"a":[1, 2]} b=true f=1.50 e)", vesk::ERROR},
      {R"({"level":"fatal",)" + pc + R"(,"message":"x"})", "level=fatal x", vesk::ERROR},
      {R"({"level":"info","processing_context":{"process_id":"","node_id":"n1"},"message":"m"})", "level=info m",
       vesk::NOTICE, ""},
      {R"({"level":"info","actor_id":")" + std::string(kActor) + R"(","envelope-id":")" + env + R"(",)" + pc +
           R"(,"message":"m"})",
       "level=info m", vesk::NOTICE, Fixture::Bytes(kProcess), kActor, Fixture::Bytes(env.c_str())},
      {R"({"level":"info","envelope_id":")" + env + R"(",)" + pc + R"(,"message":"m"})", "level=info m",
       vesk::NOTICE, Fixture::Bytes(kProcess), "00000000-0000-0000-0000-000000000000", Fixture::Bytes(env.c_str())},
  };
  for (const Case& c : cases) {
    Fixture f;
    auto n = f.writer->Write(c.line);
    ASSERT_TRUE(n.ok()) << n.error().message();
    ASSERT_EQ(f.sent.size(), 1u) << c.line << "\n" << f.reports->Contents();
    const auto& req = f.sent[0].req;
    EXPECT_EQ(req.messages(0).text(), c.text) << c.line;
    EXPECT_EQ(req.messages(0).level(), c.level) << c.line;
    EXPECT_EQ(req.context().processid(), c.process_id) << c.line;
    EXPECT_EQ(f.sent[0].actor_id, c.actor_id) << c.line;
    EXPECT_EQ(req.envelopeid(), c.envelope_id) << c.line;
    EXPECT_EQ(f.local->Lines().size(), 1u) << c.line;
  }
}

TEST(VeskLogWriter, LineTimeIsKept) {
  Fixture f;
  ASSERT_TRUE(f.writer
                  ->Write(R"({"level":"info","processing_context":{"node_id":"n"},"time":"2024-01-02T03:04:05+01:00",)"
                          R"("message":"m"})")
                  .ok());
  ASSERT_EQ(f.sent.size(), 1u);
  // 03:04:05 at +01:00 is 02:04:05 UTC, which is 7445 seconds after 1704153600, the start of that
  // UTC day.
  EXPECT_EQ(f.sent[0].req.messages(0).time().seconds(), 1704161045);
  EXPECT_EQ(f.sent[0].req.messages(0).text(), "level=info m");
  EXPECT_EQ(f.sent[0].req.context().processid(), "");
}

// A writer whose local output is level-aware gets the line's level.
TEST(VeskLogWriter, LocalOutputKeepsTheLevel) {
  struct Recorder : logger::LevelWriter {
    std::vector<logger::Level> levels;
    // Records nothing, so a line that arrived without its level would leave a gap in levels.
    vesk::utils::Result<size_t> Write(std::string_view line) override { return line.size(); }
    vesk::utils::Result<size_t> WriteLevel(logger::Level level, std::string_view line) override {
      levels.push_back(level);
      return line.size();
    }
  };
  auto rec = std::make_shared<Recorder>();
  // The lines below carry no processing_context, so they stay local and the send function can be
  // null.
  veskLogWriter w(nullptr, logger::BaseLogger(), rec);
  std::string_view line = R"({"level":"error","message":"x"})";
  EXPECT_EQ(*w.Write(line), line.size());
  EXPECT_EQ(*w.Write("no level at all"), 15u);
  (void)w.WriteLevel(logger::Level::Trace, "t");
  // Error is read from the line, Warn is the fallback for a line without the level marker, and
  // Trace is the WriteLevel argument, as the text "t" names no level.
  EXPECT_EQ(rec->levels, (std::vector<logger::Level>{logger::Level::Error, logger::Level::Warn, logger::Level::Trace}));
}

}  // namespace
}  // namespace vesk::client
