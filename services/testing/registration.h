#pragma once
// The road of a new account: its registration request, and what it holds
// once registered anonymously, accepted and connected with its certificate.
#include <string>
#include <vector>

#include "client/api/vesk.pb.h"
#include "services/testing/account.h"
#include "services/testing/connect.h"

namespace vesk::services::testing {

// An ACTOR account's request with the actors (their names and kinds).
vesk::RegistrationRequest RegistrationRequestOf(const std::string& name, const std::string& csr_pem,
                                                const std::vector<ActorSpec>& actors);

// An actor account through the whole road, ready to connect.
struct RegisteredAccount {
  std::string name;
  std::string id;  // UUID text
  std::string key_pem, csr_pem, cert_pem;
  vesk::Registration registration;  // the last, accepted one
  BusClient client;                 // connected with the certificate
};

}  // namespace vesk::services::testing
