/*
 * Appends log entries to a vector and answers each query by walking it under the mutex, so
 * messages come in the order they were logged, whatever time they carry.
 */
#include "client/api/control/control.pb.h"
#include "client/api/records.h"
#include "storage/memory/memory.h"

namespace vesk::storage::memory {

std::vector<vesk::LogEntry> LogStorage::GetProcessMessages(const utils::Context&, const api::UUID& process_id,
                                                           vesk::LogLevel level) {
  std::lock_guard lock(mu_);
  std::vector<vesk::LogEntry> out;
  for (const auto& e : entries_) {
    // Relies on worse levels having higher numbers; the asked level itself is included.
    if (api::GetProcessIDAsUUID(e) == process_id && e.message().level() >= level) out.push_back(e);
  }
  return out;
}

void LogStorage::Log(const utils::Context&, const vesk::LogEntry& entry) {
  std::lock_guard lock(mu_);
  entries_.push_back(entry);
}

int64_t LogStorage::PurgeBefore(const utils::Context&, const utils::Time& t) {
  std::lock_guard lock(mu_);
  return static_cast<int64_t>(std::erase_if(entries_, [&](const vesk::LogEntry& e) {
    auto when = utils::Time::FromUnix(e.message().time().seconds(), e.message().time().nanos());
    // Strictly before: an entry stamped exactly `t` stays. std::erase_if counts what it removes,
    // and that count is the result.
    return when.Before(t);
  }));
}

utils::Result<vesk::control::StorageStat_Entry> LogStorage::Stat(const utils::Context&) {
  std::lock_guard lock(mu_);
  vesk::control::StorageStat_Entry e;
  e.set_name("log");
  e.set_implementation("memory");
  e.set_count(entries_.size());
  uint64_t size = 0;
  // Measured afresh at each call, so the cost grows with the number of entries.
  for (const auto& l : entries_) size += l.ByteSizeLong();
  e.set_estimatedsize(size);
  return e;
}

}  // namespace vesk::storage::memory
