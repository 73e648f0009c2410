#pragma once
// Log messages of actors. Database failures are raised.
#include <cstdint>
#include <map>
#include <vector>

#include "client/api/uuid.h"
#include "utils/context.h"
#include "utils/error.h"
#include "utils/time.h"

namespace vesk {
class LogEntry;
enum LogLevel : int;
namespace control {
class StorageStat_Entry;
}
}  // namespace vesk

namespace vesk::storage {

class LogStorage {
 public:
  virtual ~LogStorage() = default;
  // Messages of that level and worse: NOTICE gives all, ERROR only ERROR.
  virtual std::vector<vesk::LogEntry> GetProcessMessages(const utils::Context& ctx, const api::UUID& process_id,
                                                         vesk::LogLevel level) = 0;
  // GetProcessMessages of each of those processes; one without messages
  // may be absent. Set-based in the SQL storage, one by one by default.
  virtual std::map<api::UUID, std::vector<vesk::LogEntry>> GetProcessesMessages(
      const utils::Context& ctx, const std::vector<api::UUID>& process_ids, vesk::LogLevel level);
  virtual void Log(const utils::Context& ctx, const vesk::LogEntry& entry) = 0;
  // Deletes the messages older than `t`; gives how many.
  virtual int64_t PurgeBefore(const utils::Context& ctx, const utils::Time& t) = 0;
  virtual utils::Result<vesk::control::StorageStat_Entry> Stat(const utils::Context& ctx) = 0;
};

}  // namespace vesk::storage
