#pragma once
// CmdRunner: a command-line program run to its end, with fixed leading
// arguments, in a fixed directory, its standard output and error kept
// together. The environment drives the daemon's administration commands
// and the control tool through it.
//
//   CmdRunner ctl{dir, "veskctl", {"--config", dir + "/veskctl.yaml"}, log};
//   if (auto err = ctl.Run({"key", "generate"})) ...
//   ctl.WithSecrets({key}).Run({"account", "set-apikey", name, key});
#include <string>
#include <vector>

#include "client/logger/logger.h"
#include "utils/error.h"

namespace vesk::fullenv {

struct CmdRunner {
  std::string Dir;
  std::string Command;
  std::vector<std::string> Args;
  logger::Logger Log;
  // Texts replaced by "***" wherever a run's arguments or output are
  // logged or put in an error (the child gets them unchanged).
  std::vector<std::string> Secrets;

  // A copy that also hides these texts.
  CmdRunner WithSecrets(std::vector<std::string> secrets) const;

  // The fixed arguments followed by extra.
  std::vector<std::string> makeArgs(const std::vector<std::string>& extra) const;

  vesk::utils::Error Run(const std::vector<std::string>& extra) const;
  struct Output {
    std::string out;
    vesk::utils::Error err;
  };
  Output RunReadOutput(const std::vector<std::string>& extra) const;
  // The last non-empty line of the output (empty when there is none, and
  // after a failure).
  vesk::utils::Result<std::string> RunReadLastLine(const std::vector<std::string>& extra) const;
  // For every output line, from the last to the first, that pattern (RE2)
  // matches: its capture groups. The error is the run's failure (or the
  // pattern's); the matches are given also then.
  struct Submatches {
    std::vector<std::vector<std::string>> matches;
    vesk::utils::Error err;
  };
  Submatches RunReadAndFindSubmatch(const std::string& pattern, const std::vector<std::string>& extra) const;
  // Run, raising its failure (a utils::Exception).
  void MustRun(const std::vector<std::string>& extra) const;

  // The text with every secret replaced.
  std::string hide(std::string text) const;
};

// Runs path with args in dir to its end; the output is standard output and
// error together; the failure is the start's, or the exit failure.
CmdRunner::Output RunCommand(const std::string& path, const std::vector<std::string>& args, const std::string& dir);

}  // namespace vesk::fullenv
