#include <openssl/sha.h>

#include <fmt/format.h>

#include <algorithm>

#include "client/api/control/control.pb.h"
#include "client/api/records.h"
#include "client/api/vesk.pb.h"
#include "client/tools/validator.h"
#include "storage/errors.h"
#include "storage/sql/autocommit.h"
#include "storage/sql/envelope_storage.h"
#include "storage/sql/paged_rows.h"
#include "utils/text.h"

namespace vesk::sqlstorage {

using storage::EnvelopeReadPos;
using storage::EnvelopeState;
using storage::EnvelopeStorageReceptionStatus;
using storage::EventReadPos;
using storage::EventState;

namespace {

constexpr const char* kTable = "envelope_storage";

const char* kInsertEnvelopeIfAbsent =
    "INSERT INTO envelope_storage (envelope_id, updated_at, status, findex, validator) "
    "VALUES ($1, $2, $3, $4, $5) ON CONFLICT (envelope_id) DO NOTHING";
const char* kUpdateEnvelope =
    "UPDATE envelope_storage SET updated_at = $2, status = $3, findex = $4, validator = $5 WHERE envelope_id = $1";
const char* kInsertFragment =
    "INSERT INTO envelope_storage_data (\n\t\tenvelope_id, fragment_id, data, findex, read_pos\n\t) VALUES (\n\t\t$1, "
    "$2, $3, $4, $5\n\t)";
// By envelope and fragment, so that the unique index finds the row.
const char* kPlaceFragment =
    "UPDATE envelope_storage_data SET findex = $3, read_pos = $4 WHERE envelope_id = $1 AND fragment_id = $2";

std::string FragmentID(const std::string& data) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), digest);
  return utils::HexLower(std::string_view(reinterpret_cast<const char*>(digest), sizeof digest));
}

bool IsProbe(const vesk::Envelope& f) {
  if (f.eventids_size() > 0) return false;
  for (const auto& e : f.events()) {
    if (e.index() != 0) return false;
  }
  return true;
}

// A fragment's bytes, read in slices: a value of several hundred
// kilobytes comes back many times faster in pieces than as one field.
constexpr int64_t kSlice = 65536;

std::string FragmentData(RawSQLTxHelper& tx, std::string_view cond, const sqldb::Params& params) {
  std::string out;
  for (const auto& r : tx.Exec(fmt::format("SELECT substring(data FROM g * {0} + 1 FOR {0}) FROM envelope_storage_data, "
                                           "generate_series(0, (octet_length(data) - 1) / {0}) AS g WHERE {1} ORDER BY g",
                                           kSlice, cond),
                               params)) {
    out += sqldb::ReadBytes(r[0]);
  }
  return out;
}

std::shared_ptr<vesk::Envelope> Decode(const std::string& data) {
  auto f = std::make_shared<vesk::Envelope>();
  if (!f->ParseFromString(data)) throw utils::Exception("envelope_storage_ng: could not decode a stored fragment");
  return f;
}

EnvelopeState StateOf(const api::UUID& id, const tools::EnvelopeValidator& v) {
  EnvelopeState st;
  st.ID = id;
  st.TypesKnown = v.EventTypesKnown;
  st.Status = v.Complete ? storage::EnvelopeStorageReceptionComplete : storage::EnvelopeStorageReceptionReceiving;
  for (const auto& [eid, ev] : v.Events) {
    EventState es;
    es.ID = eid;
    es.Type = ev.Type;
    es.AvailableItems = ev.CurrentItemCount;
    es.TotalItems = ev.ItemCount;
    if (ev.Error) {
      es.Status = storage::EnvelopeStorageReceptionError;
      es.Err = ev.Error;
      st.Status = storage::EnvelopeStorageReceptionError;
    } else {
      es.Status = ev.Complete ? storage::EnvelopeStorageReceptionComplete : storage::EnvelopeStorageReceptionReceiving;
    }
    es.ReadPos = EventReadPos{ev.CurrentIndex, 0};
    st.Events.push_back(std::move(es));
  }
  return st;
}

