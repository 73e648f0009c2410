#pragma once
// pipeline set-all: the definitions of pipeline files made the daemon's.
// Its pieces, for the tests: the sets by name and version, the loaders of
// both file forms, and the plan and its text.
#include <map>
#include <string>
#include <vector>

#include "client/api/vesk.pb.h"
#include "client/logger/logger.h"
#include "cmd/veskctl/pipeline.h"
#include "storage/graph_diff.h"
#include "utils/error.h"

namespace vesk::veskctl {

// A directory that cannot be opened or listed: the command ends with
// status 1 rather than -1.
struct DirListError : utils::ErrorNode {};

// Pipeline versions by name, then version (both in byte order).
struct pipelineSet {
  std::map<std::string, std::map<std::string, pipelineData>> entries;
  // Where the loaders tell what they read (nowhere by default).
  logger::Logger log;

  // A multi-pipeline file is longer than 10 bytes and begins with
  // "pipelines:\n"; any other file is one definition named after the file.
  utils::Error loadFile(const std::string& path);
  // Every entry of the directory, in name order, read as a file (a
  // sub-directory too, which fails); not recursive.
  utils::Error loadDir(const std::string& dir);
  // One entry of the daemon's list (information only).
  utils::Error Add(const vesk::PipelineInfo& info);
  const pipelineData* Find(const std::string& name, const std::string& version) const;
};

// A second ACTIVE version of one name among the loaded ones.
utils::Error checkSingleActiveVersion(const pipelineSet& loaded);

struct plannedSave {
  pipelineData data;
  std::vector<storage::Diff> diff;
};
struct plannedStatusChange {
  vesk::PipelineInfo from, to;  // the daemon's, the loaded one
};
struct setAllPlan {
  std::vector<plannedSave> saves;
  std::vector<plannedStatusChange> statusChanges;
  bool empty() const { return saves.empty() && statusChanges.empty(); }
};

// Equal text as it is, deletions in red, insertions in green.
std::string FmtDiff(const std::vector<storage::Diff>& diffs);
// The plan's lines: the saves with their diffs, then the status changes.
std::string FmtPlan(const setAllPlan& plan);

struct setAllOutcome {
  utils::Error err;          // the command's failure
  bool failedSaves = false;  // some saves failed; the rest was done
};
setAllOutcome pipelineSetAll(const std::vector<std::string>& paths, bool dryRun, bool yes);

}  // namespace vesk::veskctl
