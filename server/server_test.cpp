/*
 * Exercises the daemon from construction to shutdown, on a PostgreSQL test database and with its
 * embedded NATS server on a loopback port. The first fixture supplies certificates, a log capture
 * and in-memory storages. Its tests either run the whole Startup or call single setup steps, then
 * read the server's views and the captured log. The second fixture starts one daemon per test and
 * logs NATS clients in to it, so that what each may publish and receive can be compared. Tests
 * that need a working daemon must migrate the database first, because start-up refuses one without
 * the current schema version.
 */
#include "server/server.h"

#include <gtest/gtest.h>
#include <nats/nats.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "auth/vesk_auth.h"
#include "client/api/busrpc/conn.h"
#include "client/api/uuid.h"
#include "client/api/vesk.pb.h"
#include "client/logger/writer.h"
#include "client/tools/keys.h"
#include "migration/migration.h"
#include "natsserver/server.h"
#include "server/sql_storages.h"
#include "services/manager.h"
#include "storage/cache/cache.h"
#include "storage/memory/memory.h"
#include "storage/metrics/metrics.h"
#include "storage/sql/db/db.h"
#include "storage/withfallback/withfallback.h"
#include "testutils/pg/pg.h"
#include "testutils/pg/silent.h"
#include "testutils/pki/pki.h"
#include "utils/text.h"

namespace vesk::server {
namespace {

// Log sink kept in memory. The daemon's threads write to it while the test reads, so both sides
// take the mutex, and All returns a copy that can be searched after the lock is released.
class Lines : public logger::Writer {
 public:
  utils::Result<size_t> Write(std::string_view p) override {
    std::lock_guard lk(mu_);
    text_.append(p);
    return p.size();
  }
  std::string All() {
    std::lock_guard lk(mu_);
    return text_;
  }
  bool Has(std::string_view s) { return All().find(s) != std::string::npos; }

 private:
  std::mutex mu_;
  std::string text_;
};

// Moves the server out without looking at the result, relying on NewServer never failing. Startup
// is left to the caller, for tests that expect it to fail or that call single steps.
std::unique_ptr<Server> Make(Options o) {
  auto r = NewServer(std::move(o));
  return std::move(*r);
}

TEST(NewServer, PoolDefaults) {
  // A zero asks for the default and any other value is kept. The process pool's default follows
  // the main pool's size: 10 connections give 4, 5 give 2, while an explicit 7 stays 7 even though
  // it exceeds the main pool's 5.
  struct Case {
    int max, process, want_max, want_process;
  } cases[] = {{0, 0, 10, 4}, {5, 0, 5, 2}, {5, 7, 5, 7}};
  for (const auto& c : cases) {
    Options o;
    o.DatabaseMaxConnections = c.max;
    o.ProcessStorageDBMaxConnections = c.process;
    auto s = NewServer(o);
    ASSERT_TRUE(s.ok());
    EXPECT_EQ((*s)->options().DatabaseMaxConnections, c.want_max);
    EXPECT_EQ((*s)->options().ProcessStorageDBMaxConnections, c.want_process);
  }
}

TEST(NewServer, DaemonConnectionName) { EXPECT_EQ(DaemonConnectionName(), "server@3.0(veskd@3.5.0)"); }

// In-memory storages, so that the tests control every account.
struct MemoryStorages {
  // These objects are shared with every server built from the factory, so an account a test adds
  // after start-up is seen by the running daemon.
  std::shared_ptr<storage::memory::AccountStorage> accounts = std::make_shared<storage::memory::AccountStorage>();
  std::shared_ptr<storage::memory::PasswordStorage> passwords = std::make_shared<storage::memory::PasswordStorage>();
  std::shared_ptr<storage::memory::ActorStorage> actors = std::make_shared<storage::memory::ActorStorage>();
  std::shared_ptr<storage::memory::SessionStorage> sessions = std::make_shared<storage::memory::SessionStorage>();
  // The implementation names in the order the factory was asked for them. It is never cleared, so
  // it grows over all servers of one test.
  std::vector<std::string> envelope_impls;

