/*
 * Both methods pass straight through to the service's log storage: Purge turns the request's
 * timestamp into the cutoff for a deletion, and GetStorageStat wraps the storage's one entry in a
 * reply.
 */
#include "services/control/logs_server.h"

#include "storage/log_storage.h"
#include "utils/time.h"

namespace vesk::control {

utils::Error logsServer::Purge(const utils::Context& ctx, const LogsPurgeRequest& request,
                               const std::function<void(const LogsPurgeReply&)>& send) {
  // An absent timestamp reads as zero seconds since 1970.
  const auto& before = request.before();
  const utils::Time t = utils::Time::FromUnix(before.seconds(), before.nanos());
  LogsPurgeReply reply;
  reply.set_count(s_->o.LogStorage->PurgeBefore(ctx, t));
  // The stream carries this one message, sent after the deletion has returned.
  send(reply);
  return {};
}

utils::Result<StorageStat> logsServer::GetStorageStat(const utils::Context& ctx) {
  auto entry = s_->o.LogStorage->Stat(ctx);
  if (!entry.ok()) return entry.error();
  StorageStat reply;
  *reply.add_entries() = std::move(entry).value();
  return reply;
}

}  // namespace vesk::control
