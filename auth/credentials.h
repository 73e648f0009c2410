#pragma once
// What the services that change or mint credentials ask of client
// admission, which alone knows what each open connection was admitted with.
#include <vector>

#include "client/api/uuid.h"
#include "storage/records.h"
#include "utils/context.h"

namespace vesk::auth {

class Credentials {
 public:
  virtual ~Credentials() = default;
  // The secrets the account's open connections rest on, each once. A
  // request carries no sign of the connection that sent it, so a session
  // minted now descends from all of them; empty when none is open.
  virtual std::vector<storage::CredentialRoot> LineageOf(const api::UUID& account) = 0;
  // Whether every one still matches what is stored; raises on database
  // failures.
  virtual bool Current(const utils::Context& ctx, const std::vector<storage::CredentialRoot>& lineage) = 0;
  // Checks the account's open connections again now and closes those whose
  // grounds are gone (a changed secret, an account no
  // longer enabled or deleted). Never raises.
  virtual void Revalidate(const api::UUID& account) = 0;
};

}  // namespace vesk::auth
