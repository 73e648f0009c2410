// pipeline set-all: loads pipeline files, plans what makes the daemon hold
// the same graphs and statuses, asks, then saves and changes statuses.
#include "cmd/veskctl/pipeline_set_all.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <iostream>
#include <map>
#include <set>

#include <fmt/format.h>
#include <yaml-cpp/yaml.h>

#include "client/api/busrpc/rpc.h"
#include "client/api/uuid.h"
#include "client/client.h"
#include "cmd/veskctl/veskctl.h"
#include "config/command.h"
#include "utils/text.h"

#include <CLI/CLI.hpp>

namespace vesk::veskctl {

namespace {

using Status = vesk::PipelineInfo_Status;

// Protobuf gives an empty name for a number that the enum does not know, so such a status prints
// as nothing.
std::string StatusName(int s) { return vesk::PipelineInfo_Status_Name(static_cast<Status>(s)); }

// Reads errno at the time of the call, so it must run before any other call that may change errno.
// Callers build the error first and clean up afterwards, or put errno back.
utils::Error SysError(std::string_view op, const std::string& path) {
  return utils::Error::New(fmt::format("{} {}: {}", op, path, std::strerror(errno)));
}

// Reads the file to its end in 64 KiB pieces. A directory can be opened read-only, so for one of
// those it is read() that fails, with a message such as "read defs/sub: Is a directory".
utils::Result<std::string> ReadWhole(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return SysError("open", path);
  std::string text;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    // A signal may interrupt the read before any byte arrives; that is no failure, so the read is
    // tried again.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // The error is made before close(), which could overwrite errno.
      auto err = SysError("read", path);
      ::close(fd);
      return err;
    }
    if (n == 0) break;
    text.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return text;
}

std::string YAMLError(const YAML::Exception& ex) { return fmt::format("yaml: line {}: {}", ex.mark.line + 1, ex.msg); }

// Reads one definition: the identity keys and the graph at one level.
// hasNodes tells whether a "nodes" list was there.
utils::Error ReadDefinition(const YAML::Node& n, pipelineData& out, bool& hasNodes) {
  // Set first, so that the early returns below also leave a definite answer for the caller.
  hasNodes = false;
  // An empty document or a key without a value is no error here: hasNodes stays false, and
  // loadFile turns that into its "no valid 'nodes' field" message.
  if (!n || n.IsNull()) return {};
  if (!n.IsMap()) return utils::Error::New("yaml: cannot read a pipeline definition as a mapping");
  // Reads one optional key. A missing or null value leaves the target empty; a list or mapping is
  // refused. Scalar() gives the text as written, so version: 1 and version: "1" both become "1".
  auto text = [&](const char* key, std::string& into) -> utils::Error {
    const YAML::Node v = n[key];
    if (!v || v.IsNull()) return {};
    if (!v.IsScalar()) return utils::Error::New(fmt::format("yaml: cannot read {} as a text", key));
    into = v.Scalar();
    return {};
  };
  auto& info = *out.PipelineInfo;
  std::string id, name, description, version, status;
  for (auto [key, into] : {std::pair{"id", &id},
                           {"name", &name},
                           {"description", &description},
                           {"version", &version},
                           {"status", &status}}) {
    if (auto err = text(key, *into)) return err;
  }
  // A malformed ID is an error, while a missing one or the zero UUID leaves the id field unset.
  if (!id.empty()) {
    auto uuid = api::UUIDFromString(id);
    if (!uuid.ok()) return uuid.error();
    if (!uuid->IsZero()) info.set_id(uuid->ToBytes());
  }
  info.set_name(name);
  info.set_description(description);
  info.set_version(version);
  // Upper-cased before the lookup, so "active" and "ACTIVE" are the same. Without a status the
  // field keeps its default, which reads as DRAFT; MakePlan relies on that when it compares with
  // the daemon.
  if (!status.empty()) {
    Status s;
    if (!vesk::PipelineInfo_Status_Parse(utils::ToUpperASCII(status), &s)) {
      return utils::Error::New(fmt::format("invalid pipeline status {}", utils::Quote(status)));
    }
    info.set_status(s);
  }
  // Presence is what counts, not content: "nodes: []" is there, "nodes:" without a value is not. A
  // wrong kind of value, such as "nodes: 3", counts as there and is refused by the graph reader
  // below.
  const YAML::Node nodes = n["nodes"];
  hasNodes = nodes && !nodes.IsNull();
  // The reader gets the whole mapping, identity keys included, and it is also what refuses unknown
  // keys.
  auto g = storage::UnmarshalGraphYAML(n);
  if (!g.ok()) return g.error();
  out.Graph = std::move(*g);
  return {};
}

// Text before the last "." of the part after the last "/".
std::string NameFromPath(const std::string& path) {
  // Without a "/" rfind gives npos, and npos + 1 wraps to 0, so the whole path is the base name.
  std::string base = path.substr(path.rfind('/') + 1);
  // Cuts at the last dot alone: "a.b.yaml" becomes "a.b", and "plain" stays as it is.
  if (auto dot = base.rfind('.'); dot != std::string::npos) base.resize(dot);
  return base;
}

// The pipeline a single-pipeline file defines. get-all names its files
// "<name>-<version>.yaml" (or "<name>.yaml") and writes the name in them;
// the name given in the file counts when the file is named after it, else
// the file name without a "-<version>" ending (files of older get-all
// carry no name).
std::string PipelineNameOf(const std::string& path, const std::string& given, const std::string& version) {
  const std::string base = NameFromPath(path);
  // For "p-1.yaml" holding name p and version 1, the base "p-1" equals "p" + "-" + "1", so the
  // result is p. For "a.b.yaml" holding the name "other" neither form matches, and the name in the
  // file is passed over.
  if (!given.empty() && (base == given || base == given + "-" + version)) return given;
  const std::string ending = "-" + version;
  // The base must be longer than the ending, so that a name is left over: "q-2.yaml" with version
  // 2 gives "q", but "-2.yaml" keeps "-2".
  if (!version.empty() && base.size() > ending.size() && base.ends_with(ending)) {
    return base.substr(0, base.size() - ending.size());
  }
  return base;
}

// Tells the daemon's "not there" from other failures by its exact message text. Errors that did
// not come from an RPC give false, so MakePlan passes them on as failures.
bool IsNoSuchGraph(const utils::Error& err) {
  const auto* rpc = busrpc::AsRPCError(err);
  return rpc != nullptr && rpc->message() == "No such graph";
}

}  // namespace

