#pragma once
// Internal: statements on a libpq session. Every exchange sends its
// statements in one pipeline (one Sync) and reads each one's answer, so a
// BEGIN, a statement prepared at its first use, or several statements of
// one step cost the same one round trip as a single statement.
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "storage/sql/db/params.h"
#include "storage/sql/db/rows.h"
#include "utils/context.h"
#include "utils/error.h"

struct pg_conn;

namespace vesk::sqldb::detail {

struct Step {
  std::string_view sql;             // the text (of a prepared statement too)
  const Params* params = nullptr;   // none when null
  const std::string* prepared = nullptr;  // its name, for a prepared statement
  bool prepare = false;             // prepare it on the session first
  bool binary_rows = false;         // its rows in the server's binary form
  // Prepared for its text (the session's statement cache): prepared with
  // the types of its byte parameters, as an unnamed statement would be.
  bool cached = false;
};

struct Outcome {
  std::vector<Rows> rows;  // one per step, empty ones after a failure
  utils::Error err;        // the first failure
  size_t failed = 0;       // the step that failed, when err is set
  bool broken = false;     // the session is lost or in an unknown state
  bool aborted = false;    // a COMMIT step was answered ROLLBACK
  bool sent = false;       // the statements reached the server
  // Per step: its statement was prepared on the session by this exchange.
  std::vector<char> prepared;
  size_t closed = 0;  // of the statements to close, the first ones closed
};

// Runs the steps in one exchange. Once ctx is done nothing is sent; while
// the exchange runs, the end of ctx cancels it on the server (the failure
// then Is ctx.Err()). Raises nothing.
// When the session is outside a transaction, the prepared statements named
// in `close` are closed first, in the same round trip; whatever becomes of
// that, it changes nothing of the steps.
Outcome Exchange(pg_conn* c, const utils::Context& ctx, std::span<const Step> steps,
                 std::span<const std::string> close = {});
// The session is outside any transaction block (as of its last answer).
bool Idle(pg_conn* c);

// A text of several statements in the simple protocol (no parameters).
Outcome ExchangeScript(pg_conn* c, const utils::Context& ctx, const std::string& sql);

}  // namespace vesk::sqldb::detail
