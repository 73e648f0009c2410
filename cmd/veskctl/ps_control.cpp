// ps cancel, pause and resume: one Process.Control per selected process.
#include <fmt/format.h>

#include <iostream>

#include "client/api/enum_text.h"
#include "client/client.h"
#include "cmd/veskctl/process.h"
#include "cmd/veskctl/veskctl.h"
#include "config/command.h"

namespace vesk::veskctl {

namespace {

using Command = vesk::control::ProcessControlRequest_Command;

// Loads and confirms the whole selection first, then sends one request per process. A failed
// request is logged and counted, and the loop goes on with the next process.
int doCommand(config::Command& cmd, const std::vector<std::string>& args, Command command) {
  auto c = MustGetConnectedClient();
  // Empty defaults: without flags or arguments the filter is empty and selects every process,
  // whatever its status.
  auto filter = getProcessFilter(*c, FilterFlagsOf(cmd), args, filterFlags{});
  if (!filter.ok()) {
    Logger().Error().Msgf("Invalid filter: {}", filter.error().message());
    return 1;
  }
  std::string question;
  if (!cmd.FlagBool("yes")) {
    // Filled in two steps: {} takes the command here, while %d stays for getProcessList, which
    // knows the count.
    question = fmt::format("Will run the command {} on %d process(es). Do you confirm (yes/NO)?", api::String(command));
  }
  auto list = getProcessList(*c, *filter, question, false);
  if (!list.ok()) return listFailed(list.error());
  if (list->empty()) {
    std::cout << "No process matched the filter" << std::endl;
    return 0;
  }
  size_t errors = 0, done = 0;
  ProgressLine progress;
  for (const auto& p : *list) {
    if (utils::Error err = c->ProcessControl(api::MustUUIDFromBytes(p.id()), command)) {
      // Ends the progress line first, so that the error starts on a line of its own.
      progress.End();
      Logger().Error().Msgf("Process {}: {}", api::MustUUIDFromBytes(p.id()).String(), err.message());
      ++errors;
    }
    // Counts failures too: after 3 processes with 1 failure, the line shows 3 - 1 = 2 successes.
    ++done;
    progress.Show(fmt::format("{} success, {} errors / {}", done - errors, errors, list->size()));
  }
  progress.End();
  std::cout << fmt::format("{} success, {} errors", list->size() - errors, errors) << std::endl;
  if (errors > 0) {
    Logger().Error().Msgf("Encountered {} errors, the command could not be applied to all processes.", errors);
    return 1;
  }
  return 0;
}

void Add(config::Command& ps, const char* name, const char* help, Command command) {
  auto& c = ps.AddCommand(name, help);
  c.AcceptArgs();
  // The command is captured by value because the action runs after Add has returned.
  c.SetAction([command](config::Command& cmd, const std::vector<std::string>& args) {
    return doCommand(cmd, args, command);
  });
}

void BuildCancel(config::Command& ps) { Add(ps, "cancel", "Cancel a process", vesk::control::ProcessControlRequest::CANCEL); }
void BuildPause(config::Command& ps) { Add(ps, "pause", "Pause a process", vesk::control::ProcessControlRequest::PAUSE); }
void BuildResume(config::Command& ps) { Add(ps, "resume", "Resume a process", vesk::control::ProcessControlRequest::RESUME); }
VESKCTL_COMMANDS("ps", "cancel", BuildCancel);
VESKCTL_COMMANDS("ps", "pause", BuildPause);
VESKCTL_COMMANDS("ps", "resume", BuildResume);

}  // namespace

}  // namespace vesk::veskctl