// ---- sets and loading

const pipelineData* pipelineSet::Find(const std::string& name, const std::string& version) const {
  // Uses find() and not operator[], so that a lookup does not create an empty name. The pointer
  // leads into the map and stays good while other entries are added, until its own entry is
  // removed.
  auto byName = entries.find(name);
  if (byName == entries.end()) return nullptr;
  auto it = byName->second.find(version);
  return it == byName->second.end() ? nullptr : &it->second;
}

// Name and version together are the key; a second entry is refused even when its status or other
// fields differ.
utils::Error pipelineSet::Add(const vesk::PipelineInfo& info) {
  if (Find(info.name(), info.version()) != nullptr) {
    return utils::Error::New(fmt::format("duplicate entry: {}-{}", info.name(), info.version()));
  }
  // Graph stays empty here. MakePlan fetches the daemon's graphs one at a time, for the versions
  // that the files name.
  pipelineData d;
  *d.PipelineInfo = info;
  entries[info.name()].emplace(info.version(), std::move(d));
  return {};
}

namespace {

// Shared by both file forms, so that a pipeline defined once in each of them is still found as a
// redefinition. The caller must have set the final name, version and SourceFile by now.
utils::Error AddLoaded(pipelineSet& set, const std::string& path, pipelineData d) {
  // Copies, since d is moved away below while the log line still needs both texts.
  const std::string name = d.PipelineInfo->name(), version = d.PipelineInfo->version();
  if (const pipelineData* first = set.Find(name, version)) {
    return utils::Error::New(fmt::format("file {} redefines the pipeline {} version {} (first defined in {})", path,
                                         name, version, first->SourceFile));
  }
  // emplace keeps an existing version and drops the new one without a word, so the check above has
  // to come first.
  set.entries[name].emplace(version, std::move(d));
  set.log.Debug().Msgf("Loaded {}-{}", name, version);
  return {};
}

}  // namespace

