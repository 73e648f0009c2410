// ps replay: a new process for each selected one.
#include <CLI/CLI.hpp>
#include <fmt/format.h>

#include <iostream>

#include "client/client.h"
#include "cmd/veskctl/process.h"
#include "cmd/veskctl/veskctl.h"
#include "config/command.h"

namespace vesk::veskctl {

namespace {

// Sends one replay request per selected process, in list order, and waits for each answer before
// the next. A failed replay is logged and counted but does not stop the loop, so the remaining
// processes still get their turn. The final tally goes to stdout, and one failure is enough to
// make the exit code 1. An empty selection is not an error and returns 0.
int RunReplay(config::Command& cmd, const std::vector<std::string>& args) {
  auto cc = GetConnectedClient();
  if (!cc.ok()) {
    Logger().Error().Msg(cc.error().message());
    return 1;
  }
  auto c = *cc;
  auto filter = getProcessFilter(*c, FilterFlagsOf(cmd), args, filterFlags{});
  if (!filter.ok()) {
    Logger().Error().Msgf("Invalid filter: {}", filter.error().message());
    return 1;
  }
  std::string question;
  if (!cmd.FlagBool("yes")) question = "Will replay %d process(es). Do you confirm (yes/NO)?";
  auto list = getProcessList(*c, *filter, question, false);
  if (!list.ok()) return listFailed(list.error());
  if (list->empty()) {
    std::cout << "No process matched the filter" << std::endl;
    return 0;
  }
  const bool match = cmd.FlagBool("match");
  auto ctl = c->Control();
  size_t errors = 0, done = 0;
  ProgressLine progress;
  for (const auto& p : *list) {
    const std::string id = api::MustUUIDFromBytes(p.id()).String();
    // Starts as a failure, so that without a control connection or its process service each
    // process is counted as an error instead of being skipped silently.
    utils::Result<vesk::Process> r = client::ErrNotConnected;
    if (ctl && ctl->Process) {
      vesk::control::ProcessReplayRequest req;
      req.mutable_process()->set_id(p.id());
      req.set_match(match);
      r = ctl->Process->Replay(req);
    }
    // A log line starts on a line of its own.
    progress.End();
    if (!r.ok()) {
      Logger().Error().Msgf("Process {}: {}", id, r.error().message());
      ++errors;
    } else {
      // An unreadable id in the answer does not turn the replay into a failure: a default UUID is
      // logged in its place and the process still counts as a success.
      auto created = api::UUIDFromBytes(r->id());
      Logger()
          .Info()
          .Str("processid", id)
          .Str("new-processid", created.ok() ? created->String() : api::UUID().String())
          .Msg("process replay triggered");
    }
    ++done;
    // Redrawn after each log line. With 3 of 5 processes done and 1 failed it reads "2 success, 1
    // errors / 5".
    progress.Show(fmt::format("{} success, {} errors / {}", done - errors, errors, list->size()));
  }
  progress.End();
  std::cout << fmt::format("{} success, {} errors", list->size() - errors, errors) << std::endl;
  if (errors > 0) {
    Logger().Error().Msgf("Encountered {} errors, some process could not be replayed", errors);
    return 1;
  }
  return 0;
}

void BuildPsReplay(config::Command& ps) {
  auto& replay = ps.AddCommand("replay", "Replay a process");
  replay.AcceptArgs();
  replay.app().add_flag("--match")->description("Match again to find the right pipeline. If not, use the same pipeline as before, even if "
                        "inactive or if there is a better match");
  replay.SetAction(RunReplay);
}
VESKCTL_COMMANDS("ps", "replay", BuildPsReplay);

}  // namespace

}  // namespace vesk::veskctl
