#include "storage/sql/db/connect.h"

#include <libpq-fe.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <pqxx/connectionpolicy>
#include <pqxx/except>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "storage/sql/db/errors.h"
#include "utils/text.h"

namespace vesk::sqldb::detail {

namespace {

const char kHint[] =
    "in a password, \"@\", \"%\" and blanks must be percent-encoded in a URL "
    "(postgres://user:p%40ss@host/db) or the value quoted in the key=value form (password='p@ss word')";

utils::Error InvalidDSN(const std::string& what) {
  return utils::Error::New("invalid database DSN: " + what + "; " + kHint);
}

// libpq: 0 or less waits forever, less than 2 counts as 2.
std::chrono::seconds TimeoutOf(const char* text) {
  int v = std::atoi(text);
  if (v <= 0) return std::chrono::seconds(0);
  return std::chrono::seconds(v < 2 ? 2 : v);
}

// The attempt was given up because its context ended.
struct Abandoned : std::exception {
  const char* what() const noexcept override { return "connection attempt abandoned"; }
};

// Wakes the poll loop when the context ends; shared with the callback,
// which may outlive the loop.
struct Waker {
  int fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  ~Waker() {
    if (fd >= 0) ::close(fd);
  }
};

}  // namespace

class WaitingPolicy final : public pqxx::connectionpolicy {
 public:
  WaitingPolicy(const ConnInfo& info, const utils::Context& ctx, const WaitReport& report)
      : pqxx::connectionpolicy(std::string()), info_(info), ctx_(ctx), report_(report) {}

  handle do_startconnect(handle orig) override {
    if (orig) return orig;
    std::vector<const char*> keys, values;
    for (size_t i = 0; i < info_.keys.size(); ++i) {
      keys.push_back(info_.keys[i].c_str());
      values.push_back(info_.values[i].c_str());
    }
    keys.push_back(nullptr);
    values.push_back(nullptr);
    PGconn* c = PQconnectStartParams(keys.data(), values.data(), 0);
    if (c == nullptr) throw std::bad_alloc();
    try {
      Complete(c);
    } catch (...) {
      PQfinish(c);
      ctx_ = utils::Context::Background();
      throw;
    }
    // The session outlives the caller's context; keep nothing of it.
    ctx_ = utils::Context::Background();
    handle_ = c;
    return c;
  }

  handle do_dropconnect(handle orig) noexcept override {
    handle_ = pqxx::connectionpolicy::do_dropconnect(orig);
    return handle_;
  }
  handle do_disconnect(handle orig) noexcept override {
    handle_ = nullptr;
    return pqxx::connectionpolicy::do_disconnect(orig);
  }

  PGconn* raw() const { return handle_; }

 private:
  [[noreturn]] void Fail(const std::string& text) {
    throw pqxx::broken_connection(Redact(std::string(utils::TrimSpace(text)), info_.password));
  }

  std::string Where(PGconn* c) {
    const char* host = PQhost(c);
    const char* port = PQport(c);
    std::string h = host && *host ? host : "the local socket";
    if (port && *port) h += ":" + std::string(port);
    return h;
  }

