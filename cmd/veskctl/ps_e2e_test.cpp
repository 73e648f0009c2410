// The ps and pm commands as a user runs them: the built veskctl against
// veskd serve, on processes stored in the test database.
#include <gtest/gtest.h>
#include <yaml-cpp/yaml.h>

#include <signal.h>
#include <unistd.h>

#include <fstream>
#include <set>
#include <nlohmann/json.hpp>
#include <sstream>

#include "client/api/uuid.h"
#include "services/testing/actors.h"
#include "services/testing/fragments.h"
#include "services/testing/pipeline.h"
#include "services/testing/road.h"
#include "services/testing/processes.h"
#include "services/testing/serve.h"
#include "services/testing/storages.h"
#include "storage/process_storage.h"
#include "storage/sql/db/db.h"
#include "storage/sql/model/dbmap.h"
#include "testutils/program/program.h"
#include "cmd/veskctl/text_test.h"

namespace vesk::veskctl {
namespace {

class PsE2ETest : public services::testing::ServeFixture {
 protected:
  PsE2ETest() : ServeFixture("/tmp/veskctl-ps-") {}

  void SetUp() override {
    ServeFixture::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    Serve();
    if (HasFatalFailure()) return;
    line_ = NewLineAccount();
    ASSERT_TRUE(line_);
    ctl_ = NewAccount("ctl", vesk::Account::USER);
    ASSERT_TRUE(ctl_);
    const std::string id = ctl_->ID().String();
    cfg_ = dir_ + "/veskctl.yaml";
    std::ofstream(cfg_) << "account-id: " << id << "\n"
                        << "account-name: ctl\n"
                        << "nats-url: nats://localhost:" << nats_port_ << "\n"
                        << "tls:\n"
                        << "  private-key: " << dir_ << "/" << id << ".key\n"
                        << "  certificate: " << dir_ << "/" << id << ".crt\n"
                        << "  rootca: " << dir_ << "/certs/ServerCA.crt\n";
  }

  testutils::ProgramOutcome Veskctl(std::vector<std::string> args, std::string input = {}) {
    args.insert(args.begin(), {"--config", cfg_});
    return testutils::RunProgram({.binary = VESKCTL_BINARY,
                                  .args = std::move(args),
                                  .env = {{"HOME", dir_}},
                                  .drop_prefixes = {"VESKCTL_"},
                                  .dir = dir_,
                                  .input = std::move(input),
                                  .limit = std::chrono::seconds(120)});
  }

  std::vector<api::UUID> Store(size_t count, vesk::Process_Status status) {
    auto ids = services::testing::StoreProcesses(*storages_, {.emitter = line_->ActorID("E"), .count = count,
                                                             .status = status});
    EXPECT_TRUE(ids.ok()) << ids.error().message();
    return ids.ok() ? *ids : std::vector<api::UUID>{};
  }

  vesk::Process_Status StatusOf(const api::UUID& id) {
    return storages_->processes->GetState(vesk::utils::Context::Background(), id).Status;
  }