// Adds what one file defines to the set. Definitions are added as they are read, so after an error
// the set may hold a part of a multi-pipeline file and should not be used further.
utils::Error pipelineSet::loadFile(const std::string& path) {
  auto text = ReadWhole(path);
  if (!text.ok()) return text.error();
  YAML::Node doc;
  try {
    // yaml-cpp reports syntax errors by throwing; they are turned into an Error here, so that
    // callers have one way to check for failure.
    doc = YAML::Load(*text);
  } catch (const YAML::Exception& ex) {
    return utils::Error::New(YAMLError(ex));
  }
  const YAML::Node& root = doc;  // const: a lookup adds nothing
  // Decided on the raw text, not on the parsed document. A file that starts with a comment, with
  // "---" or with "pipelines:\r\n" is therefore read as a single definition, where "pipelines" is
  // an unknown key.
  const bool multi = text->size() > 10 && text->starts_with("pipelines:\n");
  if (multi) {
    if (!root.IsMap() || root.size() != 1 || !root["pipelines"]) {
      return utils::Error::New("expects a single 'pipelines' entry at the top level");
    }
    const YAML::Node all = root["pipelines"];
    // "pipelines:" with nothing below it is null: the loop then has no rounds, and the file loads
    // nothing without an error.
    if (!all.IsNull() && !all.IsMap()) return utils::Error::New("yaml: cannot read pipelines as a mapping");
    // Sorted by name, then version; a key given twice stays twice, so that
    // the redefinition is reported. Nodes are never assigned: that would
    // write into the document.
    std::map<std::pair<std::string, std::string>, std::vector<YAML::Node>> defs;
    for (const auto& byName : all) {
      // The fallback keeps as() from throwing, which nothing here would catch. An unquoted key
      // such as 2 is read as the text "2".
      const std::string name = byName.first.as<std::string>("");
      // A name with a null value has no versions and adds nothing; a list or a plain text in that
      // place is refused.
      if (!byName.second.IsNull() && !byName.second.IsMap()) {
        return utils::Error::New(fmt::format("yaml: cannot read the versions of {} as a mapping", name));
      }
      for (const auto& byVersion : byName.second) {
        defs[{name, byVersion.first.as<std::string>("")}].push_back(byVersion.second);
      }
    }
    for (const auto& [key, nodes] : defs) {
      for (const YAML::Node& node : nodes) {
        const auto& [name, version] = key;
        pipelineData d;
        d.SourceFile = path;
        bool hasNodes = false;
        if (auto err = ReadDefinition(node, d, hasNodes)) return utils::Error::WithCause(path + ": " + err.message(), err);
        // Checked after the read, so that a malformed definition gives its own, more exact error.
        if (!hasNodes) {
          return utils::Error::New(fmt::format("pipeline {}-{} in {} has no valid 'nodes' field", name, version, path));
        }
        // The mapping keys replace a name or version written inside the definition: "name:
        // ignored" below p and "1" still loads as p-1.
        d.PipelineInfo->set_name(name);
        d.PipelineInfo->set_version(version);
        if (auto err = AddLoaded(*this, path, std::move(d))) return err;
      }
    }
  } else {
    pipelineData d;
    d.SourceFile = path;
    bool hasNodes = false;
    if (auto err = ReadDefinition(root, d, hasNodes)) return utils::Error::WithCause(path + ": " + err.message(), err);
    if (!hasNodes) return utils::Error::New(fmt::format("{} file has no valid 'nodes' field", path));
    // The name and version read from the file are still needed to work out the final name, so
    // set_name comes last.
    d.PipelineInfo->set_name(PipelineNameOf(path, d.PipelineInfo->name(), d.PipelineInfo->version()));
    if (auto err = AddLoaded(*this, path, std::move(d))) return err;
  }
  log.Debug().Msgf("-> Loaded {}", path);
  return {};
}

