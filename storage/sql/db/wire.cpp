#include "storage/sql/db/wire.h"

#include <libpq-fe.h>
#include <poll.h>

#include <pqxx/pipeline>
#include <pqxx/internal/encoding_group.hxx>
#include <pqxx/internal/gates/result-creation.hxx>
#include <pqxx/result>

#include <cerrno>
#include <cstring>
#include <memory>
#include <mutex>
#include <variant>

#include "storage/sql/db/errors.h"
#include "utils/text.h"

namespace vesk::sqldb::detail {

// The server's type of a byte value, named for binary parameters.
constexpr Oid kByteaOID = 17;
constexpr Oid kByteaArrayOID = 1001;
namespace {

using pqxx::internal::encoding_group;
using MakeResult = pqxx::result (*)(pqxx::internal::pq::PGresult*, const std::string&, encoding_group);

// libpqxx 6.4 makes its results only inside its own connection code (the
// factory is private). The answers read here come from libpq itself, so
// they are wrapped by that same factory, reached through an explicit
// instantiation (where access is not checked).
MakeResult ResultFactory();
template <MakeResult F>
struct GrantFactory {
  friend MakeResult ResultFactory() { return F; }
};
template struct GrantFactory<&pqxx::internal::gate::result_creation::create>;

// What libpqxx's result needs of the client encoding: how to find the
// characters of a text (array values).
encoding_group GroupOf(int encoding) {
  static const struct {
    const char* name;
    encoding_group group;
  } kMultibyte[] = {
      {"UTF8", encoding_group::UTF8},       {"BIG5", encoding_group::BIG5},
      {"EUC_CN", encoding_group::EUC_CN},   {"EUC_JP", encoding_group::EUC_JP},
      {"EUC_JIS_2004", encoding_group::EUC_JIS_2004}, {"EUC_KR", encoding_group::EUC_KR},
      {"EUC_TW", encoding_group::EUC_TW},   {"GB18030", encoding_group::GB18030},
      {"GBK", encoding_group::GBK},         {"JOHAB", encoding_group::JOHAB},
      {"MULE_INTERNAL", encoding_group::MULE_INTERNAL}, {"SJIS", encoding_group::SJIS},
      {"SHIFT_JIS_2004", encoding_group::SHIFT_JIS_2004}, {"UHC", encoding_group::UHC},
  };
  const char* name = pg_encoding_to_char(encoding);
  for (const auto& m : kMultibyte) {
    if (std::strcmp(name, m.name) == 0) return m.group;
  }
  return encoding_group::MONOBYTE;
}

// Cancels the running exchange on the server when the context ends. The
// state is shared with the callback, which may run on another thread.
class CancelGuard {
 public:
  CancelGuard(const utils::Context& ctx, PGconn* c) : ctx_(ctx), st_(std::make_shared<State>()) {
    st_->c = c;
    id_ = ctx_.OnDone([st = st_] {
      std::lock_guard l(st->mu);
      if (!st->active) return;
      if (PGcancel* k = PQgetCancel(st->c)) {
        char buf[256];
        // A failed request changes nothing: the statement runs to its end.
        (void)PQcancel(k, buf, sizeof buf);
        PQfreeCancel(k);
      }
    });
  }
  ~CancelGuard() {
    {
      std::lock_guard l(st_->mu);
      st_->active = false;
    }
    ctx_.RemoveOnDone(id_);
  }