  // The lambdas hold a pointer to this object, which must therefore outlive any server that may
  // still call them. Pipeline, Process, Log and Job stay unset here; a test that switches on the
  // further services takes SQLStorages instead.
  StorageFactory Factory() {
    StorageFactory f;
    f.Account = [this](const Pools&, const logger::BaseLogger&) { return accounts; };
    f.Password = [this](const Pools&, const logger::BaseLogger&) { return passwords; };
    f.Actor = [this](const Pools&, const logger::BaseLogger&) { return actors; };
    f.Session = [this](const Pools&, const logger::BaseLogger&) { return sessions; };
    // Unlike the others, each call makes a new storage, so a main storage and its fallback are
    // separate objects. Any name is accepted, which leaves the refusal of unknown names to the
    // server.
    f.Envelope = [this](const Pools&, const std::string& impl, const logger::BaseLogger&) {
      envelope_impls.push_back(impl);
      return std::make_shared<storage::memory::EnvelopeStorage>(impl);
    };
    return f;
  }
};

// Base for tests that need a database. It holds what the options of BaseOptions refer to, so a
// server made from them must not outlive the fixture.
class ServerTest : public testutils::PgTest {
 protected:
  void SetUp() override {
    PgTest::SetUp();
    // A skip in the base SetUp only returns from that function, so the derived one has to stop by
    // itself.
    if (IsSkipped()) return;
    // This one certificate serves as root and as server certificate in BaseOptions. The names in
    // it are the hosts the daemon may connect to and check.
    server_ca = testutils::MakeCA("localhost,127.0.0.1", true);
    client_ca = testutils::MakeCA("", false);
    lines = std::make_shared<Lines>();
  }

  // Brings the database to the newest schema and keeps the migrator, with which a test can later
  // force another recorded version. An ASSERT here leaves only this function, not the calling
  // test.
  void Migrate() {
    auto db = sqldb::NewDB("postgres", Dsn(), 2, 0, nullptr);
    ASSERT_TRUE(db.ok());
    auto m = migration::New(*db);
    ASSERT_TRUE(m.ok()) << m.error().message();
    // An Error is true when something failed, so ASSERT_FALSE is the check for success throughout
    // these tests.
    ASSERT_FALSE((*m)->Up(utils::Context::Background()));
    newest = (*m)->source().Newest();
    migrator = std::move(*m);
  }

  Options BaseOptions() {
    Options o;
    o.DatabaseDSN = Dsn();
    o.RootCA = server_ca.cert_pem;
    o.ServerCert = server_ca.cert_pem;
    o.ServerKey = server_ca.key_pem;
    o.ClientCA = client_ca.cert_pem;
    o.ClientCAKey = client_ca.key_pem;
    o.TLSTimeout = 2;
    o.NATSHost = "127.0.0.1";
    // Port 0 lets the system pick a free port. After start-up the server's own options carry the
    // real one, so tests read it from there and not from the Options they passed in.
    o.NATSPort = 0;
    o.ServeNATS = true;
    o.StorageEnvelopeImpl = "sql";
    o.Logger = logger::BaseLogger(lines);
    o.Storages = mem.Factory();
    return o;
  }

  // Returns null after recording the failure, so callers must assert on the pointer before they
  // use it.
  std::unique_ptr<Server> Start(Options o) {
    auto s = NewServer(std::move(o));
    EXPECT_TRUE(s.ok());
    if (auto err = (*s)->Startup()) {
      ADD_FAILURE() << err.message();
      return nullptr;
    }
    return std::move(*s);
  }

