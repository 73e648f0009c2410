// The thirteen row mappers. They share one shape: a list of field specs in
// FieldList order (column, filter name, how the field is written and read)
// and a key spec; MapperImpl turns that into the mapper operations.
#include <fmt/format.h>

#include <functional>
#include <limits>
#include <type_traits>
#include <optional>

#include "client/api/enum_text.h"
#include "storage/sql/model/model.h"

namespace vesk::sqlmodel {
namespace {

using sqldb::Field;
using sqldb::Param;

// Describes one column of a mapper. Scan uses `parse` when it is set and `read` otherwise, so a
// finished spec needs one of the two. `write` may stay empty only for the key, which SQLValues
// skips before it would call it.
template <class R>
struct FieldSpec {
  // Looked up in the table description when the mapper is built, and used as the map key in the
  // result of SQLValues.
  std::string column;
  std::string field;  // the record field name that selects it; "" for the key
  // May fail, as an enumeration value without a text form does; SQLValues then returns that error
  // instead of a partial map.
  std::function<utils::Result<Param>(const R&)> write;
  // Columns read straight into the record.
  std::function<void(const Field&, R&)> read;
  // Enumeration columns: the text is kept and parsed once the row is read.
  std::function<utils::Error(std::string_view, R&)> parse;
};

// Describes how a record's primary key is tested, bound and read. It is kept apart from the field
// list because the key is written under its own rule: whenever it is set, whatever names the
// caller asked for.
template <class R>
struct KeySpec {
  bool autoinc = false;
  // Tells whether the record has a key yet; when it returns false, SQLValues leaves the key column
  // out.
  std::function<bool(const R&)> set;
  std::function<Param(const R&)> value;
  // Serves two paths: ScanPKey calls it on a single-column row, and FillKeyReaders copies it into
  // the field list so that Scan can read the key among the other columns.
  std::function<void(const Field&, R&)> scan;
  std::function<void(R&, int64_t)> load;  // auto-increment keys only
};

// Field readers raise; Scan turns what they raise into its result.
std::string ReadText(const Field& f) { return f.as<std::string>(); }

// Refuses NULL with a message naming the column, then parses the text form. Both failures are
// thrown, because the readers have no return value to carry an error; columns that may be NULL
// must test for it before calling this.
api::UUID ReadUUID(const Field& f) {
  if (f.is_null()) throw utils::Exception("UUID: invalid type for scan: NULL in column " + std::string(f.name()));
  api::UUID u;
  auto err = u.SetString(f.c_str());
  if (err) throw utils::Exception(err);
  return u;
}

// C is deduced separately from R because &R::Name has the type of the class that declares the
// member, which may be a base of R. R appears in no argument and must be given explicitly, as in
// Text<R>(...). The other field helpers follow the same pattern.
template <class R, class C>
FieldSpec<R> Text(const char* col, const char* name, std::string C::*m) {
  return {col, name, [m](const R& r) -> utils::Result<Param> { return Param(r.*m); },
          [m](const Field& f, R& r) { r.*m = ReadText(f); }, nullptr};
}

template <class R, class C>
FieldSpec<R> Bool(const char* col, const char* name, bool C::*m) {
  return {col, name, [m](const R& r) -> utils::Result<Param> { return Param(r.*m); },
          [m](const Field& f, R& r) { r.*m = f.as<bool>(); }, nullptr};
}

// Read as 64 bits and checked against the field's range (the client does
// not check narrower types).
template <class I>
I ReadInt(const Field& f) {
  using Wide = std::conditional_t<std::is_signed_v<I>, int64_t, uint64_t>;
  // Wide has the same signedness as I, so the comparisons below do not mix signed and unsigned
  // values. For an int32_t field, 3000000000 fits in the int64_t read here, exceeds 2147483647 and
  // is thrown as out of range instead of wrapping to a negative number.
  Wide v = f.as<Wide>();
  if (v < std::numeric_limits<I>::min() || v > std::numeric_limits<I>::max()) {
    throw utils::Exception(fmt::format("value {} out of range for column {}", v, f.name()));
  }
  // The value is known to fit by now, so the cast loses nothing.
  return static_cast<I>(v);
}

template <class R, class C, class I>
FieldSpec<R> Int(const char* col, const char* name, I C::*m) {
  return {col, name, [m](const R& r) -> utils::Result<Param> { return Param(static_cast<int64_t>(r.*m)); },
          [m](const Field& f, R& r) { r.*m = ReadInt<I>(f); }, nullptr};
}

template <class R, class C>
FieldSpec<R> UUIDField(const char* col, const char* name, api::UUID C::*m) {
  return {col, name, [m](const R& r) -> utils::Result<Param> { return Param(r.*m); },
          [m](const Field& f, R& r) { r.*m = ReadUUID(f); }, nullptr};
}

template <class R, class C>
FieldSpec<R> NullableUUIDField(const char* col, const char* name, NullableUUID C::*m) {
  // An invalid value is bound as a default-constructed Param, so the UUID member is not looked at
  // unless Valid is true.
  return {col, name,
          [m](const R& r) -> utils::Result<Param> { return (r.*m).Valid ? Param((r.*m).UUID) : Param(); },
          [m](const Field& f, R& r) {
            // NULL has to be handled here, since ReadUUID throws on it. Assigning a whole new
            // value also clears an id left in a record that is being reused.
            if (f.is_null()) {
              r.*m = NullableUUID{};
            } else {
              // Text that is not a UUID still throws, so it cannot pass for an absent value.
              r.*m = NullableUUID{ReadUUID(f), true};
            }
          },
          nullptr};
}

template <class R, class C>
FieldSpec<R> NullUUIDField(const char* col, const char* name, uuid::NullUUID C::*m) {
  // Unlike NullableUUIDField, this leaves the NULL handling to the uuid type: its Value() gives
  // what is bound, and its Scan() takes what was read.
  return {col, name, [m](const R& r) -> utils::Result<Param> { return Param((r.*m).Value()); },
          [m](const Field& f, R& r) {
            // Stays default-constructed for a NULL column; otherwise it receives a copy of the
            // column's text.
            uuid::DBValue v;
            if (!f.is_null()) v = std::string(f.c_str());
            auto err = (r.*m).Scan(v);
            // Scan reports failure by return value, so it is rethrown to reach the handler in
            // MapperImpl::Scan like the other readers' errors.
            if (err) throw utils::Exception(err);
          },
          nullptr};
}

template <class R, class C>
FieldSpec<R> TimeField(const char* col, const char* name, utils::Time C::*m) {
  return {col, name, [m](const R& r) -> utils::Result<Param> { return Param(r.*m); },
          [m](const Field& f, R& r) { r.*m = sqldb::ReadTime(f); }, nullptr};
}

template <class R, class C>
FieldSpec<R> NullTimeField(const char* col, const char* name, sqldb::NullTime C::*m) {
  // Value() is returned as the result itself, so the NULL decision lies with NullTime, which is
  // likewise handed the raw field on reading.
  return {col, name, [m](const R& r) -> utils::Result<Param> { return (r.*m).Value(); },
          [m](const Field& f, R& r) { (r.*m).Scan(f); }, nullptr};
}

template <class R, class C>
FieldSpec<R> BytesField(const char* col, const char* name, std::string C::*m) {
  // The record member is a std::string, just as for Text; the Bytes wrapper is what makes it bind
  // as binary data. Choosing the wrong helper therefore compiles, so match it to the column's
  // type.
  return {col, name, [m](const R& r) -> utils::Result<Param> { return Param(sqldb::Bytes(r.*m)); },
          [m](const Field& f, R& r) { r.*m = sqldb::ReadBytes(f); }, nullptr};
}

// A credential column: bound as usual, never shown by the statement log.
template <class R, class C>
FieldSpec<R> SecretText(const char* col, const char* name, std::string C::*m) {
  // Only the bound value is wrapped; on reading, the record receives the plain text.
  return {col, name, [m](const R& r) -> utils::Result<Param> { return Param(sqldb::Secret(r.*m)); },
          [m](const Field& f, R& r) { r.*m = ReadText(f); }, nullptr};
}

// A bus enumeration in its upper-case text form.
template <class R, class C, class E>
FieldSpec<R> Enum(const char* col, const char* name, E C::*m) {
  // Leaves `read` empty and sets `parse`, which sends the column through the second pass of Scan.
  // A value that MarshalText rejects becomes the error of SQLValues.
  return {col, name,
          [m](const R& r) -> utils::Result<Param> {
            auto t = api::MarshalText(r.*m);
            if (!t.ok()) return t.error();
            return Param(t.value());
          },
          nullptr, [m](std::string_view text, R& r) { return api::UnmarshalText(text, &(r.*m)); }};
}

template <class R, class C>
FieldSpec<R> Reception(const char* col, const char* name, storage::EnvelopeStorageReceptionStatus C::*m) {
  // Works like Enum, but with the storage module's own text conversion, because this status is not
  // one of the bus enumerations. The record keeps its previous status when the text is rejected.
  return {col, name, [m](const R& r) -> utils::Result<Param> { return Param(storage::Text(r.*m)); }, nullptr,
          [m](std::string_view text, R& r) -> utils::Error {
            auto v = storage::ParseEnvelopeStorageReceptionStatus(text);
            if (!v.ok()) return v.error();
            r.*m = v.value();
            return {};
          }};
}

// The level of a log entry: its number, not its name.
template <class R, class C>
FieldSpec<R> LevelNumber(const char* col, const char* name, vesk::LogLevel C::*m) {
  // The number is bound as decimal text, so a level whose value is 3 is sent as "3", and it is
  // read back as an int. It uses `read`, not `parse`, because no enumeration name is involved.
  return {col, name, [m](const R& r) -> utils::Result<Param> { return Param(std::to_string(static_cast<int>(r.*m))); },
          [m](const Field& f, R& r) { r.*m = static_cast<vesk::LogLevel>(f.as<int>()); }, nullptr};
}

// For records whose key is a UUID under a name other than ID, such as ProcessState. A zero UUID
// counts as not set. There is no `load`, so LoadAutoIncrementPKeyValue returns an error for such a
// record.
template <class R>
KeySpec<R> UUIDKey(api::UUID R::*m) {
  return {false, [m](const R& r) { return !(r.*m).IsZero(); }, [m](const R& r) { return Param(r.*m); },
          [m](const Field& f, R& r) { r.*m = ReadUUID(f); }, nullptr};
}

// The same rules as UUIDKey for records whose key member is called ID; `load` is empty here too.
template <class R>
KeySpec<R> BaseKey() {
  return {false, [](const R& r) { return !r.ID.IsZero(); }, [](const R& r) { return Param(r.ID); },
          [](const Field& f, R& r) { r.ID = ReadUUID(f); }, nullptr};
}

// An ID of 0 means not yet numbered: SQLValues then omits the column, and the generated number can
// be put into the record afterwards, either by ScanPKey from a returned row or by
// LoadAutoIncrementPKeyValue.
template <class R>
KeySpec<R> AutoKey() {
  return {true, [](const R& r) { return r.ID != 0; }, [](const R& r) { return Param(r.ID); },
          [](const Field& f, R& r) { r.ID = f.as<int64_t>(); }, [](R& r, int64_t v) { r.ID = v; }};
}

// Must be called from inside a catch block, where current_exception() refers to the exception
// being handled.
utils::Error Caught() { return utils::ErrorFromException(std::current_exception()); }

// Implements the Mapper operations for record type R by walking the specs. Nothing changes after
// construction, and each record comes in as an argument. Operations that take a record first check
// its type through As<R>() and return an error on a mismatch, so the specs see only an R.
template <class R>
class MapperImpl : public Mapper {
 public:
  // The table is kept by reference and must outlive the mapper; the other arguments are moved in.
  MapperImpl(std::string record, const TableDesc& table, std::string key_column, KeySpec<R> key,
             std::vector<FieldSpec<R>> fields)
      : record_(std::move(record)),
        table_(table),
        key_column_(std::move(key_column)),
        key_(std::move(key)),
        fields_(std::move(fields)) {
    // Reads the member fields_, since the parameter `fields` has been moved from. Building refs_
    // in the same order is what lets Scan match columns by position alone.
    for (const auto& f : fields_) refs_.emplace_back(table_.Column(f.column));
  }

