#pragma once
// vesk-http: the gateway's program. register and renew-cert obtain the
// gateway account's certificate; serve runs the gateway's routes, the UI
// files and the web-socket bridge until a signal. Each command gives the
// process's exit status.
#include <memory>
#include <string>

#include "client/logger/logger.h"
#include "client/logger/writer.h"
#include "config/config.h"
#include "utils/error.h"

namespace vesk::client {
class Client;
}

namespace vesk::http::cmd {

// Runs the command line; gives the exit status (0..255, -1 being 255).
int Execute(int argc, const char* const* argv);

// Program-wide state, set before the command runs.
config::Config& Config();
const logger::Logger& Logger();
const std::shared_ptr<logger::Writer>& LoggerOutput();
// The configuration file's folder ("." without one).
std::string ConfigDir();

// The client of the configuration as the GATEWAY account; anonymous leaves
// the certificate out (stored_certificate then gets the one on file). It is
// connected when the options name a NATS URL (connected then says so).
vesk::utils::Result<std::shared_ptr<client::Client>> GetClient(bool anonymous, bool* connected,
                                                               std::string* stored_certificate = nullptr);

int doRegister(bool newkey, bool renew);
int doServe();

// Where the renew-cert refusal sends the operator.
inline constexpr const char* kRenewCertDoc = "README.md#renewing-a-certificate";

}  // namespace vesk::http::cmd
