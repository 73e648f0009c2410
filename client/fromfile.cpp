#include "client/fromfile.h"

#include <CLI/CLI.hpp>
#include <fmt/format.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "client/tls_options.h"
#include "config/config.h"

namespace vesk::client {

using vesk::utils::Error;
using vesk::utils::Result;

logger::Logger NewPrefixedLogger(const std::string& prefix, const logger::Logger& log) {
  return logger::Logger(log.With().Str("prefix", prefix).Logger());
}

Result<COptions> COptionsFromFile(const std::string& path, vesk::Account_Type type, const logger::Logger& log) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return Error::New(fmt::format("open {}: {}", path, std::strerror(errno)));
  std::stringstream content;
  content << in.rdbuf();
  if (in.bad()) return Error::New(fmt::format("read {}: {}", path, std::strerror(errno)));

  config::Config cfg;
  // The flags are never parsed: they only give the keys their defaults.
  // The flag set must outlive every read of cfg.
  CLI::App flags;
  if (Error err = DefineAndBindFlags(cfg, flags)) return err;
  try {
    flags.parse(std::vector<std::string>{});
  } catch (const CLI::Error& e) {
    return Error::New(fmt::format("could not set the flags' defaults: {}", e.what()));
  }
  if (Error err = cfg.ReadConfig(content.str())) return err;
  auto saver = LoadTLSOptionFiles(cfg, path, log);
  if (!saver.ok()) return saver.error();
  std::string dir = std::filesystem::path(path).parent_path().string();
  if (dir.empty()) dir = ".";
  auto opts = COptionsFromConfig(cfg, type, dir, log);
  if (!opts.ok()) return opts.error();
  opts->TLS.TLSSaver = saver.value();
  return opts;
}

Result<std::shared_ptr<Client>> ClientFromFile(const std::string& path, vesk::Account_Type type,
                                               std::shared_ptr<logger::Writer> log_output, const logger::Logger& log) {
  auto opts = COptionsFromFile(path, type, log);
  if (!opts.ok()) return opts.error();
  return NewClient(std::move(log_output), std::move(opts).value(), log);
}

}  // namespace vesk::client
