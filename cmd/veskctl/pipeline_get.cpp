// pipeline get: one version's sorted graph to standard output or a file.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <iostream>

#include "client/client.h"
#include "cmd/veskctl/pipeline.h"
#include "cmd/veskctl/veskctl.h"
#include "config/command.h"

#include <CLI/CLI.hpp>

namespace vesk::veskctl {
namespace {

// Collects the YAML so that a file is opened only once the daemon gave a
// graph: a failing daemon leaves the file's old content alone.
class StringWriter final : public utils::Writer {
 public:
  // Accepts the whole input and reports its full size with no error, so a failure that pipelineGet
  // returns cannot come from this writer.
  utils::IOResult Write(std::string_view p) override {
    text.append(p);
    return {p.size(), {}};
  }
  std::string text;
};

// Reads errno at the time of the call, so call it straight after the system call that failed,
// before another call can overwrite the value.
utils::Error SysError(const std::string& what) {
  return utils::Error::New(what + ": " + std::strerror(errno));
}

int pipelineGetCmd(config::Command& cmd, const std::vector<std::string>& args) {
  if (args.empty() || args.size() > 2) usage(cmd);
  const std::string version = args.size() > 1 ? args[1] : std::string();
  const std::string output = cmd.FlagString("output");
  auto c = GetConnectedClient();
  if (!c.ok()) {
    Logger().Error().Msg(c.error().message());
    return 1;
  }
  StringWriter yaml;
  if (auto err = pipelineGet(**c, args[0], version, yaml)) {
    Logger().Error().Msgf("Error getting pipeline: {}", err.message());
    return 1;
  }
  // An empty --output counts as "-". A file that is really named "-" has to be given with a
  // directory, as in "./-".
  if (output == "-" || output.empty()) {
    std::cout << yaml.text << std::flush;
    // The flush comes before this test because a full disk or a closed output may show only once
    // the buffered text is really written.
    if (!std::cout) {
      Logger().Error().Msg("Error getting pipeline: write error");
      return 1;
    }
    return 0;
  }
  // O_TRUNC empties an existing file at this point, so a write that fails later leaves it empty or
  // partial.
  int fd = ::open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) {
    Logger().Error().Msgf("Error opening output file: {}", SysError("open " + output).message());
    return 1;
  }
  utils::FdWriter out(fd);
  utils::Error err = out.Write(yaml.text).err;
  // close runs even after a failed write, so the descriptor is released. Its own error counts only
  // if the write succeeded, which keeps the first cause in the message.
  if (::close(fd) != 0 && !err) err = SysError("close " + output);
  if (err) {
    Logger().Error().Msgf("Error saving pipeline: {}", err.message());
    return 1;
  }
  return 0;
}

void BuildPipelineGet(config::Command& pipeline) {
  auto& get = pipeline.AddCommand("get <name or id> [version]", "Get a pipeline definition",
                                  "Get a pipeline definition (its graph) and write it to stdout");
  get.AcceptArgs();
  get.app().add_option("-o,--output", "Target filename (default to stdout)")->default_str("-");
  get.SetAction(pipelineGetCmd);
}
VESKCTL_COMMANDS("pipeline", "get", BuildPipelineGet);

}  // namespace
}  // namespace vesk::veskctl
