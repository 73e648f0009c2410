// pipeline get-all: the graphs of the versions the filter lets through, in
// one pipeline file or in one file per version.
#include <fcntl.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <cerrno>
#include <cstring>
#include <map>

#include "client/client.h"
#include "client/utils/json_stream.h"
#include "cmd/veskctl/pipeline_filter.h"
#include "cmd/veskctl/veskctl.h"
#include "config/command.h"
#include "utils/text.h"

namespace vesk::veskctl {
namespace {

struct version {
  vesk::PipelineInfo info;
  std::optional<storage::Graph> graph;
};

utils::Error sysError(const std::string& what) { return utils::Error::New(what + ": " + std::strerror(errno)); }

// A double-quoted scalar, which YAML reads back as the same text.
std::string quoted(const std::string& text) {
  std::string out;
  client::utils::AppendJSONString(out, text);
  return out;
}

// A name or version as a mapping key: plain when it reads back as the same
// text, else double-quoted (so "", "null" or "a: b" survive a read).
std::string yamlKey(const std::string& text) {
  auto safe = [](char ch, bool first) {
    if ((ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9')) return true;
    if (ch == '_' || ch == '.' || ch == '/') return true;
    return !first && (ch == '-' || ch == '+');
  };
  bool plain = !text.empty();
  for (size_t i = 0; plain && i < text.size(); ++i) plain = safe(text[i], i == 0);
  const std::string lower = utils::ToLowerASCII(text);
  if (lower == "null") plain = false;
  return plain ? text : quoted(text);
}

// One version per name: the last DRAFT, else the first ACTIVE; INACTIVE
// versions go. Names keep the order in which they first came.
std::vector<version> oneVersionPerName(std::vector<version> all) {
  std::vector<version> out;
  std::map<std::string, size_t> at;
  for (auto& v : all) {
    const auto status = v.info.status();
    if (status != vesk::PipelineInfo::DRAFT && status != vesk::PipelineInfo::ACTIVE) continue;
    auto it = at.find(v.info.name());
    if (it == at.end()) {
      at.emplace(v.info.name(), out.size());
      out.push_back(std::move(v));
    } else if (status == vesk::PipelineInfo::DRAFT) {
      out[it->second] = std::move(v);
    }
  }
  return out;
}

// Each version in its own file, in the directory dir, in the form set-all
// reads back as the same name and version.
int writeFiles(const std::vector<version>& versions, const std::string& dir, bool noVersion) {
  for (const auto& v : versions) {
    const std::string name = v.info.name() + (noVersion ? std::string() : "-" + v.info.version()) + ".yaml";
    std::string path = name;
    if (dir != ".") path = (!dir.empty() && dir.back() == '/' ? dir : dir + "/") + name;
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) {
      Logger().Error().Msgf("Error opening output file: {}", sysError("open " + path).message());
      return 1;
    }
    utils::FdWriter out(fd);
    // The name too: set-all reads it back when the file name ends like a
    // version ("line-1" of version "1" with --multiple-files-no-version).
    const std::string header = "name: " + quoted(v.info.name()) + "\nversion: " + quoted(v.info.version()) +
                               "\nstatus: " + vesk::PipelineInfo_Status_Name(v.info.status()) + "\n";
    utils::Error err = out.Write(header).err;
    if (!err) err = out.Write(storage::MarshalYAML(*v.graph)).err;
    if (err) {
      Logger().Error().Msgf("Error writing file: {}", err.message());
      if (::close(fd) != 0) Logger().Error().Msgf("Error closing file: {}", sysError("close " + path).message());
      return 1;
    }
    if (::close(fd) != 0) {
      Logger().Error().Msgf("Error closing file: {}", sysError("close " + path).message());
      return 1;
    }
    Logger().Info().Msgf("Wrote {}", path);
  }
  return 0;
}

// Every version in one pipeline file: under "pipelines", the name, then
// the version with its status and graph. The versions of one name share
// its key, so that the file stays a valid mapping.
int writeSingleFile(const std::vector<version>& versions, const std::string& output) {
  int fd = 1;
  if (output != "-") {
    fd = ::open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) {
      Logger().Error().Msgf("Error opening output file: {}", sysError("open " + output).message());
      return 1;
    }
  }
  utils::FdWriter file(fd);
  auto fail = [&](const utils::Error& err) {
    Logger().Error().Msgf("Error writing file: {}", err.message());
    if (fd != 1) ::close(fd);
    return 1;
  };
  if (auto err = file.Write("pipelines:\n").err) return fail(err);
  std::vector<std::string> names;
  std::map<std::string, std::vector<const version*>> byName;
  for (const auto& v : versions) {
    auto& list = byName[v.info.name()];
    if (list.empty()) names.push_back(v.info.name());
    list.push_back(&v);
  }
  for (const auto& name : names) {
    if (auto err = file.Write("  " + yamlKey(name) + ":\n").err) return fail(err);
    for (const version* v : byName[name]) {
      const std::string head = "    " + yamlKey(v->info.version()) + ":\n      status: " +
                               vesk::PipelineInfo_Status_Name(v->info.status()) + "\n";
      if (auto err = file.Write(head).err) return fail(err);
      IndentWriter indented(file, "      ");
      if (auto err = indented.Write(storage::MarshalYAML(*v->graph)).err) return fail(err);
    }
  }
  if (fd != 1 && ::close(fd) != 0) {
    Logger().Error().Msgf("Error saving pipeline: {}", sysError("close " + output).message());
    return 1;
  }
  return 0;
}

int pipelineGetAll(config::Command& cmd, const std::vector<std::string>& args) {
  if (!args.empty()) usage(cmd);
  const bool multiple = cmd.FlagBool("multiple-files");
  const bool noVersion = cmd.FlagBool("multiple-files-no-version");
  std::string output = cmd.FlagString("output");
  if (output.empty()) output = "-";
  auto c = GetConnectedClient();
  if (!c.ok()) {
    Logger().Error().Msg(c.error().message());
    return 1;
  }
  auto filter = parsePipelineFilterFlags(cmd);
  if (!filter.ok()) {
    Logger().Error().Msg(filter.error().message());
    return 1;
  }
  auto list = filterPipelineList(**c, &*filter);
  if (!list.ok()) {
    Logger().Error().Msg(list.error().message());
    return 1;
  }
  std::vector<version> versions;
  for (size_t i = 0; i < list->Pipelines.size(); ++i) {
    versions.push_back({std::move(list->Pipelines[i]), std::move(list->Graphs[i])});
  }
  if (noVersion) versions = oneVersionPerName(std::move(versions));
  // Names and versions come from the daemon: none may lead outside the
  // chosen folder.
  if (multiple) {
    for (const auto& v : versions) {
      const std::string& name = v.info.name();
      const std::string& ver = v.info.version();
      bool unsafe = name.find_first_of(std::string("/\0", 2)) != std::string::npos;
      if (!noVersion) unsafe = unsafe || ver.find_first_of(std::string("/\0", 2)) != std::string::npos;
      if (unsafe) {
        Logger().Error().Msgf("Cannot write pipeline {} version {} to a file: '/' or NUL in its name or version",
                              utils::Quote(name), utils::Quote(ver));
        return 1;
      }
    }
  }
  // Every graph first: a failing daemon leaves the outputs as they were.
  for (auto& v : versions) {
    if (v.graph) continue;
    auto g = pipelineGraphOf(**c, v.info);
    if (!g.ok()) {
      Logger().Error().Msgf("Error getting pipeline: {}", g.error().message());
      return 1;
    }
    v.graph = std::move(g.value());
  }
  if (multiple) return writeFiles(versions, output == "-" ? "." : output, noVersion);
  return writeSingleFile(versions, output);
}

void BuildPipelineGetAll(config::Command& pipeline) {
  auto& getAll = pipeline.AddCommand("get-all <name or id> [version]", "Get all the pipeline definitions",
                                     "Get all the pipeline definitions and write them to one or multiple files");
  getAll.AcceptArgs();
  CLI::App& app = getAll.app();
  app.add_flag("--multiple-files")->description("Write the pipelines in individual files");
  app.add_flag("--multiple-files-no-version")->description("Don't include the pipeline version in the file name");
  app.add_option("-o,--output", "A file or a directory, defaults to '-' or '.' depending on the mode")
      ->default_str("-");
  addPipelineFilterFlags(getAll, true);
  getAll.SetAction(pipelineGetAll);
}
VESKCTL_COMMANDS("pipeline", "get-all", BuildPipelineGetAll);

}  // namespace
}  // namespace vesk::veskctl
