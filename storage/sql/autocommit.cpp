#include "storage/sql/autocommit.h"

#include "storage/sql/tx.h"

namespace vesk::sqlstorage {
namespace {

template <class Run>
sqldb::Rows Traced(sqlmodel::DbMap& dbm, const logger::BaseLogger& log, std::string_view sql,
                   const sqldb::Params& params, Run run) {
  Trace t = TraceQuery(dbm.db().logger().LogFlags(), log, sql, params);
  try {
    sqldb::Rows rows = run();
    t.Finish({});
    return rows;
  } catch (const utils::Exception& e) {
    t.Finish(e.error());
    throw;
  } catch (const std::exception& e) {
    t.Finish(utils::Error::New(e.what()));
    throw;
  }
}

}  // namespace

sqldb::Rows ExecAutocommit(const utils::Context& ctx, sqlmodel::DbMap& dbm, const logger::BaseLogger& log,
                           std::string_view sql, const sqldb::Params& params) {
  return Traced(dbm, log, sql, params, [&] { return dbm.db().ExecParams(ctx, sql, params); });
}

sqldb::Rows ExecAutocommitBinary(const utils::Context& ctx, sqlmodel::DbMap& dbm, const logger::BaseLogger& log,
                                 std::string_view sql, const sqldb::Params& params) {
  return Traced(dbm, log, sql, params, [&] { return dbm.db().ExecBinary(ctx, sql, params); });
}

}  // namespace vesk::sqlstorage
