#include "storage/sql/db/errors.h"

#include <pqxx/except>

#include "utils/text.h"

namespace vesk::sqldb {

const utils::Error ErrDBClosed = utils::Error::New("sql: database is closed");
const utils::Error ErrTxDone = utils::Error::New("sql: transaction has already been committed or rolled back");
const utils::Error ErrTxAborted = utils::Error::New("sql: transaction was rolled back after a failed statement");

std::string SQLState(const utils::Error& err) {
  const SQLError* e = err.As<SQLError>();
  return e ? e->sqlstate : std::string();
}

namespace detail {

utils::Error FromException(const std::exception& e) {
  auto node = std::make_shared<SQLError>();
  // Server messages come as "ERROR:  text\n..."; keep the text, and the
  // LINE/position context that follows it.
  std::string text(utils::TrimSpace(e.what()));
  if (text.rfind("ERROR:", 0) == 0) text = std::string(utils::TrimSpace(std::string_view(text).substr(6)));
  node->text = text;
  if (auto* s = dynamic_cast<const pqxx::sql_error*>(&e)) {
    node->sqlstate = s->sqlstate();
    node->query = s->query();
  }
  return utils::Error(node);
}

}  // namespace detail
}  // namespace vesk::sqldb
