#pragma once
// Row mappers: stateless objects that know a row record's table and turn a
// record into column values, a result row into a record and a key into a
// WHERE condition. Records are plain structs; mappers see them through a
// RecordRef, which carries the record's type so that a record of another
// type is refused.
#include <map>
#include <string>
#include <typeindex>
#include <type_traits>
#include <typeinfo>
#include <vector>

#include "storage/sql/db/params.h"
#include "storage/sql/db/rows.h"
#include "storage/sql/model/query.h"
#include "storage/sql/model/table.h"
#include "utils/error.h"

namespace vesk::sqlmodel {

class RecordRef;
class ConstRecordRef;
template <class R>
concept RowRecord = !std::is_same_v<std::remove_cv_t<R>, RecordRef> && !std::is_same_v<std::remove_cv_t<R>, ConstRecordRef>;

// A reference to a record of any row-record type.
class RecordRef {
 public:
  template <RowRecord R>
  RecordRef(R& r) : p_(&r), type_(typeid(R)) {}  // NOLINT: implicit on purpose
  std::type_index type() const { return type_; }
  template <class R>
  R* As() const {
    return type_ == std::type_index(typeid(R)) ? static_cast<R*>(p_) : nullptr;
  }

 private:
  friend class ConstRecordRef;
  void* p_;
  std::type_index type_;
};

class ConstRecordRef {
 public:
  template <RowRecord R>
  ConstRecordRef(const R& r) : p_(&r), type_(typeid(R)) {}  // NOLINT: implicit on purpose
  ConstRecordRef(RecordRef r) : p_(r.p_), type_(r.type_) {}  // NOLINT
  std::type_index type() const { return type_; }
  template <class R>
  const R* As() const {
    return type_ == std::type_index(typeid(R)) ? static_cast<const R*>(p_) : nullptr;
  }

 private:
  const void* p_;
  std::type_index type_;
};

// Readable name of a type ("vesk::sqlmodel::Actor").
std::string TypeName(std::type_index t);

// Column name to the value to write; its order carries no meaning.
using Values = std::map<std::string, sqldb::Param>;

class Mapper {
 public:
  virtual ~Mapper() = default;

  const Mapper& GetMapper() const { return *this; }
  // "model/" followed by the record's name.
  virtual std::string Name() const = 0;
  virtual const TableDesc& Table() const = 0;
  virtual std::type_index StructType() const = 0;
  // Every column, in the order Scan reads them: the select list of every
  // query on the table.
  virtual const std::vector<ColumnRef>& FieldList() const = 0;
  // Reads a row whose columns are FieldList's, in that order.
  virtual utils::Error Scan(const sqldb::Row& row, RecordRef rec) const = 0;
  // Reads the row's only column (a returned key) into the record's key.
  virtual utils::Error ScanPKey(const sqldb::Row& row, RecordRef rec) const = 0;
  // The values to write: the key when set, and every other column whose
  // record field name is in `fields` (all when `fields` is empty).
  virtual utils::Result<Values> SQLValues(ConstRecordRef rec, const std::vector<std::string>& fields = {}) const = 0;
  virtual utils::Result<sqldb::Params> PKey(ConstRecordRef rec) const = 0;
  // key = first value (bound, or used as it is when it is an expression).
  utils::Result<Expr> PKeyClause(const std::vector<Expr>& values) const;
  utils::Result<Expr> PKeyClause(const sqldb::Params& values) const;
  virtual bool AutoIncrementPKey() const = 0;
  virtual utils::Error LoadAutoIncrementPKeyValue(RecordRef rec, int64_t v) const = 0;

  // The key column's reference.
  ColumnRef PKeyColumn() const;
};

}  // namespace vesk::sqlmodel
