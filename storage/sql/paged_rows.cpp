/*
 * Wraps a select in a server-side cursor: the constructor declares it and loads the first page,
 * and Next hands out rows and fetches more when the page runs out. A page shorter than asked for
 * marks the end.
 */
#include "storage/sql/paged_rows.h"

#include <atomic>

#include <fmt/format.h>

namespace vesk::sqlstorage {

namespace {
// Numbers cursors across the process, so several in one transaction get different names.
std::atomic<uint64_t> cursor_seq{0};
}

PagedRows::PagedRows(RawSQLTxHelper& tx, std::string_view select, const sqldb::Params& params, size_t page)
    : tx_(&tx),
      name_(fmt::format("vesk_cursor_{}", cursor_seq.fetch_add(1, std::memory_order_relaxed))),
      page_(page == 0 ? 1 : page) {
  fetch_ = fmt::format("FETCH FORWARD {} FROM {}", page_, name_);
  // The first page comes with the declaration: one round trip (with the
  // transaction's BEGIN when it is the first statement).
  const sqldb::Statement first[] = {
      {fmt::format("DECLARE {} NO SCROLL CURSOR FOR {}", name_, select), params},
      {fetch_, {}},
  };
  rows_ = std::move(tx_->ExecBatch(first)[1]);
  if (rows_.size() < page_) last_page_ = true;
}

bool PagedRows::Next() {
  if (!open_) return false;
  if (next_ >= rows_.size()) {
    if (last_page_) return false;
    rows_ = tx_->Exec(fetch_);
    next_ = 0;
    // Three rows with page 2 end here; four rows need one more, empty fetch.
    if (rows_.size() < page_) last_page_ = true;
    if (rows_.empty()) return false;
  }
  row_.emplace(rows_[static_cast<int>(next_++)]);
  return true;
}

void PagedRows::Close() {
  if (!open_) return;
  open_ = false;
  rows_ = sqldb::Rows();
  row_.reset();
  tx_->Exec("CLOSE " + name_);
}

}  // namespace vesk::sqlstorage
