#pragma once
// Loggers and clients for programs and harnesses that act as an account
// whose configuration file they did not parse from their own command line.
#include <memory>
#include <string>

#include "client/client.h"
#include "client/logger/logger.h"
#include "client/options.h"
#include "utils/error.h"

namespace vesk::client {

// A copy of log whose every line also carries "prefix"; log is unchanged.
logger::Logger NewPrefixedLogger(const std::string& prefix, const logger::Logger& log);

// The options of the account that the client configuration file at path
// describes: the standard flags' defaults, the file, its TLS material
// (relative paths from the file's directory). The first failure is
// returned.
vesk::utils::Result<COptions> COptionsFromFile(const std::string& path, vesk::Account_Type type,
                                               const logger::Logger& log);

// COptionsFromFile, then NewClient; the client is not connected.
vesk::utils::Result<std::shared_ptr<Client>> ClientFromFile(const std::string& path, vesk::Account_Type type,
                                                            std::shared_ptr<logger::Writer> log_output,
                                                            const logger::Logger& log);

}  // namespace vesk::client
