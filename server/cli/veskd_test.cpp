// The veskd program as a user runs it: the built binary on a scratch folder.
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <map>
#include <sstream>

#include "migration/migration.h"
#include "storage/sql/db/db.h"
#include "testutils/pg/pg.h"

extern char** environ;

namespace vesk::server::cli {
namespace {

struct Outcome {
  int status = -1;
  std::string out, err;
};

std::string ReadFile(const std::string& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

int Mode(const std::string& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) return -1;
  return st.st_mode & 0777;
}

class VeskdTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/veskd-test.XXXXXX";
    dir_ = ::mkdtemp(tmpl);
    home_ = dir_ + "/home";
    ::mkdir(home_.c_str(), 0700);
  }
  void TearDown() override { std::system(("rm -rf " + dir_).c_str()); }

  void Write(const std::string& rel, const std::string& text) { std::ofstream(dir_ + "/" + rel) << text; }
  void Mkdir(const std::string& rel) { ::mkdir((dir_ + "/" + rel).c_str(), 0755); }

  // Runs veskd in the scratch folder with HOME inside it and the given
  // extra variables; VESKD_ variables of the caller are left out.
  Outcome Veskd(std::vector<std::string> args, const std::map<std::string, std::string>& env = {}) {
    std::vector<std::string> envs;
    for (char** e = environ; *e; ++e) {
      std::string kv = *e;
      if (kv.rfind("VESKD_", 0) == 0 || kv.rfind("HOME=", 0) == 0) continue;
      envs.push_back(kv);
    }
    envs.push_back("HOME=" + home_);
    for (const auto& [k, v] : env) envs.push_back(k + "=" + v);
    std::vector<char*> envp;
    for (auto& s : envs) envp.push_back(s.data());
    envp.push_back(nullptr);
    args.insert(args.begin(), VESKD_BINARY);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);

    std::string out = dir_ + "/.stdout", err = dir_ + "/.stderr";
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&fa, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addchdir_np(&fa, dir_.c_str());
    pid_t pid = 0;
    Outcome r;
    if (posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), envp.data()) != 0) {
      ADD_FAILURE() << "cannot start " << argv[0];
      return r;
    }
    posix_spawn_file_actions_destroy(&fa);
    int st = 0;
    ::waitpid(pid, &st, 0);
    r.status = WIFEXITED(st) ? WEXITSTATUS(st) : 1000 + WTERMSIG(st);
    r.out = ReadFile(out);
    r.err = ReadFile(err);
    return r;
  }

  std::string Openssl(const std::string& cert) {
    std::string out = dir_ + "/.openssl";
    std::string cmd = "openssl x509 -noout -text -in " + dir_ + "/" + cert + " > " + out + " 2>&1";
    EXPECT_EQ(std::system(cmd.c_str()), 0);
    return ReadFile(out);
  }

  std::string dir_, home_;
};

bool Has(const std::string& s, const std::string& part) { return s.find(part) != std::string::npos; }

TEST_F(VeskdTest, RootAloneAndParserErrors) {
  Outcome r = Veskd({});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out.rfind("Usage:\n  veskd [flags]\n  veskd [command]\n", 0), 0u) << r.out;

  r = Veskd({"--nope"});
  EXPECT_EQ(r.status, 255);
  EXPECT_TRUE(Has(r.err, "Error: ")) << r.err;
  EXPECT_TRUE(Has(r.err, "Usage:"));
  EXPECT_TRUE(Has(r.out, "--nope\n")) << r.out;

  r = Veskd({"--nats-port", "abc", "key", "generate"});
  EXPECT_EQ(r.status, 255);

  r = Veskd({"--version"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "veskd 3.5.0\n");

  // A group command prints its help, and needs no configuration.
  r = Veskd({"account"});
  EXPECT_EQ(r.status, 0);
  EXPECT_TRUE(Has(r.out, "veskctl")) << r.out;
  EXPECT_TRUE(Has(r.out, "reset-cert"));
  EXPECT_FALSE(Has(r.err, "Configuration file not loaded"));
}

