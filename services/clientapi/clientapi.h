#pragma once
// The client API service: what a connected client asks about itself.
// WhoAmI gives the account of a name, UUID or API key; GetActors the
// account's actors; GetSessionToken a session token for logging in without
// a certificate, at most 12 hours long.
#include <chrono>
#include <memory>

#include "auth/credentials.h"
#include "services/base_service.h"
#include "storage/account_storage.h"
#include "storage/actor_storage.h"
#include "storage/session_storage.h"

namespace vesk::api {
class ClientAPIHandler;
class WhoAmIHandler;
}  // namespace vesk::api

namespace vesk::clientapi {

struct Options : services::Options {
  std::shared_ptr<storage::ActorStorage> ActorStorage;
  std::shared_ptr<storage::AccountStorage> AccountStorage;
  std::shared_ptr<storage::SessionStorage> SessionStorage;
  // What the account's open connections were admitted with: a new session
  // descends from it. Without it sessions are stored without lineage, and
  // client admission refuses them.
  std::shared_ptr<auth::Credentials> Credentials;
};

// The refusals of GetSessionToken for an account that is not enabled, and
// for one whose connections rest on a secret changed since.
inline constexpr const char* kSessionNotEnabled = "the account is not enabled: no session is given";
inline constexpr const char* kSessionStale = "the credential of this account's connection was changed: log in again";

// The longest validity of a session token.
inline constexpr std::chrono::seconds kMaxSessionValidity{43200};
inline constexpr int kSessionTokenLength = 32;

class Service : public services::BaseService {
 public:
  Service(utils::Context ctx, Options o);
  ~Service() override;

  // Subscribes the six ClientAPI and WhoAmI subjects in
  // "vesk.services.clientapi"; their requests are not counted as tasks.
  utils::Error Startup() override;
  utils::Error Shutdown() override { return BaseService::Shutdown(); }

 private:
  class Server;

  Options o;
  std::shared_ptr<api::ClientAPIHandler> clientAPIHandler;
  std::shared_ptr<api::WhoAmIHandler> whoAmIHandler;
};

std::shared_ptr<Service> NewService(utils::Context ctx, Options o);

}  // namespace vesk::clientapi
