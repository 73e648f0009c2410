#pragma once
// Errors of the control-API wrappers on Client (client.h): absence and
// invalid pipeline graphs, told apart from transport failures.
#include <string>
#include <vector>

#include "utils/error.h"

namespace vesk::client {

// "Not found": ActorFind or AccountFind matched nothing.
extern const vesk::utils::Error ErrNotFound;
// "Invalid graph": PipelineSave stored a draft that does not validate.
extern const vesk::utils::Error ErrInvalidGraph;

// The daemon's graph validation messages as an error, for PipelineSetStatus;
// err.As<ValidationMessagesList>() gives the messages back.
struct ValidationMessagesList : vesk::utils::ErrorNode {
  std::vector<std::string> messages;
};

// "Graph Validation error: \n* " followed by the messages joined by "\n* ".
vesk::utils::Error NewValidationMessagesList(std::vector<std::string> messages);

}  // namespace vesk::client
