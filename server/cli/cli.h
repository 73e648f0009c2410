#pragma once
// The veskd command line: the command tree, the persistent flags and the
// configuration keys they feed, the configuration file and environment
// (VESKD_ followed by the key in upper case, dots and dashes kept), the
// process logger, and the check every working command makes first.
#include <functional>
#include <memory>
#include <string>

#include "client/logger/logger.h"
#include "config/config.h"
#include "utils/error.h"

namespace vesk::server {
struct Options;
}

namespace vesk::config {
class Command;
}

namespace vesk::server::cli {

// Runs the command line and gives the exit status: 0 on success, 1 for a
// failed command, 255 (-1) for an error of the parser.
int Execute(int argc, const char* const* argv);

// The process-wide state, valid while Execute runs.
config::Config& Config();
const logger::BaseLogger& Logger();

// Builds the process logger from the switches "debug" and "trace"; the
// middleware, when given, wraps the log output (the error reporter).
using OutputMiddleware = std::function<std::shared_ptr<logger::Writer>(std::shared_ptr<logger::Writer>)>;
void initLogger(bool announce, OutputMiddleware middleware = nullptr);

// Logs "Configuration file not loaded: %s" and gives 1 when no file was
// read; 0 otherwise.
int EnforceConfigFileLoaded();
// The check of serve, migrate, init and the account, cert and key commands:
// a file was read, and the certificate directory (key "cert-dir", else
// "<config dir>/certs/veskd", stored back under "cert-dir") exists.
int preRunCheckCertCertDir(config::Command& cmd);
// The directory of a configuration file path joined with certs/veskd.
std::string DefaultCertDir(const std::string& config_file);

// Command actions (each gives the exit status).
int generateKeys(config::Command& cmd, const std::vector<std::string>& args);
int generateClientCA(config::Command& cmd, const std::vector<std::string>& args);
int generateServerCA(config::Command& cmd, const std::vector<std::string>& args);
int migrateRun(config::Command& cmd, const std::vector<std::string>& args);
int veskServeRun(config::Command& cmd, const std::vector<std::string>& args);
int doAcceptAccount(config::Command& cmd, const std::vector<std::string>& args);
int doListAccounts(config::Command& cmd, const std::vector<std::string>& args);
int doRejectAccount(config::Command& cmd, const std::vector<std::string>& args);
int doResetCert(config::Command& cmd, const std::vector<std::string>& args);
// The flags and keys of serve, and the server's options they give.
void BuildServeFlags(config::Command& serve, config::Config& cfg);
// The account sub-commands with their flags.
void BuildAccountCommands(config::Command& account);
Options ServeOptions(const config::Config& cfg);
int doGenerateKeys(const std::string& cert_dir);
int doGenerateClientCA(const std::string& cert_dir, const std::string& hosts, const utils::Time& expire);
int doGenerateServerCA(const std::string& cert_dir, const std::string& hosts, const utils::Time& expire);

}  // namespace vesk::server::cli