// Stops at the first file that fails. Failing to list the directory gives a DirListError, failing
// to load a file in it gives an ordinary error; pipelineSetAllCmd reports the two differently.
utils::Error pipelineSet::loadDir(const std::string& dir) {
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) {
    auto node = std::make_shared<DirListError>();
    node->text = SysError("open", dir).message();
    return utils::Error(node);
  }
  std::vector<std::string> names;
  // readdir() returns null both at the end and on failure, and errno alone tells them apart. It is
  // cleared before each call, since the work in the loop body may set it as well.
  errno = 0;
  while (const dirent* e = ::readdir(d)) {
    std::string n = e->d_name;
    if (n != "." && n != "..") names.push_back(std::move(n));
    errno = 0;
  }
  // Kept aside because closedir() may change errno; it is put back below for SysError to read.
  const int readErr = errno;
  ::closedir(d);
  if (readErr != 0) {
    errno = readErr;
    auto node = std::make_shared<DirListError>();
    node->text = SysError("readdir", dir).message();
    return utils::Error(node);
  }
  // readdir() has no fixed order. Sorting makes the load order repeatable, and with it the choice
  // of which file is "first" in a redefinition message.
  std::sort(names.begin(), names.end());
  for (const auto& n : names) {
    if (auto err = loadFile(dir + "/" + n)) return err;
  }
  return {};
}

utils::Error checkSingleActiveVersion(const pipelineSet& loaded) {
  for (const auto& [name, versions] : loaded.entries) {
    // Points at a key of the map, which is not changed during the loop.
    const std::string* active = nullptr;
    for (const auto& [version, d] : versions) {
      // Versions come in byte order, so the message names the lower one first, whatever the order
      // in the file.
      if (d.PipelineInfo->status() != vesk::PipelineInfo::ACTIVE) continue;
      if (active != nullptr) {
        return utils::Error::New(fmt::format(
            "pipeline {} has multiple active versions (which is not possible): {} and {}", name, *active, version));
      }
      active = &version;
    }
  }
  return {};
}

// ---- the plan

std::string FmtDiff(const std::vector<storage::Diff>& diffs) {
  // Each coloured piece brings its own reset code, so colours do not run into the text after it.
  // Changing "ä" to "ö" in "work" gives the red letter followed by the green one inside the word.
  std::string out;
  for (const auto& d : diffs) {
    switch (d.Op) {
      case storage::DiffOp::Equal:
        out += d.Text;
        break;
      case storage::DiffOp::Delete:
        out += "\x1b[31m" + d.Text + "\x1b[0m";
        break;
      case storage::DiffOp::Insert:
        out += "\x1b[32m" + d.Text + "\x1b[0m";
        break;
    }
  }
  return out;
}

std::string FmtPlan(const setAllPlan& plan) {
  std::string out;
  for (const auto& s : plan.saves) {
    const auto& info = *s.data.PipelineInfo;
    // Tested before isNewVersion because MakePlan sets isNewPipeline on top of it: a new pipeline
    // has both flags.
    if (s.data.isNewPipeline) {
      out += fmt::format("Will save the NEW pipeline {} at its initial version, {}\n", info.name(), info.version());
    } else if (s.data.isNewVersion) {
      out += fmt::format("Will save a NEW version of {}: {}\n", info.name(), info.version());
    } else {
      out += fmt::format("Will save the new revision of {}-{}\n", info.name(), info.version());
    }
    // When the diff ends in a coloured piece with a line break, the reset code lands on a line of
    // its own and is indented like the others.
    out += fmt::format("  Changes:\n{}\n", IndentString(FmtDiff(s.diff), "    "));
  }
  for (const auto& c : plan.statusChanges) {
    out += fmt::format("Will change {}-{} state from {} to {}\n", c.to.name(), c.to.version(),
                       StatusName(c.from.status()), StatusName(c.to.status()));
  }
  return out;
}

