#include "storage/sql/envelope_storage.h"

#include <fmt/format.h>

#include <map>
#include <set>

#include "client/api/control/control.pb.h"
#include "client/api/vesk.pb.h"
#include "client/tools/validator.h"
#include "storage/errors.h"
#include "storage/sql/autocommit.h"
#include "storage/sql/paged_rows.h"
#include "utils/text.h"

namespace vesk::sqlstorage {

using storage::EnvelopeReadPos;
using storage::EnvelopeState;
using storage::EnvelopeStorageReceptionStatus;
using storage::EventReadPos;
using storage::EventState;

namespace {

constexpr const char* kTable = "envelope";

template <class T>
T OrRaise(utils::Result<T> r) {
  if (!r.ok()) throw utils::Exception(r.error());
  return std::move(r).value();
}

api::UUID UUIDOf(const sqldb::Field& f) { return OrRaise(api::UUIDFromString(f.c_str())); }

struct EventRow {
  int64_t id = 0;
  api::UUID event_id;
  std::string type;
  EnvelopeStorageReceptionStatus status = storage::EnvelopeStorageReceptionReceiving;
  uint64_t item_count = 0;
  uint32_t checksum = 0;
  std::optional<tools::EventValidator> validator;
};

EventState StateOf(const EventRow& r) {
  EventState s;
  s.ID = r.event_id;
  s.Type = r.type;
  s.TotalItems = r.item_count;
  s.Status = r.status;
  if (r.validator) {
    if (s.Type.empty()) s.Type = r.validator->Type;
    s.AvailableItems = r.validator->CurrentItemCount;
    s.ReadPos = EventReadPos{r.validator->CurrentIndex, r.validator->CurrentItemCount};
    if (r.status == storage::EnvelopeStorageReceptionError) s.Err = r.validator->Error;
  }
  return s;
}

std::vector<api::UUID> SplitEventIDs(const std::string& text) {
  std::vector<api::UUID> out;
  for (const auto& piece : utils::Split(text, ",")) {
    if (piece.empty()) continue;
    out.push_back(OrRaise(api::UUIDFromString(piece)));
  }
  return out;
}

}  // namespace

EnvelopeStorage::EnvelopeStorage(std::shared_ptr<sqlmodel::DbMap> db, logger::BaseLogger log)
    : base_{std::move(db), log.With().Str("storage", "envelope").Str("implementation", "sql").Logger()},
      table_size_(kTable) {
  purge_limits_.delete_batch = 65000;
}

void EnvelopeStorage::SetEventHandler(storage::EnvelopeStorageEventHandler handler) {
  std::lock_guard lk(mu_);
  handler_ = std::move(handler);
}

storage::EnvelopeStorageEventHandler EnvelopeStorage::Handler() {
  std::lock_guard lk(mu_);
  return handler_;
}

namespace {

// An envelope as a store reads it: its row (absent: `exists` false) with
// the row version a conditional write compares, and its event rows.
struct StoredEnvelope {
  bool exists = false;
  std::string version;  // the row's xmin
  bool types_known = false;
  std::string status = "receiving";
  std::string error;
  std::string event_ids;
  std::vector<EventRow> events;  // by row ID
};

StoredEnvelope ReadStored(const sqldb::Rows& rows) {
  StoredEnvelope s;
  if (rows.empty()) return s;
  s.exists = true;
  s.types_known = rows[0][0].as<bool>();
  s.status = rows[0][1].as<std::string>();
  s.error = rows[0][2].as<std::string>();
  s.event_ids = rows[0][3].as<std::string>();
  s.version = rows[0][4].as<std::string>();
  for (const auto& r : rows) {
    if (r[5].is_null()) continue;
    EventRow e;
    e.id = r[5].as<int64_t>();
    e.event_id = UUIDOf(r[6]);
    e.type = r[7].as<std::string>();
    e.status = OrRaise(storage::ParseEnvelopeStorageReceptionStatus(r[8].as<std::string>()));
    e.item_count = static_cast<uint64_t>(r[9].as<int64_t>());
    e.checksum = static_cast<uint32_t>(r[10].as<int64_t>());
    std::string v = r[11].as<std::string>();
    if (!v.empty()) e.validator = OrRaise(tools::LoadEventValidator(v));
    s.events.push_back(std::move(e));
  }
  return s;
}

// The envelope row and its events in one snapshot. The envelope's list of
// event IDs comes on the first row alone: on every row it made a read of
// an envelope of n events carry n lists of n IDs.
constexpr const char* kReadStoredSQL =
    "SELECT e.types_known, e.status, e.error, CASE WHEN row_number() OVER (ORDER BY v.id) = 1 THEN e.event_ids END, "
    "e.xmin::text, v.id, v.event_id, v.event_type, v.status, "
    "v.item_count, v.checksum, v.validator FROM envelope e LEFT JOIN event v ON v.envelope_id = e.id "
    "WHERE e.id = $1 ORDER BY v.id";

// What one store writes, decided from the stored state and the fragment.
struct StorePlan {
  // Set when the fragment is answered without writing.
  std::optional<storage::StoreEnvelopeResult> answer;
  EnvelopeState out;
  EnvelopeStorageReceptionStatus working = storage::EnvelopeStorageReceptionReceiving;
  bool types_known = false;
  std::string event_ids_text;
  bool new_data = false;
  // Event rows: new ones in the order they are met, existing ones by row.
  struct EventWrite {
    int64_t row = 0;  // 0: a new row
    api::UUID event_id;
    std::string type;
    std::string status;
    int64_t item_count = 0;
    int64_t checksum = 0;
    std::string validator;
  };
  std::vector<EventWrite> events;
  struct ItemWrite {
    size_t event;  // into events
    int64_t batch;
    int64_t index;
    const std::string* data;  // empty batch marker: none
  };
  std::vector<ItemWrite> items;
};

StorePlan Plan(const StoredEnvelope& stored, const api::UUID& id, const vesk::Envelope& fragment,
               const logger::BaseLogger& log) {
  StorePlan plan;
  auto parsed = storage::ParseEnvelopeStorageReceptionStatus(stored.status);
  if (!parsed.ok()) {
    plan.answer = storage::StoreEnvelopeResult{{}, utils::Error::New("invalid status: " + stored.status)};
    return plan;
  }
  EnvelopeStorageReceptionStatus working = parsed.value();
  switch (working) {
    case storage::EnvelopeStorageReceptionReceiving:
      break;
    case storage::EnvelopeStorageReceptionStalled:
      working = storage::EnvelopeStorageReceptionReceiving;
      break;
    case storage::EnvelopeStorageReceptionComplete: {
      auto err = utils::Error::WithCause(fmt::format("envelope '{}' is already complete", id.String()),
                                         storage::ErrEnvelopeComplete);
      log.Error().Err(err).Msg("");
      plan.answer = storage::StoreEnvelopeResult{{}, err};
      return plan;
    }
    case storage::EnvelopeStorageReceptionError: {
      EnvelopeState st;
      st.ID = id;
      st.TypesKnown = stored.types_known;
      st.Status = storage::EnvelopeStorageReceptionError;
      st.Err = utils::Error::New(stored.error);
      plan.answer = storage::StoreEnvelopeResult{st, {}};
      return plan;
    }
    default:
      plan.answer = storage::StoreEnvelopeResult{{}, utils::Error::New("invalid status: " + storage::String(working))};
      return plan;
  }

  // The event list comes from the first fragment that gives one.
  std::string event_ids_text = stored.event_ids;
  std::vector<api::UUID> event_list;
  if (!event_ids_text.empty()) {
    event_list = SplitEventIDs(event_ids_text);
  } else if (fragment.eventids_size() > 0) {
    std::vector<std::string> texts;
    for (const auto& b : fragment.eventids()) {
      event_list.push_back(api::MustUUIDFromBytes(b));
      texts.push_back(event_list.back().String());
    }
    event_ids_text = utils::Join(texts, ",");
  }

  std::map<api::UUID, EventRow> rows;
  std::map<api::UUID, size_t> writes;  // event -> index into plan.events
  std::vector<api::UUID> order;        // event rows in the order they were found or made
  for (const auto& e : stored.events) {
    order.push_back(e.event_id);
    rows.emplace(e.event_id, e);
  }
  std::map<api::UUID, EventState> states;
  for (const auto& [eid, r] : rows) states.emplace(eid, StateOf(r));

  for (const auto& part : fragment.events()) {
    const api::UUID eid = api::MustUUIDFromBytes(part.id());
    auto it = rows.find(eid);
    const uint64_t current = (it != rows.end() && it->second.validator) ? it->second.validator->CurrentIndex : 0;
    const uint64_t index = part.index();
    if (index >= 1 && index <= current) continue;  // already stored: nothing new
    if (index != current + 1) {
      plan.answer = storage::StoreEnvelopeResult{
          {}, utils::Error::New(
                  fmt::format("event {}: part {} arrived before part {}", eid.String(), index, current + 1))};
      return plan;
    }
    if (it == rows.end()) {
      EventRow e;
      e.event_id = eid;
      e.type = part.type();
      e.item_count = part.itemcount();
      e.checksum = part.checksum();
      order.push_back(eid);
      states[eid] = StateOf(e);
      it = rows.emplace(eid, std::move(e)).first;
    }
    EventRow& row = it->second;
    auto w = writes.find(eid);
    if (w == writes.end()) {
      StorePlan::EventWrite ew;
      ew.row = row.id;
      ew.event_id = eid;
      ew.type = row.type;
      w = writes.emplace(eid, plan.events.size()).first;
      plan.events.push_back(std::move(ew));
    }

    const int64_t batch = static_cast<int64_t>(index);
    if (part.items_size() == 0) {
      plan.items.push_back({w->second, batch, -1, nullptr});
    } else {
      plan.new_data = true;
      for (int i = 0; i < part.items_size(); ++i) plan.items.push_back({w->second, batch, i, &part.items(i)});
    }

    tools::EventValidator base = row.validator.value_or(tools::EventValidator{});
    auto next = base.Update(part);
    if (!next.ok()) throw utils::Exception(next.error());
    tools::EventValidator v = std::move(next).value();
    EventState& st = states[eid];
    st.AvailableItems = v.CurrentItemCount;
    st.ReadPos = EventReadPos{v.CurrentIndex, v.CurrentItemCount};
    if (st.Type.empty()) st.Type = v.Type;
    if (v.Complete) {
      if (v.Valid) {
        st.Status = storage::EnvelopeStorageReceptionComplete;
      } else {
        st.Status = storage::EnvelopeStorageReceptionError;
        if (v.Error) st.Err = v.Error;
      }
    }
    StorePlan::EventWrite& ew = plan.events[w->second];
    ew.validator = v.MarshalJSON();
    ew.item_count = static_cast<int64_t>(v.ItemCount);
    ew.checksum = static_cast<int64_t>(v.Checksum.AsUint32());
    ew.status = storage::Text(st.Status);
    row.status = st.Status;
    row.validator = std::move(v);
  }

  EnvelopeState& out = plan.out;
  out.ID = id;
  for (const auto& eid : order) out.Events.push_back(states[eid]);

  bool types_known = stored.types_known;
  if (!types_known && !event_list.empty() && out.Events.size() == event_list.size()) {
    bool all = true;
    for (const auto& eid : event_list) {
      auto it = states.find(eid);
      if (it == states.end() || it->second.Type.empty()) all = false;
    }
    types_known = all;
  }
  if (types_known) {
    bool any_error = false, all_complete = true;
    for (const auto& e : out.Events) {
      if (e.Status == storage::EnvelopeStorageReceptionError) any_error = true;
      if (e.Status != storage::EnvelopeStorageReceptionComplete) all_complete = false;
    }
    working = any_error      ? storage::EnvelopeStorageReceptionError
              : all_complete ? storage::EnvelopeStorageReceptionComplete
                             : storage::EnvelopeStorageReceptionReceiving;
  }
  plan.working = working;
  plan.types_known = types_known;
  plan.event_ids_text = std::move(event_ids_text);
  return plan;
}

// The whole store as one statement: the envelope row (inserted when the
// store read none, else updated only while it still has the version
// read), then the event rows and the items, each written only when the
// envelope row was. Its one row counts the envelope rows written: 0 when
// another store came first.
std::pair<std::string, sqldb::Params> StoreStatement(const StoredEnvelope& stored, const api::UUID& id,
                                                     const StorePlan& plan) {
  sqldb::Params params{id, plan.types_known, storage::Text(plan.working), plan.event_ids_text, utils::Time::Now()};
  std::string sql;
  if (!stored.exists) {
    sql = "WITH env AS (INSERT INTO envelope (id, types_known, status, error, event_ids, created_at, updated_at) "
          "VALUES ($1, $2, $3, '', $4, $5, $5) ON CONFLICT (id) DO NOTHING RETURNING id)";
  } else {
    params.emplace_back(stored.version);
    sql = "WITH env AS (UPDATE envelope SET types_known = $2, status = $3, error = '', event_ids = $4, "
          "updated_at = $5 WHERE id = $1 AND xmin::text = $6 RETURNING id)";
  }
  auto arg = [&](sqldb::Param p) {
    params.push_back(std::move(p));
    return "$" + std::to_string(params.size());
  };
  auto texts = [](std::vector<std::optional<std::string>> v) { return sqldb::TextArray(std::move(v)); };

  std::vector<std::optional<std::string>> up_row, up_validator, up_count, up_checksum, up_status;
  std::vector<std::optional<std::string>> new_eid, new_type, new_status, new_count, new_checksum, new_validator,
      new_ord;
  for (size_t i = 0; i < plan.events.size(); ++i) {
    const auto& e = plan.events[i];
    if (e.row != 0) {
      up_row.push_back(std::to_string(e.row));
      up_validator.push_back(e.validator);
      up_count.push_back(std::to_string(e.item_count));
      up_checksum.push_back(std::to_string(e.checksum));
      up_status.push_back(e.status);
    } else {
      new_eid.push_back(e.event_id.String());
      new_type.push_back(e.type);
      new_status.push_back(e.status);
      new_count.push_back(std::to_string(e.item_count));
      new_checksum.push_back(std::to_string(e.checksum));
      new_validator.push_back(e.validator);
      new_ord.push_back(std::to_string(i));
    }
  }
  if (!up_row.empty()) {
    sql += fmt::format(
        ", upd AS (UPDATE event SET validator = v.validator, item_count = v.item_count, checksum = v.checksum, "
        "status = v.status FROM env, unnest({}::bigint[], {}::text[], {}::bigint[], {}::bigint[], {}::text[]) "
        "AS v(id, validator, item_count, checksum, status) WHERE event.id = v.id)",
        arg(texts(up_row)), arg(texts(up_validator)), arg(texts(up_count)), arg(texts(up_checksum)),
        arg(texts(up_status)));
  }
  const bool any_new = !new_eid.empty();
  if (any_new) {
    // Row IDs in the order the events were met, as separate inserts gave them.
    sql += fmt::format(
        ", ins AS (INSERT INTO event (envelope_id, event_id, event_type, status, item_count, checksum, validator) "
        "SELECT env.id, v.event_id, v.event_type, v.status, v.item_count, v.checksum, v.validator FROM env, "
        "unnest({}::uuid[], {}::text[], {}::text[], {}::bigint[], {}::bigint[], {}::text[], {}::bigint[]) "
        "AS v(event_id, event_type, status, item_count, checksum, validator, ord) ORDER BY v.ord "
        "RETURNING id, event_id)",
        arg(texts(new_eid)), arg(texts(new_type)), arg(texts(new_status)), arg(texts(new_count)),
        arg(texts(new_checksum)), arg(texts(new_validator)), arg(texts(new_ord)));
  }
  if (!plan.items.empty()) {
    std::vector<std::optional<std::string>> row, eid, batch, index;
    std::vector<std::optional<std::string_view>> data;
    row.reserve(plan.items.size());
    for (const auto& it : plan.items) {
      const auto& e = plan.events[it.event];
      row.push_back(e.row != 0 ? std::optional<std::string>(std::to_string(e.row)) : std::nullopt);
      eid.push_back(e.event_id.String());
      batch.push_back(std::to_string(it.batch));
      index.push_back(std::to_string(it.index));
      data.push_back(it.data ? std::string_view(*it.data) : std::string_view());
    }
    sql += fmt::format(
        ", items AS (INSERT INTO item (event_id, batch, index_, data) SELECT {}, v.batch, v.index_, v.data "
        "FROM env, unnest({}::bigint[], {}::uuid[], {}::bigint[], {}::bigint[], {}::bytea[]) "
        "AS v(row_id, event_id, batch, index_, data){})",
        any_new ? "coalesce(v.row_id, ins.id)" : "v.row_id", arg(texts(std::move(row))), arg(texts(std::move(eid))),
        arg(texts(std::move(batch))), arg(texts(std::move(index))), arg(sqldb::BytesArray(data)),
        any_new ? " LEFT JOIN ins ON v.row_id IS NULL AND ins.event_id = v.event_id" : "");
  }
  sql += " SELECT count(*) FROM env";
  return {std::move(sql), std::move(params)};
}

}  // namespace

storage::StoreEnvelopeResult EnvelopeStorage::StoreEnvelope(const utils::Context& ctx,
                                                            const vesk::Envelope& fragment) {
  const api::UUID id = api::MustUUIDFromBytes(fragment.id());
  for (const auto& part : fragment.events()) api::MustUUIDFromBytes(part.id());

  // No transaction of ours: the state is read, the store decided from it,
  // and written in one statement that only applies while the envelope row
  // is as read. A store that finds another one came first reads again, so
  // concurrent stores of one envelope are applied one after another. A
  // first fragment (every part the first of its event) is taken for a new
  // envelope without a read: when the envelope exists, nothing is written
  // and the store reads it.
  bool first = fragment.events_size() > 0;
  for (const auto& part : fragment.events()) first = first && part.index() == 1;
  StoredEnvelope stored;
  for (int attempt = 0;; ++attempt) {
    if (attempt > 1000) throw utils::Exception("envelope " + id.String() + ": too many concurrent stores");
    if (!first || attempt > 0) stored = ReadStored(ExecAutocommit(ctx, *base_.db, base_.logger, kReadStoredSQL, {id}));
    StorePlan plan = Plan(stored, id, fragment, base_.logger);
    if (plan.answer) return std::move(*plan.answer);
    auto [sql, params] = StoreStatement(stored, id, plan);
    auto written = ExecAutocommit(ctx, *base_.db, base_.logger, sql, params);
    if (written.empty() || written[0][0].as<int64_t>() == 0) continue;
    if (auto h = Handler()) h(id, plan.working, plan.new_data);
    plan.out.TypesKnown = plan.types_known;
    plan.out.Status = plan.working;
    return {std::move(plan.out), {}};
  }
}

std::unique_ptr<storage::PreparedStore> EnvelopeStorage::PrepareStore(const vesk::Envelope& fragment) {
  if (!fragment.last() || fragment.events_size() == 0) return nullptr;
  for (const auto& part : fragment.events()) {
    if (part.index() != 1) return nullptr;
  }
  const api::UUID id = api::MustUUIDFromBytes(fragment.id());
  for (const auto& part : fragment.events()) api::MustUUIDFromBytes(part.id());
  const StoredEnvelope none;
  StorePlan plan = Plan(none, id, fragment, base_.logger);
  if (plan.answer || plan.working != storage::EnvelopeStorageReceptionComplete) return nullptr;
  auto [sql, params] = StoreStatement(none, id, plan);
  // Another store's envelope row fails the statement, and so the
  // transaction it is written in, instead of leaving it to a read.
  constexpr std::string_view kGiveWay = "ON CONFLICT (id) DO NOTHING ";
  const auto at = sql.find(kGiveWay);
  if (at == std::string::npos) throw utils::Exception("the store of a new envelope gives way to no row");
  sql.erase(at, kGiveWay.size());
  auto p = std::make_unique<PreparedEnvelopeStore>();
  p->statement_ = sqldb::Statement{std::move(sql), std::move(params)};
  plan.out.TypesKnown = plan.types_known;
  plan.out.Status = plan.working;
  p->result_ = {std::move(plan.out), {}};
  p->AfterCommit([this, id, status = plan.working, data = plan.new_data] {
    if (auto h = Handler()) h(id, status, data);
  });
  return p;
}

std::optional<std::vector<std::string>> EnvelopeStorage::GetEventTypes(const utils::Context& ctx,
                                                                        const api::UUID& id) {
  auto rows = ExecAutocommit(ctx, *base_.db, base_.logger,
                             "SELECT e.types_known, v.event_type FROM envelope e LEFT JOIN event v "
                             "ON v.envelope_id = e.id WHERE e.id = $1 ORDER BY v.id",
                             {id});
  if (rows.empty()) return std::nullopt;
  // Stored but its types not known yet: no list either (the interface
  // answers found only with the list).
  if (!rows[0][0].as<bool>()) return std::nullopt;
  std::vector<std::string> types;
  for (const auto& r : rows) {
    if (!r[1].is_null()) types.push_back(r[1].as<std::string>());
  }
  return types;
}

bool EnvelopeStorage::CheckStalled(const utils::Context& ctx, const api::UUID& id, std::chrono::nanoseconds d) {
  auto env = ExecAutocommit(ctx, *base_.db, base_.logger, "SELECT status FROM envelope WHERE id = $1", {id});
  if (env.empty()) return false;
  std::string status = env[0][0].as<std::string>();
  if (status == "stalled") return true;
  if (status != "receiving") return false;
  // The check and the change in one statement: a store that moved the
  // envelope on meanwhile is never overwritten.
  const utils::Time now = utils::Time::Now();
  auto upd = ExecAutocommit(ctx, *base_.db, base_.logger,
                            "UPDATE envelope SET status = 'stalled', updated_at = $3 WHERE status = 'receiving' "
                            "AND updated_at < $2 AND id = $1 RETURNING status",
                            {id, now.Add(-d), now});
  if (upd.empty()) return false;
  std::string got = upd[0][0].as<std::string>();
  if (got != "stalled") throw utils::Exception("Invalid status: " + got);
  if (auto h = Handler()) h(id, storage::EnvelopeStorageReceptionStalled, false);
  return true;
}

size_t EnvelopeStorage::MarkStalled(const utils::Context& ctx, std::chrono::nanoseconds d) {
  const utils::Time now = utils::Time::Now();
  // As CheckStalled, for every envelope at once: one conditional update,
  // so that a store committed meanwhile is never overwritten.
  auto rows = ExecAutocommit(
      ctx, *base_.db, base_.logger,
      "UPDATE envelope SET status = 'stalled', updated_at = $2 WHERE status = 'receiving' AND updated_at < $1 "
      "RETURNING id",
      {now.Add(-d), now});
  std::vector<api::UUID> ids;
  ids.reserve(rows.size());
  for (const auto& r : rows) ids.push_back(UUIDOf(r[0]));
  if (auto h = Handler()) {
    for (const auto& id : ids) h(id, storage::EnvelopeStorageReceptionStalled, false);
  }
  return ids.size();
}

utils::Result<EnvelopeStorageReceptionStatus> EnvelopeStorage::ReceptionStatus(const utils::Context& ctx,
                                                                                const api::UUID& id) {
  try {
    auto env = ExecAutocommit(ctx, *base_.db, base_.logger, "SELECT status FROM envelope WHERE id = $1", {id});
    if (env.empty()) return storage::NewNoSuchIDError(storage::kDatatypeEnvelope, id);
    auto st = storage::ParseEnvelopeStorageReceptionStatus(env[0][0].as<std::string>());
    if (!st.ok()) return st.error();
    // An envelope in error is a status like the others: callers tell it
    // from a missing envelope by the value, not by a failure.
    return st.value();
  } catch (const utils::Exception& e) {
    return e.error();
  }
}

namespace {

// What a read needs of an item before it decides to deliver it; the data
// comes with it for the first items of the read (see kItemMetaSQL).
struct ItemMeta {
  int64_t id = 0;
  int64_t batch = 0;
  uint64_t len = 0;
  uint64_t rn = 0;  // its rank among the event's items, from 1
  std::optional<std::string> data;
};

// The envelope, its events and what a read needs of their items, in one
// statement and one snapshot. Rows in binary form, in this order:
// - kind -1: the envelope (its status, error and, on the first row only,
//   event IDs as text) with each of its events (row id, UUID as text,
//   type, item count, checksum, status), one row without event columns
//   when it has none;
// - kind 0: the empty batches, by event and batch;
// - kind 1: by event row and rank, the items from the last one delivered
//   on, each with its rank and size.
// An event whose items were all delivered ($2, $3: event UUIDs and items
// delivered) and that is complete has nothing more to give: its item rows
// are not looked at, nor any of an envelope in error. Items that cannot
// fit into the budget ($4, 0 for none) are left out: an event takes at
// most the items whose sizes, added from its position, stay under the
// budget, and the first one past it. The sizes are taken first
// (MATERIALIZED), so that the sorts carry no item data. The data of the
// new items comes too while they add up, over all events in order, to at
// most $5 bytes, so that a read of a few small items costs this one
// statement; the rest is fetched by id. The event row ids go to the item
// scans as one array, which the index on the items' events serves.
const char* kReadSQL =
    "WITH env AS MATERIALIZED (SELECT e.status, e.error, "
    "CASE WHEN row_number() OVER (ORDER BY v.id) = 1 THEN e.event_ids END AS event_ids, v.id, v.event_id, v.event_type, "
    "v.item_count, v.checksum, v.status AS event_status FROM envelope e LEFT JOIN event v ON v.envelope_id = e.id "
    "WHERE e.id = $1), "
    "at(event_id, n) AS (SELECT * FROM unnest($2::uuid[], $3::bigint[])), "
    "p(eid, n) AS MATERIALIZED (SELECT env.id, COALESCE(at.n, 0) FROM env LEFT JOIN at ON at.event_id = env.event_id "
    "WHERE env.id IS NOT NULL AND env.status <> 'error' AND "
    "NOT (env.event_status = 'complete' AND COALESCE(at.n, 0) = env.item_count)), "
    "sizes AS MATERIALIZED ("
    "SELECT id, event_id, batch, index_, octet_length(data)::bigint AS len FROM item "
    "WHERE event_id = ANY(ARRAY(SELECT eid FROM p)) AND index_ <> -1), "
    "numbered AS ("
    "SELECT s.id, s.event_id, s.batch, s.len, p.n, "
    "row_number() OVER (PARTITION BY s.event_id ORDER BY s.batch, s.index_) AS rn "
    "FROM sizes s JOIN p ON p.eid = s.event_id), "
    "rest AS ("
    "SELECT id, event_id, batch, len, n, rn, "
    "sum(CASE WHEN rn > n THEN len ELSE 0 END) OVER (PARTITION BY event_id ORDER BY rn) AS upto "
    "FROM numbered WHERE rn >= n), "
    "kept AS ("
    "SELECT id, event_id, batch, len, n, rn, "
    "sum(CASE WHEN rn > n THEN len ELSE 0 END) OVER (ORDER BY event_id, rn) AS total FROM rest "
    "WHERE $4::bigint <= 0 OR rn <= n OR upto - len < $4::bigint) "
    "SELECT -1 AS kind, env.id, env.id AS event_id, env.item_count AS batch, env.checksum AS len, 0::bigint AS rn, "
    "NULL::bytea AS data, env.status, env.error, env.event_ids, env.event_id::text AS event_uuid, env.event_type, env.event_status "
    "FROM env "
    "UNION ALL SELECT 1, k.id, k.event_id, k.batch, k.len, k.rn, i.data, NULL, NULL, NULL, NULL, NULL, NULL "
    "FROM kept k LEFT JOIN item i ON i.id = k.id AND k.rn > k.n AND k.total <= $5::bigint "
    "UNION ALL SELECT 0, 0, event_id, batch, 0, 0, NULL, NULL, NULL, NULL, NULL, NULL, NULL FROM item "
    "WHERE event_id = ANY(ARRAY(SELECT eid FROM p)) AND index_ = -1 "
    "ORDER BY kind, event_id, rn, batch";

// Item data is fetched in statements of about this many bytes.
constexpr uint64_t kDataPageBytes = 4 << 20;

sqldb::TextArray Int64Array(const std::vector<int64_t>& v) {
  std::vector<std::string> texts;
  texts.reserve(v.size());
  for (int64_t x : v) texts.push_back(std::to_string(x));
  return sqldb::TextArray(texts);
}

}  // namespace

storage::ReadEnvelopeResult EnvelopeStorage::ReadEnvelope(const utils::Context& ctx, const api::UUID& id,
                                                          const EnvelopeReadPos& pos, int64_t budget) {
  std::map<api::UUID, EventReadPos> events = pos.Events;
  std::vector<std::string> at_events;
  std::vector<int64_t> at_counts;
  for (const auto& [event, p] : events) {
    at_events.push_back(event.String());
    at_counts.push_back(static_cast<int64_t>(p.ItemCount));
  }
  // One statement outside a transaction (the sessions run without JIT: its
  // row estimates are far too high for the few rows it touches).
  const int64_t first_data = budget > 0 ? std::min<int64_t>(budget, kDataPageBytes) : kDataPageBytes;
  auto rows = ExecAutocommitBinary(ctx, *base_.db, base_.logger, kReadSQL,
                                   {id, sqldb::TextArray(at_events), Int64Array(at_counts), budget, first_data});
  using sqldb::ReadRawBytes;
  using sqldb::ReadRawInt;
  if (rows.empty() || ReadRawInt(rows[0][0]) != -1) {
    return {nullptr, EnvelopeReadPos{}, storage::NewNoSuchIDError(storage::kDatatypeEnvelope, id)};
  }
  const std::string status = ReadRawBytes(rows[0][7]);
  if (status == "error") {
    return {nullptr, EnvelopeReadPos{events, pos.Start, pos.Complete},
            utils::Error::New("envelope is in the error state: " + ReadRawBytes(rows[0][8]))};
  }
  const bool complete = status == "complete";

  auto out = std::make_shared<vesk::Envelope>();
  out->set_id(id.ToBytes());
  for (const auto& eid : SplitEventIDs(ReadRawBytes(rows[0][9]))) out->add_eventids(eid.ToBytes());

  struct Row {
    int64_t id;
    api::UUID event_id;
    std::string type;
    uint64_t item_count;
    uint32_t checksum;
    bool complete;
  };
  std::vector<Row> event_rows;
  std::map<int64_t, std::vector<int64_t>> empty_batches;  // by event row
  std::map<int64_t, std::vector<ItemMeta>> metas;         // by event row, in order
  for (const auto& r : rows) {
    switch (ReadRawInt(r[0])) {
      case -1:
        if (r[1].is_null()) break;
        event_rows.push_back({ReadRawInt(r[1]), UUIDOf(r[10]), ReadRawBytes(r[11]),
                              static_cast<uint64_t>(ReadRawInt(r[3])), static_cast<uint32_t>(ReadRawInt(r[4])),
                              ReadRawBytes(r[12]) == "complete"});
        break;
      case 0:
        empty_batches[ReadRawInt(r[2])].push_back(ReadRawInt(r[3]));
        break;
      default: {
        ItemMeta m{ReadRawInt(r[1]), ReadRawInt(r[3]), static_cast<uint64_t>(ReadRawInt(r[4])),
                   static_cast<uint64_t>(ReadRawInt(r[5])), std::nullopt};
        if (!r[6].is_null()) m.data = ReadRawBytes(r[6]);
        metas[ReadRawInt(r[2])].push_back(std::move(m));
      }
    }
  }

  // Decide what goes out from the sizes alone, then fetch those items.
  struct Chosen {
    int part;  // index of its part in `out`
    int64_t item_id;
    uint64_t len;
    std::optional<std::string>* data;  // brought by the first statement
  };
  std::vector<Chosen> chosen;
  const uint64_t limit = budget > 0 ? static_cast<uint64_t>(budget) : 0;
  uint64_t size = 36 + 3 * event_rows.size();
  uint64_t delivered = 0;  // items delivered by this read, all events together
  bool everything = true;
  static const std::vector<int64_t> kNoBatches;
  std::vector<ItemMeta> no_items;
  for (const auto& er : event_rows) {
    EventReadPos p;
    if (auto it = events.find(er.event_id); it != events.end()) p = it->second;
    uint64_t n = p.ItemCount;
    const uint64_t k = p.Index;
    const size_t first_chosen = chosen.size();
    const int part_index = out->events_size();

    auto mit = metas.find(er.id);
    auto& items = mit != metas.end() ? mit->second : no_items;
    auto eit = empty_batches.find(er.id);
    const auto& empty = eit != empty_batches.end() ? eit->second : kNoBatches;
    const bool pending = !(er.complete && n == er.item_count);
    if (pending) {
      size_t next_empty = 0;
      size_t next_item = 0;
      int64_t current = 0;
      if (n > 0) {
        if (items.empty() || items[0].rn != n) {
          throw utils::Exception("Data inconsistency. The last item sent cannot be found.");
        }
        current = items[0].batch;
        while (next_empty < empty.size() && empty[next_empty] < current) ++next_empty;
        next_item = 1;
      }
      for (; next_item < items.size(); ++next_item) {
        ItemMeta& m = items[next_item];
        const int64_t b = m.batch;
        if (b - current > 1) {
          while (next_empty < empty.size() && empty[next_empty] <= current) ++next_empty;
          while (next_empty < empty.size() && empty[next_empty] == current + 1) {
            ++current;
            ++next_empty;
          }
          if (b - current > 1) break;  // a part of this event has not arrived yet
        }
        current = b;
        // The first item of a read goes out whatever its size, so a reader
        // with any budget gets past it.
        if (limit != 0 && size + m.len >= limit && delivered > 0) break;
        size += m.len;
        chosen.push_back({part_index, m.id, m.len, &m.data});
        ++n;
        ++delivered;
      }
    }

    if (n != er.item_count) everything = false;
    if (chosen.size() > first_chosen || pos.Start || complete) {
      vesk::Event* part = out->add_events();
      part->set_id(er.event_id.ToBytes());
      part->set_type(er.type);
      part->set_index(k + 1);
      part->set_itemcount(er.item_count);
      part->set_checksum(er.checksum);
      events[er.event_id] = EventReadPos{k + 1, n};
    }
  }

  // The data of the chosen items the first statement did not bring, in
  // statements of a few megabytes. Stored items never change: no
  // transaction needed.
  std::map<int64_t, std::string> fetched;
  std::vector<int64_t> page;
  uint64_t page_bytes = 0;
  auto fetch = [&] {
    if (page.empty()) return;
    for (const auto& r : ExecAutocommitBinary(ctx, *base_.db, base_.logger,
                                              "SELECT id, data FROM item WHERE id = ANY($1::bigint[])",
                                              {Int64Array(page)})) {
      fetched.emplace(sqldb::ReadRawInt(r[0]), sqldb::ReadRawBytes(r[1]));
    }
    page.clear();
    page_bytes = 0;
  };
  for (const auto& c : chosen) {
    if (*c.data) continue;
    if (!page.empty() && page_bytes + c.len > kDataPageBytes) fetch();
    page.push_back(c.item_id);
    page_bytes += c.len;
  }
  fetch();
  for (auto& c : chosen) {
    std::string* data = c.data->has_value() ? &**c.data : nullptr;
    if (!data) {
      auto it = fetched.find(c.item_id);
      if (it == fetched.end()) throw utils::Exception("Data inconsistency. An item to send cannot be found.");
      data = &it->second;
    }
    out->mutable_events(c.part)->add_items(std::move(*data));
  }

  const bool last = complete && everything;
  out->set_last(last);
  return {out, EnvelopeReadPos{std::move(events), false, last}, {}};
}

void EnvelopeStorage::Purge(const utils::Context& ctx, const storage::EnvelopeFilter& filter) {
  struct Cursor {
    bool first = true;
    std::string created_at;
    api::UUID id;
  };
  auto cursor = std::make_shared<Cursor>();
  EnvelopePurgeStages stages;
  stages.list_page = [this, cursor](const utils::Context& c, size_t limit,
                                    const std::function<bool(const api::UUID&)>& put) -> size_t {
    auto tx = RawSQLMustBeginContext(c, *base_.db, base_.logger);
    // By key, not by offset: rows deleted meanwhile do not shift the pages.
    std::string sql = "SELECT id, created_at::text FROM envelope";
    sqldb::Params params;
    if (!cursor->first) {
      sql += " WHERE (created_at, id) > ($1::timestamp, $2::uuid)";
      params = {cursor->created_at, cursor->id};
    }
    sql += fmt::format(" ORDER BY created_at, id LIMIT {}", limit);
    PagedRows rows(tx, sql, params, 10000);
    size_t n = 0;
    while (rows.Next()) {
      ++n;
      cursor->first = false;
      cursor->id = UUIDOf(rows.row()[0]);
      cursor->created_at = rows.row()[1].as<std::string>();
      if (!put(cursor->id)) break;
    }
    tx.BlindRollback();
    return n;
  };
  stages.delete_ids = [this](const utils::Context& c, const std::vector<api::UUID>& ids) {
    auto tx = RawSQLMustBeginContext(c, *base_.db, base_.logger);
    std::string sql = "DELETE FROM envelope WHERE id IN (";
    sqldb::Params params;
    params.reserve(ids.size());
    for (size_t i = 0; i < ids.size(); ++i) {
      if (i > 0) sql += ", ";
      sql += fmt::format("${}", i + 1);
      params.emplace_back(ids[i]);
    }
    sql += ")";
    tx.Exec(sql, params);
    tx.MustCommit();
  };
  RunEnvelopePurge(ctx, filter, stages, purge_limits_);
}

utils::Result<storage::StorageStatEntries> EnvelopeStorage::Stat(const utils::Context& ctx) {
  try {
    auto tx = RawSQLMustBeginContext(ctx, *base_.db, base_.logger);
    uint64_t count = 0;
    if (auto err = table_size_.Count(tx, &count)) return err;
    auto r = tx.Exec(
        "SELECT pg_total_relation_size('envelope') + pg_total_relation_size('event') + "
        "pg_total_relation_size('item')");
    vesk::control::StorageStat_Entry e;
    e.set_name("default");
    e.set_type(vesk::control::ENVELOPE);
    e.set_implementation("pg");
    e.set_count(count);
    e.set_estimatedsize(r[0][0].as<uint64_t>());
    return storage::StorageStatEntries{e};
  } catch (const utils::Exception& ex) {
    return ex.error();
  }
}

}  // namespace vesk::sqlstorage