// The read position at which a fragment placed now starts: where a replay
// of the fragments before it stands (per event its current index, item
// counts 0). Encoded with the events in identifier order, so that equal
// positions have equal bytes.
std::string StartPosition(const tools::EnvelopeValidator& v, bool first) {
  EnvelopeReadPos p;
  p.Start = first;
  p.Complete = v.Complete;
  for (const auto& [eid, ev] : v.Events) p.Events[eid] = EventReadPos{ev.CurrentIndex, 0};
  return storage::EncodePosition(p, api::UUID()).SerializeAsString();
}

// What placement needs of a waiting fragment: its parts' events and
// indices, without the items.
vesk::Envelope Outline(const vesk::Envelope& f) {
  vesk::Envelope o;
  o.set_id(f.id());
  for (const auto& e : f.events()) {
    vesk::Event* part = o.add_events();
    part->set_id(e.id());
    part->set_index(e.index());
  }
  return o;
}

bool HasItems(const vesk::Envelope& f) {
  for (const auto& e : f.events()) {
    if (e.items_size() > 0) return true;
  }
  return false;
}

}  // namespace

EnvelopeStorageNG::EnvelopeStorageNG(std::shared_ptr<sqlmodel::DbMap> db, logger::BaseLogger log)
    : base_{std::move(db), log.With().Str("storage", "storage/sql/envelope-ng").Logger()}, table_size_(kTable) {
  purge_limits_.delete_batch = 1000000;
}

RawSQLTxHelper EnvelopeStorageNG::MustBegin(const utils::Context& ctx) const {
  return RawSQLMustBeginContext(ctx, *base_.db, base_.logger);
}

void EnvelopeStorageNG::SetEventHandler(storage::EnvelopeStorageEventHandler handler) {
  std::lock_guard lk(mu_);
  handler_ = std::move(handler);
}

storage::EnvelopeStorageEventHandler EnvelopeStorageNG::Handler() {
  std::lock_guard lk(mu_);
  return handler_;
}