  testutils::KeyPair server_ca, client_ca;
  std::shared_ptr<Lines> lines;
  MemoryStorages mem;
  std::unique_ptr<migration::Migrator> migrator;
  uint64_t newest = 0;
};

TEST_F(ServerTest, SchemaVersionCheck) {
  // An empty database (the runner's own table appears with the check).
  {
    auto s = Make(BaseOptions());
    utils::Error err = s->Startup();
    EXPECT_EQ(err.message(), "could not check db version: database is not initialized. Run 'veskd init'");
    EXPECT_TRUE(err.Is(ErrDBNotInitialized));
  }
  // Application tables without a version.
  {
    auto db = *sqldb::NewDB("postgres", Dsn(), 1, 0, nullptr);
    // A table without a recorded version makes the database neither empty nor migrated, which has
    // to give a different error from the empty one above.
    db->Exec(utils::Context::Background(), "CREATE TABLE envelope (id int)");
    auto s = Make(BaseOptions());
    utils::Error err = s->Startup();
    EXPECT_TRUE(err.Is(ErrDBNotVersionned)) << err.message();
    // The table has to go before Migrate runs, since the migrations start from an empty database.
    db->Exec(utils::Context::Background(), "DROP TABLE envelope");
  }
  Migrate();
  // Pins the number of the newest migration. Adding a migration means changing this line as well.
  ASSERT_EQ(newest, 28u);
  auto ctx = utils::Context::Background();
  // The check wants equality and not a minimum: with 28 as the newest, both 27 and 29 are refused.
  for (int64_t recorded : {static_cast<int64_t>(newest) - 1, static_cast<int64_t>(newest) + 1}) {
    ASSERT_FALSE(migrator->Force(ctx, recorded));
    auto s = Make(BaseOptions());
    utils::Error err = s->Startup();
    EXPECT_EQ(err.message(), "could not check db version: Database version is too old. Please run 'veskd migrate' "
                             "Required version: " +
                                 std::to_string(newest) + ", current version: " + std::to_string(recorded));
    // The message is for people; As gives the typed error, whose two versions a caller can read
    // without parsing text.
    auto* e = err.As<ErrDBNeedUpgrade>();
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->CurrentVersion, static_cast<uint64_t>(recorded));
    EXPECT_EQ(e->RequiredVersion, newest);
  }
  // A dirty but current database starts.
  ASSERT_FALSE(migrator->Force(ctx, static_cast<int64_t>(newest)));
  auto db = *sqldb::NewDB("postgres", Dsn(), 1, 0, nullptr);
  db->Exec(ctx, "UPDATE schema_migrations SET dirty = true");
  auto s = Make(BaseOptions());
  // Runs just the two steps concerned, in Startup's order: the check queries the pool that
  // setupSQLDB opens.
  ASSERT_FALSE(s->setupSQLDB());
  EXPECT_FALSE(s->checkDBVersion());
}

// Checks how the envelope storage is layered, by casting the outermost object to the type expected
// for each combination of options.
TEST_F(ServerTest, EnvelopeStorageStack) {
  Migrate();
  using Timed = storage::metrics::EnvelopeStorage;
  using Fallback = storage::withfallback::EnvelopeStorage;
  using Cache = storage::cache::EnvelopeStorage;
  // Runs only the pool and envelope steps. The server is returned along with the error because it
  // owns the storage that the caller goes on to inspect.
  auto stack = [&](Options o) {
    auto s = Make(std::move(o));
    EXPECT_FALSE(s->setupSQLDB());
    utils::Error err = s->setupStorageEnvelope();
    return std::make_pair(std::shared_ptr<Server>(std::move(s)), err);
  };
  {
    Options o = BaseOptions();
    o.StorageEnvelopeImpl = "sql-ng";
    o.StorageEnvelopeFallback = "sql";
    o.StorageEnvelopeCache = true;
    o.StorageEnvelopeCacheMaxSize = 1 << 20;
    o.MetricsHTTPPort = 1;  // timing layers, nothing listens
    auto [s, err] = stack(o);
    ASSERT_FALSE(err);
    auto* outer = dynamic_cast<Timed*>(s->EnvelopeStorage().get());
    ASSERT_NE(outer, nullptr) << "timed cache outermost";
    // The main implementation is made before the fallback. The exact comparison works only in this
    // first block, because later blocks append to the same vector.
    EXPECT_EQ(mem.envelope_impls, (std::vector<std::string>{"sql-ng", "sql"}));
  }
  {
    Options o = BaseOptions();
    o.StorageEnvelopeImpl = "sql-ng";
    o.StorageEnvelopeFallback = "sql";
    o.StorageEnvelopeCache = true;
    o.StorageEnvelopeCacheMaxSize = 1 << 20;
    auto [s, err] = stack(o);
    ASSERT_FALSE(err);
    // The same options minus the metrics port: the cache itself is now outermost, where the timing
    // layer was before.
    EXPECT_NE(dynamic_cast<Cache*>(s->EnvelopeStorage().get()), nullptr) << "no timing without a metrics port";
  }
  {
    Options o = BaseOptions();
    o.StorageEnvelopeImpl = "";
    o.StorageEnvelopeFallback = "sql-ng";
    auto [s, err] = stack(o);
    ASSERT_FALSE(err);
    // With no cache configured, the pair of main storage and fallback is the outermost layer.
    EXPECT_NE(dynamic_cast<Fallback*>(s->EnvelopeStorage().get()), nullptr);
  }
  {
    Options o = BaseOptions();
    o.StorageEnvelopeImpl = "";
    auto [s, err] = stack(o);
    ASSERT_FALSE(err);
    EXPECT_NE(dynamic_cast<storage::memory::EnvelopeStorage*>(s->EnvelopeStorage().get()), nullptr);
  }
  // An unknown name is refused in either position. "foo" fails as the main implementation; "bar"
  // fails as the fallback although "sql" before it is valid, and the message quotes the offending
  // name.
  for (auto [impl, fallback] : {std::pair<std::string, std::string>{"foo", ""}, {"sql", "bar"}}) {
    Options o = BaseOptions();
    o.StorageEnvelopeImpl = impl;
    o.StorageEnvelopeFallback = fallback;
    auto [s, err] = stack(o);
    EXPECT_EQ(err.message(), "invalid envelope-storage type: " + (impl == "foo" ? impl : fallback));
  }
}

// The crypto step comes before the NATS steps, so a key file that can't be read must end start-up
// while the NATS server, the connection and the services are still null, and before the log
// mentions a NATS start.
TEST_F(ServerTest, MissingClientCAKeyStopsBeforeNATS) {
  Migrate();
  Options o = BaseOptions();
  o.ClientCAKey = "/nonexistent/ClientCA.key";
  auto s = Make(o);
  utils::Error err = s->Startup();
  ASSERT_TRUE(err);
  EXPECT_EQ(s->NatsServer(), nullptr);
  EXPECT_EQ(s->NatsConn(), nullptr);
  EXPECT_EQ(s->ServiceManager(), nullptr);
  EXPECT_FALSE(lines->Has("Starting NATS server"));
  s->Shutdown();  // again: nothing to do
}

// The URLs are derived from the names and addresses in the server certificate, one for each,
// joined with the configured port.
TEST_F(ServerTest, CertificateAddresses) {
  Migrate();
  auto ca = testutils::MakeCA("bus1,bus2,10.0.0.5", true);
  Options o = BaseOptions();
  o.RootCA = o.ServerCert = ca.cert_pem;
  o.ServerKey = ca.key_pem;
  // No NATS server runs, so the port stays at the configured 0 and shows up in the URLs as ":0",
  // and asking for the real port is an error.
  o.ServeNATS = false;
  auto s = Start(o);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->CertNATSUrls(), (std::vector<std::string>{"nats://bus1:0", "nats://bus2:0", "nats://10.0.0.5:0"}));
  EXPECT_EQ(s->getNATSPort().error().message(), "undefined endpoint");
  s->Shutdown();
}

