#include "testutils/pg/statements.h"

#include <pqxx/connection>
#include <pqxx/errorhandler>
#include <pqxx/nontransaction>
#include <pqxx/result>
#include <pqxx/row>
#include <pqxx/field>

namespace vesk::testutils {

utils::Result<std::unique_ptr<StatementCounter>> StatementCounter::Create() {
  auto c = PrivateCluster::Create();
  if (!c.ok()) return c.error();
  std::unique_ptr<StatementCounter> sc(new StatementCounter());
  sc->cluster_ = std::move(c).value();
  // The module is loaded at the server's start only.
  if (auto err = sc->cluster_->Admin("ALTER SYSTEM SET shared_preload_libraries = 'pg_stat_statements'")) return err;
  if (auto err = sc->cluster_->Stop()) return err;
  if (auto err = sc->cluster_->Start()) return err;
  if (auto err = sc->cluster_->Admin("CREATE EXTENSION IF NOT EXISTS pg_stat_statements")) return err;
  return sc;
}

utils::Error StatementCounter::Reset() const { return cluster_->Admin("SELECT pg_stat_statements_reset()"); }

utils::Result<std::map<std::string, int64_t>> StatementCounter::Calls(const std::string& database) const {
  std::map<std::string, int64_t> out;
  try {
    pqxx::connection c(cluster_->admin_dsn());
    pqxx::quiet_errorhandler quiet(c);
    pqxx::nontransaction n(c);
    auto rows = n.exec_params(
        "SELECT s.query, sum(s.calls)::bigint FROM pg_stat_statements s JOIN pg_database d ON d.oid = s.dbid "
        "WHERE d.datname = $1 GROUP BY s.query",
        database);
    for (const auto& r : rows) out[r[0].as<std::string>()] += r[1].as<int64_t>();
  } catch (const std::exception& e) {
    return utils::Error::New(std::string("reading the statement counts: ") + e.what());
  }
  return out;
}

utils::Result<int64_t> StatementCounter::Total(const std::string& database) const {
  auto calls = Calls(database);
  if (!calls.ok()) return calls.error();
  int64_t n = 0;
  for (const auto& [q, c] : *calls) n += c;
  return n;
}

}  // namespace vesk::testutils
