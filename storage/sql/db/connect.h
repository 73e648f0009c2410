#pragma once
// Internal: reading a data-source name and opening one session with it.
// libpq's own texts quote the DSN they fail to read (password included),
// so a DSN is read here first and refused in words of our own; in libpq's
// later texts the password read from it is replaced by "<redacted>".
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "utils/context.h"
#include "utils/error.h"

#include <pqxx/connection>

struct pg_conn;

namespace vesk::sqldb::detail {

// The seconds a connection attempt may take when neither the DSN nor
// PGCONNECT_TIMEOUT says: without it a server that accepts TCP and never
// answers holds the caller forever.
inline constexpr int kDefaultConnectTimeout = 10;

struct ConnInfo {
  // The DSN's parameters as libpq read them, connect_timeout added when the
  // DSN and the environment give none.
  std::vector<std::string> keys, values;
  std::string password;  // as libpq read it; empty when none
  // 0: no limit.
  std::chrono::seconds connect_timeout{kDefaultConnectTimeout};
};

// Reads the DSN (key=value or URI form, empty for libpq's defaults). A DSN
// libpq cannot read, or one whose host holds a "@" (a password cut short
// at its own "@"), is refused as "invalid database DSN" with a hint and
// nothing of the DSN itself.
utils::Result<ConnInfo> ParseDSN(std::string_view dsn);

// The text with every occurrence of the password replaced.
std::string Redact(std::string text, const std::string& password);

// Called about every kWaitReport while a connection attempt waits, with
// what it waits for.
inline constexpr std::chrono::seconds kWaitReport{3};
using WaitReport = std::function<void(const std::string& what)>;

class WaitingPolicy;

// A session opened by Connect; closed on destruction. libpqxx keeps the
// session; statements go through libpq directly on raw(), which libpqxx
// 6.4 does not hand out, so the policy that opened it keeps it.
class Session final : public pqxx::connection_base {
 public:
  Session(std::unique_ptr<WaitingPolicy> policy);
  ~Session() noexcept;

  // The libpq session; null once closed.
  pg_conn* raw() const;

 private:
  std::unique_ptr<WaitingPolicy> policy_;
};

// Opens a session: ends early when ctx is done (the error Is ctx's cause),
// fails with libpq's "timeout expired" after the connect timeout, and
// reports the wait while it lasts. Errors never hold the password.
utils::Result<std::unique_ptr<Session>> Connect(const ConnInfo& info, const utils::Context& ctx,
                                                const WaitReport& report);

}  // namespace vesk::sqldb::detail