TEST_F(ServerTest, DaemonConnectsAndStopsCleanly) {
  Migrate();
  auto s = Start(BaseOptions());
  ASSERT_TRUE(s);
  ASSERT_NE(s->NatsConn(), nullptr);
  // Start-up has replaced the configured 0 with the port the server got.
  int port = s->options().NATSPort;
  EXPECT_GT(port, 0);
  EXPECT_EQ(s->NATSUrl(), "nats://127.0.0.1:" + std::to_string(port));
  EXPECT_EQ(s->CertNATSUrls(),
            (std::vector<std::string>{"nats://localhost:" + std::to_string(port), "nats://127.0.0.1:" + std::to_string(port)}));
  EXPECT_TRUE(lines->Has("Nats server responding on nats://127.0.0.1:" + std::to_string(port)));
  EXPECT_EQ(s->AuthToken().size(), 22u);
  // The token admits the daemon's own connection, so it must not reach the log.
  EXPECT_FALSE(lines->Has(s->AuthToken()));
  // The first certificate address connected: one connection, no other try.
  EXPECT_EQ(s->NatsServer()->Varz().total_connections, 1);
  // The host name is checked: a name the certificate does not carry fails.
  busrpc::ConnectOptions co;
  co.url = s->NATSUrl();
  co.name = "t@3.0";
  co.ca_pem = server_ca.cert_pem;
  co.allow_reconnect = false;
  co.tls_hostname = "somewhere-else";
  EXPECT_FALSE(busrpc::NatsConn::Connect(co).ok());
  co.tls_hostname = "localhost";
  auto ok = busrpc::NatsConn::Connect(co);
  ASSERT_TRUE(ok.ok()) << ok.error().message();
  (*ok)->Close();
  s->StopNATS();
  // The second call must be harmless, as must the Shutdown that follows once NATS is already gone.
  s->StopNATS();
  EXPECT_EQ(s->NatsServer(), nullptr);
  s->Shutdown();
}

// The services start in their order, each behind its switch (on the SQL
// storages, which every service has).
TEST_F(ServerTest, ServicesStartInOrder) {
  Migrate();
  Options o = BaseOptions();
  o.Storages = SQLStorages();
  o.ServeSentinel = o.ServePostmortem = o.ServeBroker = o.ServeClientAPI = o.ServeEnvelopeStorage =
      o.ServeProcessState = o.ServeRegistration = true;
  auto s = Start(o);
  ASSERT_TRUE(s);
  std::vector<std::string> names;
  // The manager's list is in start order, so comparing names checks the order and the switches at
  // once.
  for (const auto& svc : s->ServiceManager()->services) names.push_back(svc->GetName());
  EXPECT_EQ(names, (std::vector<std::string>{"core", "sentinel", "postmortem", "broker", "clientapi",
                                             "envelopestorage", "processstate", "registration"}));
  s->Shutdown();

  // With no service switched on, core still runs: it is the one without a switch here.
  o = BaseOptions();
  o.Storages = SQLStorages();
  auto bare = Start(o);
  ASSERT_TRUE(bare);
  ASSERT_EQ(bare->ServiceManager()->services.size(), 1u);
  EXPECT_EQ(bare->ServiceManager()->services[0]->GetName(), "core");
  bare->Shutdown();
}

