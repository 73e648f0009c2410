// The built veskd on a PostgreSQL server of the test's own, which the
// test restarts under a stream of emissions, turns read-only, fills up or
// makes fail at one step of an emission: the daemon runs on, callers see
// errors while the database fails, and once it is back what the bus
// accepted ends DONE, and so does what the emitter sends again of what was
// refused, each envelope with one process, and nothing stored is left that
// the envelope purge would not take. Counted from the database and the
// emitter's answers.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <atomic>
#include <mutex>
#include <random>
#include <thread>

#include "client/api/records.h"
#include "client/client.h"
#include "services/testing/actors.h"
#include "services/testing/fragments.h"
#include "services/testing/serve.h"
#include "testutils/pg/cluster.h"

namespace vesk::broker {
namespace {

using namespace std::chrono_literals;
using services::testing::Behaviour;
using services::testing::Eventually;
using services::testing::Fragments;
using services::testing::NewID;
using services::testing::OutputOf;
using services::testing::TestActor;
using services::testing::TestEvent;

using Sent = std::vector<vesk::Envelope>;

class DatabaseFaultsTest : public services::testing::ServeFixture {
 protected:
  DatabaseFaultsTest() : ServeFixture("/tmp/vesk-dbfaults.") {}

  void SetUp() override {
    auto c = testutils::PrivateCluster::Create();
    if (!c.ok()) {
      if (c.error().Is(testutils::ErrNoClusterPrograms) && !testutils::InCI()) GTEST_SKIP() << c.error().message();
      FAIL() << c.error().message();
    }
    cluster = std::move(c).value();
    admin_dsn_ = cluster->admin_dsn();
    ServeFixture::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    acc = NewLineAccount();
    ASSERT_TRUE(acc);
    // Another account's emitter, which may know the IDs of acc's envelopes.
    stranger = NewAccount("stranger", vesk::Account::ACTOR, {{"X", vesk::Actor::EMITTER}});
    ASSERT_TRUE(stranger);
    Serve();
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_FALSE(acc->Connect(At()));
    ASSERT_FALSE(stranger->Connect(At()));
    auto w = TestActor::Start(acc->bus, acc->ActorID("W"), Behaviour::kEcho);
    ASSERT_TRUE(w.ok()) << w.error().message();
    W = std::move(*w);
    auto c_actor = TestActor::Start(acc->bus, acc->ActorID("C"), Behaviour::kSucceed);
    ASSERT_TRUE(c_actor.ok()) << c_actor.error().message();
    C = std::move(*c_actor);
  }

  void TearDown() override {
    W.reset();
    C.reset();
    acc.reset();
    stranger.reset();
    ServeFixture::TearDown();
    // The database goes while its server still runs.
    storages_.reset();
    db_.reset();
    cluster.reset();
  }