  std::string Name() const override { return "model/" + record_; }
  const TableDesc& Table() const override { return table_; }
  std::type_index StructType() const override { return typeid(R); }
  const std::vector<ColumnRef>& FieldList() const override { return refs_; }

  // Works in two passes: plain columns go straight into the record while enumeration texts are set
  // aside, then those texts are parsed. A failure in either pass leaves the record partly filled,
  // so callers must not use it after an error.
  utils::Error Scan(const sqldb::Row& row, RecordRef rec) const override {
    R* r = rec.As<R>();
    if (r == nullptr) return WrongType(rec.type());
    // One slot per field. An empty optional marks a column that is not an enumeration, which keeps
    // it distinct from an enumeration column whose text is empty.
    std::vector<std::optional<std::string>> enums(fields_.size());
    try {
      for (size_t i = 0; i < fields_.size(); ++i) {
        // Position i of the row must hold column i of FieldList; names are not compared. at()
        // checks the bounds, so a row with too few columns ends in the handler below.
        const Field f = row.at(static_cast<pqxx::row::size_type>(i));
        if (fields_[i].parse) {
          // NULL reads as the empty text, which no enumeration accepts.
          enums[i] = f.is_null() ? std::string() : std::string(f.c_str());
        } else {
          fields_[i].read(f, *r);
        }
      }
    } catch (...) {
      return Caught();
    }
    // Reached only when every column could be read, so a read error takes precedence over a bad
    // enumeration text, even one in an earlier column. Among bad texts, the first in field order
    // is reported.
    for (size_t i = 0; i < fields_.size(); ++i) {
      if (!enums[i]) continue;
      if (auto err = fields_[i].parse(*enums[i], *r)) return err;
    }
    return {};
  }