storage::StoreEnvelopeResult EnvelopeStorageNG::StoreEnvelope(const utils::Context& ctx,
                                                              const vesk::Envelope& fragment) {
  const api::UUID id = api::MustUUIDFromBytes(fragment.id());
  const bool probe = IsProbe(fragment);
  const bool new_data = HasItems(fragment);
  EnvelopeState failed;
  failed.ID = id;

  auto tx = MustBegin(ctx);
  tx.Exec("SET TRANSACTION ISOLATION LEVEL READ UNCOMMITTED");
  const tools::EnvelopeValidator fresh = tools::NewEnvelopeValidator();

  if (probe) {
    auto rows = tx.Exec("SELECT validator FROM envelope_storage WHERE envelope_id = $1", {id});
    tools::EnvelopeValidator v = fresh;
    if (rows.empty()) {
      // A concurrent first store may have made the row meanwhile: keep it.
      tx.Exec(kInsertEnvelopeIfAbsent, {id, utils::Time::Now(), storage::Text(storage::EnvelopeStorageReceptionReceiving),
                                        0, fresh.MarshalJSON()});
      tx.MustCommit();
      EnvelopeState st = StateOf(id, v);
      if (auto h = Handler()) h(id, st.Status, false);
      return {std::move(st), {}};
    }
    // A probe of a stored envelope writes nothing, so it can never undo a
    // store that commits meanwhile.
    if (!rows[0][0].is_null()) {
      if (auto err = v.UnmarshalJSON(rows[0][0].c_str())) return {failed, err};
    }
    tx.BlindRollback();
    EnvelopeState st = StateOf(id, v);
    if (auto h = Handler()) h(id, st.Status, false);
    return {std::move(st), {}};
  }

  std::string data;
  if (!fragment.SerializeToString(&data)) return {failed, utils::Error::New("envelope_storage_ng: could not encode the fragment")};
  const std::string fragment_id = FragmentID(data);

  // Insert the row when absent, then lock it: stores of one envelope, the
  // first ones included, are applied one after another.
  tx.Exec(kInsertEnvelopeIfAbsent, {id, utils::Time::Now(), storage::Text(storage::EnvelopeStorageReceptionReceiving),
                                    0, fresh.MarshalJSON()});
  sqldb::Rows env;
  try {
    env = tx.Exec("SELECT findex, validator FROM envelope_storage WHERE envelope_id = $1 FOR UPDATE", {id});
  } catch (const utils::Exception& e) {
    return {failed, utils::Error::Wrap("envelope_storage_ng: could load validator", e.error())};
  }
  if (env.empty()) return {failed, utils::Error::New("envelope_storage_ng: could load validator: no row")};
  int64_t count = env[0][0].is_null() ? 0 : env[0][0].as<int64_t>();

  tools::EnvelopeValidator v = tools::NewEnvelopeValidator();
  if (!env[0][1].is_null()) {
    if (auto err = v.UnmarshalJSON(env[0][1].c_str())) return {failed, err};
  }

  // The same bytes again: accepted, nothing stored.
  auto dup = tx.Exec("SELECT findex FROM envelope_storage_data WHERE envelope_id = $1 AND fragment_id = $2",
                     {id, fragment_id});
  if (!dup.empty()) {
    tx.BlindRollback();
    EnvelopeState st = StateOf(id, v);
    if (auto h = Handler()) h(id, st.Status, false);
    return {std::move(st), {}};
  }

  int64_t self_index = 0;
  sqldb::Param self_pos;  // NULL while unplaced
  // Waiting fragments were none of them next after the last store, and
  // only a placement moves the validator on: a fragment that is not next
  // itself places nothing and waits too, without a look at the others.
  if (v.IsNext(fragment)) {
    std::string start = StartPosition(v, count == 0);
    if (auto err = v.Add(fragment)) return {failed, err};
    self_index = ++count;
    self_pos = sqldb::Bytes(std::move(start));

    // The waiting fragments, decoded one at a time: their outlines tell
    // which is next, then each is fetched again to be applied. A hostile
    // sender decides how many wait, so never hold their bodies together.
    struct Waiting {
      std::string fragment_id;
      vesk::Envelope outline;
    };
    std::vector<Waiting> waiting;
    const char* by_id = "envelope_id = $1 AND fragment_id = $2";
    for (const auto& r : tx.Exec(
             "SELECT fragment_id FROM envelope_storage_data WHERE envelope_id = $1 AND findex = 0 FOR UPDATE", {id})) {
      std::string fid = r[0].as<std::string>();
      auto f = Decode(FragmentData(tx, by_id, {id, fid}));
      waiting.push_back({std::move(fid), Outline(*f)});
    }
    for (;;) {
      auto it = std::find_if(waiting.begin(), waiting.end(), [&](const Waiting& w) { return v.IsNext(w.outline); });
      if (it == waiting.end()) break;
      std::string body = FragmentData(tx, by_id, {id, it->fragment_id});
      if (body.empty()) return {failed, utils::Error::New("envelope_storage_ng: a waiting fragment vanished")};
      auto f = Decode(body);
      std::string pos = StartPosition(v, count == 0);
      if (auto err = v.Add(*f)) return {failed, err};
      ++count;
      tx.Exec(kPlaceFragment, {id, it->fragment_id, count, sqldb::Bytes(std::move(pos))});
      waiting.erase(it);
    }
  }
  tx.Exec(kInsertFragment, {id, fragment_id, sqldb::Bytes(std::move(data)), self_index, self_pos});

  EnvelopeState st = StateOf(id, v);
  tx.Exec(kUpdateEnvelope, {id, utils::Time::Now(), storage::Text(st.Status), count, v.MarshalJSON()});
  tx.MustCommit();
  if (auto h = Handler()) h(id, st.Status, new_data);
  return {std::move(st), {}};
}

