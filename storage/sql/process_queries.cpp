// Process queries, post-mortem columns and purge of the process storage.
// Every filter value is bound; lists go as one uuid[] or text[] parameter.
#include <fmt/format.h>

#include "client/api/enum_text.h"
#include "client/api/vesk.pb.h"
#include "storage/sql/process_storage.h"
#include "storage/sql/autocommit.h"
#include "utils/text.h"

namespace vesk::sqlstorage {

namespace {

const utils::Error ErrInvalidUUID = utils::Error::New("Invalid UUID");

// Turns the raw UUID bytes of a protobuf list into their text form, for a query that casts the
// parameter to uuid[]. One entry that does not convert throws for the whole list, so a filter is
// refused rather than applied in part.
sqldb::TextArray UUIDArray(const google::protobuf::RepeatedPtrField<std::string>& list) {
  sqldb::TextArray a;
  for (const auto& b : list) {
    auto u = api::UUIDFromBytes(b);
    if (!u.ok()) throw utils::Exception(ErrInvalidUUID);
    a.items.emplace_back(u.value().String());
  }
  return a;
}

// Typed IDs need no check, so this overload cannot raise "Invalid UUID" as the protobuf one does.
sqldb::TextArray UUIDArray(const std::vector<api::UUID>& list) {
  sqldb::TextArray a;
  for (const auto& u : list) a.items.emplace_back(u.String());
  return a;
}

// Zero seconds means "not given", which is also what an unset protobuf timestamp reads as. Nanos
// are not looked at.
bool Counts(const google::protobuf::Timestamp& t) { return t.seconds() != 0; }

utils::Time FromProto(const google::protobuf::Timestamp& t) {
  return utils::Time::FromUnix(t.seconds(), t.nanos());
}

// Collects the conditions of one SELECT along with their parameters. Placeholders are numbered by
// position in params, so each value has to enter through Next and params must not be reordered
// afterwards. Any condition that names process_state needs joined set, or the statement refers to
// a table missing from its FROM.
struct FilteredSelect {
  std::vector<std::string> conds;
  sqldb::Params params;
  bool joined = false;

