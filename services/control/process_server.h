#pragma once
// The Process control methods, a view of the control service: listings of
// processes and of their counts, pause, resume and cancel, replay, the
// streamed export (export_stream.cpp) and the purge of ended processes with
// their jobs. The listings, the export, the purge and Control count
// themselves as running tasks of the service, so that its shut-down waits
// for them; a listing or a purge cut by the end of its request ends with
// the context's error, never as a whole one.
#include <cstddef>
#include <string>

#include "client/api/control/control.services.h"
#include "services/control/service.h"

namespace vesk::storage {
struct Process;
struct ProcessState;
}  // namespace vesk::storage

namespace vesk::control {

// What the entries of one streamed list reply may add up to.
inline constexpr size_t kReplyBudget = 524288;
// What one entry of encoded size n adds to a reply: n, its length as a
// varint and the field's tag.
size_t EntryCost(size_t n);

// The state as the `state` text of a process record: one key per field
// under the field's own name, enumerations by their text, times in RFC 3339
// with fractional seconds, node states keyed by the node's text form.
std::string StateJSON(const storage::ProcessState& state);

// The reason of a cancel by an operator.
inline constexpr std::string_view kCanceledByUser = "Canceled by user";

class processServer final : public ProcessServer {
 public:
  explicit processServer(Service* s) : s_(s) {}

  utils::Error Query(const utils::Context& ctx, const ProcessQueryRequest& request,
                     const std::function<void(const ProcessQueryReply&)>& send) override;
  utils::Error QuerySummary(const utils::Context& ctx, const ProcessQueryRequest& request,
                            const std::function<void(const ProcessSummary&)>& send) override;
  utils::Error Control(const utils::Context& ctx, const ProcessControlRequest& request) override;
  utils::Result<ProcessExportReply> Export(const utils::Context& ctx, const ProcessExportRequest& request) override;
  utils::Error ExportStream(const utils::Context& ctx, const ProcessExportRequest& request,
                            const std::function<void(const OctetStreamList&)>& send) override;
  utils::Error Purge(const utils::Context& ctx, const ProcessPurgeRequest& request,
                     const std::function<void(const TaskProgress&)>& send) override;
  utils::Result<vesk::Process> Replay(const utils::Context& ctx, const ProcessReplayRequest& request) override;

 private:
  Service* s_;
};

}  // namespace vesk::control
