/*
 * Runs plain SQL statements with a debug trace line for each, and ends transactions so that a
 * failure is logged and handed back as an error. A statement gets its Trace from TraceQuery, runs
 * inside Traced or TracedBatch, and the trace is finished with the outcome before a failure
 * travels on to the caller. TxEnd marks itself complete before it talks to the database, which
 * keeps its destructor from rolling back a second time. Failures to get a transaction or a session
 * go through NotStarted, so both are raised as the same error type.
 */
#include "storage/sql/tx.h"

#include <nlohmann/json.hpp>

#include "client/utils/base64.h"
#include "storage/errors.h"

namespace vesk::sqlstorage {

const utils::Error ErrNoDuration = utils::Error::New("no duration measurement");

// Matching is by node address, so an error built elsewhere with the same text does not match here.
// The database's own failure stays reachable through the cause that NotStarted sets.
bool TransactionNotStartedError::Matches(const utils::ErrorNode& target) const {
  return this == &target || &target == storage::ErrDatabaseUnreachable.node().get();
}

utils::Error TxEnd::Commit() {
  // Set before the call, so a commit that throws counts as ended too and the destructor sends no
  // rollback after it.
  complete_ = true;
  try {
    tx_.Commit();
  } catch (...) {
    auto err = utils::ErrorFromException(std::current_exception());
    log_.Error().Err(err).Msg("Error on commit");
    return err;
  }
  return {};
}

utils::Result<std::vector<sqldb::Rows>> TxEnd::CommitWith(std::span<const sqldb::Statement> statements) {
  complete_ = true;
  try {
    return tx_.CommitWith(statements);
  } catch (...) {
    auto err = utils::ErrorFromException(std::current_exception());
    log_.Error().Err(err).Msg("Error on commit");
    return err;
  }
}

void TxEnd::MustCommit() {
  // Commit has already logged the failure, so it is only raised here.
  if (auto err = Commit()) throw utils::Exception(err);
}

utils::Error TxEnd::Rollback() {
  complete_ = true;
  try {
    tx_.Rollback();
  } catch (...) {
    auto err = utils::ErrorFromException(std::current_exception());
    log_.Error().Err(err).Msg("Error on rollback");
    return err;
  }
  return {};
}

// Called from the destructor, so the rollback must not throw the database's failure: Rollback
// catches and logs it, and BlindRollback drops the result. The defaulted move copies complete_
// unchanged, which is why done() has to be asked as well.
void TxEnd::RollbackIfOpened() {
  // A moved-from wrapper holds no transaction any more.
  if (!complete_ && !tx_.done()) BlindRollback();
}

namespace {

using nlohmann::json;

// Bound text may hold bytes that are not UTF-8, on which the default handler of dump throws;
// replace writes U+FFFD instead. An indent of -1 keeps the output on one line.
std::string Dump(const json& j) { return j.dump(-1, ' ', false, json::error_handler_t::replace); }

// The JSON encoding of one bound value, as the trace shows it.
std::string ArgJSON(const sqldb::Param& p) {
  // One overload for each kind of value. A new kind needs its own: without it the visit fails to
  // compile or picks another overload through an implicit conversion.
  struct V {
    std::string operator()(std::monostate) const { return "null"; }
    std::string operator()(bool b) const { return b ? "true" : "false"; }
    std::string operator()(int64_t v) const { return std::to_string(v); }
    std::string operator()(uint64_t v) const { return std::to_string(v); }
    // JSON has no NaN or infinity; the library writes them as null.
    std::string operator()(double v) const { return Dump(json(v)); }
    std::string operator()(const std::string& s) const { return Dump(json(s)); }
    std::string operator()(const sqldb::Bytes& b) const { return Dump(json(client::utils::EncodeBase64(b.data))); }
    std::string operator()(const sqldb::TextArray& a) const {
      json arr = json::array();
      // Absent elements stay as null, so the others keep their positions.
      for (const auto& e : a.items) arr.push_back(e ? json(*e) : json(nullptr));
      return Dump(arr);
    }
    std::string operator()(const sqldb::BytesArray& a) const {
      json arr = json::array();
      for (const auto& e : a.Items()) arr.push_back(e ? json(client::utils::EncodeBase64(*e)) : json(nullptr));
      return Dump(arr);
    }
    std::string operator()(const utils::Time& t) const { return Dump(json(t.FormatRFC3339Nano())); }
  };
  return std::visit(V{}, p.value());
}

}  // namespace

std::string TraceArgsJSON(const sqldb::Params& args) {
  constexpr size_t kMax = 512;
  std::string out = "[";
  for (size_t i = 0; i < args.size(); ++i) {
    if (i > 0) out += ',';
    std::string enc = ArgJSON(args[i]);
    // The limit applies to the encoded form, quotes and escapes included, and exactly 512 bytes
    // still pass whole.
    if (enc.size() > kMax) {
      json o;
      // The cut can fall inside an escape or a multi-byte character, so the head is sent as base64
      // and not as broken text.
      o["arg first 512 bytes"] = client::utils::EncodeBase64(std::string_view(enc).substr(0, kMax));
      o["len"] = enc.size();
      out += Dump(o);
    } else {
      out += enc;
    }
  }
  out += ']';
  return out;
}

Trace TraceQuery(uint32_t flags, const logger::BaseLogger& log, std::string_view sql, const sqldb::Params& args) {
  Trace t;
  // Leaves before anything is copied, so a statement that is not traced costs only this test.
  if ((flags & (sqldb::kLogSQL | sqldb::kLogBindings)) == 0 || !log.Enabled(logger::Level::Debug)) return t;
  t.active_ = true;
  t.flags_ = flags;
  t.log_ = log;
  if (flags & sqldb::kLogSQL) t.sql_ = std::string(sql);
  if (flags & sqldb::kLogBindings) t.args_ = args;
  // Started last, so the copies above are not part of the duration.
  t.start_ = std::chrono::steady_clock::now();
  return t;
}

void Trace::Finish(const utils::Error& err) {
  if (!active_) return;
  // A trace writes one line at most; a second Finish returns above.
  active_ = false;
  // Taken before the arguments are encoded, which would otherwise count as statement time.
  auto elapsed = std::chrono::steady_clock::now() - start_;
  auto ev = log_.Debug();
  if (flags_ & sqldb::kLogSQL) ev.Str("query", sql_);
  if (flags_ & sqldb::kLogBindings) {
    // A statement that binds a credential never shows its arguments.
    bool secret = false;
    for (const auto& a : args_) secret = secret || a.is_secret();
    if (!secret) ev.RawJSON("args", TraceArgsJSON(args_));
  }
  // ErrNoDuration is a marker and not a failure: it selects this field and no error is written.
  if (err && err.Is(ErrNoDuration)) {
    ev.Bool("no-duration-measure", true);
  } else {
    if (err) ev.Err(err);
    ev.Dur("duration", std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed));
  }
  ev.Msg("SQL Query");
}

