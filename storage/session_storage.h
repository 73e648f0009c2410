#pragma once
// Login sessions. Messages never carry a session token; database failures
// are raised.
#include <string>
#include <vector>

#include "storage/records.h"
#include "utils/context.h"
#include "utils/error.h"
#include "utils/time.h"

namespace vesk::storage {

class SessionStorage {
 public:
  virtual ~SessionStorage() = default;
  virtual utils::Error Delete(const utils::Context& ctx, const std::string& token) = 0;
  // Removes the sessions valid until before `t`.
  virtual utils::Error DeleteOlderThan(const utils::Context& ctx, const utils::Time& t) = 0;
  // An unknown token gives an error that unwraps to ErrNotExist.
  virtual utils::Result<Session> Get(const utils::Context& ctx, const std::string& token) = 0;
  virtual utils::Result<std::vector<Session>> List(const utils::Context& ctx) = 0;
  // Stores it, or moves the valid-until time of the same account's token; a
  // token of another account is refused with an error naming both accounts.
  virtual utils::Error Set(const utils::Context& ctx, const Session& session) = 0;
};

}  // namespace vesk::storage
