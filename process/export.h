#pragma once
// Export of one process as one JSON object: identifiers, trigger, pipeline,
// status, post-mortem state and state, and on request its jobs, log
// messages, process log entries and the envelopes that passed through it.
// Envelopes are read in chunks while they are written, within a byte budget.
#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <vector>

#include "client/api/uuid.h"
#include "client/api/vesk.pb.h"
#include "client/logger/logger.h"
#include "process/process.h"
#include "storage/records.h"
#include "utils/context.h"
#include "utils/error.h"

namespace vesk::client::utils {
class JSONStream;
}

namespace vesk::storage {
class EnvelopeStorage;
class JobStorage;
class LogStorage;
}  // namespace vesk::storage

namespace vesk::process {

// Bytes asked of the envelope storage per read, and what every read counts
// against the budget whatever it gave.
inline constexpr int64_t kExportChunkSize = 256000;

struct ExportRequest {
  bool exportEnvelope = false;
  bool exportJobs = false;
  bool exportLogs = false;
  bool exportProcessLogs = false;
  int64_t envelopeSizeLimit = 0;  // 0: no limit
  vesk::LogLevel logLevel = vesk::LogLevel::NOTICE;
};

// What one export needs but the envelopes; built by LoadExportData, then
// only read.
struct ExportData {
  ExportRequest request;
  std::optional<vesk::Actor> emitter;  // when the actor storage knows it
  vesk::Process_Status status{};
  std::optional<storage::PostMortemState> pmState;  // DONE or ERROR only
  storage::ProcessState state;
  std::vector<storage::Job> jobs;
  std::vector<vesk::LogEntry> logs;
  std::vector<storage::ProcessLogEntry> processLogs;
  // The trigger envelope, then the emitted ones in order of first emission.
  std::vector<api::UUID> envelopeIDs;
  std::set<api::UUID> envelopeIDset;
};

// Called with the stream after each envelope fragment is written and at the
// end, so that the caller can send what is there and empty the buffer; an
// error ends the export with it. Without one the whole object stays on the
// stream.
using ExportFlush = std::function<utils::Error(client::utils::JSONStream&)>;

// Runs the reads of the export at the same time (state, jobs, log messages,
// process log entries) and waits for all of them; the first failure among
// them is the result.
utils::Result<ExportData> LoadExportData(const utils::Context& ctx, const Process& p, storage::JobStorage& jobs,
                                         storage::LogStorage& logs, const ExportRequest& request);

// What LoadExportDataFor gives for one identifier: the process and its
// export data, or the failure instead.
struct LoadedExport {
  std::optional<Process> p;
  ExportData data;
  utils::Error err;
};

// LoadExportData of several processes with a few set-based reads for all
// of them (records with states, then as requested process log entries,
// jobs and log messages; each emitter once). One entry per identifier in
// order, ending with the first that fails: "no such process: " and the
// identifier for an unknown one. Failures to read the records are raised.
std::vector<LoadedExport> LoadExportDataFor(const utils::Context& ctx, const Manager& manager,
                                            const std::vector<api::UUID>& ids, storage::JobStorage& jobs,
                                            storage::LogStorage& logs, const ExportRequest& request);

// Writes the export object. Envelope reads that fail or stall are logged and
// skipped; a context that ends during the envelopes ends the export with
// its error, leaving the object unfinished on the stream.
utils::Error ExportJSONStreamWithData(const utils::Context& ctx, const Process& p, client::utils::JSONStream& s,
                                      storage::EnvelopeStorage& envelopes, const ExportData& data,
                                      const logger::BaseLogger& log, const ExportFlush& flush = nullptr);

// LoadExportData, then ExportJSONStreamWithData; writes nothing when the
// loading fails.
utils::Error ExportJSONStream(const utils::Context& ctx, const Process& p, client::utils::JSONStream& s,
                              storage::EnvelopeStorage& envelopes, storage::JobStorage& jobs,
                              storage::LogStorage& logs, const logger::BaseLogger& log, const ExportRequest& request,
                              const ExportFlush& flush = nullptr);

}  // namespace vesk::process