namespace {

// Compares each loaded definition with the daemon's, in name and version
// order; the first failure stops before anything is changed.
utils::Result<setAllPlan> MakePlan(const client::Client& c, pipelineSet& loaded, const pipelineSet& server) {
  // Works without changing anything on the daemon, but it writes to the loaded set: the isNew
  // flags, and the graph order through DiffGraph.
  setAllPlan plan;
  for (auto& [name, versions] : loaded.entries) {
    for (auto& [version, d] : versions) {
      vesk::PipelineInfo serverInfo;
      if (const pipelineData* s = server.Find(name, version)) {
        serverInfo = *s->PipelineInfo;
      } else {
        // A version that the daemon lacks is compared as if it were a draft there, the state a
        // save leaves it in. A new p-1 marked ACTIVE thus plans a save and then a change from
        // DRAFT to ACTIVE.
        d.isNewVersion = true;
        serverInfo.set_name(name);
        serverInfo.set_version(version);
        serverInfo.set_status(vesk::PipelineInfo::DRAFT);
      }
      const auto& info = *d.PipelineInfo;
      // There is no way back to DRAFT. A file without a status means DRAFT too, so leaving the
      // status out for an active version ends here.
      if (info.status() == vesk::PipelineInfo::DRAFT && serverInfo.status() != vesk::PipelineInfo::DRAFT) {
        return utils::Error::New(
            fmt::format("cannot change {}-{} status from {} to DRAFT", name, version, StatusName(serverInfo.status())));
      }
      // By name (not read as an ID): a new version compares with the
      // draft, else the active one, of the name.
      vesk::PipelineInfo ask;
      ask.set_name(name);
      if (!d.isNewVersion) ask.set_version(version);
      storage::Graph serverGraph;
      auto g = pipelineGetGraph(c, ask);
      if (g.ok()) {
        serverGraph = std::move(*g);
      } else if (d.isNewVersion && IsNoSuchGraph(g.error())) {
        // serverGraph stays empty, so the diff shows the whole loaded graph as inserted. For a
        // version that the daemon did list, the same error is a real failure.
        d.isNewPipeline = true;
      } else {
        return g.error();
      }
      // Puts both graphs in sorted order, so a different order of nodes in the file is no
      // difference. The copy planned below is taken afterwards and is therefore the sorted graph.
      auto diff = storage::DiffGraph(serverGraph, d.Graph);
      if (!diff.ok()) return diff.error();
      // A new version is saved even when its graph equals the one it was compared with, as
      // otherwise it would not come to exist.
      if (d.isNewVersion || !storage::DiffIsEqual(*diff)) {
        // Graphs may change in drafts alone. New versions count as DRAFT above, so this concerns
        // versions the daemon already holds as active or inactive.
        if (serverInfo.status() != vesk::PipelineInfo::DRAFT) {
          Logger()
              .Error()
              .Str("pipeline-name", name)
              .Str("pipeline-version", version)
              .Str("diff", FmtDiff(*diff))
              .Msg("Non-draft pipeline differs from server");
          return utils::Error::New(fmt::format("non-draft pipeline {}-{} differs from server", name, version));
        }
        // d is copied with its flags, which must be set by now, as FmtPlan chooses its wording by
        // them.
        plan.saves.push_back({d, std::move(*diff)});
      }
      if (info.status() != serverInfo.status()) plan.statusChanges.push_back({serverInfo, info});
    }
  }
  return plan;
}

}  // namespace

