#pragma once
// vesk-client: runs the actors of a configuration file, registers its
// account, emits or requests with one of its emitters. Each command gives
// the process's exit status.
#include <memory>
#include <string>

#include "client/envelope/envelope.h"
#include "client/tls_options.h"
#include "client/logger/logger.h"
#include "client/logger/writer.h"
#include "config/config.h"
#include "utils/context.h"
#include "utils/error.h"

namespace vesk::client {
class Client;
}

namespace vesk::client::cmd {

// Runs the command line; gives the exit status (0..255, -1 being 255).
int Execute(int argc, const char* const* argv);

// Program-wide state, set before the command runs.
config::Config& Config();
const logger::Logger& Logger();
const std::shared_ptr<logger::Writer>& LoggerOutput();

// The client of the configuration as an ACTOR account; anonymous leaves
// the certificate out. "You must use a configuration file" without one.
vesk::utils::Result<std::shared_ptr<Client>> GetClient(bool anonymous);
// The same, with the TLS material as loaded (certificate included) and its
// saver copied to loaded (when not null); without services, the configured
// actors get no service, so that a started client serves none of them.
// With unless_certified, anonymous keeps a certificate the configuration
// holds: an accepted account declares its new actors with it.
vesk::utils::Result<std::shared_ptr<Client>> GetClient(bool anonymous, TLSOptions* loaded, bool services = true,
                                                       bool unless_certified = false);

int doRegister(bool newkey, bool renew);
int doServe();
int doEmit(const std::string& emitter, const std::string& input, bool wait = false);
int doRequest(const std::string& emitter, const std::string& input, const std::string& output, bool indent);

// The envelope of a JSON file ("-": standard input), complete; events and
// an envelope without an ID (or with the nil one) get a random one.
vesk::utils::Result<envelope::EnvelopePtr> loadEnvelope(const std::string& path);
// The whole envelope as JSON to the file ("-": standard output).
vesk::utils::Error saveEnvelope(const vesk::utils::Context& ctx, const envelope::EnvelopePtr& env,
                                const std::string& path, bool indent);

// Where the renew-cert refusal sends the operator.
inline constexpr const char* kRenewCertDoc = "README.md#renewing-a-certificate";

}  // namespace vesk::client::cmd
