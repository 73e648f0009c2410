/*
 * Writes actors' log messages to the table log_entry and reads them back by process and minimum
 * level. Both read calls hand a condition and its one parameter to ReadMessages, which adds the
 * level filter and the time order and turns rows into entries through ReadLogEntry. IDs are raw
 * bytes in the messages and UUIDs in the table, with empty bytes standing for NULL in both
 * directions. Writes and purges run in a transaction of their own that they commit before
 * returning.
 */
#include "storage/sql/log_storage.h"

#include "client/api/control/control.pb.h"
#include "client/api/vesk.pb.h"
#include "storage/sql/autocommit.h"
#include "storage/sql/paged_rows.h"

namespace vesk::sqlstorage {

namespace {

const utils::Error ErrInvalidUUID = utils::Error::New("Invalid UUID");

// Empty bytes are NULL.
std::optional<api::UUID> NullableID(const std::string& bytes) {
  if (bytes.empty()) return std::nullopt;
  auto u = api::UUIDFromBytes(bytes);
  // Thrown while Log is still building its parameters, so the INSERT is never sent.
  if (!u.ok()) throw utils::Exception(ErrInvalidUUID);
  return u.value();
}

// The reverse of NullableID: the database hands a UUID over as text, and NULL becomes empty bytes.
std::string IDBytes(const sqldb::Field& f) {
  if (f.is_null()) return "";
  auto u = api::UUIDFromString(f.c_str());
  if (!u.ok()) throw utils::Exception(u.error());
  return u.value().ToBytes();
}

}  // namespace

LogStorage::LogStorage(std::shared_ptr<sqlmodel::DbMap> db, const logger::BaseLogger& log)
    : base_{std::move(db), log.With().Str("storage", "log").Str("implementation", "sql").Logger()},
      table_size_("log_entry") {}

std::shared_ptr<LogStorage> NewLogStorage(std::shared_ptr<sqlmodel::DbMap> db, const logger::BaseLogger& log) {
  return std::make_shared<LogStorage>(std::move(db), log);
}

void LogStorage::Log(const utils::Context& ctx, const vesk::LogEntry& entry) {
  auto tx = base_.MustBeginContext(ctx);
  const auto& m = entry.message();
  const utils::Time t = utils::Time::FromUnix(m.time().seconds(), m.time().nanos());
  // The text goes in as bytes, so zero bytes, which a PostgreSQL text value cannot hold, are kept.
  tx.Exec(
      "INSERT INTO log_entry (envelope_id, actor_id, process_id, node_id, time, level, text) "
      "VALUES ($1, $2, $3, $4, $5, $6, $7)",
      {NullableID(entry.envelopeid()), NullableID(entry.actorid()), NullableID(entry.processid()), entry.nodeid(),
       t, std::to_string(static_cast<int>(m.level())), sqldb::Bytes(m.text())});
  tx.MustCommit();
}

std::vector<vesk::LogEntry> LogStorage::GetProcessMessages(const utils::Context& ctx, const api::UUID& process_id,
                                                           vesk::LogLevel level) {
  return ReadMessages(ctx, "process_id = $1", process_id, level);
}

std::map<api::UUID, std::vector<vesk::LogEntry>> LogStorage::GetProcessesMessages(
    const utils::Context& ctx, const std::vector<api::UUID>& process_ids, vesk::LogLevel level) {
  std::map<api::UUID, std::vector<vesk::LogEntry>> out;
  if (process_ids.empty()) return out;
  // The ids travel as one array parameter, so the statement stays the same for any number of them.
  // An id given twice still matches each row once.
  sqldb::TextArray ids;
  ids.items.reserve(process_ids.size());
  for (const auto& id : process_ids) ids.items.emplace_back(id.String());
  // Time order overall is time order within each process.
  for (auto& e : ReadMessages(ctx, "process_id = ANY($1::uuid[])", std::move(ids), level)) {
    auto id = api::UUIDFromBytes(e.processid());
    if (!id.ok()) throw utils::Exception(id.error());
    // A list is created by its first message, so a process without messages has no key in the
    // result.
    out[*id].push_back(std::move(e));
  }
  return out;
}

namespace {

// Reads columns by position, so the order here must match the SELECT list in ReadMessages.
vesk::LogEntry ReadLogEntry(const sqldb::Row& row) {
  vesk::LogEntry e;
  e.set_envelopeid(IDBytes(row[0]));
  e.set_actorid(IDBytes(row[1]));
  e.set_processid(IDBytes(row[2]));
  e.set_nodeid(row[3].c_str());
  auto* m = e.mutable_message();
  const utils::Time t = sqldb::ReadTime(row[4]);
  m->mutable_time()->set_seconds(t.Unix());
  m->mutable_time()->set_nanos(t.Nanosecond());
  int lv = 0;
  // std::stoi stops at the first character that is no digit: "1x" gives 1 with one character used
  // out of two. The length check rejects that, and its exception ends in the same handler as
  // stoi's own.
  try {
    size_t used = 0;
    const std::string text = row[5].c_str();
    lv = std::stoi(text, &used);
    if (used != text.size()) throw std::invalid_argument(text);
  } catch (const std::exception&) {
    throw utils::Exception(utils::Error::New("invalid log level: " + std::string(row[5].c_str())));
  }
  m->set_level(static_cast<vesk::LogLevel>(lv));
  m->set_text(sqldb::ReadBytes(row[6]));
  return e;
}

// Most processes log a few messages: they are read in one statement, and
// only a longer list through a cursor.
constexpr size_t kFirstRead = 500;

}  // namespace

std::vector<vesk::LogEntry> LogStorage::ReadMessages(const utils::Context& ctx, std::string_view where,
                                                     sqldb::Param processes, vesk::LogLevel level) {
  std::string sql = "SELECT envelope_id, actor_id, process_id, node_id, time, level, text FROM log_entry WHERE ";
  sql.append(where);
  sqldb::Params params{std::move(processes)};
  // The process parameter is $1, so the level is $2. WARNING excludes only NOTICE, and so also
  // lets through numbers outside the known levels; ERROR must match exactly. Any other level adds
  // no filter.
  if (level == vesk::WARNING) {
    sql += " AND level <> $2";
    params.emplace_back(std::to_string(static_cast<int>(vesk::NOTICE)));
  } else if (level == vesk::ERROR) {
    sql += " AND level = $2";
    params.emplace_back(std::to_string(static_cast<int>(vesk::ERROR)));
  }
  sql += " ORDER BY time";
  std::vector<vesk::LogEntry> out;
  {
    // Asks for one row more than the bound to learn whether the list is longer. With 500 rows all
    // are here and are returned; with 501 the result is dropped and the cursor starts over.
    const auto first = ExecAutocommit(ctx, *base_.db, base_.logger, sql + " LIMIT " + std::to_string(kFirstRead + 1),
                                      params);
    if (first.size() <= kFirstRead) {
      out.reserve(first.size());
      for (const auto& row : first) out.push_back(ReadLogEntry(row));
      return out;
    }
  }
  // Nothing was added to `out` by the first read, so reading again from the start doubles no
  // message. The transaction only reads and has nothing to commit.
  auto tx = base_.MustBeginContext(ctx);
  PagedRows rows(tx, sql, params);
  while (rows.Next()) out.push_back(ReadLogEntry(rows.row()));
  return out;
}

int64_t LogStorage::PurgeBefore(const utils::Context& ctx, const utils::Time& t) {
  auto tx = base_.MustBeginContext(ctx);
  auto rows = tx.Exec("DELETE FROM log_entry WHERE time < $1", {t.UTC()});
  // The count is taken from the result first, but it reaches the caller only once the commit has
  // gone through.
  const int64_t n = rows.affected_rows();
  tx.MustCommit();
  return n;
}

utils::Result<vesk::control::StorageStat_Entry> LogStorage::Stat(const utils::Context& ctx) {
  auto rd = base_.MustRead(ctx);
  vesk::control::StorageStat_Entry e;
  e.set_name("default");
  e.set_type(vesk::control::LOG);
  e.set_implementation("pg");
  uint64_t count = 0, size = 0;
  auto err = table_size_.CountSize(rd, &count, &size);
  if (err) return err;
  e.set_count(count);
  e.set_estimatedsize(size);
  return e;
}

}  // namespace vesk::sqlstorage