std::optional<std::vector<std::string>> EnvelopeStorageNG::GetEventTypes(const utils::Context& ctx,
                                                                          const api::UUID& id) {
  auto tx = MustBegin(ctx);
  tools::EnvelopeValidatorWithQueue v = tools::NewEnvelopeValidatorWithQueue();
  std::vector<int64_t> placed;
  for (const auto& r : tx.Exec(
           "SELECT findex FROM envelope_storage_data WHERE envelope_id = $1 AND findex > 0 ORDER BY findex", {id})) {
    placed.push_back(r[0].as<int64_t>());
  }
  for (int64_t findex : placed) {
    if (auto err = v.Queue(Decode(FragmentData(tx, "envelope_id = $1 AND findex = $2", {id, findex})))) {
      throw utils::Exception(err);
    }
    if (v.EventTypesKnown) {
      std::vector<std::string> types;
      for (const auto& [eid, ev] : v.Events) types.push_back(ev.Type);
      return types;
    }
  }
  // Stored or not, without every type there is no list.
  return std::nullopt;
}

bool EnvelopeStorageNG::CheckStalled(const utils::Context& ctx, const api::UUID& id, std::chrono::nanoseconds d) {
  auto rows = ExecAutocommit(ctx, *base_.db, base_.logger,
                             "SELECT updated_at, status FROM envelope_storage WHERE envelope_id = $1", {id});
  if (rows.empty()) return false;
  const std::string status = rows[0][1].as<std::string>();
  if (status == "stalled") return true;
  if (status != "receiving") return false;
  // The check and the change in one statement: a store that completed the
  // envelope in the meantime is never overwritten.
  auto upd = ExecAutocommit(
      ctx, *base_.db, base_.logger,
      "UPDATE envelope_storage SET status = 'stalled' WHERE envelope_id = $1 AND status = 'receiving' "
      "AND updated_at < $2 RETURNING status",
      {id, utils::Time::Now().Add(-d)});
  if (upd.empty()) return false;
  if (auto h = Handler()) h(id, storage::EnvelopeStorageReceptionStalled, false);
  return true;
}

size_t EnvelopeStorageNG::MarkStalled(const utils::Context& ctx, std::chrono::nanoseconds d) {
  auto rows = ExecAutocommit(
      ctx, *base_.db, base_.logger,
      "UPDATE envelope_storage SET status = 'stalled' WHERE status = 'receiving' AND updated_at < $1 "
      "RETURNING envelope_id",
      {utils::Time::Now().Add(-d)});
  std::vector<api::UUID> ids;
  ids.reserve(rows.size());
  for (const auto& r : rows) ids.push_back(api::UUIDFromString(r[0].c_str()).value());
  if (auto h = Handler()) {
    for (const auto& id : ids) h(id, storage::EnvelopeStorageReceptionStalled, false);
  }
  return ids.size();
}

utils::Result<EnvelopeStorageReceptionStatus> EnvelopeStorageNG::ReceptionStatus(const utils::Context& ctx,
                                                                                  const api::UUID& id) {
  try {
    auto rows = ExecAutocommit(ctx, *base_.db, base_.logger,
                               "SELECT status FROM envelope_storage WHERE envelope_id = $1", {id});
    if (rows.empty()) return storage::NewNoSuchIDError(storage::kDatatypeEnvelope, id);
    return storage::ParseEnvelopeStorageReceptionStatus(rows[0][0].as<std::string>());
  } catch (const utils::Exception& e) {
    return e.error();
  }
}

