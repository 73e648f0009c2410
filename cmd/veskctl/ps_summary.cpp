// ps summary: the selected processes counted by pipeline, emitter and status.
#include <iostream>
#include <map>

#include "client/api/enum_text.h"
#include "client/client.h"
#include "cmd/veskctl/process.h"
#include "cmd/veskctl/veskctl.h"
#include "config/command.h"
#include "table/table.h"

namespace vesk::veskctl {

namespace {

// Prints a table of process counts, with ids turned into names where possible. The counts come
// first, streamed in pages for the filter, then the full pipeline and actor lists are fetched to
// look the ids up. A failure in any of these requests returns 1 before anything is printed, so a
// partial table is never shown.
int RunSummary(config::Command& cmd, const std::vector<std::string>& args) {
  auto c = MustGetConnectedClient();
  auto filter = getProcessFilter(*c, FilterFlagsOf(cmd), args, allDefaults());
  if (!filter.ok()) {
    Logger().Error().Msgf("Invalid filter: {}", filter.error().message());
    return 1;
  }
  std::vector<vesk::control::ProcessSummary::Entry> entries;
  {
    // The block limits the signal-bound context to the streaming request; the two lookups below do
    // not use it.
    auto [ctx, cancel] = contextCancelOnSignal(utils::Context::Background());
    auto ctl = c->Control();
    utils::Error err = client::ErrNotConnected;
    if (ctl && ctl->Process) {
      vesk::control::ProcessQueryRequest req;
      *req.mutable_filter() = *filter;
      // Pages are appended as they arrive, and the rows later keep that order. What was gathered
      // is dropped if the stream ends in an error.
      err = ctl->Process->QuerySummary(ctx, req, [&](const utils::Context&, const vesk::control::ProcessSummary& page) {
        entries.insert(entries.end(), page.entries().begin(), page.entries().end());
      });
    }
    cancel();
    if (err) {
      Logger().Error().Msgf("error getting summary: {}", err.message());
      return 1;
    }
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
  // Both maps are keyed by the raw id bytes, as the entries carry them, not by the UUID text. They
  // point into the pipelines and actors results, which must stay alive and unchanged until the
  // table is filled. If an id came twice, the later element would win.
  std::map<std::string, const vesk::PipelineInfo*> byPipeline;
  for (const auto& p : *pipelines) byPipeline[p.id()] = &p;
  std::map<std::string, const vesk::Actor*> byActor;
  for (const auto& a : *actors) byActor[a.id()] = &a;
  // Bytes that do not form a UUID give the text of a default one, so the row is still shown.
  auto text = [](const std::string& bytes) {
    auto id = api::UUIDFromBytes(bytes);
    return id.ok() ? id->String() : api::UUID().String();
  };

  table::Table t(table::Style::Bordered);
  t.SetHeader({"pipeline", "version", "emitter", "status", "count"});
  for (const auto& e : entries) {
    // The id text stands in until a name is found: an entry whose pipeline is not in the list
    // shows its id and an empty version, and an unknown emitter shows its id.
    std::string pipeline = text(e.pipelineid()), version, emitter = text(e.emitterid());
    if (auto it = byPipeline.find(e.pipelineid()); it != byPipeline.end()) {
      pipeline = it->second->name();
      version = it->second->version();
    }
    if (auto it = byActor.find(e.emitterid()); it != byActor.end()) emitter = it->second->name();
    t.Append({pipeline, version, emitter, api::String(e.status()), std::to_string(e.count())});
  }
  std::cout << t.Render() << std::flush;
  return 0;
}

void BuildPsSummary(config::Command& ps) {
  auto& summary = ps.AddCommand("summary", "Show a summary of the processes");
  summary.AcceptArgs();
  summary.SetAction(RunSummary);
}
VESKCTL_COMMANDS("ps", "summary", BuildPsSummary);

}  // namespace

}  // namespace vesk::veskctl
