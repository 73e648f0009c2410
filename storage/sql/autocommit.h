#pragma once
// One statement outside any transaction of ours: the server runs it in its
// own implicit transaction, so a read costs no BEGIN and ROLLBACK and a
// write that fits one statement no BEGIN and COMMIT. Traced as the
// transactions' statements are ("SQL Query"); failures are raised.
#include <string_view>

#include "client/logger/logger.h"
#include "storage/sql/db/db.h"
#include "storage/sql/model/dbmap.h"
#include "utils/context.h"

namespace vesk::sqlstorage {

sqldb::Rows ExecAutocommit(const utils::Context& ctx, sqlmodel::DbMap& dbm, const logger::BaseLogger& log,
                           std::string_view sql, const sqldb::Params& params = {});
// The same with the rows in binary form (sqldb::DB::ExecBinary).
sqldb::Rows ExecAutocommitBinary(const utils::Context& ctx, sqlmodel::DbMap& dbm, const logger::BaseLogger& log,
                                 std::string_view sql, const sqldb::Params& params = {});

}  // namespace vesk::sqlstorage