std::optional<storage::ReadEnvelopeResult> EnvelopeStorageNG::ReadAt(RawSQLTxHelper& tx, const api::UUID& id,
                                                                     const EnvelopeReadPos& pos) const {
  // One statement, so that the fragment's index, the start of the one
  // after it and the envelope's count come from one snapshot: whether the
  // envelope is complete after the fragment is the next start's Complete
  // or, for the last placed fragment, the validator's. A placed fragment's
  // bytes never change, so they are read afterwards.
  auto rows = tx.Exec(
      "SELECT d.findex, "
      "(SELECT n.read_pos FROM envelope_storage_data n WHERE n.envelope_id = d.envelope_id "
      "AND n.findex = d.findex + 1 LIMIT 1), "
      "e.findex, (e.validator->>'Complete')::boolean "
      "FROM envelope_storage_data d JOIN envelope_storage e ON e.envelope_id = d.envelope_id "
      "WHERE d.envelope_id = $1 AND md5(d.read_pos) = md5($2::bytea) AND d.read_pos = $2::bytea AND d.findex > 0 "
      "ORDER BY d.findex LIMIT 1",
      {id, sqldb::Bytes(storage::EncodePosition(pos, api::UUID()).SerializeAsString())});
  if (rows.empty()) return std::nullopt;
  const auto& r = rows[0];
  const int64_t findex = r[0].as<int64_t>();
  bool complete = false;
  if (!r[1].is_null()) {
    vesk::EnvelopePosition next;
    if (!next.ParseFromString(sqldb::ReadBytes(r[1]))) return std::nullopt;
    complete = next.complete();
  } else if (!r[2].is_null() && !r[3].is_null() && r[2].as<int64_t>() == findex) {
    complete = r[3].as<bool>();
  } else {
    return std::nullopt;  // a fragment after it placed before positions were kept
  }
  vesk::Envelope current;
  if (!current.ParseFromString(FragmentData(tx, "envelope_id = $1 AND findex = $2", {id, findex}))) {
    return storage::ReadEnvelopeResult{nullptr, pos,
                                       utils::Error::New("envelope_storage_ng: could not decode a stored fragment")};
  }
  // After a placed fragment each of its events stands at its part's index.
  EnvelopeReadPos next{pos.Events, false, complete};
  for (const auto& part : current.events()) {
    auto& e = next.Events[api::MustUUIDFromBytes(part.id())];
    e.Index = std::max(e.Index, part.index());
  }
  current.set_last(complete);
  auto out = std::make_shared<vesk::Envelope>();
  out->set_id(current.id());
  out->set_last(current.last());
  if (auto err = api::Merge(out.get(), current)) return storage::ReadEnvelopeResult{nullptr, pos, err};
  return storage::ReadEnvelopeResult{out, std::move(next), {}};
}

storage::ReadEnvelopeResult EnvelopeStorageNG::ReadEnvelope(const utils::Context& ctx, const api::UUID& id,
                                                            const EnvelopeReadPos& pos, int64_t /*budget*/) {
  const EnvelopeReadPos caller{pos.Events, pos.Start, pos.Complete};
  try {
    auto tx = MustBegin(ctx);
    // The fragment that starts at the caller's position, found by its
    // stored start position. A replay never hands out a fragment from a
    // complete position, so such a position is left to the replay, as is
    // one that no stored position matches.
    if (!caller.Complete) {
      if (auto found = ReadAt(tx, id, caller)) return std::move(*found);
    }
    tools::EnvelopeFragmentSorter sorter = tools::NewEnvelopeFragmentSorter();
    EnvelopeReadPos replayed = EnvelopeReadPos::StartPos();
    // Fragment by fragment: one fragment in memory at a time.
    std::vector<int64_t> placed;
    for (const auto& r : tx.Exec("SELECT findex FROM envelope_storage_data\n\tWHERE envelope_id = $1 AND findex > 0\n\t"
                                 "ORDER BY findex\n\t",
                                 {id})) {
      placed.push_back(r[0].as<int64_t>());
    }
    for (int64_t findex : placed) {
      auto f = std::make_shared<vesk::Envelope>();
      if (!f->ParseFromString(FragmentData(tx, "envelope_id = $1 AND findex = $2", {id, findex}))) {
        return {nullptr, caller, utils::Error::New("envelope_storage_ng: could not decode a stored fragment")};
      }
      sorter.Add(f);
      while (sorter.Next()) {
        EnvelopeReadPos next;
        for (const auto& [eid, ev] : sorter.Events) {
          EventReadPos p{ev.CurrentIndex, 0};
          if (auto it = replayed.Events.find(eid); it != replayed.Events.end()) p.ItemCount = it->second.ItemCount;
          next.Events[eid] = p;
        }
        next.Start = false;
        next.Complete = sorter.Complete;
        auto got = sorter.Get();
        if (got.err) {
          return {std::make_shared<vesk::Envelope>(), next, got.err};
        }
        if (replayed.Equals(caller)) {
          // The fragment after the caller's position. Its last flag says
          // whether the envelope is complete with it.
          vesk::Envelope current(*got.fragment);
          current.set_last(sorter.Complete);
          auto out = std::make_shared<vesk::Envelope>();
          out->set_id(current.id());
          out->set_last(current.last());
          if (auto err = api::Merge(out.get(), current)) return {nullptr, caller, err};
          return {out, next, {}};
        }
        if (sorter.Complete) return {std::make_shared<vesk::Envelope>(), next, {}};
        replayed = std::move(next);
      }
    }
    auto ex = tx.Exec("SELECT EXISTS(SELECT 1 FROM envelope_storage WHERE envelope_id = $1 LIMIT 1)", {id});
    if (ex[0][0].as<bool>()) return {std::make_shared<vesk::Envelope>(), caller, {}};
    return {nullptr, caller, storage::NewNoSuchIDError(storage::kDatatypeEnvelope, id)};
  } catch (const utils::Exception& e) {
    return {nullptr, caller, e.error()};
  }
}