  // Appends the value, then names it by the new size: the first value becomes $1, the third $3.
  std::string Next(sqldb::Param p) {
    params.push_back(std::move(p));
    return fmt::format("${}", params.size());
  }
  // Both bounds are inclusive. The range is dropped when neither end counts; otherwise each end
  // that is present is applied. With from at 100 seconds and no to, the result is one condition,
  // column >= $n. A present from of 0 beside a to of 200 still adds its own lower bound, at the
  // epoch.
  void Range(const char* column, const vesk::TimeRange& r) {
    if (!Counts(r.from()) && !Counts(r.to())) return;
    if (r.has_from()) conds.push_back(fmt::format("{} >= {}", column, Next(FromProto(r.from()))));
    if (r.has_to()) conds.push_back(fmt::format("{} <= {}", column, Next(FromProto(r.to()))));
  }
  std::string Where() const {
    if (conds.empty()) return "";
    return " WHERE " + utils::Join(conds, " AND ");
  }
  std::string From() const {
    return joined ? " FROM process LEFT OUTER JOIN process_state ON process_state.process_id = process.id"
                  : " FROM process";
  }
};

// Translates the API filter into conditions that must all hold; a field left empty adds none. A
// null filter gives a plain select from process. Throws on an ID or status that does not convert.
FilteredSelect BuildFilter(const vesk::ProcessFilter* in) {
  FilteredSelect q;
  if (in == nullptr) return q;
  // A copy, because the separate status-changed bounds are merged into its range below.
  vesk::ProcessFilter f = *in;
  auto list = [&](const char* column, const google::protobuf::RepeatedPtrField<std::string>& ids) {
    if (ids.empty()) return;
    q.conds.push_back(fmt::format("{} = ANY({}::uuid[])", column, q.Next(UUIDArray(ids))));
  };
  list("process.id", f.id());
  list("process.trigger_emitter_id", f.triggeremitterid());
  list("process.trigger_envelope_id", f.triggerenvelopeid());
  list("process.pipeline_id", f.pipelineid());
  list("process.group_id", f.groupid());
  list("process.replay_of", f.replayof());
  if (f.has_createdat()) q.Range("process.created_at", f.createdat());

  // The separate from and to fields only fill an end the range lacks; an end set in statuschanged
  // wins.
  if (f.has_statuschangedfrom() && !f.statuschanged().has_from())
    *f.mutable_statuschanged()->mutable_from() = f.statuschangedfrom();
  if (f.has_statuschangedto() && !f.statuschanged().has_to())
    *f.mutable_statuschanged()->mutable_to() = f.statuschangedto();
  // Worked out after the merge, so a bound given only through the separate fields counts too.
  // Without a bound that counts there is no reason to join process_state.
  const bool changed = f.has_statuschanged() && (Counts(f.statuschanged().from()) || Counts(f.statuschanged().to()));
  if (f.status_size() > 0 || changed) q.joined = true;
  if (f.status_size() > 0) {
    sqldb::TextArray names;
    for (int s : f.status()) {
      auto t = api::MarshalText(static_cast<vesk::Process_Status>(s));
      if (!t.ok()) throw utils::Exception(t.error());
      names.items.emplace_back(t.value());
    }
    q.conds.push_back(fmt::format("process_state.status = ANY({}::text[])", q.Next(std::move(names))));
  }
  if (changed) q.Range("process_state.status_changed", f.statuschanged());
  if (f.resultacked_size() > 0) {
    // The wanted values act as a set. {true, true} becomes result_acked = true, while {true,
    // false} accepts both and so adds no condition and no join.
    bool all_same = true;
    for (bool v : f.resultacked()) all_same = all_same && v == f.resultacked(0);
    if (all_same) {
      q.joined = true;
      q.conds.push_back(fmt::format("process_state.result_acked = {}", q.Next(f.resultacked(0))));
    }
  }
  if (f.envelopeid_size() > 0) {
    // One parameter serves both halves of the OR: an envelope belongs to a process that routed it
    // or was triggered by it. EXISTS keeps a process with several matching routes from appearing
    // more than once.
    const std::string p = q.Next(UUIDArray(f.envelopeid()));
    q.conds.push_back(fmt::format(
        "(EXISTS (SELECT 1 FROM route WHERE route.process_id = process.id AND route.envelope_id = ANY({0}::uuid[])) "
        "OR process.trigger_envelope_id = ANY({0}::uuid[]))",
        p));
  }
  return q;
}

const vesk::ProcessFilter* FilterOrNull(const vesk::ProcessFilter& f) {
  // The default instance stands for "no filter".
  return &f == &vesk::ProcessFilter::default_instance() ? nullptr : &f;
}

}  // namespace

// Rows are read by ReadProcessRow, so the SQL passed in has to select kProcessColumns, as Query
// and QueryPostMortem do.
std::vector<storage::Process> ProcessStorage::ReadProcesses(ReadHelper& rd, const std::string& sql,
                                                            const sqldb::Params& params) {
  auto rows = rd.Query(sql, params);
  std::vector<storage::Process> out;
  out.reserve(rows.size());
  for (const auto& row : rows) out.push_back(ReadProcessRow(row));
  return out;
}

// Returns the matching processes oldest first. The join is present only if the filter asked for
// it, so kProcessColumns may name columns of process alone.
std::vector<storage::Process> ProcessStorage::Query(const utils::Context& ctx, const vesk::ProcessFilter& filter) {
  const FilteredSelect q = BuildFilter(FilterOrNull(filter));
  auto rd = base_.MustRead(ctx);
  return ReadProcesses(rd, fmt::format("SELECT {}{}{} ORDER BY process.created_at ASC", kProcessColumns, q.From(), q.Where()),
                       q.params);
}

utils::Result<storage::ProcessSummary> ProcessStorage::QuerySummary(const utils::Context& ctx,
                                                                    const vesk::ProcessFilter& filter) {
  FilteredSelect q = BuildFilter(FilterOrNull(filter));
  // The summary selects process_state columns whatever the filter says, so the join is forced.
  // Being a left join, it also counts processes that have no state row.
  q.joined = true;
  auto rd = base_.MustRead(ctx);
  storage::ProcessSummary out;
  try {
    // GROUP BY goes by position: the first four selected columns are the key, and the reads below
    // use the same order. A column added in front of them shifts both.
    auto rows = rd.Query(fmt::format("SELECT process.pipeline_id, process.trigger_emitter_id, process_state.status, "
                                     "process_state.result_acked, COUNT(*){}{} GROUP BY 1, 2, 3, 4",
                                     q.From(), q.Where()),
                         q.params);
    for (const auto& row : rows) {
      storage::ProcessSummaryEntry e;
      auto pipeline = api::UUIDFromString(row[0].c_str());
      auto emitter = api::UUIDFromString(row[1].c_str());
      if (!pipeline.ok()) return pipeline.error();
      if (!emitter.ok()) return emitter.error();
      e.PipelineID = pipeline.value();
      e.EmitterID = emitter.value();
      // A process without a state row has a null status and is reported as NOSTATUS. A status text
      // that UnmarshalText refuses drops its whole group from the summary instead of failing the
      // call.
      e.Status = vesk::Process_Status_NOSTATUS;
      if (!row[2].is_null() && api::UnmarshalText(row[2].c_str(), &e.Status)) continue;
      e.ResultAcked = !row[3].is_null() && row[3].as<bool>();
      e.Count = row[4].as<uint64_t>();
      out.push_back(e);
    }
  } catch (...) {
    return utils::ErrorFromException(std::current_exception());
  }
  return out;
}

// Maps each envelope to one owning process. An envelope that no route or trigger knows is missing
// from the result, so callers must look it up rather than expect an entry.
std::map<api::UUID, api::UUID> ProcessStorage::FindProcessForEnvelope(const utils::Context& ctx,
                                                                      const std::vector<api::UUID>& envelope_ids) {
  std::map<api::UUID, api::UUID> out;
  if (envelope_ids.empty()) return out;
  auto rd = base_.MustRead(ctx);
  auto read = [&](const sqldb::Rows& rows) {
    for (const auto& row : rows) {
      auto env = api::UUIDFromString(row[0].c_str());
      auto proc = api::UUIDFromString(row[1].c_str());
      if (!env.ok()) throw utils::Exception(env.error());
      if (!proc.ok()) throw utils::Exception(proc.error());
      // Later rows overwrite earlier ones, which makes the ORDER BY the precedence rule. If an
      // envelope was routed in process A and triggered B at 10:00 and C at 11:00, the rows come as
      // A, B, C and C stays. Route rows have no created_at, so among them the highest process_id
      // wins.
      out[env.value()] = proc.value();
    }
  };
  // Both in one statement. The triggers come last, so a trigger wins over a
  // route; among processes of one trigger (replays), the newest wins. One
  // envelope (the broker's check of each output) is compared as one value:
  // the planner sizes it alike at every call and on any table, where an
  // array it could see was planned anew for its length, and one it could
  // not was costed as ten envelopes, a scan of a small table at first.
  const bool one = envelope_ids.size() == 1;
  const std::string match = one ? "= $1::uuid" : "= ANY((SELECT $1::uuid[])::uuid[])";
  read(rd.Query("SELECT owner.envelope_id, owner.process_id FROM (SELECT 0 AS kind, route.envelope_id, "
                "route.process_id, NULL::timestamp AS created_at FROM route WHERE route.envelope_id " +
                    match +
                    " UNION ALL SELECT 1, process.trigger_envelope_id, process.id, process.created_at FROM process "
                    "WHERE process.trigger_envelope_id " +
                    match + ") AS owner ORDER BY owner.kind, owner.created_at, owner.process_id",
                one ? sqldb::Params{envelope_ids.front()} : sqldb::Params{UUIDArray(envelope_ids)}));
  return out;
}

namespace {

// The conditions of a post-mortem query on process_state, joined by AND
// (empty for none), with their parameters.
std::string PostMortemConditions(vesk::LogLevel level, const std::vector<vesk::PMProcess_Status>& statuses,
                                 sqldb::Params& params) {
  // Placeholders are numbered from the caller's params, so the returned text is valid only with
  // that same vector. An empty status list means any status.
  std::vector<std::string> conds;
  if (!statuses.empty()) {
    sqldb::TextArray names;
    for (auto s : statuses) {
      auto t = api::MarshalText(s);
      if (!t.ok()) throw utils::Exception(t.error());
      names.items.emplace_back(t.value());
    }
    params.emplace_back(std::move(names));
    conds.push_back(fmt::format("process_state.pm_status = ANY(${}::text[])", params.size()));
  }
  // Only ERROR narrows the result; every other level leaves pm_level unfiltered.
  if (level == vesk::ERROR) {
    params.emplace_back("ERROR");
    conds.push_back(fmt::format("process_state.pm_level = ${}", params.size()));
  }
  return utils::Join(conds, " AND ");
}

}  // namespace

// Without conditions the left join also returns processes that have no state row; with one they
// fall out, since a comparison with NULL does not hold. The rows come in no fixed order.
std::vector<storage::Process> ProcessStorage::QueryPostMortem(const utils::Context& ctx, vesk::LogLevel level,
                                                              const std::vector<vesk::PMProcess_Status>& statuses) {
  sqldb::Params params;
  const std::string conds = PostMortemConditions(level, statuses, params);
  std::string sql = fmt::format(
      "SELECT {} FROM process LEFT OUTER JOIN process_state ON process_state.process_id = process.id", kProcessColumns);
  if (!conds.empty()) sql += " WHERE " + conds;
  auto rd = base_.MustRead(ctx);
  return ReadProcesses(rd, sql, params);
}

// Selects the same processes as QueryPostMortem, but reads kRecordColumns into export records.
std::vector<storage::ProcessExportRecord> ProcessStorage::QueryPostMortemRecords(
    const utils::Context& ctx, vesk::LogLevel level, const std::vector<vesk::PMProcess_Status>& statuses) {
  sqldb::Params params;
  const std::string conds = PostMortemConditions(level, statuses, params);
  std::string sql = fmt::format(
      "SELECT {} FROM process LEFT OUTER JOIN process_state ON process_state.process_id = process.id", kRecordColumns);
  if (!conds.empty()) sql += " WHERE " + conds;
  auto rd = base_.MustRead(ctx);
  std::vector<storage::ProcessExportRecord> out;
  for (const auto& row : rd.Query(sql, params)) out.push_back(ReadRecordRow(row, true));
  return out;
}

storage::PostMortemState ProcessStorage::GetPostMortemState(const utils::Context& ctx, const api::UUID& process_id) {
  auto rd = base_.MustRead(ctx);
  auto rows = rd.QueryRow("SELECT pm_level, pm_status, pm_comment, pm_changed FROM process_state WHERE process_id = $1",
                          {process_id});
  // A process without a state row is reported as ErrNoRows, and the check must precede the reads
  // of rows[0].
  if (rows.empty()) throw utils::Exception(sqlmodel::ErrNoRows);
  storage::PostMortemState st;
  if (auto err = api::UnmarshalText(rows[0][0].c_str(), &st.Level)) throw utils::Exception(err);
  if (auto err = api::UnmarshalText(rows[0][1].c_str(), &st.Status)) throw utils::Exception(err);
  st.Comment = rows[0][2].c_str();
  st.Changed = sqldb::ReadTime(rows[0][3]);
  return st;
}

// Overwrites all four post-mortem columns together, so a caller changing one has to pass the
// current values of the others. Both enums are converted first; one without a text form throws
// before anything is written.
void ProcessStorage::SetPostMortemState(const utils::Context& ctx, const api::UUID& process_id,
                                        const storage::PostMortemState& state) {
  auto level = api::MarshalText(state.Level);
  if (!level.ok()) throw utils::Exception(level.error());
  auto status = api::MarshalText(state.Status);
  if (!status.ok()) throw utils::Exception(status.error());
  auto rows = ExecAutocommit(
      ctx, *base_.db, base_.logger,
      "UPDATE process_state SET pm_level = $2, pm_status = $3, pm_comment = $4, pm_changed = $5 WHERE process_id = $1",
      {process_id, level.value(), status.value(), state.Comment, state.Changed.UTC()});
  // The UPDATE never creates a state row, so no affected row means the process has none.
  if (rows.affected_rows() == 0) throw utils::Exception(sqlmodel::ErrNoRows);
}

// Deletes those of the given processes that are DONE or ERROR and returns the IDs really deleted.
// A process that is unknown, in another status or without a state row is left out silently;
// callers find it by comparing the result with their list.
utils::Result<std::vector<api::UUID>> ProcessStorage::PurgeProcess(const utils::Context& ctx,
                                                                   const std::vector<api::UUID>& process_ids) {
  auto tx = MustBeginContext(ctx);
  std::vector<api::UUID> out;
  try {
    auto rows = tx.Exec(
        "DELETE FROM process WHERE id = ANY($1) AND EXISTS( SELECT 1  FROM process_state  WHERE "
        "process_state.process_id = process.id    AND process_state.status IN ('DONE', 'ERROR')) RETURNING (id)",
        {UUIDArray(process_ids)});
    for (const auto& row : rows) {
      auto u = api::UUIDFromString(row[0].c_str());
      if (!u.ok()) return u.error();
      out.push_back(u.value());
    }
  } catch (const utils::Exception& e) {
    return e.error();
  }
  // Reached only after every returned ID has parsed, so the commit comes after the last step that
  // can return an error.
  tx.MustCommit();
  return out;
}

}  // namespace vesk::sqlstorage
