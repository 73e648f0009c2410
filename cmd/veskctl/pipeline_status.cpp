// pipeline status: a version made ACTIVE, INACTIVE or DRAFT.
#include "client/client.h"
#include "cmd/veskctl/pipeline.h"
#include "cmd/veskctl/veskctl.h"
#include "config/command.h"

#include <CLI/CLI.hpp>

namespace vesk::veskctl {
namespace {

// Sets the status of one pipeline version through the connected client. The command function
// checks the argument count and turns the flags into a single status, DRAFT when neither is given.
// The helper then connects, looks up the version by name or id, sends the change and logs it.
// Errors come back as values, and the command function turns them into exit status 1.
utils::Error pipelineStatus(const std::string& nameOrID, const std::string& version,
                            vesk::PipelineInfo_Status status) {
  auto c = GetConnectedClient();
  if (!c.ok()) return c.error();
  vesk::PipelineInfo info = pipelineInfo(nameOrID, version);
  info.set_status(status);
  auto r = (*c)->PipelineSetStatus(info);
  if (r.err) return r.err;
  // Name, version and status are taken from the reply, not from the request.
  Logger().Info().Msgf("{}-{} status changed to {}", r.info.name(), r.info.version(),
                       vesk::PipelineInfo_Status_Name(r.info.status()));
  return {};
}

int pipelineStatusCmd(config::Command& cmd, const std::vector<std::string>& args) {
  // args[0] is read below with no further check, so this relies on usage() not returning.
  if (args.empty() || args.size() > 2) usage(cmd);
  // With both flags, ACTIVE.
  vesk::PipelineInfo_Status status = vesk::PipelineInfo::DRAFT;
  if (cmd.FlagBool("active")) {
    status = vesk::PipelineInfo::ACTIVE;
  } else if (cmd.FlagBool("inactive")) {
    status = vesk::PipelineInfo::INACTIVE;
  }
  if (auto err = pipelineStatus(args[0], args.size() > 1 ? args[1] : std::string(), status)) {
    Logger().Error().Msgf("Error setting pipeline status: {}", err.message());
    return 1;
  }
  return 0;
}

void BuildPipelineStatus(config::Command& pipeline) {
  auto& status = pipeline.AddCommand("status <name or id> [version] [--active|--inactive]",
                                     "Change the status of a pipeline version");
  status.AcceptArgs();
  status.app().add_flag("--active")->description("Activate the pipeline");
  status.app().add_flag("--inactive")->description("Deactivate the pipeline");
  status.SetAction(pipelineStatusCmd);
}
VESKCTL_COMMANDS("pipeline", "status", BuildPipelineStatus);

}  // namespace
}  // namespace vesk::veskctl
