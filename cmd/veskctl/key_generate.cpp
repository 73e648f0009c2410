// key generate: the private key of the account veskctl runs as.
#include "client/client.h"
#include "cmd/veskctl/veskctl.h"
#include "config/command.h"

namespace vesk::veskctl {
namespace {

int doGenerateKey() {
  // Connected only when a NATS URL is set; the key needs no daemon.
  auto c = GetClient(false);
  if (!c.ok()) {
    Logger().Error().Msg(c.error().message());
    return 1;
  }
  if (auto err = (*c)->CreateKey(false)) {
    Logger().Error().Msg(err.message());
    return 1;
  }
  Logger().Info().Msg("Successfully generated a key.");
  return 0;
}

void BuildKeyGenerate(config::Command& key) {
  auto& gen = key.AddCommand("generate", "Generate a private key.",
                             "Generate a private key named based on the selected user.");
  gen.AcceptArgs();
  gen.SetAction([](config::Command&, const std::vector<std::string>&) { return doGenerateKey(); });
}
VESKCTL_COMMANDS("key", "generate", BuildKeyGenerate);

}  // namespace
}  // namespace vesk::veskctl
