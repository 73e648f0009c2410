#pragma once
// Failures of the database client and server as Error values.
#include <exception>
#include <string>
#include <string_view>

#include "utils/error.h"

namespace vesk::sqldb {

// A failure reported by the server (with its SQLSTATE) or by the client
// library (empty SQLSTATE), e.g. a lost connection.
struct SQLError : utils::ErrorNode {
  std::string sqlstate;
  std::string query;
};

inline constexpr std::string_view kUniqueViolation = "23505";
inline constexpr std::string_view kForeignKeyViolation = "23503";
inline constexpr std::string_view kQueryCanceled = "57014";

extern const utils::Error ErrDBClosed;  // "sql: database is closed"
extern const utils::Error ErrTxDone;    // "sql: transaction has already been committed or rolled back"
// Commit of a transaction in which a statement failed: the server kept
// nothing. "sql: transaction was rolled back after a failed statement"
extern const utils::Error ErrTxAborted;

// The SQLSTATE of err's first SQLError link, "" when none.
std::string SQLState(const utils::Error& err);

namespace detail {
// Turns a caught client exception into an Error (SQLError for pqxx ones).
utils::Error FromException(const std::exception& e);
// The SQLError of a failure: the server's message without its "ERROR:".
utils::Error ServerError(std::string message, std::string sqlstate, std::string query);
}  // namespace detail

}  // namespace vesk::sqldb
