#include "storage/sql/autocommit.h"

#include "storage/sql/tx.h"

namespace vesk::sqlstorage {

sqldb::Rows ExecAutocommit(const utils::Context& ctx, sqlmodel::DbMap& dbm, const logger::BaseLogger& log,
                           std::string_view sql, const sqldb::Params& params) {
  Trace t = TraceQuery(dbm.db().logger().LogFlags(), log, sql, params);
  try {
    sqldb::Rows rows = dbm.db().ExecParams(ctx, sql, params);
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

}  // namespace vesk::sqlstorage