// Loads and checks the files, then connects, plans and asks; the daemon is not changed before the
// confirmation. An early return carries the error in err and leaves failedSaves false.
setAllOutcome pipelineSetAll(const std::vector<std::string>& paths, bool dryRun, bool yes) {
  setAllOutcome outcome;
  pipelineSet loaded;
  loaded.log = Logger();
  for (const auto& path : paths) {
    struct stat st;
    if (::stat(path.c_str(), &st) != 0) return {SysError("stat", path)};
    utils::Error err = S_ISDIR(st.st_mode) ? loaded.loadDir(path) : loaded.loadFile(path);
    if (err) return {err};
  }
  // Done before connecting, so contradicting files are refused without a daemon.
  if (auto err = checkSingleActiveVersion(loaded)) return {err};

  auto c = GetConnectedClient();
  if (!c.ok()) return {c.error()};
  auto list = (*c)->PipelineQuery("");
  if (!list.ok()) return {list.error()};
  pipelineSet server;
  for (const auto& info : *list) {
    if (auto err = server.Add(info)) return {err};
  }

  auto plan = MakePlan(**c, loaded, server);
  if (!plan.ok()) return {plan.error()};
  std::cout << FmtPlan(*plan);
  if (plan->empty()) {
    std::cout << "Nothing to do" << std::endl;
    return outcome;
  }
  std::cout << std::flush;
  // The plan has been printed by now; a dry run ends without error even when there would be
  // changes.
  if (dryRun) return outcome;
  if (!yes && !askForConfirmation("Please confirm")) return {utils::Error::New("operation canceled")};

  // Name and version of the saves that went wrong, looked up again in the status loop.
  std::set<std::pair<std::string, std::string>> failed;
  for (const auto& s : plan->saves) {
    const auto& info = *s.data.PipelineInfo;
    std::cout << fmt::format("Saving {}-{} (from {})\n", info.name(), info.version(), s.data.SourceFile);
    // A failed save does not end the loop; the later pipelines are independent and still get their
    // turn.
    auto r = (*c)->PipelineSave(info, storage::MarshalYAML(s.data.Graph));
    if (r.err) {
      failed.insert({info.name(), info.version()});
      std::cout << fmt::format("  error: {}\n", r.err.message());
    }
    // Messages count as a failure even without an error. Both may come for one save, and the set
    // takes the second insert without harm.
    if (!r.validationMessages.empty()) {
      failed.insert({info.name(), info.version()});
      std::cout << "  Validation messages:\n";
      for (const auto& m : r.validationMessages) std::cout << "    - " << m << "\n";
    }
    std::cout << std::flush;
  }
  outcome.failedSaves = !failed.empty();

  // Runs after the saves because a new version must exist, and a draft must have its new graph,
  // before its status moves on.
  for (const auto& change : plan->statusChanges) {
    const auto& to = change.to;
    // Changing the status now would put a version into use whose save was reported as faulty.
    if (failed.count({to.name(), to.version()}) != 0) {
      std::cout << fmt::format("SKIP {}-{} status change because it had errors during save\n", to.name(), to.version());
      continue;
    }
    std::cout << fmt::format("Changing {}-{} state from {} to {}\n", to.name(), to.version(),
                             StatusName(change.from.status()), StatusName(to.status()))
              << std::flush;
    auto r = (*c)->PipelineSetStatus(to);
    // Unlike a failed save, this ends the command at once: later status changes are not tried,
    // while those already made stay.
    if (r.err) {
      std::cout << fmt::format("{}-{} failed to change state. error was: {}\n", to.name(), to.version(),
                               r.err.message())
                << std::flush;
      outcome.err = r.err;
      return outcome;
    }
  }
  std::cout << std::flush;
  return outcome;
}

namespace {

int pipelineSetAllCmd(config::Command& cmd, const std::vector<std::string>& args) {
  std::vector<std::string> paths = args;
  // Without arguments the current directory is loaded.
  if (paths.empty()) paths.push_back(".");
  // The command's own --yes; the root's -y/--yes is honoured as well.
  const config::Command* root = &cmd;
  while (root->Parent() != nullptr) root = root->Parent();
  const bool yes = cmd.FlagBool("yes") || root->FlagBool("yes");
  auto outcome = pipelineSetAll(paths, cmd.FlagBool("dry-run"), yes);
  if (outcome.err) {
    // The type alone marks this case: its text goes plainly to standard output, where other errors
    // go through the logger.
    if (outcome.err.As<DirListError>() != nullptr) {
      std::cout << outcome.err.message() << std::endl;
      return 1;
    }
    Logger().Error().Err(outcome.err).Msg("");
    return 1;
  }
  // A run in which some saves failed still ends with status 1, though err is empty and the rest
  // was carried out.
  return outcome.failedSaves ? 1 : 0;
}

void BuildPipelineSetAll(config::Command& pipeline) {
  auto& setAll = pipeline.AddCommand("set-all <name or id> [version]", "Set all the pipeline definitions",
                                     "Set all the pipeline definitions from one or multiple files");
  setAll.AcceptArgs();
  setAll.app().add_flag("--dry-run")->description("Display what would be done");
  setAll.app().add_flag("--yes")->description("Assume 'yes' when asked any question");
  setAll.SetAction(pipelineSetAllCmd);
}
// The builder is local to this file, so this line is what makes the command known.
VESKCTL_COMMANDS("pipeline", "set-all", BuildPipelineSetAll);

}  // namespace
}  // namespace vesk::veskctl
