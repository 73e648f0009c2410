#pragma once
// Hand-written statements, run by the handle like generated ones (same
// transaction, same statement log).
#include <string>

#include "storage/sql/db/params.h"

namespace vesk::sqldb {

// The SQL dialect of a driver; the row-mapper layer tests its name.
struct Dialect {
  std::string name;
};

// A statement ready to run: text with $1, $2 ... and its values in order.
struct Statement {
  std::string sql;
  Params bindings;
};

// A complete PostgreSQL statement and its bound values. Nothing is checked:
// a placeholder/value mismatch is reported by the server when it runs.
struct RawSQLBuilder {
  std::string s;
  Params bindings;

  // The dialect is not consulted: `s` is sent as it is.
  Statement Build(const Dialect&) const { return Statement{s, bindings}; }
};

}  // namespace vesk::sqldb