// The statement log and the schema check: whatever part writes a line,
// it names one component.
TEST_F(ServerTest, EveryLineCarriesOneComponent) {
  // Not migrated: the check then counts the tables on the logged pool.
  Options o = BaseOptions();
  o.DatabaseLogFlags = sqldb::kLogSQL;
  auto s = Make(o);
  EXPECT_TRUE(s->Startup().Is(ErrDBNotInitialized));
  bool sql = false;
  for (const auto& line : utils::Split(lines->All(), "\n")) {
    size_t n = 0;
    // Counts occurrences of the key by searching on from one past the last hit. Two in a line
    // would mean that two parts each set a component on the same logger.
    for (size_t at = line.find("\"component\""); at != std::string::npos; at = line.find("\"component\"", at + 1)) ++n;
    EXPECT_LE(n, 1u) << line;
    if (line.find(R"("component":"sql","dbname":"default")") != std::string::npos) sql = true;
  }
  // Guards against an empty pass: without a logged statement, the loop above would have proved
  // nothing about the SQL log.
  EXPECT_TRUE(sql) << lines->All();
}

// A database server that accepts and never answers: the start-up waits
// (saying so) until its context ends, then undoes itself.
TEST_F(ServerTest, StartupEndsWithItsContext) {
  testutils::SilentListener hang;
  Options o = BaseOptions();
  // No time limit of libpq's: only the context can end the wait.
  o.DatabaseDSN = "host=127.0.0.1 port=" + std::to_string(hang.port()) + " connect_timeout=0 user=u dbname=d";
  auto s = Make(o);
  auto [ctx, cancel] = utils::Context::WithCancel(utils::Context::Background());
  utils::Error err;
  // Startup blocks for as long as the database is silent, so it runs on its own thread while the
  // test holds the cancel function.
  std::thread t([&] { err = s->Startup(ctx); });
  // Cancelling only after the listener has accepted a connection makes sure that a wait in
  // progress is interrupted, and not a start-up that has yet to begin.
  ASSERT_TRUE(hang.WaitAccepted(1, std::chrono::seconds(30)));
  cancel();
  // The join also makes err readable here, since the other thread wrote it without a lock.
  t.join();
  ASSERT_TRUE(err);
  EXPECT_TRUE(err.Is(utils::ErrCanceled)) << err.message();
  EXPECT_EQ(s->NatsServer(), nullptr);
  EXPECT_EQ(s->ServiceManager(), nullptr);
}

TEST_F(ServerTest, LocalAddressFallback) {
  Migrate();
  // bus1 does not resolve here: the local address is tried, checked
  // against the certificate's own name.
  auto ca = testutils::MakeCA("bus1", true);
  Options o = BaseOptions();
  o.RootCA = o.ServerCert = ca.cert_pem;
  o.ServerKey = ca.key_pem;
  // Start-up succeeds only if the fallback works, because bus1 is the certificate's sole name.
  auto s = Start(o);
  ASSERT_TRUE(s);
  EXPECT_NE(s->NatsConn(), nullptr);
  s->Shutdown();

  // A certificate naming nothing gives nothing to check the address against.
  auto bare = testutils::MakeCA("", true);
  o.RootCA = o.ServerCert = bare.cert_pem;
  o.ServerKey = bare.key_pem;
  auto s2 = Make(o);
  utils::Error err = s2->Startup();
  ASSERT_TRUE(err);
  EXPECT_NE(err.message().find("the server certificate names no host to check"), std::string::npos) << err.message();
}

TEST_F(ServerTest, ForeignServerCertificateIsRefused) {
  Migrate();
  // The daemon trusts another authority than the one its server presents:
  // its token must not go out.
  auto other = testutils::MakeCA("localhost,127.0.0.1", true);
  Options o = BaseOptions();
  // Only the trusted root changes. The server still presents the certificate from BaseOptions,
  // which this root did not sign, though the names in both are the same.
  o.RootCA = other.cert_pem;
  auto s = Make(o);
  utils::Error err = s->Startup();
  ASSERT_TRUE(err);
  // rfind with position 0 is a test for a prefix. The text after the bracket is left open.
  EXPECT_EQ(err.message().rfind("could not start nats: could not connect to the NATS server: [", 0), 0u)
      << err.message();
  // The failure came while connecting to the server, so a null pointer here shows that Startup
  // took the running server down again.
  EXPECT_EQ(s->NatsServer(), nullptr);
}

