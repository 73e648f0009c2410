// veskd serve and veskd account as a user runs them: the built binary, a
// migrated database of the private PostgreSQL server, fresh authorities.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

#include "client/api/uuid.h"
#include "client/api/vesk.pb.h"
#include "client/tools/keys.h"
#include "migration/migration.h"
#include "storage/sql/account.h"
#include "storage/sql/db/db.h"
#include "storage/sql/model/dbmap.h"
#include "storage/sql/model/model.h"
#include "sentry/testing/store_server.h"
#include "server/testing/daemon.h"
#include "testutils/pg/silent.h"
#include "testutils/program/program.h"
#include "testutils/pki/pki.h"

namespace vesk::server::cli {
namespace {

using testing::Has;
using testing::Eventually;
using testing::ReadFile;

class ServeCommandTest : public testing::DaemonFixture {
 protected:
  ServeCommandTest() : DaemonFixture("/tmp/veskd-serve.") {}

  struct Outcome {
    int status = -1;
    std::string out, err;
  };

  Outcome Wait(pid_t pid, const std::string& tag) {
    Outcome r;
    int st = DaemonFixture::Wait(pid);
    if (st >= 0 && st < 1000) r.status = st;  // not ended by a signal
    r.out = ReadFile(dir_ + "/" + tag + ".out");
    r.err = ReadFile(dir_ + "/" + tag + ".err");
    return r;
  }
  Outcome Run(std::vector<std::string> args) { return Wait(Spawn(std::move(args), "run"), "run"); }

