/*
 * Runs a PostgreSQL server of its own by driving initdb, pg_ctl and prlimit through the shell.
 * Create makes the folder, picks the port, writes the settings, starts the server and then
 * installs extensions through Admin; an early return destroys the half-made object, whose
 * destructor clears up. The commands share dir_ and the prefix as_owner_. started_ changes when
 * Start or Stop succeeds, and it decides whether the destructor shuts the server down and whether
 * PostmasterPID looks for a process.
 */
#include "testutils/pg/cluster.h"

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <pqxx/connection>
#include <pqxx/errorhandler>
#include <pqxx/nontransaction>

#include "testutils/free_port.h"

namespace vesk::testutils {

namespace {

constexpr char kBin[] = "/usr/lib/postgresql/15/bin";

// A file that cannot be opened gives an empty string, so a missing log only shortens the error
// text it is added to.
std::string Slurp(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

}  // namespace

const utils::Error ErrNoClusterPrograms =
    utils::Error::New("PostgreSQL 15 is not installed (run scripts/install-deps)");

utils::Result<std::unique_ptr<PrivateCluster>> PrivateCluster::Create(Options opts) {
  // Tested before anything is made, so that absent programs give the one error that callers can
  // tell apart and skip on.
  if (::access((std::string(kBin) + "/initdb").c_str(), X_OK) != 0) return ErrNoClusterPrograms;
  // The constructor is private, which rules out make_unique.
  std::unique_ptr<PrivateCluster> c(new PrivateCluster());
  char tmpl[] = "/tmp/vesk-pgc.XXXXXX";
  if (::mkdtemp(tmpl) == nullptr) return utils::Error::New("could not make the cluster's folder");
  // Set only once the folder exists: while dir_ is empty the destructor does nothing, so no "rm
  // -rf" runs without a path.
  c->dir_ = tmpl;
  // Every text below is ours (a mkdtemp path, numbers), never outside input.
  if (::geteuid() == 0) {
    // initdb refuses root: the server runs as postgres.
    if (std::system(("chown postgres: " + c->dir_ + " && chmod 700 " + c->dir_).c_str()) != 0) {
      return utils::Error::New("could not give the cluster's folder to postgres");
    }
    // The trailing blank lets the prefix stand directly before a program's path. For any other
    // user it stays empty and the commands run as the caller.
    c->as_owner_ = "runuser -u postgres -- ";
  }
  c->port_ = FreePort();
  if (c->port_ < 0) return utils::Error::New("no free port for the cluster");
  const std::string init = c->as_owner_ + kBin + "/initdb -D " + c->dir_ + "/data -U vesk --auth=trust -E UTF8 " +
                           "--locale=C.UTF-8 >" + c->dir_ + "/initdb.log 2>&1";
  if (std::system(init.c_str()) != 0) {
    return utils::Error::New("initdb failed: " + Slurp(c->dir_ + "/initdb.log"));
  }
  {
    // Appended after initdb's own settings, because PostgreSQL takes the last value when a name
    // occurs twice. The enclosing block closes the stream, and so flushes it, before Start makes
    // the server read the file.
    std::ofstream conf(c->dir_ + "/data/postgresql.conf", std::ios::app);
    const char* durable = opts.durable ? "on" : "off";
    conf << "listen_addresses = '127.0.0.1'\nport = " << c->port_ << "\nunix_socket_directories = '" << c->dir_
         << "'\nfsync = " << durable << "\nsynchronous_commit = " << durable << "\nfull_page_writes = " << durable
         << "\nmax_connections = " << opts.max_connections << "\ntimezone = 'UTC'\nlog_min_messages = warning\n";
    // The module needs shared memory reserved at server start, so it must be preloaded here;
    // CREATE EXTENSION further down only adds its view and functions.
    if (opts.statements) {
      conf << "shared_preload_libraries = 'pg_stat_statements'\npg_stat_statements.track = top\n"
           << "pg_stat_statements.track_utility = on\npg_stat_statements.track_planning = on\n"
           << "pg_stat_statements.max = 10000\n";
    }
  }
  c->admin_dsn_ = "host=127.0.0.1 port=" + std::to_string(c->port_) + " user=vesk dbname=postgres sslmode=disable";
  if (auto err = c->Start()) return err;
  if (auto err = c->Admin("CREATE EXTENSION IF NOT EXISTS pgcrypto")) return err;
  if (opts.statements) {
    if (auto err = c->Admin("CREATE EXTENSION IF NOT EXISTS pg_stat_statements")) return err;
  }
  return c;
}

PrivateCluster::~PrivateCluster() {
  if (dir_.empty()) return;
  // An immediate stop skips the shutdown checkpoint, which is no loss as the data is deleted next.
  // Its result is ignored so that the folder is removed either way.
  if (started_) (void)PgCtl("-m immediate stop");
  std::system(("rm -rf " + dir_).c_str());
}

// With -w pg_ctl waits, up to the 60 seconds of -t, until the start or stop is complete; Start and
// Stop rely on this to return with the server up or down. An error carries the server's log too,
// as pg_ctl's own output seldom tells why a start failed.
utils::Error PrivateCluster::PgCtl(const std::string& args) const {
  const std::string cmd = as_owner_ + kBin + "/pg_ctl -D " + dir_ + "/data -l " + dir_ + "/server.log -w -t 60 " +
                          args + " >" + dir_ + "/pg_ctl.log 2>&1";
  if (std::system(cmd.c_str()) != 0) {
    return utils::Error::New("pg_ctl " + args + " failed: " + Slurp(dir_ + "/pg_ctl.log") +
                             Slurp(dir_ + "/server.log"));
  }
  return {};
}

utils::Error PrivateCluster::Stop() {
  // On failure started_ stays true, so the destructor still tries its immediate stop.
  if (auto err = PgCtl("-m fast stop")) return err;
  started_ = false;
  return {};
}

utils::Error PrivateCluster::Start() {
  if (auto err = PgCtl("start")) return err;
  started_ = true;
  return {};
}

// The first line of postmaster.pid holds the process ID. A missing file, or one that does not
// begin with a positive number, gives -1.
long PrivateCluster::PostmasterPID() const {
  std::ifstream pidfile(dir_ + "/data/postmaster.pid");
  long postmaster = 0;
  if (!started_ || !(pidfile >> postmaster) || postmaster <= 0) return -1;
  return postmaster;
}

utils::Error PrivateCluster::LimitFileSize(uint64_t bytes) {
  const long postmaster = PostmasterPID();
  if (postmaster <= 0) return utils::Error::New("the cluster is not running");
  // The limit is changed as the server's owner: root in a container often
  // lacks the capability to change another user's limits. The postmaster
  // first, so that sessions it starts meanwhile inherit the new limit;
  // then each of its children (one that ends meanwhile is no failure).
  const std::string limit = bytes == 0 ? "unlimited" : std::to_string(bytes);
  const std::string set = as_owner_ + "prlimit --pid ";
  // The form is soft:hard. Only the soft limit changes: an unprivileged process may not raise a
  // hard limit again, so lowering that would keep a later call with 0 from lifting the limit.
  const std::string soft = " --fsize=" + limit + ":unlimited";
  if (std::system((set + std::to_string(postmaster) + soft + " >" + dir_ + "/prlimit.log 2>&1").c_str()) != 0) {
    return utils::Error::New("prlimit failed: " + Slurp(dir_ + "/prlimit.log"));
  }
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream stat(entry.path() / "stat");
    std::string line;
    // A process may end between the listing and this read; it is passed over.
    if (!std::getline(stat, line)) continue;
    // pid (comm) state ppid ...: the command may hold blanks, not ")".
    const auto close = line.rfind(')');
    if (close == std::string::npos) continue;
    // For "4242 (postgres) S 4200 ..." this leaves " S 4200 ...", so state is "S" and ppid is
    // 4200.
    std::istringstream rest(line.substr(close + 1));
    std::string state;
    long ppid = 0;
    if (!(rest >> state >> ppid) || ppid != postmaster) continue;
    (void)std::system((set + name + soft + " >/dev/null 2>&1").c_str());
  }
  return {};
}

// Each call opens its own connection, so it works after a restart and its SET ends with it. A
// nontransaction sends the statement without a surrounding transaction, which statements such as
// ALTER SYSTEM require.
utils::Error PrivateCluster::Admin(const std::string& sql) const {
  try {
    pqxx::connection c(admin_dsn_);
    // Keeps server notices, such as the one for an extension that exists already, off the test's
    // output.
    pqxx::quiet_errorhandler quiet(c);
    pqxx::nontransaction n(c);
    // So that the server can be given back once it was made read-only.
    n.exec("SET default_transaction_read_only = off");
    n.exec(sql);
  } catch (const std::exception& e) {
    return utils::Error::New(std::string("on the private cluster: ") + e.what());
  }
  return {};
}

}  // namespace vesk::testutils