TEST_F(VeskdTest, CommandsRefuseToRunWithoutAConfigurationFile) {
  Outcome r = Veskd({"serve"});
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(Has(r.err, "\"level\":\"error\"")) << r.err;
  EXPECT_TRUE(Has(r.err, "Configuration file not loaded: ")) << r.err;

  // A named file that does not exist is refused even when the search
  // path holds one.
  ::mkdir((home_ + "/.config").c_str(), 0700);
  ::mkdir((home_ + "/.config/vesk").c_str(), 0700);
  std::ofstream(home_ + "/.config/vesk/veskd.yaml") << "debug: false\n";
  Mkdir("certs");
  r = Veskd({"--config", "missing.yaml", "--cert-dir", "certs", "key", "generate"});
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(Has(r.err, "Configuration file not loaded: ")) << r.err;
  // Found in $HOME/.config/vesk/ it is used.
  r = Veskd({"--cert-dir", "certs", "key", "generate"});
  EXPECT_EQ(r.status, 0) << r.err;
}

TEST_F(VeskdTest, CertificateDirectory) {
  Write("veskd.yaml", "nats:\n  host: bus0\n");
  Outcome r = Veskd({"--config", "veskd.yaml", "key", "generate"});
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(Has(r.err, "\"level\":\"fatal\"")) << r.err;
  EXPECT_TRUE(Has(r.err, "Cannot access the cert directory at \\\"certs/veskd\\\": ")) << r.err;

  Write("afile", "x");
  r = Veskd({"--config", "veskd.yaml", "--cert-dir", "afile", "key", "generate"});
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(Has(r.err, "\\\"afile\\\" is not a directory")) << r.err;

  // The default is certs/veskd beside the configuration file.
  Mkdir("etc");
  Mkdir("etc/certs");
  Mkdir("etc/certs/veskd");
  Write("etc/veskd.yaml", "");
  r = Veskd({"--config", dir_ + "/etc/veskd.yaml", "key", "generate"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(Mode(dir_ + "/etc/certs/veskd/ServerCA.key"), 0600);
}

TEST_F(VeskdTest, KeysAndAuthorities) {
  Write("veskd.yaml", "");
  Mkdir("certs");
  std::vector<std::string> base = {"--config", "veskd.yaml", "--cert-dir", "./certs"};
  auto with = [&](std::vector<std::string> more) {
    std::vector<std::string> a = base;
    a.insert(a.end(), more.begin(), more.end());
    return a;
  };

  Outcome r = Veskd(with({"cert", "generate", "server-ca"}));
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(Has(r.err, "Cannot load the \\\"./certs/ServerCA.key\\\" private key")) << r.err;
  // Why, and what to do, as fields of the same line.
  EXPECT_TRUE(Has(r.err, "\"reason\":\"open ./certs/ServerCA.key: No such file or directory\"")) << r.err;
  EXPECT_TRUE(Has(r.err, "\"hint\":\"the keys come first: run 'veskd key generate'\"")) << r.err;

  r = Veskd(with({"key", "generate"}));
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(Has(r.err, "Successfully generated \\\"./certs/ServerCA.key\\\".")) << r.err;
  EXPECT_TRUE(Has(r.err, "Successfully generated \\\"./certs/ClientCA.key\\\"."));
  EXPECT_EQ(Mode(dir_ + "/certs/ServerCA.key"), 0600);
  EXPECT_EQ(Mode(dir_ + "/certs/ClientCA.key"), 0600);
  std::string first = ReadFile(dir_ + "/certs/ServerCA.key");
  EXPECT_EQ(first.rfind("-----BEGIN EC PRIVATE KEY-----", 0), 0u);

  r = Veskd(with({"cert", "generate", "server-ca", "--host-defs", "bus1,10.0.0.5"}));
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(Has(r.err, "Successfully generated \\\"./certs/ServerCA.crt\\\"."));
  EXPECT_EQ(Mode(dir_ + "/certs/ServerCA.crt"), 0644);
  std::string text = Openssl("certs/ServerCA.crt");
  EXPECT_TRUE(Has(text, "Issuer: O = Vesk\n")) << text;
  EXPECT_TRUE(Has(text, "Subject: O = Vesk\n"));
  EXPECT_TRUE(Has(text, "CA:TRUE"));
  EXPECT_TRUE(Has(text, "TLS Web Server Authentication"));
  EXPECT_TRUE(Has(text, "DNS:bus1, IP Address:10.0.0.5"));
  EXPECT_TRUE(Has(text, "Signature Algorithm: ecdsa-with-SHA512"));
  EXPECT_TRUE(Has(text, "Digital Signature, Key Encipherment, Certificate Sign"));

  // Without host-defs the configured NATS host is named; an expiry date.
  r = Veskd(with({"--nats-host", "bus9", "cert", "generate", "client-ca", "--expire", "2040-01-02"}));
  EXPECT_EQ(r.status, 0) << r.err;
  text = Openssl("certs/ClientCA.crt");
  EXPECT_TRUE(Has(text, "TLS Web Client Authentication")) << text;
  EXPECT_TRUE(Has(text, "DNS:bus9\n"));
  EXPECT_FALSE(Has(text, "IP Address"));
  EXPECT_TRUE(Has(text, "Not After : Jan  2 00:00:00 2040 GMT") || Has(text, "Jan  1") || Has(text, "Jan  2"));

  for (const char* which : {"client-ca", "server-ca"}) {
    r = Veskd(with({"cert", "generate", which, "--expire", "bogus"}));
    EXPECT_EQ(r.status, 1) << which;
    EXPECT_TRUE(Has(r.err, "Invalid --expire: ")) << r.err;
  }

  // A second key generation replaces both keys.
  r = Veskd(with({"key", "generate"}));
  EXPECT_EQ(r.status, 0);
  EXPECT_NE(ReadFile(dir_ + "/certs/ServerCA.key"), first);
  EXPECT_EQ(Mode(dir_ + "/certs/ServerCA.key"), 0600);
}

TEST_F(VeskdTest, DebugFromEnvironmentBeforeTheFileFromTheFileAfter) {
  Write("veskd.yaml", "debug: true\n");
  Mkdir("certs");
  Outcome r = Veskd({"--config", "veskd.yaml", "--cert-dir", "certs", "key", "generate"});
  EXPECT_EQ(r.status, 0);
  EXPECT_FALSE(Has(r.err, "environment prefix is VESKD_"));
  EXPECT_TRUE(Has(r.err, "Logger ready. Debug=true, Trace=false")) << r.err;

  Write("veskd.yaml", "");
  r = Veskd({"--config", "veskd.yaml", "--cert-dir", "certs", "key", "generate"}, {{"VESKD_DEBUG", "true"}});
  EXPECT_TRUE(Has(r.err, "environment prefix is VESKD_")) << r.err;
  EXPECT_TRUE(Has(r.err, "Using config file: veskd.yaml\\n"));

  // Flag > environment > file for a dotted key, with its dots kept.
  Write("veskd.yaml", "nats:\n  host: from-file\n");
  auto host = [&](std::vector<std::string> extra, std::map<std::string, std::string> env) {
    std::vector<std::string> a = {"--config", "veskd.yaml", "--cert-dir", "certs"};
    a.insert(a.end(), extra.begin(), extra.end());
    a.insert(a.end(), {"cert", "generate", "server-ca"});
    Outcome run = Veskd(a, env);
    EXPECT_EQ(run.status, 0) << run.err;
    std::string t = Openssl("certs/ServerCA.crt");
    auto p = t.find("DNS:");
    return p == std::string::npos ? std::string() : t.substr(p + 4, t.find('\n', p) - p - 4);
  };
  EXPECT_EQ(host({}, {}), "from-file");
  EXPECT_EQ(host({}, {{"VESKD_NATS.HOST", "from-env"}}), "from-env");
  EXPECT_EQ(host({"--nats-host", "from-flag"}, {{"VESKD_NATS.HOST", "from-env"}}), "from-flag");
}

// The migration on a database of the private PostgreSQL server.
class VeskdMigrateTest : public VeskdTest {
 protected:
  void SetUp() override {
    VeskdTest::SetUp();
    auto db = testutils::TestDatabase::Create();
    if (!db) {
      if (testutils::InCI()) FAIL() << db.error().message();
      GTEST_SKIP() << db.error().message();
    }
    db_ = std::move(*db);
    Write("veskd.yaml", "database:\n  dsn: \"" + db_->dsn() + "\"\n");
    Mkdir("certs");
  }
  std::unique_ptr<testutils::TestDatabase> db_;
};

TEST_F(VeskdMigrateTest, UpgradesOnceThenIsUpToDate) {
  Outcome r = Veskd({"--config", "veskd.yaml", "--cert-dir", "certs", "migrate"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(Has(r.err, "Database successfully upgraded")) << r.err;
  r = Veskd({"--config", "veskd.yaml", "--cert-dir", "certs", "migrate"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(Has(r.err, "The database is already up-to-date")) << r.err;
  r = Veskd({"--config", "veskd.yaml", "--cert-dir", "certs", "init"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(Has(r.err, "The database is already up-to-date")) << r.err;
}

// A database of an earlier release (version 24) is brought to the newest.
TEST_F(VeskdMigrateTest, UpgradesVersion24ToTheNewest) {
  std::vector<std::pair<std::string, std::string>> files;
  for (size_t i = 0; i < migration::detail::kEmbeddedFileCount; ++i) {
    std::string name = migration::detail::kEmbeddedFiles[i].name;
    if (std::stoull(name.substr(0, 4)) <= 24) files.emplace_back(name, migration::detail::kEmbeddedFiles[i].content);
  }
  auto db = sqldb::NewDB("postgres", db_->dsn(), 1, 0, nullptr);
  ASSERT_TRUE(db.ok()) << db.error().message();
  auto m = migration::New(*db, *migration::Source::FromFiles(files));
  ASSERT_TRUE(m.ok()) << m.error().message();
  ASSERT_FALSE((*m)->Up(utils::Context::Background()));
  ASSERT_EQ((*m)->Version(utils::Context::Background())->version, 24u);

  Outcome r = Veskd({"--config", "veskd.yaml", "--cert-dir", "certs", "migrate"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(Has(r.err, "Database successfully upgraded")) << r.err;
  auto v = (*m)->Version(utils::Context::Background());
  ASSERT_TRUE(v.ok()) << v.error().message();
  EXPECT_EQ(v->version, 28u);
  EXPECT_FALSE(v->dirty);
}

TEST_F(VeskdMigrateTest, RefusesADatabaseMadeBeforeVersioning) {
  std::string psql = "psql -X -q \"" + db_->dsn() + "\" -c 'CREATE TABLE public.envelope (id int)' >/dev/null 2>&1";
  ASSERT_EQ(std::system(psql.c_str()), 0);
  Outcome r = Veskd({"--config", "veskd.yaml", "--cert-dir", "certs", "init"});
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(Has(r.err, "\"level\":\"fatal\"")) << r.err;
  EXPECT_TRUE(Has(r.err, "The database is not versionned.\\nIt probably means")) << r.err;
}

// A value of the wrong type is refused: on the command line by the parser
// (255), from the file or the environment by the command, naming the key.
TEST_F(VeskdTest, ValuesOfTheWrongTypeAreRefused) {
  Mkdir("certs");
  struct Case {
    std::string yaml;
    std::vector<std::string> args;
    std::map<std::string, std::string> env;
    int status;
    std::string text;
  } cases[] = {
      {"", {"serve", "--metrics-delay-hint", "abc"}, {}, 255, "--metrics-delay-hint"},
      {"", {"serve", "--nats-port", "abc"}, {}, 255, "--nats-port"},
      {"nats:\n  port: abc\n", {"serve"}, {}, 1, "Invalid configuration value: nats.port: invalid integer"},
      {"serve:\n  nats: flase\n", {"serve"}, {}, 1, "Invalid configuration value: serve.nats: invalid boolean"},
      {"", {"migrate"}, {{"VESKD_DATABASE.MAX-CONNECTIONS", "many"}}, 1,
       "database.max-connections: invalid integer \\\"many\\\" (from the environment variable "
       "VESKD_DATABASE.MAX-CONNECTIONS)"},
  };
  for (const auto& c : cases) {
    Write("veskd.yaml", "cert-dir: certs\n" + c.yaml);
    std::vector<std::string> args = {"--config", "veskd.yaml"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    Outcome r = Veskd(args, c.env);
    EXPECT_EQ(r.status, c.status) << c.yaml << r.err;
    EXPECT_TRUE(Has(r.err + r.out, c.text)) << r.err << r.out;
    EXPECT_FALSE(Has(r.err, "Server started")) << r.err;
  }
}

// A key the file format does not know is refused with its file, line and
// the key meant, before a typo such as "databse" ends in a libpq error.
TEST_F(VeskdTest, UnknownKeysAreRefused) {
  Mkdir("certs");
  struct Case {
    std::string yaml;
    std::string text;  // empty: accepted up to the database
  } cases[] = {
      {"databse:\n  dsn: x\n",
       "Invalid configuration file: unknown key \\\"databse\\\" in the configuration file veskd.yaml, line 2 "
       "(did you mean \\\"database\\\"?)"},
      {"gnatsd:\n  http_prot: 1\n", "unknown key \\\"gnatsd.http_prot\\\" in the configuration file veskd.yaml, line 3"},
      {"database:\n  dsn: postgres://127.0.0.1:1/none\nsentry:\n  dsn: \"\"\n  environment: e\n"
       "metrics:\n  http-port: 0\ngnatsd:\n  anonymous:\n    max_connections: 3\n"
       "storage:\n  envelope:\n    cache:\n      enabled: false\n",
       ""},
  };
  for (const auto& c : cases) {
    Write("veskd.yaml", "cert-dir: certs\n" + c.yaml);
    Outcome r = Veskd({"--config", "veskd.yaml", "serve"});
    EXPECT_EQ(r.status, 1) << c.yaml << r.err;
    if (c.text.empty()) {
      EXPECT_FALSE(Has(r.err, "unknown key")) << r.err;
    } else {
      EXPECT_TRUE(Has(r.err, c.text)) << r.err;
    }
    EXPECT_FALSE(Has(r.err, "Server started")) << r.err;
  }
}

// Without database.dsn libpq looks at its PG* variables and the local
// socket; the failure says that the key was not set.
TEST_F(VeskdTest, UnsetDSNIsNamedInTheFailure) {
  Write("veskd.yaml", "");
  Mkdir("certs");
  // A socket folder where no server runs.
  Outcome r = Veskd({"--config", "veskd.yaml", "--cert-dir", "certs", "migrate"},
                    {{"PGHOST", dir_}, {"PGCONNECT_TIMEOUT", "2"}});
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(Has(r.err, "database.dsn is not set")) << r.err;
  r = Veskd({"--config", "veskd.yaml", "--cert-dir", "certs", "account", "list"},
            {{"PGHOST", dir_}, {"PGCONNECT_TIMEOUT", "2"}});
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(Has(r.err, "database.dsn")) << r.err;
  EXPECT_TRUE(Has(r.err, "not set")) << r.err;
}

TEST_F(VeskdMigrateTest, UnreachableDatabase) {
  Outcome r = Veskd({"--config", "veskd.yaml", "--cert-dir", "certs", "-d",
                 "host=127.0.0.1 port=1 dbname=nope connect_timeout=2", "migrate"});
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(Has(r.err, "Failed to init migration engine: ")) << r.err;
}

}  // namespace
}  // namespace vesk::server::cli
