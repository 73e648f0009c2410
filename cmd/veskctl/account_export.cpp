// account export <identifier>: a starting client configuration for the
// account, without any key, certificate or service settings.
#include <yaml-cpp/yaml.h>

#include <iostream>

#include "client/api/enum_text.h"
#include "client/client.h"
#include "cmd/veskctl/account.h"
#include "cmd/veskctl/veskctl.h"
#include "config/command.h"
#include "utils/text.h"

namespace vesk::veskctl {
namespace {

// Builds the whole YAML document in memory and prints it only once it is complete, so a failed
// export leaves standard output empty for anyone redirecting it to a file.
int doAccountExport(config::Command& cmd, const std::vector<std::string>& args) {
  NeedArgs(cmd, args, 1);
  const auto& log = Logger();
  auto c = MustGetConnectedClient();
  vesk::Account account = MustFindAccount(*c, args[0]);
  auto actors = AccountActors(*c, account);
  if (!actors.ok()) {
    log.Error().Msgf("Could not load actors of account {}: {}", args[0], actors.error().message());
    return 1;
  }
  auto conn = c->GetConn();
  YAML::Emitter out;
  out << YAML::BeginMap;
  out << YAML::Key << "account-name" << YAML::Value << account.name();
  // Without a connection object the key is still written, with an empty URL.
  out << YAML::Key << "nats-url" << YAML::Value << (conn ? conn->ConnectedUrl() : std::string());
  out << YAML::Key << "actors" << YAML::Value << YAML::BeginMap;
  for (size_t i = 0; i < actors->size(); ++i) {
    const vesk::Actor& a = (*actors)[i];
    // The configuration reads dots in keys as nesting: such a name goes
    // under its position instead.
    const bool dotted = a.name().find('.') != std::string::npos;
    // The position counts all actors, not just the dotted ones: for "web" followed by "a.b" the
    // keys are "web" and "1", and the second entry also carries name "a.b".
    out << YAML::Key << (dotted ? std::to_string(i) : a.name()) << YAML::Value << YAML::BeginMap;
    out << YAML::Key << "kind" << YAML::Value << utils::ToLowerASCII(api::String(a.kind()));
    out << YAML::Key << "roles" << YAML::Value << YAML::BeginSeq;
    // The daemon keeps one role, empty for none.
    for (const auto& r : a.roles()) {
      // A role list holding one empty string therefore comes out as an empty sequence rather than
      // a sequence with a blank entry.
      if (!r.empty()) out << r;
    }
    out << YAML::EndSeq;
    if (dotted) out << YAML::Key << "name" << YAML::Value << a.name();
    out << YAML::EndMap;
  }
  // Closes the actors map first, then the outer one.
  out << YAML::EndMap << YAML::EndMap;
  // The emitter stays in its failed state after an error, so this single check covers every write
  // above.
  if (!out.good()) {
    log.Error().Msgf("Error marshaling the account data: {}", out.GetLastError());
    return 1;
  }
  std::cout << out.c_str() << "\n" << std::flush;
  return 0;
}

void BuildAccountExport(config::Command& account) {
  auto& exp = account.AddCommand("export <identifier>", "Export an account configuration file.",
                                 "To be really usable, the certificate will need to be renewed.");
  exp.AcceptArgs();
  exp.SetAction(doAccountExport);
}
VESKCTL_COMMANDS("account", "export", BuildAccountExport);

}  // namespace
}  // namespace vesk::veskctl