  // -1 while the test's own session to the database is lost.
  int Count(const std::string& sql) {
    try {
      return std::stoi(storages_->Raw(sql));
    } catch (...) {
      return -1;
    }
  }
  int Accepted() {
    return Count(
        "SELECT count(*) FROM process p JOIN envelope e ON e.id = p.trigger_envelope_id WHERE e.status = 'complete'");
  }
  // Of those envelopes, the ones whose process is DONE.
  int DoneOf(const std::vector<api::UUID>& envelopes) {
    if (envelopes.empty()) return 0;
    std::string list;
    for (const auto& e : envelopes) list += (list.empty() ? "'" : ",'") + e.String() + "'";
    return Count("SELECT count(*) FROM process p JOIN process_state s ON s.process_id = p.id "
                 "WHERE s.status = 'DONE' AND p.trigger_envelope_id IN (" + list + ")");
  }
  int AcceptedDone() {
    return Count(
        "SELECT count(*) FROM process p JOIN envelope e ON e.id = p.trigger_envelope_id "
        "JOIN process_state s ON s.process_id = p.id WHERE e.status = 'complete' AND s.status = 'DONE'");
  }
  static std::string IDList(const std::vector<api::UUID>& envelopes) {
    std::string list;
    for (const auto& e : envelopes) list += (list.empty() ? "'" : ",'") + e.String() + "'";
    return list;
  }
  // Of those envelopes, the ones with exactly one process, and that DONE.
  int DoneOnce(const std::vector<api::UUID>& envelopes) {
    if (envelopes.empty()) return 0;
    return Count("SELECT count(*) FROM (SELECT p.trigger_envelope_id FROM process p "
                 "LEFT JOIN process_state s ON s.process_id = p.id WHERE p.trigger_envelope_id IN (" +
                 IDList(envelopes) +
                 ") GROUP BY p.trigger_envelope_id HAVING count(*) = 1 AND bool_and(s.status = 'DONE')) d");
  }
  // Those envelopes whose processes are not one DONE process: their
  // processes' statuses and reasons.
  std::string NotDoneOnce(const std::vector<api::UUID>& envelopes) {
    if (envelopes.empty()) return "";
    std::string out;
    try {
      for (const auto& row : storages_->RawColumn(
               "SELECT e.id || ': ' || coalesce(string_agg(coalesce(s.status, 'no state') || ' ' || "
               "coalesce(s.status_reason, ''), '; '), 'no process') FROM unnest(ARRAY[" + IDList(envelopes) +
               "]::uuid[]) AS e(id) LEFT JOIN process p ON p.trigger_envelope_id = e.id LEFT JOIN process_state s "
               "ON s.process_id = p.id GROUP BY e.id HAVING count(p.id) <> 1 OR NOT bool_and(s.status = 'DONE') "
               "OR bool_and(s.status = 'DONE') IS NULL")) {
        out += "\n" + row;
        // What the process did: its node states and jobs.
        const std::string id = row.substr(0, 36);
        for (const auto& r : storages_->RawColumn(
                 "SELECT 'process ' || p.id || ' nodes ' || coalesce(s.node_states, '') || ' jobs ' || "
                 "coalesce((SELECT string_agg(j.node_id || '=' || j.status, ',') FROM job j WHERE j.process_id = "
                 "p.id), '') || ' routes ' || (SELECT count(*) FROM route r WHERE r.process_id = p.id) FROM process "
                 "p LEFT JOIN process_state s ON s.process_id = p.id WHERE p.trigger_envelope_id = '" + id + "'")) {
          out += "\n  " + r;
        }
      }
    } catch (...) {
      out = "\n(the database cannot be read)";
    }
    return out;
  }
  int ProcessesOf(const api::UUID& envelope) {
    return Count("SELECT count(*) FROM process WHERE trigger_envelope_id = '" + envelope.String() + "'");
  }
  int Stored(const api::UUID& envelope) {
    return Count("SELECT count(*) FROM envelope WHERE id = '" + envelope.String() + "'");
  }
  // Envelopes stored that no process took, as its trigger or on a route.
  int Orphans() {
    return Count("SELECT count(*) FROM envelope e WHERE NOT EXISTS (SELECT 1 FROM process p WHERE "
                 "p.trigger_envelope_id = e.id) AND NOT EXISTS (SELECT 1 FROM route r WHERE r.envelope_id = e.id)");
  }
  // A job's output stored before a failure cut its route is left behind
  // when the job is run again: no process has it, and the envelope purge
  // takes it. What the processes have stays.
  void ExpectLeftOversPurged(const std::vector<api::UUID>& kept) {
    // Each is an output of w whose events a later output of w carried on
    // (the echo keeps the event identifiers).
    EXPECT_EQ(Count("SELECT count(*) FROM envelope e WHERE NOT EXISTS (SELECT 1 FROM process p WHERE "
                    "p.trigger_envelope_id = e.id) AND NOT EXISTS (SELECT 1 FROM route r WHERE r.envelope_id = e.id) "
                    "AND NOT EXISTS (SELECT 1 FROM event v JOIN event o ON o.event_id = v.event_id AND o.envelope_id "
                    "<> v.envelope_id JOIN route r ON r.envelope_id = o.envelope_id WHERE v.envelope_id = e.id AND "
                    "r.source::json->>'NodeID' = 'w')"),
              0);
    const char* const routed = "SELECT count(DISTINCT e.id) FROM envelope e JOIN route r ON r.envelope_id = e.id";
    const int routedBefore = Count(routed);
    std::unique_ptr<services::testing::TestAccount> admin;
    auto ctl = ConnectOperator("admin", admin);
    ASSERT_TRUE(ctl);
    EXPECT_FALSE(ctl->EnvelopePurge(utils::Context::Background()));
    ctl->Close();
    EXPECT_EQ(Orphans(), 0);
    EXPECT_EQ(Count(routed), routedBefore);
    for (const auto& id : kept) EXPECT_EQ(Stored(id), 1) << id.String();
  }
  bool DaemonRuns() const {
    int st = 0;
    return pid_ > 0 && ::waitpid(pid_, &st, WNOHANG) == 0;
  }
  std::string Everything() {
    return "\n--- veskd\n" + Log();
  }