// A NATS C client connection with the errors its server reported.
class TestClient {
 public:
  // The defaults describe a TLS client with an acceptable name and no credentials. Each test names
  // just the fields in which its client differs.
  struct Params {
    std::string name = "t@3.0", user{}, pass{}, token{}, cert_pem{}, key_pem{};
    bool tls = true;
  };
  // Connects before returning and reports the outcome through status, so a refusal is an ordinary
  // result that tests read with ok().
  TestClient(int port, const std::string& ca_pem, const Params& p) {
    natsOptions* o = nullptr;
    natsOptions_Create(&o);
    std::string url = "nats://127.0.0.1:" + std::to_string(port);
    natsOptions_SetURL(o, url.c_str());
    natsOptions_SetName(o, p.name.c_str());
    if (!p.user.empty()) natsOptions_SetUserInfo(o, p.user.c_str(), p.pass.c_str());
    if (!p.token.empty()) natsOptions_SetToken(o, p.token.c_str());
    if (p.tls) {
      natsOptions_SetSecure(o, true);
      natsOptions_SetCATrustedCertificates(o, ca_pem.c_str());
      natsOptions_SetExpectedHostname(o, "localhost");
      if (!p.cert_pem.empty()) natsOptions_SetCertificatesChain(o, p.cert_pem.c_str(), p.key_pem.c_str());
    }
    // Without this the library could reconnect by itself after the server closes the connection,
    // and blur what the test observes.
    natsOptions_SetAllowReconnect(o, false);
    natsOptions_SetTimeout(o, 3000);
    // The library keeps this pointer for its callbacks, so the object must stay at its address
    // while the connection lives.
    natsOptions_SetErrorHandler(o, &TestClient::OnError, this);
    status = natsConnection_Connect(&nc, o);
    // The connection works on its own copy of the options, so they can be freed whether or not it
    // succeeded.
    natsOptions_Destroy(o);
  }
  ~TestClient() {
    // The handle is still null after a refused connection.
    if (nc) natsConnection_Destroy(nc);
  }
  bool ok() const { return status == NATS_OK; }
  // Waits for the server's answer to a ping, by which time it has handled what this client sent
  // earlier.
  void Flush() { natsConnection_FlushTimeout(nc, 2000); }
  // Waits a little for an asynchronous error containing `text`.
  bool SawError(const std::string& text) {
    std::unique_lock lk(mu);
    // Errors already recorded are looked at before any waiting, so the three seconds pass in full
    // only when the text never comes.
    return cv.wait_for(lk, std::chrono::seconds(3), [&] {
      for (const auto& e : errors) {
        if (e.find(text) != std::string::npos) return true;
      }
      return false;
    });
  }
  std::vector<std::string> Errors() {
    std::lock_guard lk(mu);
    return errors;
  }

  natsConnection* nc = nullptr;
  natsStatus status = NATS_ERR;

 private:
  // Runs on a thread of the NATS library. The text belongs to the connection, so it is copied,
  // with a missing one stored as an empty string.
  static void OnError(natsConnection* nc, natsSubscription*, natsStatus, void* closure) {
    auto* self = static_cast<TestClient*>(closure);
    const char* text = nullptr;
    natsConnection_GetLastError(nc, &text);
    std::lock_guard lk(self->mu);
    self->errors.emplace_back(text ? text : "");
    self->cv.notify_all();
  }
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> errors;
};

// One daemon per test, with the in-memory storages, so that accounts created after start-up can
// log in to it.
class AdmissionTest : public ServerTest {
 protected:
  void SetUp() override {
    ServerTest::SetUp();
    if (IsSkipped()) return;
    Migrate();
    server = Start(BaseOptions());
    ASSERT_TRUE(server);
    port = server->options().NATSPort;
  }
  void TearDown() override {
    // The pointer is null when SetUp was skipped or start-up failed.
    if (server) server->Shutdown();
    ServerTest::TearDown();
  }
  // The returned object is built directly in the caller's variable. That matters because its
  // address is already registered with the error handler.
  TestClient Connect(const TestClient::Params& p) { return TestClient(port, server_ca.cert_pem, p); }
  // Whether a message published by the daemon's own connection on
  // `subject` reaches the client's subscription.
  bool Receives(TestClient& c, const std::string& subject) {
    natsSubscription* sub = nullptr;
    // A forbidden subscription still succeeds here, since the refusal arrives later as an
    // asynchronous error. Receives then returns false through the timeout below.
    if (natsConnection_SubscribeSync(&sub, c.nc, subject.c_str()) != NATS_OK) return false;
    // Subscriber and publisher are separate connections with no order between them. The flush
    // makes sure that the subscription is in place before the daemon publishes.
    c.Flush();
    server->NatsConn()->Publish(subject, "hello");
    server->NatsConn()->Flush();
    natsMsg* msg = nullptr;
    bool got = natsSubscription_NextMsg(&msg, sub, 1000) == NATS_OK;
    // The message is null when the second ran out.
    if (msg) natsMsg_Destroy(msg);
    natsSubscription_Destroy(sub);
    return got;
  }
  // Returns the record as stored, because callers need its id for passwords, inbox names and
  // actors.
  vesk::Account MakeAccount(const std::string& name, vesk::Account::Type type, vesk::Account::Status status,
                            const std::string& cert = "") {
    vesk::Account a;
    a.set_name(name);
    a.set_type(type);
    a.set_status(status);
    a.set_cert(cert);
    return *mem.accounts->Create(utils::Context::Background(), a);
  }

