// pipeline list: the versions the filter lets through, as a table.
#include <CLI/CLI.hpp>

#include <iostream>

#include "client/client.h"
#include "cmd/veskctl/pipeline_filter.h"
#include "cmd/veskctl/veskctl.h"
#include "config/command.h"
#include "table/table.h"

namespace vesk::veskctl {
namespace {

// Puts a line break between the parts and none after the last: "T" and "U" become "T\nU", one
// table cell of two lines. No parts give an empty cell.
std::string join(const std::vector<std::string>& parts) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += "\n";
    out += parts[i];
  }
  return out;
}

// A node's actors as the cells show them: IDs, names, then roles.
void appendActors(std::vector<std::string>& out, const storage::Node& n) {
  for (const auto& id : n.ActorIDs) out.push_back(id.String());
  out.insert(out.end(), n.Actors.begin(), n.Actors.end());
  // The prefix keeps a role apart from an actor of the same name: a node with actor E and role r
  // adds "E" and then "role:r".
  for (const auto& r : n.Roles) out.push_back("role:" + r);
}

// Gathers the nodes into five cells, in the order of the five headers that pipelineList adds for
// --extended, so the two must change together. A requestor R with event type Q and a worker W give
// "request/reply", "Q", "R", "W" and an empty consumer cell.
std::vector<std::string> extendedCells(const storage::Graph& g) {
  bool requestReply = false;
  std::vector<std::string> sourcematch, emitters, workers, consumers;
  for (const auto& n : g.Nodes) {
    switch (n.Type) {
      case storage::RequestorNode:
        requestReply = true;
        // A requestor is a source too: its event types and actors belong in the same cells as
        // those of an emitter.
        [[fallthrough]];
      case storage::EmitterNode:
        // A source node may have no match at all. It then adds no event types, but its actors are
        // still listed.
        if (n.SourceMatch) {
          sourcematch.insert(sourcematch.end(), n.SourceMatch->EventTypes.begin(), n.SourceMatch->EventTypes.end());
        }
        appendActors(emitters, n);
        break;
      case storage::WorkerNode:
        appendActors(workers, n);
        break;
      case storage::ConsumerNode:
        appendActors(consumers, n);
        break;
    }
  }
  return {requestReply ? "request/reply" : "one way", join(sourcematch), join(emitters), join(workers),
          join(consumers)};
}

int pipelineList(config::Command& cmd, const std::vector<std::string>& args) {
  if (args.size() > 1) usage(cmd);
  const bool extended = cmd.FlagBool("extended");
  auto c = MustGetConnectedClient();
  auto filter = parsePipelineFilterFlags(cmd);
  if (!filter.ok()) {
    Logger().Error().Msg(filter.error().message());
    return 1;
  }
  auto list = filterPipelineList(*c, &*filter);
  if (!list.ok()) {
    Logger().Error().Msg(list.error().message());
    return 1;
  }
  table::Table t(extended ? table::Style::RowRules : table::Style::Bare);
  std::vector<std::string> header = {"id", "pipeline", "version", "status"};
  // These names follow the order of the values extendedCells returns, since the row is filled by
  // position.
  if (extended) header.insert(header.end(), {"type", "sourcematch", "emitter(s)", "workers(s)", "consumer(s)"});
  t.SetHeader(std::move(header));
  for (size_t i = 0; i < list->Pipelines.size(); ++i) {
    const vesk::PipelineInfo& info = list->Pipelines[i];
    std::vector<std::string> row = {pipelineIDText(info.id()), info.name(),
                                    info.version().empty() ? "<none>" : info.version(),
                                    vesk::PipelineInfo_Status_Name(info.status())};
    if (extended) {
      // Graphs runs parallel to Pipelines, so the same index holds the graph the filter already
      // fetched for this version, if it needed one. Only a missing graph costs another request to
      // the daemon.
      std::optional<storage::Graph>& g = list->Graphs[i];
      if (!g) {
        auto fetched = pipelineGraphOf(*c, info);
        if (!fetched.ok()) {
          Logger().Error().Msg(fetched.error().message());
          // The table is rendered after the loop, so a failure here prints no partial table.
          return 1;
        }
        g = std::move(fetched.value());
      }
      auto cells = extendedCells(*g);
      row.insert(row.end(), cells.begin(), cells.end());
    }
    t.Append(std::move(row));
  }
  std::cout << t.Render() << std::flush;
  return 0;
}

void BuildPipelineList(config::Command& pipeline) {
  auto& list = pipeline.AddCommand("list [name]", "List pipelines, optionally filtered by name");
  list.AcceptArgs();
  list.app().add_flag("--extended")->description("Print more information on the pipelines");
  // Drafts are hidden unless --status-draft or another flag lets them in, whereas get-all passes
  // true here and includes them by default.
  addPipelineFilterFlags(list, false);
  list.SetAction(pipelineList);
}
VESKCTL_COMMANDS("pipeline", "list", BuildPipelineList);

}  // namespace
}  // namespace vesk::veskctl
