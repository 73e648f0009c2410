// pipeline save: a graph file stored as a pipeline version.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <iostream>

#include <fmt/format.h>

#include "client/client.h"
#include "client/control.h"
#include "cmd/veskctl/pipeline.h"
#include "cmd/veskctl/veskctl.h"
#include "config/command.h"
#include "storage/graph.h"

namespace vesk::veskctl {
namespace {

// Returns the file's bytes unchanged; an empty file gives an empty string, not an error. Errors
// name the failed operation and the path.
utils::Result<std::string> ReadWholeFile(const std::string& path) {
  // Takes errno when it is called, not when it is defined, so it must run right after the failed
  // call.
  auto sysErr = [&](const char* op) { return utils::Error::New(fmt::format("{} {}: {}", op, path, std::strerror(errno))); };
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return sysErr("open");
  std::string text;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    // A signal can interrupt read before it has delivered data. Nothing is lost then, so the read
    // is repeated.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // Built before the descriptor is closed, because close may change errno and hide why the
      // read failed.
      auto err = sysErr("read");
      ::close(fd);
      return err;
    }
    if (n == 0) break;
    // A read may return fewer bytes than the buffer holds, and the buffer has no terminating NUL,
    // so only the n bytes received are appended.
    text.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return text;
}

// Connects before it touches the file, so with no daemon to reach, that error is reported even if
// the path is wrong too.
utils::Error pipelineSave(const std::string& nameOrID, const std::string& version, const std::string& path) {
  auto c = GetConnectedClient();
  if (!c.ok()) return c.error();
  auto text = ReadWholeFile(path);
  if (!text.ok()) {
    return utils::Error::WithCause("cannot read pipeline definition file: " + text.error().message(), text.error());
  }
  // Read here too, so that a mistake in the file is told with its name.
  if (auto g = storage::UnmarshalGraphYAML(*text); !g.ok()) {
    return utils::Error::WithCause(fmt::format("{}: {}", path, g.error().message()), g.error());
  }
  // Sends the text as read from the file; the graph parsed above serves only as a check and is
  // dropped.
  auto r = (*c)->PipelineSave(pipelineInfo(nameOrID, version), *text);
  // Printed before the error is looked at, so messages that come with a successful save are shown
  // as well.
  if (!r.validationMessages.empty()) {
    std::cerr << "Validation messages:\n";
    for (const auto& m : r.validationMessages) std::cerr << "- " << m << "\n";
    std::cerr << std::flush;
  }
  // Still a failure for the caller, with exit status 1, although the draft exists. The message
  // names it from the daemon's reply, such as "other-1", or by what the user typed if the reply
  // has no name.
  if (r.err.Is(client::ErrInvalidGraph)) {
    // The daemon keeps the draft: saying only "Invalid graph" reads as if nothing was kept.
    const std::string which = r.info.name().empty() ? nameOrID : r.info.name() + "-" + r.info.version();
    return utils::Error::WithCause(fmt::format("{}: the draft {} was stored, and it cannot be activated until the "
                                               "errors above are mended",
                                               r.err.message(), which),
                                   r.err);
  }
  if (r.err) return r.err;
  Logger().Info().Msgf("Successfully saved pipeline {}-{} graph", r.info.name(), r.info.version());
  return {};
}

int pipelineSaveCmd(config::Command& cmd, const std::vector<std::string>& args) {
  if (args.size() < 2 || args.size() > 3) usage(cmd);
  // The optional version sits in the middle, so the count decides what the second argument means:
  // with two it is the file and the version is left empty, with three it is the version.
  utils::Error err = args.size() == 2 ? pipelineSave(args[0], "", args[1]) : pipelineSave(args[0], args[1], args[2]);
  if (err) {
    Logger().Error().Msgf("Error saving pipeline: {}", err.message());
    return 1;
  }
  return 0;
}

void BuildPipelineSave(config::Command& pipeline) {
  auto& save = pipeline.AddCommand("save <name or id> [version] <filepath>", "Save a pipeline",
                                   "Save a pipeline definition (its graph)");
  save.AcceptArgs();
  save.SetAction(pipelineSaveCmd);
}
VESKCTL_COMMANDS("pipeline", "save", BuildPipelineSave);

}  // namespace
}  // namespace vesk::veskctl
