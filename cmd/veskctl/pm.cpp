// pm: the open post-mortem processes, and the moves of one of them through
// the post-mortem statuses.
#include <iostream>

#include "client/api/enum_text.h"
#include "client/client.h"
#include "cmd/veskctl/process.h"
#include "cmd/veskctl/veskctl.h"
#include "config/command.h"
#include "table/table.h"

namespace vesk::veskctl {

namespace {

// Lists post-mortem processes as a table, and moves one of them to another status. The bare
// command runs the query, while close, open and reset share one action that differs only in the
// status it captured. Each request opens its own client connection, and a failure is logged and
// gives exit status 1.
int RunPm(config::Command&, const std::vector<std::string>&) {
  auto c = GetConnectedClient();
  if (!c.ok()) {
    Logger().Error().Msg(c.error().message());
    return 1;
  }
  auto [ctx, cancel] = contextCancelOnSignal(utils::Context::Background());
  auto r = (*c)->PMProcessQuery(ctx, vesk::WARNING, false, {}, false);
  // Cancelled before the error check, so that both the failing and the normal path release the
  // context.
  cancel();
  if (r.err) {
    Logger().Error().Msg(r.err.message());
    return 1;
  }
  table::Table t(table::Style::Bordered);
  t.SetHeader({"id", "level", "status", "comment"});
  for (const auto& pm : r.processes) {
    auto id = api::UUIDFromBytes(pm.process().id());
    // An id that cannot be read is shown as a default UUID, which keeps the row in the table.
    t.Append({id.ok() ? id->String() : api::UUID().String(), api::String(pm.level()), api::String(pm.status()),
              pm.comment()});
  }
  std::cout << t.Render() << std::flush;
  return 0;
}

int setStatus(vesk::PMProcess_Status status, const std::string& comment, const api::UUID& id) {
  auto c = GetConnectedClient();
  if (!c.ok()) {
    Logger().Error().Msg(c.error().message());
    return 1;
  }
  if (utils::Error err = (*c)->PMProcessSetStatus(id, status, comment)) {
    Logger().Error().Msg(err.message());
    return 1;
  }
  return 0;
}

void AddStatus(config::Command& pm, const char* name, const char* help, vesk::PMProcess_Status status) {
  auto& c = pm.AddCommand(name, help);
  c.AcceptArgs();
  // The captures are copies because the action runs after AddStatus has returned. The name is made
  // a std::string so that == compares the text and not two pointers.
  c.SetAction([status, printArgs = std::string(name) == "close"](config::Command& cmd,
                                                                const std::vector<std::string>& args) {
    if (printArgs) {
      std::string line = "[";
      // The arguments "a" and "b" print as "[a b]". This comes before the count check, so it is
      // printed for a wrong call too.
      for (size_t i = 0; i < args.size(); ++i) line += (i ? " " : "") + args[i];
      std::cout << line << "]" << std::endl;
    }
    // An identifier and a comment, or the usage.
    if (args.size() < 2) usage(cmd);
    // Arguments after the second are ignored, so a comment of several words has to be quoted.
    auto id = api::UUIDFromString(args[0]);
    if (!id.ok()) usage(cmd);
    return setStatus(status, args[1], *id);
  });
}

void BuildPm(config::Command& root) {
  auto& pm = root.AddCommand("pm", "Postmortem process management");
  pm.AcceptArgs();
  pm.SetAction(RunPm);
  AddStatus(pm, "close", "Indicate a postportem process is closed", vesk::PMProcess_Status_CLOSED);
  AddStatus(pm, "open", "Indicate a postportem process is being addressed", vesk::PMProcess_Status_OPENED);
  AddStatus(pm, "reset", "Reset a postportem process status to 'new'", vesk::PMProcess_Status_NEW);
}
VESKCTL_COMMANDS("", "pm", BuildPm);

}  // namespace

}  // namespace vesk::veskctl
