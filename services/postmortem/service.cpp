/*
 * Turns a process event that reports DONE or ERROR into a stored post-mortem level and status.
 * Startup subscribes the handler, which looks the process up, picks the state from the event's
 * status and, for DONE, from the logged messages, then stores it.
 */
#include "services/postmortem/service.h"

#include "client/api/records.h"
#include "client/api/vesk.pb.h"
#include "client/api/vesk.services.h"
#include "process/process.h"
#include "storage/log_storage.h"

namespace vesk::postmortem {

using utils::Error;

Service::Service(const utils::Context& ctx, Options opts)
    : BaseService(services::NewBaseService(ctx, "postmortem", opts.Common)), o(std::move(opts)) {}

utils::Error Service::Startup() {
  if (Error err = BaseService::Startup()) return err;
  return SubscribeProcessEvents([this](const vesk::CoreEvent& ev) { handleCoreEventProcess(ev); });
}

void Service::handleCoreEventProcess(const vesk::CoreEvent& ev) {
  // Paired with SafeTaskDone on each way out, including the early return for a status that is not
  // an end.
  TaskAdd();
  try {
    const api::UUID processID = api::GetIDAsUUID(ev.process());
    auto process = o.ProcessManager->Get(Ctx, processID);
    if (!process.ok()) throw utils::Exception(process.error());

    storage::PostMortemState state;
    switch (ev.process().status()) {
      case vesk::Process::DONE: {
        // An ERROR message counts here too, yet DONE never rises above WARNING: the ERROR level is
        // left to a process that ends in ERROR.
        const bool warned = !o.LogStorage->GetProcessMessages(Ctx, processID, vesk::WARNING).empty();
        state.Level = warned ? vesk::WARNING : vesk::NOTICE;
        state.Status = warned ? vesk::PMProcess::NEW : vesk::PMProcess::DEFAULT;
        break;
      }
      case vesk::Process::ERROR:
        state.Level = vesk::ERROR;
        state.Status = vesk::PMProcess::NEW;
        break;
      default:
        SafeTaskDone();
        return;
    }
    state.Changed = utils::Time::Now();
    if (Error err = process->SetPostMortemState(Ctx, state)) {
      o.Common.Logger.Error()
          .Err(err)
          .Str("process-id", processID.String())
          .Msg("Error setting post mortem state");
    }
  } catch (...) {
    SafeTaskDone(std::current_exception());
    return;
  }
  SafeTaskDone();
}

}  // namespace vesk::postmortem
