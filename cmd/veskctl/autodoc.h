#pragma once
// The document autodoc writes: the installation's NATS URL, accounts,
// actors and pipelines, as indented plain-record JSON (not the bus form).
#include <string>
#include <vector>

#include "client/api/vesk.pb.h"
#include "storage/graph.h"
#include "utils/error.h"

namespace vesk::veskctl {

struct Documentation {
  std::string ServerURL;
  // Empty lists are written as null (the daemon sent none).
  std::vector<vesk::Account> AccountList;
  std::vector<vesk::Actor> ActorList;
  // Always a list, [] when empty.
  std::vector<storage::Pipeline> PipelineList;
};

// Two blanks per level and a final line break; inside records the empty,
// zero and false values are left out, bytes are base64, enumerations their
// names, and "<", ">", "&" are escaped.
utils::Result<std::string> MarshalDocumentation(const Documentation& doc);

}  // namespace vesk::veskctl