  std::unique_ptr<services::testing::TestAccount> line_, ctl_;
  std::string cfg_;
};

size_t Count(const std::string& s, const std::string& part) {
  size_t n = 0;
  for (size_t at = s.find(part); at != std::string::npos; at = s.find(part, at + part.size())) ++n;
  return n;
}

// YAML back as JSON: scalars compared by their text.
bool SameValue(const YAML::Node& y, const nlohmann::json& j) {
  if (j.is_object()) {
    if (!y.IsMap() || y.size() != j.size()) return false;
    for (const auto& [k, v] : j.items()) {
      if (!y[k] || !SameValue(y[k], v)) return false;
    }
    return true;
  }
  if (j.is_array()) {
    if (!y.IsSequence() || y.size() != j.size()) return false;
    for (size_t i = 0; i < j.size(); ++i) {
      if (!SameValue(y[i], j[i])) return false;
    }
    return true;
  }
  if (j.is_null()) return y.IsNull() || (y.IsScalar() && y.Scalar() == "null");
  if (!y.IsScalar()) return false;
  if (j.is_string()) return y.Scalar() == j.get<std::string>();
  return y.Scalar() == j.dump();
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

TEST_F(PsE2ETest, ListSummaryControlAndPostMortem) {
  auto p1 = services::testing::ActivatePipeline(*storages_, "p1", services::testing::LinePipeline("E", "W", "C", "vesk.p1"));
  ASSERT_TRUE(p1.ok()) << p1.error().message();
  const auto ctx = vesk::utils::Context::Background();
  auto done = Store(3, vesk::Process::DONE);
  for (const auto& id : done) storages_->processes->SetPipeline(ctx, id, *p1, {"e", "default"});
  // A real emission, held at its worker (not served): its envelope is
  // stored, so that it can be replayed.
  const auto envelope = services::testing::NewID();
  ASSERT_FALSE(services::testing::Emit(line_->Broker("E"), services::testing::Fragments(envelope, "vesk.test", 1, 100)));
  std::optional<storage::Process> emitted;
  ASSERT_TRUE(services::testing::Eventually([&] {
    emitted = services::testing::ProcessOfTrigger(*storages_, envelope);
    return emitted.has_value();
  }));
  const std::vector<api::UUID> slow = {emitted->ID};
  const std::string sid = slow[0].String();

  auto r = Veskctl({"ps", "--all"});
  ASSERT_EQ(r.status, 0) << r.err;
  // The table alone: the loading line is for a terminal.
  EXPECT_EQ(r.out.rfind("+-", 0), 0u) << r.out;
  EXPECT_FALSE(Has(r.out + r.err, "Load")) << r.out << r.err;
  EXPECT_EQ(Count(r.out, " | p1 "), 3u) << r.out;
  EXPECT_EQ(Count(r.out, " | line "), 1u) << r.out;
  EXPECT_EQ(Count(r.out, "| E "), 4u) << r.out;
  EXPECT_EQ(Count(r.out, "| DONE "), 3u) << r.out;
  // Without a flag only the live one.
  r = Veskctl({"ps"});
  EXPECT_EQ(Count(r.out, "| RUNNING "), 1u) << r.out;
  EXPECT_TRUE(Has(r.out, sid)) << r.out;

  r = Veskctl({"ps", "summary"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(Has(r.out, "| PIPELINE ")) << r.out;
  bool row = false;
  std::istringstream lines(r.out);
  for (std::string l; std::getline(lines, l);) {
    if (Has(l, "| p1 ") && Has(l, "| E ") && Has(l, "| DONE ") && Has(l, "| 3 ")) row = true;
  }
  EXPECT_TRUE(row) << r.out;

  // The question; an answer in capitals declines.
  r = Veskctl({"ps", "pause", sid}, "YES\n");
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_TRUE(Has(r.err, "Will run the command PAUSE on 1 process(es). Do you confirm (yes/NO)?")) << r.err;
  EXPECT_TRUE(Has(r.err, "Not confirmed, nothing was done")) << r.err;
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(StatusOf(slow[0]), vesk::Process::RUNNING);
  r = Veskctl({"ps", "pause", sid}, "yes\n");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "1 success, 0 errors\n");
  EXPECT_EQ(StatusOf(slow[0]), vesk::Process::PAUSED);

  r = Veskctl({"--yes", "ps", "resume", sid});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_FALSE(Has(r.out + r.err, "Do you confirm")) << r.out;
  EXPECT_EQ(r.out, "1 success, 0 errors\n");
  EXPECT_EQ(StatusOf(slow[0]), vesk::Process::RUNNING);

  r = Veskctl({"ps", "replay", "--yes", sid});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(r.out, "1 success, 0 errors\n");
  EXPECT_TRUE(Has(r.err, "process replay triggered")) << r.err;

  r = Veskctl({"ps", "cancel", "--yes", sid});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(StatusOf(slow[0]), vesk::Process::ERROR);
  // A failing command is counted: the process is no longer running.
  r = Veskctl({"ps", "resume", "--yes", sid});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "0 success, 1 errors\n");
  EXPECT_TRUE(Has(r.err, "Encountered 1 errors, the command could not be applied to all processes.")) << r.err;

  r = Veskctl({"pm"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(Has(r.out, "| ID ")) << r.out;
  EXPECT_TRUE(Has(r.out, sid)) << r.out;
  r = Veskctl({"pm", "close", sid, "done"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "[" + sid + " done]\n");
  r = Veskctl({"pm"});
  EXPECT_FALSE(Has(r.out, sid)) << r.out;
  r = Veskctl({"pm", "open", "not-a-uuid", "x"});
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(Has(r.err, "Usage:")) << r.err;

  // The export: one JSON array, or YAML that reads back the same.
  r = Veskctl({"ps", "export", "--all", "--quiet"});
  ASSERT_EQ(r.status, 0) << r.err;
  nlohmann::json exported = nlohmann::json::parse(r.out);  // one array, nothing else
  ASSERT_TRUE(exported.is_array());
  ASSERT_EQ(exported.size(), 5u);
  std::set<std::string> seen;
  for (const auto& p : exported) {
    ASSERT_TRUE(p.is_object());
    seen.insert(p.dump());
  }
  EXPECT_EQ(seen.size(), 5u) << "no object twice";

  r = Veskctl({"ps", "export", "--all", "-o", "out.yaml"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "");
  EXPECT_FALSE(Has(r.err, "Export:")) << r.err;  // no terminal, no progress
  YAML::Node back = YAML::LoadFile(dir_ + "/out.yaml");
  EXPECT_TRUE(SameValue(back, exported));

  r = Veskctl({"ps", "export", "--all", "-o", "out.json"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(nlohmann::json::parse(ReadFile(dir_ + "/out.json")), exported);

  // A failed export leaves an old file as it was.
  r = Veskctl({"ps", "export", "--created-at-from", "yesterday", "-o", "out.json"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(nlohmann::json::parse(ReadFile(dir_ + "/out.json")).size(), 5u);
  r = Veskctl({"ps", "export", "--export-logs-level", "loud"});
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(Has(r.err, "Invalid log level: 'loud'. Got ")) << r.err;


  // Filter failures.
  r = Veskctl({"ps", "--pipeline", "p1, p2"});
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(Has(r.err, "Invalid filter: no graph matching ' p2'")) << r.err;
  r = Veskctl({"ps", "--status-changed-since", "1h", "--status-changed-from", "1h"});
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(Has(r.err, "--status-changed-since and --status-changed-from conflicts. Use '--status-changed-from' only"))
      << r.err;
  EXPECT_FALSE(Has(r.out, "Loading")) << r.out;
  r = Veskctl({"ps", "summary", "--created-at-from", "yesterday"});
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(Has(r.err, "could not parse as a valid duration or date: yesterday")) << r.err;
  r = Veskctl({"ps", "--pipeline", "p1==nope"});
  EXPECT_TRUE(Has(r.err, "Invalid filter: no graph matching 'p1==nope'")) << r.err;
  r = Veskctl({"ps", "--pipeline", "p1", "--all"});
  EXPECT_EQ(Count(r.out, " | p1 "), 3u) << r.out;
}

// A question declined, by the answer or by the end of the input, is said
// as such and fails: nothing was done, and it is not "nothing matched".
TEST_F(PsE2ETest, ADeclinedConfirmationFails) {
  const auto ids = Store(2, vesk::Process::DONE);
  ASSERT_EQ(ids.size(), 2u);
  struct Case {
    std::vector<std::string> args;
    std::string input, why;
  };
  const Case cases[] = {
      {{"ps", "replay", "--all"}, "no\n", "the answer was not \\\"yes\\\""},
      {{"ps", "replay", "--all"}, "", "no answer before the end of the input"},
      {{"ps", "purge", "--all"}, "n\n", "the answer was not \\\"yes\\\""},
      {{"ps", "purge", "--all"}, "", "no answer before the end of the input"},
      {{"ps", "cancel", ids[0].String()}, "NO\n", "the answer was not \\\"yes\\\""},
      {{"ps", "cancel", ids[0].String()}, "", "no answer before the end of the input"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[1] + " answered '" + c.input + "'");
    auto r = Veskctl(c.args, c.input);
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_TRUE(Has(r.err, "Do you confirm")) << r.err;
    EXPECT_TRUE(Has(r.err, "Not confirmed, nothing was done: " + c.why)) << r.err;
    EXPECT_FALSE(Has(r.err, "No process matched")) << r.err;
  }
  auto r = Veskctl({"ps", "--all"});
  EXPECT_EQ(Count(r.out, "| DONE "), 2u) << r.out;  // neither purged nor replayed
}

// An interrupt during an export to a file: the file keeps what it held, no
// part file is left, the status is 130, and the daemon takes the cancel as
// a cancel, not a fault. The job table is locked so the export is surely
// under way (past the process list, reading the jobs) when interrupted.
TEST_F(PsE2ETest, AnInterruptedExportLeavesTheFileAsItWas) {
  ASSERT_EQ(Store(3, vesk::Process::DONE).size(), 3u);
  std::ofstream(dir_ + "/out.json") << "old\n";
  const auto ctx = vesk::utils::Context::Background();
  auto lock = storages_->db->db().Begin(ctx);
  ASSERT_TRUE(lock.ok()) << lock.error().message();
  lock->Exec("LOCK TABLE job IN ACCESS EXCLUSIVE MODE");
  testutils::StartedProgram ctl;
  ASSERT_TRUE(ctl.Start({.binary = VESKCTL_BINARY,
                         .args = {"--config", cfg_, "ps", "export", "--all", "--export-jobs", "-o", "out.json"},
                         .env = {{"HOME", dir_}},
                         .drop_prefixes = {"VESKCTL_"},
                         .dir = dir_}));
  const std::string part = dir_ + "/out.json." + std::to_string(ctl.pid()) + ".part";
  ASSERT_TRUE(services::testing::Eventually([&] { return ::access(part.c_str(), F_OK) == 0; })) << ctl.Err();
  ctl.Signal(SIGINT);
  EXPECT_EQ(ctl.Wait(), 130) << ctl.Err();
  lock->Rollback();
  EXPECT_TRUE(Has(ctl.Err(), "Export interrupted: out.json was not written")) << ctl.Err();
  EXPECT_EQ(ReadFile(dir_ + "/out.json"), "old\n");
  EXPECT_NE(::access(part.c_str(), F_OK), 0) << part;
  // Once the daemon is done with it, a later export is whole.
  auto r = Veskctl({"ps", "export", "--all", "--export-jobs", "-o", "out.json"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(nlohmann::json::parse(ReadFile(dir_ + "/out.json")).size(), 3u);
  EXPECT_FALSE(Has(Log(), "Caught panic")) << Log();
}

// An output that refuses every write cancels the export while its stream
// is still coming in, then the client shuts down under it: each run ends
// with status 1 and the write's failure, never with a signal or a hang.
TEST_F(PsE2ETest, AnExportToAFullDeviceFailsCleanly) {
  ASSERT_EQ(Store(3000, vesk::Process::DONE).size(), 3000u);
  for (int run = 0; run < 40; ++run) {
    std::vector<std::string> args = {"ps", "export", "--all", "-o", "/dev/full"};
    if (run % 2 == 1) args.push_back("--yaml");  // through the converter's pipe
    auto r = Veskctl(args);
    ASSERT_EQ(r.status, 1) << "run " << run << ": " << r.err;
    ASSERT_TRUE(Has(r.err, "No space left on device")) << "run " << run << ": " << r.err;
  }
}

// The export of so many goes through three daemon batches; the list, the
// purge batches and an empty export are checked on them.
TEST_F(PsE2ETest, TwentyFiveThousandProcesses) {
  auto ids = Store(25000, vesk::Process::DONE);
  ASSERT_EQ(ids.size(), 25000u);

  auto r = Veskctl({"ps", "--all"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(Count(r.out, "| DONE "), 1000u);
  EXPECT_TRUE(Has(r.out, "\n+ 24000 more processes...\n")) << r.out.substr(r.out.size() - 200);

  // Three daemon batches joined into one array, in the listing's order.
  r = Veskctl({"ps", "export", "--all", "--quiet"});
  ASSERT_EQ(r.status, 0) << r.err;
  const nlohmann::json all = nlohmann::json::parse(r.out, nullptr, false);
  ASSERT_TRUE(all.is_array()) << r.out.substr(0, 200);
  ASSERT_EQ(all.size(), 25000u);
  std::set<std::string> exported;
  for (const auto& o : all) exported.insert(o.value("id", ""));
  EXPECT_EQ(exported.size(), 25000u);
  for (const auto& id : {ids.front(), ids[9999], ids[10000], ids[19999], ids[20000], ids.back()}) {
    EXPECT_TRUE(exported.count(id.String())) << id.String();
  }
  EXPECT_EQ(all[0].value("status", ""), "DONE");
  // At a terminal the progress counts the processes done of the total,
  // on standard error; standard output stays the data's alone.
  auto t = testutils::RunProgramOnTerminal(
      {.binary = VESKCTL_BINARY,
       .args = {"--config", cfg_, "ps", "export", "--all", "-o", "out.yaml"},
       .env = {{"HOME", dir_}, {"NO_COLOR", "1"}},
       .drop_prefixes = {"VESKCTL_"},
       .dir = dir_,
       .err_on_terminal = true,
       .limit = std::chrono::seconds(120)},
      {});
  ASSERT_EQ(t.status, 0) << t.out;
  EXPECT_TRUE(Has(t.out, "Loaded 25000 processes")) << t.out.substr(0, 300);
  const size_t first = t.out.find("\rExport: ");
  ASSERT_NE(first, std::string::npos) << t.out;
  EXPECT_EQ(t.out.substr(first, 26), "\rExport: 0/25000 processes") << t.out.substr(first, 100);
  EXPECT_TRUE(Has(t.out, "\rExport: 10000/25000 processes")) << t.out;
  EXPECT_TRUE(Has(t.out, "\rExport: 25000/25000 processes\r\n")) << t.out;
  const YAML::Node yaml = YAML::LoadFile(dir_ + "/out.yaml");
  EXPECT_TRUE(SameValue(yaml, all)) << "the YAML export does not read back as the JSON one";

  t = testutils::RunProgramOnTerminal(
      {.binary = VESKCTL_BINARY,
       .args = {"--config", cfg_, "ps", "purge", "--all", "--yes"},
       .env = {{"HOME", dir_}, {"NO_COLOR", "1"}},
       .drop_prefixes = {"VESKCTL_"},
       .dir = dir_,
       .err_on_terminal = true,
       .limit = std::chrono::seconds(120)},
      {});
  ASSERT_EQ(t.status, 0) << t.out;
  EXPECT_TRUE(Has(t.out, "\rPurge: 10000/25000")) << t.out.substr(t.out.size() - 300);
  EXPECT_TRUE(Has(t.out, "\rPurge: 20000/25000")) << t.out.substr(t.out.size() - 300);
  EXPECT_TRUE(Has(t.out, "\rPurge: 25000/25000\r\n")) << t.out.substr(t.out.size() - 300);
  EXPECT_TRUE(Has(t.out, "Purged 25000 process(es)")) << t.out.substr(t.out.size() - 300);

  r = Veskctl({"ps", "export", "--all", "-o", "empty.json"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(ReadFile(dir_ + "/empty.json"), "");
  r = Veskctl({"ps", "export", "--all", "--quiet", "--yaml"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "");
}

}  // namespace
}  // namespace vesk::veskctl