  // Being a member of the derived class, it is destroyed before the base's storages, to which its
  // factory holds a pointer.
  std::unique_ptr<Server> server;
  int port = 0;
};

TEST_F(AdmissionTest, RefusedConnections) {
  {
    // The version after the @ in the client name is part of admission: 4.0 is refused where the
    // default 3.0 is let in.
    auto c = Connect({.name = "t@4.0"});
    EXPECT_FALSE(c.ok());
    EXPECT_TRUE(lines->Has("Incompatible client version"));
  }
  {
    auto c = Connect({.tls = false});
    EXPECT_FALSE(c.ok());
  }
  {
    // A name without an @ and a version gives nothing to compare, and is refused too.
    auto c = Connect({.name = "no version"});
    EXPECT_FALSE(c.ok());
  }
}

TEST_F(AdmissionTest, AnonymousClient) {
  // A user name without a password is admitted as anonymous. Its inbox is built from that name: u1
  // may use "_INBOX.anon-u1.in." subjects and not those of u2.
  auto c = Connect({.user = "u1"});
  ASSERT_TRUE(c.ok()) << natsStatus_GetText(c.status);

  // The registration subject is open to it.
  auto reg = server->NatsConn()->SubscribeSync("vesk.default.registration.register");
  ASSERT_TRUE(reg.ok());
  server->NatsConn()->Flush();
  ASSERT_EQ(natsConnection_PublishString(c.nc, "vesk.default.registration.register", "hi"), NATS_OK);
  c.Flush();
  auto m = (*reg)->NextMsg(std::chrono::seconds(2));
  EXPECT_TRUE(m.ok());

  EXPECT_TRUE(Receives(c, "_INBOX.anon-u1.in.abc"));
  // Checked before the deliberate violations below, which fill the same list.
  EXPECT_TRUE(c.Errors().empty());

  natsSubscription* other = nullptr;
  natsConnection_SubscribeSync(&other, c.nc, "_INBOX.anon-u2.in.abc");
  c.Flush();
  EXPECT_TRUE(c.SawError("Permissions Violation for Subscription to \"_INBOX.anon-u2.in.abc\""));
  natsSubscription_Destroy(other);

  natsConnection_PublishString(c.nc, "vesk.default.control.account.list", "x");
  c.Flush();
  EXPECT_TRUE(c.SawError("Permissions Violation for Publish to \"vesk.default.control.account.list\""));
}