  void Complete(PGconn* c) {
    using Clock = std::chrono::steady_clock;
    if (PQstatus(c) == CONNECTION_BAD) Fail(PQerrorMessage(c));
    auto waker = std::make_shared<Waker>();
    uint64_t cb = ctx_.OnDone([waker] {
      uint64_t one = 1;
      [[maybe_unused]] auto n = ::write(waker->fd, &one, sizeof one);
    });
    struct Unregister {
      const utils::Context& ctx;
      uint64_t id;
      ~Unregister() { ctx.RemoveOnDone(id); }
    } unregister{ctx_, cb};
    const auto start = Clock::now();
    const bool limited = info_.connect_timeout.count() > 0;
    const auto deadline = start + info_.connect_timeout;
    auto next_report = start + kWaitReport;
    PostgresPollingStatusType st = PGRES_POLLING_WRITING;
    for (;;) {
      if (st == PGRES_POLLING_OK) return;
      if (st == PGRES_POLLING_FAILED) Fail(PQerrorMessage(c));
      if (ctx_.Done()) throw Abandoned();
      auto now = Clock::now();
      if (limited && now >= deadline) {
        Fail("connection to server at " + Where(c) + " failed: timeout expired");
      }
      if (now >= next_report) {
        if (report_) {
          auto secs = std::chrono::duration_cast<std::chrono::seconds>(now - start).count();
          report_("the database server at " + Where(c) + " to answer (" + std::to_string(secs) + "s so far)");
        }
        next_report += kWaitReport;
      }
      auto until = limited ? std::min(deadline, next_report) : next_report;
      int ms = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(until - now).count()) + 1;
      pollfd fds[2] = {{PQsocket(c), static_cast<short>(st == PGRES_POLLING_READING ? POLLIN : POLLOUT), 0},
                       {waker->fd, POLLIN, 0}};
      int n = ::poll(fds, 2, ms);
      if (n < 0 && errno != EINTR) Fail(std::string("poll: ") + std::strerror(errno));
      if (n > 0 && fds[0].revents != 0) st = PQconnectPoll(c);
    }
  }

  const ConnInfo& info_;
  utils::Context ctx_;
  const WaitReport& report_;
  PGconn* handle_ = nullptr;
};

Session::Session(std::unique_ptr<WaitingPolicy> policy) : pqxx::connection_base(*policy), policy_(std::move(policy)) {
  init();
}

Session::~Session() noexcept { close(); }

PGconn* Session::raw() const { return policy_->raw(); }

utils::Result<ConnInfo> ParseDSN(std::string_view dsn) {
  char* err = nullptr;
  PQconninfoOption* opts = PQconninfoParse(std::string(dsn).c_str(), &err);
  // libpq's text quotes the part it could not read: the password, often.
  if (err) PQfreemem(err);
  if (opts == nullptr) return InvalidDSN("it cannot be read");
  ConnInfo info;
  bool timeout_set = false;
  bool bad_host = false;
  for (PQconninfoOption* o = opts; o->keyword; ++o) {
    if (o->val == nullptr) continue;
    std::string k = o->keyword, v = o->val;
    if (k == "password") info.password = v;
    if (k == "host" && v.find('@') != std::string::npos) bad_host = true;
    if (k == "connect_timeout") {
      timeout_set = true;
      info.connect_timeout = TimeoutOf(o->val);
    }
    info.keys.push_back(std::move(k));
    info.values.push_back(std::move(v));
  }
  PQconninfoFree(opts);
  if (bad_host) return InvalidDSN("its host holds a \"@\"");
  if (!timeout_set) {
    if (const char* env = std::getenv("PGCONNECT_TIMEOUT"); env && *env) {
      info.connect_timeout = TimeoutOf(env);
    } else {
      info.keys.emplace_back("connect_timeout");
      info.values.push_back(std::to_string(kDefaultConnectTimeout));
    }
  }
  return info;
}

std::string Redact(std::string text, const std::string& password) {
  if (password.empty()) return text;
  static const std::string kRedacted = "<redacted>";
  for (size_t at = text.find(password); at != std::string::npos; at = text.find(password, at + kRedacted.size())) {
    text.replace(at, password.size(), kRedacted);
  }
  return text;
}

utils::Result<std::unique_ptr<Session>> Connect(const ConnInfo& info, const utils::Context& ctx,
                                                const WaitReport& report) {
  try {
    return std::make_unique<Session>(std::make_unique<WaitingPolicy>(info, ctx, report));
  } catch (const Abandoned&) {
    return utils::Error::WithCause("could not connect to the database: " + ctx.Cause().message(), ctx.Err());
  } catch (const std::exception& e) {
    pqxx::broken_connection redacted(Redact(e.what(), info.password));
    return utils::Error::Wrap("could not connect to the database", FromException(redacted));
  }
}

}  // namespace vesk::sqldb::detail
