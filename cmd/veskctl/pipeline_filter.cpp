// The pipeline filter shared by pipeline list and get-all.
#include "cmd/veskctl/pipeline_filter.h"

#include <re2/re2.h>

#include <CLI/CLI.hpp>
#include <algorithm>

#include "client/api/uuid.h"
#include "client/client.h"
#include "cmd/veskctl/pipeline.h"
#include "config/command.h"

namespace vesk::veskctl {

namespace {

// A switch with its default when not given ("--status-draft=false" turns a
// default true off).
bool switchValue(const config::Command& cmd, const std::string& name) {
  // A value that does not parse as a boolean counts as false.
  auto v = config::ParseBool(cmd.FlagString(name));
  return v.ok() && *v;
}

bool isSource(const storage::Node& n) {
  return n.Type == storage::EmitterNode || n.Type == storage::RequestorNode;
}

bool contains(const std::vector<std::string>& list, const std::string& v) {
  return std::find(list.begin(), list.end(), v) != list.end();
}

}  // namespace

// Bytes that do not form a UUID give the text of the nil UUID, so callers get something to compare
// and need no error path.
std::string pipelineIDText(const std::string& bytes) {
  auto id = api::UUIDFromBytes(bytes);
  return id.ok() ? id->String() : api::UUID().String();
}

// The caller picks whether drafts are included by default; the defaults are stored as text because
// switchValue parses them the same way as a given value.
void addPipelineFilterFlags(config::Command& cmd, bool draftDefault) {
  CLI::App& app = cmd.app();
  app.add_flag("--status-inactive")->description("Include inactive versions")->default_str("false");
  app.add_flag("--status-draft")->description("Include draft versions")->default_str(draftDefault ? "true" : "false");
  app.add_flag("--all")->description("Include all versions")->default_str("false");
  config::RefuseEmpty(app.add_option("--name", "Include pipeline with name matching the given regex"));
  config::RefuseEmpty(app.add_option("--version", "Include pipeline with version matching the given version"));
  config::RefuseEmpty(app.add_option("--actor", "Include pipeline with actor matching the given actor name, including by roles"));
  config::RefuseEmpty(app.add_option("--actor-role", "Include pipeline with a role matching the given actor role name"));
  config::RefuseEmpty(app.add_option("--account", "Include pipeline with any of the account actor, including by roles"));
  config::RefuseEmpty(app.add_option("--msgtype", "Include pipeline with a matching msgtype list including the given type"));
}

utils::Result<pipelineFilterFlags> parsePipelineFilterFlags(const config::Command& cmd) {
  pipelineFilterFlags f;
  // --all outranks the two status flags: with "--all --status-draft=false" drafts are still
  // included.
  if (switchValue(cmd, "all")) {
    f.StatusDraft = true;
    f.StatusInactive = true;
  } else {
    f.StatusDraft = switchValue(cmd, "status-draft");
    f.StatusInactive = switchValue(cmd, "status-inactive");
  }
  if (std::string name = cmd.FlagString("name"); !name.empty()) {
    RE2::Options opts;
    // Keeps RE2 from logging a bad pattern itself, since the error is returned to the caller.
    opts.set_log_errors(false);
    // An RE2 object cannot be copied; holding it by shared pointer keeps the flags copyable. A
    // null pointer means that no name filter applies.
    auto re = std::make_shared<const RE2>(name, opts);
    if (!re->ok()) {
      return utils::Error::New("error parsing regexp: " + re->error());
    }
    f.Name = std::move(re);
  }
  // For this and the fields below, an empty string stands for a flag that was not given.
  f.Version = cmd.FlagString("version");
  f.Actor = cmd.FlagString("actor");
  f.ActorRole = cmd.FlagString("actor-role");
  f.Account = cmd.FlagString("account");
  f.MsgType = cmd.FlagString("msgtype");
  return f;
}

// Tells whether at least one node designates the actor, by its name or ID text, by role, or by
// naming nobody at all. The first node that fits decides.
bool pipelineFilterMatchActor(const std::vector<storage::Node>& nodes, const vesk::Actor& actor) {
  const std::string idText = pipelineIDText(actor.id());
  for (const auto& n : nodes) {
    if (contains(n.Actors, actor.name()) || contains(n.Actors, idText)) return true;
    // Roles count only when the node and the actor have exactly one each; a node listing two roles
    // never matches this way, even if the actor holds one of them.
    if (n.Roles.size() == 1 && actor.roles_size() == 1 && n.Roles[0] == actor.roles(0)) return true;
    // A source node that names no IDs, actors or roles is open to every actor of kind EMITTER.
    if (isSource(n) && actor.kind() == vesk::Actor::EMITTER && n.ActorIDs.empty() && n.Actors.empty() &&
        n.Roles.empty()) {
      return true;
    }
  }
  return false;
}

// Only the name and version go into the reference; the id and the other fields of info are left
// out of the request.
utils::Result<storage::Graph> pipelineGraphOf(const client::Client& c, const vesk::PipelineInfo& info) {
  vesk::PipelineInfo ref;
  ref.set_name(info.name());
  ref.set_version(info.version());
  return pipelineGetGraph(c, ref);
}

// The conditions all have to hold. Those that info alone can answer come first, so a pipeline they
// reject costs no request. Once the graph has been fetched, a match hands it back so the caller
// need not fetch it again; without a fetch the graph is nullopt.
utils::Result<pipelineFilterMatchResult> pipelineFilterMatch(const client::Client& c,
                                                             const std::vector<vesk::Account>& accounts,
                                                             const std::vector<vesk::Actor>& actors,
                                                             const pipelineFilterFlags* filter,
                                                             const vesk::PipelineInfo& info) {
  pipelineFilterMatchResult no;
  if (filter == nullptr) return pipelineFilterMatchResult{true, std::nullopt};
  const pipelineFilterFlags& f = *filter;
  // Only the inactive and draft states are held back by a switch; any other status passes both
  // tests.
  if (info.status() == vesk::PipelineInfo::INACTIVE && !f.StatusInactive) return no;
  if (info.status() == vesk::PipelineInfo::DRAFT && !f.StatusDraft) return no;
  // The pattern may match anywhere in the name: "web" accepts "my-web-1", and "^web$" accepts only
  // "web".
  if (f.Name && !RE2::PartialMatch(info.name(), *f.Name)) return no;
  if (!f.Version.empty() && info.version() != f.Version) return no;
  if (f.Actor.empty() && f.ActorRole.empty() && f.Account.empty() && f.MsgType.empty()) {
    return pipelineFilterMatchResult{true, std::nullopt};
  }

  auto g = pipelineGraphOf(c, info);
  if (!g.ok()) return g.error();
  const auto& nodes = g->Nodes;

  if (!f.ActorRole.empty()) {
    bool found = std::any_of(nodes.begin(), nodes.end(), [&](const storage::Node& n) {
      return n.Roles.size() == 1 && n.Roles[0] == f.ActorRole;
    });
    if (!found) return no;
  }
  if (!f.Actor.empty()) {
    const vesk::Actor* chosen = nullptr;
    for (const auto& a : actors) {
      // There is no break, so if several entries match by name or ID, the last one in the list is
      // used.
      if (a.name() == f.Actor || pipelineIDText(a.id()) == f.Actor) chosen = &a;
    }
    // An actor that nobody knows is designated by no graph.
    if (chosen == nullptr || !pipelineFilterMatchActor(nodes, *chosen)) return no;
  }
  if (!f.Account.empty()) {
    std::string accountID = api::UUID().String();
    for (const auto& a : accounts) {
      if (a.name() == f.Account || pipelineIDText(a.id()) == f.Account) accountID = pipelineIDText(a.id());
    }
    // An account is matched through its actors: one actor that belongs to it and is designated by
    // the graph is enough.
    bool found = std::any_of(actors.begin(), actors.end(), [&](const vesk::Actor& a) {
      return pipelineIDText(a.accountid()) == accountID && pipelineFilterMatchActor(nodes, a);
    });
    if (!found) return no;
  }
  if (!f.MsgType.empty()) {
    bool found = std::any_of(nodes.begin(), nodes.end(), [&](const storage::Node& n) {
      // SourceMatch may be unset, so it is tested before its event types are read; such a node
      // does not match.
      return isSource(n) && n.SourceMatch && contains(n.SourceMatch->EventTypes, f.MsgType);
    });
    if (!found) return no;
  }
  return pipelineFilterMatchResult{true, std::move(g.value())};
}

// Pipelines and Graphs run in parallel: entry i of one belongs to entry i of the other, and both
// must grow together.
utils::Result<pipelineFilterResult> filterPipelineList(const client::Client& c, const pipelineFilterFlags* filter) {
  auto list = c.PipelineQuery("");
  if (!list.ok()) return list.error();
  pipelineFilterResult out;
  if (filter == nullptr) {
    out.Pipelines = std::move(list.value());
    // Without a filter no graph is fetched; the empty entries only keep the two lists the same
    // length.
    out.Graphs.resize(out.Pipelines.size());
    return out;
  }
  std::vector<vesk::Account> accounts;
  std::vector<vesk::Actor> actors;
  if (!filter->Account.empty()) {
    auto a = c.AccountList();
    if (!a.ok()) return a.error();
    accounts = std::move(a.value());
  }
  // The account filter needs the actors too, because pipelineFilterMatch finds an account's
  // pipelines through them. With neither filter set, this request is not made.
  if (!filter->Account.empty() || !filter->Actor.empty()) {
    auto a = c.ActorList({});
    if (!a.ok()) return a.error();
    actors = std::move(a.value());
  }
  for (const auto& info : *list) {
    auto m = pipelineFilterMatch(c, accounts, actors, filter, info);
    // One pipeline that cannot be checked fails the whole listing, so a caller never gets a
    // partial list as if it were complete.
    if (!m.ok()) return m.error();
    if (!m->Match) continue;
    out.Pipelines.push_back(info);
    out.Graphs.push_back(std::move(m->Graph));
  }
  return out;
}

}  // namespace vesk::veskctl
