/*
 * Turns exceptions from the database client into error values that keep the SQLSTATE and the
 * statement, and reads the SQLSTATE back out of such a value. FromException ends in ServerError on
 * both paths, so a lost connection yields the same SQLError node as a rejected statement, only
 * with those two strings empty.
 */
#include "storage/sql/db/errors.h"

#include <pqxx/except>

#include "utils/text.h"

namespace vesk::sqldb {

const utils::Error ErrDBClosed = utils::Error::New("sql: database is closed");
const utils::Error ErrTxDone = utils::Error::New("sql: transaction has already been committed or rolled back");
const utils::Error ErrTxAborted = utils::Error::New("sql: transaction was rolled back after a failed statement");

std::string SQLState(const utils::Error& err) {
  const SQLError* e = err.As<SQLError>();
  // An empty result covers two cases: err holds no SQLError, or it holds one whose sqlstate is
  // itself empty.
  return e ? e->sqlstate : std::string();
}

namespace detail {

utils::Error ServerError(std::string message, std::string sqlstate, std::string query) {
  auto node = std::make_shared<SQLError>();
  // Server messages come as "ERROR:  text\n..."; keep the text, and the
  // LINE/position context that follows it.
  std::string text(utils::TrimSpace(message));
  if (text.rfind("ERROR:", 0) == 0) text = std::string(utils::TrimSpace(std::string_view(text).substr(6)));
  node->text = std::move(text);
  node->sqlstate = std::move(sqlstate);
  node->query = std::move(query);
  return utils::Error(node);
}

utils::Error FromException(const std::exception& e) {
  if (auto* s = dynamic_cast<const pqxx::sql_error*>(&e)) return ServerError(e.what(), s->sqlstate(), s->query());
  return ServerError(e.what(), "", "");
}

}  // namespace detail
}  // namespace vesk::sqldb