namespace {
// The bare throw passes on the original exception with its type. utils::Exception is caught first
// because it carries a structured error, where the other handlers have only a text to offer.
template <class F>
sqldb::Rows Traced(Trace& t, bool no_duration, F&& run) {
  try {
    sqldb::Rows rows = run();
    t.Finish(no_duration ? ErrNoDuration : utils::Error());
    return rows;
  } catch (const utils::Exception& e) {
    t.Finish(no_duration ? ErrNoDuration : e.error());
    throw;
  } catch (const std::exception& e) {
    t.Finish(no_duration ? ErrNoDuration : utils::Error::New(e.what()));
    throw;
  } catch (...) {
    t.Finish(no_duration ? ErrNoDuration : utils::Error::New("caught panic"));
    throw;
  }
}
}  // namespace

sqldb::Rows RawSQLTxHelper::Exec(std::string_view sql, const sqldb::Params& params) {
  Trace t = TraceQuery(flags_, logger(), sql, params);
  return Traced(t, false, [&] { return tx().ExecParams(sql, params); });
}

sqldb::Rows RawSQLTxHelper::QueryRow(std::string_view sql, const sqldb::Params& params) {
  Trace t = TraceQuery(flags_, logger(), sql, params);
  return Traced(t, true, [&] { return tx().ExecParams(sql, params); });
}

