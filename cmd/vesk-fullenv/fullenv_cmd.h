#pragma once
// vesk-fullenv: sets up a whole local installation of the bus from one
// environment description (`setup`), or sets it up and drives it through
// the line protocol on standard input and output (`run`).
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "client/logger/logger.h"
#include "client/logger/writer.h"
#include "fullenv_tests/fullenv.h"
#include "utils/error.h"

namespace vesk::fullenv::cmd {

// Runs the command line; gives the exit status (0..255, -1 being 255).
int Execute(int argc, const char* const* argv);

// What the command line changes in a description; none: as written.
struct LoadFlags {
  std::optional<std::string> dsn;
  std::optional<std::string> target;
  std::optional<std::vector<std::string>> vars;  // KEY=value each
};

struct Loaded {
  std::string basename;  // the file's name without directory and extension
  Options options;
};

// Reads the description at path and applies the flags: --dsn and --target
// replace theirs, any --var replaces the whole "vars". Failures are logged
// ("Could not load file: %s", "Invalid 'var' entry: '%s'. Expects
// 'KEY=value'") and returned.
vesk::utils::Result<Loaded> loadOptions(const LoadFlags& flags, const std::string& path, const logger::Logger& log,
                                        const std::shared_ptr<logger::Writer>& output);

// "env" of "dir/env.yaml".
std::string Basename(const std::string& path);

}  // namespace vesk::fullenv::cmd
