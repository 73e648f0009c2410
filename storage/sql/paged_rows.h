#pragma once
// Rows of a large select read through a server-side cursor, one page at a
// time, so that a big result never sits whole in memory.
//
//   PagedRows rows(tx, "SELECT a FROM t WHERE b = $1", {b});
//   while (rows.Next()) use(rows.row());
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "storage/sql/db/db.h"
#include "storage/sql/tx.h"

namespace vesk::sqlstorage {

class PagedRows {
 public:
  static constexpr size_t kDefaultPage = 500;

  // Declares the cursor and fetches its first page at once, in one round
  // trip (raises on failure). The transaction must outlive this object.
  PagedRows(RawSQLTxHelper& tx, std::string_view select, const sqldb::Params& params, size_t page = kDefaultPage);
  PagedRows(const PagedRows&) = delete;
  PagedRows& operator=(const PagedRows&) = delete;
  // Leaves the cursor to the transaction's end.
  ~PagedRows() = default;

  // Moves to the next row, fetching a page when needed; false at the end.
  bool Next();
  const sqldb::Row& row() const { return *row_; }
  // Closes the cursor on the server; Next is false afterwards.
  void Close();

 private:
  RawSQLTxHelper* tx_;
  std::string name_;
  std::string fetch_;
  size_t page_;
  sqldb::Rows rows_;
  size_t next_ = 0;
  std::optional<sqldb::Row> row_;
  bool open_ = true;
  bool last_page_ = false;
};

}  // namespace vesk::sqlstorage
