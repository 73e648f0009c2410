/*
 * Measures what sessions sent to a database by querying the server's own statistics views, and
 * asks the planner how it would run the busiest statements. The readers pass a lambda to
 * WithAdmin, which opens a session, runs the lambda on it and turns a thrown exception into an
 * error result. The counts live in the server, so a measurement is a reset, the work under test,
 * then a read. StatementCounter adds a cluster of its own, which it owns and on whose admin DSN
 * its reads run.
 */
#include "testutils/pg/statements.h"

#include <pqxx/connection>
#include <pqxx/errorhandler>
#include <pqxx/nontransaction>
#include <pqxx/field>
#include <pqxx/result>
#include <pqxx/row>

namespace vesk::testutils {

namespace {

// One session per call: the counts are read seldom, between runs.
template <class F>
auto WithAdmin(const std::string& admin_dsn, F&& f) -> utils::Result<decltype(f(std::declval<pqxx::nontransaction&>()))> {
  // libpqxx reports failures by throwing, so a refused connection, a failed query and a bad
  // conversion inside f all end up in the one catch below.
  try {
    pqxx::connection c(admin_dsn);
    pqxx::quiet_errorhandler quiet(c);
    // A nontransaction sends no BEGIN or COMMIT. Each statement stands alone, so one that fails
    // does not spoil those after it, which GenericPlans relies on.
    pqxx::nontransaction n(c);
    return f(n);
  } catch (const std::exception& e) {
    return utils::Error::New(std::string("reading the statement counts: ") + e.what());
  }
}

}  // namespace

utils::Error ResetStatements(const std::string& admin_dsn) {
  // The lambda returns true merely because a Result needs a value; a default Error stands for
  // success.
  auto r = WithAdmin(admin_dsn, [](pqxx::nontransaction& n) {
    n.exec("SELECT pg_stat_statements_reset()");
    return true;
  });
  return r.ok() ? utils::Error() : r.error();
}

utils::Result<StatementCounts> CountStatements(const std::string& admin_dsn, const std::string& database) {
  return WithAdmin(admin_dsn, [&](pqxx::nontransaction& n) {
    StatementCounts c;
    // An aggregate without GROUP BY yields one row even when nothing matches, so s[0] needs no
    // check for emptiness. The sum is then NULL, which as<int64_t>() would refuse, hence each
    // coalesce to 0. The casts are there because sum() over bigint gives numeric. The patterns
    // match prefixes of the upper-cased text, so "begin isolation level serializable" counts as a
    // begin.
    const auto s = n.exec_params(
        "SELECT coalesce(sum(s.calls), 0)::bigint, "
        "coalesce(sum(s.calls) FILTER (WHERE upper(s.query) LIKE 'BEGIN%' OR upper(s.query) LIKE 'START TRANSACTION%'), "
        "0)::bigint, "
        "coalesce(sum(s.calls) FILTER (WHERE upper(s.query) LIKE 'COMMIT%' OR upper(s.query) LIKE 'END%'), 0)::bigint, "
        "coalesce(sum(s.calls) FILTER (WHERE upper(s.query) LIKE 'ROLLBACK%' OR upper(s.query) LIKE 'ABORT%'), "
        "0)::bigint, "
        "coalesce(sum(s.plans), 0)::bigint, coalesce(sum(s.total_plan_time), 0)::float8, "
        "coalesce(sum(s.total_exec_time), 0)::float8 "
        "FROM pg_stat_statements s JOIN pg_database d ON d.oid = s.dbid WHERE d.datname = $1 AND s.toplevel",
        database);
    c.statements = s[0][0].as<int64_t>();
    c.begins = s[0][1].as<int64_t>();
    c.commits = s[0][2].as<int64_t>();
    c.rollbacks = s[0][3].as<int64_t>();
    c.plans = s[0][4].as<int64_t>();
    c.plan_ms = s[0][5].as<double>();
    c.exec_ms = s[0][6].as<double>();
    const auto x = n.exec_params("SELECT xact_commit, xact_rollback FROM pg_stat_database WHERE datname = $1", database);
    // A name the server does not know gives no row here, and both transaction counts keep their 0.
    if (!x.empty()) {
      c.xact_commit = x[0][0].as<int64_t>();
      c.xact_rollback = x[0][1].as<int64_t>();
    }
    // The snapshot's upper bound, read without taking an ID.
    c.next_xid = n.exec("SELECT txid_snapshot_xmax(txid_current_snapshot())")[0][0].as<int64_t>();
    return c;
  });
}

utils::Result<std::vector<std::pair<int64_t, std::string>>> TopStatements(const std::string& admin_dsn,
                                                                            const std::string& database, int n) {
  return WithAdmin(admin_dsn, [&](pqxx::nontransaction& t) {
    std::vector<std::pair<int64_t, std::string>> out;
    // The regular expression turns each run of white space into one space, so a query laid out
    // over several lines comes back as one.
    const auto rows = t.exec_params(
        "SELECT s.calls, regexp_replace(s.query, '\\s+', ' ', 'g') FROM pg_stat_statements s "
        "JOIN pg_database d ON d.oid = s.dbid WHERE d.datname = $1 AND s.toplevel ORDER BY s.calls DESC LIMIT $2",
        database, n);
    for (const auto& r : rows) out.emplace_back(r[0].as<int64_t>(), r[1].as<std::string>());
    return out;
  });
}

utils::Result<std::vector<StatementPlans>> MostPlanned(const std::string& admin_dsn, const std::string& database,
                                                       int n) {
  return WithAdmin(admin_dsn, [&](pqxx::nontransaction& t) {
    std::vector<StatementPlans> out;
    // Ties in plans are ordered by calls. The server fills plans and total_plan_time only while
    // pg_stat_statements.track_planning is on; otherwise they stay 0.
    const auto rows = t.exec_params(
        "SELECT regexp_replace(s.query, '\\s+', ' ', 'g'), s.calls, s.plans, s.total_plan_time, s.total_exec_time "
        "FROM pg_stat_statements s JOIN pg_database d ON d.oid = s.dbid WHERE d.datname = $1 AND s.toplevel "
        "ORDER BY s.plans DESC, s.calls DESC LIMIT $2",
        database, n);
    for (const auto& r : rows) {
      // The values are matched to the fields of StatementPlans by position, so the SELECT list,
      // these reads and the struct must keep the same order.
      out.push_back({r[0].as<std::string>(), r[1].as<int64_t>(), r[2].as<int64_t>(), r[3].as<double>(),
                     r[4].as<double>()});
    }
    return out;
  });
}

utils::Result<std::vector<GenericPlan>> GenericPlans(const std::string& admin_dsn, const std::string& database,
                                                     int n) {
  // Two sessions are used: this one lists the statements through the admin DSN, the next connects
  // to the database itself, since PREPARE must find that database's tables.
  auto top = WithAdmin(admin_dsn, [&](pqxx::nontransaction& t) {
    std::vector<GenericPlan> out;
    const auto rows = t.exec_params(
        "SELECT s.query, s.calls FROM pg_stat_statements s JOIN pg_database d ON d.oid = s.dbid "
        "WHERE d.datname = $1 AND s.toplevel ORDER BY s.calls DESC LIMIT $2",
        database, n);
    for (const auto& r : rows) out.push_back({r[0].as<std::string>(), r[1].as<int64_t>(), {}, {}});
    return out;
  });
  if (!top.ok()) return top.error();
  // The last setting of a key wins.
  return WithAdmin(admin_dsn + " dbname=" + database, [&](pqxx::nontransaction& t) {
    std::vector<GenericPlan> out = *top;
    // Without this the server plans the first executions of a prepared statement for their actual
    // values. The setting lasts for the session and so covers the whole loop.
    t.exec("SET plan_cache_mode = force_generic_plan");
    for (auto& p : out) {
      // PREPARE gets the text as recorded, while p.query is rebuilt with blanks folded for
      // display. Folding could change the meaning: a newline ends a "--" comment, and blanks
      // inside a quoted name count.
      const std::string q = p.query;
      p.query.clear();
      bool blank = false;
      for (char ch : q) {
        const bool space = ch == ' ' || ch == '\n' || ch == '\t' || ch == '\r';
        // For "a", newline, space, "b" the newline adds one space and sets blank, the space after
        // it is skipped, and the result is "a b".
        if (!space) p.query += ch;
        else if (!blank) p.query += ' ';
        blank = space;
      }
      try {
        t.exec("PREPARE vesk_generic AS " + q);
      } catch (const std::exception& e) {
        // Utility statements such as BEGIN cannot be prepared and end here. Nothing was prepared,
        // so continue also skips the DEALLOCATE.
        p.error = e.what();
        continue;
      }
      try {
        // The server infers the parameter types during PREPARE, so their number is read back from
        // it rather than parsed from the text.
        const auto types = t.exec("SELECT coalesce(cardinality(parameter_types), 0) FROM pg_prepared_statements WHERE name = 'vesk_generic'");
        const int k = types[0][0].as<int>();
        std::string args;
        // Three parameters give "NULL, NULL, NULL"; with none, the parentheses are left out as
        // well.
        for (int i = 0; i < k; ++i) args += i == 0 ? "NULL" : ", NULL";
        const auto plan = t.exec("EXPLAIN EXECUTE vesk_generic" + (k > 0 ? "(" + args + ")" : std::string()));
        for (const auto& r : plan) {
          std::string line = r[0].as<std::string>();
          // Strips the indentation and arrow of a plan line, then the cost part: "  ->  Seq Scan
          // on job  (cost=0.00..1.05 rows=5 width=8)" becomes "Seq Scan on job". Lines without
          // "Scan", such as filters or joins, are passed over.
          const auto at = line.find_first_not_of(" ->");
          line = at == std::string::npos ? line : line.substr(at);
          if (line.find("Scan") != std::string::npos) p.scans.push_back(line.substr(0, line.find("  (")));
        }
      } catch (const std::exception& e) {
        p.error = e.what();
      }
      // Runs after a failed EXPLAIN too, because the next turn prepares under the same name and
      // would be refused while it exists.
      t.exec("DEALLOCATE vesk_generic");
    }
    return out;
  });
}

utils::Result<std::unique_ptr<StatementCounter>> StatementCounter::Create() {
  PrivateCluster::Options opts;
  opts.statements = true;
  auto c = PrivateCluster::Create(opts);
  if (!c.ok()) return c.error();
  // The constructor is private, which std::make_unique could not call.
  std::unique_ptr<StatementCounter> sc(new StatementCounter());
  sc->cluster_ = std::move(c).value();
  return sc;
}

utils::Result<std::map<std::string, int64_t>> StatementCounter::Calls(const std::string& database) const {
  return WithAdmin(admin_dsn(), [&](pqxx::nontransaction& n) {
    std::map<std::string, int64_t> out;
    // The server keeps separate entries for one text when different users ran it; grouping by text
    // adds them up.
    const auto rows = n.exec_params(
        "SELECT s.query, sum(s.calls)::bigint FROM pg_stat_statements s JOIN pg_database d ON d.oid = s.dbid "
        "WHERE d.datname = $1 GROUP BY s.query",
        database);
    for (const auto& r : rows) out[r[0].as<std::string>()] += r[1].as<int64_t>();
    return out;
  });
}

utils::Result<std::map<std::string, int64_t>> StatementCounter::Plans(const std::string& database) const {
  // Keyed by the same text as Calls, so the two maps can be compared entry by entry; a statement
  // that was never planned appears with 0.
  return WithAdmin(admin_dsn(), [&](pqxx::nontransaction& n) {
    std::map<std::string, int64_t> out;
    const auto rows = n.exec_params(
        "SELECT s.query, sum(s.plans)::bigint FROM pg_stat_statements s JOIN pg_database d ON d.oid = s.dbid "
        "WHERE d.datname = $1 GROUP BY s.query",
        database);
    for (const auto& r : rows) out[r[0].as<std::string>()] += r[1].as<int64_t>();
    return out;
  });
}

// A database with no recorded statements, or a name that does not exist, gives 0 and not an error.
utils::Result<int64_t> StatementCounter::Total(const std::string& database) const {
  auto calls = Calls(database);
  if (!calls.ok()) return calls.error();
  int64_t n = 0;
  for (const auto& [q, c] : *calls) n += c;
  return n;
}

}  // namespace vesk::testutils
