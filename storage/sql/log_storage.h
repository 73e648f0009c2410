#pragma once
// Log messages of actors on the table log_entry: the level is stored as its
// number, the text as bytes.
#include <memory>

#include "client/logger/logger.h"
#include "storage/log_storage.h"
#include "storage/sql/table_size.h"
#include "storage/sql/tx.h"

namespace vesk::sqlstorage {

class LogStorage final : public storage::LogStorage {
 public:
  // The logger gets "storage"="log" and "implementation"="sql".
  LogStorage(std::shared_ptr<sqlmodel::DbMap> db, const logger::BaseLogger& log);

  // In message-time order, read through a cursor in pages.
  std::vector<vesk::LogEntry> GetProcessMessages(const utils::Context& ctx, const api::UUID& process_id,
                                                 vesk::LogLevel level) override;
  // One statement for all of them, in message-time order within each.
  std::map<api::UUID, std::vector<vesk::LogEntry>> GetProcessesMessages(const utils::Context& ctx,
                                                                        const std::vector<api::UUID>& process_ids,
                                                                        vesk::LogLevel level) override;
  void Log(const utils::Context& ctx, const vesk::LogEntry& entry) override;
  // Messages whose time equals `t` stay.
  int64_t PurgeBefore(const utils::Context& ctx, const utils::Time& t) override;
  utils::Result<vesk::control::StorageStat_Entry> Stat(const utils::Context& ctx) override;

  RawSQLTxHelper MustBeginContext(const utils::Context& ctx) const { return base_.MustBeginContext(ctx); }

 private:
  // The messages of `level` and worse of the rows matching `where`, whose
  // one parameter is `processes`.
  std::vector<vesk::LogEntry> ReadMessages(const utils::Context& ctx, std::string_view where, sqldb::Param processes,
                                           vesk::LogLevel level);
  RawSQLBase base_;
  TableSize table_size_;
};

std::shared_ptr<LogStorage> NewLogStorage(std::shared_ptr<sqlmodel::DbMap> db, const logger::BaseLogger& log);

}  // namespace vesk::sqlstorage
