#pragma once
// A small typed query builder. Statements are made of SQL written in this
// code (identifiers from the table descriptions, keywords, operators) and of
// bound values, which only ever become placeholders ($1, $2, ...): no value
// is spliced into SQL text.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "client/api/enum_text.h"
#include "storage/sql/db/params.h"
#include "storage/sql/db/raw_sql.h"
#include "storage/sql/model/table.h"
#include "utils/error.h"

namespace vesk::sqlmodel {

// An SQL expression: trusted text pieces and bound values.
class Expr {
 public:
  Expr() = default;
  // SQL text written in the program (never text that came from outside).
  static Expr SQL(std::string text);
  // A bound value: rendered as its placeholder.
  static Expr Value(sqldb::Param p);

  bool empty() const { return parts_.empty(); }
  Expr& Append(std::string_view text);
  Expr& Append(const Expr& e);
  Expr& AppendValue(sqldb::Param p);

  // Appends the text to `sql`, numbering placeholders after those already
  // in `params`, and the values to `params`.
  void Render(std::string& sql, sqldb::Params& params) const;
  // A statement of this expression alone.
  sqldb::Statement Build() const;

 private:
  std::vector<std::variant<std::string, sqldb::Param>> parts_;
};

// Conditions joined with AND / OR, each in parentheses. An empty list gives
// TRUE (AND) or FALSE (OR).
Expr And(const std::vector<Expr>& conds);
Expr Or(const std::vector<Expr>& conds);
Expr Not(const Expr& cond);
inline Expr operator&&(const Expr& a, const Expr& b) { return And({a, b}); }
inline Expr operator||(const Expr& a, const Expr& b) { return Or({a, b}); }

// A reference to one column of a table description: "table"."column".
class ColumnRef {
 public:
  ColumnRef() = default;
  explicit ColumnRef(const ColumnDesc* desc) : desc_(desc) {}

  const ColumnDesc& desc() const { return *desc_; }
  const std::string& name() const { return desc_->name; }
  // The qualified, quoted name.
  Expr Ref() const;
  operator Expr() const { return Ref(); }

  Expr Eq(sqldb::Param v) const { return Op("=", std::move(v)); }
  Expr Neq(sqldb::Param v) const { return Op("<>", std::move(v)); }
  Expr Lt(sqldb::Param v) const { return Op("<", std::move(v)); }
  Expr Lte(sqldb::Param v) const { return Op("<=", std::move(v)); }
  Expr Gt(sqldb::Param v) const { return Op(">", std::move(v)); }
  Expr Gte(sqldb::Param v) const { return Op(">=", std::move(v)); }
  Expr Like(sqldb::Param v) const { return Op("LIKE", std::move(v)); }
  // Against another expression (a column, a function of the program).
  Expr EqExpr(const Expr& e) const { return OpExpr("=", e); }
  Expr OpExpr(std::string_view op, const Expr& e) const;
  // "col IN ($1, $2, ...)"; an empty list gives FALSE.
  Expr In(const std::vector<sqldb::Param>& values) const;
  Expr IsNull() const;
  Expr IsNotNull() const;
  // Ordering terms.
  Expr Asc() const;
  Expr Desc() const;

 protected:
  Expr Op(std::string_view op, sqldb::Param v) const;

 private:
  const ColumnDesc* desc_ = nullptr;
};

// A column stored in an enumeration's text form: values compared with it
// are turned into that text first. A value without a text form is a
// programming error and raises.
template <class E>
class EnumColumnRef : public ColumnRef {
 public:
  using ColumnRef::ColumnRef;
  using ColumnRef::Eq;
  using ColumnRef::In;
  using ColumnRef::Neq;
  Expr Eq(E v) const { return ColumnRef::Eq(TextOf(v)); }
  Expr Neq(E v) const { return ColumnRef::Neq(TextOf(v)); }
  Expr In(const std::vector<E>& vs) const {
    std::vector<sqldb::Param> ps;
    for (E v : vs) ps.emplace_back(TextOf(v));
    return ColumnRef::In(ps);
  }

 private:
  static std::string TextOf(E v) {
    auto t = api::MarshalText(v);
    if (!t.ok()) throw utils::Exception(t.error());
    return t.value();
  }
};

// The level of a log entry column, which holds the level's number.
class LevelColumnRef : public ColumnRef {
 public:
  using ColumnRef::ColumnRef;
  using ColumnRef::Eq;
  Expr Eq(vesk::LogLevel v) const { return ColumnRef::Eq(std::to_string(static_cast<int>(v))); }
  Expr Gte(vesk::LogLevel v) const { return ColumnRef::Gte(std::to_string(static_cast<int>(v))); }
};

class Mapper;

// SELECT of a table's FieldList (or chosen expressions) with conditions,
// joins, order, limit and row locks.
class SelectBuilder {
 public:
  explicit SelectBuilder(const Mapper& m);
  explicit SelectBuilder(const TableDesc& from);

  // Replaces the select list.
  SelectBuilder& Columns(std::vector<Expr> cols);
  SelectBuilder& Join(const TableDesc& t, const Expr& on);
  SelectBuilder& LeftJoin(const TableDesc& t, const Expr& on);
  // Conditions are joined with AND.
  SelectBuilder& Where(const Expr& cond);
  SelectBuilder& OrderBy(const Expr& term);
  SelectBuilder& GroupBy(const Expr& term);
  SelectBuilder& Limit(int64_t n);
  SelectBuilder& Offset(int64_t n);
  SelectBuilder& ForUpdate();

  sqldb::Statement Build() const;

 private:
  std::vector<Expr> cols_;
  std::string from_;
  std::vector<Expr> joins_;
  std::vector<Expr> where_;
  std::vector<Expr> order_;
  std::vector<Expr> group_;
  std::optional<int64_t> limit_, offset_;
  bool for_update_ = false;
};

// DELETE of the rows of a table that match all conditions.
sqldb::Statement DeleteWhere(const TableDesc& t, const std::vector<Expr>& conds);
// UPDATE of chosen columns of the rows that match all conditions.
sqldb::Statement UpdateWhere(const TableDesc& t, const std::vector<std::pair<ColumnRef, sqldb::Param>>& set,
                             const std::vector<Expr>& conds);

}  // namespace vesk::sqlmodel