 private:
  struct State {
    std::mutex mu;
    PGconn* c = nullptr;
    bool active = true;
  };
  const utils::Context& ctx_;
  std::shared_ptr<State> st_;
  uint64_t id_ = 0;
};

utils::Error Cancelled(const utils::Context& ctx) { return utils::Error::Wrap("query canceled", ctx.Err()); }

utils::Error ClientError(PGconn* c, std::string_view what, std::string_view query) {
  std::string text = PQerrorMessage(c);
  if (utils::TrimSpace(text).empty()) text = std::string(what);
  return ServerError(std::move(text), "", std::string(query));
}

struct Freed {
  void operator()(PGresult* r) const { PQclear(r); }
};
using Result = std::unique_ptr<PGresult, Freed>;

// Writes what libpq holds, reading meanwhile so that a server busy
// answering earlier statements never waits on us while we wait on it.
bool FlushAll(PGconn* c) {
  for (;;) {
    int r = PQflush(c);
    if (r == 0) return true;
    if (r < 0) return false;
    pollfd fd{PQsocket(c), POLLIN | POLLOUT, 0};
    if (::poll(&fd, 1, -1) < 0 && errno != EINTR) return false;
    if ((fd.revents & POLLIN) && !PQconsumeInput(c)) return false;
  }
}

// One answer: the rows, or the failure it reports.
void Take(Outcome& out, size_t i, Result r, const Step& step, encoding_group enc, PGconn* c) {
  switch (PQresultStatus(r.get())) {
    case PGRES_COMMAND_OK:
    case PGRES_TUPLES_OK:
    case PGRES_EMPTY_QUERY: {
      if (step.sql == "COMMIT" && std::strcmp(PQcmdStatus(r.get()), "ROLLBACK") == 0) out.aborted = true;
      out.rows[i] = ResultFactory()(r.release(), std::string(step.sql), enc);
      return;
    }
    case PGRES_PIPELINE_ABORTED:
      // Skipped after the failure already kept.
      if (!out.err) {
        out.err = ServerError("statement skipped after a failed one", "", std::string(step.sql));
        out.failed = i;
      }
      return;
    case PGRES_FATAL_ERROR:
    case PGRES_NONFATAL_ERROR:
    case PGRES_BAD_RESPONSE:
      if (!out.err) {
        const char* state = PQresultErrorField(r.get(), PG_DIAG_SQLSTATE);
        out.err = ServerError(PQresultErrorMessage(r.get()), state ? state : "", std::string(step.sql));
        out.failed = i;
      }
      if (PQstatus(c) == CONNECTION_BAD) out.broken = true;
      return;
    default:
      // COPY and the like: nothing here speaks them, and the session would
      // be left inside one.
      if (!out.err) {
        out.err = ServerError("unexpected answer: " + std::string(PQresStatus(PQresultStatus(r.get()))), "",
                              std::string(step.sql));
        out.failed = i;
      }
      out.broken = true;
      return;
  }
}

void MapCancel(Outcome& out, const utils::Context& ctx) {
  if (out.err && ctx.Done()) {
    const SQLError* e = out.err.As<SQLError>();
    if (e && e->sqlstate == kQueryCanceled) out.err = Cancelled(ctx);
  }
}

}  // namespace

bool Idle(PGconn* c) { return c != nullptr && PQtransactionStatus(c) == PQTRANS_IDLE; }

Outcome Exchange(PGconn* c, const utils::Context& ctx, std::span<const Step> steps,
                 std::span<const std::string> close) {
  Outcome out;
  out.rows.resize(steps.size());
  out.prepared.resize(steps.size());
  if (ctx.Done()) {
    out.err = Cancelled(ctx);
    return out;
  }
  if (c == nullptr || PQstatus(c) == CONNECTION_BAD) {
    out.err = ServerError("the session to the database is closed", "", steps.empty() ? "" : std::string(steps[0].sql));
    out.broken = true;
    return out;
  }
  const encoding_group enc = GroupOf(PQclientEncoding(c));
  // What was sent, in order: a Prepare before its step's Execute.
  enum class Kind { kExecute, kPrepare, kClose };
  struct Sent {
    size_t step;
    Kind kind;
  };
  // Closing in a transaction would be part of it (and fail in an aborted
  // one): those wait for a later exchange.
  if (!Idle(c)) close = {};
  std::vector<Sent> sent;
  sent.reserve(steps.size() + 1);
  auto fail_session = [&](std::string_view what, size_t i) {
    if (!out.err) {
      out.err = ClientError(c, what, i < steps.size() ? steps[i].sql : std::string_view());
      out.failed = i;
    }
    out.broken = true;
  };
  if (!PQenterPipelineMode(c) || PQsetnonblocking(c, 1) != 0) {
    fail_session("could not start an exchange", 0);
    return out;
  }
  CancelGuard guard(ctx, c);
  // A cancel that raced with registering found no statement to stop.
  if (ctx.Done()) {
    out.err = Cancelled(ctx);
    PQexitPipelineMode(c);
    PQsetnonblocking(c, 0);
    return out;
  }
  // The closes go in a segment of their own: a failure there skips
  // nothing of the steps.
  for (size_t k = 0; k < close.size(); ++k) {
    const std::string sql = "DEALLOCATE " + close[k];
    if (!PQsendQueryParams(c, sql.c_str(), 0, nullptr, nullptr, nullptr, nullptr, 0)) {
      fail_session("could not send a statement", 0);
      return out;
    }
    sent.push_back({k, Kind::kClose});
  }
  int syncs = 1;
  if (!close.empty()) {
    if (!PQpipelineSync(c)) {
      fail_session("could not send a statement", 0);
      return out;
    }
    ++syncs;
  }
  std::vector<std::optional<std::string>> texts;
  std::vector<const char*> values;
  std::vector<int> lengths, formats;
  std::vector<Oid> types;
  for (size_t i = 0; i < steps.size(); ++i) {
    const Step& s = steps[i];
    const std::string sql(s.sql);
    texts.clear();
    values.clear();
    lengths.clear();
    formats.clear();
    types.clear();
    bool binary = false;
    if (s.params) {
      // Byte values go in binary form: as hex text they would double in
      // size and be encoded and copied once more, which shows on large
      // fragments.
      for (const auto& p : *s.params) {
        const auto& v = p.value();
        const std::string* raw = nullptr;
        Oid type = 0;
        if (const auto* b = std::get_if<Bytes>(&v)) {
          raw = &b->data;
          type = kByteaOID;
        } else if (const auto* a = std::get_if<BytesArray>(&v)) {
          raw = &a->wire();
          type = kByteaArrayOID;
        }
        if (raw) {
          binary = true;
          texts.emplace_back();
          values.push_back(raw->data());
          lengths.push_back(static_cast<int>(raw->size()));
          formats.push_back(1);
        } else {
          texts.push_back(p.Text());
          values.push_back(nullptr);  // set below: texts may still move
          lengths.push_back(0);
          formats.push_back(0);
        }
        types.push_back(type);
      }
      for (size_t k = 0; k < texts.size(); ++k) {
        if (formats[k] == 0) values[k] = texts[k] ? texts[k]->c_str() : nullptr;
      }
    }
    const int n = static_cast<int>(values.size());
    const int* lens = binary ? lengths.data() : nullptr;
    const int* fmts = binary ? formats.data() : nullptr;
    const Oid* oids = binary ? types.data() : nullptr;
    const int rows_format = s.binary_rows ? 1 : 0;
    if (s.prepare) {
      const int typed = s.cached && binary ? n : 0;
      if (!PQsendPrepare(c, s.prepared->c_str(), sql.c_str(), typed, typed ? oids : nullptr)) {
        fail_session("could not send a statement", i);
        return out;
      }
      sent.push_back({i, Kind::kPrepare});
    }
    int ok = s.prepared ? PQsendQueryPrepared(c, s.prepared->c_str(), n, values.data(), lens, fmts, rows_format)
                        : PQsendQueryParams(c, sql.c_str(), n, oids, values.data(), lens, fmts, rows_format);
    if (!ok) {
      fail_session("could not send a statement", i);
      return out;
    }
    sent.push_back({i, Kind::kExecute});
  }
  out.sent = true;
  if (!PQpipelineSync(c) || !FlushAll(c)) {
    fail_session("could not send the statements", 0);
    return out;
  }
  // One answer per message sent, each followed by a null, then the Sync's.
  size_t next = 0;
  int nulls = 0;
  for (;;) {
    Result r(PQgetResult(c));
    if (!r) {
      if (PQstatus(c) == CONNECTION_BAD || ++nulls > 1) {
        fail_session("lost connection to the database server",
                     next < sent.size() && sent[next].kind != Kind::kClose ? sent[next].step : 0);
        break;
      }
      continue;
    }
    nulls = 0;
    if (PQresultStatus(r.get()) == PGRES_PIPELINE_SYNC) {
      if (--syncs == 0) break;
      continue;
    }
    if (next >= sent.size()) continue;
    const Sent& s = sent[next++];
    if (s.kind == Kind::kClose) {
      // Skipped after a failed one, so the closed ones come first.
      if (PQresultStatus(r.get()) == PGRES_COMMAND_OK && out.closed == s.step) ++out.closed;
      if (PQstatus(c) == CONNECTION_BAD) out.broken = true;
      continue;
    }
    if (s.kind == Kind::kPrepare) {
      // Only its failure matters; the Execute after it reports the rest.
      if (PQresultStatus(r.get()) == PGRES_COMMAND_OK) {
        out.prepared[s.step] = 1;
      } else {
        Outcome tmp;
        tmp.rows.resize(1);
        Take(tmp, 0, std::move(r), steps[s.step], enc, c);
        if (!out.err) {
          out.err = tmp.err;
          out.failed = s.step;
        }
        out.broken = out.broken || tmp.broken;
      }
      continue;
    }
    Take(out, s.step, std::move(r), steps[s.step], enc, c);
  }
  if (!out.broken && (!PQexitPipelineMode(c) || PQsetnonblocking(c, 0) != 0)) out.broken = true;
  if (PQstatus(c) == CONNECTION_BAD) out.broken = true;
  MapCancel(out, ctx);
  return out;
}

Outcome ExchangeScript(PGconn* c, const utils::Context& ctx, const std::string& sql) {
  Outcome out;
  out.rows.resize(1);
  if (ctx.Done()) {
    out.err = Cancelled(ctx);
    return out;
  }
  if (c == nullptr || PQstatus(c) == CONNECTION_BAD) {
    out.err = ServerError("the session to the database is closed", "", sql);
    out.broken = true;
    return out;
  }
  CancelGuard guard(ctx, c);
  if (ctx.Done()) {
    out.err = Cancelled(ctx);
    return out;
  }
  out.sent = true;
  if (!PQsendQuery(c, sql.c_str())) {
    out.err = ClientError(c, "could not send a statement", sql);
    out.broken = true;
    return out;
  }
  // The answers of every statement but the last are read and dropped.
  Step step{sql};
  const encoding_group enc = GroupOf(PQclientEncoding(c));
  for (Result r(PQgetResult(c)); r; r.reset(PQgetResult(c))) {
    Take(out, 0, std::move(r), step, enc, c);
  }
  if (PQstatus(c) == CONNECTION_BAD) {
    out.broken = true;
    if (!out.err) out.err = ClientError(c, "lost connection to the database server", sql);
  }
  MapCancel(out, ctx);
  return out;
}

}  // namespace vesk::sqldb::detail
