/*
 * Builds parameterised SQL by collecting text pieces and bound values in order and numbering the
 * placeholders only at the end. Column references and the And, Or and Not helpers produce Expr
 * fragments, which SelectBuilder, DeleteWhere and UpdateWhere put together into one Expr. Its
 * Build then renders text and bindings in a single pass, so the two cannot drift apart. Operators
 * and other text pieces go into the SQL as they are; values must come in through Value or
 * AppendValue.
 */
#include "storage/sql/model/query.h"

#include "storage/sql/model/mapper.h"

namespace vesk::sqlmodel {

Expr Expr::SQL(std::string text) {
  Expr e;
  e.parts_.emplace_back(std::move(text));
  return e;
}

Expr Expr::Value(sqldb::Param p) {
  Expr e;
  e.parts_.emplace_back(std::move(p));
  return e;
}

Expr& Expr::Append(std::string_view text) {
  parts_.emplace_back(std::string(text));
  return *this;
}

// Copies the other fragment's pieces with its values still unnumbered, so a condition can be
// reused in several statements at different positions.
Expr& Expr::Append(const Expr& e) {
  parts_.insert(parts_.end(), e.parts_.begin(), e.parts_.end());
  return *this;
}

Expr& Expr::AppendValue(sqldb::Param p) {
  parts_.emplace_back(std::move(p));
  return *this;
}

void Expr::Render(std::string& sql, sqldb::Params& params) const {
  for (const auto& p : parts_) {
    if (const auto* s = std::get_if<std::string>(&p)) {
      sql += *s;
    } else {
      // Pushed before the number is formed, because placeholders count from 1: with two values
      // already in `params`, this one becomes $3.
      params.push_back(std::get<sqldb::Param>(p));
      sql += "$" + std::to_string(params.size());
    }
  }
}

sqldb::Statement Expr::Build() const {
  sqldb::Statement st;
  Render(st.sql, st.bindings);
  return st;
}

namespace {
// A single condition is returned without parentheses. With two or more, each is wrapped, so an OR
// nested inside an AND keeps its grouping: (a) AND ((b) OR (c)).
Expr Join(const std::vector<Expr>& conds, std::string_view op, std::string_view empty) {
  if (conds.empty()) return Expr::SQL(std::string(empty));
  if (conds.size() == 1) return conds[0];
  Expr e;
  for (size_t i = 0; i < conds.size(); ++i) {
    if (i > 0) e.Append(op);
    e.Append("(").Append(conds[i]).Append(")");
  }
  return e;
}
}  // namespace

Expr And(const std::vector<Expr>& conds) { return Join(conds, " AND ", "TRUE"); }
Expr Or(const std::vector<Expr>& conds) { return Join(conds, " OR ", "FALSE"); }
// The parentheses make NOT cover the whole condition, not just its first operand.
Expr Not(const Expr& cond) { return Expr::SQL("NOT (").Append(cond).Append(")"); }

// Needs a description: a default-constructed reference has a null pointer here.
Expr ColumnRef::Ref() const { return Expr::SQL(QuoteIdent(desc_->table) + "." + QuoteIdent(desc_->name)); }

Expr ColumnRef::Op(std::string_view op, sqldb::Param v) const {
  return Ref().Append(" ").Append(op).Append(" ").AppendValue(std::move(v));
}

// The right side keeps its own bound values, which are numbered along with the rest. `op` becomes
// SQL text.
Expr ColumnRef::OpExpr(std::string_view op, const Expr& e) const {
  return Ref().Append(" ").Append(op).Append(" ").Append(e);
}

Expr ColumnRef::In(const std::vector<sqldb::Param>& values) const {
  // SQL has no empty IN list, so the condition is written as one that matches no row.
  if (values.empty()) return Expr::SQL("FALSE");
  Expr e = Ref().Append(" IN (");
  for (size_t i = 0; i < values.size(); ++i) {
    if (i > 0) e.Append(", ");
    e.AppendValue(values[i]);
  }
  return e.Append(")");
}

Expr ColumnRef::IsNull() const { return Ref().Append(" IS NULL"); }
Expr ColumnRef::IsNotNull() const { return Ref().Append(" IS NOT NULL"); }
Expr ColumnRef::Asc() const { return Ref().Append(" ASC"); }
Expr ColumnRef::Desc() const { return Ref().Append(" DESC"); }

// The select list takes the mapper's FieldList order, which whoever reads the rows by position has
// to follow.
SelectBuilder::SelectBuilder(const Mapper& m) : from_(QuoteIdent(m.Table().name())) {
  for (const auto& c : m.FieldList()) cols_.push_back(c.Ref());
}

SelectBuilder::SelectBuilder(const TableDesc& from) : from_(QuoteIdent(from.name())) {}

SelectBuilder& SelectBuilder::Columns(std::vector<Expr> cols) {
  cols_ = std::move(cols);
  return *this;
}

// Each join brings its own leading space, so Build can append them one after another in call
// order.
SelectBuilder& SelectBuilder::Join(const TableDesc& t, const Expr& on) {
  joins_.push_back(Expr::SQL(" JOIN " + QuoteIdent(t.name()) + " ON ").Append(on));
  return *this;
}

SelectBuilder& SelectBuilder::LeftJoin(const TableDesc& t, const Expr& on) {
  joins_.push_back(Expr::SQL(" LEFT JOIN " + QuoteIdent(t.name()) + " ON ").Append(on));
  return *this;
}

SelectBuilder& SelectBuilder::Where(const Expr& cond) {
  where_.push_back(cond);
  return *this;
}

SelectBuilder& SelectBuilder::OrderBy(const Expr& term) {
  order_.push_back(term);
  return *this;
}

SelectBuilder& SelectBuilder::GroupBy(const Expr& term) {
  group_.push_back(term);
  return *this;
}

SelectBuilder& SelectBuilder::Limit(int64_t n) {
  limit_ = n;
  return *this;
}

SelectBuilder& SelectBuilder::Offset(int64_t n) {
  offset_ = n;
  return *this;
}

SelectBuilder& SelectBuilder::ForUpdate() {
  for_update_ = true;
  return *this;
}

namespace {
void List(Expr& e, const std::vector<Expr>& items) {
  for (size_t i = 0; i < items.size(); ++i) {
    if (i > 0) e.Append(", ");
    e.Append(items[i]);
  }
}
}  // namespace

// Clauses are written in SQL's fixed order whatever order the setters were called in, and
// numbering follows that text order. The builder is not changed, so Build can be called again.
sqldb::Statement SelectBuilder::Build() const {
  Expr e = Expr::SQL("SELECT ");
  if (cols_.empty()) {
    e.Append("*");
  } else {
    List(e, cols_);
  }
  e.Append(" FROM " + from_);
  for (const auto& j : joins_) e.Append(j);
  if (!where_.empty()) e.Append(" WHERE ").Append(And(where_));
  if (!group_.empty()) {
    e.Append(" GROUP BY ");
    List(e, group_);
  }
  if (!order_.empty()) {
    e.Append(" ORDER BY ");
    List(e, order_);
  }
  // Limits are bound too: nothing of a caller's reaches the text.
  if (limit_) e.Append(" LIMIT ").AppendValue(*limit_);
  // Tests whether an offset was given, not its value, so Offset(0) is still written.
  if (offset_) e.Append(" OFFSET ").AppendValue(*offset_);
  if (for_update_) e.Append(" FOR UPDATE");
  return e.Build();
}

sqldb::Statement DeleteWhere(const TableDesc& t, const std::vector<Expr>& conds) {
  Expr e = Expr::SQL("DELETE FROM " + QuoteIdent(t.name()));
  // With no conditions there is no WHERE, and the statement covers all rows of the table.
  if (!conds.empty()) e.Append(" WHERE ").Append(And(conds));
  return e.Build();
}

sqldb::Statement UpdateWhere(const TableDesc& t, const std::vector<std::pair<ColumnRef, sqldb::Param>>& set,
                             const std::vector<Expr>& conds) {
  // `set` must hold at least one column, since SET needs an assignment after it.
  Expr e = Expr::SQL("UPDATE " + QuoteIdent(t.name()) + " SET ");
  for (size_t i = 0; i < set.size(); ++i) {
    if (i > 0) e.Append(", ");
    // The bare column name is used because PostgreSQL does not accept a table-qualified target in
    // SET.
    e.Append(QuoteIdent(set[i].first.name()) + " = ").AppendValue(set[i].second);
  }
  if (!conds.empty()) e.Append(" WHERE ").Append(And(conds));
  return e.Build();
}

}  // namespace vesk::sqlmodel