void EnvelopeStorageNG::Purge(const utils::Context& ctx, const storage::EnvelopeFilter& filter) {
  auto last = std::make_shared<int64_t>(0);
  EnvelopePurgeStages stages;
  stages.list_page = [this, last](const utils::Context& c, size_t limit,
                                  const std::function<bool(const api::UUID&)>& put) -> size_t {
    auto tx = MustBegin(c);
    // By key, not by offset: rows deleted meanwhile do not shift the pages.
    PagedRows rows(tx, "SELECT id, envelope_id FROM envelope_storage WHERE id > $1 ORDER BY id LIMIT $2",
                   {*last, static_cast<int64_t>(limit)}, 10000);
    size_t n = 0;
    while (rows.Next()) {
      ++n;
      *last = rows.row()[0].as<int64_t>();
      if (!put(api::UUIDFromString(rows.row()[1].c_str()).value())) break;
    }
    tx.BlindRollback();
    return n;
  };
  stages.delete_ids = [this](const utils::Context& c, const std::vector<api::UUID>& ids) {
    auto tx = MustBegin(c);
    std::vector<std::string> texts;
    texts.reserve(ids.size());
    for (const auto& id : ids) texts.push_back(id.String());
    sqldb::TextArray arr(texts);
    tx.Exec("DELETE FROM envelope_storage WHERE envelope_id = ANY ($1)", {arr});
    tx.Exec("DELETE FROM envelope_storage_data WHERE envelope_id = ANY ($1)", {arr});
    tx.MustCommit();
  };
  RunEnvelopePurge(ctx, filter, stages, purge_limits_);
}

utils::Result<storage::StorageStatEntries> EnvelopeStorageNG::Stat(const utils::Context& ctx) {
  try {
    auto tx = MustBegin(ctx);
    uint64_t count = 0;
    if (auto err = table_size_.Count(tx, &count)) return err;
    auto r = tx.Exec(
        "SELECT pg_total_relation_size('envelope_storage') + pg_total_relation_size('envelope_storage_data')");
    vesk::control::StorageStat_Entry e;
    e.set_name("default");
    e.set_type(vesk::control::ENVELOPE);
    e.set_implementation("pg-ng");
    e.set_count(count);
    e.set_estimatedsize(r[0][0].as<uint64_t>());
    return storage::StorageStatEntries{e};
  } catch (const utils::Exception& e) {
    return e.error();
  }
}

}  // namespace vesk::sqlstorage