  utils::Error ScanPKey(const sqldb::Row& row, RecordRef rec) const override {
    R* r = rec.As<R>();
    if (r == nullptr) return WrongType(rec.type());
    try {
      // The key is at position 0 here whatever its place in FieldList: Account's id is at index 8
      // in a full row but at index 0 in a row holding just the returned key.
      key_.scan(row.at(0), *r);
    } catch (...) {
      return Caught();
    }
    return {};
  }

  // With names {"Status"} and an Account whose ID is set, the result holds "id" and "status"; with
  // a zero ID it holds "status" alone. An empty list selects every field.
  utils::Result<Values> SQLValues(ConstRecordRef rec, const std::vector<std::string>& names) const override {
    const R* r = rec.As<R>();
    if (r == nullptr) return WrongType(rec.type());
    Values out;
    // Not subject to `names`, so a caller that limits the fields still receives the key.
    if (key_.set(*r)) out.emplace(key_column_, key_.value(*r));
    for (const auto& f : fields_) {
      if (f.field.empty()) continue;  // the key, put above when set
      // Compares record field names, not column names: "CSROrigin" selects csr_origin, while
      // "csr_origin" selects nothing. A name that matches no field is ignored without an error.
      if (!names.empty() && std::find(names.begin(), names.end(), f.field) == names.end()) continue;
      auto v = f.write(*r);
      if (!v.ok()) return v.error();
      out.emplace(f.column, std::move(v).value());
    }
    return out;
  }

