/*
 * Keeps the stored online flags in step with what actors announce, lists the stored actors in
 * batches and publishes surveys. Requests reach Server through the subscribed handler, and Server
 * borrows the Service for its storage and log. Startup subscribes before it publishes the first
 * survey, so that announcements made in answer find a subscriber. The periodic loop runs on a
 * context of its own, which Shutdown cancels before the base class shuts down.
 */
#include "services/sentinel/sentinel.h"

#include "client/api/uuid.h"
#include "client/api/vesk.services.h"
#include "services/rpc_handler.h"

namespace vesk::sentinel {

class Service::Server final : public api::UnimplementedSentinelServer {
 public:
  explicit Server(Service* s) : s_(s) {}

  void ActorReady(const utils::Context& ctx, const std::string& actorID) override { setOnline(ctx, actorID, true); }
  void ActorLeaving(const utils::Context& ctx, const std::string& actorID) override { setOnline(ctx, actorID, false); }

  utils::Error ListActors(const utils::Context& ctx,
                          const std::function<void(const vesk::ClientGetActorsReply&)>& send) override {
    std::vector<vesk::Actor> actors = s_->o.ActorStorage->List(ctx);
    // Full batches while more than one batch remains, then the rest: an
    // empty bus still gets one (empty) reply.
    size_t i = 0;
    // With 250 actors the replies carry 100, 100 and 50. With exactly 200 the loop ends after the
    // second, so no empty reply follows.
    do {
      vesk::ClientGetActorsReply reply;
      size_t end = std::min(actors.size(), i + kListActorsBatch);
      for (; i < end; ++i) *reply.add_actors() = std::move(actors[i]);
      send(reply);
    } while (i < actors.size());
    return {};
  }

 private:
  // Announcements have no reply, so a malformed ID, a storage error and an exception all end in
  // the log.
  void setOnline(const utils::Context& ctx, const std::string& text, bool online) {
    auto id = api::UUIDFromString(text);
    if (!id.ok()) {
      s_->Log.Error().Err(id.error()).Str("actor-id", text).Msg("received invalid actorID");
      return;
    }
    utils::Error err;
    try {
      err = s_->o.ActorStorage->SetOnline(ctx, *id, online);
    } catch (...) {
      err = utils::ErrorFromException(std::current_exception());
    }
    if (err) s_->Log.Error().Err(err).Str("actor-id", text).Msg("error calling SetOnline");
  }

  Service* s_;
};

// Bases are initialised before members, so opts is still whole when the base reads it.
Service::Service(utils::Context ctx, Options opts)
    : BaseService(services::NewBaseService(std::move(ctx), "sentinel", opts)), o(std::move(opts)) {}

Service::~Service() = default;

std::shared_ptr<Service> NewService(utils::Context ctx, Options o) {
  return std::make_shared<Service>(std::move(ctx), std::move(o));
}

utils::Error Service::Startup() {
  if (auto err = BaseService::Startup()) return err;
  handler = std::make_shared<api::SentinelHandler>(Ctx, Conn, std::make_shared<Server>(this));
  handler->SetEncodings({"protobuf"});
  auto adapter = std::make_shared<services::GeneratedHandler>(handler);
  if (auto err = SubscribeAll({HandlerQueueSubscribe(adapter, "vesk.services.sentinel")})) return err;
  publishSurvey();
  if (o.SurveyOnlineStatusDelay.count() != 0) {
    auto [ctx, cancel] = utils::Context::WithCancel(Ctx);
    stopSurvey = cancel;
    Go("sentinel-survey", [this, ctx = ctx] { surveyLoop(ctx); });
  }
  return {};
}

utils::Error Service::Shutdown() {
  // Empty when no loop was started, as with a zero delay.
  if (stopSurvey) stopSurvey();
  return BaseService::Shutdown();
}

void Service::publishSurvey() {
  vesk::SurveyRequest survey;
  survey.set_onlinestatus(true);
  // A failed survey is only logged, so it stops neither Startup nor the loop.
  if (auto err = handler->SurveyPublish(survey)) o.Logger.Error().Err(err).Msg("failed to send the actor survey");
}

void Service::surveyLoop(const utils::Context& ctx) {
  // The period is the delay plus the time of one publication.
  while (!ctx.WaitFor(o.SurveyOnlineStatusDelay)) {
    Log.Debug().Msg("running periodic onlinestatus survey");
    publishSurvey();
  }
}

}  // namespace vesk::sentinel