  utils::Error Emit(const Sent& fragments) { return services::testing::Emit(acc->Broker("E"), fragments); }
  utils::Error EmitOne(const api::UUID& id, size_t fragments = 2) {
    return Emit(Fragments(id, "vesk.test", fragments, 1000));
  }
  // What the emitter does with an envelope the bus refused, once the
  // database is back: the same envelope again, same identifiers, same
  // fragments. An attempt whose answer was lost may have gone through
  // whole: its resend is then refused as complete.
  void Resend(const std::vector<Sent>& refused) {
    for (const auto& fragments : refused) {
      utils::Error err = Emit(fragments);
      EXPECT_TRUE(!err || err.message().find("is already complete") != std::string::npos)
          << api::GetIDAsUUID(fragments.front()).String() << ": " << err.message();
    }
  }
  static std::vector<api::UUID> IDs(const std::vector<Sent>& envelopes) {
    std::vector<api::UUID> out;
    for (const auto& e : envelopes) out.push_back(api::GetIDAsUUID(e.front()));
    return out;
  }

  std::unique_ptr<testutils::PrivateCluster> cluster;
  std::unique_ptr<services::testing::TestAccount> acc, stranger;
  std::unique_ptr<TestActor> W, C;
};

// Emissions one after another on their own thread, each answer kept, and
// the fragments of the refused ones for a resend.
class Load {
 public:
  explicit Load(std::function<utils::Error(const Sent&)> emit, size_t fragments = 2) : emit_(std::move(emit)) {
    thread_ = std::thread([this, fragments] {
      while (!stop_) {
        const api::UUID id = NewID();
        const Sent sent = Fragments(id, "vesk.test", fragments, 1000);
        utils::Error err = emit_(sent);
        std::lock_guard l(mu_);
        (err ? failed_ : ok_)++;
        if (err) lastError_ = err.message();
        if (!err) acked_.push_back(id);
        if (err) refused_.push_back(sent);
      }
    });
  }
  ~Load() { Stop(); }
  void Stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }
  int Ok() {
    std::lock_guard l(mu_);
    return ok_;
  }
  int Failed() {
    std::lock_guard l(mu_);
    return failed_;
  }
  std::string LastError() {
    std::lock_guard l(mu_);
    return lastError_;
  }
  std::vector<api::UUID> Acked() {
    std::lock_guard l(mu_);
    return acked_;
  }
  std::vector<Sent> Refused() {
    std::lock_guard l(mu_);
    return refused_;
  }