  // Returns the key as it stands, without asking key_.set; a caller that needs a key already
  // assigned has to check that itself.
  utils::Result<sqldb::Params> PKey(ConstRecordRef rec) const override {
    const R* r = rec.As<R>();
    if (r == nullptr) return Mismatch(rec.type());
    return sqldb::Params{key_.value(*r)};
  }

  bool AutoIncrementPKey() const override { return key_.autoinc; }

  utils::Error LoadAutoIncrementPKeyValue(RecordRef rec, int64_t v) const override {
    R* r = rec.As<R>();
    if (r == nullptr) return Mismatch(rec.type());
    // `load` is set by AutoKey alone. Calling an empty std::function would throw, so UUID-keyed
    // records are answered with an error here.
    if (!key_.load) return utils::Error::New(record_ + " has no auto increment column in its pkey");
    key_.load(*r, v);
    return {};
  }

 private:
  utils::Error WrongType(std::type_index got) const {
    // The doubled braces are fmt's escape for literal ones: an Account mapper given an Actor
    // reports "Expected &Account{}, got" followed by the Actor's type name.
    return utils::Error::New(
        fmt::format("Wrong struct type passed to the mapper. Expected &{}{{}}, got {}", record_, TypeName(got)));
  }
  utils::Error Mismatch(std::type_index got) const {
    return utils::Error::New(fmt::format("type mismatch: expected {}, got {}", TypeName(typeid(R)), TypeName(got)));
  }

