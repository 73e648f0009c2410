#pragma once
// Pipelines for the service tests, saved and activated through the
// pipeline manager on the test database.
#include <string>
#include <vector>

#include "client/api/uuid.h"
#include "utils/error.h"

namespace vesk {
enum PipelineInfo_Status : int;
}

namespace vesk::services::testing {

struct Storages;

// Saves the graph (pipeline YAML) as a draft of that name and version, then
// gives it `status` through the manager (a DRAFT stays as saved); gives its
// ID.
utils::Result<api::UUID> StorePipeline(Storages& s, const std::string& name, const std::string& version,
                                       const std::string& graph_yaml, vesk::PipelineInfo_Status status);

// Saves the graph (pipeline YAML) as a draft of name and version "1", then
// activates it; gives its ID.
utils::Result<api::UUID> ActivatePipeline(Storages& s, const std::string& name, const std::string& graph_yaml);

// emitter -> worker -> consumer, served by the actors named e, w and c;
// the emitter takes envelopes of event type `type`.
std::string LinePipeline(const std::string& e, const std::string& w, const std::string& c, const std::string& type);

// requestor -> worker -> back to the requestor's "response": the actor r
// requests with envelopes of event type `type`, w answers.
std::string RequestPipeline(const std::string& r, const std::string& w, const std::string& type);

// emitter -> consumer, served by the actors named e and c; the emitter
// takes envelopes whose events have exactly these types.
std::string EmitterConsumerPipeline(const std::string& e, const std::string& c, const std::vector<std::string>& types);

}  // namespace vesk::services::testing