TEST_F(AdmissionTest, PasswordSessionAndCertificateLogins) {
  auto ctx = utils::Context::Background();
  // A client certificate issued by the client CA.
  std::string key = testutils::MakeKey();
  // The name in the request equals the name of the account created further down, which also stores
  // the issued certificate.
  std::string csr = testutils::MakeCSR(key, "acc-cert");
  auto ca_cert_r = tools::ParsePEMCertificate(client_ca.cert_pem);
  auto ca_key_r = tools::ParsePEMPrivateKey(client_ca.key_pem);
  ASSERT_TRUE(ca_cert_r.ok() && ca_key_r.ok());
  tools::X509Ptr ca_cert = std::move(*ca_cert_r);
  tools::EVPKey ca_key = std::move(*ca_key_r);
  auto der = tools::CreateCertificateFromCSR(*tools::ParsePEM("CERTIFICATE REQUEST", csr), ca_cert.get(), ca_key.get(),
                                             utils::Time::Now().Add(std::chrono::hours(1)));
  ASSERT_TRUE(der.ok()) << der.error().message();
  std::string cert = tools::EncodePEM("CERTIFICATE", *der);

  auto user = MakeAccount("user1", vesk::Account::USER, vesk::Account::ENABLED);
  mem.passwords->Set(ctx, api::MustUUIDFromBytes(user.id()), "pw1");
  // A session taken with that password.
  const api::UUID user_id = api::MustUUIDFromBytes(user.id());
  // The credential root records the password's version at this moment, so the password has to be
  // set before the session is made.
  ASSERT_FALSE(mem.sessions->Set(
      ctx, storage::Session{"tok1", utils::Time::Now().Add(std::chrono::hours(1)), user_id,
                            std::vector<storage::CredentialRoot>{{"password", user_id,
                                                                  *mem.passwords->Version(ctx, user_id)}}}));
  auto actor = MakeAccount("acc-cert", vesk::Account::ACTOR, vesk::Account::ENABLED, cert);
  // Gets a correct password, so that its login below can fail only because the account is
  // disabled.
  auto off = MakeAccount("off", vesk::Account::USER, vesk::Account::DISABLED);
  mem.passwords->Set(ctx, api::MustUUIDFromBytes(off.id()), "pw2");

  {
    auto c = Connect({.user = "user1", .pass = "pw1"});
    ASSERT_TRUE(c.ok());
    EXPECT_TRUE(lines->Has("authenticated user1"));
    // A user account may call the control API.
    natsConnection_PublishString(c.nc, "vesk.default.control.account.list", "x");
    c.Flush();
    // A logged-in account's inbox is named after its id, not its user name.
    EXPECT_TRUE(Receives(c, "_INBOX." + api::MustUUIDFromBytes(user.id()).String() + ".in.x"));
    EXPECT_TRUE(c.Errors().empty());
  }
  {
    auto c = Connect({.user = "user1", .pass = "wrong"});
    EXPECT_FALSE(c.ok());
  }
  {
    // A session travels in the token field, marked by the "session#" prefix before the stored
    // token.
    auto c = Connect({.token = "session#tok1"});
    ASSERT_TRUE(c.ok());
  }
  {
    // No user, password or token: the certificate from the TLS handshake is the whole login.
    auto c = Connect({.cert_pem = cert, .key_pem = key});
    ASSERT_TRUE(c.ok()) << natsStatus_GetText(c.status);
    EXPECT_TRUE(lines->Has("authenticated acc-cert"));
  }
  {
    auto c = Connect({.user = "off", .pass = "pw2"});
    EXPECT_FALSE(c.ok());
  }
  // Checked last, so that it covers the log lines of every login above, the refused ones included.
  EXPECT_FALSE(lines->Has("pw1"));
  EXPECT_FALSE(lines->Has("tok1"));
}

TEST_F(AdmissionTest, ActorAccountConfinedToItsActors) {
  auto ctx = utils::Context::Background();
  auto acc = MakeAccount("acc1", vesk::Account::ACTOR, vesk::Account::ENABLED);
  mem.passwords->Set(ctx, api::MustUUIDFromBytes(acc.id()), "pw");
  // Creates an actor owned by the given account and returns its id in the text form that subjects
  // use.
  auto add = [&](vesk::Actor::Kind kind, const std::string& account_id) {
    vesk::Actor a;
    a.set_name("actor-" + std::to_string(kind) + account_id.substr(0, 2));
    a.set_kind(kind);
    a.set_accountid(account_id);
    return api::MustUUIDFromBytes(mem.actors->Create(ctx, a)->id()).String();
  };
  std::string emitter = add(vesk::Actor::EMITTER, acc.id());
  std::string worker = add(vesk::Actor::WORKER, acc.id());
  auto other = MakeAccount("acc2", vesk::Account::ACTOR, vesk::Account::ENABLED);
  std::string foreign = add(vesk::Actor::WORKER, other.id());

  auto c = Connect({.user = "acc1", .pass = "pw"});
  ASSERT_TRUE(c.ok());
  // The subject carries the actor's id, so these checks pass only if the permissions include the
  // account's own actors. The survey subject below names no actor.
  EXPECT_TRUE(Receives(c, "vesk.default.actoragent." + worker + ".start"));
  EXPECT_TRUE(Receives(c, "vesk.default.processstate.envelopestates." + emitter + ".e1.json"));
  EXPECT_TRUE(Receives(c, "vesk.default.sentinel.survey"));
  natsConnection_PublishString(c.nc, ("vesk.default.broker." + emitter + ".output").c_str(), "x");
  c.Flush();
  EXPECT_TRUE(c.Errors().empty());

  natsSubscription* sub = nullptr;
  // A wildcard under another account's actor must be refused as a whole, not narrowed to what is
  // allowed.
  natsConnection_SubscribeSync(&sub, c.nc, ("vesk.default.actoragent." + foreign + ".>").c_str());
  c.Flush();
  EXPECT_TRUE(c.SawError("Permissions Violation for Subscription"));
  natsSubscription_Destroy(sub);
  natsConnection_PublishString(c.nc, ("vesk.default.broker." + foreign + ".output").c_str(), "x");
  c.Flush();
  EXPECT_TRUE(c.SawError("Permissions Violation for Publish to \"vesk.default.broker." + foreign + ".output\""));
}

}  // namespace
}  // namespace vesk::server
