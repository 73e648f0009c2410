// ps: the process list, and what the ps sub-commands share with it (the
// paged fetch with its confirmation, the table, the signal context).
#include <fmt/format.h>
#include <signal.h>
#include <unistd.h>

#include <iostream>
#include <map>

#include "client/api/enum_text.h"
#include "client/client.h"
#include "cmd/veskctl/process.h"
#include "cmd/veskctl/veskctl.h"
#include "config/command.h"
#include "table/table.h"
#include "utils/signals.h"

namespace vesk::veskctl {

namespace {

// Loads the processes that match a filter page by page, asks for confirmation when the caller has
// a question, and renders them as a table. The ps command loads without a question, then fetches
// pipelines and actors so that the table can show names. Commands that change processes pass a
// question, and give a failed or declined load to listFailed for the message and exit status.
// Progress and prompt go to standard error, so standard output carries the result alone.
constexpr size_t kMaxRows = 1000;

// Bytes that are no identifier show as the default UUID, so one bad record does not cost the user
// the whole table.
std::string UUIDText(const std::string& bytes) {
  auto id = api::UUIDFromBytes(bytes);
  return id.ok() ? id->String() : api::UUID().String();
}

}  // namespace

// The caller must call the returned function once its work is over, as getProcessList does right
// after the query.
std::pair<utils::Context, utils::Context::CancelFunc> contextCancelOnSignal(const utils::Context& ctx) {
  // Cancelling the parent also ends the signal watch.
  auto [parent, cancel] = utils::Context::WithCancel(ctx);
  return {utils::ContextWithSignals(parent, {SIGINT}), cancel};
}

const utils::Error ErrNotConfirmed = utils::Error::New("not confirmed");
// Wraps ErrNotConfirmed, so Is finds both kinds of refusal while == tells them apart. It must stay
// below ErrNotConfirmed, which has to be initialised first.
const utils::Error ErrNoAnswer = utils::Error::WithCause("not confirmed: no answer before the end of the input", ErrNotConfirmed);

utils::Result<std::vector<vesk::Process>> getProcessList(const client::Client& c, const vesk::ProcessFilter& filter,
                                                        const std::string& question, bool quiet) {
  // The terminal check is on standard error because the progress line is written there.
  return getProcessList(c, filter, question, quiet, std::cin, std::cerr, ::isatty(STDERR_FILENO) == 1);
}

// Returns the whole list, the query's error, or one of the two refusals. An empty list is a
// success and asks nothing, so callers handle it themselves.
utils::Result<std::vector<vesk::Process>> getProcessList(const client::Client& c, const vesk::ProcessFilter& filter,
                                                        const std::string& question, bool quiet, std::istream& in,
                                                        std::ostream& out, bool terminal) {
  std::vector<vesk::Process> list;
  ProgressLine progress(!quiet, out, terminal);
  progress.Show("Loading process list...");
  auto [ctx, cancel] = contextCancelOnSignal(utils::Context::Background());
  utils::Error err = c.ProcessQuery(ctx, filter, [&](const google::protobuf::RepeatedPtrField<vesk::Process>& page) {
    list.insert(list.end(), page.begin(), page.end());
    progress.Show(fmt::format("Loading process list... {}", list.size()));
  });
  cancel();
  // Pages that arrived before the failure are dropped; a caller never acts on part of a selection.
  if (err) return err;
  progress.Show(fmt::format("Loaded {} processes", list.size()));
  progress.End();
  // The table is built without pipelines and actors, so the prompt shows their identifiers instead
  // of names.
  if (!list.empty() && !question.empty()) {
    // The table and the question are the prompt, not the command's result.
    out << formatProcessList(list, {}, {});
    // The question keeps one "%d" for the count.
    std::string q = question;
    // With 2 processes, "on %d process(es)" becomes "on 2 process(es)". Only the first "%d" is
    // replaced.
    if (size_t at = q.find("%d"); at != std::string::npos) q.replace(at, 2, std::to_string(list.size()));
    out << q << std::flush;
    std::string line;
    // Only a whole line counts: the end of the input declines.
    if (!std::getline(in, line) || in.eof()) {
      out << "\n" << std::flush;
      return ErrNoAnswer;
    }
    // Exact match: "YES", "Yes" or "y " with a blank decline.
    if (line != "Y" && line != "y" && line != "yes") return ErrNotConfirmed;
  }
  return list;
}

// Logs the reason and returns the exit status, so callers can return its result directly.
int listFailed(const utils::Error& err) {
  if (err.Is(ErrNotConfirmed)) {
    Logger().Error().Msg(err == ErrNotConfirmed
                             ? "Not confirmed, nothing was done: the answer was not \"yes\""
                             : "Not confirmed, nothing was done: no answer before the end of the input (--yes answers yes)");
  } else {
    Logger().Error().Msg(err.message());
  }
  return 1;
}

// Recognises SIGINT by the text of the cause, so this must stay equal to the message
// ContextWithSignals sets. A context cancelled for another reason gives false.
bool interrupted(const utils::Context& ctx) {
  return ctx.Done() && ctx.Cause().message() == "caught signal: " + utils::SignalName(SIGINT);
}

std::string formatProcessList(const std::vector<vesk::Process>& processes,
                              const std::vector<vesk::PipelineInfo>& pipelines, const std::vector<vesk::Actor>& actors) {
  // Keyed by the raw identifier bytes. The pointers lead into the caller's vectors, which outlive
  // this call.
  std::map<std::string, const vesk::PipelineInfo*> byPipeline;
  for (const auto& p : pipelines) byPipeline[p.id()] = &p;
  std::map<std::string, const vesk::Actor*> byActor;
  for (const auto& a : actors) byActor[a.id()] = &a;

  table::Table t(table::Style::Bordered);
  t.SetHeader({"id", "created at", "pipeline", "emitter", "status"});
  for (size_t i = 0; i < processes.size() && i < kMaxRows; ++i) {
    const auto& p = processes[i];
    std::string created;
    // Whole seconds in UTC; a process without a creation time gets an empty cell.
    if (p.has_createdat()) created = utils::Time::FromUnix(p.createdat().seconds()).UTC().FormatRFC3339();
    std::string pipeline, emitter;
    if (auto it = byPipeline.find(p.pipelineid()); it != byPipeline.end()) {
      pipeline = it->second->name() + " " + it->second->version();
    } else {
      pipeline = UUIDText(p.pipelineid());
    }
    if (auto it = byActor.find(p.triggeremitterid()); it != byActor.end()) {
      emitter = it->second->name();
    } else {
      emitter = UUIDText(p.triggeremitterid());
    }
    t.Append({UUIDText(p.id()), created, pipeline, emitter, api::String(p.status())});
  }
  std::string text = t.Render();
  // For 25000 processes this gives "+ 24000 more processes...".
  if (processes.size() > kMaxRows) text += fmt::format("+ {} more processes...\n", processes.size() - kMaxRows);
  return text;
}

namespace {

// Each failing step ends with status 1 before anything reaches standard output, so the table is
// printed complete or not at all.
int RunPs(config::Command& cmd, const std::vector<std::string>& args) {
  auto c = MustGetConnectedClient();
  auto filter = getProcessFilter(*c, FilterFlagsOf(cmd), args, psDefaults());
  if (!filter.ok()) {
    Logger().Error().Msgf("Invalid filter: {}", filter.error().message());
    return 1;
  }
  // The empty question means no confirmation: listing changes nothing.
  auto list = getProcessList(*c, *filter, "", false);
  if (!list.ok()) {
    Logger().Error().Msgf("Error: {}", list.error().message());
    return 1;
  }
  auto pipelines = c->PipelineQuery("");
  if (!pipelines.ok()) {
    Logger().Error().Msg(pipelines.error().message());
    return 1;
  }
  auto actors = c->ActorList({});
  if (!actors.ok()) {
    Logger().Error().Msg(actors.error().message());
    return 1;
  }
  std::cout << formatProcessList(*list, *pipelines, *actors) << std::flush;
  return 0;
}

void BuildPs(config::Command& root) {
  auto& ps = root.AddCommand("ps", "Process list");
  ps.AcceptArgs();
  AddFilterFlags(ps);
  ps.SetAction(RunPs);
}
VESKCTL_COMMANDS("", "ps", BuildPs);

}  // namespace

}  // namespace vesk::veskctl
