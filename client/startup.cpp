// Start-up and supervision of a client: the services of the configured
// actors, the processing-end retry worker and the connection supervisor.
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <set>
#include <thread>

#include "client/actor.h"
#include "client/client.h"
#include "client/processing_end.h"
#include "client/services.h"
#include "client/store.h"
#include "sentry/client.h"

namespace vesk::client {

using namespace std::chrono_literals;
using vesk::utils::Error;
using SteadyClock = std::chrono::steady_clock;

// What wakes the supervisor. The disconnection handler runs on the NATS
// client's callback thread and must never wait: it only records which
// connection was lost, and a notice about a connection already replaced
// or closed is dropped by the supervisor.
struct Client::Supervision {
  struct Signal {
    std::mutex mu;
    std::condition_variable cv;
    bool quit = false;
    uint64_t generation = 0;  // of the connection in use (or being made)
    std::optional<uint64_t> disconnected;
    std::optional<SteadyClock::time_point> retryAt;
  };

  std::shared_ptr<Signal> sig = std::make_shared<Signal>();
  std::shared_ptr<ProcessingEndDelivery> processingEnd;
  bool restart = false;
  std::mutex joinMu;
  std::thread thread;

  // A handler for the connection about to be made.
  std::function<void()> NextDisconnectionHandler() {
    uint64_t generation;
    {
      std::lock_guard lk(sig->mu);
      generation = ++sig->generation;
    }
    std::weak_ptr<Signal> weak = sig;
    return [weak, generation] {
      auto s = weak.lock();
      if (!s) return;
      std::lock_guard lk(s->mu);
      if (s->quit || generation != s->generation) return;
      s->disconnected = generation;
      s->cv.notify_all();
    };
  }
  // The current connection's late notices no longer count.
  void Forget() {
    std::lock_guard lk(sig->mu);
    ++sig->generation;
  }
  void RetryIn(SteadyClock::duration d) {
    std::lock_guard lk(sig->mu);
    sig->retryAt = SteadyClock::now() + d;
  }
  void Quit() {
    std::lock_guard lk(sig->mu);
    sig->quit = true;
    sig->cv.notify_all();
  }
  void Join() {
    std::lock_guard lk(joinMu);
    if (!thread.joinable()) return;
    if (thread.get_id() == std::this_thread::get_id()) {
      thread.detach();
    } else {
      thread.join();
    }
  }
  ~Supervision() {
    Quit();
    Join();
    if (processingEnd) processingEnd->Stop();
  }
};

// ---- Services

Error Client::StartServices() {
  std::vector<std::pair<std::shared_ptr<Actor>, std::shared_ptr<ActorService>>> made;
  for (const ActorOptions& ao : GetActorOptionsList()) {
    auto id = api::UUIDFromBytes(ao.Actor.id());
    if (!id.ok() || id->IsZero()) {
      Log().Warn().Str("actor", ao.Actor.name())
          .Msg("the actor has no ID: Vesk does not know it yet. Run 'vesk-client register' (an accepted account "
               "declares its new actors with its certificate), then 'veskctl actor accept' it, and start again");
      continue;
    }
    if (ao.Service.Type.empty()) continue;
    std::shared_ptr<Actor> actor = GetActor(*id);
    if (!actor) continue;
    auto svc = MakeActorService(ao.Service.Type, actor);
    if (!svc.ok()) return svc.error();
    made.emplace_back(actor, std::move(svc).value());
  }
  for (auto& [actor, svc] : made) {
    auto rs = StartupService(actor, svc);
    if (!rs.ok()) {
      actor->Log.Error().Err(rs.error()).Msg("Error starting actor");
      if (Error err = StopServices()) Log().Error().Err(err).Msg("Error shutting down actors");
      return rs.error();
    }
    std::lock_guard lk(servicesMu_);
    running_.push_back(std::shared_ptr<RunningService>(std::move(rs).value()));
  }
  return Error();
}

Error Client::StopServices() {
  Error last;
  for (;;) {
    std::shared_ptr<RunningService> rs;
    {
      std::lock_guard lk(servicesMu_);
      if (running_.empty()) break;
      rs = running_.front();
      running_.erase(running_.begin());
    }
    if (Error err = rs->Shutdown()) {
      rs->log.Error().Err(err).Msg("Error shutting down actor");
      last = err;
    }
  }
  return last;
}

// ---- Start-up

Error Client::Startup(bool restart_services) {
  auto sup = std::make_shared<Supervision>();
  sup->restart = restart_services;
  sup->processingEnd = processingEndDelivery();
  {
    std::lock_guard lk(startMu_);
    auto [ctx, cancel] = vesk::utils::Context::WithCancel(vesk::utils::Context::Background());
    doneCtx_ = ctx;
    doneCancel_ = cancel;
  }
  auto flush = [this] {
    if (sentryClient_) sentryClient_->Flush(1000ms);
  };

  if (Error err = connect(sup->NextDisconnectionHandler())) {
    if (!GetOptions().ForceStart) {
      flush();
      return err;
    }
    sup->Forget();
    sup->RetryIn(1s);
  } else if (Error err = StartServices()) {
    flush();
    return err;
  }

  sup->processingEnd->Start();
  // Ends an earlier run of the program recorded and the daemon never took:
  // the jobs of the actors served here.
  if (auto store = GetPersistentStore()) {
    std::set<api::UUID> served;
    for (const ActorOptions& ao : GetActorOptionsList()) {
      auto id = api::UUIDFromBytes(ao.Actor.id());
      if (id.ok() && !id->IsZero() && !ao.Service.Type.empty()) served.insert(*id);
    }
    if (!served.empty()) {
      auto ends = UnconfirmedEnds(*store, served);
      if (!ends.ok()) {
        Log().Error().Err(ends.error()).Msg("Error reading the persistent store");
      } else if (!ends->empty()) {
        Log().Info()
            .Int("count", static_cast<int>(ends->size()))
            .Msg("Sending again the ProcessingEnd(s) of an earlier run");
        sup->processingEnd->Resume(std::move(ends).value());
      }
    }
  }
  Supervision* s = sup.get();
  // The supervisor keeps the client alive until it has ended.
  sup->thread = std::thread([self = shared_from_this(), s] { self->supervise(*s); });
  {
    std::lock_guard lk(startMu_);
    supervision_ = sup;
  }
  flush();
  return Error();
}

void Client::supervise(Supervision& sup) {
  Supervision::Signal& sig = *sup.sig;
  auto close = [&] {
    sup.Forget();
    Close();
  };
  auto reconnect = [&] {
    Log().Info().Msg("Reconnecting");
    if (Error err = connect(sup.NextDisconnectionHandler())) {
      // The retry stands for the connection connect gave up on: its hang-up
      // is no loss, or a second reconnection would come 1 s after this one
      // and replace the connection it made.
      sup.Forget();
      Log().Error().Err(err).Msg("Error reconnecting");
      sup.RetryIn(1s);
      return;
    }
    bool served = true;
    if (sup.restart) {
      Log().Debug().Msg("Start services");
      if (Error err = StartServices()) {
        Log().Error().Err(err).Msg("Error starting services");
        close();
        sup.RetryIn(1s);
        served = false;
      }
    }
    // The last line a user sees otherwise stays "Reconnecting".
    if (served) Log().Info().Msg("Connected again");
    sup.processingEnd->ForceRetry();
  };

  std::unique_lock lk(sig.mu);
  for (;;) {
    if (sig.quit) {
      lk.unlock();
      if (Error err = StopServices()) Log().Error().Err(err).Msg("Error stopping services");
      if (Connected()) close();
      return;
    }
    if (sig.disconnected) {
      bool current = *sig.disconnected == sig.generation;
      sig.disconnected.reset();
      if (!current) continue;
      lk.unlock();
      Log().Error().Msg("Got disconnected. Stopping services.");
      if (Error err = StopServices()) Log().Error().Err(err).Msg("Error stopping services");
      close();
      if (GetOptions().NoReconnect) {
        Log().Error().Msg("NoReconnect is set, shutting down");
        sup.Quit();
        sup.processingEnd->Stop();
        std::lock_guard slk(startMu_);
        if (doneCancel_) doneCancel_();
        return;
      }
      Log().Info().Msg("Will reconnect");
      reconnect();
      lk.lock();
      continue;
    }
    if (sig.retryAt && SteadyClock::now() >= *sig.retryAt) {
      sig.retryAt.reset();
      lk.unlock();
      reconnect();
      lk.lock();
      continue;
    }
    if (sig.retryAt) {
      sig.cv.wait_until(lk, *sig.retryAt);
    } else {
      sig.cv.wait(lk);
    }
  }
}

bool Client::Supervised() const {
  std::lock_guard lk(startMu_);
  return supervision_ != nullptr;
}

void Client::Shutdown() {
  std::shared_ptr<Supervision> sup;
  {
    std::lock_guard lk(startMu_);
    sup = supervision_;
  }
  if (sup) {
    sup->Quit();
    sup->Join();
    sup->processingEnd->Stop();
  }
  StopTasks();
  std::lock_guard lk(startMu_);
  if (doneCancel_) doneCancel_();
}

vesk::utils::Context Client::Done() const {
  std::lock_guard lk(startMu_);
  return doneCtx_;
}

}  // namespace vesk::client