namespace {
template <class F>
std::vector<sqldb::Rows> TracedBatch(uint32_t flags, const logger::BaseLogger& log,
                                     std::span<const sqldb::Statement> statements, F&& run) {
  std::vector<Trace> traces;
  traces.reserve(statements.size());
  // All traces start before the batch is sent, so each line shows the time of the whole batch:
  // three statements in a batch of 12 ms give three lines of about 12 ms.
  for (const auto& st : statements) traces.push_back(TraceQuery(flags, log, st.sql, st.bindings));
  try {
    auto rows = run();
    for (auto& t : traces) t.Finish({});
    return rows;
  } catch (...) {
    // The batch failed as a whole: every statement's line says so.
    auto err = utils::ErrorFromException(std::current_exception());
    for (auto& t : traces) t.Finish(err);
    throw;
  }
}
}  // namespace

std::vector<sqldb::Rows> RawSQLTxHelper::ExecBatch(std::span<const sqldb::Statement> statements) {
  return TracedBatch(flags_, logger(), statements, [&] { return tx().ExecBatch(statements); });
}

utils::Result<std::vector<sqldb::Rows>> RawSQLTxHelper::CommitWith(std::span<const sqldb::Statement> statements) {
  std::vector<Trace> traces;
  traces.reserve(statements.size());
  for (const auto& st : statements) traces.push_back(TraceQuery(flags_, logger(), st.sql, st.bindings));
  // The qualified name is needed, since the plain one would call this method again. The base
  // returns its failure and does not throw, so the traces are finished from the result; a failed
  // commit shows on each statement's line.
  auto done = TxEnd::CommitWith(statements);
  for (auto& t : traces) t.Finish(done.ok() ? utils::Error() : done.error());
  return done;
}

std::vector<sqldb::Rows> ReadHelper::ExecBatch(std::span<const sqldb::Statement> statements) {
  return TracedBatch(flags_, log_, statements, [&] { return conn_.ExecBatch(statements); });
}

sqldb::Rows ReadHelper::Query(std::string_view sql, const sqldb::Params& params) {
  Trace t = TraceQuery(flags_, log_, sql, params);
  return Traced(t, false, [&] { return conn_.ExecParams(sql, params); });
}

sqldb::Rows ReadHelper::QueryRow(std::string_view sql, const sqldb::Params& params) {
  Trace t = TraceQuery(flags_, log_, sql, params);
  return Traced(t, true, [&] { return conn_.ExecParams(sql, params); });
}

namespace {
// Keeps the database's text and hangs its node below the new one as the cause, so callers can test
// for either.
[[noreturn]] void NotStarted(const utils::Error& err, const logger::BaseLogger& log) {
  log.Error().Err(err).Msg("Cannot start a transaction");
  auto node = std::make_shared<TransactionNotStartedError>();
  node->text = err.message();
  node->cause = err.node();
  throw utils::Exception(utils::Error(node));
}

sqldb::Transaction Begin(const utils::Context& ctx, sqlmodel::DbMap& dbm, const logger::BaseLogger& log) {
  auto tx = dbm.db().Begin(ctx);
  if (!tx.ok()) NotStarted(tx.error(), log);
  return std::move(tx).value();
}
}  // namespace

ReadHelper MustRead(const utils::Context& ctx, sqlmodel::DbMap& dbm, const logger::BaseLogger& log) {
  auto c = dbm.db().Acquire(ctx);
  if (!c.ok()) NotStarted(c.error(), log);
  return ReadHelper(std::move(c).value(), dbm, log, dbm.db().logger().LogFlags());
}

TxHelper MustBeginContext(const utils::Context& ctx, sqlmodel::DbMap& dbm, const logger::BaseLogger& log) {
  return TxHelper(Begin(ctx, dbm, log), dbm, log);
}

RawSQLTxHelper RawSQLMustBeginContext(const utils::Context& ctx, sqlmodel::DbMap& dbm, const logger::BaseLogger& log) {
  sqldb::Transaction tx = Begin(ctx, dbm, log);
  // Read before the move: the order in which constructor arguments are initialised is not fixed,
  // so reading the flags inside the call could use a moved-from transaction.
  uint32_t flags = tx.LogFlags();
  return RawSQLTxHelper(std::move(tx), log, flags);
}

}  // namespace vesk::sqlstorage