  std::string record_;
  const TableDesc& table_;
  std::string key_column_;
  KeySpec<R> key_;
  // Its order is the column order of FieldList and Scan; refs_ runs parallel to it.
  std::vector<FieldSpec<R>> fields_;
  std::vector<ColumnRef> refs_;
};

// The key's own spec in the field list (written through the key spec).
template <class R>
FieldSpec<R> Key(const char* col) {
  // The empty field name marks this entry as the key for FillKeyReaders and SQLValues. It has no
  // reader until FillKeyReaders supplies one, so a field list containing it must go through
  // MakeMapper.
  return {col, "", nullptr, nullptr, nullptr};
}

// Gives the key's entry the key spec's reader, so Scan needs no special case for it. Entries with
// a field name are left alone.
template <class R>
void FillKeyReaders(std::vector<FieldSpec<R>>& fields, const KeySpec<R>& key) {
  for (auto& f : fields) {
    if (f.field.empty()) f.read = key.scan;
  }
}

template <class R>
const MapperImpl<R>& MakeMapper(std::string record, const TableDesc& table, std::string key_column, KeySpec<R> key,
                                std::vector<FieldSpec<R>> fields) {
  // Must come before the construction below, which moves both the fields and the key spec away.
  FillKeyReaders(fields, key);
  // Stateless and immutable: one instance for the program's life.
  return *new MapperImpl<R>(std::move(record), table, std::move(key_column), std::move(key), std::move(fields));
}

}  // namespace

// The static is initialised on the first call, which the language makes safe across threads, and
// later calls return the same object. Its address can therefore be kept, as Meta::Register does.
// The other mapper functions work the same way.
const Mapper& AccountMapper() {
  using R = Account;
  static const Mapper& m = MakeMapper<R>("Account", AccountTable(), "id", BaseKey<R>(),
                                         {
                                             Text<R>("name", "Name", &R::Name),
                                             Text<R>("description", "Description", &R::Description),
                                             Enum<R>("type", "Type", &R::Type),
                                             Enum<R>("status", "Status", &R::Status),
                                             Text<R>("csr", "CSR", &R::CSR),
                                             Enum<R>("csr_origin", "CSROrigin", &R::CSROrigin),
                                             Text<R>("cert", "Cert", &R::Cert),
                                             SecretText<R>("api_key", "APIKey", &R::APIKey),
                                             Key<R>("id"),
                                             TimeField<R>("created_at", "CreatedAt", &R::CreatedAt),
                                             NullTimeField<R>("updated_at", "UpdatedAt", &R::UpdatedAt),
                                         });
  return m;
}

// The list order is the select order, so the key's entry may stand anywhere: here id is at index
// 10, after config. Only account_id and updated_at have readers that accept a missing value by
// type.
const Mapper& ActorMapper() {
  using R = Actor;
  static const Mapper& m = MakeMapper<R>("Actor", ActorTable(), "id", BaseKey<R>(),
                                         {
                                             Text<R>("name", "Name", &R::Name),
                                             Text<R>("description", "Description", &R::Description),
                                             NullableUUIDField<R>("account_id", "AccountID", &R::AccountID),
                                             Enum<R>("kind", "Kind", &R::Kind),
                                             Text<R>("role", "Role", &R::Role),
                                             Enum<R>("status", "Status", &R::Status),
                                             Bool<R>("online", "Online", &R::Online),
                                             Bool<R>("unresponsive", "Unresponsive", &R::Unresponsive),
                                             TimeField<R>("last_seen", "LastSeen", &R::LastSeen),
                                             Text<R>("config", "Config", &R::Config),
                                             Key<R>("id"),
                                             TimeField<R>("created_at", "CreatedAt", &R::CreatedAt),
                                             NullTimeField<R>("updated_at", "UpdatedAt", &R::UpdatedAt),
                                         });
  return m;
}

// The status goes through Reception, not Enum, because its type belongs to the storage module.
const Mapper& EnvelopeMapper() {
  using R = Envelope;
  static const Mapper& m = MakeMapper<R>("Envelope", EnvelopeTable(), "id", BaseKey<R>(),
                                         {
                                             Bool<R>("types_known", "TypesKnown", &R::TypesKnown),
                                             Text<R>("event_ids", "EventIDs", &R::EventIDs),
                                             Reception<R>("status", "Status", &R::Status),
                                             Text<R>("error", "Error", &R::Error),
                                             Key<R>("id"),
                                             TimeField<R>("created_at", "CreatedAt", &R::CreatedAt),
                                             NullTimeField<R>("updated_at", "UpdatedAt", &R::UpdatedAt),
                                         });
  return m;
}

// The integer id is the row's key, while event_id is a separate UUID column; SQLValues omits the
// former as long as it is 0.
const Mapper& EventMapper() {
  using R = Event;
  static const Mapper& m = MakeMapper<R>("Event", EventTable(), "id", AutoKey<R>(),
                                         {
                                             Key<R>("id"),
                                             UUIDField<R>("envelope_id", "EnvelopeID", &R::EnvelopeID),
                                             UUIDField<R>("event_id", "EventID", &R::EventID),
                                             Text<R>("event_type", "EventType", &R::EventType),
                                             Reception<R>("status", "Status", &R::Status),
                                             Int<R>("item_count", "ItemCount", &R::ItemCount),
                                             Int<R>("checksum", "Checksum", &R::Checksum),
                                             Text<R>("validator", "Validator", &R::Validator),
                                         });
  return m;
}

// event_id is an integer here, unlike the UUID column of the same name in Event. The column index_
// is selected by the field name "Index".
const Mapper& ItemMapper() {
  using R = Item;
  static const Mapper& m = MakeMapper<R>("Item", ItemTable(), "id", AutoKey<R>(),
                                         {
                                             Key<R>("id"),
                                             Int<R>("event_id", "EventID", &R::EventID),
                                             Int<R>("batch", "Batch", &R::Batch),
                                             Int<R>("index_", "Index", &R::Index),
                                             BytesField<R>("data", "Data", &R::Data),
                                         });
  return m;
}

// The three ids may be NULL, so an entry need not belong to an envelope, actor or process. The
// text column is bound as bytes although the record holds it in a std::string.
const Mapper& LogEntryMapper() {
  using R = LogEntry;
  static const Mapper& m = MakeMapper<R>("LogEntry", LogEntryTable(), "id", AutoKey<R>(),
                                         {
                                             Key<R>("id"),
                                             NullUUIDField<R>("envelope_id", "EnvelopeID", &R::EnvelopeID),
                                             NullUUIDField<R>("actor_id", "ActorID", &R::ActorID),
                                             NullUUIDField<R>("process_id", "ProcessID", &R::ProcessID),
                                             Text<R>("node_id", "NodeID", &R::NodeID),
                                             TimeField<R>("time", "Time", &R::Time),
                                             LevelNumber<R>("level", "Level", &R::Level),
                                             BytesField<R>("text", "Text", &R::Text),
                                         });
  return m;
}

// The edges are stored and returned as text exactly as the record holds them; the mapper does not
// look inside.
const Mapper& PipelineMapper() {
  using R = Pipeline;
  static const Mapper& m = MakeMapper<R>("Pipeline", PipelineTable(), "id", BaseKey<R>(),
                                         {
                                             Text<R>("name", "Name", &R::Name),
                                             Text<R>("version", "Version", &R::Version),
                                             Text<R>("description", "Description", &R::Description),
                                             Enum<R>("status", "Status", &R::Status),
                                             Text<R>("edges", "Edges", &R::Edges),
                                             Key<R>("id"),
                                             TimeField<R>("created_at", "CreatedAt", &R::CreatedAt),
                                             NullTimeField<R>("updated_at", "UpdatedAt", &R::UpdatedAt),
                                         });
  return m;
}

// The type column is plain text here, not an enumeration as in Account, so Scan accepts whatever
// string it contains.
const Mapper& GraphNodeMapper() {
  using R = GraphNode;
  static const Mapper& m = MakeMapper<R>(
      "GraphNode", GraphNodeTable(), "id", AutoKey<R>(),
      {
          Key<R>("id"),
          UUIDField<R>("pipeline_id", "PipelineID", &R::PipelineID),
          Text<R>("node_id", "NodeID", &R::NodeID),
          Text<R>("type", "Type", &R::Type),
          Text<R>("actor_ids", "ActorIDs", &R::ActorIDs),
          Text<R>("actors", "Actors", &R::Actors),
          Text<R>("roles", "Roles", &R::Roles),
          Bool<R>("role_broadcast", "RoleBroadcast", &R::RoleBroadcast),
          Text<R>("source_match_event_types", "SourceMatchEventTypes", &R::SourceMatchEventTypes),
          Bool<R>("source_match_by_actor", "SourceMatchByActor", &R::SourceMatchByActor),
          Text<R>("inputs", "Inputs", &R::Inputs),
          Text<R>("outputs", "Outputs", &R::Outputs),
      });
  return m;
}

// group_id and replay_of may be NULL; the other UUID columns go through ReadUUID directly, so a
// NULL in one of them makes Scan fail.
const Mapper& ProcessMapper() {
  using R = Process;
  static const Mapper& m =
      MakeMapper<R>("Process", ProcessTable(), "id", BaseKey<R>(),
                    {
                        NullableUUIDField<R>("group_id", "GroupID", &R::GroupID),
                        UUIDField<R>("trigger_emitter_id", "TriggerEmitterID", &R::TriggerEmitterID),
                        UUIDField<R>("trigger_envelope_id", "TriggerEnvelopeID", &R::TriggerEnvelopeID),
                        NullableUUIDField<R>("replay_of", "ReplayOf", &R::ReplayOf),
                        UUIDField<R>("pipeline_id", "PipelineID", &R::PipelineID),
                        Text<R>("source_node_id", "SourceNodeID", &R::SourceNodeID),
                        Text<R>("source_slot_id", "SourceSlotID", &R::SourceSlotID),
                        Key<R>("id"),
                        TimeField<R>("created_at", "CreatedAt", &R::CreatedAt),
                        NullTimeField<R>("updated_at", "UpdatedAt", &R::UpdatedAt),
                    });
  return m;
}

// The process and envelope ids are required UUIDs, whereas the route's own key is a generated
// integer, the kind of number RouteTarget keeps in route_id.
const Mapper& RouteMapper() {
  using R = Route;
  static const Mapper& m = MakeMapper<R>("Route", RouteTable(), "id", AutoKey<R>(),
                                         {
                                             Key<R>("id"),
                                             UUIDField<R>("process_id", "ProcessID", &R::ProcessID),
                                             Text<R>("source", "Source", &R::Source),
                                             UUIDField<R>("envelope_id", "EnvelopeID", &R::EnvelopeID),
                                         });
  return m;
}

// Mixes both kinds of id: route_id is read with a range check as an integer, actor_id is parsed as
// a UUID.
const Mapper& RouteTargetMapper() {
  using R = RouteTarget;
  static const Mapper& m = MakeMapper<R>("RouteTarget", RouteTargetTable(), "id", AutoKey<R>(),
                                         {
                                             Key<R>("id"),
                                             Int<R>("route_id", "RouteID", &R::RouteID),
                                             UUIDField<R>("actor_id", "ActorID", &R::ActorID),
                                             Text<R>("node_id", "NodeID", &R::NodeID),
                                             Text<R>("input", "Input", &R::Input),
                                         });
  return m;
}

// process_id is required here, in contrast to LogEntry, where the column of that name may be NULL.
const Mapper& ProcessLogEntryMapper() {
  using R = ProcessLogEntry;
  static const Mapper& m =
      MakeMapper<R>("ProcessLogEntry", ProcessLogEntryTable(), "id", AutoKey<R>(),
                    {
                        Key<R>("id"),
                        TimeField<R>("timestamp", "Timestamp", &R::Timestamp),
                        UUIDField<R>("process_id", "ProcessID", &R::ProcessID),
                        Text<R>("data", "Data", &R::Data),
                        Bool<R>("log_processed", "LogProcessed", &R::LogProcessed),
                        Bool<R>("processing_error", "ProcessingError", &R::ProcessingError),
                    });
  return m;
}

// Keyed by process_id instead of an id of its own, so the key column name, the key spec and the
// Key entry must all refer to that column. Passing "ProcessID" to SQLValues selects nothing,
// because the key is included whenever it is set. pm_level is stored as enumeration text, unlike
// the numeric level of LogEntry.
const Mapper& ProcessStateMapper() {
  using R = ProcessState;
  static const Mapper& m =
      MakeMapper<R>("ProcessState", ProcessStateTable(), "process_id", UUIDKey<R>(&R::ProcessID),
                    {
                        Key<R>("process_id"),
                        Enum<R>("status", "Status", &R::Status),
                        TimeField<R>("status_changed", "StatusChanged", &R::StatusChanged),
                        Text<R>("status_reason", "StatusReason", &R::StatusReason),
                        Text<R>("node_states", "NodeStates", &R::NodeStates),
                        TimeField<R>("node_states_changed", "NodeStatesChanged", &R::NodeStatesChanged),
                        NullableUUIDField<R>("response", "Response", &R::Response),
                        Bool<R>("result_acked", "ResultAcked", &R::ResultAcked),
                        Enum<R>("pm_level", "PMLevel", &R::PMLevel),
                        Enum<R>("pm_status", "PMStatus", &R::PMStatus),
                        Text<R>("pm_comment", "PMComment", &R::PMComment),
                        TimeField<R>("pm_changed", "PMChanged", &R::PMChanged),
                    });
  return m;
}

}  // namespace vesk::sqlmodel