 private:
  std::function<utils::Error(const Sent&)> emit_;
  std::atomic<bool> stop_{false};
  std::mutex mu_;
  int ok_ = 0, failed_ = 0;
  std::string lastError_;
  std::vector<api::UUID> acked_;
  std::vector<Sent> refused_;
  std::thread thread_;
};

TEST_F(DatabaseFaultsTest, RestartedUnderLoad) {
  Load load([this](const Sent& sent) { return Emit(sent); });
  ASSERT_TRUE(Eventually([&] { return load.Ok() >= 5; }, 60s)) << load.LastError() << Everything();

  ASSERT_FALSE(cluster->Stop());
  // Calls made while it is down come back as errors.
  EXPECT_TRUE(Eventually([&] { return load.Failed() >= 3; }, 60s)) << Everything();
  const int okWhileDown = load.Ok();
  ASSERT_FALSE(cluster->Start());
  EXPECT_TRUE(Eventually([&] { return load.Ok() >= okWhileDown + 5; }, 60s)) << load.LastError() << Everything();
  load.Stop();
  EXPECT_TRUE(DaemonRuns()) << Everything();
  // The refused ones are sent again at once: an envelope left half-sent
  // for longer than the stall delay is given up, and its process with it.
  const auto refused = load.Refused();
  Resend(refused);

  EXPECT_GT(load.Failed(), 0);
  EXPECT_FALSE(load.LastError().empty());
  // Every envelope the emitter was told the bus accepted ends its process
  // DONE.
  const auto acked = load.Acked();
  EXPECT_TRUE(Eventually([&] { return DoneOf(acked) == int(acked.size()); }, 60s))
      << DoneOf(acked) << " of " << acked.size() << " done, " << Accepted() << " accepted" << NotDoneOnce(acked)
      << Everything();
  // And so does every refused one, sent again.
  const auto all = IDs(refused);
  EXPECT_TRUE(Eventually([&] { return DoneOnce(all) == int(all.size()); }, 60s))
      << DoneOnce(all) << " of " << all.size() << " resent done once" << NotDoneOnce(all) << Everything();
  auto kept = acked;
  kept.insert(kept.end(), all.begin(), all.end());
  ExpectLeftOversPurged(kept);
}

TEST_F(DatabaseFaultsTest, ReadOnlyForAMoment) {
  std::vector<api::UUID> acked{NewID()};
  std::vector<Sent> refused;
  ASSERT_FALSE(EmitOne(acked.back()));
  ASSERT_TRUE(Eventually([&] { return AcceptedDone() == 1; })) << Everything();

  // Envelopes stream meanwhile: the sessions of the storages turn
  // read-only one after the other, so that some emissions stop between
  // the storing of a fragment and the steps of its process.
  Load load([this](const Sent& sent) { return Emit(sent); }, 1);
  ASSERT_TRUE(Eventually([&] { return load.Ok() >= 3; }, 30s)) << load.LastError() << Everything();
  ASSERT_FALSE(cluster->Admin("ALTER SYSTEM SET default_transaction_read_only = on"));
  ASSERT_FALSE(cluster->Admin("SELECT pg_reload_conf()"));
  // The sessions read the setting at their next statement; until then an
  // emission may still pass.
  ASSERT_TRUE(Eventually([&] {
    const Sent sent = Fragments(NewID(), "vesk.test", 1, 1000);
    if (Emit(sent)) {
      refused.push_back(sent);
      return true;
    }
    acked.push_back(api::GetIDAsUUID(sent.front()));
    return false;
  }, 30s)) << Everything();
  // From then on an envelope is refused whole: neither it, nor its events,
  // nor a process of it.
  for (size_t fragments : {1, 3}) {
    const Sent sent = Fragments(NewID(), "vesk.test", fragments, 1000);
    utils::Error err = Emit(sent);
    ASSERT_TRUE(err) << fragments;
    refused.push_back(sent);
    EXPECT_NE(err.message().find("read-only"), std::string::npos) << err.message();
    const std::string id = api::GetIDAsUUID(sent.front()).String();
    EXPECT_EQ(Count("SELECT count(*) FROM envelope WHERE id = '" + id + "'"), 0) << fragments;
    EXPECT_EQ(Count("SELECT count(*) FROM event WHERE envelope_id = '" + id + "'"), 0) << fragments;
    EXPECT_EQ(Count("SELECT count(*) FROM process WHERE trigger_envelope_id = '" + id + "'"), 0) << fragments;
  }

  ASSERT_FALSE(cluster->Admin("ALTER SYSTEM RESET default_transaction_read_only"));
  ASSERT_FALSE(cluster->Admin("SELECT pg_reload_conf()"));
  EXPECT_TRUE(Eventually([&] {
    const api::UUID id = NewID();
    if (EmitOne(id)) return false;
    acked.push_back(id);
    return true;
  }, 30s)) << Everything();
  const int okAfter = load.Ok();
  EXPECT_TRUE(Eventually([&] { return load.Ok() > okAfter; }, 30s)) << load.LastError() << Everything();
  load.Stop();
  EXPECT_TRUE(DaemonRuns()) << Everything();
  EXPECT_GT(load.Failed(), 0);
  // The refused ones, sent again as they were (at once: a half-sent
  // envelope is given up after the stall delay).
  for (const auto& sent : load.Refused()) refused.push_back(sent);
  Resend(refused);
  for (const auto& id : load.Acked()) acked.push_back(id);
  EXPECT_TRUE(Eventually([&] { return DoneOnce(acked) == int(acked.size()); }, 60s))
      << DoneOnce(acked) << " of " << acked.size() << " done once, " << Accepted() << " accepted" << NotDoneOnce(acked)
      << Everything();

  // The refused ones end the same way.
  const auto resent = IDs(refused);
  EXPECT_TRUE(Eventually([&] { return DoneOnce(resent) == int(resent.size()); }, 60s))
      << DoneOnce(resent) << " of " << resent.size() << " resent done once" << NotDoneOnce(resent) << Everything();
  auto kept = acked;
  kept.insert(kept.end(), resent.begin(), resent.end());
  ExpectLeftOversPurged(kept);
}

// A failure at one step of an emission, made by a trigger of the test's
// on the rows of that step for that envelope only. A resend with the same
// identifiers and fragments makes what the failed attempt left undone;
// meanwhile nobody else may take the envelope over; once handled whole, a
// further resend is refused as complete.
TEST_F(DatabaseFaultsTest, AResendFinishesAnEmissionThatFailedHalfWay) {
  storages_->Raw(
      "CREATE FUNCTION test_fault() RETURNS trigger LANGUAGE plpgsql AS "
      "$f$ BEGIN RAISE EXCEPTION 'injected fault on %', TG_TABLE_NAME; END $f$");
  struct Step {
    const char* what;
    const char* event;  // of the trigger: what it does on which table
    const char* table;
    std::string when;   // {id}: the envelope's
    bool sender_known;  // the failed attempt left the sender's process
  };
  const Step steps[] = {
      {"making the process", "INSERT", "process", "NEW.trigger_envelope_id = '{id}'", false},
      {"storing the items", "INSERT", "item", "true", true},
      {"binding the pipeline", "UPDATE OF pipeline_id", "process", "NEW.trigger_envelope_id = '{id}'", true},
      {"recording the route", "INSERT", "route", "NEW.envelope_id = '{id}'", true},
      {"recording the reception", "INSERT", "process_log_entry",
       "NEW.data LIKE '%{id}%' AND NEW.data LIKE '%\"ReceptionStatus\":\"done\"%'", true},
  };
  for (const Step& step : steps) {
    for (size_t n : {1, 3}) {
      SCOPED_TRACE(std::string(step.what) + ", " + std::to_string(n) + " fragments");
      const api::UUID id = NewID();
      const Sent sent = Fragments(id, "vesk.test", n, 1000);
      std::string when = step.when;
      if (auto at = when.find("{id}"); at != std::string::npos) when.replace(at, 4, id.String());
      storages_->Raw(std::string("CREATE TRIGGER test_fault BEFORE ") + step.event + " ON " + step.table +
                     " FOR EACH ROW WHEN (" + when + ") EXECUTE FUNCTION test_fault()");
      utils::Error err = Emit(sent);
      storages_->Raw(std::string("DROP TRIGGER test_fault ON ") + step.table);
      ASSERT_TRUE(err);
      EXPECT_NE(err.message().find("injected fault"), std::string::npos) << err.message();
      if (!step.sender_known) {
        EXPECT_EQ(Stored(id), 0);
        EXPECT_EQ(ProcessesOf(id), 0);
      } else {
        // What is stored of it names its sender: another account's
        // emitter naming it is refused and makes nothing.
        EXPECT_EQ(ProcessesOf(id), 1);
        for (const auto& fragment : {sent.front(), sent.back()}) {
          auto ack = stranger->Broker("X").Output(OutputOf(fragment));
          ASSERT_TRUE(ack.ok()) << ack.error().message();
          EXPECT_EQ(ack->status(), vesk::EnvelopeAck::ERROR);
          EXPECT_EQ(ack->reason(), "envelope " + id.String() + " belongs to another sender");
        }
        EXPECT_EQ(ProcessesOf(id), 1);
      }

      EXPECT_FALSE(Emit(sent)) << Everything();
      EXPECT_TRUE(Eventually([&] { return DoneOnce({id}) == 1; }, 30s)) << Everything();
      err = Emit(sent);
      ASSERT_TRUE(err);
      EXPECT_NE(err.message().find("envelope '" + id.String() + "' is already complete"), std::string::npos)
          << err.message();
      EXPECT_EQ(DoneOnce({id}), 1);
    }
  }
  EXPECT_EQ(Orphans(), 0);
}

// Envelopes of about 1 MiB whose items do not compress, for filling a disk.
Sent Megabyte(const api::UUID& id, std::mt19937& random) {
  std::vector<std::string> items(4, std::string(256 << 10, '\0'));
  for (auto& item : items) {
    for (auto& c : item) c = static_cast<char>(random());
  }
  return Fragments(id, {TestEvent{NewID(), "vesk.test", std::move(items)}}, 256 << 10);
}

// The database's files cannot grow for a moment: envelopes are refused
// with the server's failure, none that was accepted is lost, and once the
// files can grow again the refused ones sent again and new ones end DONE.
TEST_F(DatabaseFaultsTest, DiskFullForAMoment) {
  // Only the emitter's envelopes fill the disk: the worker ends its jobs
  // without writing an envelope of its own.
  W->Set(Behaviour::kSucceed);
  std::mt19937 random(45);
  std::vector<api::UUID> acked;
  std::vector<Sent> refused;
  std::string lastError;
  ASSERT_FALSE(cluster->LimitFileSize(24u << 20));
  // 24 MiB: a few dozen envelopes at most.
  for (int i = 0; i < 100 && refused.size() < 3; ++i) {
    const Sent sent = Megabyte(NewID(), random);
    if (utils::Error err = Emit(sent)) {
      refused.push_back(sent);
      lastError = err.message();
    } else {
      acked.push_back(api::GetIDAsUUID(sent.front()));
    }
  }
  ASSERT_FALSE(cluster->LimitFileSize(0));
  ASSERT_EQ(refused.size(), 3u) << Everything();
  EXPECT_NE(lastError.find("File too large"), std::string::npos) << lastError;
  EXPECT_FALSE(acked.empty());
  EXPECT_TRUE(DaemonRuns()) << Everything();

  Resend(refused);
  const auto resent = IDs(refused);
  for (int i = 0; i < 3; ++i) {
    const Sent sent = Megabyte(NewID(), random);
    EXPECT_FALSE(Emit(sent));
    acked.push_back(api::GetIDAsUUID(sent.front()));
  }
  EXPECT_TRUE(Eventually([&] { return DoneOnce(acked) == int(acked.size()); }, 60s))
      << DoneOnce(acked) << " of " << acked.size() << " done once" << NotDoneOnce(acked) << Everything();
  EXPECT_TRUE(Eventually([&] { return DoneOnce(resent) == int(resent.size()); }, 60s))
      << DoneOnce(resent) << " of " << resent.size() << " resent done once" << NotDoneOnce(resent) << Everything();
  EXPECT_EQ(Orphans(), 0);
}

}  // namespace
}  // namespace vesk::broker