  std::shared_ptr<storage::AccountStorage> Accounts() {
    auto db = sqldb::NewDB("postgres", db_->dsn(), 2, 0, nullptr);
    return std::make_shared<sqlstorage::AccountStorage>(std::make_shared<sqlmodel::DbMap>(*db, sqlmodel::NewModel()),
                                                        logger::BaseLogger());
  }
  vesk::Account Create(const std::string& name, vesk::Account::Status status, const std::string& csr,
                       const std::string& cert = "") {
    vesk::Account a;
    a.set_name(name);
    a.set_type(vesk::Account::ACTOR);
    a.set_status(status);
    a.set_csr(csr);
    a.set_cert(cert);
    auto r = Accounts()->Create(utils::Context::Background(), a);
    EXPECT_TRUE(r.ok());
    return *r;
  }
  vesk::Account Get(const vesk::Account& a) {
    return *Accounts()->Get(utils::Context::Background(), api::MustUUIDFromBytes(a.id()));
  }
};

TEST_F(ServeCommandTest, RunsUntilTerminated) {
  pid_t pid = Spawn({"serve"}, "serve");
  ASSERT_GT(pid, 0);
  bool started = false;
  for (int i = 0; i < 200 && !started; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    started = Has(ReadFile(dir_ + "/serve.err"), "Server started, now waiting for a signal");
  }
  ::kill(pid, SIGTERM);
  Outcome r = Wait(pid, "serve");
  EXPECT_TRUE(started) << r.err;
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(Has(r.err, "Signal 'terminated' caught, shutting down")) << r.err;
}

TEST_F(ServeCommandTest, StartFailures) {
  Outcome r = Run({"serve", "--storage.envelope.impl", "foo"});
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(Has(r.err, "Could not start the server: invalid envelope-storage type: foo")) << r.err;

  auto db = sqldb::NewDB("postgres", db_->dsn(), 1, 0, nullptr);
  auto m = migration::New(*db);
  ASSERT_TRUE(m.ok());
  uint64_t newest = (*m)->source().Newest();
  EXPECT_EQ(newest, 28u);
  ASSERT_FALSE((*m)->Force(utils::Context::Background(), static_cast<int64_t>(newest) - 1));
  r = Run({"serve"});
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(Has(r.err, "Could not start the server: could not check db version: Database version is too old. Please "
                         "run 'veskd migrate' Required version: " +
                             std::to_string(newest) + ", current version: " + std::to_string(newest - 1)))
      << r.err;
  EXPECT_TRUE(Has(r.err, "Required version: 28, current version: 27")) << r.err;
}

// A certificate directory that lacks files: the failure names the commands
// that make them.
TEST_F(ServeCommandTest, MissingAuthoritiesNameTheirCommands) {
  const std::string keys = "'veskd key generate'";
  const std::string server = "'veskd cert generate server-ca --host-defs <the names clients reach it by>'";
  const std::string client = "'veskd cert generate client-ca'";
  ::mkdir((dir_ + "/empty").c_str(), 0700);
  ::mkdir((dir_ + "/keys").c_str(), 0700);
  for (const char* f : {"ServerCA.key", "ClientCA.key", "ClientCA.crt"}) {
    std::ofstream(dir_ + "/keys/" + f) << ReadFile(dir_ + "/certs/" + f);
  }
  std::ofstream(dir_ + "/keys/ServerCA.crt");  // empty
  struct Case {
    std::string dir, lacks, run;
  } cases[] = {
      {dir_ + "/empty", "ServerCA.key, ClientCA.key, ServerCA.crt, ClientCA.crt", keys + ", " + server + ", then " + client},
      {dir_ + "/keys", "ServerCA.crt", server},
  };
  for (const auto& c : cases) {
    Outcome r = Run({"serve", "--cert-dir", c.dir});
    EXPECT_EQ(r.status, 1) << r.err;
    const std::string want = "Could not setup the server: the certificate directory \\\"" + c.dir + "\\\" lacks " +
                             c.lacks + ": run " + c.run + " (with the same configuration)";
    EXPECT_TRUE(Has(r.err, want)) << want << "\n" << r.err;
    EXPECT_FALSE(Has(r.err, "Not a file nor a PEM block")) << r.err;
  }
  // No directory at all: it comes first.
  Outcome r = Run({"serve", "--cert-dir", dir_ + "/nonexistent"});
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_TRUE(Has(r.err, "\"hint\":\"create it, then run " + keys + ", " + server + " and " + client +
                             " (with the same configuration)\"")) << r.err;
  // The other commands make no authority: no hint there.
  r = Run({"migrate", "--cert-dir", dir_ + "/nonexistent"});
  EXPECT_TRUE(Has(r.err, "Cannot access the cert directory")) << r.err;
  EXPECT_FALSE(Has(r.err, "\"hint\"")) << r.err;
}

TEST_F(ServeCommandTest, SentryRebuildsTheLogger) {
  auto count = [](const std::string& s) {
    size_t n = 0;
    for (size_t p = s.find("Logger ready"); p != std::string::npos; p = s.find("Logger ready", p + 1)) ++n;
    return n;
  };
  Outcome r = Run({"serve", "--debug", "--storage.envelope.impl", "foo"});
  EXPECT_EQ(count(r.err), 1u) << r.err;
  // Nothing listens on the discard port: the events are simply lost.
  r = Run({"serve", "--debug", "--storage.envelope.impl", "foo", "--sentry.dsn", "http://key@127.0.0.1:9/1"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(count(r.err), 2u) << r.err;
  EXPECT_TRUE(Has(r.err, "Could not start the server: invalid envelope-storage type: foo")) << r.err;
}

TEST_F(ServeCommandTest, AccountCommands) {
  Outcome r = Run({"account", "list"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "No account found.\n");

  for (const char* cmd : {"accept", "reject", "reset-cert"}) {
    r = Run({"account", cmd});
    EXPECT_EQ(r.status, 1) << cmd;
    EXPECT_TRUE(Has(r.err, "Not enough arguments; 1 argument is required.")) << r.err;
    EXPECT_TRUE(Has(r.err, "Usage:")) << r.err;
  }

  std::string csr_a = testutils::MakeCSR(testutils::MakeKey(), "a");
  std::string csr_b = testutils::MakeCSR(testutils::MakeKey(), "b");
  auto a = Create("alpha", vesk::Account::PENDING, csr_a);
  r = Run({"account", "list"});
  EXPECT_EQ(r.out.rfind("1 account found:\n\nID: ", 0), 0u) << r.out;
  auto b = Create("beta", vesk::Account::PENDING, csr_b);

  r = Run({"account", "list"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out.rfind("2 accounts found:\n\nID: ", 0), 0u) << r.out;
  EXPECT_TRUE(Has(r.out, "\nName: alpha\nType: ACTOR\nStatus: PENDING\nCSR fingerprint: " +
                             tools::GetCSRHash(csr_a, true) + "\n"))
      << r.out;
  r = Run({"account", "list", "--csr-hash=false", "--cert-details"});
  EXPECT_FALSE(Has(r.out, "CSR fingerprint")) << r.out;
  EXPECT_TRUE(Has(r.out, "\nCSR: " + csr_a + "\nCert: \n")) << r.out;

  r = Run({"account", "accept", "alpha", "--cert-expire", "6m"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(Has(r.err, "Successfully accepted the account \\\"alpha\\\".")) << r.err;
  auto got = Get(a);
  EXPECT_EQ(got.status(), vesk::Account::ENABLED);
  EXPECT_EQ(got.csr(), "");
  auto cert = tools::ParsePEMCertificate(got.cert());
  ASSERT_TRUE(cert.ok());
  auto ca = tools::ReadPEMCertificate(dir_ + "/certs/ClientCA.crt");
  EXPECT_EQ(X509_verify(cert->get(), X509_get0_pubkey(ca->get())), 1);

  r = Run({"account", "accept", "alpha"});
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(Has(r.err, "The specified account (alpha) is not pending a validation.")) << r.err;
  r = Run({"account", "accept", "alpha", "--cert-expire", "soon"});
  EXPECT_EQ(r.status, 1);

  // By fingerprint; a 59-character text that is none is never a name.
  r = Run({"account", "reject", tools::GetCSRHash(csr_b, true)});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(Get(b).status(), vesk::Account::DISABLED);
  r = Run({"account", "reject", std::string(59, 'Z')});
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(Has(r.err, "No account by this fingerprint: ")) << r.err;
  r = Run({"account", "reject", "nobody"});
  EXPECT_TRUE(Has(r.err, "No account by this name: nobody")) << r.err;

  // reset-cert by ID keeps the certificate.
  r = Run({"account", "reset-cert", api::MustUUIDFromBytes(a.id()).String()});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(Get(a).status(), vesk::Account::PENDING);
  EXPECT_EQ(Get(a).cert(), got.cert());
  r = Run({"account", "reset-cert", "alpha"});
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(Has(r.err, "The account is already in pending state. It must be accepted or rejected first")) << r.err;
  api::UUID missing = *api::UUIDV4();
  r = Run({"account", "reset-cert", missing.String()});
  EXPECT_TRUE(Has(r.err, "No account by this ID: " + missing.String())) << r.err;
}

// The configuration of the fixture with other database and Sentry DSNs.
void WriteConfig(const std::string& dir, const std::string& dsn, const std::string& sentry = "") {
  std::ofstream f(dir + "/veskd.yaml");
  f << "database:\n  dsn: '" << dsn << "'\ncert-dir: " << dir << "/certs\nnats:\n  host: localhost\n  port: 0\n";
  if (!sentry.empty()) f << "sentry:\n  dsn: " << sentry << "\n";
}

size_t Count(const std::string& s, const std::string& part) {
  size_t n = 0;
  for (size_t p = s.find(part); p != std::string::npos; p = s.find(part, p + 1)) ++n;
  return n;
}

// A database that accepts TCP and never answers: the start-up says what
// it waits for, and an interrupt ends it at once, as a failed start.
TEST_F(ServeCommandTest, SignalDuringStartupEndsIt) {
  testutils::SilentListener hang;
  // No libpq time limit: only the signal can end the wait.
  WriteConfig(dir_, "host=127.0.0.1 port=" + std::to_string(hang.port()) + " user=u dbname=d connect_timeout=0");
  pid_t pid = Spawn({"serve"}, "serve");
  ASSERT_GT(pid, 0);
  ASSERT_TRUE(hang.WaitAccepted(1, std::chrono::seconds(30)));
  const std::string waiting = "Waiting for the database server at 127.0.0.1:" + std::to_string(hang.port());
  bool said = false;
  for (int i = 0; i < 600 && !said; ++i) {
    said = Has(ReadFile(dir_ + "/serve.err"), waiting);
    if (!said) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_TRUE(said) << ReadFile(dir_ + "/serve.err");
  ::kill(pid, SIGINT);
  Outcome r = Wait(pid, "serve");
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_TRUE(Has(r.err, "Could not start the server: ")) << r.err;
  EXPECT_TRUE(Has(r.err, "interrupt")) << r.err;
  EXPECT_TRUE(Has(r.err, "\"level\":\"info\"")) << r.err;
  EXPECT_FALSE(Has(r.err, "Server started")) << r.err;
}

// DSNs that libpq misreads and quotes: no piece of their passwords reaches
// the log or Sentry.
TEST_F(ServeCommandTest, DatabasePasswordsReachNeitherTheLogNorSentry) {
  int port = sentry::testing::UnusedPort();
  struct Case {
    std::string dsn;
    std::vector<std::string> secret;
  } cases[] = {
      {"postgres://u:Hunter2%zz@127.0.0.1:" + std::to_string(port) + "/db", {"Hunter2", "%zz"}},
      {"host=127.0.0.1 port=" + std::to_string(port) + " password=half1 half2", {"half1", "half2"}},
      {"postgres://u:Secret@Tail@127.0.0.1:" + std::to_string(port) + "/db", {"Secret", "Tail"}},
  };
  for (const auto& c : cases) {
    sentry::testing::StoreServer store;
    WriteConfig(dir_, c.dsn, store.Dsn());
    Outcome r = Run({"serve"});
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_TRUE(Has(r.err, "Could not start the server: invalid database DSN: ")) << r.err;
    auto events = store.WaitForEvents(1, std::chrono::seconds(30));
    ASSERT_FALSE(events.empty()) << r.err;
    std::string sent;
    for (const auto& e : store.Events()) sent += e.dump() + "\n";
    EXPECT_TRUE(Has(sent, "invalid database DSN")) << sent;
    for (const auto& part : c.secret) {
      EXPECT_FALSE(Has(r.err + r.out, part)) << part << ": " << r.err;
      EXPECT_FALSE(Has(sent, part)) << part << ": " << sent;
    }
  }
}

// A database that cannot be reached: the account commands say so once.
TEST_F(ServeCommandTest, AccountCommandsLogADatabaseFailureOnce) {
  WriteConfig(dir_, "host=127.0.0.1 port=" + std::to_string(sentry::testing::UnusedPort()) + " connect_timeout=2");
  for (std::vector<std::string> args : {std::vector<std::string>{"account", "list"}, {"account", "accept", "alpha"}}) {
    Outcome r = Run(args);
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_EQ(Count(r.err, "\"level\":\"error\""), 1u) << r.err;
    EXPECT_TRUE(Has(r.err, "Cannot start a transaction")) << r.err;
  }
}

extern "C" char** environ;

// Runs a program in a process group of its own, its output (both streams)
// in `out`, with extra variables.
pid_t SpawnGroup(std::vector<std::string> args, const std::string& out,
                 const std::vector<std::string>& env_extra) {
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> envs;
  for (char** e = environ; *e; ++e) {
    if (std::string(*e).rfind("VESKD_", 0) != 0) envs.emplace_back(*e);
  }
  envs.insert(envs.end(), env_extra.begin(), env_extra.end());
  std::vector<char*> envp;
  for (auto& e : envs) envp.push_back(e.data());
  envp.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_adddup2(&fa, 1, 2);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
  posix_spawnattr_setpgroup(&attr, 0);
  pid_t pid = -1;
  if (posix_spawnp(&pid, argv[0], &fa, &attr, argv.data(), envp.data()) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  return pid;
}

// The README's blocks marked "readme-run", in order, as one script: a block
// "in the background until <text>" runs in a subshell of its own, its
// output in <logs>/<name>.log, and the script goes on once that text shows
// there. The script prints kReadmeDone at its end and then waits.
struct ReadmeScript {
  std::string text;
  std::vector<std::string> names;
  std::string error;
};
constexpr const char* kReadmeDone = "== the readme steps are done";

ReadmeScript ReadmeRunScript(const std::string& readme, const std::string& logs) {
  ReadmeScript r;
  r.text = "set -eu\n";
  const std::string marker = "<!-- readme-run: ";
  for (size_t at = readme.find(marker); at != std::string::npos; at = readme.find(marker, at + 1)) {
    const size_t close = readme.find(" -->", at);
    std::string spec = readme.substr(at + marker.size(), close - at - marker.size());
    auto begin = readme.find("```sh\n", close);
    auto end = begin == std::string::npos ? begin : readme.find("\n```", begin + 6);
    if (close == std::string::npos || end == std::string::npos) {
      r.error = "no block after " + spec;
      return r;
    }
    const std::string block = readme.substr(begin + 6, end - begin - 5);
    const std::string until = ", in the background until \"";
    const size_t bg = spec.find(until);
    const std::string name = spec.substr(0, bg);
    r.names.push_back(name);
    if (bg == std::string::npos) {
      r.text += "echo '== " + name + "'\n" + block;
      continue;
    }
    std::string wait = spec.substr(bg + until.size());
    wait.pop_back();  // the closing quote
    const std::string log = logs + "/" + name + ".log";
    r.text += "echo '== " + name + " (in the background)'\n( " + block + ") >'" + log + "' 2>&1 &\n" +
              "until grep -qF '" + wait + "' '" + log + "'; do\n  kill -0 $! 2>/dev/null || { cat '" + log +
              "'; echo '" + name + " ended'; exit 1; }\n  sleep 0.05\ndone\n";
  }
  r.text += std::string("echo '") + kReadmeDone + "'\nwait\n";
  return r;
}

// The log lines written around the programs' loggers (which write JSON
// objects without a terminal): the bus layer's dated plain-text lines, or
// a log line cut into.
std::string NotJSONLines(const std::string& log) {
  static const std::regex kDated(R"(^[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} )");
  std::string bad;
  std::istringstream in(log);
  for (std::string line; std::getline(in, line);) {
    const bool logged = line.find("\"level\":") != std::string::npos;
    if (std::regex_search(line, kDated) || (logged && line.rfind("{\"", 0) != 0)) bad += line + "\n";
  }
  return bad;
}

// The README's steps, taken from the README itself and run as written on a
// private database: the daemon of one's own, veskctl, vesk-client and
// vesk-http, until envelopes emitted through vesk-client and through
// vesk-http are DONE.
TEST_F(ServeCommandTest, ReadmeStepsRunAsWritten) {
  std::string readme = ReadFile(std::string(VESK_SOURCE_DIR) + "/README.md");
  const std::string logs = dir_ + "/logs";
  ::mkdir(logs.c_str(), 0700);
  ReadmeScript script = ReadmeRunScript(readme, logs);
  ASSERT_EQ(script.error, "");
  ASSERT_GE(script.names.size(), 7u);
  EXPECT_EQ(script.names[0], "own-daemon");
  std::ofstream(dir_ + "/steps.sh") << script.text;
  auto db = testutils::TestDatabase::Create();
  ASSERT_TRUE(db.ok()) << db.error().message();
  std::string home = dir_ + "/own";
  std::string out = dir_ + "/steps.out";
  // The steps' superuser commands reach the test cluster through libpq's
  // variables, set for those commands alone.
  std::string admin = "env";
  std::istringstream words((*db)->admin_dsn());
  for (std::string w; words >> w;) {
    for (const char* key : {"HOST", "PORT", "USER"}) {
      std::string lower = key;
      for (char& ch : lower) ch = static_cast<char>(std::tolower(ch));
      if (w.rfind(lower + "=", 0) == 0) admin += std::string(" PG") + key + w.substr(lower.size());
    }
  }
  pid_t pid = SpawnGroup({"bash", dir_ + "/steps.sh"}, out,
                         {"VESKD=" + std::string(VESKD_BINARY), "VESKCTL=" + std::string(VESKCTL_BINARY),
                          "VESK_CLIENT=" + std::string(VESK_CLIENT_BINARY), "VESK_HTTP=" + std::string(VESK_HTTP_BINARY),
                          "VESK_HOME=" + home, "DSN=" + (*db)->dsn(), "PG_ADMIN=" + admin,
                          "NATS_PORT=" + std::to_string(sentry::testing::UnusedPort()),
                          "HTTP_PORT=" + std::to_string(sentry::testing::UnusedPort())});
  ASSERT_GT(pid, 0);
  bool done = false;
  for (int i = 0; i < 6000 && !done; ++i) {
    done = Has(ReadFile(out), kReadmeDone);
    if (!done && ::waitpid(pid, nullptr, WNOHANG) == pid) {
      pid = -1;
      break;
    }
    if (!done) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  // Both envelopes reach the printer, and veskctl shows every process DONE.
  const std::string served = logs + "/vesk-client-serve.log";
  auto ctl = [&](std::vector<std::string> args) {
    args.insert(args.begin(), {"--config", home + "/veskctl.yaml"});
    return testutils::RunProgram(
        {.binary = VESKCTL_BINARY, .args = std::move(args), .drop_prefixes = {"VESKCTL_"}, .dir = home});
  };
  bool printed = false, listed = false;
  std::string ps;
  if (done) {
    printed = Eventually([&] {
      const std::string log = ReadFile(served);
      return Has(log, "print-to-console - demo.count: hi") && Has(log, "print-to-console - demo.count: from curl");
    }, std::chrono::seconds(30));
    listed = Eventually([&] {
      auto r = ctl({"ps", "--all"});
      ps = r.out;
      size_t n = 0;
      for (size_t at = ps.find(" DONE"); at != std::string::npos; at = ps.find(" DONE", at + 1)) ++n;
      // 1, 2 and 3 of the counter, the emitted file, the posted envelope and
      // the two requests.
      return r.status == 0 && n == 7 && !Has(ps, "ERROR") && !Has(ps, "RUNNING");
    }, std::chrono::seconds(30));
  }
  if (pid > 0) {
    const pid_t group = pid;
    ::kill(-group, SIGTERM);
    DaemonFixture::Wait(pid);
    // bash ends at once on the signal; the programs are still writing their
    // last lines: wait until no process of the group is left.
    for (int i = 0; i < 1200 && ::kill(-group, 0) == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  std::string text = ReadFile(out);
  const std::string daemon = ReadFile(logs + "/own-daemon.log");
  EXPECT_TRUE(done) << text << daemon;
  EXPECT_TRUE(printed) << ReadFile(served);
  EXPECT_TRUE(listed) << ps;
  EXPECT_TRUE(Has(daemon, "Server started, now waiting for a signal")) << daemon;
  EXPECT_TRUE(Has(daemon, "Signal 'terminated' caught, shutting down")) << daemon;
  for (const char* f : {"ServerCA.key", "ServerCA.crt", "ClientCA.key", "ClientCA.crt"}) {
    EXPECT_FALSE(ReadFile(home + "/certs/" + f).empty()) << f;
  }
  // What the README says of the steps' output.
  EXPECT_TRUE(Has(text, "sha256 Fingerprint=")) << text;
  EXPECT_TRUE(Has(text, "Server certificate not verified: no root CA configured")) << text;
  EXPECT_TRUE(Has(text, "\nOK\n")) << text;
  EXPECT_TRUE(Has(text, "\"Hello you\"")) << text;
  EXPECT_TRUE(Has(text, "Hello curl")) << text;
  EXPECT_TRUE(Has(text, "PONG: connected through the bridge")) << text;
  // Every program logs through its logger, in its format.
  for (const std::string& log : {text, daemon, ReadFile(served), ReadFile(logs + "/vesk-http-serve.log")}) {
    EXPECT_EQ(NotJSONLines(log), "");
  }
}

// make demo without a terminal, with an absolute build folder: it takes one
// envelope to DONE, runs the commands it prints, and its configuration
// names the database only while the daemon runs.
TEST_F(ServeCommandTest, DemoRunsWithoutATerminal) {
  std::string veskd = VESKD_BINARY;
  const std::string suffix = "/tree/cmd/veskd/veskd";
  ASSERT_EQ(veskd.compare(veskd.size() - suffix.size(), suffix.size(), suffix), 0) << veskd;
  std::string build = veskd.substr(0, veskd.size() - suffix.size());
  std::string run = dir_ + "/demo-run", out = dir_ + "/demo.out";
  pid_t pid = SpawnGroup({std::string(VESK_SOURCE_DIR) + "/scripts/demo", build}, out, {"VESK_DEMO_RUN=" + run});
  ASSERT_GT(pid, 0);
  int status = DaemonFixture::Wait(pid, std::chrono::seconds(120));
  std::string text = ReadFile(out);
  EXPECT_EQ(status, 0) << text;
  const std::string list = veskd + " --config " + run + "/veskd.yaml account list";
  EXPECT_TRUE(Has(text, "    " + list + "\n")) << text;        // printed
  // and run: the road's account, then acme of vesk-client and the ctl user
  EXPECT_TRUE(Has(text, "$ " + list + "\n3 accounts found:")) << text;
  EXPECT_TRUE(Has(text, "print-to-console - demo.count: 5\n")) << text;
  // One envelope through the test actors to DONE.
  EXPECT_TRUE(Has(text, "   ack ACCEPTED\n")) << text;
  EXPECT_TRUE(Has(text, "DONE; nodes: ")) << text;
  EXPECT_TRUE(Has(text, "== The process ended DONE\n")) << text;
  const std::string log = ReadFile(run + "/serve.log");
  EXPECT_TRUE(Has(log, "Server started, now waiting for a signal")) << log;
  EXPECT_FALSE(Has(text, "not built yet")) << text;
  EXPECT_FALSE(Has(ReadFile(run + "/veskd.yaml"), "dsn:")) << ReadFile(run + "/veskd.yaml");
}

// make demo as a person runs it at a terminal (every standard stream on
// it): the story to its end, the line protocol handed over, Enter stops
// the daemon, and the logs the demo reads in its files are JSON.
TEST_F(ServeCommandTest, DemoRunsAtATerminal) {
  std::string veskd = VESKD_BINARY;
  const std::string suffix = "/tree/cmd/veskd/veskd";
  ASSERT_EQ(veskd.compare(veskd.size() - suffix.size(), suffix.size(), suffix), 0) << veskd;
  const std::string build = veskd.substr(0, veskd.size() - suffix.size());
  const std::string run = dir_ + "/demo-run";
  auto r = testutils::RunProgramOnTerminal(
      {.binary = std::string(VESK_SOURCE_DIR) + "/scripts/demo",
       .args = {build},
       .env = {{"VESK_DEMO_RUN", run}, {"NO_COLOR", ""}},
       .drop_prefixes = {"VESKD_"},
       .err_on_terminal = true,
       .limit = std::chrono::seconds(180)},
      {{"quit ends it\r\n", "quit\n"}, {"Enter (or Ctrl-D) stops it\r\n", "\n"}});
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_TRUE(Has(r.out, "print-to-console - demo.count: 5\r\n")) << r.out;
  EXPECT_TRUE(Has(r.out, "print-to-console - demo.simplemessage: Hello world")) << r.out;
  EXPECT_TRUE(Has(r.out, "== The process ended DONE\r\n")) << r.out;
  EXPECT_TRUE(Has(r.out, "== The demo ended\r\n")) << r.out;
  EXPECT_FALSE(Has(r.out, "demo: ")) << r.out;
  // Not a console line among them (those carry no "level" key).
  for (const std::string log : {"/serve.log", "/client/serve.log", "/fullenv/fullenv.log"}) {
    const std::string text = ReadFile(run + log);
    EXPECT_FALSE(text.empty()) << log;
    std::istringstream in(text);
    std::string bad;
    for (std::string line; std::getline(in, line);) {
      if (!line.empty() && line.rfind("{\"", 0) != 0) bad += line + "\n";
    }
    EXPECT_EQ(bad, "") << log;
  }
}

}  // namespace
}  // namespace vesk::server::cli
