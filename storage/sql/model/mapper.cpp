/*
 * Demangles type names and builds the primary-key conditions that the mappers share, using the
 * first column of the table's primary key and the first value supplied; later values are ignored.
 */
#include "storage/sql/model/mapper.h"

#include <cxxabi.h>

#include <cstdlib>
#include <memory>

namespace vesk::sqlmodel {

std::string TypeName(std::type_index t) {
  int status = 0;
  // __cxa_demangle returns a malloc'ed buffer, hence std::free; if it fails, the mangled name is
  // returned.
  std::unique_ptr<char, void (*)(void*)> d(abi::__cxa_demangle(t.name(), nullptr, nullptr, &status), std::free);
  return status == 0 && d ? std::string(d.get()) : std::string(t.name());
}

ColumnRef Mapper::PKeyColumn() const { return ColumnRef(Table().Column(Table().primary_key().front())); }

utils::Result<Expr> Mapper::PKeyClause(const std::vector<Expr>& values) const {
  if (values.empty()) return utils::Error::New(Name() + ": no value for the primary-key condition");
  return PKeyColumn().EqExpr(values.front());
}

utils::Result<Expr> Mapper::PKeyClause(const sqldb::Params& values) const {
  if (values.empty()) return utils::Error::New(Name() + ": no value for the primary-key condition");
  return PKeyColumn().Eq(values.front());
}

}  // namespace vesk::sqlmodel
