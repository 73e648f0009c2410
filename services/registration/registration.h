#pragma once
// The registration service: an account registers anonymously by name, or
// as itself by ID, with a certificate signing request and its actors, and
// learns whether it is accepted, with its certificate and the daemon's.
// Everything new starts PENDING; operators decide through the control
// services. Registration never changes an account's status.
#include <memory>
#include <string>
#include <string_view>

#include "services/base_service.h"
#include "storage/account_storage.h"
#include "storage/actor_storage.h"

namespace vesk {
class Registration;
class RegistrationRequest;
}  // namespace vesk
namespace vesk::api {
class SvcRegistrationHandler;
}

namespace vesk::registration {

struct Options : services::Options {
  std::shared_ptr<storage::AccountStorage> AccountStorage;
  std::shared_ptr<storage::ActorStorage> ActorStorage;
  // DER bytes of the daemon's server certificate authority, sent to
  // accepted accounts; empty: none sent.
  std::string ServerCA;
};

class Service : public services::BaseService {
 public:
  Service(utils::Context ctx, Options o);
  ~Service() override;

  utils::Error Startup() override;
  utils::Error Shutdown() override { return BaseService::Shutdown(); }

  // The registration of the account `account_id`, or anonymous by name
  // for the nil UUID.
  utils::Result<vesk::Registration> Register(const utils::Context& ctx, const vesk::RegistrationRequest& request,
                                             const api::UUID& account_id);

 private:
  class Server;

  Options o;
  std::shared_ptr<api::SvcRegistrationHandler> handler;
};

std::shared_ptr<Service> NewService(utils::Context ctx, Options o);

// Whether an anonymous registration may take this name: the account-name
// alphabet, and nothing that another account's subjects could be mistaken
// for (a text that reads as a UUID, a ClientAPI method token).
bool AcceptableAccountName(const std::string& name);

// A signing request the daemon stores: one "CERTIFICATE REQUEST" PEM block
// and nothing else but blanks around it, of at most kMaxCSRSize bytes,
// whose signature verifies with the key it carries. The error says what is
// wrong, never echoing the text.
inline constexpr size_t kMaxCSRSize = 16 * 1024;
utils::Error CheckCSR(std::string_view pem);

// The refusal of an anonymous signing request for an account that has held
// a certificate (one put back to pending by a reset).
inline constexpr const char* kResetNeedsAccount =
    "this account has held a certificate: its new signing request must come from the account itself "
    "(register as the account, with its certificate)";

}  // namespace vesk::registration
